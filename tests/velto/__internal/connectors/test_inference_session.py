"""The object-detection inference session driven by the machine client:
its start with a scripted installer and a recording algorithm client, its
command worker on real images served by the emulator, and its stop."""
import asyncio
import os
import tempfile

import cv2
import numpy as np
import pytest

import machine_fakes as fakes
from emulator.http_routes import add_file
from machine_fakes import PREFIX, SESSION_PREFIX, run
from velto.__internal.connectors import constants as C
from velto.__internal.utils import system

ARGS = {"algorithm": {"path_name": "det", "version_path_name": "v1"}, "weights": "coco:exp:last", "device": "cpu"}
START = {"args": ARGS, "key": "key-1", "project_id": 42}


def png(width, height, value=255):
    image = np.zeros((height, width, 3), np.uint8)
    image[: height // 2, : width // 2] = value
    ok, data = cv2.imencode(".png", image)
    assert ok
    return data.tobytes()


def words(frames, channel=None):
    """The session's status words, unprefixed, in order."""
    out = []
    for f in frames:
        if f.get("data", {}).get("type") == PREFIX + C.STATUS and (channel is None or f["channel_name"] == channel):
            content = f["data"]["content"]
            out.append(content[len(SESSION_PREFIX):] if isinstance(content, str) and
                       content.startswith(SESSION_PREFIX) else content)
    return out


def posted(side, key="key-1"):
    return [s for p, k, s in side.statuses if k == key]


@pytest.fixture
def parts(machines, monkeypatch):
    """The session's installer and algorithm client, replaced; raw-code mode on."""
    class Parts:
        installer = type("Installer", (fakes.QuickInstaller,), {"built": [], "script": ()})
        client = fakes.algorithm_client()

        def use(self, installer):
            self.installer = type("Installer", (installer,), {"built": [], "script": installer.script})
            monkeypatch.setattr(machines, "algorithm_setup", fakes.installer_module(self.installer))

    p = Parts()
    monkeypatch.setattr(machines, "algorithm_setup", fakes.installer_module(p.installer))
    monkeypatch.setattr(machines, "Client", p.client)
    saved = system.is_using_raw_code()
    system.set_using_raw_code(True)
    yield p
    system.set_using_raw_code(saved)


async def start(client, args=ARGS, channel="channel-1", key="key-1"):
    await client._MachineClient__on_message({
        "namespace": C.INFERENCE_SESSION,
        "content": {"command": C.START, "args": dict(START, args=args, key=key), "subfield": C.OBJECT_DETECTION},
        "channel_name": channel})


async def command(client, word, args=None, channel="channel-1"):
    await client._MachineClient__on_message({
        "namespace": C.INFERENCE_SESSION, "content": {"command": word, "args": args or {}}, "channel_name": channel})


async def ready(client, side, channel="channel-1"):
    await side.until(lambda s: C.READY in words(s.frames(), channel))


# ------------------------------------------------------------------ start --

@pytest.mark.parametrize("device, loaded_on, moves, calls", [
    ("cpu", "cpu", [C.SENDING_ALGORITHM_TO_CPU, C.ALGORITHM_SENT_TO_CPU], [("to_cpu",)]),
    ("gpu", "cuda", [C.SENDING_ALGORITHM_TO_GPU, C.ALGORITHM_SENT_TO_GPU], [("to_gpu",)]),
    ("", "cpu", [], []),
    ("tpu", "cpu", [], []),
])
def test_a_successful_start(machines, machine, loop, side, parts, said, device, loaded_on, moves, calls):
    parts.installer.script = (C.DOWNLOADING_ALGORITHM, C.ALGORITHM_DOWNLOADED)

    async def scenario():
        await start(machine, dict(ARGS, device=device))
        await ready(machine, side)

    run(loop, scenario())
    assert words(side.frames()) == [C.DOWNLOADING_ALGORITHM, C.ALGORITHM_DOWNLOADED, C.LOADING_ALGORITHM,
                                    C.ALGORITHM_LOADED, C.LOADING_WEIGHTS, C.WEIGHTS_LOADED, *moves, C.READY]
    frame = side.frames()[-1]
    assert frame == {"subfield": C.OBJECT_DETECTION, "namespace": C.INFERENCE_SESSION,
                     "data": {"type": PREFIX + C.STATUS, "content": SESSION_PREFIX + C.READY},
                     "channel_name": "channel-1"}
    assert side.statuses == [("42", "key-1", "STARTING"), ("42", "key-1", "RUNNING")]
    assert parts.client.log == [("Client", True), ("get", "det", "v1"), ("load_weights", "coco:exp:last", loaded_on),
                                *calls]
    session = machine.session
    assert (machine.session_started, session.status, session.running, session.installing) == (True, C.READY, True,
                                                                                              False)
    installer = parts.installer.built[0]
    assert installer.args == {"algorithm_name": "det", "version": "v1", "weights": ["coco:exp:last"]}
    assert list(installer.remote) == ["send_status", "send_download_progress", "send_error", "channel_name"]
    assert installer.remote["send_status"] == session.send_status
    assert installer.remote["send_error"] == machine._MachineClient__send_error
    assert (installer.remote["channel_name"], installer.retry, installer.zip_weights) == ("channel-1", True, False)
    assert [t for dated, t in said() if not dated] == ["loading coco:exp:last weights...",
                                                       "coco:exp:last weights loaded successfully", "det ready"]


def test_container_mode_prints_nothing(machine, loop, side, parts, said):
    system.set_using_raw_code(False)
    run(loop, start(machine))
    run(loop, ready(machine, side))
    assert [t for dated, t in said() if not dated] == []


def test_the_installation_reports_with_the_start_channel(machine, loop, side, parts):
    progress = {"total_size": 100, "downloaded": 40, "bytes_per_second": 40}
    parts.use(type("Installer", (fakes.Installer,), {"script": (C.DOWNLOADING_WEIGHTS, progress)}))

    async def scenario():
        await start(machine, channel="")
        await ready(machine, side, channel="")

    run(loop, scenario())
    frame = side.frames()[1]
    assert frame == {"subfield": C.OBJECT_DETECTION, "namespace": C.INFERENCE_SESSION,
                     "data": {"type": PREFIX + C.DOWNLOAD_PROGRESS, "content": progress}, "channel_name": ""}
    assert {f["channel_name"] for f in side.frames()} == {""}


def test_while_the_installation_runs_a_repeated_start_gets_the_raw_status(machine, loop, side, parts):
    hold = asyncio.Event()
    parts.use(type("Installer", (fakes.Installer,), {"script": (C.DOWNLOADING_ALGORITHM, hold)}))

    async def scenario():
        await start(machine)
        await side.until(lambda s: words(s.frames()) == [C.DOWNLOADING_ALGORITHM])
        assert machine.session.installing and machine.session_starting
        await start(machine, channel="channel-2")
        await side.until(lambda s: len(s.frames()) == 2)
        hold.set()
        await ready(machine, side)

    run(loop, scenario())
    assert side.frames()[1]["data"]["content"] == C.DOWNLOADING_ALGORITHM
    assert side.frames()[1]["channel_name"] == "channel-2"


@pytest.mark.parametrize("broken, text, created", [
    ({"device": None}, "'device'", []),
    ({"algorithm": {"path_name": "det"}}, "'version_path_name'", []),
])
def test_a_start_with_missing_arguments_fails_and_a_stop_still_ends_it(machine, loop, side, parts, said, broken,
                                                                       text, created):
    args = dict(ARGS, **broken)
    args = {k: v for k, v in args.items() if v is not None}

    async def scenario():
        await start(machine, args)
        await side.until(lambda s: len(s.frames()) == 1)
        # the session reported its failure; the client still holds it
        assert machine.session_starting and machine.session is not None
        await command(machine, C.STOP, channel="channel-2")
        await side.until(lambda s: len(s.frames()) == 2)

    run(loop, scenario())
    assert side.frames()[0] == {"namespace": C.NOTIFICATION, "data": {"type": C.ERROR, "message": text},
                                "channel_name": "channel-1"}
    assert (True, "ERROR: " + text) in said()
    assert posted(side) == ["STARTING", "ERROR", "STOPPING", "OFF"]
    assert words(side.frames()) == [C.ENDED]
    assert side.frames()[1]["channel_name"] == "channel-2"
    assert parts.client.log == created
    assert (machine.session, machine.session_starting, machine.session_started) == (None, False, False)


def test_a_stop_after_a_failed_algorithm_load_closes_only_the_client(machine, loop, side, parts):
    parts.client.fail_get = "no such algorithm"

    async def scenario():
        await start(machine)
        await side.until(lambda s: {"namespace": C.NOTIFICATION, "data": {"type": C.ERROR,
                                                                          "message": "no such algorithm"},
                                    "channel_name": "channel-1"} in s.frames())
        await command(machine, C.STOP)
        await side.until(lambda s: C.ENDED in words(s.frames()))

    run(loop, scenario())
    assert words(side.frames()) == [C.LOADING_ALGORITHM, C.ENDED]
    assert parts.client.log == [("Client", True), ("get", "det", "v1"), ("close",)]
    assert posted(side) == ["STARTING", "ERROR", "STOPPING", "OFF"]


def test_a_stop_during_the_installation_cancels_it(machine, loop, side, parts):
    hold = asyncio.Event()
    parts.use(type("Installer", (fakes.Installer,), {"script": (C.DOWNLOADING_ALGORITHM, hold)}))

    async def scenario():
        await start(machine)
        await side.until(lambda s: words(s.frames()) == [C.DOWNLOADING_ALGORITHM])
        session = machine.session
        await command(machine, C.STOP, channel="channel-2")
        assert (session.installing, session.running, machine.session) == (False, False, None)
        installer = parts.installer.built[0]
        await side.until(lambda s: installer.cancelled, timeout=3)
        await asyncio.sleep(0.05)
        return session

    session = run(loop, scenario())
    assert words(side.frames()) == [C.DOWNLOADING_ALGORITHM, C.ENDED]
    assert posted(side) == ["STARTING", "STOPPING", "OFF"]
    assert parts.client.log == [("Client", True)]  # created, neither unloaded nor closed
    assert not session.running


def test_a_stop_during_the_installation_ends_it_at_once_and_once(machine, loop, side, parts):
    """The installer reports all the time; after ENDED no word of it may
    follow, and start does not cancel it a second time."""
    cancels = []

    class Chatty(fakes.Installer):
        async def install(self):
            self.installing = True
            self.task = asyncio.get_running_loop().create_task(self.chatter())

        async def chatter(self):
            try:
                while True:
                    await self.remote["send_status"](C.DOWNLOADING_ALGORITHM, self.remote["channel_name"])
                    await asyncio.sleep(0.02)
            except asyncio.CancelledError:
                self.cancelled = True
            finally:
                self.installing = False

        async def cancel(self):
            cancels.append(self)
            self.task.cancel()

    parts.use(Chatty)

    def starts():
        return [t for t in asyncio.all_tasks(loop) if "ObjectDetectionInferenceSession.start" in repr(t)]

    async def scenario():
        await start(machine)
        await side.until(lambda s: words(s.frames()).count(C.DOWNLOADING_ALGORITHM) >= 3)
        assert starts()
        await command(machine, C.STOP, channel="channel-2")
        cancelled_by_stop = len(cancels)
        await side.until(lambda s: not starts(), timeout=3)  # start's next poll has come and gone
        await asyncio.sleep(0.1)
        return cancelled_by_stop

    cancelled_by_stop = run(loop, scenario())
    said = words(side.frames())
    assert said[-1] == C.ENDED and set(said[:-1]) == {C.DOWNLOADING_ALGORITHM}
    assert cancelled_by_stop == 1 and len(cancels) == 1
    assert parts.client.log == [("Client", True)]
    assert posted(side) == ["STARTING", "STOPPING", "OFF"]


def test_an_installation_that_ends_in_the_second_of_a_stop_loads_nothing(machine, loop, side, parts):
    """The installation ends between two polls, after a STOP was served (and
    cancelled it): start must not load the algorithm of a session that has
    ended."""
    hold = asyncio.Event()
    parts.use(type("Installer", (fakes.Installer,), {"script": (C.DOWNLOADING_ALGORITHM, hold)}))

    async def scenario():
        await start(machine)
        await side.until(lambda s: words(s.frames()) == [C.DOWNLOADING_ALGORITHM])
        await command(machine, C.STOP)
        hold.set()  # the installation ends before start's next poll
        installer = parts.installer.built[0]
        await side.until(lambda s: not installer.installing)
        await asyncio.sleep(1.2)  # start's next poll has come and gone
        return installer

    installer = run(loop, scenario())
    assert installer.cancelled  # by the stop
    assert words(side.frames()) == [C.DOWNLOADING_ALGORITHM, C.ENDED]
    assert parts.client.log == [("Client", True)]
    assert posted(side) == ["STARTING", "STOPPING", "OFF"]
    assert (machine.session, machine.session_started) == (None, False)


def test_a_stop_while_the_algorithm_loads_ends_the_start(machines, machine, loop, side, parts):
    """The STOP is served while start waits on one of its status sends: start
    must not go on to RUNNING and the started callback afterwards."""
    def stop_soon(*args):
        loop.create_task(command(machine, C.STOP))

    parts.client.get = lambda self, name, version=None: (
        self.log.append(("get", name, version)), stop_soon(), fakes.Algorithm(self.log, name, version))[-1]

    async def scenario():
        await start(machine)
        await side.until(lambda s: C.ENDED in words(s.frames()))
        await asyncio.sleep(0.2)

    run(loop, scenario())
    assert C.READY not in words(side.frames())
    assert "RUNNING" not in posted(side)
    assert (machine.session, machine.session_starting, machine.session_started) == (None, False, False)
    assert ("unload",) in parts.client.log and ("close",) in parts.client.log
    assert ("to_cpu",) not in parts.client.log


# ------------------------------------------------------------ the worker --

def test_commands_of_two_channels_are_served_in_order(machine, loop, side, parts, platform):
    url_a = add_file(platform, "a.png", png(32, 24))
    url_b = add_file(platform, "b.png", png(20, 10))

    async def scenario():
        await start(machine)
        await ready(machine, side)
        await command(machine, C.DOWNLOAD_IMAGE, {"image_url": url_a}, "A")
        await command(machine, C.DETECT_IMAGE, {}, "A")
        await command(machine, C.DOWNLOAD_IMAGE, {"image_url": url_b}, "B")
        await command(machine, C.DETECT_IMAGE, {"ignored": True}, "B")
        await command(machine, "SOMETHING_ELSE", {}, "C")
        await side.until(lambda s: sum(f["data"].get("type") == PREFIX + C.RESPONSE for f in s.frames()) == 2)
        await asyncio.sleep(0.05)

    run(loop, scenario())
    frames = side.frames()
    for channel, shape in [("A", [24, 32, 3]), ("B", [10, 20, 3])]:
        mine = [f for f in frames if f["channel_name"] == channel]
        assert words(mine) == [C.QUEUED, C.QUEUED, C.IMAGE_DOWNLOADED] or \
            words(mine) == [C.QUEUED, C.IMAGE_DOWNLOADED, C.QUEUED]
        response = [f for f in mine if f["data"]["type"] == PREFIX + C.RESPONSE]
        assert response == [{"subfield": C.OBJECT_DETECTION, "namespace": C.INFERENCE_SESSION,
                             "data": {"type": PREFIX + C.RESPONSE,
                                      "response": {"type": SESSION_PREFIX + C.IMAGE_DETECTED,
                                                   "content": [{"class": "thing", "confidence": 0.9,
                                                                "shape": shape}]}},
                             "channel_name": channel}]
    assert words([f for f in frames if f["channel_name"] == "C"]) == [C.QUEUED]
    assert [f for f in frames if f["channel_name"] == "C" and f["data"]["type"] != PREFIX + C.STATUS] == []
    session = machine.session
    assert session.images == {} and session.tasks == []
    assert session.status == C.IMAGE_DOWNLOADED or session.status == C.QUEUED


def test_the_worker_survives_a_failing_command(machine, loop, side, parts, platform, said):
    url = add_file(platform, "a.png", png(8, 8))
    missing = add_file(platform, "gone.png", b"", status=404)

    async def scenario():
        await start(machine)
        await ready(machine, side)
        await command(machine, C.DETECT_IMAGE, {}, "A")            # no image yet
        await command(machine, C.DOWNLOAD_IMAGE, {"url": url}, "B")  # no "image_url"
        await command(machine, C.DOWNLOAD_IMAGE, {"image_url": url}, "A")
        await command(machine, C.DETECT_IMAGE, {}, "A")
        await side.until(lambda s: any(f["data"].get("type") == PREFIX + C.RESPONSE for f in s.frames()))

    run(loop, scenario())
    errors = [(f["channel_name"], f["data"]["message"]) for f in side.frames() if f["namespace"] == C.NOTIFICATION]
    assert errors == [("A", "no image was downloaded on this channel: send DOWNLOAD_IMAGE before DETECT_IMAGE."),
                      ("B", "'image_url'")]
    assert [t for dated, t in said() if dated][-2:] == ["ERROR: " + e for _, e in errors]
    assert machine.session.running
    del missing


def test_a_refused_image_fails_its_command_and_the_next_one_is_served(machine, loop, side, parts, platform):
    """An address that answers 404 is not asked again: the command gets the
    error reply and the commands of every channel behind it are served."""
    missing = add_file(platform, "gone.png", b"", status=404)
    url = add_file(platform, "b.png", png(8, 6))

    async def scenario():
        await start(machine)
        await ready(machine, side)
        await command(machine, C.DOWNLOAD_IMAGE, {"image_url": missing}, "A")
        await command(machine, C.DOWNLOAD_IMAGE, {"image_url": url}, "B")
        await command(machine, C.DETECT_IMAGE, {}, "B")
        await side.until(lambda s: any(f["data"].get("type") == PREFIX + C.RESPONSE for f in s.frames()), timeout=8)

    run(loop, scenario())
    errors = [(f["channel_name"], f["data"]["message"]) for f in side.frames() if f["namespace"] == C.NOTIFICATION]
    assert len(errors) == 1 and errors[0][0] == "A" and "404" in errors[0][1]
    assert words(side.frames(), "A") == [C.QUEUED]
    assert sorted(words(side.frames(), "B")) == sorted([C.QUEUED, C.QUEUED, C.IMAGE_DOWNLOADED])
    assert [r["path"] for r in platform.requests if r["path"] == "/files/gone.png"] == ["/files/gone.png"]
    assert "A" not in machine.session.images


def test_downloaded_images_leave_no_file_behind(machine, loop, side, parts, platform, tmp_path, monkeypatch):
    """Replaced, undecodable, refused and still-held images all lose their
    files: the last at the STOP."""
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    first = add_file(platform, "1.png", png(4, 4))
    second = add_file(platform, "2.png", png(6, 2))
    text = add_file(platform, "text.png", b"hello")
    missing = add_file(platform, "gone.png", b"", status=404)

    def left():
        return sorted(n for n in os.listdir(tmp_path) if n.startswith("velto-image-"))

    async def scenario():
        await start(machine)
        await ready(machine, side)
        await command(machine, C.DOWNLOAD_IMAGE, {"image_url": first}, "A")
        await command(machine, C.DOWNLOAD_IMAGE, {"image_url": second}, "A")   # replaces the first
        await command(machine, C.DOWNLOAD_IMAGE, {"image_url": text}, "B")
        await command(machine, C.DETECT_IMAGE, {}, "B")                          # cannot be decoded
        await command(machine, C.DOWNLOAD_IMAGE, {"image_url": missing}, "C")  # refused
        await command(machine, C.DOWNLOAD_IMAGE, {"image_url": first}, "D")
        await side.until(lambda s: words(s.frames(), "D") == [C.QUEUED, C.IMAGE_DOWNLOADED], timeout=8)
        assert len(left()) == 2  # A's second image and D's image
        await command(machine, C.STOP, channel="S")
        await side.until(lambda s: C.ENDED in words(s.frames(), "S"))
        await side.until(lambda s: not left(), timeout=3)

    run(loop, scenario())
    assert left() == []


def test_a_second_download_replaces_the_first(machine, loop, side, parts, platform):
    first = add_file(platform, "1.png", png(4, 4))
    second = add_file(platform, "2.png", png(6, 2))

    async def scenario():
        await start(machine)
        await ready(machine, side)
        await command(machine, C.DOWNLOAD_IMAGE, {"image_url": first}, "A")
        await command(machine, C.DOWNLOAD_IMAGE, {"image_url": second}, "A")
        await side.until(lambda s: words(s.frames(), "A").count(C.IMAGE_DOWNLOADED) == 2)
        kept = machine.session.images["A"]
        await command(machine, C.DETECT_IMAGE, {}, "A")
        await side.until(lambda s: any(f["data"].get("type") == PREFIX + C.RESPONSE for f in s.frames()))
        return kept

    kept = run(loop, scenario())
    response = [f for f in side.frames() if f["data"].get("type") == PREFIX + C.RESPONSE][0]
    assert response["data"]["response"]["content"][0]["shape"] == [2, 6, 3]
    assert not os.path.exists(kept.path)  # deleted once detected


def test_container_mode_hands_the_image_object_to_detect(machine, loop, side, parts, platform):
    url = add_file(platform, "c.png", png(4, 4))
    system.set_using_raw_code(False)

    async def scenario():
        await start(machine)
        await ready(machine, side)
        await command(machine, C.DOWNLOAD_IMAGE, {"image_url": url}, "A")
        await command(machine, C.DETECT_IMAGE, {}, "A")
        await side.until(lambda s: any(f["data"].get("type") == PREFIX + C.RESPONSE for f in s.frames()))

    run(loop, scenario())
    detected = [c[1] for c in parts.client.log if c[0] == "detect"]
    assert len(detected) == 1 and type(detected[0]).__name__ == "URLImage"


def test_a_stop_with_queued_commands_runs_no_more_of_them(machine, loop, side, parts, platform):
    # an image of about 4 KB (noise does not compress), sent slowly
    noise = np.random.default_rng(0).integers(0, 256, (32, 40, 3), np.uint8)
    slow = add_file(platform, "slow.png", cv2.imencode(".png", noise)[1].tobytes(), chunk_size=256, chunk_delay=0.02)

    def serving(s):
        return any(r["path"] == "/files/slow.png" for r in platform.requests)

    async def scenario():
        await start(machine)
        await ready(machine, side)
        for channel in "ABC":
            await command(machine, C.DOWNLOAD_IMAGE, {"image_url": slow}, channel)
        await side.until(serving)  # A's download is under way
        session = machine.session
        await command(machine, C.STOP, channel="S")
        await side.until(lambda s: C.IMAGE_DOWNLOADED in words(s.frames(), "A"))
        await asyncio.sleep(0.1)
        return session

    session = run(loop, scenario())
    assert words(side.frames(), "S") == [C.ENDED]
    assert words(side.frames(), "B") == [C.QUEUED] and words(side.frames(), "C") == [C.QUEUED]
    assert [t["channel_name"] for t in session.tasks] == ["B", "C"]
    assert ("unload",) in parts.client.log and ("close",) in parts.client.log
    assert posted(side)[-2:] == ["STOPPING", "OFF"]


# ----------------------------------------------------- connected, prefix --

def test_connected_posts_the_status_of_the_phase(machines, machine, loop, side, parts):
    session = machines.ObjectDetectionInferenceSession(7, "k", None, None, None, None, None, None, None, None, None,
                                                       {})
    for installing, running, expected in [(False, False, "OFF"), (True, False, "STARTING"), (False, True, "RUNNING"),
                                          (True, True, "STARTING")]:
        session.installing, session.running = installing, running
        run(loop, session.connected())
        assert side.statuses[-1] == ("7", "k", expected)


def test_the_session_prefix_and_its_values(machines):
    values = list(range(12))
    session = machines.ObjectDetectionInferenceSession(*values)
    assert session.get_prefixed_command(3) == SESSION_PREFIX + "3"
    assert session.get_prefixed_command(command="X") == SESSION_PREFIX + "X"
    assert (session.project_id, session.key, session.run_until_complete, session.create_task) == (0, 1, 2, 3)
    assert (session.session_started_callback, session.session_stopped_callback, session.session_send_status) == (
        4, 5, 6)
    assert (session.session_send_download_progress, session.session_send_metrics_update,
            session.session_send_response, session.send_error, session.session_args) == (7, 8, 9, 10, 11)
    assert (session.tasks, session.images, session.installing, session.running, session.status) == (
        [], {}, False, False, None)
    assert not hasattr(session, "client") and not hasattr(session, "algorithm")
    named = machines.ObjectDetectionInferenceSession(**{name: i for i, name in enumerate([
        "project_id", "key", "run_until_complete", "create_task", "session_started_callback",
        "session_stopped_callback", "session_send_status", "send_download_progress", "send_metrics_update",
        "send_response", "send_error", "session_args"])})
    assert named.session_args == 11
