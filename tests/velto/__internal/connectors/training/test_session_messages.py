"""The training session object, its websocket sends and its experiment
notifications to the platform."""
import json

import pytest

from emulator import training_routes

PREFIX = "TRAINING_SESSION_EXPERIMENT_API_"
KINDS = [("od", "OBJECT_DETECTION"), ("ocr", "OCR")]
PARAMETERS = ["project_id", "key", "run_until_complete", "create_task", "session_started_callback",
              "session_stopped_callback", "session_send_status", "send_download_progress", "send_metrics_update",
              "send_response", "send_error", "session_args"]
ATTRIBUTES = ["project_id", "key", "run_until_complete", "create_task", "session_started_callback",
              "session_stopped_callback", "session_send_status", "session_send_download_progress",
              "session_send_metrics_update", "session_send_response", "send_error", "session_args"]


class TestObject:
    @pytest.mark.parametrize("cls_name", ["ObjectDetectionTrainingSession", "OCRTrainingSession"])
    def test_construction_by_position_or_name_only_stores(self, machines, cls_name):
        cls = getattr(machines, cls_name)
        values = [object() for _ in range(12)]
        by_position = cls(*values)
        by_name = cls(**dict(zip(PARAMETERS, values)))
        for session in (by_position, by_name):
            assert [getattr(session, a) for a in ATTRIBUTES] == values
            assert (session.installing, session.running, session.status, session.training,
                    session.training_error) == (False, False, None, False, False)
            assert session.command_prefix == "TRAINING_SESSION_EXPERIMENT_API"
            assert not hasattr(session, "client") and not hasattr(session, "algorithm")
        assert cls.__bases__ == (object,) and not hasattr(cls, "execute")
        with pytest.raises(TypeError):
            cls(*values[:11])

    def test_connected_does_nothing(self, make_session, client, loop, api):
        session = make_session()
        assert loop.run_until_complete(session.connected()) is None
        assert client.calls == [] and training_routes.events(api) == []


class TestSends:
    @pytest.mark.parametrize("kind, subfield", KINDS)
    def test_status_words(self, make_session, client, loop, kind, subfield):
        session = make_session(kind)
        loop.run_until_complete(session.send_status("DOWNLOADING_WEIGHTS", "ch-1"))
        loop.run_until_complete(session.send_status("WEIGHTS_DOWNLOADED"))
        assert session.status == "WEIGHTS_DOWNLOADED"
        assert client.calls == [
            ("status", subfield, "TRAINING_SESSION", PREFIX + "DOWNLOADING_WEIGHTS", 42, "ch-1"),
            ("status", subfield, "TRAINING_SESSION", PREFIX + "WEIGHTS_DOWNLOADED", 42, ""),
        ]

    def test_progress_and_metrics_unchanged_and_experiment_id_read_at_each_call(self, make_session, client, loop):
        session = make_session()
        progress = {"total_size": 10, "downloaded": 5, "bytes_per_second": 2}
        loop.run_until_complete(session.send_download_progress(progress, "ch"))
        session.session_args["experiment_id"] = None
        loop.run_until_complete(session.send_metrics_update({"loss": 1.5}))
        assert client.calls == [("progress", "OBJECT_DETECTION", "TRAINING_SESSION", progress, 42, "ch"),
                                ("metrics", "OBJECT_DETECTION", "TRAINING_SESSION", {"loss": 1.5}, None, "")]
        assert client.calls[0][3] is progress and session.status is None

    def test_response_is_prefixed_and_positional(self, make_session, client, loop):
        session = make_session("ocr")
        loop.run_until_complete(session.send_response("DONE", [1, 2], "ch-9"))
        assert client.calls == [("response", "OCR", "TRAINING_SESSION", PREFIX + "DONE", [1, 2], "ch-9")]

    def test_missing_experiment_id_fails_after_status_is_kept(self, make_session, args, client, loop):
        session = make_session(args=args(drop=["experiment_id"]))
        with pytest.raises(KeyError):
            loop.run_until_complete(session.send_status("W"))
        assert session.status == "W" and client.calls == []

    @pytest.mark.parametrize("kind", ["od", "ocr"])
    def test_prefix(self, make_session, kind):
        session = make_session(kind)
        assert session.get_prefixed_command("READY") == PREFIX + "READY"
        assert session.get_prefixed_command(7) == PREFIX + "7"
        session.command_prefix = "OTHER"
        assert session.get_prefixed_command("X") == "OTHER_X"


def headers_of(event):
    return {k.lower(): v for k, v in event["headers"].items()}


class TestNotifications:
    @pytest.mark.parametrize("kind", ["od", "ocr"])
    def test_simple_notifications(self, make_session, loop, api, kind):
        session = make_session(kind, project_id=5, key="key-1", args=None)
        cls = type(session).__name__
        for name in ("notify_started", "notify_stopped", "notify_experiment_finished"):
            assert loop.run_until_complete(getattr(session, f"_{cls}__{name}")()) is None
        found = training_routes.events(api)
        assert [e["path"] for e in found] == [
            f"/projects/5/training/sessions/key-1/experiments/42/{suffix}/"
            for suffix in ("started", "stopped", "finished")]
        for e in found:
            assert e["raw"] == b"{}"
            assert headers_of(e)["authorization"] == "Token token-1"
            assert headers_of(e)["content-type"] == "application/json"

    @pytest.mark.parametrize("kind, subfield", KINDS)
    def test_message_posts(self, make_session, loop, api, kind, subfield):
        session = make_session(kind)
        cls = type(session).__name__
        records = [{"epoch": 1, "loss": 0.5}, {"epoch": 2, "loss": 0.25}]
        loop.run_until_complete(session.post_metrics_update(records))
        assert getattr(session, f"_{cls}__notify_out_of_memory")("CUDA out of memory") is None
        metrics, memory = training_routes.events(api)
        assert metrics["path"].endswith("/experiments/42/metrics/update/")
        assert memory["path"].endswith("/experiments/42/memory/out/")
        assert json.loads(metrics["raw"]) == {"content": {
            "subfield": subfield, "namespace": "TRAINING_SESSION",
            "data": {"type": PREFIX + "METRICS_UPDATE", "content": records, "experiment_id": 42}}}
        # key order as sent
        assert list(json.loads(metrics["raw"])["content"]) == ["subfield", "namespace", "data"]
        assert list(json.loads(metrics["raw"])["content"]["data"]) == ["type", "content", "experiment_id"]
        assert memory["body"]["content"]["data"] == {
            "type": PREFIX + "OUT_OF_MEMORY", "content": "CUDA out of memory", "experiment_id": 42}

    @pytest.mark.parametrize("status", [404, 500])
    def test_error_answers_end_quietly(self, make_session, loop, api, status, capsys):
        api.state["experiment_answers"]["stopped"] = status
        session = make_session()
        loop.run_until_complete(session._ObjectDetectionTrainingSession__notify_stopped())
        assert capsys.readouterr().out == "" and len(training_routes.events(api, "stopped")) == 1

    @pytest.mark.parametrize("vm_name", [None, "", "trainer-1"])
    def test_finished_line_inside_cloud_vm(self, make_session, loop, api, capsys, monkeypatch, vm_name):
        if vm_name is None:
            monkeypatch.delenv("GCLOUD_VM_NAME", raising=False)
        else:
            monkeypatch.setenv("GCLOUD_VM_NAME", vm_name)
        loop.run_until_complete(make_session("ocr")._OCRTrainingSession__notify_experiment_finished())
        out = capsys.readouterr().out
        if vm_name is None:
            assert out == ""
        else:
            assert out.count("\n") == 1 and out.endswith("notified that experiment finished successfully\n")
            assert out.startswith("[20")

    def test_failures_before_sending(self, make_session, args, loop, api):
        session = make_session(args=args(drop=["experiment_id"]))
        with pytest.raises(KeyError):
            loop.run_until_complete(session._ObjectDetectionTrainingSession__notify_started())
        with pytest.raises(TypeError):
            loop.run_until_complete(make_session().post_metrics_update({1, 2}))
        assert training_routes.events(api) == []

    def test_not_logged_in(self, make_session, loop, platform, store, monkeypatch):
        from velto.__internal.connectors import config

        monkeypatch.setattr(config, "API_BASE_URL", platform.base_url)
        with pytest.raises(AssertionError, match="you are not logged in"):
            loop.run_until_complete(make_session().post_metrics_update([]))
        assert training_routes.events(platform) == []


def test_addresses_and_words_are_read_at_every_use(make_session, client, loop, api, monkeypatch):
    from velto.__internal.connectors import config, constants

    session = make_session()
    monkeypatch.setattr(constants, "OBJECT_DETECTION", "OD-2")
    monkeypatch.setattr(constants, "TRAINING_SESSION", "TS-2")
    monkeypatch.setattr(constants, "METRICS_UPDATE", "MU-2")
    loop.run_until_complete(session.send_status("W"))
    assert client.calls == [("status", "OD-2", "TS-2", PREFIX + "W", 42, "")]
    monkeypatch.setattr(config, "API_BASE_URL", api.base_url + "/v2")
    loop.run_until_complete(session.post_metrics_update([]))
    monkeypatch.setattr(config, "API_BASE_URL", api.base_url)
    loop.run_until_complete(session.post_metrics_update([]))
    (event,) = training_routes.events(api)  # the /v2 post found no route
    assert event["body"]["content"]["subfield"] == "OD-2"
    assert event["body"]["content"]["data"]["type"] == PREFIX + "MU-2"
