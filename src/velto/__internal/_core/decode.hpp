// The private core module's side of the bounded decode (decode.cpp).
#pragma once

#include <pybind11/pybind11.h>

namespace velto::core_module {

// Adds `_decode_image`, `_serve_decodes`, `_decode_helpers`, `_pixel_bound`
// and `_download_bound` to the module.
void add_decode_functions(pybind11::module_& m);

}  // namespace velto::core_module
