import os
import subprocess
import sys

import pytest

from velto.__internal.utils import asserts

SETUP_MESSAGE = "please run the velto setup before running this command.\n\n    Usage: velto setup\n"


def login_message(sign_up):
    return ("authentication credentials were not provided. Please login first. "
            f"(if you don't have an account, create one at {sign_up})\n\n    Usage: velto login\n")


class Answer:
    """Stands for the store and the configuration with a fixed answer."""
    def __init__(self, value):
        self.value = value

    def at_least_one_exists(self):
        return self.value

    def system_folder_exists(self):
        return self.value


class TestIsAuthenticated:
    def test_with_and_without_an_account(self, store):
        with pytest.raises(AssertionError) as e:
            asserts.is_authenticated()
        assert str(e.value) == login_message(asserts.SIGN_UP_URL)
        store.save("side", "t", False)
        assert asserts.is_authenticated() is None

    def test_sign_up_address_is_a_setting(self, monkeypatch, store):
        monkeypatch.setattr(asserts, "SIGN_UP_URL", "https://example.test/join")
        with pytest.raises(AssertionError) as e:
            asserts.is_authenticated()
        assert str(e.value) == login_message("https://example.test/join")
        assert str(e.value).endswith(")\n\n    Usage: velto login\n")


class TestSetupCompleted:
    def test_follows_the_system_folder(self, tmp_path, monkeypatch):
        monkeypatch.setenv("VELTO_HOME", str(tmp_path / "not-yet"))
        with pytest.raises(AssertionError) as e:
            asserts.setup_completed()
        assert str(e.value) == SETUP_MESSAGE
        (tmp_path / "not-yet").mkdir()
        assert asserts.setup_completed() is None


@pytest.mark.parametrize("answer, passes", [
    (True, True), (1, True), ("yes", True), (False, False), (0, False), ("", False), (None, False),
])
@pytest.mark.parametrize("check, role, message", [
    ("is_authenticated", "accounts_persistance", login_message(asserts.SIGN_UP_URL)),
    ("setup_completed", "config", SETUP_MESSAGE),
])
def test_answers_that_test_true_pass(monkeypatch, check, role, message, answer, passes):
    monkeypatch.setattr(asserts, role, Answer(answer))
    if passes:
        assert getattr(asserts, check)() is None
    else:
        with pytest.raises(AssertionError) as e:
            getattr(asserts, check)()
        assert str(e.value) == message


CHECKS = """
from velto.__internal.utils import asserts
class Untouchable:
    def __getattr__(self, name):
        raise LookupError("consulted " + name)
asserts.accounts_persistance = Untouchable()
asserts.config = Untouchable()
for check in (asserts.is_authenticated, asserts.setup_completed):
    try:
        check()
        print("skipped")
    except LookupError as e:
        print(e)
"""


@pytest.mark.parametrize("flags, lines", [
    (["-O"], ["skipped", "skipped"]),
    ([], ["consulted at_least_one_exists", "consulted system_folder_exists"]),
])
def test_optimised_interpreter_skips_both_checks(flags, lines):
    out = subprocess.run([sys.executable, *flags, "-c", CHECKS], capture_output=True, text=True, timeout=60,
                         env=os.environ.copy(), check=True)
    assert out.stdout.splitlines() == lines
