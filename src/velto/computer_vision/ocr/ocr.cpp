// velto.computer_vision.ocr: the three OCR model sizes, text-line
// segmentation, model selection by size and the base class of OCR
// algorithms.
//
// Importing the module silences every warning of the process, then binds
// the package modules and libraries it works with; any of them missing makes
// the import fail with ImportError.  Torch itself is only looked for here:
// the large model imports it when it is built, so reading with the small
// model never pays for loading it.
#include "ocr.hpp"

namespace velto::ocr {

py::object read_detections(py::handle self, const char* private_read, py::object image, py::object detections,
                           py::object classes, py::tuple extra) {
    const bool every_class = classes.is_none();
    for (py::handle detection : detections) {
        if (!every_class) {
            py::object cls = detection[py::str("class")];
            int member = PySequence_Contains(classes.ptr(), cls.ptr());
            if (member < 0) throw py::error_already_set();
            if (member == 0) continue;
        }
        py::object region = bound("crop")(image, detection);
        py::object text = self.attr(private_read)(region, *extra);
        detection[py::str("text")] = text;
    }
    return detections;
}

namespace {

// `from <module> import <name>`: a missing name is an ImportError.
py::object import_name(const char* module, const char* name) {
    py::module_ mod = py::module_::import(module);
    PyObject* value = PyObject_GetAttrString(mod.ptr(), name);
    if (value == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        py::object error = py::reinterpret_borrow<py::object>(PyExc_ImportError)(
            py::str("cannot import name '{}' from '{}'").format(name, module), py::arg("name") = module);
        PyErr_SetObject(PyExc_ImportError, error.ptr());
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(value);
}

// The library must be installed; it is imported by its first user.
void require_module(const char* name) {
    py::str message;
    py::object loaded = py::module_::import("sys").attr("modules").attr("get")(name, py::ellipsis());
    if (loaded.is_none()) {  // blocked, as `import` itself would report
        message = py::str("import of {} halted; None in sys.modules").format(name);
    } else if (!py::isinstance<py::ellipsis>(loaded) ||
               !py::module_::import("importlib.util").attr("find_spec")(name).is_none()) {
        return;
    } else {
        message = py::str("No module named '{}'").format(name);
    }
    py::object error =
        py::reinterpret_borrow<py::object>(PyExc_ModuleNotFoundError)(message, py::arg("name") = name);
    PyErr_SetObject(PyExc_ModuleNotFoundError, error.ptr());
    throw py::error_already_set();
}

// Exact string equality: a size that is not a str equals no size name.
bool is_size(py::handle size, const char* name) {
    return PyUnicode_Check(size.ptr()) && PyUnicode_CompareWithASCIIString(size.ptr(), name) == 0;
}

py::object load(py::object size, py::object model_type, py::object accuracy) {
    const bool small = is_size(size, "small");
    const bool medium = is_size(size, "medium");
    if ((!model_type.is_none() || !accuracy.is_none()) && (small || medium))
        raise_bound("OCRNotFound", py::str("model_type and accuracy parameters are only available in the large OCR size"));
    if (small) return bound("Small")();
    if (medium) return bound("Medium")();
    if (is_size(size, "large")) {
        if (model_type.is_none()) model_type = py::str("printed");
        if (accuracy.is_none()) accuracy = py::str("base");
        return bound("Large")(py::arg("model_type") = model_type, py::arg("accuracy") = accuracy);
    }
    raise_bound("OCRNotFound", py::str("the only available OCR sizes are: small, medium and large"));
}

void define(py::module_& m) {
    core::init_module(m);

    // No warning of the process is shown from here on, those raised by the
    // imports below included.
    py::module_::import("warnings").attr("simplefilter")("ignore");

    m.attr("OCRNotFound") = import_name("velto.computer_vision.exceptions", "OCRNotFound");
    m.attr("GPUNotFound") = import_name("velto.computer_vision.exceptions", "GPUNotFound");
    m.attr("MPSNotFound") = import_name("velto.computer_vision.exceptions", "MPSNotFound");
    m.attr("crop") = import_name("velto.computer_vision.object_detection.utils", "crop");
    m.attr("ComputerVisionAPI") = import_name("velto.computer_vision.api", "ComputerVisionAPI");
    m.attr("io_info") = py::module_::import("velto.__internal.utils.io.info");
    m.attr("system") = py::module_::import("velto.__internal.utils.system");
    m.attr("config") = py::module_::import("velto.__internal.data.config");
    m.attr("log") = py::module_::import("velto.__internal.utils.log");
    m.attr("abstractmethod") = import_name("abc", "abstractmethod");
    m.attr("exceptions") = py::module_::import("velto.exceptions");
    m.attr("np") = py::module_::import("numpy");
    require_module("torch");

    bind_lines(m);
    bind_small(m);
    bind_medium(m);
    bind_large(m);
    m.def("load", &load, py::arg("size") = "small", py::arg("model_type") = py::none(),
          py::arg("accuracy") = py::none());
    bind_ocrapi(m);
}

}  // namespace

}  // namespace velto::ocr

// The module's entry.  A failing import reports the error it met (a missing
// module or name), not a generic "initialization failed".  It is built from
// pybind11's internals (ensure_internals, the module cache), which belong to
// the pinned pybind11 release (requirements-dev.txt, pyproject.toml): check
// it again when that pin moves.
PYBIND11_MODULE_PYINIT(ocr)

static int pybind11_exec_ocr(PyObject* pm) {
    namespace py = pybind11;
    try {
        py::detail::ensure_internals();
        auto m = py::reinterpret_borrow<py::module_>(pm);
        if (!py::detail::get_cached_module(m.attr("__spec__").attr("name"))) {
            velto::ocr::define(m);
            py::detail::cache_completed_module(m);
        }
        return 0;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const std::exception& e) {
        py::set_error(PyExc_ImportError, e.what());
    }
    return -1;
}
