// The C++ half of json_dumps (python.hpp).
#pragma once

#include <string>

#include <pybind11/pybind11.h>

namespace velto::core {

// Writes into `out` the JSON text that json.dumps, with its defaults, would
// write for `obj`, and returns true, when `obj` is made of plain values only:
// exact dict with str keys, list, tuple, str, int within 64 bits, float,
// True, False, None.  Returns false (`out` then holds a partial text) when
// some value inside needs json.dumps itself.
bool json_write_plain(pybind11::handle obj, std::string& out);

}  // namespace velto::core
