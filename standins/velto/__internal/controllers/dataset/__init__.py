"""Dataset installation and translation."""
