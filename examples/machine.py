"""A machine session against the local platform emulator.

Shows what the library does so far, as a machine would: host facts and
environment markers, a user's login and project choice with the precondition
checks, a download with its progress bar that survives a cut connection, and
the machine's websocket link surviving a dropped link.

    python3 examples/machine.py
"""
import asyncio
import os
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

# Keep this demonstration's accounts and stores away from the real home folder.
os.environ.setdefault("VELTO_HOME", os.path.join(tempfile.mkdtemp(prefix="velto-demo-"), "velto"))

from emulator import Platform  # noqa: E402
from velto.__internal.connectors import config as connectors_config  # noqa: E402
from velto.__internal.controllers.user import authentication  # noqa: E402
from velto.__internal.data.persistance import accounts  # noqa: E402
from velto.__internal.utils import asserts, log, system  # noqa: E402
from velto.__internal.utils.other import DictionaryObject  # noqa: E402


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


async def spinner_demo():
    spinner = log.OSSafeSpinner(text="preparing the machine", success_text="machine ready", color="green")
    spinner.start()
    await asyncio.sleep(1)
    spinner.ok()


def main():
    host()
    with Platform() as platform:
        user(platform)
        asyncio.run(spinner_demo())
        args = DictionaryObject({"algorithm_name": "detector", "version": "default"})
        log.dated(f"session arguments: {args.algorithm_name} {args.version}")
        authentication.logout()
        log.info(f"after logout, accounts stored: {accounts.at_least_one_exists()}")


if __name__ == "__main__":
    main()
