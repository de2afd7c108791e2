"""The training runs: object detection on its own thread (raw code) or from
a container image, and OCR inside a task on the loop; metrics, failures,
out-of-memory reports, the end steps and the cloud machine's deletion."""
import asyncio
import threading
import time

import pytest

from emulator import training_routes
from velto.__internal.utils import system
from velto.computer_vision.object_detection.utils import ObjectDetectionLogger, OCRLogger

GCLOUD_DELETE = ["gcloud", "--quiet", "compute", "instances", "delete", "trainer-1", "--zone=europe-west4-a"]


@pytest.fixture
def loggers(machines, monkeypatch, fakes):
    """The real loggers, with their close recorded in the fakes' journal."""
    state = {"fail_close": None}

    def close(base):
        def close(self):
            fakes.journal.append(("logger.close",))
            if state["fail_close"]:
                raise RuntimeError(state["fail_close"])
            base.close(self)
        return close

    od = type("ObjectDetectionLogger", (ObjectDetectionLogger,), {"close": close(ObjectDetectionLogger)})
    ocr = type("OCRLogger", (OCRLogger,), {"close": close(OCRLogger)})
    monkeypatch.setattr(machines, "ObjectDetectionLogger", od)
    monkeypatch.setattr(machines, "OCRLogger", ocr)
    return state


@pytest.fixture
def threads():
    """Joins the training threads a test started."""
    before = set(threading.enumerate())
    yield
    for t in set(threading.enumerate()) - before:
        t.join(10)


@pytest.fixture
def thread_errors(monkeypatch):
    seen = []
    monkeypatch.setattr(threading, "excepthook", lambda args: seen.append(args.exc_value))
    return seen


def started(make_session, loop, kind="od", args=None):
    session = make_session(kind, args=args)
    loop.run_until_complete(session.start("ch-1"))
    return session


def events_of(api):
    return [e["event"] for e in training_routes.events(api)]


def error_lines(out):
    return [line for line in out.splitlines() if "ERROR:" in line]


class TestObjectDetectionRawCode:
    def test_success(self, make_session, fakes, loggers, client, loop, api, until, gcloud, threads, capsys):
        seen = {}

        def train(algorithm, dataset, experiment, hyperparameters, weights, kwargs):
            seen["thread"] = threading.current_thread()
            seen["kwargs"] = dict(kwargs)
            for i in range(40):
                record = {"step": i, "loss": 1 / (i + 1)}
                if i == 39:
                    record["summary"] = "trained 40 steps"
                algorithm.logger.log_metrics(record)
                time.sleep(0.002)

        fakes.configure(behaviour=train)
        stopped_at = []
        original = client.stopped

        async def stopped(*args):
            stopped_at.append(len(training_routes.metrics_records(api)))
            await original(*args)

        session = make_session(args=None)
        session.session_stopped_callback = stopped
        loop.run_until_complete(session.start("ch-1"))
        until(lambda: client.of("stopped"))
        until(lambda: gcloud())

        thread = seen["thread"]
        assert isinstance(thread, threading.Thread) and thread is not threading.main_thread()
        assert thread.daemon is False
        assert seen["kwargs"] == {"convert_to_tfjs": False, "epochs": 3, "code_path": "/code/path"}
        records = training_routes.metrics_records(api)
        assert records == [{"step": i, "loss": 1 / (i + 1)} for i in range(40)]
        assert stopped_at == [40]  # the last records went out before the stopped callback
        assert client.of("stopped") == [("stopped", "OBJECT_DETECTION", "TRAINING_SESSION", "")]
        names = events_of(api)
        assert names[0] == "started" and names[-1] == "finished" and set(names[1:-1]) == {"metrics"}
        assert gcloud() == [GCLOUD_DELETE]
        assert (session.training, session.training_error) == (False, False)
        assert ("unload",) not in fakes.journal and ("close",) not in fakes.journal
        out = capsys.readouterr().out
        assert out.startswith("\n") and "notified that experiment finished successfully" in out
        assert "trained 40 steps" not in out

    @pytest.mark.parametrize("text, out_of_memory", [
        ("CUDA out of memory. Tried to allocate 2.00 GiB", True),
        ("cuDNN error: CUDNN_STATUS_NOT_INITIALIZED", True),
        ("CUDNN_STATUS_NOT_SUPPORTED. This error may appear", True),
        ("CUDA Out Of Memory", False),
        ("shapes do not match", False),
    ])
    def test_failure(self, make_session, fakes, loggers, client, loop, api, until, gcloud, threads, capsys,
                     text, out_of_memory):
        def train(algorithm, *args):
            algorithm.logger.log_metrics({"step": 0})
            raise RuntimeError(text)

        fakes.configure(behaviour=train)
        session = started(make_session, loop)
        until(lambda: client.of("stopped") and gcloud())
        assert error_lines(capsys.readouterr().out)[-1].endswith(text)
        assert (session.training, session.training_error) == (True, True)
        names = events_of(api)
        assert "finished" not in names and training_routes.metrics_records(api) == [{"step": 0}]
        assert gcloud() == [GCLOUD_DELETE]
        tail = [e for e in fakes.journal if e[0] in ("logger.close", "unload", "close")]
        if out_of_memory:
            (memory,) = training_routes.events(api, "memory")
            assert memory["body"]["content"]["data"]["content"] == text
            assert tail == [("logger.close",), ("unload",), ("close",)]
        else:
            assert "memory" not in names and tail == []

    def test_failing_failure_steps_still_end_the_metrics_task(self, make_session, fakes, loggers, client, loop,
                                                               api, until, threads, thread_errors):
        def train(algorithm, *args):
            raise RuntimeError("out of memory")

        loggers["fail_close"] = "the logger could not close"
        fakes.configure(behaviour=train)
        session = started(make_session, loop)
        until(lambda: client.of("stopped"))
        assert session.training_error is True
        until(lambda: thread_errors)
        assert str(thread_errors[0]) == "the logger could not close"
        assert "finished" not in events_of(api) and "memory" in events_of(api)

    def test_stop_ends_a_long_training(self, make_session, fakes, loggers, client, loop, api, until, gcloud, threads,
                                       thread_errors, capsys):
        """A training that would run for ten minutes ends at the STOP; the
        algorithm is released once it has, and nothing reports a failure."""
        seen = {}

        def train(algorithm, *args):
            seen["thread"] = threading.current_thread()
            for i in range(60_000):
                if i < 3:
                    algorithm.logger.log_metrics({"step": i})
                time.sleep(0.01)
            fakes.journal.append(("train returned",))

        fakes.configure(behaviour=train)
        session = started(make_session, loop)
        until(lambda: len(training_routes.metrics_records(api)) == 3)
        loop.run_until_complete(session.stop("ch-stop"))
        seen["thread"].join(5)
        assert not seen["thread"].is_alive()
        loop.run_until_complete(asyncio.sleep(0.2))
        tail = [e for e in fakes.journal if e[0] in ("train returned", "logger.close", "unload", "close")]
        assert tail == [("logger.close",), ("unload",), ("close",)]
        # one stopped callback (the stop's), no finished notification, no deletion, no error
        assert client.of("stopped") == [("stopped", "OBJECT_DETECTION", "TRAINING_SESSION", "ch-stop")]
        assert events_of(api).count("stopped") == 1 and "finished" not in events_of(api)
        assert "memory" not in events_of(api) and gcloud() == []
        assert thread_errors == [] and error_lines(capsys.readouterr().out) == []
        assert session.training_error is False

    def test_a_thread_that_outlasts_the_stop_releases_when_it_ends(self, machines, make_session, fakes, loggers,
                                                                    client, loop, api, until, threads, monkeypatch,
                                                                    thread_errors):
        """The training sits in one long call that no Python step interrupts:
        the stop waits its bound, and the algorithm is released once the
        thread has ended."""
        monkeypatch.setattr(machines, "training_stop_timeout", 0.2, raising=False)
        gate = threading.Event()

        def train(algorithm, *args):
            algorithm.logger.log_metrics({"step": 0})
            gate.wait(30)
            fakes.journal.append(("train returned",))

        fakes.configure(behaviour=train)
        session = started(make_session, loop)
        until(lambda: len(training_routes.metrics_records(api)) == 1)
        loop.run_until_complete(session.stop("ch-stop"))
        assert ("unload",) not in fakes.journal and ("close",) not in fakes.journal
        assert client.of("stopped") == [("stopped", "OBJECT_DETECTION", "TRAINING_SESSION", "ch-stop")]
        gate.set()
        until(lambda: ("close",) in fakes.journal)
        loop.run_until_complete(asyncio.sleep(0.1))
        tail = [e for e in fakes.journal if e[0] in ("train returned", "logger.close", "unload", "close")]
        assert tail == [("logger.close",), ("unload",), ("close",)]
        assert thread_errors == [] and "finished" not in events_of(api) and events_of(api).count("stopped") == 1

    def test_the_end_of_the_training_is_noticed_before_the_next_interval(self, make_session, fakes, loggers, client,
                                                                          args, loop, api, until, threads):
        def train(algorithm, *args):
            algorithm.logger.log_metrics({"step": 0})
            while algorithm.logger.buffer:  # taken: the metrics task is now into its interval
                time.sleep(0.005)
            algorithm.logger.log_metrics({"step": 1})

        fakes.configure(behaviour=train)
        started(make_session, loop, args=args(update_interval=600))
        until(lambda: client.of("stopped"), timeout=8)
        until(lambda: "finished" in events_of(api))
        assert training_routes.metrics_records(api) == [{"step": 0}, {"step": 1}]

    @pytest.mark.parametrize("error, passes", [(KeyboardInterrupt, True), (SystemExit, True), (RuntimeError, False),
                                               (OSError, False)])
    def test_a_metrics_post_lets_an_interrupt_pass(self, machines, make_session, fakes, loop, monkeypatch, error,
                                                   passes):
        class Request:
            def __init__(self, *args, **kwargs):
                pass

            def post(self):
                raise error("during the retry pause")

        monkeypatch.setattr(machines, "HttpRequest", Request)
        session = make_session()
        session.algorithm = fakes.algorithm
        fakes.algorithm.logger = type("Logger", (), {"buffer": [{"step": 0}]})()
        if passes:
            with pytest.raises(error):
                loop.run_until_complete(session.send_logger_metrics())
        else:
            assert loop.run_until_complete(session.send_logger_metrics()) is None
        assert fakes.algorithm.logger.buffer == []

    def test_out_of_memory_then_stop_releases_once(self, make_session, fakes, loggers, client, loop, api, until,
                                                   threads):
        def train(algorithm, *args):
            raise RuntimeError("CUDA out of memory")

        fakes.configure(behaviour=train)
        session = started(make_session, loop)
        until(lambda: client.of("stopped"))
        loop.run_until_complete(session.stop())
        assert fakes.journal.count(("unload",)) == 1 and fakes.journal.count(("close",)) == 1

    def test_every_record_arrives_exactly_once(self, make_session, fakes, loggers, client, args, loop, api, until,
                                               threads):
        count = 20_000

        def train(algorithm, *args):
            for i in range(count):
                algorithm.logger.log_metrics({"i": i})
                if i % 2000 == 0:
                    time.sleep(0.005)

        fakes.configure(behaviour=train)
        started(make_session, loop, args=args(update_interval=0.01))
        until(lambda: client.of("stopped"), timeout=60)
        records = training_routes.metrics_records(api)
        assert [r["i"] for r in records] == list(range(count))
        assert all(e["body"]["content"]["data"]["content"] for e in training_routes.events(api, "metrics"))

    def test_a_failed_post_is_dropped_not_repeated(self, make_session, fakes, loggers, client, loop, api, until,
                                                   threads):
        def train(algorithm, *args):
            algorithm.logger.log_metrics({"bad": {1, 2}})  # no JSON form: its post fails
            while algorithm.logger.buffer:
                time.sleep(0.005)
            time.sleep(0.1)  # an interval without records posts nothing
            algorithm.logger.log_metrics({"good": 1})

        fakes.configure(behaviour=train)
        started(make_session, loop)
        until(lambda: client.of("stopped"))
        assert training_routes.metrics_records(api) == [{"good": 1}]
        assert len(training_routes.events(api, "metrics")) == 1


class TestObjectDetectionContainer:
    @pytest.fixture(autouse=True)
    def container_mode(self):
        system.set_using_raw_code(False)
        yield
        system.set_using_raw_code(True)

    def setup_args(self, args, **extra):
        setup = [{"key": "epochs", "value": 2}, {"key": "batch_size", "value": 4}, {"key": "device", "value": "cpu"}]
        return args(setup=setup, **extra)

    def test_records_stream_as_metrics_messages(self, make_session, fakes, client, args, loop, api, until, capsys):
        def train(algorithm, *args, **kwargs):
            yield {"epoch": 1, "summary": "epoch 1 done"}
            yield {"epoch": 2}

        fakes.configure(behaviour=train)
        session = started(make_session, loop, args=self.setup_args(args))
        until(lambda: len(client.of("metrics")) == 2)
        loop.run_until_complete(asyncio.sleep(0.1))
        assert client.of("metrics") == [
            ("metrics", "OBJECT_DETECTION", "TRAINING_SESSION", {"epoch": 1}, 42, ""),
            ("metrics", "OBJECT_DETECTION", "TRAINING_SESSION", {"epoch": 2}, 42, "")]
        train_call = [e for e in fakes.journal if e[0] == "train"][0]
        assert train_call[1] == ("shapes", "exp-1", {"learning_rate": 0.5}, "coco")
        assert train_call[2] == {"epochs": 2, "batch_size": 4, "device": "cpu"}
        assert "epoch 1 done\n" in capsys.readouterr().out
        assert not client.of("stopped") and events_of(api) == ["started"]
        assert session.training is False

    def test_keyboard_interrupt_ends_only_the_run(self, make_session, fakes, client, args, loop, api, until):
        def train(algorithm, *args, **kwargs):
            yield {"epoch": 1}
            raise KeyboardInterrupt

        fakes.configure(behaviour=train)
        session = make_session(args=self.setup_args(args))
        tasks = []
        session.create_task = lambda coro: tasks.append(loop.create_task(coro)) or tasks[-1]
        loop.run_until_complete(session.start())
        until(lambda: tasks and tasks[0].done())
        assert tasks[0].result() is None and len(client.of("metrics")) == 1

    def test_missing_option_ends_the_task_quietly(self, make_session, fakes, client, args, loop, api, until, capsys):
        fakes.configure(behaviour=lambda *a, **k: iter(()))
        session = make_session(args=args(setup=[{"key": "epochs", "value": 1}]))
        tasks = []
        session.create_task = lambda coro: tasks.append(loop.create_task(coro)) or tasks[-1]
        loop.run_until_complete(session.start())
        until(lambda: tasks and tasks[0].done())
        assert isinstance(tasks[0].exception(), KeyError)
        assert error_lines(capsys.readouterr().out) == [] and not client.of("error")

    def test_stop_between_records(self, make_session, fakes, client, args, loop, api, until):
        produced = []

        def train(algorithm, *args, **kwargs):
            for i in range(100):
                produced.append(i)
                yield {"epoch": i}

        fakes.configure(behaviour=train)
        session = make_session(args=self.setup_args(args))

        async def send_metrics_update(content, channel_name=""):
            if content["epoch"] == 2:
                await session.stop()

        session.send_metrics_update = send_metrics_update
        loop.run_until_complete(session.start())
        until(lambda: ("close",) in fakes.journal)
        loop.run_until_complete(asyncio.sleep(0.05))
        assert produced == [0, 1, 2]
        assert fakes.journal.count(("unload",)) == 1 and fakes.journal.count(("close",)) == 1


class TestOCR:
    def test_success(self, make_session, fakes, loggers, client, args, loop, api, until, gcloud, capsys):
        order = []
        original = client.stopped

        async def stopped(*a):
            order.append(("stopped", events_of(api)[-1]))
            await original(*a)

        def train(algorithm, dataset, experiment, hyperparameters, weights, kwargs):
            order.append(("kwargs", dict(kwargs)))
            for i in range(3):
                algorithm.logger.log_metrics({"epoch": i, "summary": "s"} if i == 2 else {"epoch": i})
                order.append(("posted", len(training_routes.metrics_records(api))))

        fakes.configure(behaviour=train, label_format="text")
        system.set_using_raw_code(False)
        try:
            session = make_session("ocr", args=args(update_interval=0))
            session.session_stopped_callback = stopped
            loop.run_until_complete(session.start("ch"))
            until(lambda: gcloud())
        finally:
            system.set_using_raw_code(True)
        assert order[0] == ("kwargs", {"convert_to_tfjs": False, "epochs": 3, "code_path": "/code/path"})
        # each record was posted while the training ran, through the loop
        assert order[1:4] == [("posted", 1), ("posted", 2), ("posted", 3)]
        assert training_routes.metrics_records(api) == [{"epoch": 0}, {"epoch": 1}, {"epoch": 2}]
        assert order[4] == ("stopped", "metrics")
        assert client.of("stopped") == [("stopped", "OCR", "TRAINING_SESSION", "")]
        assert events_of(api)[-1] == "finished" and gcloud() == [GCLOUD_DELETE]
        assert (session.training, session.training_error) == (False, False)
        assert ("logger.close",) in fakes.journal and ("unload",) not in fakes.journal

    @pytest.mark.parametrize("text, out_of_memory", [("RuntimeError: CUDA out of memory (GPU 0)", True),
                                                      ("bad label file", False)])
    def test_failure(self, make_session, fakes, loggers, client, loop, api, until, gcloud, capsys,
                     text, out_of_memory):
        def train(algorithm, *args):
            raise ValueError(text)

        fakes.configure(behaviour=train, label_format="text")
        session = make_session("ocr")
        loop.run_until_complete(session.start("ch"))
        until(lambda: error_lines(capsys.readouterr().out) or fakes.journal.count(("close",)))
        loop.run_until_complete(asyncio.sleep(0.1))
        names = events_of(api)
        assert not client.of("stopped") and "finished" not in names and gcloud() == []
        assert (session.training, session.training_error) == (False, False)
        tail = [e for e in fakes.journal if e[0] in ("logger.close", "unload", "close")]
        if out_of_memory:
            assert names == ["started", "memory"] and tail == [("logger.close",), ("unload",), ("close",)]
        else:
            assert names == ["started"] and tail == []

    def test_failing_finished_notification(self, make_session, fakes, loggers, client, loop, api, until, gcloud,
                                           capsys):
        def train(algorithm, *args):
            del session.session_args["experiment_id"]

        fakes.configure(behaviour=train, label_format="text")
        session = make_session("ocr")
        loop.run_until_complete(session.start("ch"))
        until(lambda: client.of("stopped"))
        loop.run_until_complete(asyncio.sleep(0.1))
        assert error_lines(capsys.readouterr().out)[-1].endswith("'experiment_id'")
        assert gcloud() == [] and "finished" not in events_of(api)

    def test_stop_during_training(self, make_session, fakes, loggers, client, args, loop, api, until, gcloud):
        def train(algorithm, *args):
            asyncio.get_event_loop().create_task(session.stop("ch-stop"))
            algorithm.logger.log_metrics({"epoch": 0})  # the loop turns here: the STOP is served
            fakes.journal.append(("train returned",))

        fakes.configure(behaviour=train, label_format="text")
        session = make_session("ocr", args=args(update_interval=0))
        loop.run_until_complete(session.start("ch"))
        until(lambda: ("close",) in fakes.journal)
        loop.run_until_complete(asyncio.sleep(0.1))
        tail = [e for e in fakes.journal if e[0] in ("train returned", "logger.close", "unload", "close")]
        assert tail == [("train returned",), ("logger.close",), ("unload",), ("close",)]
        assert client.of("stopped") == [("stopped", "OCR", "TRAINING_SESSION", "ch-stop")]
        assert "finished" not in events_of(api) and gcloud() == []


@pytest.mark.parametrize("kind", ["od", "ocr"])
def test_a_stop_before_the_training_began_keeps_it_from_beginning(make_session, fakes, loggers, client, loop, api,
                                                                  kind):
    fakes.configure(behaviour=lambda *a, **k: None, label_format="yolo" if kind == "od" else "text")
    session = make_session(kind)
    held = []
    session.create_task = held.append  # the training's task has not run yet
    loop.run_until_complete(session.start("ch"))
    loop.run_until_complete(session.stop("ch"))
    (training,) = held
    loop.run_until_complete(training)
    assert not any(e[0] == "train" for e in fakes.journal)
    assert fakes.journal.count(("unload",)) == 1 and fakes.journal.count(("close",)) == 1
    assert [c[0] for c in client.calls] == ["started", "stopped"]
