// The private core module: registers the types every other module shares,
// joins worker threads at interpreter exit and keeps the core's state sound
// across fork().  Imported first by every module.  It also lends the core's
// image-header reader to the Python stand-ins (`_image_size`, and
// `_image_header` for a file still being downloaded), and the bounded decode
// (decode.cpp).
#include <pthread.h>

#include <pybind11/stl.h>

#include "decode.hpp"
#include "velto/core.hpp"
#include "velto/core/bounded_decode.hpp"
#include "velto/core/image_size.hpp"
#include "velto/core/lifecycle.hpp"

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
    core::init_bounded_decode();
    velto::core_module::add_decode_functions(m);
    m.def(
        "_image_size",
        [](int fd) -> py::object {
            std::optional<core::ImageSize> size;
            {
                core::gil_release nogil;
                size = core::image_size(fd);
            }
            if (!size) return py::none();
            return py::make_tuple(size->width, size->height);
        },
        py::arg("fd"),
        "(width, height) as the header of the image in the open file `fd` announces it, read before anything "
        "is decoded (the file's offset stays where it is); None when the header is of no format the core's "
        "image-header reader knows, or is cut short or malformed.");
    m.def(
        "_image_header",
        [](int fd) -> py::object {
            core::ImageHeader header;
            {
                core::gil_release nogil;
                header = core::image_header(fd);
            }
            const char* state = header.state == core::ImageHeader::sized        ? "sized"
                                : header.state == core::ImageHeader::incomplete ? "incomplete"
                                                                                : "no image";
            return py::make_tuple(state, header.size.width, header.size.height, header.needed,
                                  header.pixels_before_size, header.several_frames);
        },
        py::arg("fd"),
        "(state, width, height, needed, pixels_before_size, several_frames) of the image whose first bytes the "
        "open file `fd` holds so far: state \"sized\" with the width and height its header announces "
        "(`several_frames`: the file may hold several frames of that size, of which only the first is decoded: "
        "a TIFF, a GIF, an animated WebP or PNG); \"incomplete\" when "
        "the header needs the file to hold `needed` bytes before it can be read on (`pixels_before_size`: "
        "the format may put pixel data before its size); \"no image\" when the bytes can be no image the "
        "core's image-header reader knows.");
}
