"""Torch explanation algorithms."""
