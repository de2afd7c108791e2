#include "velto/core.hpp"

namespace py = pybind11;

PYBIND11_MODULE(log, m) {
    velto::core::init_module();
}
