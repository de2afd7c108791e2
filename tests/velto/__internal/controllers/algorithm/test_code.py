"""Code archives: downloaded, resumed, checked member by member and extracted
(several jobs at once for a large archive) into the code folder, which
exists only once complete."""
import asyncio
import errno
import io
import os
import shutil
import subprocess
import sys
import textwrap
import types
import warnings
import zipfile

import pytest

from emulator.algorithm_routes import add_algorithm
from emulator.http_routes import add_file
from installation_kit import TOO_LARGE, Remote, declared_size, file_requests, hidden_entries, said, zip_bytes
from probes import fork_child, reap
from velto.__internal.connectors import algorithm as connector
from velto.__internal.controllers.algorithm import setup
from velto.__internal.utils import http


def install_code(remote=None, retry=False):
    return asyncio.run(setup.install_algorithm_code(connector.get_code_data("detector"), remote, retry))


def tree(folder):
    found = {}
    for root, dirs, files in os.walk(folder):
        for n in dirs:
            found[os.path.relpath(os.path.join(root, n), folder) + "/"] = None
        for n in files:
            with open(os.path.join(root, n), "rb") as f:
                found[os.path.relpath(os.path.join(root, n), folder)] = f.read()
    return found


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


class TestArchiveContents:
    def test_a_name_given_twice_is_the_last_copy(self, machine):
        """The two copies go to two jobs, the first copy at the end of the
        first job's share, the last at the start of the second's: the file
        holds the last copy whole (as Python's zipfile extracts it)."""
        filler, first, last = os.urandom(4 << 20), os.urandom(2 << 20), os.urandom(1000)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # zipfile warns about the duplicate
            archive = zip_bytes_of([("a.bin", filler), ("dup.bin", first), ("dup.bin", last), ("z.bin", filler)])
        add_algorithm(machine.platform, "detector", code=archive)
        install_code()
        assert tree(machine.algorithm("detector", "code")) == {"a.bin": filler, "dup.bin": last, "z.bin": filler}

    @pytest.mark.parametrize("holds, declared, message", [
        (50 << 20, 10, "the member 'big' holds more than the 10 bytes its header declares"),
        (40, 4_000_000_000, "the member 'big' holds 40 bytes, fewer than the 4000000000 its header declares"),
    ], ids=["longer", "shorter"])
    def test_a_member_must_hold_what_its_header_declares(self, machine, holds, declared, message):
        archive = declared_size(zip_bytes({"small.txt": b"s", "big": b"y" * holds}), "big", declared)
        add_algorithm(machine.platform, "detector", code=archive)
        with pytest.raises(zipfile.BadZipFile) as e:
            install_code()
        assert str(e.value).startswith("refused archive ") and str(e.value).endswith(message)
        TestRefusedArchives.assert_nothing_left(machine)

    @pytest.mark.parametrize("archive, reason", [case[1:] for case in TOO_LARGE], ids=[case[0] for case in TOO_LARGE])
    def test_an_archive_larger_than_the_free_space_is_refused_before_writing(self, tmp_path, archive, reason):
        """A small archive declaring large members, on a file system of 24
        MiB: refused before anything is written, the archive kept."""
        if shutil.which("unshare") is None:
            pytest.skip("needs unshare")
        folder = tmp_path / "small"
        folder.mkdir()
        source = tmp_path / "bomb.zip"
        source.write_bytes(archive())
        script = textwrap.dedent("""
            import asyncio, os, shutil, sys, types
            from velto.__internal.controllers.algorithm import setup

            folder, source = sys.argv[1], sys.argv[2]
            async def downloaded(url, destination, remote, retry):
                shutil.copyfile(source, destination)
            setup.http = types.SimpleNamespace(download_file_from_url=downloaded)
            data = types.SimpleNamespace(algorithm_name="detector", code_zip_url="http://127.0.0.1:9/x",
                                         get_installation_path=lambda: os.path.join(folder, "detector"))
            try:
                asyncio.run(setup.install_algorithm_code(data, None, False))
                print("installed")
            except OSError as e:
                print(type(e).__name__, e.errno, e)
            print(sorted(os.listdir(os.path.join(folder, "detector"))))
        """)
        env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
        command = f'mount -t tmpfs -o size=24m none "$1" && exec "$2" -c "$3" "$1" "$4"'
        done = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", command, "sh", str(folder),
                               sys.executable, script, str(source)], env=env, capture_output=True, text=True,
                              timeout=60)
        if "mount" in done.stderr and done.returncode != 0:
            pytest.skip("cannot mount a small file system here: " + done.stderr)
        assert done.returncode == 0, done.stderr
        outcome, left = done.stdout.splitlines()[-2:]  # after the installation's own lines
        assert outcome.startswith(f"OSError {errno.ENOSPC} [Errno {errno.ENOSPC}] {reason}")
        assert left == "['code.zip']"


def zip_bytes_of(members):
    """A zip archive of (name, bytes) pairs in order, names repeated as given."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in members:
            z.writestr(name, data)
    return out.getvalue()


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
    @pytest.mark.parametrize("archive, message", [
        (zip_bytes({"ok.txt": b"fine", "/etc/velto-test": b"x"}), "the member '/etc/velto-test' has an absolute name"),
        (zip_bytes({"ok.txt": b"fine", "../escaped.txt": b"x"}), "the member '../escaped.txt' has a \"..\" part"),
        (zip_bytes({"a/../../escaped.txt": b"x"}), "the member 'a/../../escaped.txt' has a \"..\" part"),
        (symlink_archive(), "the member 'link' has a link"),
    ])
    def test_unsafe_members(self, machine, archive, message):
        add_algorithm(machine.platform, "detector", code=archive)
        with pytest.raises(zipfile.BadZipFile) as e:
            install_code()
        assert str(e.value).startswith("refused archive ") and str(e.value).endswith(message)
        self.assert_nothing_left(machine)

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
        assert not (installation.parent / "escaped.txt").exists()
        assert not os.path.exists("/etc/velto-test")
