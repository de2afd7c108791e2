"""Algorithm installation."""
