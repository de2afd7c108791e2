"""The machine client's dispatch of the platform's messages, its session
table and lifecycle, with recording session classes in place of the real
ones, over a real websocket link to the platform emulator."""
import asyncio
import json

import pytest

import machine_fakes as fakes
from machine_fakes import PREFIX, receiving, run
from velto.__internal.connectors import constants as C

NO_SESSION = "no session is running currently."
NO_SESSION_COMMAND = "no session is running currently. Please start one before sending other commands."

START_ARGS = {"args": {"algorithm": {"path_name": "det", "version_path_name": "v1"}, "weights": "coco",
                       "device": "cpu"},
              "key": "session-1", "project_id": "project-1"}


def status(content, channel="channel-1", subfield=C.OBJECT_DETECTION, namespace=C.INFERENCE_SESSION):
    return {"subfield": subfield, "namespace": namespace,
            "data": {"type": PREFIX + C.STATUS, "content": content}, "channel_name": channel}


def conflict(channel="channel-1", subfield=C.OBJECT_DETECTION, namespace=C.INFERENCE_SESSION):
    return {"subfield": subfield, "namespace": namespace,
            "data": {"type": PREFIX + C.CONFLICT, "content": PREFIX + C.ANOTHER_SESSION_RUNNING},
            "channel_name": channel}


def error(message, channel="channel-1"):
    return {"namespace": C.NOTIFICATION, "data": {"type": C.ERROR, "message": message}, "channel_name": channel}


def start_message(args=START_ARGS, channel="channel-1", subfield=C.OBJECT_DETECTION, namespace=C.INFERENCE_SESSION):
    return {"namespace": namespace, "content": {"command": C.START, "args": args, "subfield": subfield},
            "channel_name": channel}


def state(client):
    return (client.session_starting, client.session_started, client.session is not None, client.session_args)


@pytest.fixture
def table(machine):
    """Recording session classes in every slot of the client's table."""
    cls = fakes.session_class()
    for namespaces in machine.session_classes.values():
        for namespace in namespaces:
            namespaces[namespace] = cls
    return cls


async def handle(client, message):
    await client._MachineClient__on_message(message)


# ------------------------------------------------------------ set-up --

def test_construction(machines, machine, loop, platform):
    assert machine.loop is loop
    assert machine.session is None and machine.session_args == {}
    assert (machine.session_starting, machine.session_started) == (False, False)
    assert machine.session_classes == {
        C.OBJECT_DETECTION: {C.INFERENCE_SESSION: machines.ObjectDetectionInferenceSession,
                             C.TRAINING_SESSION: machines.ObjectDetectionTrainingSession},
        C.OCR: {C.TRAINING_SESSION: machines.OCRTrainingSession},
    }
    link = platform.state["ws"].connections[-1]
    assert link["path"] == "/machines/m-1/"
    assert link["query"] == {"token": "machine-token-1"}


def test_a_machine_without_a_stored_account_is_not_built(machines, loop, addresses):
    with pytest.raises(AssertionError, match="you are not logged in"):
        machines.MachineClient("m-1")


# ------------------------------------------------------------- START --

def test_start_builds_the_session_with_the_twelve_values_and_schedules_its_start(machine, loop, side, table):
    cls = fakes.session_class(report_started=False)
    machine.session_classes[C.OBJECT_DETECTION][C.INFERENCE_SESSION] = cls

    async def scenario():
        await handle(machine, start_message())
        # nothing has given up the loop: the session is built, start not run
        session = machine.session
        assert isinstance(session, cls) and session.calls == []
        assert state(machine) == (True, False, True, START_ARGS)
        await asyncio.sleep(0.01)
        assert session.calls == [("start", "channel-1")]
        return session

    session = run(loop, scenario())
    v = session.values
    assert v[0:2] == ["project-1", "session-1"]
    assert v[2] == loop.run_until_complete and v[3] == loop.create_task
    assert [v[i] == getattr(machine, "_MachineClient__" + name) for i, name in
            [(6, "send_status"), (7, "send_download_progress"), (8, "send_metrics_update"), (9, "send_response"),
             (10, "send_error")]] == [True] * 5
    assert v[11] == START_ARGS["args"]
    assert session.connected in machine.ws.connected_callbacks


def test_session_callbacks_and_sends_take_their_parameters_by_name(machine, loop, side, table):
    async def scenario():
        await handle(machine, start_message())
        await asyncio.sleep(0.01)
        s = machine.session
        await s.values[6](subfield="OD", namespace="INF", content="c", channel_name="k", experiment_id=3)
        await s.values[7](subfield="OD", namespace="INF", content={"downloaded": 1}, channel_name="k")
        await s.values[8](subfield="OD", namespace="TRN", content=[1], experiment_id=None, channel_name="k")
        await s.values[9](subfield="OD", namespace="INF", response_type="T", content=[], channel_name="k")
        await s.values[10](message="m", channel_name="k")
        await s.session_stopped_callback(subfield="OD", namespace="INF", channel_name="k")
        assert state(machine) == (False, False, False, {})
        await side.until(lambda sd: len(sd.frames()) == 5)

    run(loop, scenario())
    frames = side.frames()
    assert [f["channel_name"] for f in frames] == ["k"] * 5
    assert frames[0]["data"] == {"type": PREFIX + C.STATUS, "content": "c", "experiment_id": 3}
    assert frames[3]["data"] == {"type": PREFIX + C.RESPONSE, "response": {"type": "T", "content": []}}


def test_started_and_stopped_callbacks_drive_the_state(machine, loop, table):
    async def scenario():
        await handle(machine, start_message())
        assert state(machine) == (True, False, True, START_ARGS)
        await asyncio.sleep(0.01)  # the session's start reports started
        assert state(machine) == (False, True, True, START_ARGS)
        await machine.session.stop("x")
        assert state(machine) == (False, False, False, {})

    run(loop, scenario())


@pytest.mark.parametrize("phase", ["started", "starting"])
def test_a_repeated_start(machine, loop, side, table, phase):
    table.report_started = phase == "started"
    reordered = {"project_id": "project-1", "key": "session-1",
                 "args": {"device": "cpu", "weights": "coco", "algorithm": {"version_path_name": "v1",
                                                                            "path_name": "det"}}}
    other = dict(START_ARGS, key="session-2")

    async def scenario():
        await handle(machine, start_message())
        await asyncio.sleep(0.01)
        first = machine.session
        await handle(machine, start_message(reordered, channel="channel-2", namespace=C.TRAINING_SESSION))
        first.status = "INSTALLING_ALGORITHM"
        await handle(machine, start_message(START_ARGS, channel="channel-3", subfield=C.OCR))
        await handle(machine, start_message(other, channel="channel-4"))
        assert machine.session is first and len(table.instances) == 1
        await side.until(lambda s: len(s.frames()) == 3)

    run(loop, scenario())
    frames = side.frames()
    if phase == "started":
        assert frames[:2] == [status(PREFIX + C.READY, "channel-2", namespace=C.TRAINING_SESSION),
                              status(PREFIX + C.READY, "channel-3", subfield=C.OCR)]
    else:
        # the starting session's raw status word, null before its first one
        assert frames[:2] == [status(None, "channel-2", namespace=C.TRAINING_SESSION),
                              status("INSTALLING_ALGORITHM", "channel-3", subfield=C.OCR)]
    assert frames[2] == conflict("channel-4")


def test_after_the_stopped_callback_an_equal_start_begins_a_new_session(machine, loop, table):
    async def scenario():
        await handle(machine, start_message())
        await asyncio.sleep(0.01)
        await handle(machine, {"namespace": C.INFERENCE_SESSION, "content": {"command": C.STOP, "args": {}},
                               "channel_name": "channel-1"})
        assert state(machine) == (False, False, False, {})
        await handle(machine, start_message())
        await asyncio.sleep(0.01)
        assert state(machine) == (False, True, True, START_ARGS)

    run(loop, scenario())
    assert len(table.instances) == 2
    assert table.instances[0].calls[-1] == ("stop", "channel-1")


@pytest.mark.parametrize("args, subfield, namespace, text", [
    ({"key": "k", "project_id": "p"}, C.OBJECT_DETECTION, C.INFERENCE_SESSION, "'args'"),
    ({"args": {}, "project_id": "p"}, C.OBJECT_DETECTION, C.INFERENCE_SESSION, "'key'"),
    (START_ARGS, C.OCR, C.INFERENCE_SESSION, repr(C.INFERENCE_SESSION)),
    (START_ARGS, "SEGMENTATION", C.INFERENCE_SESSION, "'SEGMENTATION'"),
])
def test_a_start_that_fails_in_the_client_reports_and_returns_to_idle(machine, loop, side, said, table,
                                                                        args, subfield, namespace, text):
    async def scenario():
        await handle(machine, start_message(args, subfield=subfield, namespace=namespace))
        assert state(machine) == (False, False, False, {})
        # a later START is served as from idle
        await handle(machine, start_message())
        await asyncio.sleep(0.01)
        assert state(machine) == (False, True, True, START_ARGS)
        await side.until(lambda s: len(s.frames()) == 1)

    run(loop, scenario())
    assert side.frames() == [error(text)]
    assert (True, "ERROR: " + text) in said()
    assert len(table.instances) == 1


def test_a_failing_session_constructor_is_reported_and_forgotten(machine, loop, side, said):
    class Broken:
        def __init__(self, *values):
            raise RuntimeError("cannot build the session")

    machine.session_classes[C.OBJECT_DETECTION][C.INFERENCE_SESSION] = Broken

    async def scenario():
        await handle(machine, start_message())
        await side.until(lambda s: len(s.frames()) == 1)

    run(loop, scenario())
    assert side.frames() == [error("cannot build the session")]
    assert state(machine) == (False, False, False, {})
    assert machine.ws.connected_callbacks == []


@pytest.mark.parametrize("args, subfield, text", [
    ({"key": "k", "project_id": "p"}, C.OBJECT_DETECTION, "'args'"),
    (START_ARGS, "SEGMENTATION", "'SEGMENTATION'"),
])
def test_a_failed_start_returns_to_idle_through_the_replaceable_stopped_callback(machine, loop, side, table, args,
                                                                                 subfield, text):
    """A caller's replacement of the client's stopped callback is the one a
    start that fails in the client calls."""
    original = machine._MachineClient__session_stopped_callback
    calls = []

    async def stopped(subfield, namespace, channel_name=""):
        calls.append((subfield, namespace, channel_name, state(machine)[0]))
        await original(subfield, namespace, channel_name=channel_name)

    machine._MachineClient__session_stopped_callback = stopped

    async def scenario():
        await handle(machine, start_message(args, channel="ch-f", subfield=subfield))
        await side.until(lambda s: len(s.frames()) == 1)

    run(loop, scenario())
    assert calls == [(subfield, C.INFERENCE_SESSION, "ch-f", True)]
    assert state(machine) == (False, False, False, {})
    assert side.frames() == [error(text, "ch-f")]


# -------------------------------------------------------- STOP, commands --

def test_stop_while_idle(machine, loop, side, said):
    async def scenario():
        await handle(machine, {"namespace": C.TRAINING_SESSION, "content": {"command": C.STOP, "args": None},
                               "channel_name": "ch-9"})
        await side.until(lambda s: len(s.frames()) == 1)

    run(loop, scenario())
    assert side.frames() == [error(NO_SESSION, "ch-9")]
    assert (True, "ERROR: " + NO_SESSION) in said()
    assert state(machine) == (False, False, False, {})


@pytest.mark.parametrize("phase", ["idle", "starting"])
def test_a_command_without_a_started_session_is_refused(machine, loop, side, said, table, phase):
    table.report_started = False

    async def scenario():
        if phase == "starting":
            await handle(machine, start_message())
            await asyncio.sleep(0.01)
        await handle(machine, {"namespace": C.INFERENCE_SESSION,
                               "content": {"command": C.DETECT_IMAGE, "args": {}}, "channel_name": "ch-2"})
        await side.until(lambda s: len(s.frames()) == 1)

    run(loop, scenario())
    assert side.frames() == [error(NO_SESSION_COMMAND, "ch-2")]
    assert (True, "ERROR: " + NO_SESSION_COMMAND) in said()
    assert all(c[0] != "execute" for s in table.instances for c in s.calls)


def test_commands_and_stop_reach_the_started_session(machine, loop, table):
    async def scenario():
        await handle(machine, start_message())
        await asyncio.sleep(0.01)
        session = machine.session
        await handle(machine, {"namespace": C.INFERENCE_SESSION,
                               "content": {"command": C.DOWNLOAD_IMAGE, "args": {"image_url": "u"}, "extra": 1},
                               "channel_name": "ch-5"})
        await handle(machine, {"namespace": C.INFERENCE_SESSION, "content": {"command": C.STOP, "args": 1},
                               "channel_name": "ch-6"})
        return session

    session = run(loop, scenario())
    assert session.calls[-2:] == [("execute", C.DOWNLOAD_IMAGE, {"image_url": "u"}, "ch-5"), ("stop", "ch-6")]


def test_a_command_for_a_session_without_a_command_handler_gets_an_error(machine, loop, side, said):
    cls = type("Training", (fakes.CommandlessSession,), {"instances": []})
    machine.session_classes[C.OBJECT_DETECTION][C.TRAINING_SESSION] = cls

    async def scenario():
        await handle(machine, start_message(namespace=C.TRAINING_SESSION))
        await asyncio.sleep(0.01)
        assert machine.session_started
        await handle(machine, {"namespace": C.TRAINING_SESSION,
                               "content": {"command": C.DETECT_IMAGE, "args": {}}, "channel_name": "ch-7"})
        await side.until(lambda s: len(s.frames()) == 1)

    run(loop, scenario())
    assert side.frames() == [error("the running session does not take commands.", "ch-7")]
    assert machine.session_started


@pytest.mark.parametrize("message", [
    {"namespace": C.NOTIFICATION, "content": {"command": C.START, "args": START_ARGS}, "channel_name": "c"},
    {"namespace": "SOMETHING_ELSE"},
    {"namespace": None, "content": None},
])
def test_other_namespaces_get_nothing(machine, loop, side, table, message):
    run(loop, handle(machine, message))
    assert state(machine) == (False, False, False, {})
    assert table.instances == []


@pytest.mark.parametrize("message", [
    {"content": {"command": C.STOP, "args": {}}, "channel_name": "c"},
    {"namespace": C.INFERENCE_SESSION, "channel_name": "c"},
    {"namespace": C.INFERENCE_SESSION, "content": {"command": C.STOP, "args": {}}},
    {"namespace": C.INFERENCE_SESSION, "content": {"args": {}}, "channel_name": "c"},
    {"namespace": C.INFERENCE_SESSION, "content": {"command": C.STOP}, "channel_name": "c"},
    {"namespace": C.INFERENCE_SESSION, "content": {"command": C.START, "args": START_ARGS}, "channel_name": "c"},
])
def test_a_malformed_message_fails_before_anything_changes(machine, loop, table, message):
    with pytest.raises(KeyError):
        run(loop, handle(machine, message))
    assert state(machine) == (False, False, False, {})
    assert table.instances == []


def test_messages_from_the_platform_are_served_over_the_link(machine, loop, side, table):
    """The whole road: the platform's START and command arrive through the
    receive loop; a late stopped callback of a forgotten session is ignored."""
    async def scenario():
        with receiving(loop, machine):
            await asyncio.to_thread(side.start, START_ARGS["args"])
            await side.until(lambda s: machine.session_started)
            first = machine.session
            await asyncio.to_thread(side.stop)
            await side.until(lambda s: machine.session is None)
            await asyncio.to_thread(side.start, START_ARGS["args"], key="session-2")
            await side.until(lambda s: machine.session_started)
            second = machine.session
            # the first session reports its end once more, late
            await first.session_stopped_callback(C.OBJECT_DETECTION, C.INFERENCE_SESSION)
            await first.session_started_callback(C.OBJECT_DETECTION, C.INFERENCE_SESSION)
            assert machine.session is second and machine.session_started
            await second.session_stopped_callback(C.OBJECT_DETECTION, C.INFERENCE_SESSION)
            assert machine.session is None

    run(loop, scenario())


def test_every_session_ever_built_runs_its_connected_after_a_reconnection(machine, loop, side, table):
    async def scenario():
        with receiving(loop, machine):
            await handle(machine, start_message())
            await asyncio.sleep(0.01)
            first = machine.session
            await first.stop()
            await handle(machine, start_message())
            await asyncio.sleep(0.01)
            second = machine.session
            links = side.links()
            await asyncio.to_thread(side.drop)
            await side.until(lambda s: s.links() == links + 1 and len(second.calls) > 1
                             and second.calls[-1] == ("connected",))
            return first, second

    first, second = run(loop, scenario())
    assert ("connected",) in first.calls and ("connected",) in second.calls


def test_a_reply_sent_inside_the_handler_over_a_broken_link_goes_out_on_the_new_one(machine, loop, side, platform,
                                                                                     table):
    """The platform sends a command and closes the link at once; the session
    replies from inside the handler once the link is down.  The receive loop
    is waiting for that handler, so the send itself must bring the link back
    rather than hang the machine."""
    from emulator import ws_routes

    async def reply_once_the_link_is_down(self, command, args, channel_name):
        while not machine.ws.ws.closed:
            await asyncio.sleep(0.005)
        await self.send_error("reply " + command, channel_name)

    table.execute = reply_once_the_link_is_down

    async def say_and_close():
        for ws in list(ws_routes.state(platform).links):
            await ws.send_str(json.dumps({"namespace": C.INFERENCE_SESSION,
                                          "content": {"command": C.DETECT_IMAGE, "args": {}},
                                          "channel_name": "ch-b"}))
            await ws.close()

    async def scenario():
        with receiving(loop, machine):
            await handle(machine, start_message())
            await side.until(lambda s: machine.session_started)
            await asyncio.to_thread(platform.call, say_and_close)
            await side.until(lambda s: s.links() == 2 and error("reply " + C.DETECT_IMAGE, "ch-b")
                             in s.frames_by_link()[1])
            # and the machine still serves messages
            await asyncio.to_thread(side.stop, "ch-c")
            await side.until(lambda s: not machine.session_started)

    run(loop, scenario())
    assert side.frames_by_link()[0] == []
