"""A machine session against the local platform emulator.

Shows what the library does so far, as a machine would: host facts and
environment markers, a user's login and project choice with the precondition
checks, a download with its progress bar that survives a cut connection,
the machine's websocket link surviving a dropped link, a whole machine
session (registration, an inference session that installs, loads and serves
an algorithm, image commands on two channels, a dropped link, STOP, Ctrl-C),
and an object-detection worker on the local Redis serving an image and a
short video.

    python3 examples/machine.py

With VELTO_PLATFORM_URL (and VELTO_PLATFORM_WS_URL) naming a platform and
VELTO_HOME holding a logged-in account with a chosen project, it registers
the machine with that platform instead and serves it until Ctrl-C.
"""
import asyncio
import hashlib
import json
import os
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

# Keep this demonstration's accounts and stores away from the real home folder.
os.environ.setdefault("VELTO_HOME", os.path.join(tempfile.mkdtemp(prefix="velto-demo-"), "velto"))

from emulator import Platform, ws_routes  # noqa: E402
from emulator.http_routes import add_file  # noqa: E402
from examples import machine_session  # noqa: E402
from examples import ocr as ocr_example  # noqa: E402
from examples import algorithm_installation  # noqa: E402
from examples import training as training_example  # noqa: E402
from velto.__internal.connectors import config as connectors_config  # noqa: E402
from velto.__internal.controllers.user import authentication  # noqa: E402
from velto.__internal.data.persistance import accounts  # noqa: E402
from velto.__internal.utils import asserts, http, log, system  # noqa: E402
from velto.__internal.utils.websocket import AsyncWebsocketClient  # noqa: E402
from velto.__internal.utils.other import DictionaryObject  # noqa: E402
from examples import detection_worker  # noqa: E402


def section(title):
    print()
    log.custom("==", title, label_color="magenta")


def check_answer(check):
    try:
        check()
        return "passes"
    except AssertionError as e:
        return "fails: " + str(e).strip().replace("\n", " | ")


def host():
    section("host")
    log.info(f"operating system: {system.get_os_name()}")
    log.info(f"64-bit interpreter: {system.is_64bits()}")
    log.info(f"inside a notebook: {system.is_inside_google_colab()}")
    log.info(f"inside a cloud virtual machine: {system.is_inside_gcloud_vm()}")
    log.info(f"inside an algorithm container: {system.is_inside_container()}")
    log.info(f"raw-code mode: {system.is_using_raw_code()}")


def user(platform):
    section("user")
    platform.state["users"]["ana"] = "ana-password"
    connectors_config.API_BASE_URL = platform.base_url
    log.info(f"able to log in: {check_answer(authentication.assert_able_to_login)}")
    log.info(f"authenticated: {check_answer(asserts.is_authenticated)}")
    authentication.login("ana", "ana-password")
    authentication.set_project("project-key-1")
    main = accounts.get()
    log.success(f"logged in as {main.username}, project {main.project_key}")
    log.info(f"authenticated: {check_answer(asserts.is_authenticated)}")
    log.info(f"setup completed: {check_answer(asserts.setup_completed)}")
    log.info(f"able to log in: {check_answer(authentication.assert_able_to_login)}")


def specifications(platform):
    section("machine specifications and host reports")
    # The public address comes from the emulator's echo service, never from
    # the internet.
    platform.state.setdefault("answers", {})["/api/ip"] = (200, b"203.0.113.10\n")
    system.PUBLIC_IP_CHECK_URL = platform.base_url + "/api/ip"
    for line in json.dumps(system.get_machine_specifications(), indent=2).splitlines():
        log.info(line)
    for key, value in system.get_all_information().items():
        log.info(f"{key}: {value}")


def download(platform):
    section("download with a cut connection")
    data = os.urandom(24 << 20)
    url = add_file(platform, "weights.pt", data, cuts=[10 << 20], chunk_delay=0.004)
    dest = os.path.join(os.environ["VELTO_HOME"], "weights.pt")
    try:
        asyncio.run(http.download_file_from_url(url, dest))
    except http.HttpConnectionException as e:
        log.error(f"{e} ({os.path.getsize(dest)} bytes kept)")
    asyncio.run(http.download_file_from_url(url, dest))  # resumes with a ranged request
    with open(dest, "rb") as f:
        same = hashlib.sha256(f.read()).digest() == hashlib.sha256(data).digest()
    log.success(f"download complete, identical to the source: {same}")


async def websocket_link(platform):
    section("websocket link")
    received = []

    async def on_message(data):  # served one at a time
        received.append(data)
        log.dated(f"platform says: {data}")
        await client.send_json({"type": "ACK", "n": data["n"]})

    async def connected():  # runs after every (re)connect
        log.dated("link up, callbacks run")

    client = AsyncWebsocketClient(
        platform.ws_url + "/machines/4f1c2a/", on_message, reconnection_interval=0.5, with_auth=True
    )
    await client.add_connected_callback(connected)
    await client.connect()
    receiver = asyncio.ensure_future(client.recieve())

    async def platform_does(fn, *args):
        await asyncio.to_thread(platform.call, fn, platform, *args)

    await platform_does(ws_routes.broadcast, '{"n": 1}')
    await platform_does(ws_routes.drop)  # the platform drops the link...
    await client.send_json({"type": "HELLO"})  # ...this goes out over the new one
    await platform_does(ws_routes.broadcast, '{"n": 2}')
    while len(received) < 2:
        await asyncio.sleep(0.05)
    receiver.cancel()
    log.success(f"platform received: {platform.state['ws'].received}")


async def spinner_demo():
    spinner = log.OSSafeSpinner(text="preparing the machine", success_text="machine ready", color="green")
    spinner.start()
    await asyncio.sleep(1)
    spinner.ok()


def main():
    if machine_session.on_given_platform():
        return
    host()
    ocr_example.read_page(section)
    with Platform() as platform:
        specifications(platform)
        user(platform)
        asyncio.run(spinner_demo())
        download(platform)
        asyncio.run(websocket_link(platform))
        algorithm_installation.run(platform)
        training_example.run(platform, section)
        args = DictionaryObject({"algorithm_name": "detector", "version": "default"})
        log.dated(f"session arguments: {args.algorithm_name} {args.version}")
        machine_session.machine_session(platform, section)
        authentication.logout()
        log.info(f"after logout, accounts stored: {accounts.at_least_one_exists()}")
    detection_worker.run(section)


if __name__ == "__main__":
    main()
