"""Errors of the computer-vision models."""


class OCRNotFound(Exception):
    """No OCR model of that size, type or accuracy."""


class GPUNotFound(Exception):
    """No CUDA device on this machine."""


class MPSNotFound(Exception):
    """No MPS device on this machine."""
