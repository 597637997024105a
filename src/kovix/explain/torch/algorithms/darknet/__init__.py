"""Darknet/YOLO explanation algorithms."""
