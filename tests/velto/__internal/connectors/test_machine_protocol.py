"""The machine's outgoing messages, byte for byte as the platform receives
them over the websocket link."""
import json
import time

import pytest

from machine_fakes import PREFIX, run
from emulator import ws_routes
from velto.__internal.connectors import constants as C


def texts(platform):
    return list(ws_routes.state(platform).received)


def sent(loop, platform, coro, count=1):
    """What reached the platform from awaiting `coro`: the send is over once
    the text is on its way; the emulator records it once it arrives."""
    before = len(texts(platform))
    run(loop, coro)
    deadline = time.monotonic() + 5
    while len(texts(platform)) < before + count and time.monotonic() < deadline:
        time.sleep(0.005)
    return texts(platform)[before:]


# Each case: the client method (mangled name), its arguments, the JSON text
# that must reach the platform.
CASES = [
    ("__send_status", ("OD", "INF", "word"), {},
     '{"subfield": "OD", "namespace": "INF", "data": {"type": "%sSTATUS", "content": "word"}, "channel_name": ""}'),
    ("__send_status", ("OD", "INF", "word"), {"experiment_id": 0, "channel_name": "ch"},
     '{"subfield": "OD", "namespace": "INF", "data": {"type": "%sSTATUS", "content": "word", "experiment_id": 0}, '
     '"channel_name": "ch"}'),
    ("__send_status", ("OD", "INF", None), {"channel_name": "ch", "experiment_id": None},
     '{"subfield": "OD", "namespace": "INF", "data": {"type": "%sSTATUS", "content": null}, "channel_name": "ch"}'),
    ("__send_status", ("OD", "INF", "w", ""), {},
     '{"subfield": "OD", "namespace": "INF", "data": {"type": "%sSTATUS", "content": "w", "experiment_id": ""}, '
     '"channel_name": ""}'),
    ("__send_conflict", ("OCR", "TRN", "busy", "ch"), {},
     '{"subfield": "OCR", "namespace": "TRN", "data": {"type": "%sCONFLICT", "content": "busy"}, "channel_name": "ch"}'),
    ("__send_download_progress", ("OD", "INF", {"total_size": 10, "downloaded": 4, "bytes_per_second": 2}), {},
     '{"subfield": "OD", "namespace": "INF", "data": {"type": "%sDOWNLOAD_PROGRESS", "content": '
     '{"total_size": 10, "downloaded": 4, "bytes_per_second": 2}}, "channel_name": ""}'),
    ("__send_metrics_update", ("OD", "TRN", [{"loss": 0.5}], 12, "ch"), {},
     '{"subfield": "OD", "namespace": "TRN", "data": {"type": "%sMETRICS_UPDATE", "content": [{"loss": 0.5}], '
     '"experiment_id": 12}, "channel_name": "ch"}'),
    ("__send_response", ("OD", "INF", "X_IMAGE_DETECTED", [{"class": "é"}]), {"channel_name": "ch"},
     '{"subfield": "OD", "namespace": "INF", "data": {"type": "%sRESPONSE", "response": '
     '{"type": "X_IMAGE_DETECTED", "content": [{"class": "\\u00e9"}]}}, "channel_name": "ch"}'),
    ("__send_success", ("done",), {"channel_name": "ch"},
     '{"namespace": "NOTIFICATION", "data": {"type": "SUCCESS", "message": "done"}, "channel_name": "ch"}'),
    ("__send_warning", ("careful",), {},
     '{"namespace": "NOTIFICATION", "data": {"type": "WARNING", "message": "careful"}, "channel_name": ""}'),
    ("__send_error", (), {"channel_name": "ch", "message": "boom"},
     '{"namespace": "NOTIFICATION", "data": {"type": "ERROR", "message": "boom"}, "channel_name": "ch"}'),
]


@pytest.mark.parametrize("method, args, kwargs, expected", CASES)
def test_each_message_goes_out_byte_exact(machine, loop, platform, method, args, kwargs, expected):
    send = getattr(machine, "_MachineClient" + method)
    expected = expected.replace("%s", PREFIX)
    assert sent(loop, platform, send(*args, **kwargs)) == [expected]


def test_words_come_from_the_constants_module(machine, loop, platform, monkeypatch):
    monkeypatch.setattr(C, "STATUS", "S-T-A-T-U-S")
    monkeypatch.setattr(C, "NOTIFICATION", "NOTE")
    monkeypatch.setattr(C, "ERROR", "ERR")
    out = sent(loop, platform, machine._MachineClient__send_status("a", "b", "c"))
    assert json.loads(out[0])["data"]["type"] == PREFIX + "S-T-A-T-U-S"
    out = sent(loop, platform, machine._MachineClient__send_error("x"))
    assert json.loads(out[0])["namespace"] == "NOTE"
    assert json.loads(out[0])["data"]["type"] == "ERR"


def test_a_content_without_json_form_raises_and_sends_nothing(machine, loop, platform):
    before = len(texts(platform))
    with pytest.raises(TypeError):
        run(loop, machine._MachineClient__send_status("OD", "INF", object()))
    with pytest.raises(TypeError):
        run(loop, machine._MachineClient__send_error(ValueError("x")))
    assert len(texts(platform)) == before


@pytest.mark.parametrize("command, expected", [
    ("READY", PREFIX + "READY"),
    (7, PREFIX + "7"),
    ("", PREFIX),
    (None, PREFIX + "None"),
])
def test_get_prefixed_command(machine, command, expected):
    for subfield, namespace in [("OD", "INF"), ("OCR", "TRN"), (1, None)]:
        assert machine.get_prefixed_command(subfield, namespace, command) == expected
    assert machine.get_prefixed_command(subfield="a", namespace="b", command=command) == expected


def test_sends_are_coroutines_that_send_nothing_until_awaited(machine, loop, platform):
    before = len(texts(platform))
    coro = machine._MachineClient__send_status("OD", "INF", "x")
    assert hasattr(coro, "send") and hasattr(coro, "__await__")
    coro.close()
    assert len(texts(platform)) == before


def test_a_send_before_the_link_is_open_goes_out_once_it_is(machines, loop, addresses, logged_in, platform):
    import asyncio

    client = machines.MachineClient("m-2")
    client.ws.reconnection_interval = 0.05

    async def both():
        sending = asyncio.ensure_future(client._MachineClient__send_error("early", "ch"))
        await asyncio.sleep(0.05)
        assert not sending.done()
        await client.ws.connect()
        await asyncio.wait_for(sending, 5)

    assert json.loads(sent(loop, platform, both())[-1])["data"]["message"] == "early"
    run(loop, client.ws.ws.close())
