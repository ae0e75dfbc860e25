"""Data read from disk into the toolkit's batches: folders of images."""
