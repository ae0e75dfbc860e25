"""Models the toolkit loads by name."""
