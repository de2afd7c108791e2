// OCRAPI: the base of every OCR algorithm on the machine.  It finds the
// algorithm's version folder, weights, training folders, datasets and code
// in the installed-algorithm tree under the system folder:
//
//   <system>/<field>/ocr/algorithms/<algorithm>/versions/<version>/training/<dataset>/<experiment>/<weight type>
//   <system>/<field>/ocr/algorithms/<algorithm>/<code folder>
//   <system>/<field>/ocr/datasets/<dataset>/formats/<label format>
//
// The system folder and the code folder name are asked of the data
// configuration at every call; the default label format is the one
// configured when this module was imported.
#include <pybind11/eval.h>

#include "ocr.hpp"

namespace velto::ocr {

namespace {

PyObject* g_class = nullptr;  // OCRAPI, kept for the life of the process

template <class... Parts>
py::object join_paths(Parts&&... parts) {
    return bound("system").attr("join_paths")(std::forward<Parts>(parts)...);
}

py::object system_folder() { return bound("config").attr("get_system_folder_path")(); }

bool folder_exists(py::handle path) { return core::truthy(bound("io_info").attr("folder_exists")(path)); }

// The package's error `name`, built with the one message.
[[noreturn]] void raise_package_error(const char* name, py::object message) {
    raise_bound(bound("exceptions").attr(name), message);
}

py::object text(py::handle value) { return py::str(value); }

void init(py::handle self, py::object algorithm_name, py::object version) {
    py::handle cls = g_class;
    py::object super = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PySuper_Type));
    super(cls, self).attr("__init__")(algorithm_name);
    py::setattr(self, "subfield_name", py::str("ocr"));
    py::setattr(self, "algorithm_name", algorithm_name.attr("lower")().attr("replace")(" ", "-"));
    self.attr("set_version")(version, py::arg("check_existance") = false);
}

void set_version(py::handle self, py::object version, py::object check_existance) {
    py::setattr(self, "version", version);
    py::object version_path = join_paths(system_folder(), self.attr("field_name"), self.attr("subfield_name"),
                                         "algorithms", self.attr("algorithm_name"), "versions", version);
    py::setattr(self, "version_path", version_path);
    if (core::truthy(check_existance) && !folder_exists(version_path)) {
        raise_package_error("AlgorithmVersionNotFound", py::str("no version named ") + text(version) + py::str(" found for ") +
                                                    text(self.attr("algorithm_name")));
    }
}

py::object get_weights_path(py::handle self, py::object weights) {
    py::list parts = weights.attr("split")(":");
    const auto count = py::len(parts);
    if (count > 3) raise_package_error("BadWeightsTagFormat", py::str("bad weights format ") + text(weights));
    py::object dataset = parts[0];
    py::object experiment = count > 1 ? py::object(parts[1]) : py::str("default");
    py::object weight_type = count > 2 ? py::object(parts[2]) : py::str("best");
    py::object folder =
        join_paths(system_folder(), self.attr("version_path"), "training", dataset, experiment, weight_type);
    if (!folder_exists(folder)) {
        raise_package_error("WeightsNotFound", py::str("no weights with tag ") + text(weights) + py::str(" found for ") +
                                           text(self.attr("algorithm_name")));
    }
    return join_paths(folder, weight_type);
}

py::object get_dataset_path(py::handle self, py::object dataset, py::object label_format) {
    py::object folder = join_paths(system_folder(), self.attr("field_name"), self.attr("subfield_name"), "datasets",
                                   dataset, "formats", label_format);
    if (!folder_exists(folder))
        raise_package_error("DatasetNotFound", py::str("no folder found for ") + text(dataset) + py::str(" dataset"));
    return folder;
}

py::object get_training_path(py::handle self, py::object dataset) {
    return join_paths(system_folder(), self.attr("version_path"), "training", dataset);
}

py::object get_code_path(py::handle self) {
    return join_paths(system_folder(), self.attr("field_name"), self.attr("subfield_name"), "algorithms",
                      self.attr("algorithm_name"), bound("config").attr("algorithm_code_folder_name"));
}

}  // namespace

void bind_ocrapi(py::module_& m) {
    py::object base = bound("ComputerVisionAPI");
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = "OCRAPI";
    // Made by the base's own metaclass, which decides how abstract methods
    // are enforced.
    py::object cls = py::type::of(base)("OCRAPI", py::make_tuple(base), ns);

    add_method(cls, "__init__", &init, py::arg("algorithm_name"), py::arg("version") = "default");
    add_method(cls, "set_version", &set_version, py::arg("version"), py::arg("check_existance") = true);
    add_method(cls, "get_weights_path", &get_weights_path, py::arg("weights"));
    py::object label_format = bound("config").attr("dataset_format_path_name");
    add_method(cls, "get_dataset_path", &get_dataset_path, py::arg("dataset"), py::arg("label_format") = label_format);
    add_method(cls, "get_training_path", &get_training_path, py::arg("dataset"));
    add_method(cls, "get_code_path", &get_code_path);
    // Left to each OCR algorithm.  The abstract marker is an attribute of the
    // function, which a C++ method cannot carry: this one is a Python
    // function that does nothing.
    py::dict scope;
    py::exec("def read(self, image):\n    pass\n", m.attr("__dict__"), scope);
    py::object reader = scope["read"];
    reader.attr("__qualname__") = "OCRAPI.read";
    py::setattr(cls, "read", bound("abstractmethod")(reader));
    py::module_::import("abc").attr("update_abstractmethods")(cls);
    g_class = cls.inc_ref().ptr();
    m.attr("OCRAPI") = cls;
}

}  // namespace velto::ocr
