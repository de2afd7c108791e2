"""Mirror the Python files of a package tree into a stage folder as links."""
import os
import sys

src, dst = (os.path.abspath(p) for p in sys.argv[1:3])
for root, dirs, files in os.walk(src):
    dirs[:] = [d for d in dirs if d != "__pycache__"]
    rel = os.path.relpath(root, src)
    os.makedirs(os.path.join(dst, rel), exist_ok=True)
    for name in files:
        if not name.endswith(".py"):
            continue
        target = os.path.join(root, name)
        link = os.path.join(dst, rel, name)
        if os.path.islink(link) and os.readlink(link) == target:
            continue
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(target, link)
