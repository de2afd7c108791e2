// The core's image-header reader (velto/core/image_size.hpp) lent to the
// Python stand-ins: `_image_size` and `_image_header` read on the calling
// thread (without the GIL), their `_off_loop` forms on the core's pool for
// a caller on an event loop, which goes on meanwhile.
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <optional>

#include "velto/core.hpp"
#include "velto/core/image_size.hpp"

namespace {

namespace py = pybind11;
namespace core = velto::core;

py::object size_answer(const std::optional<core::ImageSize>& size) {
    if (!size) return py::none();
    return py::make_tuple(size->width, size->height);
}

py::object header_answer(const core::ImageHeader& header) {
    const char* state = header.state == core::ImageHeader::sized        ? "sized"
                        : header.state == core::ImageHeader::incomplete ? "incomplete"
                                                                        : "no image";
    return py::make_tuple(state, header.size.width, header.size.height, header.needed, header.pixels_before_size,
                          header.several_frames);
}

// The reading `read` of `fd` here and now, without the GIL, answered by
// `answer`.
template <class Result, class Read, class Answer>
py::object in_place(int fd, Read read, Answer answer) {
    Result value;
    {
        core::gil_release nogil;
        value = read(fd);
    }
    return answer(value);
}

// The awaitable of `read(fd)` on the core's pool, answered as `answer`
// makes it.  The job reads a duplicate of `fd` of its own: the caller may
// close the file meanwhile (a cancelled wait).
template <class Result, class Read, class Answer>
py::object off_loop(int fd, Read read, Answer answer) {
    // The pool's awaitables need the core's cache of Python objects, which
    // the other modules fill at import; this module fills it at its first
    // use, once it is imported whole.
    static bool attached = false;
    if (!attached) {
        core::init_module();
        attached = true;
    }
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
    auto own = std::shared_ptr<int>(new int(copy), [](int* p) {
        ::close(*p);
        delete p;
    });
    auto job = [own, read](const core::CancelToken&) { return read(*own); };
    return core::run_blocking<Result>(std::move(job), [answer](Result& result) { return answer(result); });
}

#define VELTO_SIZE_DOC \
    "(width, height) as the header of the image in the open file `fd` announces it, read before anything is " \
    "decoded (the file's offset stays where it is); None when the header is of no format the core's " \
    "image-header reader knows, or is cut short or malformed."

#define VELTO_HEADER_DOC \
    "(state, width, height, needed, pixels_before_size, several_frames) of the image whose first bytes the " \
    "open file `fd` holds so far: state \"sized\" with the width and height its header announces " \
    "(`several_frames`: the file may hold several frames of that size, of which only the first is decoded: " \
    "a TIFF, a GIF, an animated WebP or PNG); \"incomplete\" when the header needs the file to hold `needed` " \
    "bytes before it can be read on (`pixels_before_size`: the format may put pixel data before its size); " \
    "\"no image\" when the bytes can be no image the core's image-header reader knows."

}  // namespace

void bind_image_header(py::module_& m) {
    m.def(
        "_image_size",
        [](int fd) { return in_place<std::optional<core::ImageSize>>(fd, core::image_size, size_answer); },
        py::arg("fd"), VELTO_SIZE_DOC);
    m.def(
        "_image_size_off_loop",
        [](int fd) { return off_loop<std::optional<core::ImageSize>>(fd, core::image_size, size_answer); },
        py::arg("fd"), "Awaitable, read on the core's pool: " VELTO_SIZE_DOC);
    m.def(
        "_image_header",
        [](int fd) { return in_place<core::ImageHeader>(fd, core::image_header, header_answer); }, py::arg("fd"),
        VELTO_HEADER_DOC);
    m.def(
        "_image_header_off_loop",
        [](int fd) { return off_loop<core::ImageHeader>(fd, core::image_header, header_answer); }, py::arg("fd"),
        "Awaitable, read on the core's pool: " VELTO_HEADER_DOC);
}
