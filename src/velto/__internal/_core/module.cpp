// The private core module: registers the types every other module shares,
// joins worker threads at interpreter exit and keeps the core's state sound
// across fork().  Imported first by every module.
#include <pthread.h>

#include "velto/core.hpp"
#include "velto/core/lifecycle.hpp"

PYBIND11_MODULE(_core, m) {
    namespace py = pybind11;
    namespace core = velto::core;
    core::register_coroutine_type(m);
    // The process-wide core state that every other module attaches to.
    m.add_object("_state", py::capsule(core::create_shared_state(), "velto.__internal._core._state"));
    py::module_::import("atexit").attr("register")(py::cpp_function([] { core::shutdown_core(); }));
    // Inside fork() itself, not os.register_at_fork: see before_fork.
    pthread_atfork([] { core::before_fork(); }, [] { core::after_fork_in_parent(); },
                   [] { core::after_fork_in_child(); });
}
