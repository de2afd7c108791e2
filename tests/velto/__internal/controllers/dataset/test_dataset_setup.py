"""Dataset installation and translation (the stand-in a training session
drives), against the local platform emulator."""
import asyncio
import io
import json
import os
import zipfile

import pytest

from emulator import training_routes
from velto.__internal.controllers.dataset import setup


def args_for(dataset, subfield="object-detection", label_format="yolo", project_id=7):
    return {"algorithm_name": "algo", "version": None, "project_id": project_id, "dataset": dataset,
            "weights": [None], "field_path_name": "computer-vision", "subfield_path_name": subfield,
            "label_format": label_format}


def remote_recorder():
    sent = []

    async def send_status(word, channel):
        sent.append(("status", word, channel))

    async def send_progress(progress, channel):
        sent.append(("progress", dict(progress), channel))

    return sent, {"send_status": send_status, "send_download_progress": send_progress,
                  "send_error": None, "channel_name": "ch-1"}


async def until_done(step, flag, timeout=10):
    async with asyncio.timeout(timeout):
        while getattr(step, flag):
            await asyncio.sleep(0.02)


async def install_and_translate(args, remote=None, parallel=2):
    installer = setup.DatasetInstaller(args, remote=remote, retry=True, parallel_files_count=parallel)
    await installer.install()
    assert installer.installing is True
    await until_done(installer, "installing")
    translator = setup.DatasetTranslator(args, remote=remote, retry=True)
    await translator.translate()
    assert translator.translating is True
    await until_done(translator, "translating")


class TestInstallAndTranslate:
    @pytest.mark.parametrize("parallel", [1, 3])
    def test_detection_dataset_to_yolo(self, api, parallel):
        name = f"shapes-{parallel}"
        training_routes.add_dataset(api, 7, name, training_routes.detection_dataset(count=10, parts=3))
        sent, remote = remote_recorder()
        args = args_for(name)
        asyncio.run(install_and_translate(args, remote, parallel))
        words = [s[1] for s in sent if s[0] == "status"]
        assert words == ["DOWNLOADING_DATASET", "DATASET_DOWNLOADED", "TRANSLATING_DATASET", "DATASET_TRANSLATED"]
        assert all(s[2] == "ch-1" for s in sent)
        folder = setup.get_dataset_format_path(args)
        images, labels, classes = setup.read_dataset(folder)
        assert classes == ["square", "bar"] and len(images) == 10
        # the first image holds a square: class 0 and a box that matches the annotation
        raw = json.load(open(os.path.join(setup.get_dataset_path(args), "raw", "annotations.json")))
        x, y, w, h = raw["images"][0]["objects"][0]["box"]
        cls, cx, cy, bw, bh = labels[0].split()
        assert cls == "0"
        assert (float(cx), float(cy), float(bw), float(bh)) == pytest.approx(
            ((x + w / 2) / 32, (y + h / 2) / 32, w / 32, h / 32), abs=1e-6)
        # the image is the one of the archive, pixel for pixel
        assert images[0][y + 1, x + 1] >= 200
        # no archive left behind; the dataset was asked for with the token
        assert sorted(os.listdir(setup.get_dataset_path(args))) == ["formats", "raw"]
        asked = [r for r in api.requests if r["path"] == f"/projects/7/datasets/{name}/"]
        assert dict(asked[0]["headers"])["Authorization"] == "Token token-1"

    def test_ocr_dataset_to_text_and_second_install_downloads_nothing(self, api):
        training_routes.add_dataset(api, 7, "letters", training_routes.ocr_dataset(count=10))
        args = args_for("letters", "ocr", "text")
        asyncio.run(install_and_translate(args))
        images, labels, classes = setup.read_dataset(setup.get_dataset_format_path(args))
        assert labels[:5] == ["I", "L", "O", "T", "X"] and classes == ["I", "L", "O", "T", "X"]
        before = len(api.requests)
        asyncio.run(install_and_translate(args))
        assert len(api.requests) == before


class TestFailures:
    @pytest.mark.parametrize("dataset", ["..", "a/b", "", None])
    def test_bad_dataset_name_is_refused_before_anything(self, api, dataset, capsys):
        args = args_for(dataset)
        asyncio.run(install_and_translate(args))
        assert "invalid dataset name" in capsys.readouterr().out
        assert not any(r["path"].startswith("/projects/") for r in api.requests)

    def test_unknown_dataset(self, api, capsys):
        asyncio.run(install_and_translate(args_for("nothing")))
        assert "the platform has no dataset 'nothing' (status 404)" in capsys.readouterr().out

    @pytest.mark.parametrize("member", ["../escape.txt", "/abs.txt", "images/../../x.txt"])
    def test_unsafe_archive_is_refused_whole(self, api, member, capsys, tmp_path):
        buffer = io.BytesIO()
        with zipfile.ZipFile(buffer, "w") as z:
            z.writestr("annotations.json", "{}")
            z.writestr(member, "x")
        training_routes.add_dataset(api, 7, "evil", {"part.zip": buffer.getvalue()})
        args = args_for("evil")
        asyncio.run(install_and_translate(args))
        assert "refused archive" in capsys.readouterr().out
        raw = os.path.join(setup.get_dataset_path(args), "raw")
        assert os.listdir(raw) == []
        assert not os.path.exists(os.path.join(setup.get_dataset_path(args), "..", "escape.txt"))

    def test_unsupported_label_format(self, api, capsys):
        training_routes.add_dataset(api, 7, "shapes2", training_routes.detection_dataset(count=4))
        asyncio.run(install_and_translate(args_for("shapes2", label_format="coco")))
        assert "unsupported label format 'coco'" in capsys.readouterr().out

    def test_cancel_during_download(self, api, capsys):
        files = training_routes.detection_dataset(count=4, parts=1)
        description = training_routes.add_dataset(api, 7, "slow", files)
        spec = api.state["files"][description["files"][0]["url"].rsplit("/", 1)[1]]
        spec["stall_at"] = 100

        async def run():
            installer = setup.DatasetInstaller(args_for("slow"), retry=True)
            await installer.install()
            async with asyncio.timeout(5):
                while spec.get("sent", 0) < 100:
                    await asyncio.sleep(0.02)
            await installer.cancel()
            await until_done(installer, "installing")
            return installer

        asyncio.run(run())
        assert "dataset installation cancelled" in capsys.readouterr().out
        assert not os.path.exists(os.path.join(setup.get_dataset_path(args_for("slow")), "raw", ".complete"))


class TestExtractionOffTheLoop:
    def test_loop_runs_and_a_cancellation_lands_while_an_archive_is_extracted(self, api, capsys):
        """The loop goes on while a dataset archive is extracted (a member
        is seen growing), and a cancellation ends the extraction where it
        is, with what it wrote removed."""
        size = 256 << 20
        buffer = io.BytesIO()
        with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("annotations.json", "{}")
            z.writestr("images/big.bin", bytes(size))
        training_routes.add_dataset(api, 7, "large", {"part.zip": buffer.getvalue()})
        args = args_for("large")
        raw = os.path.join(setup.get_dataset_path(args), "raw")
        member = os.path.join(raw, "images", "big.bin")

        async def run():
            installer = setup.DatasetInstaller(args, retry=True)
            await installer.install()
            sizes = []  # the member's size at each tick that found it
            while installer.installing and len(sizes) < 3:
                if os.path.exists(member):
                    sizes.append(os.path.getsize(member))
                await asyncio.sleep(0.001)
            await installer.cancel()
            await until_done(installer, "installing")
            return sizes

        sizes = asyncio.run(run())
        assert len(sizes) == 3 and max(sizes) < size
        assert "dataset installation cancelled" in capsys.readouterr().out
        assert os.listdir(raw) == []
