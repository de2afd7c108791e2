"""Code archives: downloaded, resumed, checked member by member and extracted
(several jobs at once for a large archive) into the code folder, which
exists only once complete."""
import asyncio
import hashlib
import io
import os
import time
import types
import zipfile

import pytest

from emulator.algorithm_routes import add_algorithm
from installation_kit import Remote, file_requests, hidden_entries, said, zip_bytes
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
        staging = machine.algorithm("detector", ".code.extracting")

        async def downloaded(url, destination, remote, retry):
            os.link(archive, destination)  # the whole archive, at once
        monkeypatch.setattr(setup, "http", types.SimpleNamespace(download_file_from_url=downloaded))

        async def main():
            task = asyncio.ensure_future(setup.install_algorithm_code(connector.get_code_data("detector"), None, False))
            while not staging.exists() and not task.done():
                await asyncio.sleep(0.001)
            task.cancel()
            try:
                await task
            except asyncio.CancelledError:
                return True
            return False

        cancelled = asyncio.run(main())
        deadline = time.monotonic() + 10
        while staging.exists() and time.monotonic() < deadline:
            time.sleep(0.01)
        assert not staging.exists()
        if cancelled:
            # the complete archive stays for the next installation, which
            # extracts it without a download
            assert not code.exists() and machine.algorithm("detector", "code.zip").exists()
        else:
            assert tree(code) == {**{f"pkg{i}/": None for i in range(5)}, **files}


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
