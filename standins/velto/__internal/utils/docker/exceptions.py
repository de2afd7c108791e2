"""Errors of the container images on the machine.  Each is built with one
message, which is also its text when printed."""


class DockerImageError(Exception):
    def __init__(self, message):
        super().__init__(message)
        self.message = message


class DockerImageLoadError(DockerImageError):
    """The container engine refused an image file."""


class DockerImageLoadCancelled(DockerImageError):
    """An image load was cancelled before the engine finished it."""


class DockerImageNotFound(DockerImageError):
    """The engine holds no image of that name."""


class DockerImageRemovalError(DockerImageError):
    """The engine could not remove an image."""
