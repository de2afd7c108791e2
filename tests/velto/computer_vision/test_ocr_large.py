"""The large OCR model on tiny transformer models loaded from a private
hub cache, offline."""
import http.server
import io
import threading

import pytest
from PIL import Image

import pages
from velto.computer_vision.exceptions import GPUNotFound, MPSNotFound, OCRNotFound

PROMPT = "\x1b[1m\x1b[36m[velto]\x1b[0m "
TYPES = "the only available large OCR types are: str, printed and handwritten"
STR_ACCURACIES = "the only available large OCR accuracies for the str model type are: medium and best"
ACCURACIES = "the only available large OCR accuracies are: base, medium and best"


@pytest.fixture
def large(ocr, trocr_models):
    return ocr.Large


@pytest.fixture(scope="module")
def image():
    return pages.render(["velto"])


class TestConstruction:
    @pytest.mark.parametrize("args, kwargs, loaded", [
        ((), {}, "small-printed"),
        (("handwritten", "best"), {}, "large-handwritten"),
        ((), {"model_type": "str", "accuracy": "medium"}, "base-str"),
        (("printed",), {"accuracy": "medium"}, "base-printed"),
    ])
    def test_loads_the_model_of_its_type_and_accuracy(self, large, image, capsys, args, kwargs, loaded):
        import torch
        from transformers import TrOCRProcessor, VisionEncoderDecoderModel

        model = large(*args, **kwargs)
        assert capsys.readouterr().out.endswith(
            PROMPT + "loading the large OCR model...\n" + PROMPT + "large OCR model loaded successfully\n")
        assert list(vars(model)) == ["device", "processor", "model"]
        assert model.device == torch.device("cpu")
        assert isinstance(model.processor, TrOCRProcessor)
        assert isinstance(model.model, VisionEncoderDecoderModel)
        assert model.read(image[0]) == loaded  # each tiny model reads as its own name

    @pytest.mark.parametrize("model_type, accuracy, message", [
        ("typed", "base", TYPES),
        ("Printed", "base", TYPES),
        ("typed", "worst", TYPES),     # the type is judged first
        (None, "base", TYPES),
        ("str", "base", STR_ACCURACIES),
        ("printed", "Best", ACCURACIES),
        ("handwritten", "worst", ACCURACIES),
    ])
    def test_refusals(self, large, capsys, model_type, accuracy, message):
        import transformers

        transformers.logging.set_verbosity_warning()
        with pytest.raises(OCRNotFound) as e:
            large(model_type, accuracy)
        assert e.value.args == (message,)
        assert transformers.logging.get_verbosity() == transformers.logging.CRITICAL
        assert capsys.readouterr().out == PROMPT + "loading the large OCR model...\n"

    def test_load_builds_it(self, ocr, trocr_models, image):
        assert ocr.load("large").read(image[0]) == "small-printed"
        assert ocr.load("large", "handwritten", "medium").read(image[0]) == "base-handwritten"
        with pytest.raises(OCRNotFound, match=STR_ACCURACIES):
            ocr.load("large", "str")


class TestDevices:
    def test_no_gpu_on_this_machine(self, large):
        model = large()
        for move, error, message in [(model.to_gpu, GPUNotFound, "no cuda device found on this machine."),
                                     (model.to_mps, MPSNotFound, "no mps device found on this machine.")]:
            with pytest.raises(error) as e:
                move()
            assert e.value.args == (message,)
            assert str(model.device) == "cpu"
            assert next(model.model.parameters()).device.type == "cpu"

    def test_mps_available_but_not_built(self, large, monkeypatch):
        import torch

        monkeypatch.setattr(torch.backends.mps, "is_available", lambda: True)
        monkeypatch.setattr(torch.backends.mps, "is_built", lambda: False)
        model = large()
        with pytest.raises(MPSNotFound):
            model.to_mps()
        assert str(model.device) == "cpu"

    @pytest.mark.parametrize("move, probe, device", [("to_gpu", "cuda.is_available", "cuda"),
                                                     ("to_mps", "backends.mps.is_available", "mps")])
    def test_a_present_device_takes_the_model(self, large, monkeypatch, move, probe, device):
        import torch

        owner, name = probe.rsplit(".", 1)
        target = torch
        for part in owner.split("."):
            target = getattr(target, part)
        monkeypatch.setattr(target, name, lambda: True)
        monkeypatch.setattr(torch.backends.mps, "is_built", lambda: True)
        model = large()
        moved = []
        model.model = type("Model", (), {"to": lambda self, d: moved.append(d)})()
        getattr(model, move)()
        assert model.device == torch.device(device) and moved == [torch.device(device)]


class TestRead:
    def test_detections(self, large, image):
        model = large("printed", "best")
        page, boxes = image
        detections = [dict(boxes[0], **{"class": "a"}), dict(boxes[0], **{"class": "b", "text": "old"})]
        assert model.read(page, detections, ["a"]) is detections
        assert [d["text"] for d in detections] == ["large-printed", "old"]
        assert model.read(page, detections=detections) is detections
        assert [d["text"] for d in detections] == ["large-printed", "large-printed"]

    @pytest.mark.parametrize("detections, classes", [([], None), ([{"class": "a"}], [])])
    def test_nothing_to_read(self, ocr, large, image, monkeypatch, detections, classes):
        monkeypatch.setattr(ocr.Large, "_Large__read", lambda *a: pytest.fail("model ran"))
        assert large().read(image[0], detections=detections, classes=classes) is detections
        assert detections in ([], [{"class": "a"}])


@pytest.fixture
def page_server(image):
    """A server on 127.0.0.1 that hands out the page as a PNG file and
    counts the requests it answered."""
    png = io.BytesIO()
    Image.fromarray(image[0]).save(png, "PNG")
    requests = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            requests.append(self.path)
            self.send_response(200)
            self.send_header("Content-Type", "image/png")
            self.send_header("Content-Length", str(len(png.getvalue())))
            self.end_headers()
            self.wfile.write(png.getvalue())

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}/page.png", png.getvalue(), requests
    server.shutdown()
    server.server_close()
    thread.join()


class TestImages:
    @pytest.mark.parametrize("convert", [
        lambda page: page,
        Image.fromarray,
        lambda page: __import__("torch").from_numpy(page.transpose(2, 0, 1).copy()),
    ])
    def test_pixels_are_read(self, large, image, convert):
        assert large().read(convert(image[0])) == "small-printed"

    @pytest.mark.parametrize("make", [
        lambda url, png, path: url,                 # never fetched
        lambda url, png, path: str(path),           # never opened
        lambda url, png, path: path,
        lambda url, png, path: png,
        lambda url, png, path: [url],
        lambda url, png, path: None,
    ])
    def test_anything_else_is_refused(self, large, page_server, tmp_path, make):
        url, png, requests = page_server
        path = tmp_path / "page.png"
        path.write_bytes(png)
        model = large()
        with pytest.raises(TypeError, match="image must be an array of pixels"):
            model.read(make(url, png, path))
        assert requests == []
