// The training sessions of the machines module: what both kinds share.
//
// A training session carries one training experiment that the platform
// starts: it installs the algorithm, the dataset and its translation into
// the algorithm's label format, loads the algorithm, trains it (object
// detection on a thread of its own or from a container image,
// training_object_detection.cpp; OCR inside a task on the loop,
// training_ocr.cpp) and reports the experiment's life to the platform over
// HTTP and its status words, download progress and metrics over the
// websocket, through the machine client's send coroutines.
//
// Beside the flags of the session object (installing, running, training,
// training_error) each session keeps its guard (session.hpp), shared by the
// event loop and the training thread: a stop seen, the algorithm released
// once and never while a training uses it, and the training thread that a
// stop ends at its next Python step (then waits for it for a bounded time;
// a thread that has not ended by then releases the algorithm itself when it
// ends).
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "training.hpp"

namespace velto::machines {
namespace training {

namespace {
// Made once while the module is imported (never in a function-local static:
// its first use could come on a training thread).
PyObject* g_summary = nullptr;  // the metrics key "summary"

constexpr const char* kOutOfMemoryMarkers[] = {"out of memory", "CUDNN_STATUS_NOT_SUPPORTED",
                                               "CUDNN_STATUS_NOT_INITIALIZED"};

bool marks_out_of_memory(const std::string& text) {
    for (const char* marker : kOutOfMemoryMarkers)
        if (text.find(marker) != std::string::npos) return true;
    return false;
}
}  // namespace

void init_training_state() {
    if (g_summary != nullptr) return;
    g_summary = PyUnicode_InternFromString("summary");
    if (g_summary == nullptr) throw py::error_already_set();
}

py::object error_object(const std::exception& e) {
    if (auto* pe = dynamic_cast<const py::error_already_set*>(&e)) return pe->value();
    return py::handle(PyExc_RuntimeError)(e.what());
}

// ------------------------------------------------- the algorithm in use --

void release_algorithm(py::handle self) {
    if (py::hasattr(self, "algorithm")) self.attr("algorithm").attr("unload")();
    if (py::hasattr(self, "client")) self.attr("client").attr("close")();
}

void release_once(py::handle self, Guard& g) {
    {
        std::lock_guard<std::mutex> lock(g.mu);
        if (g.released) return;
        g.released = true;
    }
    release_algorithm(self);
}

void end_use(py::handle self, Guard& g) {
    {
        std::lock_guard<std::mutex> lock(g.mu);
        g.in_use = false;
        if (!g.release_pending || g.released) return;
        g.released = true;
    }
    release_algorithm(self);
}

AlgorithmUse::AlgorithmUse(py::handle self, std::shared_ptr<Guard> g)
    : self_(py::reinterpret_borrow<py::object>(self)), g_(std::move(g)) {
    std::lock_guard<std::mutex> lock(g_->mu);
    g_->in_use = true;
}

void AlgorithmUse::end() {
    std::shared_ptr<Guard> g = std::move(g_);
    if (g) end_use(self_, *g);
}

AlgorithmUse::~AlgorithmUse() {
    if (!g_) return;
    // An error is passing already: a failing release goes to the
    // interpreter's unraisable hook rather than over it.
    try {
        end();
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("releasing the algorithm of a training");
    } catch (...) {
    }
}

namespace {
// stop(): release now, or once the training that uses the algorithm ends.
void release_when_unused(py::handle self, Guard& g) {
    {
        std::lock_guard<std::mutex> lock(g.mu);
        if (g.in_use) {
            g.release_pending = true;
            return;
        }
        if (g.released) return;
        g.released = true;
    }
    release_algorithm(self);
}
}  // namespace

// ------------------------------------------------------ metrics records --

py::handle summary_key() { return g_summary; }

bool has_summary(py::handle record) {
    int found = PySequence_Contains(record.ptr(), summary_key().ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

void drop_summary(py::handle record) {
    if (PyObject_DelItem(record.ptr(), summary_key().ptr()) < 0) throw py::error_already_set();
}

namespace {

// How long a stop waits for a training thread to end (seconds); the module
// setting "training_stop_timeout" changes it.
py::object training_stop_timeout() { return bound("training_stop_timeout", py::int_(5)); }

// ------------------------------------------------------------ notifications --

std::string experiment_address(py::handle self, py::handle eid, const char* suffix) {
    return api_base_url() + "/projects/" + core::str(self.attr("project_id")) +
           "/training/sessions/" + core::str(self.attr("key")) + "/experiments/" + core::str(eid) + suffix;
}

// The body of an experiment post: {"content": a session message without
// channel name, its data always carrying the experiment id}.
py::object experiment_message(py::handle self, const SessionKind& kind, const char* type_word, py::handle content,
                              py::handle eid) {
    py::dict data = content_data(self.attr("get_prefixed_command")(word(type_word)), content, eid);
    py::dict body;
    body["content"] = message(subfield_word(kind), namespace_word(kind), data, py::handle());
    return body;
}

core::Coro notify(py::object self, const char* suffix) {
    py::object eid = experiment_id(self);
    post_with_retry(experiment_address(self, eid, suffix), py::handle());
    co_return py::none();
}

core::Coro notify_experiment_finished(py::object self) {
    py::object eid = experiment_id(self);
    post_with_retry(experiment_address(self, eid, "/finished/"), py::handle());
    if (core::truthy(bound("system").attr("is_inside_gcloud_vm")()))
        dated(py::str("notified that experiment finished successfully"));
    co_return py::none();
}

core::Coro post_metrics_update(py::object self, const SessionKind* kind, py::object metrics) {
    py::object eid = experiment_id(self);
    py::object body = experiment_message(self, *kind, "METRICS_UPDATE", metrics, eid);
    post_with_retry(experiment_address(self, eid, "/metrics/update/"), body);
    co_return py::none();
}

void notify_out_of_memory(py::handle self, const SessionKind& kind, py::handle message) {
    py::object eid = experiment_id(self);
    py::object body = experiment_message(self, kind, "OUT_OF_MEMORY", message, eid);
    post_with_retry(experiment_address(self, eid, "/memory/out/"), body);
}

}  // namespace

void report_training_failure(py::handle self, const SessionKind& kind, Guard& g, py::handle error) {
    std::string text = core::str(error);
    log_error(py::str(text));
    if (marks_out_of_memory(text)) {
        self.attr(private_name(kind, "notify_out_of_memory").c_str())(text);
        self.attr("algorithm").attr("logger").attr("close")();
        release_once(self, g);
    }
}

core::Coro report_end(py::object self, const SessionKind* kind, bool failed) {
    co_await self.attr("session_stopped_callback")(subfield_word(*kind), namespace_word(*kind));
    if (!failed) co_await self.attr(private_name(*kind, "notify_experiment_finished").c_str())();
    py::object system = bound("system");
    if (core::truthy(system.attr("is_inside_gcloud_vm")())) system.attr("delete_gcloud_vm")();
    co_return py::none();
}

namespace {

// ----------------------------------------------------------------- lifecycle --

template <const SessionKind& K>
void finish_init(py::handle self) {
    self.attr("installing") = false;
    self.attr("running") = false;
    self.attr("status") = py::none();
    self.attr("training") = false;
    self.attr("training_error") = false;
    self.attr("command_prefix") = py::str(kMessageTypePrefix);
    attach_guard(self, K);
}

core::Coro connected(py::object) { co_return py::none(); }

core::Coro stop(py::object self, const SessionKind* kind, py::object channel_name) {
    auto g = guard_of(self, *kind);
    mark_stopped(*g);
    if (core::truthy(self.attr("installing"))) {
        // The step under way is cancelled now; the start, at its next look,
        // then only returns.
        self.attr("installing") = false;
        py::object cancel = cancel_step(self, *kind);
        if (!cancel.is_none()) co_await cancel;
    } else {
        if (*kind == kObjectDetectionTraining && interrupt_thread_training(*g)) {
            // The training ends at its next step: wait for its thread (the
            // loop goes on meanwhile), for a bounded time.
            py::object waiting = wait_for_thread_end(self, training_stop_timeout());
            if (!waiting.is_none()) co_await waiting;
        }
        release_when_unused(self, *g);
    }
    self.attr("running") = false;
    co_await self.attr("session_stopped_callback")(subfield_word(*kind), namespace_word(*kind), channel_name);
    co_await self.attr(private_name(*kind, "notify_stopped").c_str())();
    co_return py::none();
}

// ------------------------------------------------------------------ start --

// Adds the "key"/"value" pairs to `mapping`, value read first.
void add_pairs(py::dict& mapping, py::handle pairs) {
    for (py::handle pair : pairs) {
        py::object value = pair[py::str("value")];
        py::object key = pair[py::str("key")];
        mapping[key] = value;
    }
}

// What start reads of the session arguments, in this order.
struct TrainingSessionArgs {
    py::object update_interval, download_parallel_files_count, algorithm_name, algorithm_version, dataset,
        experiment, experiment_id, weights;
    py::dict hyperparameters;
    // The training's options: "convert_to_tfjs" (false unless given), then
    // the "setup" pairs.
    py::dict kwargs;

    static TrainingSessionArgs parse(py::handle args) {
        TrainingSessionArgs a;
        a.update_interval = args[py::str("update_interval")];
        a.download_parallel_files_count = args[py::str("download_parallel_files_count")];
        a.algorithm_name = args[py::str("algorithm")][py::str("path_name")];
        a.algorithm_version = args[py::str("algorithm")][py::str("version_path_name")];
        a.dataset = args[py::str("dataset")];
        a.experiment = args[py::str("experiment")];
        a.experiment_id = args[py::str("experiment_id")];
        a.weights = args[py::str("weights")];
        py::object setup = args[py::str("setup")];
        py::object hyperparams = args[py::str("hyperparameters")];
        a.kwargs["convert_to_tfjs"] =
            args.contains("convert_to_tfjs") ? py::object(args[py::str("convert_to_tfjs")]) : py::bool_(false);
        add_pairs(a.kwargs, setup);
        add_pairs(a.hyperparameters, hyperparams);
        return a;
    }
};

py::dict installation_args(py::handle self, const SessionKind& kind, const TrainingSessionArgs& args) {
    py::dict installation;
    installation["algorithm_name"] = args.algorithm_name;
    installation["version"] = args.algorithm_version;
    installation["project_id"] = self.attr("project_id");
    installation["dataset"] = args.dataset;
    py::list weight_list;
    weight_list.append(args.weights);
    installation["weights"] = weight_list;
    installation["field_path_name"] = "computer-vision";
    installation["subfield_path_name"] = kind.subfield_path;
    return installation;
}

// The installation steps, one after the other: the algorithm, the dataset,
// its translation into the algorithm's label format.
core::Coro install(py::object self, const SessionKind* kind, py::dict installation, py::dict remote,
                   py::object algorithm_name, py::object download_parallel_files_count) {
    co_await install_algorithm(self, kind, installation, remote).named("install_algorithm");

    py::object stored_algorithm = bound("algorithms_persistance").attr("get")(algorithm_name);
    installation["label_format"] = stored_algorithm.attr("label_format");

    py::object dataset_setup = bound("dataset_setup");
    py::object dataset_installer =
        dataset_setup.attr("DatasetInstaller")(installation, "remote"_a = remote, "retry"_a = true,
                                               "parallel_files_count"_a = download_parallel_files_count);
    co_await dataset_installer.attr("install")();
    co_await poll_step(self, kind, dataset_installer, "installing").named("poll");

    py::object dataset_translator =
        dataset_setup.attr("DatasetTranslator")(installation, "remote"_a = remote, "retry"_a = true);
    co_await dataset_translator.attr("translate")();
    co_await poll_step(self, kind, dataset_translator, "translating").named("poll");
    co_return py::none();
}

// The classes' start_training, once the session has started: nothing when a
// stop came first, else the run of the session's kind begins; a keyboard
// interrupt meanwhile ends it quietly.
core::Coro start_training(py::object self, const SessionKind* kind, py::object dataset, py::object eid,
                          py::object experiment, py::object hyperparameters, py::object weights, py::object kwargs,
                          py::object update_interval) {
    auto g = guard_of(self, *kind);
    if (stop_seen(*g)) co_return py::none();  // stopped before the training began
    try {
        if (*kind == kOcrTraining) {
            ocr_begin_training(self, dataset, eid, experiment, hyperparameters, weights, kwargs, update_interval);
        } else {
            co_await od_begin_training(self, g, dataset, eid, experiment, hyperparameters, weights, kwargs,
                                       update_interval)
                .named("od_begin_training");
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) throw;
    }
    co_return py::none();
}

// A stop seen ends the start where it is seen (SessionStopped), quietly: the
// stop reports.
core::Coro start(py::object self, const SessionKind* kind, py::object channel_name) {
    auto g = guard_of(self, *kind);
    py::object failure;
    try {
        end_if_stopped(*g);  // stopped before the start began
        co_await self.attr(private_name(*kind, "notify_started").c_str())();
        TrainingSessionArgs args = TrainingSessionArgs::parse(self.attr("session_args"));
        self.attr("client") = bound("Client")("remote"_a = true);
        co_await install(self, kind, installation_args(self, *kind, args), remote_callbacks(self, channel_name),
                         args.algorithm_name, args.download_parallel_files_count)
            .named("install");
        self.attr("installing") = false;
        self.attr("algorithm") =
            self.attr("client").attr("get")(args.algorithm_name, "version"_a = args.algorithm_version);
        self.attr("running") = true;
        co_await self.attr("session_started_callback")(subfield_word(*kind), namespace_word(*kind),
                                                       "channel_name"_a = channel_name);
        self.attr("create_task")(self.attr("start_training")(args.dataset, args.experiment_id, args.experiment,
                                                             args.hyperparameters, args.weights, args.kwargs,
                                                             args.update_interval, channel_name));
    } catch (py::error_already_set& e) {
        if (is_session_stopped(e)) co_return py::none();
        if (!core::is_exception(e)) throw;
        failure = e.value();
    } catch (std::exception& e) {
        failure = error_object(e);
    }
    if (failure) {
        // The start is over: a later stop releases what it built instead of
        // waiting for a step that nobody looks at any more.
        self.attr("installing") = false;
        take_step(self, *kind);
        dated_error(failure);
        co_await self.attr("send_error")(py::str(failure), channel_name);
    }
    co_return py::none();
}

// -------------------------------------------------------------------- classes --

template <const SessionKind& K>
py::object make_class(py::module_& m) {
    py::object cls = plain_class(K.class_name, m);
    const std::string notify_oom = private_name(K, "notify_out_of_memory");
    const std::string notify_started = private_name(K, "notify_started");
    const std::string notify_stopped = private_name(K, "notify_stopped");
    const std::string notify_finished = private_name(K, "notify_experiment_finished");

    add_session_init(cls, &finish_init<K>);
    core::def_coroutine_method(cls, "connected", [](py::object self) { return connected(self); });
    core::def_coroutine_method(
        cls, "stop",
        [](py::object self, py::object channel_name) {
            return stop(self, &K, channel_name);
        },
        py::arg("channel_name") = "");
    add_message_methods<K>(cls);
    core::def_coroutine_method(
        cls, "post_metrics_update",
        [](py::object self, py::object metrics) {
            return post_metrics_update(self, &K, metrics);
        },
        py::arg("metrics"));
    add_method(
        cls, notify_oom.c_str(), [](py::object self, py::object message) { notify_out_of_memory(self, K, message); },
        py::arg("message"));
    core::def_coroutine_method(cls, notify_started.c_str(), [](py::object self) {
        return notify(self, "/started/");
    });
    core::def_coroutine_method(cls, notify_stopped.c_str(), [](py::object self) {
        return notify(self, "/stopped/");
    });
    core::def_coroutine_method(cls, notify_finished.c_str(), [](py::object self) {
        return notify_experiment_finished(self);
    });
    if constexpr (K == kObjectDetectionTraining) {
        core::def_coroutine_method(cls, "send_logger_metrics", [](py::object self) {
            return send_logger_metrics(self);
        });
        core::def_coroutine_method(
            cls, "handle_training_metrics",
            [](py::object self, py::object update_interval) {
                return handle_training_metrics(self, update_interval);
            },
            py::arg("update_interval"));
        add_method(cls, "threaded_train", &threaded_train, py::arg("dataset"), py::arg("experiment"),
                   py::arg("hyperparameters"), py::arg("weights"), py::arg("kwargs"));
    } else {
        core::def_coroutine_method(
            cls, "train",
            [](py::object self, py::object dataset, py::object experiment, py::object hyperparameters,
               py::object weights, py::object kwargs) {
                return ocr_train(self, dataset, experiment, hyperparameters, weights, kwargs);
            },
            py::arg("dataset"), py::arg("experiment"), py::arg("hyperparameters"), py::arg("weights"),
            py::arg("kwargs"));
    }
    // The channel name is the platform's argument; the run has no use for it.
    core::def_coroutine_method(
        cls, "start_training",
        [](py::object self, py::object dataset, py::object eid, py::object experiment, py::object hyperparameters,
           py::object weights, py::object kwargs, py::object update_interval, py::object) {
            return start_training(self, &K, dataset, eid, experiment, hyperparameters, weights, kwargs,
                                  update_interval);
        },
        py::arg("dataset"), py::arg("experiment_id"), py::arg("experiment"), py::arg("hyperparameters"),
        py::arg("weights"), py::arg("kwargs"), py::arg("update_interval"), py::arg("channel_name"));
    core::def_coroutine_method(
        cls, "start",
        [](py::object self, py::object channel_name) {
            return start(self, &K, channel_name);
        },
        py::arg("channel_name") = "");
    return cls;
}

}  // namespace
}  // namespace training

void bind_object_detection_training_session(py::module_& m) {
    using namespace training;
    init_training_state();
    py::object cls = make_class<kObjectDetectionTraining>(m);
    keep_session_class(kObjectDetectionTraining, cls);
    m.attr("ObjectDetectionTrainingSession") = cls;
}

void bind_ocr_training_session(py::module_& m) {
    using namespace training;
    init_training_state();
    py::object cls = make_class<kOcrTraining>(m);
    keep_session_class(kOcrTraining, cls);
    m.attr("OCRTrainingSession") = cls;
}

}  // namespace velto::machines
