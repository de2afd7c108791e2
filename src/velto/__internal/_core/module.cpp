// The private core module: registers the types every other module shares,
// joins worker threads at interpreter exit and keeps the core's state sound
// across fork().  Imported first by every module.  It also lends the core's
// image-header reader to the Python stand-ins (image_header.cpp), and the
// bounded decode (decode.cpp).
#include <pthread.h>

#include <pybind11/stl.h>

#include "decode.hpp"
#include "velto/core.hpp"
#include "velto/core/lifecycle.hpp"

// The image-header reader's functions (image_header.cpp).
void bind_image_header(pybind11::module_& m);

PYBIND11_MODULE(_core, m) {
    namespace py = pybind11;
    namespace core = velto::core;
    core::register_coroutine_type(m);
    // The process-wide core state that every other module attaches to.
    m.add_object("_state", py::capsule(core::create_shared_state(), "velto.__internal._core._state"));
    py::module_::import("atexit").attr("register")(py::cpp_function([] { core::shutdown_core(); }));
    // The last of the exit: children that a daemon thread started after the
    // atexit hook ended them.  None starts after this one.
    Py_AtExit([] { core::end_children(true); });
    // Inside fork() itself, not os.register_at_fork: see before_fork.
    pthread_atfork([] { core::before_fork(); }, [] { core::after_fork_in_parent(); },
                   [] { core::after_fork_in_child(); });
    velto::core_module::add_decode_functions(m);
    bind_image_header(m);
}
