// The console spinner behind OSSafeSpinner: an animation drawn by a C++
// thread through sys.stdout.
#pragma once

#include <pybind11/pybind11.h>

namespace velto::log {

// Adds the class `_ConsoleSpinner` to the module.
void bind_console_spinner(pybind11::module_& m);

}  // namespace velto::log
