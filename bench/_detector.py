"""An algorithm for the worker tasks that detects nothing, so that a bench
times the task around the detection."""


class NoopDetector:
    def set_logger(self, logger):
        pass

    def load_weights(self, weights, device=None):
        pass

    def to_cpu(self):
        pass

    def detect(self, image):
        return []
