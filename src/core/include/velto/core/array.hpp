// For the modules that convert NumPy arrays.
#pragma once

#include <pybind11/numpy.h>

namespace velto::core {

// Looks the NumPy array API up now, from a module's init.  pybind11 does it
// at the first conversion and lets the GIL go meanwhile, through a guard of
// its own that take_gil_back does not stand behind: a daemon thread making a
// module's first conversion as the interpreter exits would abort there.
// Each module keeps its own copy of pybind11's state, so each one calls it.
inline void look_up_array_api() { (void)pybind11::dtype::of<unsigned char>(); }

}  // namespace velto::core
