"""The training start: the installation steps polled in turn, the algorithm
loaded, the started callback and the training scheduled; its errors and the
STOPs that reach it."""
import asyncio
import time

import pytest

from emulator import training_routes


def record_start_training(session):
    calls = []

    async def start_training(*args):
        calls.append(args)

    session.start_training = start_training
    return calls


def journal_names(fakes):
    return [entry[:2] if entry[0] in ("built", "begin", "cancel") else entry[:1] for entry in fakes.journal]


class TestStart:
    @pytest.mark.parametrize("kind, subfield, path_name", [("od", "OBJECT_DETECTION", "object-detection"),
                                                           ("ocr", "OCR", "ocr")])
    def test_steps_in_order(self, make_session, fakes, client, loop, api, kind, subfield, path_name, monkeypatch):
        session = make_session(kind)
        trainings = record_start_training(session)
        seen_started = []
        from velto.__internal.connectors import machines

        make_client = machines.Client

        def spying_client(*args, **kwargs):
            seen_started.append(len(training_routes.events(api, "started")))
            return make_client(*args, **kwargs)

        monkeypatch.setattr(machines, "Client", spying_client)
        assert loop.run_until_complete(session.start("ch-1")) is None
        loop.run_until_complete(asyncio.sleep(0))

        assert seen_started == [1]
        assert journal_names(fakes) == [
            ("Client",), ("built", "algorithm"), ("begin", "algorithm"), ("record",), ("built", "dataset"),
            ("begin", "dataset"), ("built", "translation"), ("begin", "translation"), ("get",)]
        assert fakes.journal[0] == ("Client", (), {"remote": True})
        steps = fakes.installers.steps
        installation_args = steps["algorithm"].args[0]
        assert all(steps[s].args == (installation_args,) for s in steps)
        assert list(installation_args.items()) == [
            ("algorithm_name", "shapes-detector"), ("version", "v1"), ("project_id", 5), ("dataset", "shapes"),
            ("weights", ["coco"]), ("field_path_name", "computer-vision"), ("subfield_path_name", path_name),
            ("label_format", "yolo")]
        remote = steps["algorithm"].kwargs["remote"]
        assert list(remote) == ["send_status", "send_download_progress", "send_error", "channel_name"]
        assert remote["send_status"] == session.send_status and remote["channel_name"] == "ch-1"
        assert remote["send_error"] == client.send_error
        expected = {"remote": remote, "retry": True}
        if kind == "ocr":
            expected["zip_weights"] = True
        assert steps["algorithm"].kwargs == expected
        assert steps["dataset"].kwargs == {"remote": remote, "retry": True, "parallel_files_count": 2}
        assert steps["translation"].kwargs == {"remote": remote, "retry": True}
        assert fakes.journal[-1] == ("get", "shapes-detector", "v1")

        assert client.calls == [("started", subfield, "TRAINING_SESSION", "ch-1")]
        assert trainings == [("shapes", 42, "exp-1", {"learning_rate": 0.5}, "coco",
                              {"convert_to_tfjs": False, "epochs": 3}, 0.05, "ch-1")]
        assert (session.installing, session.running) == (False, True)
        assert session.algorithm is fakes.algorithm and session.client is fakes.clients[0]
        assert [e["event"] for e in training_routes.events(api)] == ["started"]

    @pytest.mark.parametrize("changes, kwargs, hyperparameters", [
        ({"setup": [], "hyperparameters": []}, [("convert_to_tfjs", False)], []),
        ({"setup": [], "hyperparameters": [], "convert_to_tfjs": None}, [("convert_to_tfjs", None)], []),
        ({"setup": [{"key": "a", "value": 1}, {"key": "convert_to_tfjs", "value": True}, {"value": 2, "key": "a"}],
          "convert_to_tfjs": False, "hyperparameters": [{"key": "lr", "value": 1}, {"key": "m", "value": 9},
                                                         {"key": "lr", "value": 2}]},
         [("convert_to_tfjs", True), ("a", 2)], [("lr", 2), ("m", 9)]),
    ])
    def test_training_values(self, make_session, fakes, args, loop, api, changes, kwargs, hyperparameters):
        session = make_session(args=args(**changes))
        trainings = record_start_training(session)
        loop.run_until_complete(session.start())
        loop.run_until_complete(asyncio.sleep(0))
        (call,) = trainings
        assert list(call[5].items()) == kwargs and list(call[3].items()) == hyperparameters

    def test_weights_none(self, make_session, fakes, args, loop, api):
        session = make_session(args=args(weights=None))
        trainings = record_start_training(session)
        loop.run_until_complete(session.start())
        loop.run_until_complete(asyncio.sleep(0))
        assert fakes.installers.steps["algorithm"].args[0]["weights"] == [None]
        assert trainings[0][4] is None

    def test_finished_steps_cost_no_pause(self, make_session, fakes, machines, loop, api, monkeypatch):
        monkeypatch.setattr(machines, "installation_poll_interval", 30)
        session = make_session()
        record_start_training(session)
        began = time.monotonic()
        loop.run_until_complete(session.start())
        assert time.monotonic() - began < 5 and session.running is True


def error_lines(out):
    return [line for line in out.splitlines() if "ERROR:" in line]


class TestStartErrors:
    @pytest.mark.parametrize("drop, changes, message, started, built", [
        (["experiment_id"], {}, "'experiment_id'", 0, []),
        (["dataset"], {}, "'dataset'", 1, []),
        ([], {"setup": [{"key": "epochs"}]}, "'value'", 1, []),
        ([], {"algorithm": {"path_name": "x"}}, "'version_path_name'", 1, []),
    ])
    def test_session_argument_errors(self, make_session, fakes, args, client, loop, api, capsys,
                                     drop, changes, message, started, built):
        session = make_session(args=args(drop=drop, **changes))
        loop.run_until_complete(session.start("ch-2"))
        assert client.calls == [("error", message, "ch-2")]
        (line,) = error_lines(capsys.readouterr().out)
        assert line.startswith("[20") and line.endswith(message)
        assert fakes.journal == built
        assert len(training_routes.events(api, "started")) == started
        assert not hasattr(session, "client")

    def test_no_installed_record(self, make_session, fakes, client, loop, api, capsys):
        fakes.configure(label_format=None)
        session = make_session()
        loop.run_until_complete(session.start("ch"))
        assert client.calls == [("error", "'NoneType' object has no attribute 'label_format'", "ch")]
        assert journal_names(fakes)[-1] == ("record",) and session.installing is False

    def test_failed_load(self, make_session, fakes, client, loop, api, capsys):
        fakes.configure(fail_get="cannot load shapes-detector")
        session = make_session()
        loop.run_until_complete(session.start("ch"))
        assert client.calls == [("error", "cannot load shapes-detector", "ch")]
        assert (session.installing, session.running, hasattr(session, "algorithm")) == (False, False, False)
        assert error_lines(capsys.readouterr().out)[0].endswith("cannot load shapes-detector")


class TestStopDuringStart:
    @pytest.mark.parametrize("step, flag, later", [("algorithm", "installing", "dataset"),
                                                   ("dataset", "installing", "translation"),
                                                   ("translation", "translating", None)])
    @pytest.mark.parametrize("kind, subfield", [("od", "OBJECT_DETECTION"), ("ocr", "OCR")])
    def test_stop_cancels_the_running_step(self, make_session, fakes, client, loop, api, until,
                                           step, flag, later, kind, subfield):
        fakes.configure(hold={step})
        session = make_session(kind)
        trainings = record_start_training(session)
        task = loop.create_task(session.start("ch-1"))
        until(lambda: step in fakes.installers.steps and getattr(fakes.installers.steps[step], flag))
        loop.run_until_complete(session.stop("ch-stop"))
        # cancelled by the stop itself, not a poll later
        assert fakes.journal.count(("cancel", step)) == 1
        assert session.installing is False and session.running is False
        assert ("unload",) not in fakes.journal and ("close",) not in fakes.journal
        assert client.calls == [("stopped", subfield, "TRAINING_SESSION", "ch-stop")]
        assert [e["event"] for e in training_routes.events(api)] == ["started", "stopped"]
        until(task.done)
        assert task.result() is None
        assert fakes.journal.count(("cancel", step)) == 1  # and only once
        assert later is None or later not in fakes.installers.steps
        assert ("get", "shapes-detector", "v1") not in fakes.journal
        assert trainings == [] and client.calls == [("stopped", subfield, "TRAINING_SESSION", "ch-stop")]

    def test_stop_before_the_start_began(self, make_session, fakes, client, loop, api):
        session = make_session()
        record_start_training(session)
        loop.run_until_complete(session.stop())
        loop.run_until_complete(session.start("ch"))
        assert fakes.journal == []
        assert client.calls == [("stopped", "OBJECT_DETECTION", "TRAINING_SESSION", "")]
        assert [e["event"] for e in training_routes.events(api)] == ["stopped"]

    def test_stop_during_the_last_poll_is_honoured(self, make_session, fakes, client, loop, api, until):
        fakes.configure(hold={"translation"})
        session = make_session()
        trainings = record_start_training(session)
        task = loop.create_task(session.start("ch"))
        until(lambda: "translation" in fakes.installers.steps and fakes.installers.steps["translation"].translating)
        translator = fakes.installers.steps["translation"]
        # the translation ends within the same pause in which the STOP is served
        translator.translating = False
        loop.run_until_complete(session.stop("ch"))
        until(task.done)
        assert ("cancel", "translation") not in fakes.journal
        assert ("get", "shapes-detector", "v1") not in fakes.journal and trainings == []
        assert [c[0] for c in client.calls] == ["stopped"]

    @pytest.mark.parametrize("failure", ["load", "record"])
    def test_stop_after_a_failed_start(self, make_session, fakes, client, loop, api, failure):
        if failure == "load":
            fakes.configure(fail_get="no memory to load")
        else:
            fakes.configure(label_format=None)
        session = make_session()
        loop.run_until_complete(session.start("ch"))
        loop.run_until_complete(session.stop("ch"))
        # only what was built is released: the client, never an algorithm
        assert fakes.journal.count(("close",)) == 1 and ("unload",) not in fakes.journal
        assert [c[0] for c in client.calls] == ["error", "stopped"]
        assert [e["event"] for e in training_routes.events(api)] == ["started", "stopped"]

    def test_stop_once_running(self, make_session, fakes, client, loop, api):
        session = make_session()
        record_start_training(session)
        loop.run_until_complete(session.start("ch"))
        loop.run_until_complete(session.stop())
        assert fakes.journal[-2:] == [("unload",), ("close",)]
        assert session.running is False
        assert client.calls[-1] == ("stopped", "OBJECT_DETECTION", "TRAINING_SESSION", "")
        assert [e["event"] for e in training_routes.events(api)] == ["started", "stopped"]
