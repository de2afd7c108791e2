// The private core module: registers the types every other module shares and
// joins worker threads at interpreter exit.  Imported first by every module.
#include "velto/core.hpp"

namespace velto::core {
struct SharedState;
SharedState* create_shared_state();
void shutdown_core();
}

PYBIND11_MODULE(_core, m) {
    namespace py = pybind11;
    velto::core::register_coroutine_type(m);
    // The process-wide core state that every other module attaches to.
    m.add_object("_state", py::capsule(velto::core::create_shared_state(), "velto.__internal._core._state"));
    py::module_::import("atexit").attr("register")(py::cpp_function([] { velto::core::shutdown_core(); }));
}
