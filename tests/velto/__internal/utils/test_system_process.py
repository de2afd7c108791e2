"""Shell commands, child programs and package installation (fake programs only)."""
import asyncio
import json
import os
import subprocess
import sys

import pytest

from velto.__internal.utils import system

FAKES = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))), "fakes")
TRICKY = "a b; echo 'x' \"y\" && $(true)"


@pytest.fixture
def programs(fake_path, tmp_path, monkeypatch):
    """PATH with only the fake programs (no real cloud command line can be
    reached); returns a reader of the programs started so far."""
    log = tmp_path / "started.jsonl"
    monkeypatch.setenv("FAKE_PROGRAM_LOG", str(log))
    monkeypatch.delenv("FAKE_EXIT", raising=False)

    def started():
        return [json.loads(line) for line in log.read_text().splitlines()] if log.exists() else []
    return started


@pytest.fixture
def fake_interpreter(programs, monkeypatch):
    """The interpreter's executable is the fake recorder named "python"."""
    monkeypatch.setattr(sys, "executable", os.path.join(FAKES, "python"))
    return programs


# ------------------------------------------------------------ programs --


@pytest.mark.parametrize("name, found", [
    ("python3", True),
    ("no-such-program-here", False),
    ("folder", False),
    ("", False),
])
def test_program_exists_on_the_search_path(programs, tmp_path, monkeypatch, name, found):
    folder_dir = tmp_path / "dirs"
    (folder_dir / "folder").mkdir(parents=True)
    monkeypatch.setenv("PATH", f"{folder_dir}:{os.environ['PATH']}")
    assert system.program_exists(name) is found


def test_program_exists_with_a_folder_part_and_an_empty_path(programs, tmp_path, monkeypatch):
    plain = tmp_path / "plain.txt"
    plain.write_text("x")
    assert system.program_exists(os.path.join(FAKES, "gcloud")) is True
    assert system.program_exists(str(plain)) is False
    assert system.program_exists(str(tmp_path)) is False
    monkeypatch.setenv("PATH", "")
    assert system.program_exists("python3") is False


class TestRunCommands:
    def test_commands_run_in_order_through_the_shell(self, tmp_path):
        from velto.__internal.utils import system
        out = tmp_path / "out.txt"
        system.run_commands([f"echo one > '{out}'; exit 3", f"echo two >> '{out}' && echo three >> '{out}'"])
        assert out.read_text().split() == ["one", "two", "three"]

    def test_empty_list_and_a_non_string(self, tmp_path):
        from velto.__internal.utils import system
        system.run_commands([])
        out = tmp_path / "out.txt"
        with pytest.raises(TypeError):
            system.run_commands([f"echo ran > '{out}'", 42, f"echo after >> '{out}'"])
        assert out.read_text() == "ran\n"


class TestChildArguments:
    @pytest.mark.parametrize("call", [
        lambda system, marker: system.run_commands([f"echo a\0; touch '{marker}'"]),
        lambda system, marker: system.pip_install(f"ok a\0{marker}"),
        lambda system, marker: system.hide_folder(f"{marker}\0x"),
    ])
    def test_an_argument_with_a_nul_starts_nothing(self, fake_interpreter, monkeypatch, tmp_path, call):
        # Cut short at the NUL, the argument would name something else.
        from velto.__internal.utils import system
        monkeypatch.setattr(system, "get_os_name", lambda: "Darwin")
        marker = tmp_path / "marker"
        with pytest.raises(ValueError, match="embedded null byte"):
            call(system, marker)
        assert fake_interpreter() == [] and not marker.exists()

    def test_children_inherit_only_the_standard_streams(self, tmp_path):
        from velto.__internal.utils import system
        read_end, write_end = os.pipe()
        try:
            os.set_inheritable(write_end, True)
            out = tmp_path / "fds.txt"
            system.run_commands([f"if [ -e /proc/self/fd/{write_end} ]; then echo open; else echo closed; fi > '{out}'"])
            assert out.read_text() == "closed\n"
        finally:
            os.close(read_end)
            os.close(write_end)


class TestPip:
    def test_pip_install_splits_at_white_space_and_prints_two_blank_lines(self, fake_interpreter, capfd, monkeypatch):
        from velto.__internal.utils import system
        monkeypatch.setenv("FAKE_EXIT", "1")
        system.pip_install("numpy==1.0  a;b\t'c d'")
        assert fake_interpreter() == [["python", "-m", "pip", "install", "numpy==1.0", "a;b", "'c", "d'"]]
        out, err = capfd.readouterr()
        assert out == "\npython out\n\n"
        assert err == "python err\n"

    def test_pip_install_with_an_interpreter_that_cannot_start(self, programs, monkeypatch, capfd):
        from velto.__internal.utils import system
        monkeypatch.setattr(sys, "executable", "/nonexistent/python")
        system.pip_install("x")
        out, err = capfd.readouterr()
        assert out == "\n\n"
        assert "No such file or directory" in err and "/nonexistent/python" in err

    def test_install_packages_captures_both_streams(self, fake_interpreter, tmp_path):
        from velto.__internal.utils import system
        path = str(tmp_path / TRICKY)
        result = asyncio.run(system.install_packages(path))
        assert result == (b"python out\n", b"python err\n")
        assert fake_interpreter() == [["python", "-m", "pip", "install", "-r", path]]

    def test_install_package_list_passes_each_element_whole(self, fake_interpreter, monkeypatch):
        from velto.__internal.utils import system
        monkeypatch.setenv("FAKE_EXIT", "2")
        packages = ["a b", "c;d", "'e'", TRICKY]
        result = asyncio.run(system.install_package_list(packages))
        assert result == (b"python out\n", b"python err\n")
        assert fake_interpreter() == [["python", "-m", "pip", "install", *packages]]

    def test_install_package_list_rejects_a_non_string_before_starting(self, fake_interpreter):
        from velto.__internal.utils import system
        with pytest.raises(TypeError):
            asyncio.run(system.install_package_list(["ok", 3]))
        assert fake_interpreter() == []

    def test_an_installer_that_cannot_start_is_reported_in_stderr(self, programs, monkeypatch):
        from velto.__internal.utils import system
        monkeypatch.setattr(sys, "executable", "/nonexistent/python")
        out, err = asyncio.run(system.install_package_list(["x"]))
        assert out == b"" and b"No such file or directory" in err

    def test_the_loop_runs_while_the_installer_does(self, fake_interpreter, monkeypatch):
        from velto.__internal.utils import system
        monkeypatch.setenv("FAKE_SLEEP", "0.3")

        async def main():
            ticks = 0
            task = asyncio.ensure_future(system.install_package_list(["x"]))
            while not task.done():
                ticks += 1
                await asyncio.sleep(0.01)
            return ticks, task.result()
        ticks, result = asyncio.run(main())
        assert ticks > 3 and result[0] == b"python out\n"

    def test_a_missing_requirements_file_with_the_real_installer(self, tmp_path):
        from velto.__internal.utils import system
        missing = str(tmp_path / "missing.txt")
        out, err = asyncio.run(system.install_packages(missing))
        assert isinstance(out, bytes) and b"missing.txt" in err
        with pytest.raises(subprocess.CalledProcessError) as info:
            system.uninstall_packages(missing)
        assert info.value.returncode != 0
        assert info.value.cmd == [sys.executable, "-m", "pip", "uninstall", "-r", missing, "-y"]

    def test_uninstall_packages(self, fake_interpreter, monkeypatch, tmp_path):
        from velto.__internal.utils import system
        path = str(tmp_path / TRICKY)
        system.uninstall_packages(path)
        monkeypatch.setenv("FAKE_EXIT", "3")
        with pytest.raises(subprocess.CalledProcessError) as info:
            system.uninstall_packages(requirements_path=path)
        assert info.value.returncode == 3
        assert fake_interpreter() == [["python", "-m", "pip", "uninstall", "-r", path, "-y"]] * 2

    def test_uninstall_with_an_interpreter_that_cannot_start(self, programs, monkeypatch):
        from velto.__internal.utils import system
        monkeypatch.setattr(sys, "executable", "/nonexistent/python")
        with pytest.raises(FileNotFoundError):
            system.uninstall_packages("r.txt")


class TestCloudMachine:
    def test_delete_runs_the_cloud_command_line(self, programs, monkeypatch):
        from velto.__internal.utils import system
        monkeypatch.setenv("GCLOUD_VM_NAME", TRICKY)
        monkeypatch.setenv("GCLOUD_VM_ZONE", "europe-west4-a")
        system.delete_gcloud_vm()
        assert programs() == [["gcloud", "--quiet", "compute", "instances", "delete", TRICKY, "--zone=europe-west4-a"]]

    @pytest.mark.parametrize("present, missing", [((), "GCLOUD_VM_NAME"),
                                                  (("GCLOUD_VM_NAME",), "GCLOUD_VM_ZONE"),
                                                  (("GCLOUD_VM_ZONE",), "GCLOUD_VM_NAME")])
    def test_a_missing_variable_starts_nothing(self, programs, monkeypatch, present, missing):
        from velto.__internal.utils import system
        for name in ("GCLOUD_VM_NAME", "GCLOUD_VM_ZONE"):
            monkeypatch.delenv(name, raising=False)
        for name in present:
            monkeypatch.setenv(name, "x")
        with pytest.raises(KeyError) as info:
            system.delete_gcloud_vm()
        assert info.value.args == (missing,)
        assert programs() == []

    def test_a_cloud_command_line_that_cannot_start_raises_nothing(self, programs, monkeypatch, capfd):
        from velto.__internal.utils import system
        monkeypatch.setenv("GCLOUD_VM_NAME", "vm")
        monkeypatch.setenv("GCLOUD_VM_ZONE", "zone")
        monkeypatch.setenv("PATH", "/nonexistent")
        system.delete_gcloud_vm()
        assert "gcloud" in capfd.readouterr().err


@pytest.mark.parametrize("os_name, priviliged, expected", [
    ("Linux", False, [["{name}"]]),
    ("Linux", True, [["sudo", "{path}"]]),
    ("Windows", False, [["{name}"]]),
    ("Windows", True, [["{name}"]]),
    ("Darwin", False, [["open", "{path}"]]),
    ("Darwin", True, [["sudo", "open", "{path}"]]),
    ("SunOS", True, []),
    ("SunOS", False, []),
])
def test_run_executable_file(programs, monkeypatch, tmp_path, os_name, priviliged, expected):
    monkeypatch.setattr(system, "get_os_name", lambda: os_name)
    name = "tool; rm -rf 'x' $(y)"
    path = tmp_path / name
    os.symlink(os.path.join(FAKES, "recorder"), path)
    system.run_executable_file(str(path), priviliged)
    want = [[a.format(name=name, path=str(path)) for a in argv] for argv in expected]
    assert programs() == want
    if not expected:
        system.run_executable_file(None, priviliged)  # nothing runs, so the path is not even read
