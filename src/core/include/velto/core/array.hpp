// For the modules that convert NumPy arrays.
#pragma once

#include <pybind11/numpy.h>

namespace velto::core {

// Looks the NumPy array API up now, from a module's init.  pybind11 does it
// at the first conversion and lets the GIL go meanwhile: a module that
// counts where its calls let the GIL go (the OCR reads) does it at import
// instead.  Each module keeps its own copy of pybind11's state, so each one
// calls it.
inline void look_up_array_api() { (void)pybind11::dtype::of<unsigned char>(); }

}  // namespace velto::core
