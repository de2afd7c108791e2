#include "velto/core.hpp"

namespace py = pybind11;

PYBIND11_MODULE(asserts, m) {
    velto::core::init_module();
}
