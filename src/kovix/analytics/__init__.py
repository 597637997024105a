"""Anonymous usage analytics (off unless a project token is configured)."""
