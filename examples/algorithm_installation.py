"""Main-job section: an algorithm installed from the local platform emulator.

Its source code comes as a zip archive, then two weight files: one plain and
one zipped (as the OCR training installs them), each with its progress bar
and its dataset configuration.  A second run finds the code and the plain
weight installed and downloads neither; the zipped weight is fetched and
extracted again, by design: its archive, which an installation looks for, is
not kept once it is extracted.  Needs a logged-in user and connectors_config
pointed at the emulator (examples/machine.py does both); run on its own, it
has the main job do both first:

    python3 examples/algorithm_installation.py
"""
import asyncio
import os
import sys
import types

if __name__ == "__main__":
    # On its own: the repository's root on the path and the stores in a
    # temporary folder (unless VELTO_HOME is set), as the main job has them.
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    from examples import machine

from emulator.algorithm_routes import add_algorithm  # noqa: E402
from emulator.training_routes import zip_bytes  # noqa: E402
from velto.__internal.controllers.algorithm import setup  # noqa: E402
from velto.__internal.data import config as data_config  # noqa: E402
from velto.__internal.data.persistance import algorithms  # noqa: E402
from velto.__internal.utils import log  # noqa: E402


def _tree(folder):
    for root, dirs, files in sorted(os.walk(folder)):
        dirs.sort()
        for name in sorted(files):
            path = os.path.join(root, name)
            yield os.path.relpath(path, data_config.system_folder), os.path.getsize(path)


async def _install_zipped_weights(args):
    # The OCR training installs its weights as zip archives: an installer
    # with zip_weights, polled as a session polls it.
    installer = setup.AlgorithmInstaller(args, zip_weights=True)
    await installer.install()
    while installer.installing:
        await asyncio.sleep(1)


def _files_served(platform):
    return len([r for r in platform.requests if r["path"].startswith("/files/")])


def run(platform):
    print()
    log.custom("==", "algorithm installation", label_color="magenta")
    code = zip_bytes({"detector/__init__.py": b"from .model import Detector\n",
                 "detector/model.py": b"class Detector:\n    pass\n" * 200,
                 "requirements.txt": b"numpy\n"})
    recogniser = zip_bytes({"model.bin": os.urandom(3 << 20), "charset.txt": "abcdefghijklmnopqrstuvwxyz".encode()})
    add_algorithm(
        platform, "detector", code=code,
        weights={("default", "coco", "default", "best"): (os.urandom(8 << 20), ["person", "car", "dog"]),
                 ("default", "lines", "exp1", "last"): (recogniser, ["text"])},
        file_options={"detector-default-coco-default-best": {"chunk_delay": 0.01},
                      "detector-default-lines-exp1-last": {"chunk_delay": 0.01}})

    asyncio.run(setup.install(types.SimpleNamespace(algorithm_name="detector", version=None, weights=["coco"])))
    asyncio.run(_install_zipped_weights(
        types.SimpleNamespace(algorithm_name="detector", version=None, weights=["lines:exp1:last"])))
    record = algorithms.get("detector")
    log.success(f"installed {record.name}: {record.field_name}/{record.subfield_name}, "
                f"labels {record.label_format}")
    subfield = os.path.join(data_config.system_folder, record.field_name, record.subfield_name)
    for path, size in _tree(subfield):
        log.info(f"  {path} ({size} bytes)")

    log.info("second run of the same installation:")
    served = _files_served(platform)
    asyncio.run(setup.install(types.SimpleNamespace(algorithm_name="detector", version=None, weights=["coco"])))
    again = _files_served(platform) - served
    if again == 0:
        log.success("found installed: the code and the coco weights (no download)")
    else:
        log.error(f"not found installed: the code and the coco weights were downloaded again ({again} downloads)")
    served = _files_served(platform)
    asyncio.run(_install_zipped_weights(
        types.SimpleNamespace(algorithm_name="detector", version=None, weights=["lines:exp1:last"])))
    again = _files_served(platform) - served
    log.info(f"fetched again: the zipped lines weights (downloads: {again}), as a zipped weight's archive is not "
             "kept once it is extracted")


if __name__ == "__main__":
    from emulator import Platform

    with Platform() as platform:
        machine.user(platform)
        run(platform)
