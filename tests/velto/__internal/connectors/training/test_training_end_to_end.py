"""Both trainings end to end through the machine against the platform
emulator: the START over the websocket, the algorithm installed from its
code archive and weights, the dataset downloaded and translated, a small
real training with its metrics, the finished notification and, inside a
cloud virtual machine, the machine's deletion."""
import asyncio
import io
import os
import zipfile

import pytest

import machine_fakes
from emulator import algorithm_routes, training_routes
from velto.__internal.connectors import constants as C
from velto.__internal.data import config as data_config

PREFIX = "TRAINING_SESSION_EXPERIMENT_API_"
GCLOUD_DELETE = ["gcloud", "--quiet", "compute", "instances", "delete", "trainer-1", "--zone=europe-west4-a"]


def archive(entries):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as z:
        for name, data in entries.items():
            z.writestr(name, data)
    return buffer.getvalue()


CODE = archive({"train.py": "# the algorithm's own training script\n", "README": "shapes\n"})


pytestmark = pytest.mark.usefixtures("raw_code")


def training_args(name, dataset, experiment_id, weights="coco", **changes):
    args = {
        "experiment_id": experiment_id,
        "update_interval": 0.05,
        "download_parallel_files_count": 2,
        "algorithm": {"path_name": name, "version_path_name": "v1"},
        "dataset": dataset,
        "experiment": "exp-1",
        "weights": weights,
        "setup": [{"key": "epochs", "value": 4}],
        "hyperparameters": [{"key": "learning_rate", "value": 0.5}],
    }
    args.update(changes)
    return args


def status_words(frames):
    return [f["data"]["content"][len(PREFIX):] for f in frames
            if f.get("data", {}).get("type") == PREFIX + C.STATUS]


def run_until(loop, machine, predicate, timeout=30):
    async def wait():
        while not predicate():
            await asyncio.sleep(0.01)

    with machine_fakes.receiving(loop, machine):
        machine_fakes.run(loop, wait(), timeout)


class TestEndToEnd:
    def test_object_detection(self, machines, machine, loop, side, platform, gcloud, said):
        algorithm_routes.add_algorithm(
            platform, "shapes-detector", subfield="object-detection", label_format="yolo", code=CODE,
            weights={("v1", "coco", "default", "best"): (b"pretrained", ["square", "bar"])})
        training_routes.add_dataset(platform, "project-1", "shapes", training_routes.detection_dataset())
        side.start(training_args("shapes-detector", "shapes", 11), key="session-1", project_id="project-1",
                   channel="ch-1", subfield=C.OBJECT_DETECTION, namespace=C.TRAINING_SESSION)
        run_until(loop, machine, lambda: gcloud())

        events = training_routes.events(platform)
        names = [e["event"] for e in events]
        assert names[0] == "started" and names[-1] == "finished" and set(names[1:-1]) == {"metrics"}
        assert {e["path"].rsplit("/experiments/", 1)[0] for e in events} == {
            "/projects/project-1/training/sessions/session-1"}
        records = training_routes.metrics_records(platform)
        assert [r["epoch"] for r in records] == [1, 2, 3, 4]
        assert all("summary" not in r and r["loss"] > 0 for r in records)
        assert records[-1]["loss"] < records[0]["loss"]  # it learned something
        assert gcloud() == [GCLOUD_DELETE]

        frames = side.frames()
        assert {(f["subfield"], f["namespace"], f["channel_name"], f["data"].get("experiment_id"))
                for f in frames} == {(C.OBJECT_DETECTION, C.TRAINING_SESSION, "ch-1", 11)}
        assert status_words(frames) == [
            C.INSTALLING_ALGORITHM, C.ALGORITHM_INSTALLED, C.DOWNLOADING_WEIGHTS, C.WEIGHTS_DOWNLOADED,
            C.DOWNLOADING_DATASET, C.DATASET_DOWNLOADED, C.TRANSLATING_DATASET, C.DATASET_TRANSLATED]
        # the machine client has forgotten the session; the weights were written
        assert machine.session is None and machine.session_started is False
        trained = os.path.join(data_config.get_algorithm_installation_path("computer-vision", "object-detection",
                                                                         "shapes-detector"), "versions", "v1", "training", "shapes", "exp-1")
        assert sorted(os.listdir(trained)) == ["best" + data_config.weights_extension,
                                               "last" + data_config.weights_extension]
        assert any(dated and text == "notified that experiment finished successfully" for dated, text in said())

    def test_ocr(self, machines, machine, loop, side, platform, gcloud, said):
        algorithm_routes.add_algorithm(
            platform, "letters-reader", subfield="ocr", label_format="text", code=CODE,
            weights={("v1", "letters", "default", "best"): (archive({"model.txt": "none"}), ["I", "L"])})
        training_routes.add_dataset(platform, "project-2", "letters", training_routes.ocr_dataset())
        args = training_args("letters-reader", "letters", "exp-ocr", weights="letters", update_interval=0)
        side.start(args, key="session-2", project_id="project-2", channel="ch-2", subfield=C.OCR,
                   namespace=C.TRAINING_SESSION)
        run_until(loop, machine, lambda: gcloud())

        names = [e["event"] for e in training_routes.events(platform)]
        assert names == ["started", "metrics", "metrics", "metrics", "metrics", "finished"]
        records = training_routes.metrics_records(platform)
        assert [r["epoch"] for r in records] == [1, 2, 3, 4] and records[-1]["accuracy"] >= records[0]["accuracy"]
        assert gcloud() == [GCLOUD_DELETE]
        assert {f["subfield"] for f in side.frames()} == {C.OCR}
        assert machine.session is None
        # zipped weights: extracted into a folder named after the weight type
        installed = os.path.join(data_config.system_folder, "computer-vision", "ocr", "algorithms", "letters-reader",
                                 "versions", "v1", "training", "letters")
        assert os.listdir(os.path.join(installed, "default", "best")) == ["model.txt"]
        assert os.path.isfile(os.path.join(installed, "exp-1", "best", "model.npz"))

    def test_stop_during_the_dataset_download(self, machines, machine, loop, side, platform, gcloud, said):
        algorithm_routes.add_algorithm(platform, "stall-detector", subfield="object-detection", label_format="yolo",
                                       code=CODE)
        description = training_routes.add_dataset(platform, "project-3", "stalled",
                                                  training_routes.detection_dataset(parts=1))
        spec = platform.state["files"][description["files"][0]["url"].rsplit("/", 1)[1]]
        spec["stall_at"] = 200
        args = training_args("stall-detector", "stalled", 13, weights=None)
        side.start(args, key="session-3", project_id="project-3", channel="ch-3", subfield=C.OBJECT_DETECTION,
                   namespace=C.TRAINING_SESSION)
        run_until(loop, machine, lambda: spec.get("sent", 0) >= 200)
        # the same START again while installing: the session's last word, unprefixed
        side.start(args, key="session-3", project_id="project-3", channel="ch-again", subfield=C.OBJECT_DETECTION,
                   namespace=C.TRAINING_SESSION)
        run_until(loop, machine, lambda: side.frames()[-1]["channel_name"] == "ch-again")
        assert side.frames()[-1]["data"] == {"type": PREFIX + C.STATUS, "content": C.DOWNLOADING_DATASET}
        side.stop(channel="ch-stop", namespace=C.TRAINING_SESSION)
        run_until(loop, machine, lambda: any(t == "dataset installation cancelled" for _, t in said()))
        assert [e["event"] for e in training_routes.events(platform)] == ["started", "stopped"]
        assert machine.session is None and gcloud() == []
        assert C.DATASET_DOWNLOADED not in status_words(side.frames())

    def test_stop_during_the_training(self, machines, machine, loop, side, platform, gcloud, said, monkeypatch):
        algorithm_routes.add_algorithm(platform, "long-detector", subfield="object-detection", label_format="yolo",
                                       code=CODE)
        training_routes.add_dataset(platform, "project-4", "long", training_routes.detection_dataset())
        args = training_args("long-detector", "long", 14, weights=None, setup=[{"key": "epochs", "value": 100000}])
        side.start(args, key="session-4", project_id="project-4", channel="ch-4", subfield=C.OBJECT_DETECTION,
                   namespace=C.TRAINING_SESSION)
        run_until(loop, machine, lambda: len(training_routes.metrics_records(platform)) >= 5)
        session = machine.session
        released = []
        monkeypatch.setattr(session.algorithm, "unload", lambda: released.append("unload"))
        monkeypatch.setattr(session.client, "close", lambda: released.append("close"))
        side.stop(channel="ch-4", namespace=C.TRAINING_SESSION)
        run_until(loop, machine, lambda: training_routes.events(platform, "stopped"))
        # the STOP ended the training at its next step, then released the algorithm, once
        assert machine.session is None and released == ["unload", "close"]
        assert session.training is False and session.training_error is False
        names = [e["event"] for e in training_routes.events(platform)]
        assert "finished" not in names and names.count("stopped") == 1 and gcloud() == []
