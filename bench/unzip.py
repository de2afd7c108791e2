"""Code-archive extraction of the setup module against Python's
zipfile.ZipFile.extractall, on a 200 MB archive of 2,000 files.

The module extracts through its own installation step: the archive lies
complete where the installation downloads it, so the step's download ends
with one ranged request to a local server (answered "nothing left"), then
the archive is extracted into the code folder and deleted.

    PYTHONPATH=<build>/stage python3 bench/unzip.py
The two sides take turns over the rounds (BENCH_ROUNDS, at least 5), the
side that starts changing every round.  Last line: ratio = the median over
the rounds of velto time / zipfile time.
"""
import asyncio
import contextlib
import hashlib
import io
import os
import shutil
import sys
import tempfile
import time
import zipfile

import _paths  # noqa: F401  (puts the repository on the path)
import _rounds

FILES = 2000
SIZE = 200 << 20


def make_archive(path):
    """Files of half random bytes and half text, deflated: about what code
    archives with data files hold."""
    per_file = SIZE // FILES
    text = (b"def forward(self, x):\n    return self.head(self.backbone(x))  # layer %d\n" * 2000)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
        for i in range(FILES):
            body = os.urandom(per_file // 2) + text[: per_file - per_file // 2]
            z.writestr(f"package{i % 20}/module{i // 20}/file{i}.bin", body)


def digest(folder):
    h = hashlib.sha256()
    for root, dirs, files in sorted(os.walk(folder)):
        dirs.sort()
        for name in sorted(files):
            p = os.path.join(root, name)
            h.update(os.path.relpath(p, folder).encode())
            with open(p, "rb") as f:
                h.update(f.read())
    return h.hexdigest()


class Record:
    """The code record of the benchmark's algorithm."""

    algorithm_name = "bench"

    def __init__(self, url, folder):
        self.code_zip_url = url
        self.folder = folder

    def get_installation_path(self):
        return self.folder


def main():
    from emulator import Platform
    from emulator.http_routes import add_file
    from velto.__internal.controllers.algorithm import setup

    with tempfile.TemporaryDirectory(dir=os.path.dirname(os.path.abspath(__file__))) as tmp, Platform() as platform:
        archive = os.path.join(tmp, "source.zip")
        make_archive(archive)
        with open(archive, "rb") as f:
            url = add_file(platform, "code.zip", f.read())
        installation = os.path.join(tmp, "installation")
        os.makedirs(installation)
        record = Record(url, installation)
        code = os.path.join(installation, "code")

        def run_velto():
            os.link(archive, os.path.join(installation, "code.zip"))  # the complete download
            with contextlib.redirect_stdout(io.StringIO()):
                started = time.perf_counter()
                asyncio.run(setup.install_algorithm_code(record, None, False))
                return time.perf_counter() - started

        def run_zipfile():
            started = time.perf_counter()
            with zipfile.ZipFile(archive) as z:
                z.extractall(code)
            return time.perf_counter() - started

        digests = set()

        def checked(run):
            elapsed = run()
            digests.add(digest(code))
            shutil.rmtree(code)
            return elapsed

        rounds = _rounds.Rounds()
        for _ in rounds:
            rounds.run(velto=lambda: checked(run_velto), other=lambda: checked(run_zipfile))
        assert len(digests) == 1, "the two extractions differ"
        assert not os.path.exists(os.path.join(installation, "code.zip"))

    print(f"archive: {FILES} files, {SIZE >> 20} MB, {os.cpu_count()} CPUs")
    rounds.report("velto install_algorithm_code extraction", "zipfile ZipFile.extractall")
    print(f"ratio: {rounds.ratio():.3f}")


if __name__ == "__main__":
    sys.exit(main())
