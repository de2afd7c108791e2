// The private core module: registers the types every other module shares,
// joins worker threads at interpreter exit and keeps the core's state sound
// across fork().  Imported first by every module.  It also lends the core's
// image-header reader to the Python stand-ins (`_image_size`, and
// `_image_header` for a file still being downloaded), and the bounded decode
// (velto/core/bounded_decode.hpp): `_decode_image` for the downloaded image
// of the inference session, `_serve_decodes` for its helper processes.
#include <pthread.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "velto/core.hpp"
#include "velto/core/array.hpp"
#include "velto/core/bounded_decode.hpp"
#include "velto/core/process.hpp"
#include "velto/core/image_size.hpp"
#include "velto/core/lifecycle.hpp"

namespace {

namespace py = pybind11;
namespace core = velto::core;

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

// NumPy's memory handler (its C API since 1.22, NEP 49), declared as NumPy
// declares it: the helper lends it to NumPy for the time of a decode, so
// that the one array of the image's size that the decoder allocates first
// (OpenCV's result, in the usual case) lies in the memory the pixels are
// handed back in, and needs no copy there.
struct NumpyAllocator {
    void* ctx;
    void* (*malloc)(void* ctx, std::size_t size);
    void* (*calloc)(void* ctx, std::size_t nelem, std::size_t elsize);
    void* (*realloc)(void* ctx, void* ptr, std::size_t new_size);
    void (*free)(void* ctx, void* ptr, std::size_t size);
};
struct NumpyHandler {
    char name[127];
    std::uint8_t version;
    NumpyAllocator allocator;
};
// Places in NumPy's C API table (they never move): the C API's feature
// version, and PyDataMem_SetHandler, which came with version 0xf (1.22).
constexpr int kFeatureVersion = 211;
constexpr int kSetHandler = 304;
constexpr unsigned kHandlerVersion = 0xf;

// The place lent for one allocation of `bytes` (the helper decodes on one
// thread, holding the GIL).
struct Lent {
    unsigned char* place = nullptr;
    std::size_t bytes = 0;
    bool armed = false;
};
Lent lent;

void* lent_malloc(void*, std::size_t n) {
    if (lent.armed && n == lent.bytes) {
        lent.armed = false;
        return lent.place;
    }
    return std::malloc(n);
}
void* lent_calloc(void*, std::size_t count, std::size_t size) {
    std::size_t n;
    if (lent.armed && !__builtin_mul_overflow(count, size, &n) && n == lent.bytes) {
        lent.armed = false;
        std::memset(lent.place, 0, n);
        return lent.place;
    }
    return std::calloc(count, size);
}
void* lent_realloc(void*, void* p, std::size_t n) {
    if (p != nullptr && p == lent.place) {
        void* q = std::malloc(n);
        if (q != nullptr) {
            std::memcpy(q, p, std::min(n, lent.bytes));
            lent.place = nullptr;
        }
        return q;
    }
    return std::realloc(p, n);
}
void lent_free(void*, void* p, std::size_t) {
    if (p != nullptr && p == lent.place) lent.place = nullptr;  // lent once, given back once
    else std::free(p);
}

// NumPy's PyDataMem_SetHandler and the handler above (never freed: arrays
// keep their handler); null when this NumPy has none.
using SetHandler = PyObject* (*)(PyObject*);
SetHandler set_handler = nullptr;
PyObject* lent_handler = nullptr;

void prepare_lending() {
    void** api = nullptr;
    try {
        py::object table = py::module_::import("numpy._core._multiarray_umath").attr("_ARRAY_API");
        api = static_cast<void**>(PyCapsule_GetPointer(table.ptr(), nullptr));  // NumPy's capsule has no name
    } catch (py::error_already_set&) {
        // no NumPy 2 here: the pixels are copied
    }
    if (api == nullptr) {
        PyErr_Clear();
        return;
    }
    if (reinterpret_cast<unsigned (*)()>(api[kFeatureVersion])() < kHandlerVersion) return;
    static NumpyHandler handler{"velto_decode_lent", 1,
                                {nullptr, lent_malloc, lent_calloc, lent_realloc, lent_free}};
    lent_handler = PyCapsule_New(&handler, "mem_handler", nullptr);
    if (lent_handler == nullptr) {
        PyErr_Clear();
        return;
    }
    set_handler = reinterpret_cast<SetHandler>(api[kSetHandler]);
}

// What the helper's Python decoder answered, for the serve loop: an array
// (the image), None (no image), MemoryError (too large), anything else (no
// image).  GIL held: the helper's one thread holds it throughout.
core::DecodeOutcome decode_with(py::handle decode, const core::DecodeInput& input) {
    core::DecodeOutcome o;
    py::object result;
    // Where the pixels go back, when the image's size is known: lent to
    // NumPy for the decode's first array of that size.
    int channels = input.flags == 1 ? 3 : input.flags == 0 ? 1 : 0;  // OpenCV's colour and grey reads
    if (set_handler != nullptr && channels > 0 && input.width > 0 && input.height > 0 &&
        input.width * input.height <= (std::uint64_t{1} << 40)) {
        std::size_t bytes = static_cast<std::size_t>(input.width * input.height) * static_cast<std::size_t>(channels);
        if (unsigned char* place = input.reserve(bytes)) lent = Lent{place, bytes, true};
    }
    PyObject* previous = lent.armed ? set_handler(lent_handler) : nullptr;
    struct Restore {
        PyObject* previous;
        ~Restore() {
            lent.armed = false;
            if (previous != nullptr) Py_XDECREF(set_handler(previous)), Py_DECREF(previous);
        }
    } restore{previous};
    try {
        py::memoryview view =
            py::memoryview::from_memory(static_cast<const void*>(input.data), static_cast<py::ssize_t>(input.size));
        result = decode(view, input.flags);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_MemoryError)) o.status = core::DecodeStatus::too_large;
        else if (!e.matches(PyExc_Exception)) throw;  // an exit request, or an interruption
        return o;
    }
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


// The bytes to decode: a file's (its descriptor: the helper reads it from
// its start to its end as it is now) or a bytes-like object's, copied into
// a memfd.  A descriptor of this process, and its size; OSError when there
// is none.
int input_descriptor(py::handle data, std::size_t& size) {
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
        py::buffer_info info = py::reinterpret_borrow<py::buffer>(data).request();
        size = static_cast<std::size_t>(info.size * info.itemsize);
        fd = core::bytes_to_memfd(info.ptr, size);
    }
    if (fd < 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
    return fd;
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
    auto input = std::shared_ptr<int>(new int(input_descriptor(data, size)), [](int* p) {
        ::close(*p);
        delete p;
    });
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

}  // namespace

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
    m.def("_decode_image", &decode_image, py::arg("data"), py::arg("max_pixels"), py::arg("flags"),
          py::arg("helper"), py::arg("env") = py::none(), py::arg("width") = 0, py::arg("height") = 0, py::kw_only(),
          py::arg("kind") = py::none(), py::arg("seconds_per_megapixel") = py::none(),
          py::arg("idle_seconds") = py::none(),
          "Awaitable: decodes the image in `data` (bytes-like, or an open file's descriptor: the file as it is; "
          "`width` and `height`: the size its header announces, when known) "
          "in a helper process started with the argv `helper` (and environment `env`, \"NAME=value\" entries; "
          "None: this process's), whose memory is limited to what an image of `max_pixels` pixels needs, "
          "within 3 s and `seconds_per_megapixel` a million pixels of the bound.  Helpers of one `kind` "
          "(None: of the same argv) serve each other's decodes; one stays `idle_seconds` once idle (None: "
          "_DECODE_SECONDS_PER_MEGAPIXEL and _DECODE_HELPER_IDLE_SECONDS).  Answers "
          "(\"ok\", array), (\"not an image\", None), (\"too large\", (width, height)) when it decoded to "
          "more pixels, (\"too large\", None) when its decode took more memory than the bound allows, "
          "(\"timed out\", message) past the deadline, or (\"failed\", message) when the helper could not "
          "be started or used (it was killed, stopped, never answered, or answered what cannot be).  "
          "Cancelling it kills the helper.");
    m.attr("_DECODE_SECONDS_PER_MEGAPIXEL") = core::kDecodeSecondsPerMegapixel;
    m.attr("_DECODE_HELPER_IDLE_SECONDS") = core::kHelperIdleSeconds;
    m.def(
        "_serve_decodes",
        [](int sock, py::object decode) {
            prepare_lending();
            core::Decoder decoder = [decode](const core::DecodeInput& input) { return decode_with(decode, input); };
            return core::serve_decodes(sock, decoder);
        },
        py::arg("sock"), py::arg("decode"),
        "The decode helper's loop on the socket `sock`: `decode(memoryview, flags)` answers an array, None for "
        "no image, or raises MemoryError for an image past the memory allowed.  Returns the exit code once "
        "the client is gone.");
    m.def("_decode_helpers", [] { return core::decode_helper_pids(); },
          "The pids of this process's decode helpers (of `_decode_image` and of every other module's decodes).");
    m.def(
        "_pixel_setting",
        [](const std::string& text) -> py::object {
            std::optional<std::uint64_t> n = core::parse_pixel_setting(text.c_str());
            if (!n) return py::none();
            return py::int_(*n);
        },
        py::arg("text"),
        "OPENCV_IO_MAX_IMAGE_PIXELS's value `text` read as OpenCV reads it (a count, optionally followed by "
        "KB or MB); None when it is no such value.");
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
