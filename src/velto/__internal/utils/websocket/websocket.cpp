#include "velto/core.hpp"

namespace py = pybind11;

PYBIND11_MODULE(websocket, m) {
    velto::core::init_module();
}
