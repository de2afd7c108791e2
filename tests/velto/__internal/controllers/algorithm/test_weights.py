"""Weight files and the dataset configuration: the weight-specification forms, the
tree, zipped weights, what is printed and sent, the project key, and weight
files that only appear once whole."""
import asyncio
import errno
import io
import os
import time
import zipfile

import pytest
import yaml

from emulator.algorithm_routes import add_algorithm
from installation_kit import (HOSTILE, TICK, Remote, assert_outcome, file_requests, hidden_entries,
                              outcomes_on_a_small_file_system, said, zip_bytes)
from velto.__internal.connectors import algorithm as connector
from velto.__internal.controllers.algorithm import setup
from velto.__internal.utils import http

BEST, LAST, OTHER = os.urandom(40_000), os.urandom(30_000), os.urandom(20_000)
ZIPPED = zip_bytes({"model.bin": b"m" * 5000, "vocab/chars.txt": b"abc"})
LONG_MEMBER_SIZE = 256 << 20


def weights_of(platform, weights, version="default", **options):
    add_algorithm(platform, "detector", code=zip_bytes({}), weights={
        (version, *key): value for key, value in weights.items()}, **options)
    return connector.get_code_data("detector")


def install(weights, data, version="default", remote=None, zip_weights=False):
    return asyncio.run(setup.install_algorithm_weights(version, weights, data, remote, False, zip_weights))


def weight_queries(platform):
    return [dict(r["query"]) for r in platform.requests if r["path"].endswith("/weights/")]


class TestSpecifications:
    @pytest.mark.parametrize("spec, experiment, weight_type, tag", [
        ("coco", "default", "best", "default:best"),
        ("coco:exp1", "exp1", "best", "exp1:best"),
        ("coco:exp1:last", "exp1", "last", "exp1:last"),
    ])
    def test_forms(self, machine, capsys, spec, experiment, weight_type, tag):
        data = weights_of(machine.platform, {("coco", experiment, weight_type): (BEST, ["cat"])})
        remote = Remote("c1")
        install(["", spec, None], data, remote=remote)
        path = machine.algorithm("detector", "versions", "default", "training", "coco", experiment, weight_type + ".pt")
        assert path.read_bytes() == BEST
        configuration = machine.datasets / "coco" / "formats" / "yolo" / "configuration.yaml"
        assert yaml.safe_load(configuration.read_text()) == {"name": "coco", "classes": ["cat"]}
        assert said(capsys.readouterr().out) == [
            "downloading coco weights for the default version of detector:",
            f"coco {tag} weights downloaded successfully {TICK}"]
        assert remote.statuses == [("DOWNLOADING_WEIGHTS", "c1"), ("WEIGHTS_DOWNLOADED", "c1")]
        assert weight_queries(machine.platform) == [{"dataset": "coco", "experiment": experiment,
                                                     "weight_type": weight_type, "project_key": "proj-1"}]
        assert hidden_entries(machine.home) == []

    def test_existing_weight_file_is_installed(self, machine, capsys):
        data = weights_of(machine.platform, {("coco", "default", "best"): (BEST, ["cat"])})
        path = machine.algorithm("detector", "versions", "default", "training", "coco", "default", "best.pt")
        path.parent.mkdir(parents=True)
        path.write_bytes(b"mine")
        remote = Remote()
        install(["coco"], data, remote=remote)
        assert path.read_bytes() == b"mine" and remote.statuses == [] and capsys.readouterr().out == ""
        assert weight_queries(machine.platform) == []
        assert not (machine.datasets / "coco" / "formats" / "yolo" / "configuration.yaml").exists()

    def test_configuration_describes_the_last_download(self, machine):
        data = weights_of(machine.platform, {("coco", "default", "best"): (BEST, ["cat"]),
                                             ("coco", "exp1", "last"): (LAST, ["cat", "dog"])})
        install(["coco", "coco:exp1:last"], data)
        configuration = machine.datasets / "coco" / "formats" / "yolo" / "configuration.yaml"
        assert yaml.safe_load(configuration.read_text())["classes"] == ["cat", "dog"]

    @pytest.mark.parametrize("main, project, query", [
        (True, None, {}), (False, "proj-2", {}), (True, "proj-2", {"project_key": "proj-2"})])
    def test_project_key_of_the_main_account(self, machine, main, project, query):
        data = weights_of(machine.platform, {("coco", "default", "best"): (BEST, ["cat"])})
        machine.store.update_project(project)
        if not main:
            machine.store.update("token-1", "ana", False)
        install(["coco"], data)
        assert weight_queries(machine.platform) == [
            {"dataset": "coco", "experiment": "default", "weight_type": "best", **query}]

    def test_empty_version(self, machine):
        data = weights_of(machine.platform, {("coco", "default", "best"): (BEST, ["cat"])}, version="")
        install(["coco"], data, version="")
        assert machine.algorithm("detector", "versions", "training", "coco", "default", "best.pt").exists()

    def test_interrupt_during_a_status_send_skips_to_the_next(self, machine, capsys):
        data = weights_of(machine.platform, {("coco", "default", "best"): (BEST, ["cat"]),
                                             ("voc", "default", "best"): (OTHER, ["car"])})
        remote = Remote(interrupt_on="DOWNLOADING_WEIGHTS")
        install(["coco"], data, remote=remote)
        assert said(capsys.readouterr().out) == ["downloading coco weights for the default version of detector:",
                                                 "coco default:best weights download cancelled"]
        assert file_requests(machine.platform) == []


class TestZippedWeights:
    def test_extracted_and_fetched_again(self, machine):
        data = weights_of(machine.platform, {("ocr-lines", "exp1", "last"): (ZIPPED, ["a", "b"])})
        for _ in range(2):
            install(["ocr-lines:exp1:last"], data, zip_weights=True)
            folder = machine.algorithm("detector", "versions", "default", "training", "ocr-lines", "exp1", "last")
            assert sorted(os.listdir(folder)) == ["model.bin", "vocab"]
            assert (folder / "vocab" / "chars.txt").read_bytes() == b"abc"
        assert len(file_requests(machine.platform)) == 2  # the archive is gone, so it is fetched again


@pytest.fixture(scope="module")
def long_zipped():
    """A zipped weight quick to serve and long to extract: 256 MiB of zeros."""
    return zip_bytes({"model.bin": bytes(LONG_MEMBER_SIZE), "vocab/chars.txt": b"abc"})


class TestExtractionOffTheLoop:
    def test_loop_runs_and_a_cancellation_lands_while_a_weight_is_extracted(self, machine, long_zipped):
        """The loop goes on while a zipped weight is extracted, and a
        cancellation (a STOP) ends the extraction where it is: nothing stands
        at the weight's place meanwhile or afterwards, nothing hidden stays,
        and the next installation extracts the weight whole."""
        data = weights_of(machine.platform, {("ocr-lines", "exp1", "last"): (long_zipped, ["a"])})
        experiment = machine.algorithm("detector", "versions", "default", "training", "ocr-lines", "exp1")
        configuration = machine.datasets / "ocr-lines" / "formats" / "yolo" / "configuration.yaml"

        def being_extracted():
            return any((staging / "model.bin").exists() for staging in experiment.glob(".last.*"))

        async def main():
            task = asyncio.ensure_future(setup.install_algorithm_weights("default", ["ocr-lines:exp1:last"], data,
                                                                         None, False, True))
            ticks = []  # what the weight folder held at each tick that found the extraction under way
            while not task.done() and len(ticks) < 3:
                if being_extracted():
                    ticks.append(os.listdir(experiment / "last"))
                await asyncio.sleep(0.001)
            task.cancel()
            await asyncio.gather(task, return_exceptions=True)
            return ticks, task.cancelled()

        ticks, cancelled = asyncio.run(main())
        assert ticks == [[], [], []] and cancelled
        assert os.listdir(experiment / "last") == [] and not configuration.exists()
        assert hidden_entries(machine.home) == []
        install(["ocr-lines:exp1:last"], data, zip_weights=True)
        assert sorted(os.listdir(experiment / "last")) == ["model.bin", "vocab"]
        assert (experiment / "last" / "model.bin").stat().st_size == LONG_MEMBER_SIZE
        assert configuration.exists() and hidden_entries(machine.home) == []


def zipped_zeros(size):
    """A zipped weight with one member of `size` zero bytes, made without
    holding them."""
    out = io.BytesIO()
    info = zipfile.ZipInfo("model.bin")
    info.compress_type = zipfile.ZIP_DEFLATED
    with zipfile.ZipFile(out, "w") as z:
        with z.open(info, "w", force_zip64=True) as member:
            chunk = bytes(1 << 20)
            for _ in range(size >> 20):
                member.write(chunk)
    return out.getvalue()


REINSTALLED = {
    "many-files": lambda: zip_bytes({f"part{i // 1000}/w{i}.bin": b"w" for i in range(20_000)}),
    "a-large-file": lambda: zipped_zeros(1 << 30),
}


@pytest.fixture(scope="module", params=sorted(REINSTALLED))
def reinstalled(request):
    return REINSTALLED[request.param]()


async def longest_loop_gap(work):
    """Seconds of the longest gap between two ticks of a 10 ms ticker on the
    loop while `work` is awaited."""
    longest = 0.0

    async def ticker():
        nonlocal longest
        last = time.monotonic()
        while True:
            await asyncio.sleep(0.01)
            now = time.monotonic()
            longest = max(longest, now - last)
            last = now

    ticking = asyncio.ensure_future(ticker())
    await asyncio.sleep(0)  # the ticker runs before the work begins
    try:
        await work
        # A tick after the work's end: a stall at its very end counts too.
        await asyncio.sleep(0.02)
    finally:
        ticking.cancel()
    return longest


class TestReinstalledWeightOffTheLoop:
    def test_the_previous_copy_goes_off_the_loop(self, machine, reinstalled):
        """A zipped weight installed again (it always is) replaces its
        previous copy, which is removed off the loop, as is the archive once
        extracted: the loop keeps its ticks while 20,000 files, or a 1 GiB
        file, go.  (Removed on the loop, they stopped it for 170 to 800 ms
        at every reinstallation; off it, the longest gap is 10 to 40
        ms.  The shorter of two reinstallations' longest gaps counts: a
        stall of the installation's own comes every time, while one that
        the machine's other load causes now and then does not.)"""
        data = weights_of(machine.platform, {("ocr-lines", "exp1", "last"): (reinstalled, ["a"])})
        install(["ocr-lines:exp1:last"], data, zip_weights=True)
        folder = machine.algorithm("detector", "versions", "default", "training", "ocr-lines", "exp1", "last")
        gaps = []
        for _ in range(2):
            before = os.stat(folder).st_ino
            gaps.append(asyncio.run(longest_loop_gap(setup.install_algorithm_weights(
                "default", ["ocr-lines:exp1:last"], data, None, False, True))))
            assert os.stat(folder).st_ino != before  # the new copy took the place
            assert hidden_entries(machine.home) == []
        assert min(gaps) < 0.08, f"the loop stood still for {min(gaps) * 1000:.0f} ms"


class TestWholeFilesOnly:
    def test_cut_download_is_not_taken_as_installed(self, machine):
        data = weights_of(machine.platform, {("coco", "default", "best"): (BEST, ["cat"])},
                          file_options={"detector-default-coco-default-best": {"cuts": [10_000]}})
        path = machine.algorithm("detector", "versions", "default", "training", "coco", "default", "best.pt")
        with pytest.raises(http.HttpConnectionException):
            install(["coco"], data)
        assert not path.exists()
        install(["coco"], data)
        assert path.read_bytes() == BEST
        assert hidden_entries(machine.home) == []
        # the second call started afresh: a partial weight file is never resumed
        assert file_requests(machine.platform)[-1] == ("detector-default-coco-default-best", None)

    def test_size_must_match_the_record(self, machine, capsys):
        weights_of(machine.platform, {("coco", "default", "best"): (BEST, ["cat"])})
        records = machine.platform.state["algorithms"]["detector"]["weights"]
        records[("default", "coco", "default", "best")]["size"] = len(BEST) - 100  # the server sends more
        # The download refuses a file longer than the record's size.
        with pytest.raises(OSError) as caught:
            install(["coco"], connector.get_code_data("detector"))
        assert caught.value.errno == errno.EFBIG and caught.value.filename.endswith(".best.pt.download")
        assert not machine.algorithm("detector", "versions", "default", "training", "coco", "default", "best.pt").exists()
        assert hidden_entries(machine.home) == []
        assert not said(capsys.readouterr().out)[-1].endswith(TICK)


class TestOneInstallationAtATime:
    def test_two_installations_of_one_weight(self, machine):
        """The second installation waits for the first one's download
        instead of deleting its partial file, then finds the weight
        installed."""
        data = weights_of(machine.platform, {("coco", "default", "best"): (BEST, ["cat"])},
                          file_options={"detector-default-coco-default-best": {"chunk_size": 4096,
                                                                                "chunk_delay": 0.02}})
        folder = machine.algorithm("detector", "versions", "default", "training", "coco", "default")

        async def main():
            first = asyncio.ensure_future(setup.install_algorithm_weights("default", ["coco"], data, None, False,
                                                                          False))
            while not (folder.exists() and any(n.endswith(".download") for n in os.listdir(folder))):
                await asyncio.sleep(0.005)  # the first one is downloading
            await asyncio.gather(first, setup.install_algorithm_weights("default", ["coco"], data, None, False,
                                                                        False))

        asyncio.run(main())
        assert (folder / "best.pt").read_bytes() == BEST
        assert len(file_requests(machine.platform)) == 1
        assert hidden_entries(machine.home) == []


class TestHostileWeightArchives:
    @pytest.mark.parametrize("name, outcome", [(case[0], case[2]) for case in HOSTILE],
                             ids=[case[0] for case in HOSTILE])
    def test_hostile_archives(self, hostile_outcomes, name, outcome):
        """The archive rules, as the code archives have them (test_code.py),
        on a file system of 24 MiB: nothing is written unless the archive is
        extracted whole, and the archive goes either way."""
        small, outcomes = hostile_outcomes
        if outcome[0] == "no space" and not small:
            pytest.skip("needs a file system of 24 MiB (unshare and a tmpfs)")
        got = outcomes[name]
        assert_outcome(got["outcome"], outcome)
        assert got["hidden"] == []
        if outcome[0] != "extracted":
            assert got["files"] == []


@pytest.fixture(scope="module")
def hostile_outcomes(tmp_path_factory):
    return outcomes_on_a_small_file_system(tmp_path_factory.mktemp("hostile"), "weight")


class TestFailedInstallationsAreNotInstalled:
    @pytest.mark.parametrize("archive", [b"no archive at all" * 50,
                                         zip_bytes({"model.bin": b"m", "../../escaped.txt": b"x"})],
                             ids=["unreadable", "refused"])
    def test_zipped_weight_whose_extraction_failed(self, machine, archive):
        data = weights_of(machine.platform, {("ocr-lines", "exp1", "last"): (archive, ["a"])})
        with pytest.raises(zipfile.BadZipFile):
            install(["ocr-lines:exp1:last"], data, zip_weights=True)
        # the platform now serves a good archive: the next installation
        # fetches and extracts it
        data = weights_of(machine.platform, {("ocr-lines", "exp1", "last"): (ZIPPED, ["a"])})
        install(["ocr-lines:exp1:last"], data, zip_weights=True)
        folder = machine.algorithm("detector", "versions", "default", "training", "ocr-lines", "exp1", "last")
        assert sorted(os.listdir(folder)) == ["model.bin", "vocab"]
        assert len(file_requests(machine.platform)) == 2
        assert hidden_entries(machine.home) == []

    def test_staging_folder_of_a_killed_process_goes(self, machine):
        data = weights_of(machine.platform, {("ocr-lines", "exp1", "last"): (ZIPPED, ["a"])})
        stale = machine.algorithm("detector", "versions", "default", "training", "ocr-lines", "exp1", ".last.Ab12cD")
        stale.mkdir(parents=True)
        (stale / "model.bin").write_bytes(b"half")
        install(["ocr-lines:exp1:last"], data, zip_weights=True)
        assert not stale.exists() and hidden_entries(machine.home) == []

    def test_plain_weight_whose_configuration_failed(self, machine, monkeypatch):
        data = weights_of(machine.platform, {("coco", "default", "best"): (BEST, ["cat"])})
        real = setup.io_operations.save_data_to_yaml_file

        def refused(path, content):
            raise OSError("disk full")
        monkeypatch.setattr(setup.io_operations, "save_data_to_yaml_file", refused)
        with pytest.raises(OSError, match="disk full"):
            install(["coco"], data)
        path = machine.algorithm("detector", "versions", "default", "training", "coco", "default", "best.pt")
        assert not path.exists()
        monkeypatch.setattr(setup.io_operations, "save_data_to_yaml_file", real)
        install(["coco"], data)
        assert path.read_bytes() == BEST
        configuration = machine.datasets / "coco" / "formats" / "yolo" / "configuration.yaml"
        assert yaml.safe_load(configuration.read_text()) == {"name": "coco", "classes": ["cat"]}
        assert hidden_entries(machine.home) == []


class TestRefusedNames:
    @pytest.mark.parametrize("spec, version, message", [
        ("../../x", "default", "invalid dataset name '../../x'"),
        ("coco:..", "default", "invalid experiment name '..'"),
        ("coco:exp:a/b", "default", "invalid weight type 'a/b'"),
        ("coco:exp/1:best", "default", "invalid experiment name 'exp/1'"),
        (":exp", "default", "invalid dataset name ''"),
        ("coco:exp:", "default", "invalid weight type ''"),
        ("coco:.:best", "default", "invalid experiment name '.'"),
        ("coco", "../v1", "invalid version '../v1'"),
        ("a:b:c:d", "default", "invalid weights 'a:b:c:d'"),
    ])
    def test_refused_before_anything_is_created(self, machine, spec, version, message):
        data = weights_of(machine.platform, {})
        machine.platform.requests.clear()
        with pytest.raises(ValueError) as e:
            install([spec], data, version=version)
        assert str(e.value).startswith(message)
        assert not machine.home.exists() and machine.platform.requests == []

    def test_tag_of_download_weight_file(self, machine):
        data = weights_of(machine.platform, {})
        with pytest.raises(ValueError, match="^invalid weights tag 'best': expected"):
            asyncio.run(setup.download_weight_file("default", data, "coco", None, False, "best"))
        assert not machine.home.exists()
