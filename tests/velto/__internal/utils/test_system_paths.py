"""Paths, links, ownership and the loading of algorithm code."""
import importlib
import json
import os
import sys
import uuid

import pytest

from velto.__internal.utils import system

UID = 4321
GID = 8765

needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="changing owners needs root")


def owner(path):
    st = os.stat(path)
    return st.st_uid, st.st_gid


# ------------------------------------------------------------ ownership --


@pytest.fixture
def tree(tmp_path):
    """top/ with a file, a sub-folder tree, a link to an outside folder and a
    link to a file; everything owned by root."""
    top = tmp_path / "top"
    (top / "a" / "b").mkdir(parents=True)
    (top / "f.txt").write_text("f")
    (top / "a" / "x.txt").write_text("x")
    (top / "a" / "b" / "y.txt").write_text("y")
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "inner.txt").write_text("i")
    os.symlink(outside, top / "to_outside")
    os.symlink(top / "f.txt", top / "to_file")
    return top


@needs_root
class TestChown:
    def test_recursive_changes_the_tree_and_link_targets_only(self, tree):
        from velto.__internal.utils import system
        system.chown(str(tree), UID, recursive=True)
        for rel in ["", "a", "a/b", "f.txt", "a/x.txt", "a/b/y.txt", "to_outside"]:
            assert owner(tree / rel) == (UID, UID), rel
        assert owner(tree.parent / "outside" / "inner.txt") == (0, 0)
        assert os.lstat(tree / "to_file").st_uid == 0  # the link itself is never changed

    def test_a_folder_link_as_the_path_is_entered(self, tree):
        from velto.__internal.utils import system
        system.chown(str(tree / "to_outside"), UID, GID, recursive=True)
        assert owner(tree.parent / "outside" / "inner.txt") == (UID, GID)

    def test_user_none_changes_only_the_group(self, tree):
        from velto.__internal.utils import system
        system.chown(tree / "f.txt", None, GID)
        assert owner(tree / "f.txt") == (0, GID)

    def test_names_are_looked_up(self, tree):
        from velto.__internal.utils import system
        system.chown(str(tree / "f.txt"), "daemon", "daemon")
        import grp
        import pwd
        assert owner(tree / "f.txt") == (pwd.getpwnam("daemon").pw_uid, grp.getgrnam("daemon").gr_gid)
        with pytest.raises(LookupError, match="no such user"):
            system.chown(str(tree / "f.txt"), "no-such-user-here")
        with pytest.raises(LookupError, match="no such group"):
            system.chown(str(tree / "f.txt"), UID, "no-such-group-here")

    @pytest.mark.parametrize("user, group, error", [
        ("root\0daemon", None, ValueError),   # never the user before the NUL
        (UID, "root\0x", ValueError),
        (UID, 3.5, TypeError),
        (UID, b"daemon", TypeError),
    ])
    def test_names_that_the_databases_refuse(self, tree, user, group, error):
        from velto.__internal.utils import system
        os.chown(tree / "f.txt", UID, UID)
        with pytest.raises(error):
            system.chown(str(tree / "f.txt"), user, group)
        assert owner(tree / "f.txt") == (UID, UID)

    def test_an_error_of_the_file_test_reaches_the_caller(self, tree, monkeypatch):
        from velto.__internal.utils import system

        class Unjudgeable:
            def __bool__(self):
                raise RuntimeError("cannot tell")

        class Info:
            @staticmethod
            def file_exists(path):
                return Unjudgeable()
        monkeypatch.setattr(system, "io_info", Info)
        with pytest.raises(RuntimeError, match="cannot tell"):
            system.chown(str(tree), UID, recursive=True)
        assert owner(tree) == (0, 0)

    def test_recursive_on_a_file_makes_one_change(self, tree, monkeypatch):
        from velto.__internal.utils import system
        asked = []

        class Info:
            @staticmethod
            def file_exists(path):
                asked.append(path)
                return True
        monkeypatch.setattr(system, "io_info", Info)
        system.chown(str(tree), UID, recursive=True)
        assert asked == [str(tree)]
        assert owner(tree) == (UID, UID) and owner(tree / "f.txt") == (0, 0)
        asked.clear()
        system.chown(str(tree / "a"), UID)
        assert asked == []  # not recursive: existence is not asked

    @pytest.mark.parametrize("recursive", [False, True])
    def test_a_missing_path(self, tmp_path, recursive):
        from velto.__internal.utils import system
        missing = str(tmp_path / "missing")
        if recursive:
            system.chown(missing, "no-such-user-here", recursive=True)  # nothing changed, nothing raised
            system.chown(missing, None, recursive=True)
        else:
            with pytest.raises(FileNotFoundError):
                system.chown(missing, UID)

    def test_both_none_is_a_value_error(self, tree):
        from velto.__internal.utils import system
        with pytest.raises(ValueError):
            system.chown(str(tree), None)
        assert owner(tree) == (0, 0)

    def test_a_dangling_link_ends_the_walk_with_an_os_error(self, tree):
        from velto.__internal.utils import system
        dangling = tree / "a" / "dangling"
        os.symlink(tree / "gone", dangling)
        with pytest.raises(FileNotFoundError) as info:
            system.chown(str(tree), UID, recursive=True)
        assert info.value.filename == str(dangling)
        # Folders are changed before the entries of their listing.
        assert owner(tree) == (UID, UID) and owner(tree / "a") == (UID, UID)
        assert owner(tree / "a" / "b" / "y.txt") == (0, 0)


# --------------------------------------------------------- hiding folders --


@pytest.mark.parametrize("os_name, expected", [
    ("Linux", []),
    ("Darwin", [["chflags", "hidden", "{path}"]]),
    ("Windows", [["attrib", "+h", "{path}"]]),
])
def test_hide_folder(fake_path, tmp_path, monkeypatch, os_name, expected):
    log = tmp_path / "started.jsonl"
    monkeypatch.setenv("FAKE_PROGRAM_LOG", str(log))
    monkeypatch.setenv("FAKE_EXIT", "1")
    monkeypatch.setattr(system, "get_os_name", lambda: os_name)
    folder = tmp_path / "my folder; rm -rf 'x' \"y\""
    system.hide_folder(folder)
    started = [json.loads(line) for line in log.read_text().splitlines()] if log.exists() else []
    assert started == [[a.format(path=str(folder)) for a in argv] for argv in expected]
    monkeypatch.setenv("PATH", "/nonexistent")
    system.hide_folder(folder)  # a program that cannot start raises nothing


# ------------------------------------------------------ paths, links, files --


@pytest.mark.parametrize("parts, joined", [
    (("a", "b", "c"), "a/b/c"),
    (("a/", "b"), "a/b"),
    (("a", "/b"), "/b"),
    (("a", ""), "a/"),
    (("a",), "a"),
])
def test_join_paths(parts, joined):
    assert system.join_paths(*parts) == joined


@pytest.mark.parametrize("parts", [(), ("a", 3)])
def test_join_paths_type_errors(parts):
    with pytest.raises(TypeError):
        system.join_paths(*parts)


class TestLinksAndFiles:
    @pytest.mark.parametrize("create", ["create_file_symlink", "create_folder_symlink"])
    def test_links_store_their_source_unchanged(self, tmp_path, create):
        from velto.__internal.utils import system
        (tmp_path / "target").mkdir()
        link = tmp_path / "link"
        getattr(system, create)("target", str(link))
        assert os.readlink(link) == "target" and os.path.isdir(link)
        getattr(system, create)(source="nowhere/x", destination=str(tmp_path / "dangling"))
        assert os.readlink(tmp_path / "dangling") == "nowhere/x"

    def test_an_existing_destination_is_left_untouched(self, tmp_path):
        from velto.__internal.utils import system
        dest = tmp_path / "dest"
        dest.write_text("keep")
        with pytest.raises(FileExistsError):
            system.create_file_symlink("target", str(dest))
        assert dest.read_text() == "keep" and not dest.is_symlink()
        with pytest.raises(FileNotFoundError):
            system.create_file_symlink("target", str(tmp_path / "no" / "dest"))

    def test_delete_file(self, tmp_path):
        from velto.__internal.utils import system
        target = tmp_path / "target.txt"
        target.write_text("t")
        link = tmp_path / "link"
        os.symlink(target, link)
        system.delete_file(str(link))
        assert not os.path.lexists(link) and target.exists()
        system.delete_file(target)
        assert not target.exists()
        with pytest.raises(FileNotFoundError):
            system.delete_file(str(target))
        with pytest.raises(IsADirectoryError):
            system.delete_file(str(tmp_path))
        assert tmp_path.is_dir()


@pytest.mark.parametrize("home", ["/tmp/somewhere/", "/tmp/elsewhere", None])
def test_get_home_path(monkeypatch, home):
    import pwd
    if home is None:
        monkeypatch.delenv("HOME", raising=False)
        expected = pwd.getpwuid(os.getuid()).pw_dir.rstrip("/") or "/"
    else:
        monkeypatch.setenv("HOME", home)
        expected = home.rstrip("/")
    assert system.get_home_path() == expected


@pytest.mark.parametrize("relative, tail", [("~/x", "~/x"), ("a//b/./c/../d/", "a/b/d"), (".", "")])
def test_get_absolute_path(tmp_path, monkeypatch, relative, tail):
    monkeypatch.chdir(tmp_path)
    assert system.get_absolute_path(relative) == os.path.join(str(tmp_path), tail).rstrip("/")
    assert system.get_absolute_path("/x/../y") == "/y"


@pytest.mark.parametrize("url, name", [
    ("https://example.test/files/model.pt?token=abc#frag", "model.pt"),
    ("https://example.test/files/", ""),
    ("https://example.test", ""),
    ("http://example.test/a/b%20c.zip;type=a", "b%20c.zip"),
    ("s3://bucket/key/weights.bin", "weights.bin"),
])
def test_get_filename_from_url(url, name):
    assert system.get_filename_from_url(url) == name


# ------------------------------------------------------------ code loading --


@pytest.fixture
def code(tmp_path, monkeypatch):
    """A folder of algorithm code with unique module names; the interpreter's
    search path, PATH and module table are restored afterwards."""
    prefix = "velto_code_" + uuid.uuid4().hex[:8]
    folder = tmp_path / "code"
    folder.mkdir()
    runs = tmp_path / "runs.txt"
    runs.write_text("")

    def module(name, body=""):
        path = folder / (name.replace(".", "/") + ".py")
        path.parent.mkdir(parents=True, exist_ok=True)
        ran = name[:-len(".__init__")] if name.endswith(".__init__") else name
        path.write_text(f"open({str(runs)!r}, 'a').write({ran!r} + '\\n')\n" + body)

    names = {key: f"{prefix}_{key}" for key in ("model", "plain", "pkg", "broken", "failing")}
    module(names["model"], "class Model:\n    pass\nVALUE = 1\n")
    module(names["plain"])
    module(names["pkg"] + ".__init__")
    module(names["pkg"] + ".inner", "X = 1\n")
    module(names["pkg"] + ".sub.__init__")
    module(names["pkg"] + ".sub.deep")
    module(names["broken"] + ".__init__", "import no_such_module_velto_test\n")
    module(names["broken"] + ".hidden")

    monkeypatch.setattr(sys, "path", list(sys.path))
    monkeypatch.setenv("PATH", os.environ.get("PATH", ""))
    before = set(sys.modules)
    yield type("Code", (), {"folder": str(folder), "names": names, "module": staticmethod(module),
                            "runs": lambda self=None: runs.read_text().split()})()
    for name in set(sys.modules) - before:
        del sys.modules[name]
    importlib.invalidate_caches()


class TestCodeLoading:
    def test_load_twice_and_unload_once(self, code):
        from velto.__internal.utils import system
        first = sys.path[0]
        system.load_code_path(code.folder)
        system.load_code_path(code_path=code.folder)
        assert sys.path[:3] == [first, code.folder, code.folder]
        assert os.environ["PATH"].endswith(f"{os.pathsep}{code.folder}{os.pathsep}{code.folder}")
        system.unload_code_path(code.folder)
        assert sys.path.count(code.folder) == 1
        assert os.environ["PATH"].endswith(f"{os.pathsep}{code.folder}{os.pathsep}{code.folder}")

    def test_load_without_path_fails_after_the_search_path_step(self, code, monkeypatch):
        from velto.__internal.utils import system
        monkeypatch.delenv("PATH")
        with pytest.raises(KeyError):
            system.load_code_path(code.folder)
        assert sys.path[1] == code.folder

    def test_import_class_runs_a_module_once(self, code):
        from velto.__internal.utils import system
        system.load_code_path(code.folder)
        name = code.names["model"]
        model = system.import_class(name, "Model")
        assert model.__name__ == "Model" and model is sys.modules[name].Model
        assert system.import_class(module=name, class_name="VALUE") == 1
        assert code.runs() == [name]

    @pytest.mark.parametrize("module, attribute, error", [
        ("velto_no_such_module_anywhere", "X", ModuleNotFoundError),
        (".relative", "X", TypeError),
        ("model", "Missing", AttributeError),
        ("broken", "X", ModuleNotFoundError),
    ])
    def test_import_class_errors(self, code, module, attribute, error):
        from velto.__internal.utils import system
        system.load_code_path(code.folder)
        with pytest.raises(error):
            system.import_class(code.names.get(module, module), attribute)

    def test_unload_empties_and_forgets_loaded_modules(self, code):
        from velto.__internal.utils import system
        n = code.names
        system.load_code_path(code.folder)
        held = system.import_class(n["model"], "Model") and sys.modules[n["model"]]
        importlib.import_module(n["pkg"] + ".inner")
        system.unload_code_path(code.folder)
        assert not hasattr(held, "Model") and not hasattr(held, "__name__")
        for name in (n["model"], n["pkg"], n["pkg"] + ".inner", n["pkg"] + ".sub", n["pkg"] + ".sub.deep"):
            assert name not in sys.modules
        # The plain module was never imported; the packages were, by the walk;
        # the broken package's import failed, so it was not looked into.
        runs = code.runs()
        assert n["plain"] not in runs and n["broken"] + ".hidden" not in runs
        assert runs.count(n["pkg"] + ".sub") == 1 and n["pkg"] + ".sub.deep" not in runs
        assert code.folder not in sys.path

    def test_after_an_unload_an_import_runs_the_module_anew(self, code):
        from velto.__internal.utils import system
        system.load_code_path(code.folder)
        system.import_class(code.names["model"], "Model")
        system.unload_code_path(code.folder)
        system.load_code_path(code.folder)
        importlib.invalidate_caches()
        system.import_class(code.names["model"], "Model")
        assert code.runs().count(code.names["model"]) == 2

    def test_unloading_a_folder_never_loaded(self, code):
        from velto.__internal.utils import system
        sys.path.insert(0, code.folder)
        importlib.import_module(code.names["model"])
        sys.path.remove(code.folder)
        path_before = list(sys.path)
        system.unload_code_path(code.folder)
        assert code.names["model"] not in sys.modules
        assert sys.path == path_before

    def test_a_package_that_fails_otherwise_ends_the_unload(self, code):
        from velto.__internal.utils import system
        n = code.names
        code.module(n["failing"] + ".__init__", "raise RuntimeError('bad package')\n")
        system.load_code_path(code.folder)
        importlib.import_module(n["model"])
        importlib.import_module(n["plain"])
        with pytest.raises(RuntimeError, match="bad package"):
            system.unload_code_path(code.folder)
        assert n["model"] in sys.modules and code.folder in sys.path

    def test_a_missing_folder_only_leaves_the_search_path(self, code, tmp_path):
        from velto.__internal.utils import system
        missing = str(tmp_path / "missing")
        system.load_code_path(missing)
        system.unload_code_path(missing)
        assert missing not in sys.path
