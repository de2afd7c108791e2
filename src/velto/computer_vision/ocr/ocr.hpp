// What the ocr module's files share: its state, method binding on plain
// Python classes, and the parts each model class is made of.
#pragma once

#include <string>
#include <utility>

#include "velto/core.hpp"

namespace velto::ocr {

namespace py = pybind11;
namespace core = velto::core;

// The module's __dict__: the names bound at import (`log`, `crop`,
// `system`, `config`, `io_info`, `exceptions`, the error types, ...) and the
// module's own functions and classes, read at every use as Python globals.
using core::bound;
using core::raise_bound;

// log.info(text) through the module's `log` binding.
inline void info(const char* text) { core::info(py::str(text)); }

using core::add_method;
using core::plain_class;

// The walk over detections that every model's `read` shares: each
// detection whose "class" is in `classes` (all of them when `classes` is
// None) is cut out of `image` with the module's `crop`, read with
// self.<private_read>(region, *extra) and gets the text under "text".
// Returns `detections` itself.
py::object read_detections(py::handle self, const char* private_read, py::object image, py::object detections,
                           py::object classes, py::tuple extra = py::tuple());

// Definitions, one per file.
void bind_lines(py::module_& m);   // on_same_line, segment_lines
void bind_small(py::module_& m);   // Small (Tesseract)
void bind_medium(py::module_& m);  // Medium (text detector and recogniser)
void bind_large(py::module_& m);   // Large (transformer model)
void bind_ocrapi(py::module_& m);  // OCRAPI

}  // namespace velto::ocr
