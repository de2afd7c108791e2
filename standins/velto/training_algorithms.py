"""Small, real training algorithms (numpy only) used by the algorithm
client's algorithm objects.

DetectorTraining learns, on a translated "yolo" dataset of grey-level
images with one object each, a linear box regressor (centre and size,
relative to the image) and a softmax classifier over the same features.
TextTraining learns, on a "text" dataset of one printed character per image,
a softmax classifier over the pixels.

Both train by full-batch or mini-batch gradient descent and yield one
metrics record per epoch; the last record carries a "summary" text.  The
machine has no GPU: a training is given a device memory budget
(`device_memory_mb`, from the training's setup) and fails like a GPU that
ran out of memory when one batch would need more than that.
"""
import os

import numpy as np

from velto.__internal.controllers.dataset.setup import read_dataset

DEFAULT_DEVICE_MEMORY_MB = 1024


class TrainingFailed(RuntimeError):
    pass


def _number(mapping, key, default, kind=float):
    value = mapping.get(key, default) if mapping else default
    try:
        return kind(value)
    except (TypeError, ValueError):
        raise TrainingFailed(f"invalid {key}: {value!r}") from None


def _check_memory(batch, features, outputs, budget_mb):
    # activations, gradients and the weights, as float64
    needed = 8 * (3 * batch * features + 2 * features * outputs)
    if needed > budget_mb * 1024 * 1024:
        raise TrainingFailed(
            f"CUDA out of memory. Tried to allocate {needed / 2**20:.2f} MiB "
            f"(GPU 0; {budget_mb:.2f} MiB total capacity)")


def _softmax(z):
    z = z - z.max(axis=1, keepdims=True)
    e = np.exp(z)
    return e / e.sum(axis=1, keepdims=True)


def _detector_features(images):
    """Per image: which columns and rows hold bright pixels, the same as a
    distribution (so that the box's centre and size are linear in them),
    a coarse 8 x 8 view and a constant."""
    x = np.stack([img.astype(np.float64) / 255.0 for img in images])
    n, h, w = x.shape
    cols = (x.max(axis=1) > 0.5).astype(np.float64)
    rows = (x.max(axis=2) > 0.5).astype(np.float64)
    col_share = cols / np.maximum(cols.sum(axis=1, keepdims=True), 1)
    row_share = rows / np.maximum(rows.sum(axis=1, keepdims=True), 1)
    coarse = x.reshape(n, 8, h // 8, 8, w // 8).mean(axis=(2, 4)).reshape(n, -1) if h % 8 == 0 and w % 8 == 0 \
        else np.zeros((n, 0))
    return np.hstack([cols, rows, col_share, row_share, coarse, np.ones((n, 1))])


def _iou(a, b):
    ax0, ay0 = a[:, 0] - a[:, 2] / 2, a[:, 1] - a[:, 3] / 2
    bx0, by0 = b[:, 0] - b[:, 2] / 2, b[:, 1] - b[:, 3] / 2
    ix = np.clip(np.minimum(ax0 + a[:, 2], bx0 + b[:, 2]) - np.maximum(ax0, bx0), 0, None)
    iy = np.clip(np.minimum(ay0 + a[:, 3], by0 + b[:, 3]) - np.maximum(ay0, by0), 0, None)
    inter = ix * iy
    union = a[:, 2] * a[:, 3] + b[:, 2] * b[:, 3] - inter
    return inter / np.maximum(union, 1e-9)


class DetectorTraining:
    """One training run on a translated "yolo" dataset folder."""

    def __init__(self, dataset_folder, hyperparameters, options, start_weights=None):
        images, labels, classes = read_dataset(dataset_folder)
        if not images:
            raise TrainingFailed("the dataset holds no images")
        self.classes = classes
        self.features = _detector_features(images)
        boxes, targets = [], []
        for text in labels:
            first = text.split("\n")[0].split()
            targets.append(int(first[0]))
            boxes.append([float(v) for v in first[1:5]])
        self.boxes = np.array(boxes)
        self.targets = np.array(targets)
        self.epochs = _number(options, "epochs", _number(hyperparameters, "epochs", 30, int), int)
        self.batch_size = _number(options, "batch_size", _number(hyperparameters, "batch_size", 8, int), int)
        self.learning_rate = _number(hyperparameters, "learning_rate", 0.5)
        self.budget = _number(options, "device_memory_mb", DEFAULT_DEVICE_MEMORY_MB)
        f = self.features.shape[1]
        rng = np.random.default_rng(0)
        self.box_weights = rng.normal(0, 0.01, (f, 4))
        self.class_weights = rng.normal(0, 0.01, (f, max(1, len(classes))))
        if start_weights is not None:
            self.load(start_weights)

    def load(self, path):
        with np.load(path) as saved:
            if saved["box"].shape == self.box_weights.shape and saved["cls"].shape == self.class_weights.shape:
                self.box_weights = saved["box"].copy()
                self.class_weights = saved["cls"].copy()

    def save(self, path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            np.savez(f, box=self.box_weights, cls=self.class_weights, classes=np.array(self.classes))

    def run(self):
        """Yields one metrics record per epoch."""
        x, n = self.features, len(self.features)
        batch = max(1, min(self.batch_size, n))
        _check_memory(self.batch_size, x.shape[1], 4 + self.class_weights.shape[1], self.budget)
        onehot = np.eye(self.class_weights.shape[1])[self.targets]
        # a step scaled by the features' size keeps the descent stable
        step = self.learning_rate / max(1.0, float(np.mean(np.sum(x * x, axis=1))))
        for epoch in range(1, self.epochs + 1):
            for start in range(0, n, batch):
                xb = x[start:start + batch]
                err = xb @ self.box_weights - self.boxes[start:start + batch]
                self.box_weights -= step * xb.T @ err / len(xb)
                p = _softmax(xb @ self.class_weights)
                self.class_weights -= step * xb.T @ (p - onehot[start:start + batch]) / len(xb)
            predicted = x @ self.box_weights
            box_loss = float(np.mean((predicted - self.boxes) ** 2))
            p = _softmax(x @ self.class_weights)
            class_loss = float(-np.mean(np.log(p[np.arange(n), self.targets] + 1e-12)))
            record = {
                "epoch": epoch,
                "loss": round(box_loss + class_loss, 6),
                "box_loss": round(box_loss, 6),
                "class_loss": round(class_loss, 6),
                "accuracy": round(float(np.mean(p.argmax(axis=1) == self.targets)), 4),
                "mean_iou": round(float(np.mean(_iou(np.clip(predicted, 0, 1), self.boxes))), 4),
            }
            if epoch == self.epochs:
                record["summary"] = (f"trained {self.epochs} epochs on {n} images: loss {record['loss']}, "
                                     f"accuracy {record['accuracy']}, mean IoU {record['mean_iou']}")
            yield record


class TextTraining:
    """One training run on a translated "text" dataset folder (one
    character per image)."""

    def __init__(self, dataset_folder, hyperparameters, options, start_weights=None):
        images, labels, _ = read_dataset(dataset_folder)
        if not images:
            raise TrainingFailed("the dataset holds no images")
        self.classes = sorted(set(labels))
        index = {c: i for i, c in enumerate(self.classes)}
        x = np.stack([img.astype(np.float64).reshape(-1) / 255.0 for img in images])
        self.features = np.hstack([x, np.ones((len(x), 1))])
        self.targets = np.array([index[t] for t in labels])
        self.epochs = _number(options, "epochs", _number(hyperparameters, "epochs", 25, int), int)
        self.batch_size = _number(options, "batch_size", _number(hyperparameters, "batch_size", 10, int), int)
        self.learning_rate = _number(hyperparameters, "learning_rate", 1.0)
        self.budget = _number(options, "device_memory_mb", DEFAULT_DEVICE_MEMORY_MB)
        self.weights = np.zeros((self.features.shape[1], len(self.classes)))
        if start_weights is not None:
            self.load(start_weights)

    def load(self, path):
        with np.load(path) as saved:
            if saved["w"].shape == self.weights.shape:
                self.weights = saved["w"].copy()

    def save(self, path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            np.savez(f, w=self.weights, classes=np.array(self.classes))

    def run(self):
        x, n = self.features, len(self.features)
        batch = max(1, min(self.batch_size, n))
        _check_memory(self.batch_size, x.shape[1], self.weights.shape[1], self.budget)
        onehot = np.eye(len(self.classes))[self.targets]
        for epoch in range(1, self.epochs + 1):
            for start in range(0, n, batch):
                xb = x[start:start + batch]
                p = _softmax(xb @ self.weights)
                self.weights -= self.learning_rate * xb.T @ (p - onehot[start:start + batch]) / len(xb)
            p = _softmax(x @ self.weights)
            loss = float(-np.mean(np.log(p[np.arange(n), self.targets] + 1e-12)))
            errors = int(np.sum(p.argmax(axis=1) != self.targets))
            record = {
                "epoch": epoch,
                "loss": round(loss, 6),
                "accuracy": round(1 - errors / n, 4),
                "cer": round(errors / n, 4),
            }
            if epoch == self.epochs:
                record["summary"] = f"trained {self.epochs} epochs on {n} images: loss {record['loss']}, cer {record['cer']}"
            yield record


# ------------------------------------------------------- algorithm objects --

TRAININGS = {"yolo": DetectorTraining, "text": TextTraining}


def _weight_parts(weights):
    parts = str(weights).split(":") if weights else []
    if not parts or not parts[0] or len(parts) > 3 or any(p == "" for p in parts):
        return None
    return parts[0], parts[1] if len(parts) > 1 else "default", parts[2] if len(parts) > 2 else "best"


class Trainable:
    """What an algorithm object of the algorithm client offers for training
    (mixed into its algorithm objects).  The object has `name`, `version`
    and `installation_path`; the installed algorithm's local record gives
    its field, subfield and label format, which pick the dataset folder and
    the training.

        algorithm.set_logger(logger)
        algorithm.train(dataset, experiment, hyperparameters, weights, kwargs)
            # kwargs: the training options ("epochs", "batch_size",
            # "device_memory_mb", ...); records go to logger.log_metrics
        for record in algorithm.train(dataset, experiment, hyperparameters, weights,
                                      epochs=2, batch_size=8, device="cpu"):
            ...   # the form of a training from a container image

    The trained weights are saved under the installed-algorithm tree:
    versions/<version>/training/<dataset>/<experiment>/ as "best" and "last"
    (weight files, or folders of that name for a text algorithm, whose
    weights travel zipped).
    """

    logger = None

    def set_logger(self, logger):
        self.logger = logger

    def get_code_path(self):
        from velto.__internal.data import config as data_config

        return os.path.join(self.installation_path, data_config.algorithm_code_folder_name)

    def _record(self):
        from velto.__internal.data.persistance import algorithms as algorithms_persistance

        record = algorithms_persistance.get(self.name)
        if record is None:
            raise TrainingFailed(f"the algorithm {self.name} is not installed")
        return record

    def _dataset_folder(self, record, dataset):
        from velto.__internal.controllers.dataset import setup as dataset_setup

        return dataset_setup.get_dataset_format_path({
            "field_path_name": record.field_name, "subfield_path_name": record.subfield_name,
            "dataset": dataset, "label_format": record.label_format})

    def _weights_path(self, record, dataset, experiment, weight_type):
        from velto.__internal.data import config as data_config

        folder = os.path.join(self.installation_path, "versions", self.version, "training", dataset, experiment)
        if record.label_format == "text":
            return os.path.join(folder, weight_type, "model.npz")
        return os.path.join(folder, weight_type + data_config.weights_extension)

    def _training(self, dataset, hyperparameters, weights, options):
        record = self._record()
        kind = TRAININGS.get(record.label_format)
        if kind is None:
            raise TrainingFailed(f"{self.name} cannot train on the {record.label_format} label format")
        start = None
        parts = _weight_parts(weights)
        if parts is not None:
            path = self._weights_path(record, *parts)
            if os.path.isfile(path):
                start = path
        training = kind(self._dataset_folder(record, dataset), hyperparameters or {}, options or {})
        if start is not None:
            try:
                training.load(start)
            except (OSError, ValueError, KeyError):
                pass  # weights of another kind: the training starts afresh
        return record, training

    def _run(self, record, training, dataset, experiment):
        best = None
        for item in training.run():
            if best is None or item["loss"] <= best:
                best = item["loss"]
                training.save(self._weights_path(record, dataset, experiment, "best"))
            yield item
        training.save(self._weights_path(record, dataset, experiment, "last"))

    def train(self, dataset, experiment, hyperparameters, weights, kwargs=None, *, epochs=None, batch_size=None,
              device=None):
        if kwargs is None:
            options = {"epochs": epochs, "batch_size": batch_size, "device": device}
            options = {k: v for k, v in options.items() if v is not None}
            record, training = self._training(dataset, hyperparameters, weights, options)
            return self._run(record, training, dataset, experiment)
        if self.logger is None:
            raise TrainingFailed("the training has no logger")
        record, training = self._training(dataset, hyperparameters, weights, kwargs)
        for item in self._run(record, training, dataset, experiment):
            self.logger.log_metrics(item)
        return None
