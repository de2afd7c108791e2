"""The OCR module's import and model selection by size."""
import subprocess
import sys
import textwrap

import pytest

from velto.computer_vision.exceptions import OCRNotFound

PARAMETERS_ONLY_LARGE = "model_type and accuracy parameters are only available in the large OCR size"
PROMPT = "\x1b[1m\x1b[36m[velto]\x1b[0m "
SIZES = "the only available OCR sizes are: small, medium and large"


def python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120)


class TestImport:
    def test_silences_every_warning_and_loads_no_model_library(self):
        # -W error turns any warning shown afterwards into a failure.
        out = subprocess.run(
            [sys.executable, "-W", "error", "-c", textwrap.dedent("""
                import sys, warnings
                from velto.computer_vision import ocr
                warnings.warn("loud", UserWarning)
                warnings.warn("old", DeprecationWarning)
                import numpy as np
                np.array([1.0]) / 0  # numpy's own warning, raised from C
                print(("ignore", None, Warning, None, 0) in warnings.filters)
                print([m for m in ("torch", "transformers", "keras_ocr") if m in sys.modules])
            """)],
            capture_output=True, text=True, timeout=120)
        assert out.returncode == 0, out.stderr
        assert out.stderr == ""
        assert out.stdout == "True\n[]\n"

    def test_binds_the_package_modules(self, ocr):
        from velto.__internal.data import config
        from velto.__internal.utils import log, system
        from velto.__internal.utils.io import info
        from velto.computer_vision import api, exceptions
        from velto.computer_vision.object_detection import utils
        import velto.exceptions
        import abc

        assert (ocr.OCRNotFound, ocr.GPUNotFound, ocr.MPSNotFound) == (
            exceptions.OCRNotFound, exceptions.GPUNotFound, exceptions.MPSNotFound)
        assert ocr.crop is utils.crop
        assert ocr.ComputerVisionAPI is api.ComputerVisionAPI
        assert (ocr.io_info, ocr.system, ocr.config, ocr.log) == (info, system, config, log)
        assert ocr.abstractmethod is abc.abstractmethod
        assert ocr.exceptions is velto.exceptions
        names = [n for n in vars(ocr) if n in
                 ("on_same_line", "segment_lines", "Small", "Medium", "Large", "load", "OCRAPI")]
        assert names == ["on_same_line", "segment_lines", "Small", "Medium", "Large", "load", "OCRAPI"]
        for cls in (ocr.Small, ocr.Medium, ocr.Large):
            assert cls.__bases__ == (object,) and cls.__module__ == "velto.computer_vision.ocr"

    @pytest.mark.parametrize("setup, error", [
        ("import types; sys.modules['velto.computer_vision.api'] = types.ModuleType('velto.computer_vision.api')",
         "ImportError: cannot import name 'ComputerVisionAPI' from 'velto.computer_vision.api'"),
        ("sys.modules['velto.exceptions'] = None",
         "ModuleNotFoundError: import of velto.exceptions halted; None in sys.modules"),
        ("sys.modules['torch'] = None", "ModuleNotFoundError: import of torch halted; None in sys.modules"),
        # (the object-detection helpers load numpy for themselves first)
        ("import velto.computer_vision.object_detection.utils; sys.modules['numpy'] = None",
         "ModuleNotFoundError: import of numpy halted; None in sys.modules"),
    ])
    def test_a_missing_binding_fails_the_import(self, setup, error):
        out = python(f"""
            import sys
            {setup}
            try:
                from velto.computer_vision import ocr
            except ImportError as e:
                print(type(e).__name__ + ": " + str(e))
            else:
                print("imported")
        """)
        assert out.stdout.startswith(error), out.stdout + out.stderr


@pytest.fixture
def made(ocr, monkeypatch):
    """The three model classes replaced by recorders of their calls."""
    calls = []

    def recorder(name):
        def build(*args, **kwargs):
            calls.append((name, args, kwargs))
            return name
        return build

    for name in ("Small", "Medium", "Large"):
        monkeypatch.setattr(ocr, name, recorder(name))
    return calls


class TestLoad:
    @pytest.mark.parametrize("args, kwargs, call", [
        ((), {}, ("Small", (), {})),
        (("medium",), {}, ("Medium", (), {})),
        (("large",), {}, ("Large", (), {"model_type": "printed", "accuracy": "base"})),
        (("large", "handwritten", "best"), {}, ("Large", (), {"model_type": "handwritten", "accuracy": "best"})),
        ((), {"size": "large", "accuracy": "medium"}, ("Large", (), {"model_type": "printed", "accuracy": "medium"})),
        (("large", "anything"), {}, ("Large", (), {"model_type": "anything", "accuracy": "base"})),
    ])
    def test_builds_the_named_size(self, ocr, made, args, kwargs, call):
        assert ocr.load(*args, **kwargs) == call[0]
        assert made == [call]

    @pytest.mark.parametrize("args, message", [
        (("medium", None, "best"), PARAMETERS_ONLY_LARGE),
        (("small", "printed"), PARAMETERS_ONLY_LARGE),
        (("tiny", "printed", "best"), SIZES),
        (("Small",), SIZES),
        ((" small",), SIZES),
        ((None,), SIZES),
        ((b"small", "printed"), SIZES),
    ])
    def test_refusals(self, ocr, made, args, message):
        with pytest.raises(OCRNotFound) as e:
            ocr.load(*args)
        assert e.value.args == (message,)
        assert made == []

    def test_every_call_builds_a_new_model(self, ocr, capsys):
        first, second = ocr.load(), ocr.load()
        assert isinstance(first, ocr.Small) and isinstance(second, ocr.Small) and first is not second
        assert capsys.readouterr().out == (
            PROMPT + "loading the small OCR model...\n" + PROMPT + "small OCR model loaded successfully\n") * 2
