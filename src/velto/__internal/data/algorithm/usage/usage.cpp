#include "velto/core.hpp"

namespace py = pybind11;

PYBIND11_MODULE(usage, m) {
    velto::core::init_module();
}
