"""Code archives: downloaded, resumed, checked member by member and extracted
(several jobs at once for a large archive) into the code folder, which
exists only once complete."""
import asyncio
import io
import os
import shutil
import subprocess
import sys
import textwrap
import types
import zipfile

import pytest

from emulator.algorithm_routes import add_algorithm
from emulator.http_routes import add_file
from installation_kit import (HOSTILE, Remote, assert_outcome, file_requests, hidden_entries,
                              outcomes_on_a_small_file_system, said, tree, zip_bytes, zip_bytes_of)
from probes import fork_child, reap
from velto.__internal.connectors import algorithm as connector
from velto.__internal.controllers.algorithm import setup
from velto.__internal.utils import http


def install_code(remote=None, retry=False):
    return asyncio.run(setup.install_algorithm_code(connector.get_code_data("detector"), remote, retry))


class TestExtraction:
    def test_members_land_inside_the_code_folder(self, machine, capsys):
        archive = zip_bytes({"./main.py": b"main", "a//b/./c.txt": b"c", "empty/": b"", "./": b"",
                             "deep/er/x.bin": b"\0" * 10})
        add_algorithm(machine.platform, "detector", code=archive)
        remote = Remote()
        install_code(remote)
        assert tree(machine.algorithm("detector", "code")) == {
            "main.py": b"main", "a/": None, "a/b/": None, "a/b/c.txt": b"c", "empty/": None, "deep/": None,
            "deep/er/": None, "deep/er/x.bin": b"\0" * 10}
        assert remote.words == ["INSTALLING_ALGORITHM", "ALGORITHM_INSTALLED"]
        assert said(capsys.readouterr().out) == ["downloading detector code:", "extracting detector code..."]
        assert hidden_entries(machine.home) == [] and not machine.algorithm("detector", "code.zip").exists()

    def test_empty_archive_gives_an_empty_code_folder(self, machine):
        add_algorithm(machine.platform, "detector", code=zip_bytes({}))
        install_code()
        assert tree(machine.algorithm("detector", "code")) == {}

    def test_large_archive(self, machine):
        """Large enough to be shared among several jobs; every byte lands."""
        files = {f"pkg{i % 7}/file{i}.bin": os.urandom(20_000) + bytes(300_000) for i in range(150)}
        add_algorithm(machine.platform, "detector", code=zip_bytes(files))
        install_code()
        assert tree(machine.algorithm("detector", "code")) == {
            **{f"pkg{i}/": None for i in range(7)}, **files}
        assert hidden_entries(machine.home) == []

    def test_code_folder_present(self, machine, capsys):
        add_algorithm(machine.platform, "detector", code=zip_bytes({"a": b"a"}))
        machine.algorithm("detector", "code").mkdir(parents=True)
        remote = Remote()
        install_code(remote)
        assert remote.words == ["ALGORITHM_INSTALLED"] and capsys.readouterr().out == ""
        assert file_requests(machine.platform) == []

    def test_cut_download_is_resumed(self, machine):
        data = zip_bytes({f"f{i}": os.urandom(50_000) for i in range(8)})
        add_algorithm(machine.platform, "detector", code=data, file_options={"code.zip": {"cuts": [150_000]}})
        with pytest.raises(http.HttpConnectionException):
            install_code()
        assert machine.algorithm("detector", "code.zip").stat().st_size == 150_000
        assert not machine.algorithm("detector", "code").exists()
        install_code()
        assert file_requests(machine.platform) == [("detector-code.zip", None), ("detector-code.zip", "bytes=150000-")]
        assert len(tree(machine.algorithm("detector", "code"))) == 8

    @pytest.mark.parametrize("retry", [False, True])
    def test_archive_left_from_a_longer_older_version_is_fetched_again(self, machine, monkeypatch, retry):
        """A cut download of an older, longer archive is no part of the new
        one: the server refuses the range past its end, and the archive is
        fetched whole from its first byte."""
        monkeypatch.setattr(http, "DOWNLOAD_RETRY_INTERVAL", 0.01)
        older = zip_bytes({f"old{i}": os.urandom(50_000) for i in range(8)})
        newer = zip_bytes({"main.py": b"new", "lib/x.py": os.urandom(20_000)})
        machine.algorithm("detector").mkdir(parents=True)
        machine.algorithm("detector", "code.zip").write_bytes(older[:len(older) - 1000])
        add_algorithm(machine.platform, "detector", code=newer)

        async def bounded():
            data = connector.get_code_data("detector")
            await asyncio.wait_for(setup.install_algorithm_code(data, None, retry), 10)

        asyncio.run(bounded())
        assert file_requests(machine.platform) == [("detector-code.zip", f"bytes={len(older) - 1000}-"),
                                                   ("detector-code.zip", None)]
        assert tree(machine.algorithm("detector", "code"))["main.py"] == b"new"
        assert hidden_entries(machine.home) == [] and not machine.algorithm("detector", "code.zip").exists()

    def test_cancelled_extraction_leaves_no_partial_code_folder(self, machine, monkeypatch):
        files = {f"pkg{i % 5}/file{i}.bin": os.urandom(100_000) + bytes(400_000) for i in range(120)}
        archive = machine.home / "source.zip"
        machine.home.mkdir()
        archive.write_bytes(zip_bytes(files))
        add_algorithm(machine.platform, "detector", code=b"")
        code = machine.algorithm("detector", "code")
        serve_archive(monkeypatch, archive)

        async def main():
            task = asyncio.ensure_future(setup.install_algorithm_code(connector.get_code_data("detector"), None, False))
            while not staging_folders(machine) and not task.done():
                await asyncio.sleep(0.001)
            task.cancel()
            try:
                await task
            except asyncio.CancelledError:
                return True
            return False

        cancelled = asyncio.run(main())
        assert staging_folders(machine) == []
        if cancelled:
            # the complete archive stays for the next installation, which
            # extracts it without a download
            assert not code.exists() and machine.algorithm("detector", "code.zip").exists()
        else:
            assert tree(code) == {**{f"pkg{i}/": None for i in range(5)}, **files}


    @pytest.mark.parametrize("pause", [0, 1, 2, 3])
    def test_cancelled_at_once_leaves_nothing(self, machine, monkeypatch, pause):
        """Cancelled in the first moments, while the archive is checked or
        the jobs are being started: no staging folder stays behind."""
        machine.home.mkdir()
        archive = machine.home / "source.zip"
        archive.write_bytes(zip_bytes({f"f{i}": b"x" * 1000 for i in range(50)}))
        add_algorithm(machine.platform, "detector", code=b"")
        serve_archive(monkeypatch, archive)

        async def main():
            task = asyncio.ensure_future(setup.install_algorithm_code(connector.get_code_data("detector"), None, False))
            while not staging_folders(machine) and not task.done():
                await asyncio.sleep(0)
            for _ in range(pause):
                await asyncio.sleep(0)
            task.cancel()
            await asyncio.gather(task, return_exceptions=True)

        for _ in range(15):
            asyncio.run(main())
            assert staging_folders(machine) == []
            shutil.rmtree(machine.algorithm("detector", "code"), ignore_errors=True)

    def test_staging_folders_of_a_killed_process_go(self, machine):
        """A process killed while extracting leaves its staging folder; the
        next installation, holding the lock, removes it."""
        add_algorithm(machine.platform, "detector", code=zip_bytes({"a": b"a"}))
        stale = machine.algorithm("detector", ".code.k1Ll3d")
        (stale / "half").mkdir(parents=True)
        (stale / "half" / "written.bin").write_bytes(b"x" * 1000)
        keep = machine.algorithm("detector", ".code.unrelated")
        keep.mkdir()
        install_code()
        assert tree(machine.algorithm("detector", "code")) == {"a": b"a"}
        assert staging_folders(machine) == [".code.unrelated"]

    def test_two_installations_at_once(self, machine, monkeypatch):
        """Two installations of one algorithm at the same time: one extracts,
        the other waits and then finds the code installed; both succeed and
        the code folder is whole."""
        files = {f"pkg{i % 5}/file{i}.bin": os.urandom(2_000) + bytes(60_000) for i in range(200)}
        machine.home.mkdir()
        archive = machine.home / "source.zip"
        archive.write_bytes(zip_bytes(files))
        add_algorithm(machine.platform, "detector", code=b"")
        serve_archive(monkeypatch, archive)
        whole = {**{f"pkg{i}/": None for i in range(5)}, **files}

        async def both():
            data = connector.get_code_data("detector")
            remotes = [Remote(), Remote()]
            await asyncio.gather(*(setup.install_algorithm_code(data, r, False) for r in remotes))
            return remotes

        for _ in range(3):
            remotes = asyncio.run(both())
            assert tree(machine.algorithm("detector", "code")) == whole
            assert sorted(r.words for r in remotes) == [["ALGORITHM_INSTALLED"],
                                                        ["INSTALLING_ALGORITHM", "ALGORITHM_INSTALLED"]]
            assert hidden_entries(machine.algorithm("detector")) == []
            shutil.rmtree(machine.algorithm("detector", "code"))

    def test_two_processes_at_once(self, machine, tmp_path):
        """The same across processes: the second waits for the first."""
        files = {f"f{i}.bin": os.urandom(1_000) + bytes(50_000) for i in range(300)}
        url = add_file(machine.platform, "detector-code.zip", zip_bytes(files), chunk_size=64 << 10,
                       chunk_delay=0.02)
        script = textwrap.dedent("""
            import asyncio, sys, types
            from velto.__internal.controllers.algorithm import setup
            data = types.SimpleNamespace(algorithm_name="detector", code_zip_url=sys.argv[1],
                                         get_installation_path=lambda: sys.argv[2])
            asyncio.run(setup.install_algorithm_code(data, None, False))
        """)
        procs = [subprocess.Popen([sys.executable, "-c", script, url, str(machine.algorithm("detector"))],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                  env={**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)})
                 for _ in range(2)]
        errors = [p.communicate(timeout=60)[1] for p in procs]
        assert [p.returncode for p in procs] == [0, 0], errors
        assert tree(machine.algorithm("detector", "code")) == files
        assert hidden_entries(machine.algorithm("detector")) == []

    def test_a_child_forked_during_an_installation(self, machine):
        """A process forked while an installation holds the lock (a data
        loader's worker) installs the same algorithm: it waits for the
        parent's installation, not for its own copy of the parent's lock,
        then finds the code installed."""
        files = {f"f{i}.bin": os.urandom(20_000) for i in range(20)}
        add_algorithm(machine.platform, "detector", code=zip_bytes(files),
                      file_options={"code.zip": {"chunk_size": 32 << 10, "chunk_delay": 0.05}})
        data = connector.get_code_data("detector")

        def child(started):
            os.write(started, b"x")
            remote = Remote()
            asyncio.run(setup.install_algorithm_code(data, remote, False))
            return remote.words == ["ALGORITHM_INSTALLED"]

        async def main():
            # The parent's installation holds the lock until the child is
            # about to ask for it.
            locked, go = asyncio.Event(), asyncio.Event()
            remote = Remote()

            async def send_status(status, channel_name):
                if status == "INSTALLING_ALGORITHM":
                    locked.set()
                    await go.wait()

            remote["send_status"] = send_status
            task = asyncio.ensure_future(setup.install_algorithm_code(data, remote, False))
            await locked.wait()
            started, tell = os.pipe()
            pid = fork_child(child, tell)
            os.close(tell)
            await asyncio.get_running_loop().run_in_executor(None, os.read, started, 1)
            os.close(started)
            go.set()
            await task
            return pid

        assert reap(asyncio.run(main()), 10) == 0
        assert tree(machine.algorithm("detector", "code")) == files
        assert hidden_entries(machine.algorithm("detector")) == []
        assert file_requests(machine.platform) == [("detector-code.zip", None)]


class TestForkDuringExtraction:
    SCRIPT = textwrap.dedent("""
        import asyncio, os, select, shutil, signal, sys, threading, time, types
        from velto.__internal.controllers.algorithm import setup

        cpu, source, base, forks = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
        os.sched_setaffinity(0, {cpu})  # a job is preempted wherever it is, inside libzip too

        async def downloaded(url, destination, remote, retry):
            os.link(source, destination)
        setup.http = types.SimpleNamespace(download_file_from_url=downloaded)
        started, stop = threading.Event(), threading.Event()

        def extract():
            for n in range(1_000_000):
                if stop.is_set():
                    return
                folder = os.path.join(base, str(n))
                data = types.SimpleNamespace(algorithm_name="detector", code_zip_url="http://127.0.0.1:9/x",
                                             get_installation_path=lambda: folder)
                started.set()
                asyncio.run(setup.install_algorithm_code(data, None, False))
                shutil.rmtree(folder)

        extraction = threading.Thread(target=extract)
        extraction.start()
        started.wait()
        children = []
        for _ in range(forks):
            pid = os.fork()
            if pid == 0:
                time.localtime(), time.mktime(time.localtime()), time.strftime("%c")
                os._exit(0)
            children.append((pid, os.pidfd_open(pid)))
        stop.set()
        extraction.join()
        deadline, hung = time.monotonic() + 3, 0
        for pid, fd in children:
            if not select.select([fd], [], [], max(0.0, deadline - time.monotonic()))[0]:
                hung += 1
                os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        print(f"hung {hung} of {forks}")
    """)

    def test_a_child_forked_while_jobs_are_in_libzip_can_tell_the_time(self, tmp_path):
        """libzip converts every member's DOS time with mktime, which holds
        the C library's time-zone lock: a child forked while a job held it
        found it taken for good, and its first time call never returned.
        One CPU for the whole process, so the jobs are preempted inside
        libzip; the children only tell the time and exit."""
        source = tmp_path / "source.zip"
        source.write_bytes(zip_bytes({f"pkg{i % 10}/module{i}.py": b"x" * 100 for i in range(2000)}))
        (tmp_path / "rounds").mkdir()
        cpu = max(os.sched_getaffinity(0))
        done = subprocess.run([sys.executable, "-c", self.SCRIPT, str(cpu), str(source), str(tmp_path / "rounds"),
                               "300"], capture_output=True, text=True, timeout=60,
                              env={**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)})
        assert done.returncode == 0, done.stderr
        assert done.stdout.splitlines()[-1] == "hung 0 of 300"


class TestArchiveContents:
    def test_a_name_given_twice_is_the_last_copy(self, machine):
        """The two copies go to two jobs, the first copy at the end of the
        first job's share, the last at the start of the second's: the file
        holds the last copy whole."""
        filler, first, last = os.urandom(4 << 20), os.urandom(2 << 20), os.urandom(1000)
        archive = zip_bytes_of([("a.bin", filler), ("dup.bin", first), ("dup.bin", last), ("z.bin", filler)])
        add_algorithm(machine.platform, "detector", code=archive)
        install_code()
        assert tree(machine.algorithm("detector", "code")) == {"a.bin": filler, "dup.bin": last, "z.bin": filler}

    @pytest.mark.parametrize("name, outcome", [(case[0], case[2]) for case in HOSTILE],
                             ids=[case[0] for case in HOSTILE])
    def test_hostile_archives(self, hostile_outcomes, name, outcome):
        """The archive rules, as the io module has them for zipped weights
        (test_weights.py), on a file system of 24 MiB: a refused archive is
        deleted and leaves nothing behind, one that does not fit is kept, with
        nothing written."""
        small, outcomes = hostile_outcomes
        if outcome[0] == "no space" and not small:
            pytest.skip("needs a file system of 24 MiB (unshare and a tmpfs)")
        got = outcomes[name]
        assert_outcome(got["outcome"], outcome)
        assert got["beside"] == ["detector"]
        assert got["left"] == {"refused": [], "no space": ["code.zip"], "extracted": ["code"]}[outcome[0]]


@pytest.fixture(scope="module")
def hostile_outcomes(tmp_path_factory):
    return outcomes_on_a_small_file_system(tmp_path_factory.mktemp("hostile"), "code")


def serve_archive(monkeypatch, archive):
    """The installation's download puts `archive` in place at once."""
    async def downloaded(url, destination, remote, retry):
        os.link(archive, destination)
    monkeypatch.setattr(setup, "http", types.SimpleNamespace(download_file_from_url=downloaded))


def staging_folders(machine):
    """Hidden folders beside the code folder: extractions under way or left."""
    folder = machine.algorithm("detector")
    return [n for n in os.listdir(folder) if n.startswith(".") and os.path.isdir(folder / n)] if folder.exists() else []


def symlink_archive():
    return zip_bytes({"ok.txt": b"fine"}, symlinks=[("link", "/etc/passwd")])


def crc_broken_archive():
    data = bytearray(zip_bytes({"ok.txt": b"fine", "bad.txt": b"stored text " * 10}))
    info = zipfile.ZipFile(io.BytesIO(bytes(data))).getinfo("bad.txt")
    data[info.header_offset + 30 + len("bad.txt") + 2] ^= 0xFF  # a byte of its deflated data
    return bytes(data)


class TestRefusedArchives:
    def test_not_a_zip_archive(self, machine):
        add_algorithm(machine.platform, "detector", code=b"this is no archive" * 100)
        with pytest.raises(zipfile.BadZipFile, match="^cannot read the archive .*code.zip: "):
            install_code()
        self.assert_nothing_left(machine)

    def test_corrupt_member(self, machine):
        add_algorithm(machine.platform, "detector", code=crc_broken_archive())
        with pytest.raises(zipfile.BadZipFile, match="^cannot extract 'bad.txt' from the archive .*code.zip: "):
            install_code()
        self.assert_nothing_left(machine)

    def test_refused_in_an_installation(self, machine, capsys):
        add_algorithm(machine.platform, "detector", code=symlink_archive())
        asyncio.run(setup.install(type("Args", (), {"algorithm_name": "detector", "version": None, "weights": None})))
        assert said(capsys.readouterr().out)[-1].startswith("ERROR: refused archive ")
        self.assert_nothing_left(machine)

    @staticmethod
    def assert_nothing_left(machine):
        installation = machine.algorithm("detector")
        assert os.listdir(installation) == []  # no code folder, no archive, nothing hidden
