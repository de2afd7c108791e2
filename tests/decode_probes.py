"""What the tests of the bounded decode share: the peak memory of a
process and of those below it (for scripts run in a process of their own),
running such a script, the worker's decode helper, small images."""
import json
import os
import subprocess
import sys

import cv2
import numpy as np

from probes import BELOW

MB = 1024 * 1024

# The peak memory of this process and of its children (live: VmHWM of each
# process below it; reaped: RUSAGE_CHILDREN), in bytes, for the scripts run
# with run_measured.
PEAKS = r"""
import json, os, resource
""" + BELOW + r"""

def hwm(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0

def peaks():
    own = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    reaped = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024
    live = max([hwm(p) for p in below(os.getpid())], default=0)
    return own, max(reaped, live)

def report(outcome, before):
    after = peaks()
    print(json.dumps({"outcome": outcome, "caller": after[0] - before[0], "helpers": after[1] - before[1],
                      "helper_peak": after[1]}))
"""

# For those scripts: the worker's tasks on a device, with an algorithm that
# answers the shape of the image it gets, the input folder argv[2] and the
# bound argv[3], after a `detect` of warm.png there (its helper started).
DETECTING = r"""
import os, sys
from velto.computer_vision.object_detection import tasks

class Algorithm:
    def set_logger(self, logger): pass
    def load_weights(self, weights, device=None): pass
    def to_cpu(self): pass
    def detect(self, image): return ["decoded", list(image.shape)]

tasks.INPUT_FOLDER = sys.argv[2] + "/"
tasks.MAX_IMAGE_PIXELS = int(sys.argv[3])
tasks.deploy(Algorithm()); tasks.load_weights("w", "cpu"); tasks.to_cpu()
tasks.detect("warm.png")
"""


def run_measured(script, *args, env=None, cwd=None):
    """Runs `script` in a new interpreter with `args`; the JSON of its last
    line of output."""
    out = subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True, text=True,
                         timeout=300, env=env, cwd=cwd)
    assert out.returncode == 0, out.stderr[-3000:]
    return json.loads(out.stdout.splitlines()[-1])


def worker_decoder():
    from velto.computer_vision.object_detection import tasks

    return os.path.join(os.path.dirname(tasks.__file__), "image_decoder")


def small_png():
    return cv2.imencode(".png", np.full((8, 8, 3), 50, np.uint8))[1].tobytes()


def noise(height, width, seed=3):
    return np.random.default_rng(seed).integers(0, 256, (height, width, 3), np.uint8)
