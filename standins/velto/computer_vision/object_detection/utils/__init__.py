"""Helpers of the object-detection algorithms.  Each helper lives in a
submodule of its own and is re-exported here by one import line."""
from .url_image import URLImage  # noqa: F401
from .crop import crop  # noqa: F401
from .websocket_logger import ObjectDetectionWebsocketLogger  # noqa: F401
from .training_loggers import ObjectDetectionLogger, OCRLogger  # noqa: F401
