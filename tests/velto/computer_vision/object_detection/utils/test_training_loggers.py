"""The training loggers: the object-detection logger's buffer hand-over
against a writing thread, and the OCR logger's own posts."""
import threading

import pytest

from velto.computer_vision.object_detection.utils import ObjectDetectionLogger, OCRLogger
from velto.computer_vision.object_detection.utils.training_loggers import LoggerClosed


def test_buffer_hand_over_loses_and_repeats_nothing():
    logger = ObjectDetectionLogger(None, "tok", 1, "k", 2)
    count = 50_000
    done = threading.Event()

    def train():
        for i in range(count):
            logger.log_metrics({"i": i})
        done.set()

    thread = threading.Thread(target=train)
    thread.start()
    seen = []
    while not done.is_set():
        batch = logger.buffer
        logger.buffer = []
        seen.extend(r["i"] for r in batch)
    thread.join()
    seen.extend(r["i"] for r in logger.buffer)
    assert seen == list(range(count))


def test_closed_logger_refuses_records():
    logger = ObjectDetectionLogger(None, "tok", 1, "k", 2, upload_tfjs=True)
    logger.log_metrics({"a": 1})
    logger.close()
    with pytest.raises(LoggerClosed):
        logger.log_metrics({"a": 2})
    assert logger.buffer == [{"a": 1}] and "tok" not in repr(logger)


class TestOCRLogger:
    def make(self, interval):
        posted = []

        async def post_metrics_update(metrics):
            posted.append(metrics)

        def run_until_complete(coro):
            # stands in for the loop's re-entrant run-until-complete
            try:
                coro.send(None)
            except StopIteration as stop:
                return stop.value

        return posted, OCRLogger(run_until_complete, post_metrics_update, "tok", 1, "k", 2, update_interval=interval)

    def test_posts_every_record_at_once_with_zero_interval_and_keeps_summaries(self):
        posted, logger = self.make(0)
        logger.log_metrics({"loss": 1.0})
        logger.log_metrics({"loss": 0.5, "summary": "done"})
        logger.close()
        assert posted == [[{"loss": 1.0}], [{"loss": 0.5}]]

    def test_long_interval_posts_once_on_close(self):
        posted, logger = self.make(3600)
        for i in range(5):
            logger.log_metrics({"i": i})
        assert posted == []
        logger.close()
        logger.close()
        assert posted == [[{"i": i} for i in range(5)]]
        with pytest.raises(LoggerClosed):
            logger.log_metrics({"i": 9})
