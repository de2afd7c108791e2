// Medium and Large: the OCR sizes whose engines live in Python libraries.
//
// Medium pairs the text detector and the recogniser of keras-ocr, Large is a
// transformer OCR model of the transformers library on torch.  Each library
// is imported when its first model is built, never when this module is
// imported, so only the sizes in use need it.
#include <utility>

#include "ocr.hpp"

namespace velto::ocr {

namespace {

py::object read_or_detections(py::handle self, const char* private_read, py::object image, py::object detections,
                              py::object classes) {
    if (detections.is_none()) return self.attr(private_read)(image);
    return read_detections(self, private_read, std::move(image), std::move(detections), std::move(classes));
}

// ------------------------------------------------------------------ Medium --

void medium_init(py::handle self) {
    py::module_ library = py::module_::import("keras_ocr");
    info("loading the medium OCR model...");
    py::setattr(self, "detector", library.attr("detection").attr("Detector")());
    py::setattr(self, "recognizer", library.attr("recognition").attr("Recognizer")());
    info("medium OCR model loaded successfully");
}

// The texts of the image's boxes in reading order, joined by blanks.
py::object medium_private_read(py::handle self, py::object image) {
    py::list batch;
    batch.append(image);
    py::object box_groups = self.attr("detector").attr("detect")(batch);
    py::object box_group = box_groups[py::int_(0)];
    if (py::len(box_group) == 0) return py::str("");
    py::object sorted_box_group = bound("segment_lines")(box_group);
    py::list boxes;
    boxes.append(sorted_box_group);
    py::object recognized_text = self.attr("recognizer").attr("recognize_from_boxes")(batch, boxes);
    return py::str(" ").attr("join")(recognized_text[py::int_(0)]);
}

py::object medium_read(py::handle self, py::object image, py::object detections, py::object classes) {
    return read_or_detections(self, "_Medium__read", std::move(image), std::move(detections), std::move(classes));
}

// ------------------------------------------------------------------- Large --

bool equals(py::handle value, const char* word) { return value.equal(py::str(word)); }

void large_init(py::handle self, py::object model_type, py::object accuracy) {
    py::module_ transformers = py::module_::import("transformers");
    py::object logging = transformers.attr("logging");
    logging.attr("set_verbosity")(logging.attr("CRITICAL"));
    py::object processor_class = transformers.attr("TrOCRProcessor");
    py::object model_class = transformers.attr("VisionEncoderDecoderModel");
    py::module_ torch = py::module_::import("torch");
    info("loading the large OCR model...");

    if (!equals(model_type, "str") && !equals(model_type, "printed") && !equals(model_type, "handwritten"))
        raise_bound("OCRNotFound", py::str("the only available large OCR types are: str, printed and handwritten"));
    const char* model_size;
    if (equals(accuracy, "base")) {
        if (equals(model_type, "str"))
            raise_bound("OCRNotFound",
                        py::str("the only available large OCR accuracies for the str model type are: medium and best"));
        model_size = "small";
    } else if (equals(accuracy, "medium")) {
        model_size = "base";
    } else if (equals(accuracy, "best")) {
        model_size = "large";
    } else {
        raise_bound("OCRNotFound", py::str("the only available large OCR accuracies are: base, medium and best"));
    }

    py::setattr(self, "device", torch.attr("device")("cpu"));
    py::object identifier = py::str("microsoft/trocr-" + std::string(model_size) + "-") + model_type;
    py::setattr(self, "processor", processor_class.attr("from_pretrained")(identifier));
    py::setattr(self, "model", model_class.attr("from_pretrained")(identifier));
    info("large OCR model loaded successfully");
}

void move_model(py::handle self, py::module_& torch, const char* device) {
    py::setattr(self, "device", torch.attr("device")(device));
    self.attr("model").attr("to")(self.attr("device"));
}

void large_to_gpu(py::handle self) {
    py::module_ torch = py::module_::import("torch");
    if (!core::truthy(torch.attr("cuda").attr("is_available")()))
        raise_bound("GPUNotFound", py::str("no cuda device found on this machine."));
    move_model(self, torch, "cuda");
}

void large_to_mps(py::handle self) {
    py::module_ torch = py::module_::import("torch");
    py::object mps = torch.attr("backends").attr("mps");
    if (!core::truthy(mps.attr("is_available")()) || !core::truthy(mps.attr("is_built")()))
        raise_bound("MPSNotFound", py::str("no mps device found on this machine."));
    move_model(self, torch, "mps");
}

// The model reads pixels only, in the forms its processor takes for an
// image: a NumPy array, a PIL image or a torch tensor.  Anything else is
// refused before the processor sees it: it would fetch a string as an
// address or open it as a file, and read a list as a batch.
void require_pixels(py::handle image) {
    if (py::isinstance(image, bound("np").attr("ndarray"))) return;
    py::object modules = py::module_::import("sys").attr("modules");
    for (auto [module, type] : {std::pair{"PIL.Image", "Image"}, std::pair{"torch", "Tensor"}}) {
        py::object loaded = modules.attr("get")(module);  // not loaded: no image of its kind exists
        if (!loaded.is_none() && py::isinstance(image, loaded.attr(type))) return;
    }
    throw py::type_error("image must be an array of pixels (a NumPy array, a PIL image or a torch tensor), not " +
                         core::str(py::type::handle_of(image).attr("__qualname__")));
}

py::object large_private_read(py::handle self, py::object image) {
    require_pixels(image);
    py::object processor = self.attr("processor");
    py::object pixel_values = processor(py::arg("images") = image, py::arg("return_tensors") = "pt")
                                  .attr("pixel_values")
                                  .attr("to")(self.attr("device"));
    py::object generated_ids = self.attr("model").attr("generate")(pixel_values);
    py::object texts = processor.attr("batch_decode")(generated_ids, py::arg("skip_special_tokens") = true);
    return texts[py::int_(0)];
}

py::object large_read(py::handle self, py::object image, py::object detections, py::object classes) {
    return read_or_detections(self, "_Large__read", std::move(image), std::move(detections), std::move(classes));
}

}  // namespace

void bind_medium(py::module_& m) {
    py::object cls = plain_class("Medium", m);
    add_method(cls, "__init__", &medium_init);
    add_method(cls, "_Medium__read", &medium_private_read, py::arg("image"));
    add_method(cls, "read", &medium_read, py::arg("image"), py::arg("detections") = py::none(),
               py::arg("classes") = py::none());
    m.attr("Medium") = cls;
}

void bind_large(py::module_& m) {
    py::object cls = plain_class("Large", m);
    add_method(cls, "__init__", &large_init, py::arg("model_type") = "printed", py::arg("accuracy") = "base");
    add_method(cls, "to_gpu", &large_to_gpu);
    add_method(cls, "to_mps", &large_to_mps);
    add_method(cls, "_Large__read", &large_private_read, py::arg("image"));
    add_method(cls, "read", &large_read, py::arg("image"), py::arg("detections") = py::none(),
               py::arg("classes") = py::none());
    m.attr("Large") = cls;
}

}  // namespace velto::ocr
