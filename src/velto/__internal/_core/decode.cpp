// The bounded decode (velto/core/bounded_decode.hpp) lent to the Python
// stand-ins: `_decode_image` for the downloaded image of the inference
// session, `_serve_decodes` (bounded_decode_serve.hpp) for its helper
// processes, and the settings both share.
#include "decode.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "numpy_lending.hpp"
#include "velto/core.hpp"
#include "velto/core/array.hpp"
#include "velto/core/bounded_decode.hpp"
#include "velto/core/bounded_decode_serve.hpp"
#include "velto/core/process.hpp"

namespace velto::core_module {

namespace py = pybind11;

namespace {

const char* status_name(core::DecodeStatus s) {
    switch (s) {
        case core::DecodeStatus::ok: return "ok";
        case core::DecodeStatus::not_an_image: return "not an image";
        case core::DecodeStatus::too_large: return "too large";
        case core::DecodeStatus::cancelled: return "cancelled";
        case core::DecodeStatus::timed_out: return "timed out";
        default: return "failed";
    }
}

// OpenCV's depth codes and NumPy's types.
int depth_of(const py::dtype& d) {
    char kind = d.kind();
    auto size = d.itemsize();
    if (kind == 'u' && size == 1) return 0;
    if (kind == 'i' && size == 1) return 1;
    if (kind == 'u' && size == 2) return 2;
    if (kind == 'i' && size == 2) return 3;
    if (kind == 'i' && size == 4) return 4;
    if (kind == 'f' && size == 4) return 5;
    if (kind == 'f' && size == 8) return 6;
    return -1;
}

// The bytes of `data` for a decode: a file's (its descriptor: the helper
// maps it from its start to its end as it is now) or a C-contiguous
// buffer's, copied into a memfd (BufferError for another).  A descriptor of
// this process's own, and the bytes it holds.  GIL held.
std::shared_ptr<int> image_bytes(const py::object& data, std::size_t& size) {
    int fd;
    if (PyLong_Check(data.ptr())) {
        int given = data.cast<int>();
        struct stat st;
        fd = ::fcntl(given, F_DUPFD_CLOEXEC, 0);
        if (fd >= 0 && ::fstat(fd, &st) != 0) {
            ::close(fd);
            fd = -1;
        }
        size = fd >= 0 ? static_cast<std::size_t>(st.st_size) : 0;
    } else {
        Py_buffer view;
        if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) throw py::error_already_set();
        size = static_cast<std::size_t>(view.len);
        {
            core::gil_release nogil;  // the buffer is held meanwhile
            fd = core::bytes_to_memfd(view.buf, size);
        }
        PyBuffer_Release(&view);
    }
    if (fd < 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
    return std::shared_ptr<int>(new int(fd), [](int* p) {
        ::close(*p);
        delete p;
    });
}

// `_decode_image`: see its docstring below.
py::object decode_image(py::object data, std::uint64_t max_pixels, int flags, std::vector<std::string> argv,
                        std::optional<std::vector<std::string>> env, std::uint64_t width, std::uint64_t height,
                        std::optional<std::string> kind, std::optional<double> seconds_per_megapixel,
                        std::optional<double> idle_seconds) {
    // The pool's awaitables need the core's cache of Python objects, which
    // the other modules fill at import; this module fills it at its first
    // decode, once it is imported whole.
    static bool attached = false;
    if (!attached) {
        core::init_module();
        attached = true;
    }
    core::check_arguments(argv);
    std::size_t size = 0;
    std::shared_ptr<int> input = image_bytes(data, size);
    core::DecodeHelper helper{std::move(argv), std::move(env), kind.value_or(""),
                              idle_seconds.value_or(core::kHelperIdleSeconds)};
    double seconds =
        core::decode_seconds(max_pixels, seconds_per_megapixel.value_or(core::kDecodeSecondsPerMegapixel));
    core::DecodeRequest request{max_pixels, flags, width, height, seconds};
    auto job = [input, size, helper = std::move(helper), request](const core::CancelToken& cancel) {
        return core::decode_on_lane(helper, *input, size, request, cancel);
    };
    return core::run_blocking<core::DecodedImage, core::Cancel::Joined, core::Lane::decodes>(
        std::move(job), [](core::DecodedImage& image) -> py::object {
            if (image.status == core::DecodeStatus::ok) return py::make_tuple("ok", core::pixels_array(image));
            if (image.status == core::DecodeStatus::too_large && image.rows > 0 && image.cols > 0)
                return py::make_tuple("too large", py::make_tuple(image.cols, image.rows));
            if (!image.message.empty()) return py::make_tuple(status_name(image.status), py::str(image.message));
            return py::make_tuple(status_name(image.status), py::none());
        });
}

// ----------------------------------------------------------- the helper --

// An exit request that the helper's decoder met (SystemExit): kept while
// the serve loop ends, raised again by _serve_decodes.
std::optional<py::error_already_set> exit_request;

// Whether a Python error the decoder raised means too large: MemoryError,
// or an OpenCV error that tells so.
bool too_large(py::error_already_set& e) {
    if (e.matches(PyExc_MemoryError)) return true;
    py::object code = py::getattr(e.value(), "code", py::none());
    int number = py::isinstance<py::int_>(code) ? code.cast<int>() : 0;
    return core::opencv_says_too_large(number, py::str(e.value()).cast<std::string>().c_str());
}

// The outcome of an array that the decoder answered: the image when it is
// one the wire carries.
core::DecodeOutcome outcome_of(const py::object& result) {
    core::DecodeOutcome o;
    if (result.is_none()) return o;
    py::array a = py::array::ensure(result, py::array::c_style);
    if (!a || (a.ndim() != 2 && a.ndim() != 3)) return o;
    o.depth = depth_of(a.dtype());
    if (o.depth < 0) return o;
    o.rows = static_cast<int>(a.shape(0));
    o.cols = static_cast<int>(a.shape(1));
    o.channels = a.ndim() == 3 ? static_cast<int>(a.shape(2)) : 1;
    o.dims = static_cast<int>(a.ndim());
    o.data = static_cast<const unsigned char*>(a.data());
    o.step = static_cast<std::size_t>(a.strides(0));
    auto* held = new py::object(a);
    o.hold = std::shared_ptr<void>(held, [](void* p) { delete static_cast<py::object*>(p); });
    o.status = core::DecodeStatus::ok;
    return o;
}

// What the helper's Python decoder answered, for the serve loop: an array
// (the image), None (no image), MemoryError or OpenCV's memory errors (too
// large), another Exception (no image); an exit request ends the serve
// loop (ServeExit).  GIL held: the helper's one thread holds it throughout.
core::DecodeOutcome decode_with(py::handle decode, const core::DecodeInput& input) {
    // Where the pixels go back, when the image's size is known: lent to
    // NumPy for the decode's first array of that size.
    unsigned char* place = nullptr;
    std::size_t bytes = 0;
    int channels = input.flags == 1 ? 3 : input.flags == 0 ? 1 : 0;  // OpenCV's colour and grey reads
    if (lending_available() && channels > 0 && input.width > 0 && input.height > 0 &&
        input.width * input.height <= (std::uint64_t{1} << 40)) {
        bytes = static_cast<std::size_t>(input.width * input.height) * static_cast<std::size_t>(channels);
        place = input.reserve(bytes);
    }
    LentToNumpy lent(place, bytes);
    py::object result;
    try {
        py::memoryview view =
            py::memoryview::from_memory(static_cast<const void*>(input.data), static_cast<py::ssize_t>(input.size));
        result = decode(view, input.flags);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) {
            exit_request.emplace(std::move(e));
            throw core::ServeExit{};
        }
        core::DecodeOutcome o;
        if (too_large(e)) o.status = core::DecodeStatus::too_large;
        return o;
    }
    return outcome_of(result);
}

int serve(int sock, py::object decode) {
    prepare_lending();
    core::Decoder decoder = [decode](const core::DecodeInput& input) { return decode_with(decode, input); };
    try {
        return core::serve_decodes(sock, decoder);
    } catch (const core::ServeExit&) {
        py::error_already_set e = std::move(*exit_request);
        exit_request.reset();
        throw e;
    }
}

}  // namespace

void add_decode_functions(py::module_& m) {
    m.def("_decode_image", &decode_image, py::arg("data"), py::arg("max_pixels"), py::arg("flags"),
          py::arg("helper"), py::arg("env") = py::none(), py::arg("width") = 0, py::arg("height") = 0, py::kw_only(),
          py::arg("kind") = py::none(), py::arg("seconds_per_megapixel") = py::none(),
          py::arg("idle_seconds") = py::none(),
          "Awaitable: decodes the image in `data` (a C-contiguous bytes-like object, or an open file's "
          "descriptor: the file as it is; `width` and `height`: the size its header announces, when known) "
          "in a helper process started with the argv `helper` (and environment `env`, \"NAME=value\" "
          "entries; None: this process's), whose memory is limited to what an image of `max_pixels` pixels "
          "needs, within 3 s and `seconds_per_megapixel` a million pixels of the bound.  Helpers of one "
          "`kind` (None: of the same argv) serve each other's decodes; one stays `idle_seconds` once idle "
          "(None: _DECODE_SECONDS_PER_MEGAPIXEL and _DECODE_HELPER_IDLE_SECONDS).  Answers (\"ok\", array), "
          "(\"not an image\", None), (\"too large\", (width, height)) when it decoded to more pixels, "
          "(\"too large\", None) when its decode took more memory than the bound allows, (\"timed out\", "
          "message) past the deadline, or (\"failed\", message) when the helper could not be started or used "
          "(it was killed, stopped, never answered, or answered what cannot be).  Cancelling it kills the "
          "helper.");
    m.def(
        "_start_decode_helper",
        [](std::vector<std::string> argv, std::optional<std::vector<std::string>> env, std::optional<std::string> kind,
           std::optional<double> idle_seconds) {
            core::check_arguments(argv);
            core::start_decode_helper(core::DecodeHelper{std::move(argv), std::move(env), kind.value_or(""),
                                                         idle_seconds.value_or(core::kHelperIdleSeconds)});
        },
        py::arg("helper"), py::arg("env") = py::none(), py::kw_only(), py::arg("kind") = py::none(),
        py::arg("idle_seconds") = py::none(),
        "Starts a decode helper of `_decode_image`'s arguments ahead of the first decode, unless one of its "
        "kind is idle or being started so already; returns at once (the helper starts on the decodes' lane).");
    m.attr("_DECODE_SECONDS_PER_MEGAPIXEL") = core::kDecodeSecondsPerMegapixel;
    m.attr("_DECODE_HELPER_IDLE_SECONDS") = core::kHelperIdleSeconds;
    m.def("_serve_decodes", &serve, py::arg("sock"), py::arg("decode"),
          "The decode helper's loop on the socket `sock`: `decode(memoryview, flags)` answers an array, None "
          "for no image, or raises MemoryError (or OpenCV's error of memory) for an image past the memory "
          "allowed.  Returns the exit code once the client is gone; an exit that the decoder asks for "
          "(SystemExit) ends the loop and is raised again here.");
    m.def("_decode_helpers", [] { return core::decode_helper_pids(); },
          "The pids of this process's decode helpers (of `_decode_image` and of every other module's decodes).");
    m.def(
        "_pixel_bound",
        [](std::optional<std::string> text) { return core::pixel_bound(text ? text->c_str() : nullptr); },
        py::arg("text"),
        "The pixel bound that OPENCV_IO_MAX_IMAGE_PIXELS's value `text` gives, read as OpenCV reads it (a "
        "count, optionally followed by KB or MB); the default bound when it is None or no such value.");
    m.def("_download_bound", [](std::uint64_t max_pixels) { return core::download_bound(max_pixels); },
          py::arg("max_pixels"), "The bytes that a file holding an image of `max_pixels` pixels may take.");
}

}  // namespace velto::core_module
