"""The medium OCR model, on a small text detector and recogniser with the
keras-ocr interface (support/keras) that reads DejaVu Sans Mono text."""
import sys

import pytest

import pages

PROMPT = "\x1b[1m\x1b[36m[velto]\x1b[0m "


def page(*lines):
    return pages.render(list(lines), font=pages.MONO)


@pytest.fixture
def model(ocr, keras_ocr):
    return ocr.Medium()


class TestConstruction:
    def test_loads_the_library_at_the_first_model(self, ocr, keras_ocr, capsys):
        assert "keras_ocr" not in sys.modules
        model = ocr.Medium()
        import keras_ocr as library

        assert isinstance(model.detector, library.detection.Detector)
        assert isinstance(model.recognizer, library.recognition.Recognizer)
        assert list(vars(model)) == ["detector", "recognizer"]
        assert capsys.readouterr().out == (
            PROMPT + "loading the medium OCR model...\n" + PROMPT + "medium OCR model loaded successfully\n")

    def test_without_the_library(self, ocr, capsys, monkeypatch):
        monkeypatch.setitem(sys.modules, "keras_ocr", None)
        with pytest.raises(ModuleNotFoundError, match="keras_ocr"):
            ocr.Medium()
        assert capsys.readouterr().out == ""


class TestRead:
    def test_words_in_reading_order_joined_by_blanks(self, model):
        image, _ = page("velto reads text", "on 2 lines Now")
        assert model.read(image) == "velto reads text on 2 lines Now"
        assert model.detector.calls == [1] and model.recognizer.calls == [[7]]  # batches of one

    def test_one_word(self, model):
        assert model.read(page("velto")[0]) == "velto"

    def test_no_text_skips_the_ordering_and_the_recogniser(self, ocr, model, monkeypatch):
        monkeypatch.setattr(ocr, "segment_lines", lambda group: pytest.fail("ordered"))
        assert model.read(pages.blank()) == ""
        assert model.recognizer.calls == []

    def test_the_boxes_are_ordered_by_segment_lines(self, ocr, model, monkeypatch):
        seen = []
        monkeypatch.setattr(ocr, "segment_lines", lambda group: seen.append(group) or group[::-1])
        image, _ = page("one two")
        assert model.read(image) == "one two"  # the detector's order reversed
        assert len(seen) == 1 and seen[0].shape == (2, 4, 2)

    def test_detections(self, model):
        image, boxes = page("velto reads", "text Now")
        detections = [dict(boxes[0], **{"class": "a"}), dict(boxes[1], **{"class": "b", "text": "old"}),
                      {"class": "a", "x1": 0, "y1": 0, "x2": 10, "y2": 10}]
        assert model.read(image, detections, ["a"]) is detections
        assert [d.get("text") for d in detections] == ["velto reads", "old", ""]
        model.read(image, detections=detections)
        assert [d.get("text") for d in detections] == ["velto reads", "text Now", ""]

    @pytest.mark.parametrize("detections, classes", [([], None), ([{"class": "a"}], set())])
    def test_nothing_to_read(self, model, detections, classes):
        assert model.read(page("x")[0], detections=detections, classes=classes) is detections
        assert model.detector.calls == []
