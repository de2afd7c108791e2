// What the three session classes share: which session a class is, the
// guard that tells a stop was seen, the messages they send through the
// machine client's send coroutines, and the installation steps that a start
// polls and a stop cancels.
//
// How a session reaches its own methods and attributes: always through the
// object, `self.attr(name)` (a private method by its mangled name,
// private_name), at each use, never by calling the C++ function behind a
// method.  Tests, subclasses and the platform's code replace methods on the
// class or the instance (start_training, send_metrics_update, ...) and
// values kept at construction (create_task, session_stopped_callback, ...),
// and a session then calls what they put there, as Python code calls
// `self.name(...)`.  Only what is no method (the helpers below, a start's
// steps) is called directly.  The machine client (client.cpp) keeps the same
// rule for its own methods.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "machines.hpp"

namespace velto::machines {

// ------------------------------------------------------------ session kind --

// What tells the session classes apart where they share code.  Functions
// take a kind as `const SessionKind&`, coroutines as `const SessionKind*`
// (a coroutine takes its parameters by value) and the templates that bind a
// class's methods as their template parameter; every kind is one of the
// three constants below.
struct SessionKind {
    int slot;                   // the class's place among the module's session classes
    const char* class_name;
    const char* subfield;       // protocol word of the subfield
    const char* ns;             // protocol word of the namespace
    bool experiment;            // the sends carry the experiment id of the session arguments
    const char* subfield_path;  // the subfield's path name in a training's installation arguments
    bool zipped_weights;        // the algorithm's weights are installed from zip archives
};

inline constexpr int kSessionKinds = 3;
inline constexpr SessionKind kInference{0, "ObjectDetectionInferenceSession", "OBJECT_DETECTION", "INFERENCE_SESSION",
                                        false, "object-detection", false};
inline constexpr SessionKind kObjectDetectionTraining{1, "ObjectDetectionTrainingSession", "OBJECT_DETECTION",
                                                      "TRAINING_SESSION", true, "object-detection", false};
inline constexpr SessionKind kOcrTraining{2, "OCRTrainingSession", "OCR", "TRAINING_SESSION", true, "ocr", true};

// Two kinds are the same kind when they have the same slot.
constexpr bool operator==(const SessionKind& a, const SessionKind& b) { return a.slot == b.slot; }

// Python's name for a private attribute of the class: _Class__name.
std::string private_name(const SessionKind& kind, const char* name);
inline py::object subfield_word(const SessionKind& kind) { return word(kind.subfield); }
inline py::object namespace_word(const SessionKind& kind) { return word(kind.ns); }

// The class of a kind, kept when the module builds it: the machine client's
// session table holds the module's own classes.
void keep_session_class(const SessionKind& kind, py::handle cls);
py::object session_class(const SessionKind& kind);

// -------------------------------------------------------------- the guard --

// Shared by the event loop and, for a raw-code object-detection training,
// the training thread.
struct Guard {
    std::mutex mu;
    // stop() has run: a start that has not reported started gives up, a
    // training that has not begun does not begin, and one that ends
    // afterwards makes no end report (the stop made it).
    bool stopped = false;
    // Training sessions: the algorithm and its client are released (unload,
    // close) once, and never while a training still uses them.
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

void attach_guard(py::handle self, const SessionKind& kind);
std::shared_ptr<Guard> guard_of(py::handle self, const SessionKind& kind);
void mark_stopped(Guard& g);
bool stop_seen(Guard& g);

// The private BaseException that ends a start once a stop was seen, and a
// training thread for a stop ("except Exception" lets it pass).
void init_session_stopped();
PyObject* session_stopped_type();
bool is_session_stopped(const py::error_already_set& e);
// Raises it when a stop was seen.
void end_if_stopped(Guard& g);

// ---------------------------------------------------------------- messages --

// The one shape of every message: "subfield" (left out for a null handle),
// "namespace", "data" and "channel_name" (left out for a null handle), in
// this order.
py::dict message(py::handle subfield, py::handle ns, py::handle data, py::handle channel_name);
// The "data" of a content message: "type", "content" and "experiment_id"
// (left out for a null handle).
py::dict content_data(py::handle type, py::handle content, py::handle experiment_id);

// The experiment id of a training session's arguments, read at each use.
py::object experiment_id(py::handle self);

// A session's word with its command prefix: command_prefix + "_" + str(command).
py::object get_prefixed_command(py::handle self, py::handle command);

// The session's sends, through the machine client's coroutines kept at
// construction.  `send_status` records the raw word in `status`.
core::Coro send_status(py::object self, const SessionKind* kind, py::object status, py::object channel_name);
// Download progress and metrics updates: the content unchanged.
core::Coro send_content(py::object self, const SessionKind* kind, const char* callback, py::object content,
                        py::object channel_name);
core::Coro send_response(py::object self, const SessionKind* kind, py::object response_type, py::object content,
                         py::object channel_name);
// One status word of a start, through the session's own send_status; a stop
// seen meanwhile ends the start (SessionStopped).
core::Coro say(py::object self, std::shared_ptr<Guard> g, const char* status_word, py::object channel_name);

// Binds the message methods of a session class, with its kind: send_status,
// send_download_progress, send_metrics_update (a session of an experiment:
// the training sessions), send_response, get_prefixed_command.
template <const SessionKind& K>
void add_message_methods(py::handle cls) {
    core::def_coroutine_method(
        cls, "send_status",
        [](py::object self, py::object status, py::object channel_name) {
            return send_status(self, &K, status, channel_name);
        },
        py::arg("status"), py::arg("channel_name") = "");
    core::def_coroutine_method(
        cls, "send_download_progress",
        [](py::object self, py::object content, py::object channel_name) {
            return send_content(self, &K, "session_send_download_progress", content, channel_name);
        },
        py::arg("content"), py::arg("channel_name") = "");
    if constexpr (K.experiment) {
        core::def_coroutine_method(
            cls, "send_metrics_update",
            [](py::object self, py::object content, py::object channel_name) {
                return send_content(self, &K, "session_send_metrics_update", content, channel_name);
            },
            py::arg("content"), py::arg("channel_name") = "");
    }
    core::def_coroutine_method(
        cls, "send_response",
        [](py::object self, py::object response_type, py::object content, py::object channel_name) {
            return send_response(self, &K, response_type, content, channel_name);
        },
        py::arg("response_type"), py::arg("content"), py::arg("channel_name") = "");
    add_method(cls, "get_prefixed_command", &get_prefixed_command, py::arg("command"));
}

// ------------------------------------------------------------ installation --

// The callbacks record an installation reports through.
py::dict remote_callbacks(py::handle self, py::handle channel_name);

// Looks at an installation step once a second (the module setting
// "installation_poll_interval" changes it) until its `flag` clears.  A stop
// seen meanwhile ends the start (SessionStopped): the step is cancelled when
// it still runs.
core::Coro poll_step(py::object self, const SessionKind* kind, py::object step, const char* flag);

// The algorithm's installation, the first step of a start: an
// AlgorithmInstaller of the bound setup module for `installation`, retried,
// reporting through `remote` (remote_callbacks), with zipped weights when the
// kind's weights come zipped; begun, then looked at until it ends
// (poll_step).  The session is installing from the moment the installer has
// begun: from then on a stop cancels the step under way.
core::Coro install_algorithm(py::object self, const SessionKind* kind, py::dict installation, py::dict remote);

// The step under way, taken from the session; whichever of the start and
// the stop takes it first cancels it, so a step is cancelled once.
py::object take_step(py::handle self, const SessionKind& kind);
// stop(): the cancellation of the step under way when it still runs (an
// awaitable), or None.
py::object cancel_step(py::handle self, const SessionKind& kind);

}  // namespace velto::machines
