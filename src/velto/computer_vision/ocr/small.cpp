// Small: text recognition with the Tesseract engine, in page-segmentation
// mode 6 (one uniform block of text).
//
// The pixels go to the engine straight from the array's buffer.  A Small
// object keeps one engine per language, started at its first read in that
// language, and releases them when the object is collected; the GIL is
// released while an engine loads or reads, and each engine reads one image
// at a time.
//
// A forked child starts every Small object's engines afresh (the parent's
// may be in the middle of a read that never ends there), and the
// interpreter's exit waits for the reads under way without the GIL, then
// ends every engine; a read that another thread starts after that waits for
// the end of the process instead of holding the exit up.
#include <dlfcn.h>
#include <tesseract/baseapi.h>

#include <climits>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>

#include "velto/core/array.hpp"

#include "ocr.hpp"

namespace velto::ocr {

namespace {

// Tesseract's language codes with their English names, in code order.
constexpr std::pair<const char*, const char*> kLanguages[] = {
#include "languages.inc"
};

// The engine refuses an image wider or taller than this (it keeps
// coordinates in 16 bits), and Leptonica one of 2 GiB or more (the engine
// turns colour pixels into 4 bytes each).
constexpr long long kMaxSide = 32767;
constexpr long long kMaxBytes = (1LL << 31) - 1;

// Taken while an engine loads its language data or is ended: the engine
// shares that data between its instances under a lock of its own, which a
// fork must not find held.  Held across fork() (see the fork hooks below).
std::mutex& loading() {
    static auto* mutex = new std::mutex;  // never destroyed: threads may use it at exit
    return *mutex;
}

// Bumped in a forked child: engines made before belong to the parent.
int generation = 0;

// One engine for one language; reads one image at a time.
struct Engine {
    std::mutex mutex;
    std::unique_ptr<tesseract::TessBaseAPI> api;  // null until it has loaded

    // With `mutex` held: the engine lets its language data go (a later read
    // loads it again).
    void end() {
        if (!api) return;
        std::lock_guard<std::mutex> lock(loading());
        api.reset();
    }

    ~Engine() { end(); }
};

// Every engine of the process, so that the exit can end those still alive
// (a thread's leftovers may keep a Small object past the interpreter, and
// the engine reports language data not let go when the process ends).
struct AllEngines {
    std::mutex mutex;
    std::vector<std::weak_ptr<Engine>> engines;
};
AllEngines* all_engines = new AllEngines;  // never destroyed; its lock made afresh in a forked child

void remember(const std::shared_ptr<Engine>& engine) {
    AllEngines& all = *all_engines;
    std::lock_guard<std::mutex> lock(all.mutex);
    std::erase_if(all.engines, [](const std::weak_ptr<Engine>& e) { return e.expired(); });
    all.engines.push_back(engine);
}

// The engines of one Small object, by language.
struct Engines {
    const int made_in = generation;
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Engine>> by_language;

    std::shared_ptr<Engine> of(const std::string& language) {
        std::lock_guard<std::mutex> lock(mutex);
        auto& engine = by_language[language];
        if (!engine) {
            engine = std::make_shared<Engine>();
            remember(engine);
        }
        return engine;
    }
};

// Small objects with the engines they started, entries removed when the
// object is collected.  Touched only with the GIL held; never destroyed (the
// process may end with Small objects alive).
struct Entry {
    std::shared_ptr<Engines> engines;
    py::object watch;  // weak reference whose callback drops the entry
};
struct Owners {
    std::unordered_map<PyObject*, Entry> entries;
    // Weak references whose callback has run: a callback must not free its
    // own weak reference, so they go at the next look-up.
    std::vector<py::object> spent;
};
Owners& owners() {
    static auto* table = new Owners;
    return *table;
}

std::shared_ptr<Engines> engines_of(py::handle self) {
    Owners& table = owners();
    table.spent.clear();
    auto found = table.entries.find(self.ptr());
    if (found != table.entries.end()) {
        std::shared_ptr<Engines>& engines = found->second.engines;
        if (engines->made_in != generation) {
            // Made before a fork: a thread of the parent may have been
            // reading with them, holding their locks.  They are left as
            // they are, never ended.
            new std::shared_ptr<Engines>(std::move(engines));
            engines = std::make_shared<Engines>();
        }
        return engines;
    }
    PyObject* key = self.ptr();
    py::cpp_function forget([key](py::handle) {
        Owners& t = owners();
        auto it = t.entries.find(key);
        if (it == t.entries.end()) return;
        t.spent.push_back(std::move(it->second.watch));
        t.entries.erase(it);  // the engines go once no read holds them
    });
    Entry entry{std::make_shared<Engines>(), py::weakref(self, forget)};
    auto engines = entry.engines;
    table.entries.emplace(key, std::move(entry));
    return engines;
}

// An image as the engine takes it: 8-bit pixels, rows packed.
struct Pixels {
    std::vector<unsigned char> data;
    int width = 0;
    int height = 0;
    int bytes_per_pixel = 0;
};

Pixels pixels_of(py::object image) {
    // Checked as given (a view stays a view), then copied packed: an image
    // refused for its type or size is never copied.
    py::array array = bound("np").attr("asarray")(image);
    const py::dtype dtype = array.dtype();
    if (dtype.kind() != 'u' || dtype.itemsize() != 1)
        throw py::type_error("image must hold 8-bit unsigned pixels, not " + std::string(py::str(dtype)));
    int channels = 1;
    if (array.ndim() == 3) {
        channels = static_cast<int>(array.shape(2));
        if (channels != 1 && channels != 3 && channels != 4)
            throw py::value_error("image must have 1, 3 or 4 channels, not " + std::to_string(array.shape(2)));
    } else if (array.ndim() != 2) {
        throw py::value_error("image must be a height x width or height x width x channels array, not one of shape " +
                              std::string(py::str(array.attr("shape"))));
    }
    const long long height = array.shape(0), width = array.shape(1);
    const std::string size = std::to_string(width) + " x " + std::to_string(height);
    if (height > kMaxSide || width > kMaxSide)
        throw py::value_error("image of " + size + " pixels is too large to read: the engine reads at most " +
                              std::to_string(kMaxSide) + " pixels a side");
    if (4 * width * height > kMaxBytes)
        throw py::value_error("image of " + size + " pixels is too large to read: the engine reads less than 2 GiB");
    array = bound("np").attr("ascontiguousarray")(array);
    Pixels pixels;
    pixels.width = static_cast<int>(width);
    pixels.height = static_cast<int>(height);
    pixels.bytes_per_pixel = channels;
    const auto* data = static_cast<const unsigned char*>(array.data());
    pixels.data.assign(data, data + array.nbytes());
    return pixels;
}

// Whether the engine loads any language for `code`: codes are joined with
// "+", and one written "~code" is left out, so "" and "~eng" name none (the
// engine would then start without a language and fail in its first read).
bool names_a_language(const std::string& code) {
    std::size_t start = 0;
    while (start < code.size()) {
        while (start < code.size() && code[start] == '+') ++start;
        if (start == code.size()) return true;  // only "+": the engine's default language
        if (code[start] != '~') return true;
        const std::size_t plus = code.find('+', start);
        start = plus == std::string::npos ? code.size() : plus;
    }
    return false;
}

std::string language_of(py::handle language) {
    std::string text = core::str(language);
    if (text.find('\0') != std::string::npos) throw py::value_error("embedded null character in language");
    if (!names_a_language(text))
        throw py::value_error("language " + core::str(py::repr(py::str(text))) + " names no language to read with");
    return text;
}

// The engine's recognition may be built with OpenMP.  Its thread team is
// lost across fork() (a forked worker's first read would wait for it
// forever), and on a busy machine the team is slower than one thread: the
// engine runs on the reading thread alone.  The setting belongs to the
// calling thread, so each reading thread makes it once; nothing happens when
// the engine has no OpenMP runtime.
void single_threaded_engine() {
    using SetLevels = void (*)(int);
    static const SetLevels set_levels = [] {
        void* runtime = dlopen("libgomp.so.1", RTLD_LAZY | RTLD_NOLOAD);  // the engine's, if loaded
        return runtime ? reinterpret_cast<SetLevels>(dlsym(runtime, "omp_set_max_active_levels")) : nullptr;
    }();
    thread_local bool done = false;
    if (done) return;
    done = true;
    if (set_levels) set_levels(0);  // no parallel region starts a team
}

// Reads one image; runs without the GIL, or with it on the thread that runs
// the interpreter's exit, when the engine is ended again after the read.
// Without the GIL, a read that gets its engine only after the exit has
// begun gives up (answers nothing): it had not started.
std::optional<std::string> recognize(Engine& engine, const std::string& language, const Pixels& pixels,
                                     bool then_end = false) {
    single_threaded_engine();
    std::lock_guard<std::mutex> lock(engine.mutex);
    if (!then_end && core::shutting_down()) return std::nullopt;
    struct EndAfter {
        Engine& engine;
        bool then_end;
        ~EndAfter() {
            if (then_end) engine.end();
        }
    } end_after{engine, then_end};
    if (!engine.api) {
        std::lock_guard<std::mutex> load(loading());
        auto api = std::make_unique<tesseract::TessBaseAPI>();
        if (api->Init(nullptr, language.c_str(), tesseract::OEM_DEFAULT) != 0) {
            api.reset();  // ended while the lock is held
            throw std::runtime_error("Tesseract could not load the language data for '" + language + "'");
        }
        api->SetPageSegMode(tesseract::PSM_SINGLE_BLOCK);
        engine.api = std::move(api);
    }
    tesseract::TessBaseAPI& api = *engine.api;
    api.SetImage(pixels.data.data(), pixels.width, pixels.height, pixels.bytes_per_pixel,
                 pixels.width * pixels.bytes_per_pixel);
    std::unique_ptr<char[]> text(api.Recognize(nullptr) == 0 ? api.GetUTF8Text() : nullptr);
    api.Clear();
    if (!text) throw std::runtime_error("Tesseract could not read the image");
    return std::string(text.get());
}

// The reads running without the GIL.  A read counts itself in with the GIL
// held and out once it holds the GIL again, so the exit (which waits for the
// count to fall to zero before it ends the engines) never finds one on its
// way back from an engine.  Once the exit has begun, only the thread that
// runs it reads (keeping the GIL); any other thread's read waits for the
// end of the process, so that the exit waits for the reads under way and
// for no read after them.
struct Reads {
    std::mutex mutex;
    std::condition_variable done;
    long running = 0;
    std::thread::id exiting;  // the thread that runs the exit, once it has begun
};
Reads* reads = new Reads;  // never destroyed; made afresh in a forked child

class ReadWithoutGil {
public:
    ReadWithoutGil() : reads_(*reads) {
        std::lock_guard<std::mutex> lock(reads_.mutex);
        ++reads_.running;
    }
    ~ReadWithoutGil() {
        std::lock_guard<std::mutex> lock(reads_.mutex);
        if (--reads_.running == 0) reads_.done.notify_all();
    }
    ReadWithoutGil(const ReadWithoutGil&) = delete;
    ReadWithoutGil& operator=(const ReadWithoutGil&) = delete;

private:
    Reads& reads_;
};

// Whether the calling thread runs the interpreter's exit (its shutdown
// hooks run there, at_exit among them).
bool runs_the_exit() {
    Reads& r = *reads;
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.exiting == std::this_thread::get_id();
}

// A read on another thread than the exit's, once the exit has begun: the
// thread lets the GIL go and waits for the end of the process (it would be
// ended as it came back for the GIL anyway), holding what it holds.
[[noreturn]] void wait_for_the_end() {
    core::gil_release unlocked;
    core::park_for_good();
}

// At exit, without the GIL: waits for the reads that run without it, then
// ends every engine (a read from now on keeps the GIL and ends its engine,
// on this thread; on another it never starts).
void at_exit() {
    {
        Reads& r = *reads;
        std::unique_lock<std::mutex> lock(r.mutex);
        r.exiting = std::this_thread::get_id();
        r.done.wait(lock, [&r] { return r.running == 0; });
    }
    AllEngines& all = *all_engines;
    std::lock_guard<std::mutex> lock(all.mutex);
    for (const auto& weak : all.engines) {
        if (std::shared_ptr<Engine> engine = weak.lock()) {
            std::lock_guard<std::mutex> reading(engine->mutex);
            engine->end();
        }
    }
}

// Fork hooks.  The list of engines and the loading lock are taken before the
// fork (a thread loading an engine finishes first; their holders never wait
// for the GIL) and let go on both sides.  In the child, engines made before
// are left to the parent's threads, and no read runs.
void before_fork() {
    all_engines->mutex.lock();
    loading().lock();
}
void after_fork_in_parent() {
    loading().unlock();
    all_engines->mutex.unlock();
}
void after_fork_in_child() {
    loading().unlock();
    all_engines->mutex.unlock();
    ++generation;
    reads = new Reads;  // the parent's may be locked; it is left as it is
    // The engines that a thread of the parent was reading with stay locked
    // for good: the child's exit leaves them alone.
    auto* all = new AllEngines;
    for (auto& weak : all_engines->engines) {
        std::shared_ptr<Engine> engine = weak.lock();
        if (!engine || !engine->mutex.try_lock()) continue;
        engine->mutex.unlock();
        all->engines.push_back(std::move(weak));
    }
    all_engines = all;
}

void small_init(py::handle self) {
    info("loading the small OCR model...");
    py::dict languages;
    for (const auto& [code, name] : kLanguages) languages[py::str(code)] = py::str(name);
    py::setattr(self, "languages", languages);
    info("small OCR model loaded successfully");
}

py::str small_private_read(py::handle self, py::object image, py::object language) {
    const std::string code = language_of(language);
    Pixels pixels = pixels_of(std::move(image));
    if (pixels.width == 0 || pixels.height == 0) return py::str("");  // nothing to read
    std::shared_ptr<Engines> engines = engines_of(self);
    std::optional<std::string> text;
    if (core::shutting_down()) {
        if (!runs_the_exit()) wait_for_the_end();
        text = recognize(*engines->of(code), code, pixels, /*then_end=*/true);
    } else {
        {
            ReadWithoutGil counted;
            core::gil_release unlocked;
            std::shared_ptr<Engine> engine = engines->of(code);
            text = recognize(*engine, code, pixels);
        }
        if (!text) wait_for_the_end();  // the exit began while it waited for its engine
    }
    PyObject* result = PyUnicode_DecodeUTF8(text->data(), static_cast<Py_ssize_t>(text->size()), "replace");
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(result);
}

py::object small_read(py::handle self, py::object image, py::object language, py::object detections,
                      py::object classes) {
    if (detections.is_none()) return self.attr("_Small__read")(image, language);
    return read_detections(self, "_Small__read", std::move(image), std::move(detections), std::move(classes),
                           py::make_tuple(language));
}

}  // namespace

void bind_small(py::module_& m) {
    py::object cls = plain_class("Small", m);
    add_method(cls, "__init__", &small_init);
    add_method(cls, "_Small__read", &small_private_read, py::arg("image"), py::arg("language") = "eng");
    add_method(cls, "read", &small_read, py::arg("image"), py::arg("language") = "eng",
               py::arg("detections") = py::none(), py::arg("classes") = py::none());
    m.attr("Small") = cls;
    // Also keeps a first read from waiting for the GIL outside the reads
    // the exit waits for.
    core::look_up_array_api();
    core::on_shutdown(&at_exit);
    core::at_fork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
}

}  // namespace velto::ocr
