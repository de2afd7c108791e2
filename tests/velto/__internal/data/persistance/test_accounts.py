import os
import select
import shutil
import signal
import sqlite3
import stat
import subprocess
import sys

import pytest

from velto.__internal.data import config as data_config
from velto.__internal.data.persistance import accounts
from velto.__internal.data.persistance import exceptions
from velto.__internal.data.persistance.config import session


def stored_rows():
    """What the file holds, read past the session."""
    with sqlite3.connect(data_config.accounts_database_path) as db:
        return db.execute(
            "SELECT username, token, is_main, project_key FROM accounts ORDER BY id").fetchall()


class CommitCounter:
    def __init__(self, real):
        self.real = real
        self.commits = 0

    def __getattr__(self, name):
        return getattr(self.real, name)

    def commit(self):
        self.commits += 1
        self.real.commit()


@pytest.fixture
def commits(monkeypatch):
    counter = CommitCounter(session)
    monkeypatch.setattr(accounts, "session", counter)
    return counter


class TestLookUp:
    def test_empty_store(self, store, commits):
        assert store.get() is None
        assert store.get("ana") is None
        assert store.at_least_one_exists() is False
        assert store.update_project("p") is None
        assert commits.commits == 0

    @pytest.mark.parametrize("no_name", [None, "", 0, False])
    def test_without_a_name_finds_the_main_account(self, store, no_name):
        store.save("side", "t-side", False)
        store.save("ana", "t-ana")
        assert store.get(no_name).username == "ana"
        assert store.get(username=no_name).username == "ana"

    def test_by_name_whether_main_or_not(self, store):
        store.save("side", "t-side", is_main=False)
        store.save("ana", "t-ana")
        assert (store.get("side").token, store.get("side").is_main) == ("t-side", False)
        assert store.get("ana").is_main is True
        assert store.at_least_one_exists() is True

    def test_records_are_the_sessions_own_objects(self, store):
        store.save("ana", "t-ana")
        record = store.get("ana")
        assert store.get() is record
        record.project_key = "changed-here"
        session.commit()
        assert stored_rows() == [("ana", "t-ana", 1, "changed-here")]


class TestSave:
    def test_adds_one_account_with_one_commit(self, store, commits):
        store.save(username="ana", token="t-ana", is_main=True)
        assert commits.commits == 1
        assert stored_rows() == [("ana", "t-ana", 1, None)]

    def test_existing_name_is_refused(self, store, commits):
        store.save("ana", "t-ana")
        with pytest.raises(exceptions.AlgorithmAlreadyExists, match="^the account ana already exists$"):
            store.save("ana", "other")
        assert commits.commits == 1
        assert stored_rows() == [("ana", "t-ana", 1, None)]

    def test_empty_name_looks_up_the_main_account(self, store):
        store.save("", "t-empty")
        assert stored_rows() == [("", "t-empty", 1, None)]
        with pytest.raises(exceptions.AlgorithmAlreadyExists) as e:
            store.save("", "again")
        assert str(e.value) == "the account  already exists"

    def test_not_main_is_never_the_main_account(self, store):
        store.save("side", "t-side", False)
        assert store.get() is None
        assert store.at_least_one_exists() is True


class TestUpdate:
    def test_rewrites_token_and_makes_main_by_default(self, store, commits):
        store.save("side", "old", False)
        store.update("new", "side")
        assert commits.commits == 2
        assert stored_rows() == [("side", "new", 1, None)]

    def test_clearing_the_only_main_flag(self, store):
        store.save("ana", "t-ana")
        store.update(token="t2", username="ana", is_main=False)
        assert store.get() is None
        store.update_project("p")
        assert stored_rows() == [("ana", "t2", 0, None)]

    def test_update_project_lands_on_the_main_account(self, store, commits):
        store.save("side", "t-side", False)
        store.save("ana", "t-ana")
        store.update_project(project_key="proj-1")
        assert commits.commits == 3
        assert stored_rows() == [("side", "t-side", 0, None), ("ana", "t-ana", 1, "proj-1")]

    def test_two_main_accounts_fail_every_nameless_operation(self, store):
        store.save("ana", "t-ana")
        store.save("bob", "t-bob", False)
        store.update("t-bob", "bob")  # now both are main
        for call in (store.get, lambda: store.update_project("p"), lambda: store.update("t"),
                     store.remove, lambda: store.save("", "t")):
            with pytest.raises(exceptions.MultipleResultsFound):
                call()
        assert store.get("bob").token == "t-bob"


class TestRemove:
    def test_removes_one_account(self, store, commits):
        store.save("ana", "t-ana")
        store.save("side", "t-side", False)
        store.remove("side")
        assert stored_rows() == [("ana", "t-ana", 1, None)]
        store.remove()
        assert store.at_least_one_exists() is False
        assert commits.commits == 4


@pytest.mark.parametrize("failing", [
    lambda a: a.save("bob", None),
    lambda a: a.update(None, "ana"),
    lambda a: a.update(None),
])
def test_failed_write_reaches_the_caller_and_leaves_the_store_usable(store, failing):
    store.save("ana", "t-ana")
    held = store.get()
    with pytest.raises(sqlite3.IntegrityError):
        failing(store)
    assert stored_rows() == [("ana", "t-ana", 1, None)]
    assert store.get("bob") is None
    assert store.get().token == "t-ana"
    store.update_project("p")
    store.save("bob", "t-bob", False)
    assert stored_rows() == [("ana", "t-ana", 1, "p"), ("bob", "t-bob", 0, None)]
    assert held.username == "ana"


# Another process using the store: it writes `action` when told to ("go")
# and says "done" afterwards.
OTHER_PROCESS = """
import sys
from velto.__internal.data.persistance import accounts
from velto.__internal.data.user import authentication as user_auth
print("ready", flush=True)
sys.stdin.readline()
try:
    exec(sys.argv[1])
except Exception as e:
    print(type(e).__name__, flush=True)
print("done", flush=True)
"""


class OtherProcessWritesBeforeTheCommit(CommitCounter):
    """The session as the accounts module sees it: right before the module's
    commit (after its look-up and its change), another process is let write;
    the commit waits for it a moment, unless the store keeps it out."""

    def __init__(self, real, action):
        super().__init__(real)
        self.other = subprocess.Popen([sys.executable, "-c", OTHER_PROCESS, action], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True)
        assert self.other.stdout.readline() == "ready\n"
        self.heard = []

    def commit(self):
        self.other.stdin.write("go\n")
        self.other.stdin.flush()
        while select.select([self.other.stdout], [], [], 1.0)[0]:
            line = self.other.stdout.readline()
            self.heard.append(line)
            if line in ("done\n", ""):
                break
        super().commit()

    def finish(self):
        out, _ = self.other.communicate(timeout=60)
        return "".join(self.heard) + out


@pytest.mark.parametrize("action, call, rows, said", [
    # a login of another user: the project lands on the account that was
    # main, and the other user stays the only main account
    ("user_auth.save_authorization_token('bob', 't-bob')", lambda a: a.update_project("p"),
     [("ana", "t-ana", 0, "p"), ("bob", "t-bob", 1, None)], ""),
    # the same user's new login: its token is kept
    ("user_auth.save_authorization_token('ana', 't-ana-2')", lambda a: a.update_project("p"),
     [("ana", "t-ana-2", 1, "p")], ""),
    # a new token for the main account, while another user logs in
    ("user_auth.save_authorization_token('bob', 't-bob')", lambda a: a.update("t-ana-2", "ana"),
     [("ana", "t-ana-2", 0, None), ("bob", "t-bob", 1, None)], ""),
    # the same name saved in both: one of them is refused
    ("accounts.save('bob', 't-bob-2', False)", lambda a: a.save("bob", "t-bob", False),
     [("ana", "t-ana", 1, None), ("bob", "t-bob", 0, None)], "AlgorithmAlreadyExists\n"),
], ids=["project-vs-other-login", "project-vs-same-login", "update-vs-other-login", "save-vs-same-save"])
def test_a_write_is_one_transaction_against_other_processes(store, monkeypatch, action, call, rows, said):
    store.save("ana", "t-ana")
    wrapped = OtherProcessWritesBeforeTheCommit(session, action)
    monkeypatch.setattr(accounts, "session", wrapped)
    call(store)
    assert wrapped.finish() == said + "done\n"
    assert wrapped.commits == 1
    assert stored_rows() == rows


@pytest.mark.parametrize("call, text", [
    (lambda a: a.update("t"), "the account None does not exist"),
    (lambda a: a.update("t", "ghost"), "the account ghost does not exist"),
    (lambda a: a.remove(), "the account None does not exist"),
    (lambda a: a.remove("ghost"), "the account ghost does not exist"),
    (lambda a: a.remove(42), "the account 42 does not exist"),
])
def test_missing_account(store, commits, call, text):
    with pytest.raises(exceptions.AccountDoesNotExist) as e:
        call(store)
    assert str(e.value) == text
    assert commits.commits == 0


def test_store_file_is_owner_only_and_seen_by_another_process(store, tmp_path):
    store.save("ana", "t-ana")
    store.update_project("proj-1")
    path = data_config.accounts_database_path
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert stat.S_IMODE(os.stat(os.path.dirname(path)).st_mode) == 0o700
    code = ("from velto.__internal.data.persistance import accounts as a\n"
            "m = a.get(); print(m.username, m.project_key, a.at_least_one_exists())")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, check=True)
    assert out.stdout.split() == ["ana", "proj-1", "True"]


def test_new_store_folder_is_created_owner_only_by_the_first_write(tmp_path):
    # look-ups on a machine without a store make nothing: the system folder's
    # existence is what tells that the setup has been run
    code = ("import os\n"
            "from velto.__internal.data.persistance import accounts as a\n"
            "from velto.__internal.data.user import authentication as t\n"
            "print(a.get(), a.get('ana'), a.at_least_one_exists(), t.get_authorization_token())\n"
            "a.update_project('p'); t.remove_authorization_token()\n"
            "print(os.path.exists(os.environ['VELTO_HOME']))\n"
            "a.save('ana', 't-ana'); print(a.at_least_one_exists())")
    home = tmp_path / "home"
    env = dict(os.environ, VELTO_HOME=str(home))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=env,
                         check=True)
    assert out.stdout.splitlines() == ["None None False None", "False", "True"]
    assert stat.S_IMODE(home.stat().st_mode) == 0o700
    assert stat.S_IMODE((home / "accounts.sqlite3").stat().st_mode) == 0o600


PRELUDE = ("import errno, os, sqlite3\n"
           "from velto.__internal.data.persistance import accounts\n"
           "from velto.__internal.data.user import authentication as user_auth\n")


def run_with_home(home, code, check=True):
    """Runs `code` in a fresh interpreter whose system folder is `home`."""
    env = dict(os.environ, VELTO_HOME=str(home))
    return subprocess.run([sys.executable, "-c", PRELUDE + code], capture_output=True, text=True, timeout=60,
                          env=env, check=check)


def rows_in(home):
    with sqlite3.connect(home / "accounts.sqlite3") as db:
        return db.execute("SELECT username, token, is_main FROM accounts ORDER BY id").fetchall()


@pytest.mark.parametrize("first, second, outcomes", [
    # the same new user saved by two processes: one is refused
    ("accounts.save('ana', 't-1')", "accounts.save('ana', 't-2')", [["AlgorithmAlreadyExists\n"]]),
    # a save and a login of the same user: the save is refused when the login
    # came first, the login takes the saved account over when it came second
    ("accounts.save('ana', 't-1')", "user_auth.save_authorization_token('ana', 't-2')",
     [[], ["AlgorithmAlreadyExists\n"]]),
], ids=["save-vs-save", "save-vs-login"])
def test_the_first_write_to_a_new_store_is_one_transaction(tmp_path, first, second, outcomes):
    """Two processes write the same new user into a home that holds no store
    yet, released together, round after round: every round leaves one row,
    and the refusals (`outcomes`: what the two may say) tell which came
    second."""
    rounds, failed = 10, []
    for n in range(rounds):
        home = tmp_path / f"home-{n}"
        env = dict(os.environ, VELTO_HOME=str(home))
        racers = [subprocess.Popen([sys.executable, "-c", OTHER_PROCESS, action], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
                  for action in (first, second)]
        for racer in racers:
            assert racer.stdout.readline() == "ready\n"
        for racer in racers:
            racer.stdin.write("go\n")
        for racer in racers:
            racer.stdin.flush()
        outs = [racer.communicate(timeout=60)[0] for racer in racers]
        assert [out.endswith("done\n") for out in outs] == [True, True], outs
        said = sorted(line for out in outs for line in out.splitlines(keepends=True) if line != "done\n")
        rows = rows_in(home)
        if len(rows) != 1 or said not in outcomes:
            failed.append((rows, said))
    assert failed == [], f"{len(failed)} of {rounds} rounds left other than one row: {failed[:3]}"


@pytest.fixture
def mounted_home(tmp_path):
    """A home folder on a tmpfs of its own, unmounted at the end (with its
    files' immutable flags cleared first)."""
    mount_point = tmp_path / "mnt"
    mount_point.mkdir()
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m,mode=0755", "velto-test", str(mount_point)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip("a tmpfs cannot be mounted here: " + done.stderr.strip())
    try:
        yield mount_point / "home"
    finally:
        subprocess.run(["chattr", "-R", "-i", str(mount_point)], capture_output=True)
        if subprocess.run(["umount", str(mount_point)], capture_output=True).returncode != 0:
            subprocess.run(["umount", "-l", str(mount_point)], check=True)


def remount_read_only(home):
    subprocess.run(["mount", "-o", "remount,ro", str(home.parent)], check=True, capture_output=True)


def make_immutable(home):
    done = subprocess.run(["chattr", "+i", str(home / "accounts.sqlite3")], capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip("the file system takes no immutable flag: " + done.stderr.strip())


@pytest.mark.parametrize("lock_up, write_errno", [
    (remount_read_only, "EROFS"),
    (make_immutable, "EPERM"),
], ids=["read-only-mount", "immutable-file"])
def test_a_store_that_cannot_be_written_is_still_read(mounted_home, platform, lock_up, write_errno):
    home = mounted_home
    run_with_home(home, "user_auth.save_authorization_token('ana', 't-ana'); accounts.update_project('p')")
    lock_up(home)
    modes = {p: stat.S_IMODE(os.stat(p).st_mode) for p in (home, home / "accounts.sqlite3")}
    read = run_with_home(home, (
        "from velto.__internal.utils import http\n"
        "print(user_auth.get_authorization_token(), accounts.get().project_key, accounts.get('ghost'),\n"
        "      accounts.at_least_one_exists())\n"
        f"print(*http.HttpRequest({platform.base_url + '/api/x'!r}, with_auth=True).get())\n"
        "for write in (lambda: accounts.save('bob', 't-bob'), lambda: accounts.update_project('q'),\n"
        "              lambda: user_auth.save_authorization_token('bob', 't-bob')):\n"
        "    try:\n"
        "        write()\n"
        "    except OSError as e:\n"
        "        print(errno.errorcode[e.errno], e.filename)\n"
        "print(user_auth.get_authorization_token())\n"), check=False)
    assert read.returncode == 0, read.stderr
    store = str(home / "accounts.sqlite3")
    assert read.stdout.splitlines() == ["t-ana p None True", "200 {'ok': True}"] + [f"{write_errno} {store}"] * 3 \
        + ["t-ana"]
    assert dict(platform.requests[-1]["headers"])["Authorization"] == "Token t-ana"
    assert {p: stat.S_IMODE(os.stat(p).st_mode) for p in modes} == modes


def test_a_read_changes_no_mode_and_a_write_makes_the_store_owner_only(tmp_path):
    home = tmp_path / "home"
    run_with_home(home, "accounts.save('ana', 't-ana')")
    os.chmod(home, 0o750)
    os.chmod(home / "accounts.sqlite3", 0o640)
    out = run_with_home(home, "print(user_auth.get_authorization_token(), accounts.at_least_one_exists())")
    assert out.stdout == "t-ana True\n"
    assert [stat.S_IMODE(os.stat(p).st_mode) for p in (home, home / "accounts.sqlite3")] == [0o750, 0o640]
    run_with_home(home, "accounts.update_project('p')")
    assert [stat.S_IMODE(os.stat(p).st_mode) for p in (home, home / "accounts.sqlite3")] == [0o700, 0o600]


@pytest.mark.parametrize("call", ["accounts.get()", "accounts.at_least_one_exists()", "accounts.save('ana', 't')",
                                  "user_auth.save_authorization_token('ana', 't')"])
def test_a_corrupt_store_raises_an_error_that_names_the_file(tmp_path, call):
    home = tmp_path / "home"
    home.mkdir(mode=0o700)
    (home / "accounts.sqlite3").write_bytes(b"this is no store\n" * 256)
    out = run_with_home(home, (
        "try:\n"
        f"    {call}\n"
        "except sqlite3.DatabaseError as e:\n"
        "    print(type(e).__name__, str(e))\n"))
    store = str(home / "accounts.sqlite3")
    assert out.stdout == f"DatabaseError file is not a database: {store!r}\n"


def test_a_write_that_a_killed_writer_left_is_undone_by_the_next_read(tmp_path):
    """A reader that had the store open before, and one that opens it after."""
    home = tmp_path / "home"
    run_with_home(home, "user_auth.save_authorization_token('ana', 't-ana')")
    reader = subprocess.Popen(
        [sys.executable, "-c", "import sys\n"
         "from velto.__internal.data.user import authentication as user_auth\n"
         "print(user_auth.get_authorization_token(), flush=True)\n"
         "sys.stdin.readline()\n"
         "print(user_auth.get_authorization_token(), flush=True)\n"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=dict(os.environ, VELTO_HOME=str(home)))
    assert reader.stdout.readline() == "t-ana\n"
    # a writer whose changes spill into the file before it dies uncommitted
    # leaves a rollback journal that the next reader must play back
    killed = ("import os, sqlite3, sys\n"
              "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
              "db.execute('PRAGMA cache_size = 1'); db.execute('BEGIN')\n"
              "db.execute(\"UPDATE accounts SET token = 'half-written'\")\n"
              "for i in range(2000):\n"
              "    db.execute('INSERT INTO accounts (username, token, is_main) VALUES (?, ?, 0)',\n"
              "               (str(i), 'x' * 500))\n"
              "os._exit(9)\n")
    assert subprocess.run([sys.executable, "-c", killed, str(home / "accounts.sqlite3")]).returncode == 9
    assert (home / "accounts.sqlite3-journal").stat().st_size > 0
    assert reader.communicate("go\n", timeout=60)[0] == "t-ana\n"
    out = run_with_home(home, "print(user_auth.get_authorization_token(), accounts.at_least_one_exists())")
    assert out.stdout == "t-ana True\n"
    assert rows_in(home) == [("ana", "t-ana", 1)]


class OnlyTheLayersInterface:
    """A session that lets the accounts module use only the persistence
    layer's calls: queries (equality filters, one-or-none, count), add,
    delete, commit and the write transaction."""

    OFFERED = {"query", "add", "delete", "commit", "begin"}

    def __init__(self, real):
        self._real = real

    def __getattr__(self, name):
        if name not in self.OFFERED:
            raise AttributeError(f"the session offers no {name!r}")
        return getattr(self._real, name)


def test_the_accounts_module_needs_only_the_layers_interface(tmp_path, monkeypatch):
    """From a home without a store: the writes that only change what they
    find make nothing, the first save makes the store."""
    from velto.__internal.data.persistance.config import Session
    home = tmp_path / "home"
    monkeypatch.setattr(accounts, "session", OnlyTheLayersInterface(Session(str(home / "accounts.sqlite3"))))
    assert (accounts.get(), accounts.get("ana"), accounts.at_least_one_exists()) == (None, None, False)
    accounts.update_project("p")
    for write in (lambda: accounts.update("t"), lambda: accounts.remove("ana")):
        with pytest.raises(exceptions.AccountDoesNotExist):
            write()
    assert not home.exists()
    accounts.save("ana", "t-ana")
    accounts.update("t-ana-2", "ana")
    accounts.update_project("p")
    assert (accounts.get().token, accounts.get().project_key, accounts.at_least_one_exists()) == ("t-ana-2", "p", True)
    accounts.remove()
    assert accounts.at_least_one_exists() is False
    with sqlite3.connect(home / "accounts.sqlite3") as db:
        assert db.execute("SELECT COUNT(*) FROM accounts").fetchone() == (0,)


def run_with_deadline(home, code, deadline=10):
    """Runs `code` as run_with_home does, in a process of its own: (its
    output, None) when it ended within `deadline` seconds; otherwise it is
    sent SIGINT, and (None, what happened then) is given."""
    child = subprocess.Popen([sys.executable, "-c", PRELUDE + code], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=dict(os.environ, VELTO_HOME=str(home)))
    try:
        return child.communicate(timeout=deadline)[0], None
    except subprocess.TimeoutExpired:
        child.send_signal(signal.SIGINT)
        try:
            child.communicate(timeout=5)
            return None, f"hung {deadline} s, ended by SIGINT"
        except subprocess.TimeoutExpired:
            child.kill()
            child.communicate()
            return None, f"hung {deadline} s, still running 5 s after SIGINT"


def a_device(path):
    """A character device node like /dev/null's at `path`, readable and
    writable by all (skips where nodes cannot be made)."""
    try:
        os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3))
    except PermissionError as e:
        pytest.skip(f"no device node can be made here: {e}")
    os.chmod(path, 0o666)


def a_store_elsewhere(path):
    run_with_home(path.parent, "accounts.save('ana', 't-ana')")
    os.chmod(path, 0o644)


def a_file_elsewhere(path):
    path.write_text("my notes\n")
    os.chmod(path, 0o644)


# What lies at the store's path: kind -> (makes it at the store's path, given
# the target of a link elsewhere; the kind as the refusal names it)
NOT_A_STORE_FILE = {
    "fifo": (lambda store, target: os.mkfifo(store), "a FIFO"),
    "device": (lambda store, target: a_device(store), "a character device"),
    "folder": (lambda store, target: os.mkdir(store), "a folder"),
    "link-to-file": (lambda store, target: (a_file_elsewhere(target), os.symlink(target, store)),
                     "a symbolic link"),
    "link-to-device": (lambda store, target: (a_device(target), os.symlink(target, store)), "a symbolic link"),
    "link-to-store": (lambda store, target: (a_store_elsewhere(target), os.symlink(target, store)),
                      "a symbolic link"),
}


STORE_CALLS = ["accounts.get()", "accounts.at_least_one_exists()", "user_auth.get_authorization_token()",
               "accounts.save('bob', 't-bob')", "accounts.update_project('p')",
               "user_auth.save_authorization_token('bob', 't-bob')", "user_auth.remove_authorization_token()"]


@pytest.mark.parametrize("kind", NOT_A_STORE_FILE)
def test_a_store_path_that_is_no_regular_file_is_refused_at_once(tmp_path, kind):
    """Every read and write is refused; nothing at the path, or behind it,
    is opened, written or given another mode."""
    make, named = NOT_A_STORE_FILE[kind]
    home, elsewhere = tmp_path / "home", tmp_path / "elsewhere"
    home.mkdir(mode=0o700)
    elsewhere.mkdir()
    store, target = home / "accounts.sqlite3", elsewhere / "accounts.sqlite3"
    make(store, target)
    before = {p: os.lstat(p) for p in (store, target) if os.path.lexists(p)}
    out, hung = run_with_deadline(home, (
        f"for call in {STORE_CALLS!r}:\n"
        "    try:\n"
        "        eval(call)\n"
        "        print(call, 'passed')\n"
        "    except Exception as e:\n"
        "        print(type(e).__name__, getattr(e, 'filename', None), getattr(e, 'strerror', str(e)), sep='|')\n"))
    assert hung is None
    assert out.splitlines() == [f"NotAStoreFile|{store}|the account store is {named}, not a regular file"] \
        * len(STORE_CALLS)
    after = {p: os.lstat(p) for p in before}
    assert {p: (s.st_mode, s.st_size, s.st_mtime_ns) for p, s in after.items()} == \
        {p: (s.st_mode, s.st_size, s.st_mtime_ns) for p, s in before.items()}
    assert sorted(os.listdir(home)) == ["accounts.sqlite3"]


def remove_the_home(home):
    shutil.rmtree(home)


def rename_the_home(home):
    os.rename(home, home.with_name("home.old"))


def replace_the_file(home):
    """A copy of the store, changed and put in place in one rename, as a
    restore from a backup does."""
    copy = home / "copy.sqlite3"
    shutil.copyfile(home / "accounts.sqlite3", copy)
    with sqlite3.connect(copy) as db:
        db.execute("DELETE FROM accounts")
    os.replace(copy, home / "accounts.sqlite3")


# A machine whose process has the store open: its user's token is read, and
# with `wrote` its project chosen, before the store is changed under it.
RUNNING = """
import sys
from velto.__internal.data.persistance import accounts
from velto.__internal.data.user import authentication as user_auth
def said():
    main = accounts.get()
    print(user_auth.get_authorization_token(), main and main.project_key, accounts.at_least_one_exists(), flush=True)
said()
if sys.argv[1] == "wrote":
    accounts.update_project("p-ana")
print("ready", flush=True)
sys.stdin.readline()
said()
accounts.update_project("p-new")
said()
"""


@pytest.mark.parametrize("opened", ["read", "wrote"])
@pytest.mark.parametrize("change, login, seen", [
    # the home reset, then a login elsewhere
    (remove_the_home, True, ["t-bob None True", "t-bob p-new True"]),
    (rename_the_home, True, ["t-bob None True", "t-bob p-new True"]),
    # the home reset and nobody logged in yet
    (remove_the_home, False, ["None None False", "None None False"]),
    # the file replaced by an emptied copy, then a login elsewhere
    (replace_the_file, True, ["t-bob None True", "t-bob p-new True"]),
], ids=["removed", "renamed", "removed-no-login", "replaced"])
def test_a_store_replaced_under_a_running_process_is_followed(tmp_path, opened, change, login, seen):
    home = tmp_path / "home"
    run_with_home(home, "user_auth.save_authorization_token('ana', 't-ana')")
    running = subprocess.Popen([sys.executable, "-c", RUNNING, opened], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               env=dict(os.environ, VELTO_HOME=str(home)))
    assert [running.stdout.readline() for _ in range(2)] == ["t-ana None True\n", "ready\n"]
    change(home)
    if login:
        run_with_home(home, "user_auth.save_authorization_token('bob', 't-bob')")
    out, err = running.communicate("go\n", timeout=60)
    assert (out.splitlines(), running.returncode) == (seen, 0), err
    if login:
        with sqlite3.connect(home / "accounts.sqlite3") as db:
            assert db.execute("SELECT username, token, is_main, project_key FROM accounts").fetchall() == \
                [("bob", "t-bob", 1, "p-new")]
    else:
        assert not home.exists()  # a look-up and a change of nothing make no store
