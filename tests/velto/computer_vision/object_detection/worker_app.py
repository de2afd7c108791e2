"""The worker process of the end-to-end test (`celery -A worker_app worker`):
the worker module with its input folder where the test says, and a deployed
algorithm whose detections carry the test's token."""
import os

from velto.computer_vision.object_detection import tasks

tasks.INPUT_FOLDER = os.environ["VELTO_TEST_INPUTS"]
TOKEN = os.environ["VELTO_TEST_TOKEN"]


class Algorithm:
    def set_logger(self, logger):
        self.logger = logger

    def load_weights(self, weights, device=None):
        self.weights = (weights, device)

    def to_cpu(self):
        pass

    def to_gpu(self):
        raise RuntimeError("no GPU on this machine")

    def unload(self):
        pass

    def set_version(self, version):
        pass

    def set(self, inference_config):
        pass

    def train(self, dataset, experiment, hyperparameters, weights, kwargs):
        pass

    def detect(self, image):
        return [{"class": "frame", "level": int(round(float(image.mean()))), "shape": list(image.shape),
                 "token": TOKEN}]


tasks.deploy(Algorithm())
app = tasks.celery
