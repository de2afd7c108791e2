#include "velto/core.hpp"

namespace py = pybind11;

PYBIND11_MODULE(system, m) {
    velto::core::init_module();
}
