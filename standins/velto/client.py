"""The algorithm client: gives the algorithm object of an installed algorithm.

The object-detection algorithm of this package finds the bright regions of an
image with OpenCV (grey levels, a blur, a threshold, the outer contours) and
answers one detection per region: its box, its class and a confidence.  Its
weight file is a JSON mapping of the detector's parameters (any other content
keeps the defaults):

    {"threshold": 200, "min_area": 16, "class": "bright", "blur": 5}

`ALGORITHMS` maps an algorithm name to the class of its algorithm object;
every other installed algorithm gets `BrightRegionDetector`.
"""
import json
import os

import cv2
import numpy as np

from velto.training_algorithms import Trainable


class AlgorithmNotInstalled(Exception):
    pass


class AlgorithmNotLoaded(RuntimeError):
    pass


def parse_weights(weights):
    """(dataset, experiment, weight type) of a weight specification."""
    parts = str(weights).split(":")
    if not parts[0] or len(parts) > 3 or any(p == "" for p in parts):
        raise ValueError(f"invalid weight specification {weights!r}")
    dataset = parts[0]
    experiment = parts[1] if len(parts) > 1 else "default"
    weight_type = parts[2] if len(parts) > 2 else "best"
    return dataset, experiment, weight_type


class Algorithm(Trainable):
    """What every algorithm object does: weights, device, release (and
    training, from Trainable)."""

    def __init__(self, name, version=None, installation_path=None):
        self.name = name
        self.version = version or "default"
        self.installation_path = installation_path
        self.device = "cpu"
        self.weights = None
        self.parameters = None

    def weight_file(self, weights):
        from velto.__internal.data import config as data_config

        dataset, experiment, weight_type = parse_weights(weights)
        return os.path.join(self.installation_path, "versions", self.version, "training", dataset, experiment,
                            weight_type + data_config.weights_extension)

    def read_weights(self, path):
        """The parameters stored in a weight file."""
        with open(path, "rb") as f:
            data = f.read()
        try:
            value = json.loads(data)
        except (UnicodeDecodeError, ValueError):
            return {}
        return value if isinstance(value, dict) else {}

    def load_weights(self, weights, device="cpu"):
        if device not in ("cpu", "cuda"):
            raise ValueError(f"unknown device {device!r}")
        parameters = {}
        if self.installation_path is not None:
            path = self.weight_file(weights)
            if not os.path.isfile(path):
                raise FileNotFoundError(f"the weights {weights} of {self.name} are not installed ({path})")
            parameters = self.read_weights(path)
        self.parameters = parameters
        self.weights = weights
        self.device = device

    def to_cpu(self):
        self.device = "cpu"

    def to_gpu(self):
        # No GPU here: the detector runs its OpenCV code on the CPU either way.
        self.device = "cuda"

    def unload(self):
        self.parameters = None
        self.weights = None

    def check_loaded(self):
        if self.parameters is None:
            raise AlgorithmNotLoaded(f"the algorithm {self.name} has no weights loaded")

    @staticmethod
    def image_array(image):
        """The BGR array of an image: the array itself, or the file of a
        downloaded image object (container mode hands the object over)."""
        if isinstance(image, np.ndarray):
            return image
        path = getattr(image, "path", None)
        if path is None:
            raise TypeError(f"cannot read an image from {image!r}")
        array = cv2.imread(path, cv2.IMREAD_COLOR)
        if array is None:
            raise ValueError(f"{path} is not an image")
        return array


class BrightRegionDetector(Algorithm):
    DEFAULTS = {"threshold": 200, "min_area": 16, "class": "bright", "blur": 5}

    def detect(self, image):
        self.check_loaded()
        p = dict(self.DEFAULTS, **self.parameters)
        array = self.image_array(image)
        grey = cv2.cvtColor(array, cv2.COLOR_BGR2GRAY) if array.ndim == 3 else array
        blur = int(p["blur"]) | 1
        if blur > 1:
            grey = cv2.GaussianBlur(grey, (blur, blur), 0)
        _, mask = cv2.threshold(grey, float(p["threshold"]), 255, cv2.THRESH_BINARY)
        contours, _ = cv2.findContours(mask, cv2.RETR_EXTERNAL, cv2.CHAIN_APPROX_SIMPLE)
        detections = []
        for contour in contours:
            x, y, w, h = cv2.boundingRect(contour)
            if w * h < p["min_area"]:
                continue
            region = grey[y:y + h, x:x + w]
            inside = mask[y:y + h, x:x + w] > 0
            confidence = float(region[inside].mean()) / 255.0 if inside.any() else 0.0
            detections.append({
                "class": p["class"],
                "confidence": round(confidence, 4),
                "box": [int(x), int(y), int(x + w), int(y + h)],
            })
        detections.sort(key=lambda d: (-d["confidence"], d["box"]))
        return detections


class NoOpDetector(Algorithm):
    """Answers a fixed detection without looking at the image."""

    DETECTIONS = [{"class": "object", "confidence": 0.5, "box": [0, 0, 1, 1]}]

    def detect(self, image):
        self.check_loaded()
        return [dict(d) for d in self.DETECTIONS]


ALGORITHMS = {"noop": NoOpDetector}


class Client:
    """Gives the algorithm objects of the algorithms installed on this
    machine; `close` releases every one it gave."""

    def __init__(self, remote=False):
        self.remote = remote
        self.algorithms = []
        self.closed = False

    def installation_path(self, algorithm_name):
        from velto.__internal.data import config as data_config
        from velto.__internal.data.persistance import algorithms as algorithms_persistance

        record = algorithms_persistance.get(algorithm_name)
        if record is None:
            raise AlgorithmNotInstalled(f"the algorithm {algorithm_name} is not installed")
        return data_config.get_algorithm_installation_path(record.field_name, record.subfield_name, algorithm_name)

    def get(self, algorithm_name, version=None):
        if self.closed:
            raise RuntimeError("the algorithm client is closed")
        path = self.installation_path(algorithm_name)
        algorithm = ALGORITHMS.get(algorithm_name, BrightRegionDetector)(algorithm_name, version, path)
        self.algorithms.append(algorithm)
        return algorithm

    def close(self):
        for algorithm in self.algorithms:
            algorithm.unload()
        self.algorithms = []
        self.closed = True
