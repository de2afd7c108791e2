"""What the OCR tests share: rendered pages, the stand-in text
detector and recogniser, and tiny transformer OCR models in a private
Hugging Face cache (no hub is reachable; loading runs offline)."""
import os
import sys
import tempfile

import pytest

# Before anything imports huggingface_hub, which reads these once.
HF_HOME = tempfile.mkdtemp(prefix="velto-hf-")
os.environ["HF_HOME"] = HF_HOME
os.environ["HF_HUB_OFFLINE"] = "1"
for variable in ("HF_HUB_CACHE", "HUGGINGFACE_HUB_CACHE", "TRANSFORMERS_CACHE"):
    os.environ.pop(variable, None)

SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "support")
KERAS = os.path.join(SUPPORT, "keras")
if SUPPORT not in sys.path:
    sys.path.insert(0, SUPPORT)

import pages  # noqa: E402

SIZES = {"small": ["printed", "handwritten"], "base": ["printed", "handwritten", "str"],
         "large": ["printed", "handwritten", "str"]}


@pytest.fixture
def ocr():
    from velto.computer_vision import ocr

    return ocr


@pytest.fixture
def keras_ocr(monkeypatch):
    """The stand-in keras_ocr package on sys.path (and out of it afterwards)."""
    monkeypatch.syspath_prepend(KERAS)
    yield
    for name in [n for n in sys.modules if n == "keras_ocr" or n.startswith("keras_ocr.")]:
        del sys.modules[name]


def save_tiny_model(cache, identifier, word):
    """A vision encoder-decoder model with its processor, saved in the hub
    cache under `identifier`; greedy generation always yields `word`."""
    import torch
    from tokenizers import Tokenizer, models, pre_tokenizers
    from transformers import (BertConfig, PreTrainedTokenizerFast, TrOCRProcessor, ViTConfig,
                              ViTImageProcessor, VisionEncoderDecoderConfig, VisionEncoderDecoderModel)

    vocab = {"<pad>": 0, "<s>": 1, "</s>": 2, "<unk>": 3, word: 4}
    backend = Tokenizer(models.WordLevel(vocab, unk_token="<unk>"))
    backend.pre_tokenizer = pre_tokenizers.Whitespace()
    tokenizer = PreTrainedTokenizerFast(tokenizer_object=backend, bos_token="<s>", eos_token="</s>",
                                        pad_token="<pad>", unk_token="<unk>")
    processor = TrOCRProcessor(image_processor=ViTImageProcessor(size={"height": 16, "width": 16}),
                               tokenizer=tokenizer)
    encoder = ViTConfig(hidden_size=16, num_hidden_layers=1, num_attention_heads=2, intermediate_size=16,
                        image_size=16, patch_size=8)
    decoder = BertConfig(vocab_size=len(vocab), hidden_size=16, num_hidden_layers=1, num_attention_heads=2,
                         intermediate_size=16, max_position_embeddings=8, is_decoder=True,
                         add_cross_attention=True)
    config = VisionEncoderDecoderConfig.from_encoder_decoder_configs(encoder, decoder)
    config.decoder_start_token_id, config.pad_token_id, config.eos_token_id = 1, 0, 2
    model = VisionEncoderDecoderModel(config=config)
    with torch.no_grad():
        head = model.decoder.cls.predictions
        head.decoder.weight.zero_()
        head.bias.zero_()
        head.bias[4] = 5.0  # the word wins every step, whatever the image
    generation = model.generation_config
    generation.max_length = 2
    generation.decoder_start_token_id, generation.pad_token_id, generation.eos_token_id = 1, 0, 2

    commit = "0" * 40
    repo = os.path.join(cache, "models--" + identifier.replace("/", "--"))
    snapshot = os.path.join(repo, "snapshots", commit)
    processor.save_pretrained(snapshot)
    model.save_pretrained(snapshot)
    os.makedirs(os.path.join(repo, "refs"), exist_ok=True)
    with open(os.path.join(repo, "refs", "main"), "w") as f:
        f.write(commit)


@pytest.fixture(scope="session")
def trocr_models():
    """Every model identifier the large model can load, each a tiny model
    that reads any image as its own size and type ("small-printed", ...)."""
    from huggingface_hub import constants

    cache = constants.HF_HUB_CACHE
    assert cache.startswith(HF_HOME) and constants.HF_HUB_OFFLINE, (
        "huggingface_hub was imported before the OCR tests set up their private cache")
    for size, types in SIZES.items():
        for model_type in types:
            save_tiny_model(cache, f"microsoft/trocr-{size}-{model_type}", f"{size}-{model_type}")
    return cache
