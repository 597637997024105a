"""Explanation and embedding tools for image models."""
