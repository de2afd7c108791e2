"""OCRAPI: an OCR algorithm's folders in the installed-algorithm tree, on a
temporary system folder."""
import os

import pytest

from velto.__internal.data import config
from velto.computer_vision.api import ComputerVisionAPI
from velto.exceptions import AlgorithmVersionNotFound, BadWeightsTagFormat, DatasetNotFound, WeightsNotFound


@pytest.fixture
def system(tmp_path, monkeypatch):
    """An empty system folder."""
    monkeypatch.setenv("VELTO_HOME", str(tmp_path))
    return str(tmp_path)


@pytest.fixture
def Reader(ocr):
    class Reader(ocr.OCRAPI):
        def read(self, image):
            return "text"

    return Reader


def algorithm_folder(system, name="my-reader"):
    return os.path.join(system, "computer-vision", "ocr", "algorithms", name)


def make(path):
    os.makedirs(path)
    return path


class TestConstruction:
    def test_names_and_default_version(self, Reader, system, monkeypatch):
        seen = []
        monkeypatch.setattr(ComputerVisionAPI, "__init__", lambda self, name: seen.append(name))
        reader = Reader("My Reader  V2")
        assert seen == ["My Reader  V2"]
        assert (reader.algorithm_name, reader.subfield_name, reader.version) == ("my-reader--v2", "ocr", "default")
        assert reader.version_path == os.path.join(algorithm_folder(system, "my-reader--v2"), "versions", "default")
        assert reader.read(None) == "text"

    def test_read_is_abstract(self, ocr, system):
        with pytest.raises(TypeError, match="read"):
            ocr.OCRAPI("my reader")
        assert ocr.OCRAPI.read(object(), None) is None

    def test_a_version_that_is_not_installed(self, Reader, system):
        reader = Reader("my reader", "v9")  # never checked here
        assert reader.version == "v9"
        with pytest.raises(AlgorithmVersionNotFound) as e:
            reader.set_version("v8")
        assert e.value.args == ("no version named v8 found for my-reader",)
        assert reader.version == "v8"
        assert reader.version_path == os.path.join(algorithm_folder(system), "versions", "v8")
        reader.set_version("v7", check_existance=False)
        make(reader.version_path)
        reader.set_version("v7")
        assert reader.version == "v7"


class TestWeights:
    @pytest.mark.parametrize("tag, parts", [
        ("coco", ("coco", "default", "best")),
        ("coco:night", ("coco", "night", "best")),
        ("coco:night:last", ("coco", "night", "last")),
        ("coco::last", ("coco", "", "last")),
    ])
    def test_weights_path(self, Reader, system, tag, parts):
        reader = Reader("my reader")
        folder = make(os.path.join(reader.version_path, "training", *parts))
        assert reader.get_weights_path(tag) == os.path.join(folder, parts[2])

    def test_missing_weights(self, Reader, system):
        with pytest.raises(WeightsNotFound) as e:
            Reader("my reader").get_weights_path("coco:night")
        assert e.value.args == ("no weights with tag coco:night found for my-reader",)

    def test_four_parts_refused_before_looking(self, Reader, system, monkeypatch, ocr):
        monkeypatch.setattr(ocr, "io_info", None)  # any look would fail differently
        with pytest.raises(BadWeightsTagFormat) as e:
            Reader("my reader").get_weights_path("a:b:c:d")
        assert e.value.args == ("bad weights format a:b:c:d",)


class TestOtherPaths:
    def test_dataset_path(self, Reader, system, monkeypatch):
        reader = Reader("my reader")
        datasets = os.path.join(system, "computer-vision", "ocr", "datasets")
        with pytest.raises(DatasetNotFound) as e:
            reader.get_dataset_path("receipts")
        assert e.value.args == ("no folder found for receipts dataset",)
        folder = make(os.path.join(datasets, "receipts", "formats", config.dataset_format_path_name))
        monkeypatch.setattr(config, "dataset_format_path_name", "changed")  # the default stays
        assert reader.get_dataset_path("receipts") == folder
        other = make(os.path.join(datasets, "receipts", "formats", "lines"))
        assert reader.get_dataset_path("receipts", "lines") == other
        assert reader.get_dataset_path(dataset="receipts", label_format="lines") == other

    def test_training_and_code_paths_need_no_folder(self, Reader, system, monkeypatch):
        reader = Reader("my reader", "v2")
        assert reader.get_training_path("receipts") == os.path.join(reader.version_path, "training", "receipts")
        assert reader.get_code_path() == os.path.join(algorithm_folder(system), config.algorithm_code_folder_name)
        monkeypatch.setattr(config, "algorithm_code_folder_name", "source")
        assert reader.get_code_path() == os.path.join(algorithm_folder(system), "source")

    def test_the_system_folder_is_asked_at_every_call(self, Reader, system, tmp_path, monkeypatch):
        reader = Reader("my reader")
        monkeypatch.setenv("VELTO_HOME", str(tmp_path / "elsewhere"))
        assert reader.get_code_path().startswith(str(tmp_path / "elsewhere"))
        assert reader.get_training_path("d").startswith(system)  # follows the version path set earlier
