"""Cutting a detection's region out of an image."""
import math


def crop(image, detection):
    """The region of `image` (a height x width [x channels] array) inside the
    detection's box.

    The box is given by the detection's "x1", "y1" (top-left corner) and
    "x2", "y2" (bottom-right corner) in pixels, x to the right and y
    downwards; fractional corners widen the region to whole pixels.  The box
    is clipped to the image, so a box outside it gives an empty region.
    Returns a view of `image`.
    """
    height, width = image.shape[:2]

    def clip(value, size, rounding):
        return min(max(int(rounding(value)), 0), size)

    x1 = clip(detection["x1"], width, math.floor)
    y1 = clip(detection["y1"], height, math.floor)
    x2 = clip(detection["x2"], width, math.ceil)
    y2 = clip(detection["y2"], height, math.ceil)
    return image[y1:max(y1, y2), x1:max(x1, x2)]
