// A console spinner: `start` draws the first frame and hands the animation to
// a worker thread, which wakes once per frame, takes the GIL just long enough
// to write the next frame through sys.stdout, and lets it go again.  `stop`
// and `ok` end the thread and wait for it with the GIL released before they
// clear the line (`stop`) or write the final line (`ok`), so no frame follows
// them and no thread outlives them.  The worker is started through the core,
// whose exit hook stops and joins it while the interpreter is still whole,
// should the process end with a spinner running.
#include "spinner.hpp"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "velto/core.hpp"

namespace py = pybind11;
namespace core = velto::core;

namespace velto::log {
namespace {

constexpr const char* kReset = "\x1b[0m";
constexpr const char* kClearLine = "\r\x1b[K";

struct Animation {
    const char* name;
    std::chrono::milliseconds interval;
    std::vector<const char*> frames;
};

const Animation* find_animation(const std::string& name) {
    static const std::vector<Animation> all = {
        {"point", std::chrono::milliseconds(125),
         {"\xe2\x88\x99\xe2\x88\x99\xe2\x88\x99",   // ∙∙∙
          "\xe2\x97\x8f\xe2\x88\x99\xe2\x88\x99",   // ●∙∙
          "\xe2\x88\x99\xe2\x97\x8f\xe2\x88\x99",   // ∙●∙
          "\xe2\x88\x99\xe2\x88\x99\xe2\x97\x8f",   // ∙∙●
          "\xe2\x88\x99\xe2\x88\x99\xe2\x88\x99"}}, // ∙∙∙
    };
    for (const auto& a : all)
        if (name == a.name) return &a;
    return nullptr;
}

const char* color_code(const std::string& name) {
    static const std::pair<const char*, const char*> codes[] = {
        {"black", "\x1b[30m"}, {"red", "\x1b[31m"},     {"green", "\x1b[32m"}, {"yellow", "\x1b[33m"},
        {"blue", "\x1b[34m"},  {"magenta", "\x1b[35m"}, {"cyan", "\x1b[36m"},  {"white", "\x1b[37m"},
    };
    for (const auto& [n, code] : codes)
        if (name == n) return code;
    return nullptr;
}

// What one run of the animation shares with its thread.  Holds no Python
// object except the error, which PyRef may drop on any thread.
struct Run {
    std::vector<std::string> lines;  // one full frame line each
    std::chrono::milliseconds interval{};
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    bool done = false;
    std::thread::id worker;  // the thread that draws the frames
    pid_t pid = ::getpid();  // a forked child has no drawing thread to wait for
    core::PyRef error;  // raised by sys.stdout while drawing; set with the GIL
};

void animate(const std::shared_ptr<Run>& run) {
    {
        std::lock_guard<std::mutex> lock(run->mu);
        run->worker = std::this_thread::get_id();
    }
    std::size_t next = 1;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(run->mu);
            run->cv.wait_for(lock, run->interval, [&] { return run->stop; });
            if (run->stop) break;
        }
        if (core::shutting_down()) break;
        bool drawn = false;
        PyGILState_STATE gil = PyGILState_Ensure();
        bool stopping;
        {
            std::lock_guard<std::mutex> lock(run->mu);
            stopping = run->stop;
        }
        if (!stopping && !core::shutting_down()) {
            try {
                core::write_stdout(run->lines[next % run->lines.size()]);
                drawn = true;
            } catch (py::error_already_set& e) {
                run->error = core::PyRef(e.value());
            } catch (const std::exception& e) {
                PyErr_SetString(PyExc_RuntimeError, e.what());
                PyObject *type, *value, *tb;
                PyErr_Fetch(&type, &value, &tb);
                PyErr_NormalizeException(&type, &value, &tb);
                run->error = core::PyRef(value);
                Py_XDECREF(type);
                Py_XDECREF(value);
                Py_XDECREF(tb);
            }
        }
        PyGILState_Release(gil);
        if (!drawn) break;
        ++next;
    }
    {
        std::lock_guard<std::mutex> lock(run->mu);
        run->done = true;
    }
    run->cv.notify_all();
}

class ConsoleSpinner {
public:
    ConsoleSpinner(const std::string& kind, py::object text, const std::string& side) {
        animation_ = find_animation(kind);
        if (animation_ == nullptr) throw py::value_error("unknown spinner animation: '" + kind + "'");
        if (side != "left" && side != "right")
            throw py::value_error("spinner side must be 'left' or 'right', not '" + side + "'");
        kind_ = kind;
        side_ = side;
        text_ = py::str(text).cast<std::string>();
    }

    ~ConsoleSpinner() {
        try {
            halt();
        } catch (...) {
            // an error of the last frames has nobody to go to any more
        }
    }

    ConsoleSpinner(const ConsoleSpinner&) = delete;
    ConsoleSpinner& operator=(const ConsoleSpinner&) = delete;

    py::object color() const { return color_name_.empty() ? py::object(py::none()) : py::object(py::str(color_name_)); }

    void set_color(py::object value) {
        if (value.is_none()) {
            color_name_.clear();
            color_code_.clear();
            return;
        }
        std::string name = py::str(value).cast<std::string>();
        const char* code = color_code(name);
        if (code == nullptr) throw py::value_error("unsupported spinner colour: '" + name + "'");
        color_name_ = name;
        color_code_ = code;
    }

    std::string text() const { return text_; }
    std::string kind() const { return kind_; }
    std::string side() const { return side_; }

    void start() {
        if (run_) return;  // already animating
        auto run = std::make_shared<Run>();
        run->interval = animation_->interval;
        for (const char* frame : animation_->frames) run->lines.push_back(std::string("\r") + shown(frame));
        core::write_stdout(run->lines.front());
        core::spawn_worker([run] { animate(run); });
        run_ = std::move(run);
    }

    void stop() {
        bool was_running = static_cast<bool>(run_);
        halt();
        if (was_running) core::write_stdout(kClearLine);
    }

    void ok(py::object symbol) {
        bool was_running = static_cast<bool>(run_);
        halt();
        std::string sym = py::str(symbol).cast<std::string>();
        std::string line = side_ == "right" ? text_ + " " + sym : sym + " " + text_;
        core::write_stdout((was_running ? std::string(kClearLine) : std::string()) + line + "\n");
    }

private:
    std::string shown(const char* frame) const {
        std::string f = color_code_.empty() ? std::string(frame) : color_code_ + frame + kReset;
        return side_ == "right" ? text_ + " " + f : f + " " + text_;
    }

    // Ends the running animation and waits for its thread; re-raises an
    // error that writing a frame ran into.
    void halt() {
        std::shared_ptr<Run> run = std::move(run_);
        run_.reset();
        if (!run) return;
        bool done;
        {
            std::lock_guard<std::mutex> lock(run->mu);
            run->stop = true;
            // A spinner dropped by a garbage collection that its own thread
            // set off while writing a frame: that thread ends by itself as
            // soon as the write returns, so it must not wait for itself.
            done = run->done || run->worker == std::this_thread::get_id() || run->pid != ::getpid();
        }
        run->cv.notify_all();
        if (!done) {
            auto wait = [&] {
                std::unique_lock<std::mutex> lock(run->mu);
                run->cv.wait(lock, [&] { return run->done; });
            };
            if (PyGILState_Check()) {
                core::gil_release nogil;
                wait();
            } else {
                wait();
            }
        }
        core::PyRef error = std::move(run->error);
        if (error) core::raise_object(error.get());
    }

    const Animation* animation_ = nullptr;
    std::string kind_, side_, text_;
    std::string color_name_, color_code_;
    std::shared_ptr<Run> run_;
};

}  // namespace

void bind_console_spinner(py::module_& m) {
    py::class_<ConsoleSpinner>(m, "_ConsoleSpinner")
        .def(py::init<const std::string&, py::object, const std::string&>(), py::arg("spinner"), py::arg("text"),
             py::arg("side") = "right")
        .def_property("color", &ConsoleSpinner::color, &ConsoleSpinner::set_color)
        .def_property_readonly("text", &ConsoleSpinner::text)
        .def_property_readonly("spinner", &ConsoleSpinner::kind)
        .def_property_readonly("side", &ConsoleSpinner::side)
        .def("start", &ConsoleSpinner::start)
        .def("stop", &ConsoleSpinner::stop)
        .def("ok", &ConsoleSpinner::ok, py::arg("text") = "\xe2\x9c\x93");
}

}  // namespace velto::log
