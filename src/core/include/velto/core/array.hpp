// For the modules that convert NumPy arrays.
#pragma once

#include <memory>
#include <vector>

#include <pybind11/numpy.h>

#include "velto/core/bounded_decode.hpp"

namespace velto::core {

// Looks the NumPy array API up now, from a module's init.  pybind11 does it
// at the first conversion and lets the GIL go meanwhile: a module that
// counts where its calls let the GIL go (the OCR reads) does it at import
// instead.  Each module keeps its own copy of pybind11's state, so each one
// calls it.
inline void look_up_array_api() { (void)pybind11::dtype::of<unsigned char>(); }

// A decoded image's pixels as a NumPy array over the mapping they came in
// (no copy): the array holds a share of the mapping.  GIL held.
inline pybind11::array pixels_array(const DecodedImage& image) {
    static const char* const names[] = {"uint8", "int8", "uint16", "int16", "int32", "float32", "float64"};
    pybind11::dtype dtype(names[image.depth >= 0 && image.depth <= 6 ? image.depth : 0]);
    std::vector<pybind11::ssize_t> shape{image.rows, image.cols};
    if (image.dims == 3 || image.channels > 1) shape.push_back(image.channels);
    auto* share = new std::shared_ptr<void>(image.owner);
    pybind11::capsule owner(share, [](void* p) { delete static_cast<std::shared_ptr<void>*>(p); });
    return pybind11::array(dtype, shape, image.pixels, owner);
}

}  // namespace velto::core
