"""Machine registration against the platform emulator, and the re-entrant
event loop that importing the machines module sets up."""
import asyncio
import json

import pytest

from velto.__internal.connectors import errors


def last_request(platform):
    return platform.requests[-1]


def test_register_and_look_up_machines(machines, addresses, logged_in, platform, side):
    specs = {"System CPU Physical Cores": 4, "gpus": [{"name": "none"}], "é": "ü"}
    uuid = machines.register("proj-1", specs)
    assert side.machines[uuid] == {"project_key": "proj-1", "specifications": specs}
    request = last_request(platform)
    assert (request["method"], request["path"]) == ("POST", "/projects/proj-1/machines/register/")
    assert json.loads(request["body"]) == {"specifications": specs}
    assert dict(request["headers"])["Authorization"] == "Token " + logged_in

    other = machines.register(specifications=[1, 2], project_key="proj-1")
    assert json.loads(last_request(platform)["body"]) == {"specifications": [1, 2]}
    assert machines.get_all("proj-1") == [{"uuid": uuid, "specifications": specs},
                                         {"uuid": other, "specifications": [1, 2]}]
    request = last_request(platform)
    assert (request["method"], request["path"], request["body"]) == ("GET", "/projects/proj-1/machines/all/", b"{}")
    assert machines.get(uuid, "proj-1") == {"uuid": uuid, "specifications": specs}
    assert last_request(platform)["path"] == f"/projects/proj-1/machines/{uuid}/"

    assert machines.unregister(uuid, "proj-1") is None
    request = last_request(platform)
    assert (request["method"], request["path"], request["body"]) == (
        "POST", f"/projects/proj-1/machines/{uuid}/unregister/", b"{}")
    assert uuid not in side.machines
    assert machines.get_all(project_key="proj-1") == [{"uuid": other, "specifications": [1, 2]}]


def test_refused_answers_raise_the_request_error(machines, addresses, logged_in, side):
    with pytest.raises(errors.NotFoundError, match="404"):
        machines.get("no-such-machine", "proj-1")
    with pytest.raises(errors.NotFoundError):
        machines.unregister("no-such-machine", "proj-1")
    side.answers["/projects/p/machines/register/"] = (500, b'{"detail": "database down"}')
    with pytest.raises(errors.RequestError, match="500: database down"):
        machines.register("p", {})


@pytest.mark.parametrize("body, result", [
    (b'{"uuid": "u-1", "name": "m", "extra": [1]}', "u-1"),
    (b'{"uuid": 5}', 5),
])
def test_register_returns_the_uuid_alone(machines, addresses, logged_in, side, body, result):
    side.answers["/projects/p/machines/register/"] = (201, body)
    assert machines.register("p", {}) == result


@pytest.mark.parametrize("body", [b'{"name": "m"}', b"not json"])
def test_an_accepted_answer_without_uuid_is_a_missing_key(machines, addresses, logged_in, side, body, monkeypatch):
    seen = []
    check = vars(errors)["__raise_request_errors_if_present"]
    monkeypatch.setitem(vars(errors), "__raise_request_errors_if_present",
                        lambda status_code, response_data: (seen.append((status_code, response_data)),
                                                            check(status_code, response_data)))
    side.answers["/projects/p/machines/register/"] = (200, body)
    with pytest.raises(KeyError, match="uuid"):
        machines.register("p", {})
    assert seen == [(200, json.loads(body) if body.startswith(b"{") else {})]


def test_get_returns_an_empty_mapping_for_a_body_that_is_not_json(machines, addresses, logged_in, side):
    side.answers["/projects/p/machines/all/"] = (200, b"<html>")
    assert machines.get_all("p") == {}


def test_the_base_address_is_read_at_each_call(machines, addresses, logged_in, platform):
    addresses.API_BASE_URL = platform.base_url + "/api"  # the emulator's catch-all JSON API
    assert machines.get_all("p") == {"ok": True}
    assert last_request(platform)["path"] == "/api/projects/p/machines/all/"
    addresses.API_BASE_URL = platform.base_url
    assert machines.get_all("p") == []


def test_registration_needs_a_stored_account_and_json_specifications(machines, addresses, platform, store):
    count = len(platform.requests)
    with pytest.raises(AssertionError, match="you are not logged in"):
        machines.register("p", {})
    from velto.__internal.data.user import authentication as user_auth
    user_auth.save_authorization_token("ana", "t")
    with pytest.raises(TypeError):
        machines.register("p", {"when": object()})
    with pytest.raises(TypeError):
        machines.register("p")
    with pytest.raises(TypeError):
        machines.get("u", "p", "extra")
    assert len(platform.requests) == count


def test_an_unreachable_platform_is_retried_until_it_answers(machines, addresses, logged_in, platform, capsys,
                                                             monkeypatch):
    import socket
    import threading
    import time

    from velto.__internal.utils import http

    # a port nobody listens on first, the emulator once the first retry is printed
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        dead = s.getsockname()[1]
    addresses.API_BASE_URL = f"http://127.0.0.1:{dead}"
    real = http.HttpRequest
    made = []

    def request(url, **kw):
        r = real(url, **kw)
        r.retry_interval = 0.2
        made.append(r)
        return r

    monkeypatch.setattr(machines, "HttpRequest", request)

    def platform_comes_back():
        while not made:
            time.sleep(0.01)
        time.sleep(0.3)  # a failure or two first
        made[0].url = made[0].url.replace(f":{dead}", f":{platform.port}")

    thread = threading.Thread(target=platform_comes_back)
    thread.start()
    try:
        assert machines.get_all("p") == []
    finally:
        thread.join()
    assert "connection error. Retrying in 0.2 seconds..." in capsys.readouterr().out


# ------------------------------------------------------ re-entrant loop --

def test_the_loop_is_reentrant_for_python_and_core_coroutines(machines, loop):
    from velto.__internal.utils import websocket

    async def inner(x):
        await asyncio.sleep(0.001)
        return x * 2

    async def outer():
        # a coroutine on the loop runs others to completion on the same loop
        a = loop.run_until_complete(inner(4))
        # a C++ coroutine (the websocket client's JSON encoder) as well
        text = loop.run_until_complete(websocket.AsyncWebsocketClient("ws://h/", print).encode_json({"a": [1]}))
        task = asyncio.ensure_future(inner(5))
        b = loop.run_until_complete(task)
        return a, text, b, type(asyncio.current_task())

    a, text, b, task_type = run_until(loop, outer())
    assert (a, text, b) == (8, '{"a": [1]}', 10)
    assert task_type is asyncio.Task


def test_core_coroutines_run_as_pure_python_tasks(machines, loop):
    from velto.__internal.utils import http

    async def waiter():
        return await asyncio.wait_for(http.download_file_from_url("http://127.0.0.1:9/x", "/nonexistent/x"), 5)

    with pytest.raises(http.HttpConnectionException):
        run_until(loop, waiter())
    assert asyncio.Task.__module__ == "asyncio.tasks" and "_asyncio" not in repr(asyncio.Task)


def run_until(loop, coro):
    return loop.run_until_complete(asyncio.wait_for(coro, 20))
