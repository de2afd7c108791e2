// The object-detection worker: a task-queue application whose tasks drive
// one deployed object-detection algorithm (weights, device moves, settings,
// training, detection on image files and on the frames of video files) and
// publish what they find through a realtime-messaging client on the same
// Redis server.
//
// The application, the messaging client, the logger and the state live in
// the module's dict, read at each call: callers may swap the logger or point
// the input folder elsewhere.  Tasks are plain synchronous functions; those
// that test the load flags do their test, the algorithm call and the flag
// assignment under one lock, so tasks running at once in one process never
// interleave them.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>


#include "velto/core/array.hpp"
#include "velto/core/process.hpp"

#include "common.hpp"
#include "image.hpp"
#include "video.hpp"

namespace velto::tasks {

namespace {

// ------------------------------------------------------- control tasks --

py::object algorithm() { return core::bound("algorithm"); }

// Runs `call` guarded against ordinary failures: an Exception becomes an
// error result with its text; interruption and exit requests go on.
template <class Call>
py::object guarded(Call call) {
    try {
        return call();
    } catch (py::error_already_set& e) {
        if (!core::is_exception(e)) throw;
        return error_result(failure_text(e));
    }
}

py::object set_version_task(py::object version) {
    return guarded([&]() -> py::object {
        algorithm().attr("set_version")(version);
        return ok_result();
    });
}

py::object train_task(py::object dataset, py::object experiment, py::object hyperparameters, py::object weights,
                      py::object kwargs) {
    algorithm().attr("train")(dataset, experiment, hyperparameters, weights, kwargs);
    core::bound("logger").attr("finished_training")();
    return ok_result();
}

// A setting of seconds of the module, read at each call: `fallback` when
// it is None.
double seconds_setting(const char* name, double fallback) {
    py::object value = core::bound(name);
    return value.is_none() ? fallback : py::float_(value).cast<double>();
}

// How `detect` starts its decode helper, under the module's idle time.
core::DecodeHelper configured_detect_helper() {
    core::DecodeHelper helper = detect_helper(core::environment());
    helper.idle_seconds = seconds_setting("DECODE_HELPER_IDLE_SECONDS", core::kHelperIdleSeconds);
    return helper;
}

// Once weights are loaded, detections are near: the decode helper starts
// meanwhile, so that the first detection does not wait for it.
py::object load_weights(py::object weights, py::object device) {
    ControlGuard guard;
    if (core::module_state().truthy("loaded_weights"))
        return error_result("you have to unload the algorithm before loading weights to it again.");
    return guarded([&]() -> py::object {
        algorithm().attr("load_weights")(weights, py::arg("device") = device);
        core::module_state().set("loaded_weights", py::bool_(true));
        core::start_decode_helper(configured_detect_helper());
        return ok_result();
    });
}

py::object to_device(const char* method, const char* unload_first, const char* weights_first) {
    ControlGuard guard;
    if (core::module_state().truthy("loaded")) return error_result(unload_first);
    if (!core::module_state().truthy("loaded_weights")) return error_result(weights_first);
    return guarded([&]() -> py::object {
        algorithm().attr(method)();
        core::module_state().set("loaded", py::bool_(true));
        return ok_result();
    });
}

py::object to_cpu() {
    return to_device("to_cpu", "you have to unload the algorithm before sending it to cpu.",
                     "you have to load weights before sending the algorithm to the cpu.");
}

py::object to_gpu() {
    return to_device("to_gpu", "you have to unload the algorithm before sending it to gpu.",
                     "you have to load weights before sending the algorithm to the gpu.");
}

py::object set_task(py::object inference_config) {
    return guarded([&]() -> py::object {
        algorithm().attr("set")(inference_config);
        return ok_result();
    });
}

py::object unload() {
    ControlGuard guard;
    if (!core::module_state().truthy("loaded")) return error_result("you have to load the algorithm before unloading it.");
    // Guarded against every failure, interruptions included.
    try {
        algorithm().attr("unload")();
        core::module_state().set("loaded", py::bool_(false));
        core::module_state().set("loaded_weights", py::bool_(false));
        return ok_result();
    } catch (py::error_already_set&) {
    } catch (std::exception&) {
    }
    return error_result("couldn't unload algorithm.");
}

// The image's decode holds no lock: the control tasks go on meanwhile, and
// the algorithm is called under the lock only if it is loaded still.
py::object detect(py::object image_path) {
    {
        ControlGuard guard;
        if (!core::module_state().truthy("loaded")) return error_result(NOT_ON_A_DEVICE);
    }
    std::string full = input_path(image_path);
    std::uint64_t bound = max_image_pixels();
    ImageRead read;
    read.image.status = core::DecodeStatus::not_an_image;
    if (auto real = resolve_input(full)) {
        core::DecodeHelper helper = configured_detect_helper();
        double seconds = core::decode_seconds(
            bound, seconds_setting("DECODE_SECONDS_PER_MEGAPIXEL", core::kDecodeSecondsPerMegapixel));
        core::gil_release nogil;
        read = read_image(*real, bound, helper, seconds);
    }
    switch (read.image.status) {
        case core::DecodeStatus::ok: break;
        case core::DecodeStatus::too_large:
            if (read.refused)
                return error_result(py::str("image {} has {} x {} pixels, more than the {} allowed.")
                                        .format(image_path, read.refused->width, read.refused->height, bound));
            return error_result(py::str("image {} is too large to decode under the bound of {} pixels.")
                                    .format(image_path, bound));
        case core::DecodeStatus::failed:
        case core::DecodeStatus::timed_out:
        case core::DecodeStatus::cancelled:
            return error_result(py::str("image {} could not be decoded: {}").format(image_path, read.image.message));
        default: return error_result(py::str("file " + core::str(image_path) + " not found."));
    }
    py::array pixels = core::pixels_array(read.image);
    ControlGuard guard;
    if (!core::module_state().truthy("loaded")) return error_result(NOT_ON_A_DEVICE);
    return guarded([&]() -> py::object { return algorithm().attr("detect")(pixels); });
}

py::object alive() {
    py::dict d;
    d["status"] = "alive";
    return d;
}

py::object deploy(py::object algorithm_instance) {
    core::module_state().set("algorithm", algorithm_instance);
    algorithm_instance.attr("set_logger")(core::bound("logger"));
    return py::none();
}

// ------------------------------------------------------- publishing --

using publish_clock = std::chrono::steady_clock;

// The least that one attempt may wait for Redis: the attempt made at the
// deadline can still get an answer from a Redis that is back.
constexpr double kLeastWait = 0.1;

// `seconds` as a clock duration: none when it is not positive (or NaN),
// and no more than a century.
publish_clock::duration as_duration(double seconds) {
    if (!(seconds > 0)) return publish_clock::duration::zero();
    return std::chrono::duration_cast<publish_clock::duration>(
        std::chrono::duration<double>(std::min(seconds, 3.2e9)));
}

// The client's connection: the socketio manager's own, with connection
// options that leave the retries to `publish` (no retries inside the Redis
// client) and bound the wait on a Redis that stops answering.  With `wait`,
// each socket wait of the new client (connecting, reading an answer) is cut
// to that many seconds, the options themselves left as they are; the client
// keeps the cut as `_publish_wait` (none: the options' own time-outs).
void connect_within(py::object self, std::optional<double> wait) {
    py::object options = self.attr("redis_options");
    options.attr("setdefault")("socket_connect_timeout", 5);
    options.attr("setdefault")("socket_timeout", 5);
    py::object Retry = py::module_::import("redis.retry").attr("Retry");
    py::object NoBackoff = py::module_::import("redis.backoff").attr("NoBackoff");
    options.attr("setdefault")("retry", Retry(NoBackoff(), 0));
    py::object connect = py::module_::import("socketio").attr("RedisManager").attr("_redis_connect");
    if (wait && std::isfinite(*wait)) {
        py::object cut = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type))(options);
        py::object read = cut.attr("get")("socket_timeout");
        if (read.is_none() || read.cast<double>() > *wait) cut["socket_timeout"] = *wait;
        py::object connecting = cut.attr("get")("socket_connect_timeout");  // none follows the read time-out
        if (!connecting.is_none() && connecting.cast<double>() > *wait) cut["socket_connect_timeout"] = *wait;
        self.attr("redis_options") = cut;
        try {
            connect(self);
        } catch (...) {
            self.attr("redis_options") = options;
            throw;
        }
        self.attr("redis_options") = options;
    } else {
        connect(self);
    }
    self.attr("_publish_wait") = wait ? py::object(py::float_(*wait)) : py::none();
}

void connect_publisher(py::object self) { connect_within(self, std::nullopt); }

// True when the client's socket waits were cut to `wait` seconds.
bool waits_within(py::handle self, double wait) {
    py::object cut = py::getattr(self, "_publish_wait", py::none());
    return !cut.is_none() && cut.cast<double>() == wait;
}

// The messaging client's publish.  A publish that finds Redis away tries
// again, with growing pauses, until Redis answers or `PUBLISH_TIMEOUT`
// seconds have passed since the publish began; then it raises
// `PublishError`, which fails the task that published: no event is dropped
// without a failure that the task's caller sees.  Every attempt waits for
// Redis no longer than what is left of those seconds (a Redis that takes
// the connection and never answers would otherwise hold the last attempt
// for a whole socket time-out past the deadline): the first one on a client
// whose waits are cut to the whole bound, each later one on a new client cut
// to the rest.  An event that cannot be encoded fails at once.
py::object publish(py::object self, py::object data) {
    py::object message = self.attr("json").attr("dumps")(data);
    py::module_ errors = py::module_::import("redis.exceptions");
    py::tuple away = py::make_tuple(errors.attr("ConnectionError"), errors.attr("TimeoutError"));
    py::object bound = core::bound("PUBLISH_TIMEOUT");
    double seconds = bound.cast<double>();
    publish_clock::time_point deadline = publish_clock::now() + as_duration(seconds);
    double wait = seconds > kLeastWait ? seconds : kLeastWait;  // also for NaN
    std::chrono::milliseconds pause(50);
    for (;;) {
        publish_clock::duration sleep{};
        try {
            // A client left with other waits (the bound changed, or a late
            // attempt of an earlier publish made it) is made again.
            if (core::truthy(self.attr("connected")) && !waits_within(self, wait))
                self.attr("connected") = py::bool_(false);
            if (!core::truthy(self.attr("connected"))) connect_within(self, wait);
            return self.attr("redis").attr("publish")(self.attr("channel"), message);
        } catch (py::error_already_set& e) {
            if (!e.matches(away)) throw;
            self.attr("connected") = py::bool_(false);
            auto now = publish_clock::now();
            if (now >= deadline) {
                std::string text = py::str("couldn't publish to Redis: no answer for {} s").format(bound);
                py::raise_from(e, core::bound("PublishError").ptr(), text.c_str());
                throw py::error_already_set();
            }
            sleep = std::min<publish_clock::duration>(pause, deadline - now);
        }
        {
            core::gil_release nogil;
            std::this_thread::sleep_for(sleep);
        }
        if (PyErr_CheckSignals() < 0) throw py::error_already_set();
        pause = std::min(pause * 2, std::chrono::milliseconds(1000));
        wait = std::max(std::chrono::duration<double>(deadline - publish_clock::now()).count(), kLeastWait);
    }
}

// The write-only Redis manager of the socketio package, publishing as above.
py::object publisher_class(py::module_& m, py::object RedisManager) {
    py::dict body;
    body["__module__"] = m.attr("__name__");
    body["__doc__"] =
        "socketio's Redis manager whose publish waits, within PUBLISH_TIMEOUT seconds, for Redis to answer, "
        "and raises PublishError past it.";
    py::object cls = py::module_::import("builtins")
                         .attr("type")("RedisPublisher",
                                       py::make_tuple(RedisManager), body);
    cls.attr("_redis_connect") = py::cpp_function(&connect_publisher, py::is_method(cls), py::name("_redis_connect"));
    cls.attr("_publish") = py::cpp_function(&publish, py::is_method(cls), py::name("_publish"), py::arg("data"));
    return cls;
}

// -------------------------------------------------------- the worker --

// Run as a worker starts (the task queue's worker-init signal): the tasks
// keep the algorithm, its load state and the video pause switch in the
// process that runs them, so a worker that runs them in several processes
// serves them wrongly; it is told so in its log.
void check_worker_pool(py::object worker) {
    py::object app = worker.attr("app");
    if (!app.is(core::bound("celery"))) return;
    py::object pool = py::module_::import("celery.concurrency").attr("get_implementation")(worker.attr("pool_cls"));
    py::object processes = py::module_::import("celery.concurrency.prefork").attr("TaskPool");
    if (!PyType_Check(pool.ptr()) || !PyObject_IsSubclass(pool.ptr(), processes.ptr())) return;
    py::object concurrency = worker.attr("concurrency");
    if (py::isinstance<py::int_>(concurrency) && concurrency.cast<long long>() <= 1) return;
    py::module_::import("logging")
        .attr("getLogger")(core::bound("__name__"))
        .attr("warning")(
            "this worker runs its tasks in a pool of several processes (%s, concurrency %s), which serves these "
            "tasks wrongly: each process holds its own algorithm, load state and video pause switch, so a "
            "detection may reach a process where nothing was loaded, and a pause or resume never reaches the "
            "running video. Start the worker as one process with a pool of threads: "
            "celery -A <application> worker --pool=threads --concurrency=4",
            py::str(py::getattr(pool, "__module__")), concurrency);
}

// ------------------------------------------------------- registration --

// The task queue takes a task's name, signature and documentation from a
// Python function: each task is a one-line function with the task's own
// parameters that calls the C++ implementation.
// `extra` is added to the function's parameters but not passed on.
py::object task_function(py::module_& m, const char* name, std::vector<const char*> params, py::object impl,
                         const char* doc, const char* extra = nullptr) {
    std::string list;
    for (const char* p : params) list += std::string(list.empty() ? "" : ", ") + p;
    std::string declared = list;
    if (extra != nullptr) declared += std::string(declared.empty() ? "" : ", ") + extra;
    std::string source = "def _bind(run):\n"
                         "    def " + std::string(name) + "(" + declared + "):\n"
                         "        return run(" + list + ")\n"
                         "    " + name + ".__qualname__ = '" + name + "'\n"
                         "    return " + name + "\n";
    py::dict scope;
    py::module_ builtins = py::module_::import("builtins");
    py::object code = builtins.attr("compile")(source, m.attr("__name__"), "exec");
    builtins.attr("exec")(code, m.attr("__dict__"), scope);
    py::object fn = scope["_bind"](impl);
    fn.attr("__doc__") = doc;
    return fn;
}

// ---------------------------------------------------------- module init --
//
// The steps of the module's init, in the order it runs them.

// The modules and classes the tasks reach through the module's dict.
void bind_roles(py::module_& m) {
    m.attr("io_info") = py::module_::import("velto.__internal.utils.io.info");
    m.attr("ObjectDetectionWebsocketLogger") =
        py::module_::import("velto.computer_vision.object_detection.utils").attr("ObjectDetectionWebsocketLogger");
    py::module_::import("numpy");
}

// The settings, which callers may change: each use reads them afresh.
void set_settings(py::module_& m) {
    m.attr("REDIS_URL") = "redis://127.0.0.1:6379/0";
    // Files named by the tasks are read from here: the relative path is
    // appended to it as text.
    m.attr("INPUT_FOLDER") = "/inputs/";
    // `detect` refuses an image whose header announces more pixels than
    // this, before decoding it; none: OpenCV's OPENCV_IO_MAX_IMAGE_PIXELS
    // when the environment sets it, else 1 << 27.  The video tasks hold
    // the announced frame size and every frame to it as well.
    m.attr("MAX_IMAGE_PIXELS") = py::none();
    // A decode of `detect` may take 3 s and this many seconds a million
    // pixels of the bound (see velto/core/bounded_decode.hpp): its helper
    // is killed past that; None: the default.
    m.attr("DECODE_SECONDS_PER_MEGAPIXEL") = core::kDecodeSecondsPerMegapixel;
    // The seconds a decode helper stays once idle before it ends; None: the
    // default.
    m.attr("DECODE_HELPER_IDLE_SECONDS") = core::kHelperIdleSeconds;
}

// The task-queue application, on the Redis of REDIS_URL.
py::object make_application(py::module_& m) {
    using py::arg;
    py::object Celery = py::module_::import("celery").attr("Celery");
    py::object app =
        Celery("celery-instance", arg("backend") = m.attr("REDIS_URL"), arg("broker") = m.attr("REDIS_URL"));
    // The broker has no authentication: messages and results are JSON only,
    // never pickled.
    app.attr("conf").attr("update")(arg("task_serializer") = "json", arg("result_serializer") = "json",
                                    arg("accept_content") = py::make_tuple("json"),
                                    arg("result_accept_content") = py::make_tuple("json"));
    m.attr("celery") = app;
    return app;
}

// The messaging client that publishes the detections, its error and its
// bound, and the logger that publishes through it.
void make_publisher(py::module_& m) {
    // Seconds that a publish waits for Redis to answer again before it
    // fails its task with PublishError.
    m.attr("PUBLISH_TIMEOUT") = 30;
    m.attr("PublishError") = py::reinterpret_steal<py::object>(
        PyErr_NewExceptionWithDoc("velto.computer_vision.object_detection.tasks.PublishError",
                                  "An event could not be published: Redis did not answer within PUBLISH_TIMEOUT "
                                  "seconds.",
                                  PyExc_ConnectionError, nullptr));
    if (m.attr("PublishError").is_none()) throw py::error_already_set();
    m.attr("RedisPublisher") = publisher_class(m, py::module_::import("socketio").attr("RedisManager"));
    // Publish-only: no listener thread, nothing received.
    m.attr("sio") = m.attr("RedisPublisher")(m.attr("REDIS_URL"), py::arg("write_only") = true);
    m.attr("logger") = m.attr("ObjectDetectionWebsocketLogger")(m.attr("sio"));
}

// What the tasks keep in the module's dict: the algorithm, the load flags,
// the capture of the pausable run and `detecting`.
void reset_state(py::module_& m) {
    m.attr("algorithm") = py::none();
    m.attr("loaded_weights") = false;
    m.attr("loaded") = false;
    m.attr("iterator_video") = py::none();
    m.attr("detecting") = false;
}

// The thirteen tasks, registered with the application under the module's
// names, and `deploy`.
void register_tasks(py::module_& m, py::object app) {
    struct Task {
        const char* name;
        std::vector<const char*> params;
        py::object impl;
        const char* doc;
    };
    const Task tasks[] = {
        {"set_version_task", {"version"}, py::cpp_function(&set_version_task),
         "Sets the algorithm's version; {\"status\": \"ok\"} or {\"error\": message}."},
        {"train_task", {"dataset", "experiment", "hyperparameters", "weights", "kwargs"}, py::cpp_function(&train_task),
         "Trains the algorithm, then tells the logger the training finished; {\"status\": \"ok\"}."},
        {"detect_video_task", {"video_path"}, py::cpp_function(&detect_video_task),
         "Detects on every frame of a video in the input folder, publishing each frame's detections, "
         "then the end of the video."},
        {"start_video_detection_task", {"video_path"}, py::cpp_function(&start_video_detection_task),
         "Detects on the frames of a video in the input folder, publishing each frame's detections; "
         "pause and resume tasks hold and release it between two frames."},
        {"resume_video_detection_task", {}, py::cpp_function(&resume_video_detection_task),
         "Lets a paused video detection go on."},
        {"pause_video_detection_task", {}, py::cpp_function(&pause_video_detection_task),
         "Pauses the video detection before its next frame."},
        {"detect", {"image_path"}, py::cpp_function(&detect),
         "The algorithm's detections on an image file in the input folder, or {\"error\": message}."},
        {"to_cpu", {}, py::cpp_function(&to_cpu),
         "Moves the algorithm with its weights to the CPU; {\"status\": \"ok\"} or {\"error\": message}."},
        {"to_gpu", {}, py::cpp_function(&to_gpu),
         "Moves the algorithm with its weights to the GPU; {\"status\": \"ok\"} or {\"error\": message}."},
        {"load_weights", {"weights", "device"}, py::cpp_function(&load_weights),
         "Loads the algorithm's weights; {\"status\": \"ok\"} or {\"error\": message}."},
        {"set", {"inference_config"}, py::cpp_function(&set_task),
         "Sets the algorithm's inference configuration; {\"status\": \"ok\"} or {\"error\": message}."},
        {"unload", {}, py::cpp_function(&unload),
         "Unloads the algorithm and its weights; {\"status\": \"ok\"} or {\"error\": message}."},
        {"alive", {}, py::cpp_function(&alive), "{\"status\": \"alive\"}: the worker serves these tasks."},
    };
    for (const Task& task : tasks) {
        py::object fn = task_function(m, task.name, task.params, task.impl, task.doc);
        m.attr(task.name) = app.attr("task")(fn);
    }

    m.def("deploy", &deploy, py::arg("algorithm_instance"),
          "Hands the worker the algorithm object its tasks drive, and the worker's logger to the algorithm.");
}

// The warning to a worker that runs the tasks in several processes, on the
// task queue's worker-init signal.
void watch_worker_start(py::module_& m) {
    // The task queue's signals take Python functions that accept keywords.
    py::object on_worker_init =
        task_function(m, "check_worker_pool", {"sender"}, py::cpp_function(&check_worker_pool),
                      "Warns a worker whose pool has several processes, as it starts.", "**kwargs");
    py::module_::import("celery.signals")
        .attr("worker_init")
        .attr("connect")(on_worker_init, py::arg("weak") = false, py::arg("dispatch_uid") = "velto-tasks-worker-pool");
}

// The control lock and the video run's state, made sound again in a forked
// child.
void keep_state_across_fork() {
    core::at_fork([] { video_prepare_fork(); }, [] { video_parent_after_fork(); },
                  [] {
                      control_after_fork();
                      video_child_after_fork();
                  });
}

}  // namespace

}  // namespace velto::tasks

PYBIND11_MODULE(tasks, m) {
    namespace t = velto::tasks;
    velto::core::init_module(m);
    t::bind_roles(m);
    t::set_settings(m);
    pybind11::object app = t::make_application(m);
    t::make_publisher(m);
    t::reset_state(m);
    t::bind_video_capture(m);
    t::register_tasks(m, app);
    t::watch_worker_start(m);
    t::keep_state_across_fork();
}
