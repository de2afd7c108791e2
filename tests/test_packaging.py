"""velto as a user installs it: the wheel of this tree, installed into a fresh
virtual environment with nothing else in it, must bring every dependency it
needs (the declared ranges must admit the tested versions, which
requirements-dev.txt pins) and import every one of its modules."""
import os
import re
import subprocess
import sys
import venv

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def extension_modules():
    names = []
    for folder, _, files in os.walk(os.path.join(ROOT, "src", "velto")):
        if "CMakeLists.txt" in files:
            with open(os.path.join(folder, "CMakeLists.txt")) as f:
                names += re.findall(r"velto_add_module\(\s*([\w.]+)", f.read())
    return sorted(names)


def run(*argv, **kwargs):
    done = subprocess.run(argv, capture_output=True, text=True, **kwargs)
    assert done.returncode == 0, f"{argv[:4]} failed:\n{done.stdout[-3000:]}\n{done.stderr[-3000:]}"
    return done


@pytest.mark.timeout(900)
def test_the_wheel_installs_into_a_fresh_environment_and_imports_every_module(tmp_path):
    modules = extension_modules()
    # The fourteen modules and the private core they share.
    assert len(modules) == 15 and "velto.__internal._core" in modules, modules

    # The same build settings as the set-up script, so the build folder is
    # reused as it is.
    run(sys.executable, "-m", "pip", "wheel", "-q", "--disable-pip-version-check", "--no-build-isolation",
        "--no-deps", "--config-settings=build-dir=build/wheel",
        "--config-settings=cmake.define.VELTO_TEST_MODULES=ON", "-w", str(tmp_path / "dist"), ROOT, cwd=ROOT)
    (wheel,) = (tmp_path / "dist").glob("velto-*.whl")

    env_dir = tmp_path / "env"
    venv.create(env_dir, with_pip=True)
    python = str(env_dir / "bin" / "python")
    run(python, "-m", "pip", "install", "-q", "--disable-pip-version-check", "--no-compile",
        "-c", os.path.join(ROOT, "requirements-dev.txt"), f"{wheel}[ocr]")

    home = tmp_path / "home"
    home.mkdir()
    script = "import importlib, sys\nfor name in sys.argv[1:]:\n    importlib.import_module(name)\nprint('imported', len(sys.argv) - 1)\n"
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}
    env["VELTO_HOME"] = str(home)
    done = run(python, "-c", script, *modules, cwd=str(tmp_path), env=env)
    assert done.stdout.strip() == f"imported {len(modules)}"

    # The worker tasks' decode helper is installed beside them, and both
    # decode helpers serve from the installed package.
    done = run(python, "-c", DECODES, cwd=str(tmp_path), env=env)
    assert done.stdout.split("\n")[:2] == ["ok (4, 5, 3)", "ok (4, 5, 3)"], done.stdout


DECODES = """
import asyncio, os, cv2, numpy as np
from velto.__internal import _core
from velto.computer_vision.object_detection import tasks
from velto.computer_vision.object_detection.utils import url_image
decoder = os.path.join(os.path.dirname(tasks.__file__), "image_decoder")
png = cv2.imencode(".png", np.zeros((4, 5, 3), np.uint8))[1].tobytes()

async def main():
    for helper in ([decoder], url_image._helper_command()):
        status, image = await _core._decode_image(png, 100, cv2.IMREAD_COLOR, helper)
        print(status, image.shape if status == "ok" else image)

asyncio.run(main())
"""
