"""Makes the test-only modules of the local build importable by benchmarks."""
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
for sub in ("build/wheel/testmods",):
    path = os.path.join(ROOT, sub)
    if os.path.isdir(path) and path not in sys.path:
        sys.path.insert(0, path)
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)
