// The training sessions of the machines module.
//
// A training session carries one training experiment that the platform
// starts: it installs the algorithm, the dataset and its translation into
// the algorithm's label format, loads the algorithm, trains it (object
// detection on a thread of its own or from a container image, OCR inside a
// task on the loop) and reports the experiment's life to the platform over
// HTTP and its status words, download progress and metrics over the
// websocket, through the machine client's send coroutines.
//
// Beside the flags of the session object (installing, running, training,
// training_error) each session keeps a small guard shared by the event loop
// and the training thread:
//   - stopped: stop() has run.  A start that has not reported started yet
//     gives up, a training that has not begun does not begin, and a training
//     that ends afterwards makes no end report (the stop made it).
//   - in_use / release_pending / released: the algorithm and its client are
//     released (unload, close) once, and never while a training still uses
//     them.
//   - the training thread: a stop ends a raw-code training at its next
//     Python step (a private exception raised in the thread), waits for the
//     thread for a bounded time and then releases; a thread that has not
//     ended by then releases the algorithm itself when it ends.
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "machines.hpp"

namespace velto::machines {

namespace {

enum class Kind { ObjectDetection, OCR };

// Made once while the module is imported (never in a function-local static:
// its first use could come on a training thread).
struct TrainingState {
    PyObject* summary = nullptr;  // the metrics key "summary"
    // Raised in a training thread to end the training for a stop; a
    // BaseException, so that the training's own "except Exception" lets it
    // pass.
    PyObject* training_stopped = nullptr;
};
TrainingState* g_training = nullptr;

void init_training_state() {
    if (g_training != nullptr) return;
    auto* t = new TrainingState;
    t->summary = PyUnicode_InternFromString("summary");
    if (t->summary == nullptr) throw py::error_already_set();
    t->training_stopped = PyErr_NewExceptionWithDoc("velto.__internal.connectors.machines.TrainingStopped",
                                                    "The training was stopped.", PyExc_BaseException, nullptr);
    if (t->training_stopped == nullptr) throw py::error_already_set();
    g_training = t;
}

constexpr const char* kCommandPrefix = "TRAINING_SESSION_EXPERIMENT_API";
constexpr const char* kOutOfMemoryMarkers[] = {"out of memory", "CUDNN_STATUS_NOT_SUPPORTED",
                                               "CUDNN_STATUS_NOT_INITIALIZED"};

const char* class_name(Kind k) {
    return k == Kind::ObjectDetection ? "ObjectDetectionTrainingSession" : "OCRTrainingSession";
}

// Python's name for a private method of the class: _Class__name.
std::string private_name(Kind k, const char* name) { return std::string("_") + class_name(k) + "__" + name; }

// ------------------------------------------------------------ module state --

py::object subfield_word(Kind k) { return word(k == Kind::ObjectDetection ? "OBJECT_DETECTION" : "OCR"); }
py::object namespace_word() { return word("TRAINING_SESSION"); }

// The start's look at an installation step, once a second.  The module
// setting "installation_poll_interval" (seconds) shortens it in tests.
py::object poll_interval() { return state().get("installation_poll_interval", py::int_(1).ptr()); }

// How long a stop waits for a training thread to end (seconds); the module
// setting "training_stop_timeout" changes it.
py::object training_stop_timeout() { return state().get("training_stop_timeout", py::int_(5).ptr()); }

py::object log_module() { return bound("log"); }
py::object system_module() { return bound("system"); }

py::object error_object(const std::exception& e) {
    if (auto* pe = dynamic_cast<const py::error_already_set*>(&e)) return pe->value();
    return py::handle(PyExc_RuntimeError)(e.what());
}

// --------------------------------------------------------------- the guard --

struct Guard {
    std::mutex mu;
    bool stopped = false;
    bool in_use = false;
    bool release_pending = false;
    bool released = false;
    // The raw-code training thread while it trains, and whether a stop has
    // raised the stop in it.
    unsigned long thread_id = 0;
    bool thread_training = false;
    bool thread_interrupted = false;
    // Completes the future that tells the loop the thread has ended.
    std::shared_ptr<core::Completion> thread_ended;
};

std::string guard_attribute(Kind k) { return private_name(k, "guard"); }

void attach_guard(py::handle self, Kind k) {
    auto* holder = new std::shared_ptr<Guard>(std::make_shared<Guard>());
    py::capsule capsule(holder, [](void* p) { delete static_cast<std::shared_ptr<Guard>*>(p); });
    py::setattr(self, guard_attribute(k).c_str(), capsule);
}

std::shared_ptr<Guard> guard_of(py::handle self, Kind k) {
    py::object capsule = self.attr(guard_attribute(k).c_str());
    auto* holder = static_cast<std::shared_ptr<Guard>*>(PyCapsule_GetPointer(capsule.ptr(), nullptr));
    if (holder == nullptr) throw py::error_already_set();
    return *holder;
}

bool was_stopped(Guard& g) {
    std::lock_guard<std::mutex> lock(g.mu);
    return g.stopped;
}

// Unloads the algorithm and closes its client, as far as they exist.
void release_algorithm(py::handle self) {
    if (py::hasattr(self, "algorithm")) self.attr("algorithm").attr("unload")();
    if (py::hasattr(self, "client")) self.attr("client").attr("close")();
}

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

// The training's own release (after an out-of-memory failure).
void release_once(py::handle self, Guard& g) {
    {
        std::lock_guard<std::mutex> lock(g.mu);
        if (g.released) return;
        g.released = true;
    }
    release_algorithm(self);
}

// The training thread begins to train, unless the session was stopped
// first.  GIL held.
bool begin_thread_training(Guard& g) {
    std::lock_guard<std::mutex> lock(g.mu);
    if (g.stopped) return false;
    g.thread_id = PyThread_get_thread_ident();
    g.thread_training = true;
    return true;
}

// The training call has returned or raised: a stop that came too late for
// it must not hit whatever the thread runs next.  GIL held.
void end_thread_training(Guard& g) {
    std::lock_guard<std::mutex> lock(g.mu);
    if (!g.thread_training) return;
    g.thread_training = false;
    if (g.thread_interrupted) PyThreadState_SetAsyncExc(g.thread_id, nullptr);
}

// Ends the thread's training at its next Python step.  True when a thread
// is training (the caller then waits for it).  GIL held.
bool interrupt_thread_training(Guard& g) {
    std::lock_guard<std::mutex> lock(g.mu);
    if (!g.thread_training) return false;
    if (!g.thread_interrupted) {
        g.thread_interrupted = true;
        PyThreadState_SetAsyncExc(g.thread_id, g_training->training_stopped);
    }
    return true;
}

void begin_use(Guard& g) {
    std::lock_guard<std::mutex> lock(g.mu);
    g.in_use = true;
}

// The training no longer uses the algorithm: a release that a stop asked for
// meanwhile is made now.
void end_use(py::handle self, Guard& g) {
    {
        std::lock_guard<std::mutex> lock(g.mu);
        g.in_use = false;
        if (!g.release_pending || g.released) return;
        g.released = true;
    }
    release_algorithm(self);
}

// The key of a metrics record that stays on the machine.
py::handle summary_key() { return g_training->summary; }

// `"summary" in record`, the way Python's `in` asks a mapping.
bool has_summary(py::handle record) {
    int found = PySequence_Contains(record.ptr(), summary_key().ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

void drop_summary(py::handle record) {
    if (PyObject_DelItem(record.ptr(), summary_key().ptr()) < 0) throw py::error_already_set();
}

bool marks_out_of_memory(const std::string& text) {
    for (const char* marker : kOutOfMemoryMarkers)
        if (text.find(marker) != std::string::npos) return true;
    return false;
}

// ------------------------------------------------------------------ messages --

py::object get_prefixed_command(py::handle self, py::handle command) {
    return py::str(core::str(self.attr("command_prefix")) + "_" + core::str(command));
}

py::object experiment_id(py::handle self) { return self.attr("session_args")[py::str("experiment_id")]; }

core::Coro send_status(py::object self, Kind k, py::object status, py::object channel_name) {
    self.attr("status") = status;
    py::object subfield = subfield_word(k);
    py::object ns = namespace_word();
    py::object prefixed = self.attr("get_prefixed_command")(status);
    py::object eid = experiment_id(self);
    co_await self.attr("session_send_status")(subfield, ns, prefixed, "experiment_id"_a = eid,
                                              "channel_name"_a = channel_name);
    co_return py::none();
}

// send_download_progress and send_metrics_update: the content unchanged.
core::Coro send_content(py::object self, Kind k, const char* callback, py::object content, py::object channel_name) {
    py::object subfield = subfield_word(k);
    py::object ns = namespace_word();
    py::object eid = experiment_id(self);
    co_await self.attr(callback)(subfield, ns, content, "experiment_id"_a = eid, "channel_name"_a = channel_name);
    co_return py::none();
}

core::Coro send_response(py::object self, Kind k, py::object response_type, py::object content,
                         py::object channel_name) {
    py::object subfield = subfield_word(k);
    py::object ns = namespace_word();
    py::object prefixed = self.attr("get_prefixed_command")(response_type);
    co_await self.attr("session_send_response")(subfield, ns, prefixed, content, channel_name);
    co_return py::none();
}

// ------------------------------------------------------------ notifications --

std::string experiment_address(py::handle self, py::handle eid, const char* suffix) {
    return api_base_url() + "/projects/" + core::str(self.attr("project_id")) +
           "/training/sessions/" + core::str(self.attr("key")) + "/experiments/" + core::str(eid) + suffix;
}

py::object experiment_message(py::handle self, Kind k, const char* type_word, py::handle content, py::handle eid) {
    py::dict data;
    data["type"] = self.attr("get_prefixed_command")(word(type_word));
    data["content"] = content;
    data["experiment_id"] = eid;
    py::dict inner;
    inner["subfield"] = subfield_word(k);
    inner["namespace"] = namespace_word();
    inner["data"] = data;
    py::dict message;
    message["content"] = inner;
    return message;
}

core::Coro notify(py::object self, const char* suffix) {
    py::object eid = experiment_id(self);
    post_with_retry(experiment_address(self, eid, suffix), py::handle());
    co_return py::none();
}

core::Coro notify_experiment_finished(py::object self) {
    py::object eid = experiment_id(self);
    post_with_retry(experiment_address(self, eid, "/finished/"), py::handle());
    if (core::truthy(system_module().attr("is_inside_gcloud_vm")()))
        dated(py::str("notified that experiment finished successfully"));
    co_return py::none();
}

core::Coro post_metrics_update(py::object self, Kind k, py::object metrics) {
    py::object eid = experiment_id(self);
    py::object message = experiment_message(self, k, "METRICS_UPDATE", metrics, eid);
    post_with_retry(experiment_address(self, eid, "/metrics/update/"), message);
    co_return py::none();
}

void notify_out_of_memory(py::handle self, Kind k, py::handle message) {
    py::object eid = experiment_id(self);
    py::object body = experiment_message(self, k, "OUT_OF_MEMORY", message, eid);
    post_with_retry(experiment_address(self, eid, "/memory/out/"), body);
}

// ----------------------------------------------------------------- lifecycle --

// Where the twelve constructor values are kept: three of the machine
// client's send coroutines under "session_" names, beside the session's own
// send operations that wrap them.
constexpr SessionAttributes kAttributes = {
    "project_id",          "key",                      "run_until_complete",       "create_task",
    "session_started_callback", "session_stopped_callback", "session_send_status", "session_send_download_progress",
    "session_send_metrics_update", "session_send_response", "send_error",           "session_args",
};

template <Kind K>
void finish_init(py::handle self) {
    py::setattr(self, "installing", py::bool_(false));
    py::setattr(self, "running", py::bool_(false));
    py::setattr(self, "status", py::none());
    py::setattr(self, "training", py::bool_(false));
    py::setattr(self, "training_error", py::bool_(false));
    py::setattr(self, "command_prefix", py::str(kCommandPrefix));
    attach_guard(self, K);
}

core::Coro connected(py::object) { co_return py::none(); }

// The installation step that the start looks at, with the name of its flag;
// whichever of the start and stop finds it first cancels it, so a step is
// cancelled once.
std::string step_attribute(Kind k) { return private_name(k, "step"); }

py::object take_step(py::handle self, Kind k) {
    std::string name = step_attribute(k);
    py::object step = py::getattr(self, name.c_str(), py::none());
    if (!step.is_none()) py::delattr(self, name.c_str());
    return step;
}

std::string thread_ended_attribute() { return private_name(Kind::ObjectDetection, "training_ended"); }

// The future the training thread completes when it ends; None before the
// thread began or for a run without one.
py::object thread_ended(py::handle self) {
    return py::getattr(self, thread_ended_attribute().c_str(), py::none());
}

core::Coro stop(py::object self, Kind k, py::object channel_name) {
    auto g = guard_of(self, k);
    {
        std::lock_guard<std::mutex> lock(g->mu);
        g->stopped = true;
    }
    if (core::truthy(self.attr("installing"))) {
        // The step under way is cancelled now; the start, at its next look,
        // then only returns.
        py::setattr(self, "installing", py::bool_(false));
        py::object step = take_step(self, k);
        if (!step.is_none()) {
            py::object installer = step[py::int_(0)];
            if (core::truthy(installer.attr(step[py::int_(1)]))) co_await installer.attr("cancel")();
        }
    } else {
        if (k == Kind::ObjectDetection && interrupt_thread_training(*g)) {
            // The training ends at its next step: wait for its thread (the
            // loop goes on meanwhile), for a bounded time.
            py::object ended = thread_ended(self);
            if (!ended.is_none() && !core::truthy(ended.attr("done")())) {
                py::list waiting;
                waiting.append(ended);
                co_await bound("asyncio").attr("wait")(waiting, "timeout"_a = training_stop_timeout());
            }
        }
        release_when_unused(self, *g);
    }
    py::setattr(self, "running", py::bool_(false));
    co_await self.attr("session_stopped_callback")(subfield_word(k), namespace_word(), channel_name);
    co_await self.attr(private_name(k, "notify_stopped").c_str())();
    co_return py::none();
}

// Looks at an installation step until its flag clears (true: go on) or the
// session is asked to stop (the step is cancelled; false).
core::Coro poll_step(py::object self, Kind k, py::object step, const char* flag) {
    std::string name = step_attribute(k);
    py::setattr(self, name.c_str(), py::make_tuple(step, py::str(flag)));
    for (;;) {
        if (!core::truthy(step.attr(flag))) {
            take_step(self, k);
            co_return py::bool_(true);
        }
        if (!core::truthy(self.attr("installing"))) {
            // stopped; cancelled here unless the stop has done it
            py::object not_cancelled = take_step(self, k);
            if (!not_cancelled.is_none()) co_await step.attr("cancel")();
            co_return py::bool_(false);
        }
        co_await pause(poll_interval());
    }
}

// Adds the "key"/"value" pairs to `mapping`, value read first.
void add_pairs(py::dict& mapping, py::handle pairs) {
    for (py::handle pair : pairs) {
        py::object value = pair[py::str("value")];
        py::object key = pair[py::str("key")];
        mapping[key] = value;
    }
}

core::Coro start(py::object self, Kind k, py::object channel_name) {
    auto g = guard_of(self, k);
    if (was_stopped(*g)) co_return py::none();  // stopped before the start began
    py::object failure;
    try {
        co_await self.attr(private_name(k, "notify_started").c_str())();

        py::object args = self.attr("session_args");
        py::object update_interval = args[py::str("update_interval")];
        py::object download_parallel_files_count = args[py::str("download_parallel_files_count")];
        py::object algorithm_name = args[py::str("algorithm")][py::str("path_name")];
        py::object algorithm_version = args[py::str("algorithm")][py::str("version_path_name")];
        py::object dataset = args[py::str("dataset")];
        py::object experiment = args[py::str("experiment")];
        py::object eid = args[py::str("experiment_id")];
        py::object weights = args[py::str("weights")];
        py::object setup = args[py::str("setup")];
        py::object hyperparams = args[py::str("hyperparameters")];

        py::dict hyperparameters;
        py::dict kwargs;
        kwargs["convert_to_tfjs"] =
            args.contains("convert_to_tfjs") ? py::object(args[py::str("convert_to_tfjs")]) : py::bool_(false);
        add_pairs(kwargs, setup);
        add_pairs(hyperparameters, hyperparams);

        py::setattr(self, "client", bound("Client")("remote"_a = true));

        py::dict installation_args;
        installation_args["algorithm_name"] = algorithm_name;
        installation_args["version"] = algorithm_version;
        installation_args["project_id"] = self.attr("project_id");
        installation_args["dataset"] = dataset;
        py::list weight_list;
        weight_list.append(weights);
        installation_args["weights"] = weight_list;
        installation_args["field_path_name"] = "computer-vision";
        installation_args["subfield_path_name"] = k == Kind::ObjectDetection ? "object-detection" : "ocr";
        py::dict remote;
        remote["send_status"] = self.attr("send_status");
        remote["send_download_progress"] = self.attr("send_download_progress");
        remote["send_error"] = self.attr("send_error");
        remote["channel_name"] = channel_name;

        py::object installer_class = bound("algorithm_setup").attr("AlgorithmInstaller");
        py::object algorithm_installer =
            k == Kind::ObjectDetection
                ? installer_class(installation_args, "remote"_a = remote, "retry"_a = true)
                : installer_class(installation_args, "remote"_a = remote, "retry"_a = true, "zip_weights"_a = true);
        co_await algorithm_installer.attr("install")();
        py::setattr(self, "installing", py::bool_(true));
        py::object go_on = co_await poll_step(self, k, algorithm_installer, "installing").named("poll");
        if (!core::truthy(go_on) || was_stopped(*g)) co_return py::none();

        py::object stored_algorithm = bound("algorithms_persistance").attr("get")(algorithm_name);
        installation_args["label_format"] = stored_algorithm.attr("label_format");

        py::object dataset_setup = bound("dataset_setup");
        py::object dataset_installer =
            dataset_setup.attr("DatasetInstaller")(installation_args, "remote"_a = remote, "retry"_a = true,
                                                   "parallel_files_count"_a = download_parallel_files_count);
        co_await dataset_installer.attr("install")();
        go_on = co_await poll_step(self, k, dataset_installer, "installing").named("poll");
        if (!core::truthy(go_on) || was_stopped(*g)) co_return py::none();

        py::object dataset_translator =
            dataset_setup.attr("DatasetTranslator")(installation_args, "remote"_a = remote, "retry"_a = true);
        co_await dataset_translator.attr("translate")();
        go_on = co_await poll_step(self, k, dataset_translator, "translating").named("poll");
        if (!core::truthy(go_on) || was_stopped(*g)) co_return py::none();

        py::setattr(self, "installing", py::bool_(false));
        py::setattr(self, "algorithm",
                    self.attr("client").attr("get")(algorithm_name, "version"_a = algorithm_version));
        py::setattr(self, "running", py::bool_(true));
        co_await self.attr("session_started_callback")(subfield_word(k), namespace_word(),
                                                       "channel_name"_a = channel_name);
        self.attr("create_task")(self.attr("start_training")(dataset, eid, experiment, hyperparameters, weights,
                                                             kwargs, update_interval, channel_name));
    } catch (py::error_already_set& e) {
        if (!core::is_exception(e)) throw;
        failure = e.value();
    } catch (std::exception& e) {
        failure = error_object(e);
    }
    if (failure) {
        // The start is over: a later stop releases what it built instead of
        // waiting for a step that nobody looks at any more.
        py::setattr(self, "installing", py::bool_(false));
        take_step(self, k);
        dated_error(failure);
        co_await self.attr("send_error")(py::str(failure), channel_name);
    }
    co_return py::none();
}

// ----------------------------------------------------- object-detection run --

// The failure steps of the training thread; training_error is set whatever
// happens in them, so the metrics task ends.
void handle_thread_failure(py::handle self, Guard& g, py::handle error) {
    try {
        std::string text = core::str(error);
        log_module().attr("error")(text);
        if (marks_out_of_memory(text)) {
            self.attr(private_name(Kind::ObjectDetection, "notify_out_of_memory").c_str())(text);
            self.attr("algorithm").attr("logger").attr("close")();
            release_once(self, g);
        }
    } catch (...) {
        py::setattr(self, "training_error", py::bool_(true));
        throw;
    }
    py::setattr(self, "training_error", py::bool_(true));
}

// The training call; false when a stop ended it.
bool train_in_thread(Guard& g, py::handle algorithm, py::handle dataset, py::handle experiment,
                     py::handle hyperparameters, py::handle weights, py::handle kwargs) {
    try {
        algorithm.attr("train")(dataset, experiment, hyperparameters, weights, kwargs);
    } catch (py::error_already_set& e) {
        end_thread_training(g);
        if (e.matches(g_training->training_stopped)) return false;
        throw;
    }
    end_thread_training(g);
    return true;
}

void threaded_train(py::object self, py::object dataset, py::object experiment, py::object hyperparameters,
                    py::object weights, py::object kwargs) {
    auto g = guard_of(self, Kind::ObjectDetection);
    std::exception_ptr failure;
    if (begin_thread_training(*g)) {
        try {
            try {
                py::object algorithm = self.attr("algorithm");
                // A training ended by a stop ends quietly: the stop reports.
                train_in_thread(*g, algorithm, dataset, experiment, hyperparameters, weights, kwargs);
                algorithm.attr("logger").attr("close")();
                py::setattr(self, "training", py::bool_(false));
            } catch (py::error_already_set& e) {
                if (!core::is_exception(e)) throw;
                handle_thread_failure(self, *g, e.value());
            } catch (std::exception& e) {
                handle_thread_failure(self, *g, error_object(e));
            }
        } catch (...) {
            failure = std::current_exception();
        }
    }
    end_use(self, *g);
    // Wakes the loop: the metrics task and a waiting stop go on at once.
    std::shared_ptr<core::Completion> ended;
    {
        std::lock_guard<std::mutex> lock(g->mu);
        ended = g->thread_ended;
    }
    if (ended) ended->set_result([] { return py::object(py::none()); });
    if (failure) std::rethrow_exception(failure);
}

core::Coro send_logger_metrics(py::object self) {
    py::object logger = self.attr("algorithm").attr("logger");
    py::object batch = logger.attr("buffer");
    if (py::len(batch) == 0) co_return py::none();
    py::setattr(logger, "buffer", py::list());
    for (py::handle record : batch)
        if (has_summary(record)) drop_summary(record);
    try {
        co_await self.attr("post_metrics_update")(batch);
    } catch (py::error_already_set& e) {
        // A batch that could not be posted is dropped; an interrupt (Ctrl-C
        // in the post's retry pause) or a cancellation goes on.
        if (!core::is_exception(e)) throw;
    } catch (std::exception&) {
        // dropped as well
    }
    co_return py::none();
}

core::Coro handle_training_metrics(py::object self, py::object update_interval) {
    auto g = guard_of(self, Kind::ObjectDetection);
    while (core::truthy(self.attr("running")) && core::truthy(self.attr("training")) &&
           !core::truthy(self.attr("training_error"))) {
        co_await self.attr("send_logger_metrics")();
        if (core::truthy(self.attr("training_error"))) continue;
        // The interval, cut short when the training thread ends.
        py::object ended = thread_ended(self);
        if (!ended.is_none() && !core::truthy(ended.attr("done")())) {
            py::list waiting;
            waiting.append(ended);
            co_await bound("asyncio").attr("wait")(waiting, "timeout"_a = update_interval);
        } else {
            co_await pause(update_interval);
        }
    }
    co_await self.attr("send_logger_metrics")();
    // After a stop the session has already reported its end.
    if (!core::truthy(self.attr("running")) || was_stopped(*g)) co_return py::none();
    co_await self.attr("session_stopped_callback")(subfield_word(Kind::ObjectDetection), namespace_word());
    if (!core::truthy(self.attr("training_error")))
        co_await self.attr(private_name(Kind::ObjectDetection, "notify_experiment_finished").c_str())();
    py::object system = system_module();
    if (core::truthy(system.attr("is_inside_gcloud_vm")())) system.attr("delete_gcloud_vm")();
    co_return py::none();
}

// The training from a container image: one record after another, on the loop.
core::Coro train_from_image(py::object self, std::shared_ptr<Guard> g, py::object dataset, py::object experiment,
                            py::object hyperparameters, py::object weights, py::object kwargs) {
    py::object algorithm = self.attr("algorithm");
    py::object records = algorithm.attr("train")(dataset, experiment, hyperparameters, weights,
                                                 "epochs"_a = kwargs[py::str("epochs")],
                                                 "batch_size"_a = kwargs[py::str("batch_size")],
                                                 "device"_a = kwargs[py::str("device")]);
    py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(records.ptr()));
    if (!it) throw py::error_already_set();
    for (;;) {
        PyObject* next = PyIter_Next(it.ptr());
        if (next == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        py::object record = py::reinterpret_steal<py::object>(next);
        if (has_summary(record)) {
            core::print(record[summary_key()]);
            drop_summary(record);
        }
        co_await self.attr("send_metrics_update")(record);
        if (was_stopped(*g)) {
            // stopped while the record was sent: the training goes no further
            if (py::hasattr(it, "close")) it.attr("close")();
            break;
        }
    }
    co_return py::none();
}

core::Coro od_start_training(py::object self, py::object dataset, py::object eid, py::object experiment,
                             py::object hyperparameters, py::object weights, py::object kwargs,
                             py::object update_interval, py::object) {
    auto g = guard_of(self, Kind::ObjectDetection);
    if (was_stopped(*g)) co_return py::none();  // stopped before the training began
    try {
        if (core::truthy(system_module().attr("is_using_raw_code")())) {
            py::object algorithm = self.attr("algorithm");
            kwargs[py::str("code_path")] = algorithm.attr("get_code_path")();
            py::object token = bound("user_auth").attr("get_authorization_token")();
            py::object logger = bound("ObjectDetectionLogger")(
                self.attr("create_task"), token, self.attr("project_id"), self.attr("key"), eid,
                "upload_tfjs"_a = kwargs[py::str("convert_to_tfjs")]);
            algorithm.attr("set_logger")(logger);
            py::setattr(self, "training", py::bool_(true));
            core::LoopFuture ended = core::LoopFuture::create();
            {
                std::lock_guard<std::mutex> lock(g->mu);
                g->thread_ended = ended.completion();
            }
            py::setattr(self, thread_ended_attribute().c_str(), ended.future());
            self.attr("create_task")(self.attr("handle_training_metrics")(update_interval));
            core::print("");
            begin_use(*g);
            try {
                py::object thread = bound("threading").attr("Thread")(
                    "target"_a = self.attr("threaded_train"),
                    "args"_a = py::make_tuple(dataset, experiment, hyperparameters, weights, kwargs),
                    "daemon"_a = false);
                thread.attr("start")();
            } catch (...) {
                end_use(self, *g);
                throw;
            }
        } else {
            begin_use(*g);
            std::exception_ptr failure;
            try {
                co_await train_from_image(self, g, dataset, experiment, hyperparameters, weights, kwargs)
                    .named("train_from_image");
            } catch (...) {
                failure = std::current_exception();
            }
            end_use(self, *g);
            if (failure) std::rethrow_exception(failure);
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) throw;
    }
    co_return py::none();
}

// ----------------------------------------------------------------- OCR run --

void handle_ocr_failure(py::handle self, Guard& g, py::handle error) {
    std::string text = core::str(error);
    log_module().attr("error")(text);
    if (marks_out_of_memory(text)) {
        self.attr(private_name(Kind::OCR, "notify_out_of_memory").c_str())(text);
        self.attr("algorithm").attr("logger").attr("close")();
        release_once(self, g);
    }
}

core::Coro ocr_start_training(py::object self, py::object dataset, py::object eid, py::object experiment,
                              py::object hyperparameters, py::object weights, py::object kwargs,
                              py::object update_interval, py::object) {
    auto g = guard_of(self, Kind::OCR);
    if (was_stopped(*g)) co_return py::none();  // stopped before the training began
    try {
        py::object algorithm = self.attr("algorithm");
        kwargs[py::str("code_path")] = algorithm.attr("get_code_path")();
        py::object token = bound("user_auth").attr("get_authorization_token")();
        py::object logger = bound("OCRLogger")(self.attr("run_until_complete"), self.attr("post_metrics_update"),
                                                   token, self.attr("project_id"), self.attr("key"), eid,
                                                   "update_interval"_a = update_interval);
        algorithm.attr("set_logger")(logger);
        self.attr("create_task")(self.attr("train")(dataset, experiment, hyperparameters, weights, kwargs));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) throw;
    }
    co_return py::none();
}

core::Coro ocr_train(py::object self, py::object dataset, py::object experiment, py::object hyperparameters,
                     py::object weights, py::object kwargs) {
    auto g = guard_of(self, Kind::OCR);
    if (was_stopped(*g)) co_return py::none();
    begin_use(*g);
    bool failed = false;
    std::exception_ptr passing;
    try {
        try {
            py::object algorithm = self.attr("algorithm");
            algorithm.attr("train")(dataset, experiment, hyperparameters, weights, kwargs);
            algorithm.attr("logger").attr("close")();
        } catch (py::error_already_set& e) {
            if (!core::is_exception(e)) throw;
            failed = true;
            handle_ocr_failure(self, *g, e.value());
        } catch (std::exception& e) {
            failed = true;
            handle_ocr_failure(self, *g, error_object(e));
        }
    } catch (...) {
        passing = std::current_exception();
    }
    end_use(self, *g);
    if (passing) std::rethrow_exception(passing);
    // After a failure nothing more; after a stop the session has reported.
    if (failed || was_stopped(*g)) co_return py::none();

    py::object failure;
    try {
        co_await self.attr("session_stopped_callback")(subfield_word(Kind::OCR), namespace_word());
        co_await self.attr(private_name(Kind::OCR, "notify_experiment_finished").c_str())();
        py::object system = system_module();
        if (core::truthy(system.attr("is_inside_gcloud_vm")())) system.attr("delete_gcloud_vm")();
    } catch (py::error_already_set& e) {
        if (!core::is_exception(e)) throw;
        failure = e.value();
    } catch (std::exception& e) {
        failure = error_object(e);
    }
    if (failure) handle_ocr_failure(self, *g, failure);
    co_return py::none();
}

// -------------------------------------------------------------------- classes --

template <Kind K>
py::object make_class(py::module_& m) {
    py::object cls = plain_class(class_name(K), m);
    const std::string notify_oom = private_name(K, "notify_out_of_memory");
    const std::string notify_started = private_name(K, "notify_started");
    const std::string notify_stopped = private_name(K, "notify_stopped");
    const std::string notify_finished = private_name(K, "notify_experiment_finished");

    add_session_init(cls, kAttributes, &finish_init<K>);
    core::def_coroutine_method(cls, "connected", [](py::object self) { return connected(self); });
    core::def_coroutine_method(
        cls, "stop",
        [](py::object self, py::object channel_name) {
            return stop(self, K, channel_name);
        },
        py::arg("channel_name") = "");
    core::def_coroutine_method(
        cls, "send_status",
        [](py::object self, py::object status, py::object channel_name) {
            return send_status(self, K, status, channel_name);
        },
        py::arg("status"), py::arg("channel_name") = "");
    core::def_coroutine_method(
        cls, "send_download_progress",
        [](py::object self, py::object content, py::object channel_name) {
            return send_content(self, K, "session_send_download_progress", content, channel_name);
        },
        py::arg("content"), py::arg("channel_name") = "");
    core::def_coroutine_method(
        cls, "send_metrics_update",
        [](py::object self, py::object content, py::object channel_name) {
            return send_content(self, K, "session_send_metrics_update", content, channel_name);
        },
        py::arg("content"), py::arg("channel_name") = "");
    core::def_coroutine_method(
        cls, "post_metrics_update",
        [](py::object self, py::object metrics) {
            return post_metrics_update(self, K, metrics);
        },
        py::arg("metrics"));
    add_method(
        cls, notify_oom.c_str(), [](py::object self, py::object message) { notify_out_of_memory(self, K, message); },
        py::arg("message"));
    core::def_coroutine_method(
        cls, "send_response",
        [](py::object self, py::object response_type, py::object content, py::object channel_name) {
            return send_response(self, K, response_type, content, channel_name);
        },
        py::arg("response_type"), py::arg("content"), py::arg("channel_name") = "");
    core::def_coroutine_method(cls, notify_started.c_str(), [](py::object self) {
        return notify(self, "/started/");
    });
    core::def_coroutine_method(cls, notify_stopped.c_str(), [](py::object self) {
        return notify(self, "/stopped/");
    });
    core::def_coroutine_method(cls, notify_finished.c_str(), [](py::object self) {
        return notify_experiment_finished(self);
    });
    if constexpr (K == Kind::ObjectDetection) {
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
        core::def_coroutine_method(
            cls, "start_training",
            [](py::object self, py::object dataset, py::object eid, py::object experiment, py::object hyperparameters,
               py::object weights, py::object kwargs, py::object update_interval, py::object channel_name) {
                return od_start_training(self, dataset, eid, experiment, hyperparameters, weights, kwargs,
                                         update_interval, channel_name);
            },
            py::arg("dataset"), py::arg("experiment_id"), py::arg("experiment"), py::arg("hyperparameters"),
            py::arg("weights"), py::arg("kwargs"), py::arg("update_interval"), py::arg("channel_name"));
    } else {
        core::def_coroutine_method(
            cls, "train",
            [](py::object self, py::object dataset, py::object experiment, py::object hyperparameters,
               py::object weights, py::object kwargs) {
                return ocr_train(self, dataset, experiment, hyperparameters, weights, kwargs);
            },
            py::arg("dataset"), py::arg("experiment"), py::arg("hyperparameters"), py::arg("weights"),
            py::arg("kwargs"));
        core::def_coroutine_method(
            cls, "start_training",
            [](py::object self, py::object dataset, py::object eid, py::object experiment, py::object hyperparameters,
               py::object weights, py::object kwargs, py::object update_interval, py::object channel_name) {
                return ocr_start_training(self, dataset, eid, experiment, hyperparameters, weights, kwargs,
                                          update_interval, channel_name);
            },
            py::arg("dataset"), py::arg("experiment_id"), py::arg("experiment"), py::arg("hyperparameters"),
            py::arg("weights"), py::arg("kwargs"), py::arg("update_interval"), py::arg("channel_name"));
    }
    add_method(
        cls, "get_prefixed_command", [](py::object self, py::object command) { return get_prefixed_command(self, command); },
        py::arg("command"));
    core::def_coroutine_method(
        cls, "start",
        [](py::object self, py::object channel_name) {
            return start(self, K, channel_name);
        },
        py::arg("channel_name") = "");
    return cls;
}

}  // namespace

void bind_object_detection_training_session(py::module_& m) {
    init_training_state();
    m.attr("ObjectDetectionTrainingSession") = make_class<Kind::ObjectDetection>(m);
}

void bind_ocr_training_session(py::module_& m) {
    init_training_state();
    m.attr("OCRTrainingSession") = make_class<Kind::OCR>(m);
}

}  // namespace velto::machines
