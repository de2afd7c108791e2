"""The training loggers: how an algorithm's training hands its metrics to
the training session that runs it.

A training calls ``logger.log_metrics(record)`` with one mapping of metric
values per step (a "summary" entry, when present, is a text for the console
that never leaves the machine) and ``logger.close()`` once it is over.

ObjectDetectionLogger collects the records in ``buffer`` for the session,
which takes the list from time to time and leaves a new empty one in its
place.  The training adds records from its own thread: an append and the
session's hand-over are serialised by a lock, so a record is always either in
the list the session took or in the new one.

OCRLogger posts the records itself, at most every ``update_interval``
seconds and when it is closed, by running the session's metrics post to
completion on the session's event loop.
"""
import threading
import time


class LoggerClosed(RuntimeError):
    pass


class _TrainingLogger:
    """What both loggers keep: the experiment they log for, and whether
    they are closed."""

    def __init__(self, token, project_id, key, experiment_id):
        self._token = token  # never shown
        self.project_id = project_id
        self.key = key
        self.experiment_id = experiment_id
        self.closed = False

    def _refuse_when_closed(self):
        if self.closed:
            raise LoggerClosed("the training logger is closed")


class ObjectDetectionLogger(_TrainingLogger):
    def __init__(self, create_task, token, project_id, key, experiment_id, upload_tfjs=False):
        super().__init__(token, project_id, key, experiment_id)
        self.create_task = create_task
        self.upload_tfjs = upload_tfjs
        self._lock = threading.Lock()
        self._buffer = []

    @property
    def buffer(self):
        with self._lock:
            return self._buffer

    @buffer.setter
    def buffer(self, value):
        with self._lock:
            self._buffer = value

    def log_metrics(self, record):
        """Adds one metrics record (a mapping; kept as given)."""
        self._refuse_when_closed()
        with self._lock:
            self._buffer.append(record)

    def close(self):
        """Ends the logger; later records are refused."""
        self.closed = True

    def __repr__(self):
        return (f"<ObjectDetectionLogger project={self.project_id!r} key={self.key!r} "
                f"experiment={self.experiment_id!r} closed={self.closed}>")


class OCRLogger(_TrainingLogger):
    def __init__(self, run_until_complete, post_metrics_update, token, project_id, key, experiment_id,
                 update_interval=10):
        super().__init__(token, project_id, key, experiment_id)
        self.run_until_complete = run_until_complete
        self.post_metrics_update = post_metrics_update
        self.update_interval = update_interval
        self.records_logged = 0
        self.posts = 0
        self._pending = []
        self._last_post = time.monotonic()

    def log_metrics(self, record):
        """Keeps one record and posts what is kept once the update interval
        has passed since the last post."""
        self._refuse_when_closed()
        self._pending.append(record)
        self.records_logged += 1
        if time.monotonic() - self._last_post >= float(self.update_interval):
            self.flush()

    def flush(self):
        """Posts the kept records as one batch (summaries stay here)."""
        batch, self._pending = self._pending, []
        self._last_post = time.monotonic()
        if not batch:
            return
        for record in batch:
            if isinstance(record, dict):
                record.pop("summary", None)
        self.posts += 1
        self.run_until_complete(self.post_metrics_update(batch))

    def close(self):
        """Posts what is left and ends the logger."""
        if self.closed:
            return
        self.closed = True
        self.flush()

    def __repr__(self):
        return (f"<OCRLogger project={self.project_id!r} key={self.key!r} "
                f"experiment={self.experiment_id!r} records={self.records_logged}>")
