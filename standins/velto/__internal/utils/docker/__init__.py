"""The container engine: clients, images and their errors."""
