// The private core module: registers the types every other module shares and
// joins worker threads at interpreter exit.  Imported first by every module.
#include "velto/core.hpp"

namespace velto::core {
void shutdown_core();
}

PYBIND11_MODULE(_core, m) {
    namespace py = pybind11;
    velto::core::register_coroutine_type(m);
    py::module_::import("atexit").attr("register")(py::cpp_function([] { velto::core::shutdown_core(); }));
}
