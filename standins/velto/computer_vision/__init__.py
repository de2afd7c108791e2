"""Computer-vision parts of the package."""
