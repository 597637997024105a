"""Package version text."""

__version__ = "0.1.0"
