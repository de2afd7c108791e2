// What the source files of the machines module share: the module's state
// (role bindings read at each use), plain classes with C++ methods, console
// lines, the platform's status posts and the session contract.
//
// Each class of the module is built by one function, called in this order by
// machines.cpp:
//   bind_inference_session        (inference.cpp)
//   bind_object_detection_training_session, bind_ocr_training_session
//                                 (training.cpp)
//   bind_machine_client           (client.cpp)
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "velto/core.hpp"

namespace velto::machines {

namespace py = pybind11;
namespace core = velto::core;
using namespace pybind11::literals;

// ------------------------------------------------------------ the module --

// The bound modules and classes (`asyncio`, `log`, `system`, `HttpRequest`,
// `constants`, ...) are read from the module's __dict__ at every use, so
// callers may rebind them; a protocol word from `constants`.
using core::bound;
using core::word;

// The platform's HTTP base address, in its text form, read now.
std::string api_base_url();

// ---------------------------------------------------------- plain classes --

// Plain classes (no base, own __dict__) of the module; their methods are
// added in the order each class lists them.
using core::add_method;
using core::plain_class;

// ----------------------------------------------------------- console lines --

// Lines of the bound log module (quiet and remote modes apply).
using core::dated;
using core::dated_error;
using core::info;
using core::log_error;

// ------------------------------------------------------------ event loop --

// asyncio.sleep(seconds) of the bound event-loop facility: an awaitable.
py::object pause(double seconds);
py::object pause(py::handle seconds);

// ----------------------------------------------------------- HTTP posts --

// An HttpRequest to `url` with the stored account's token that retries
// until the platform answers; `data` is its JSON body (a null handle: the
// request's default).
py::object retried_request(const std::string& url, py::handle data);
// Posts `data` (see above); returns (status_code, response_data).
py::object post_with_retry(const std::string& url, py::handle data);

// ------------------------------------------------------ session contract --

// What the sessions share beyond their constructor (their kind, the stop
// guard, their messages and installation steps) is in session.hpp.

// A constructor parameter of the session classes and the attribute its value
// is kept under.
struct SessionParameter {
    const char* name;
    const char* attribute;
};

// The constructor parameters of every session class, in order: the only
// list of them (add_session_init makes the signature from it).  Each value is
// kept under the parameter's name, except the machine client's three send
// coroutines that a session's own send methods (send_download_progress,
// send_metrics_update, send_response) wrap: they are kept under "session_"
// names beside those methods.
inline constexpr auto kSessionParameters = std::to_array<SessionParameter>({
    {"project_id", "project_id"},
    {"key", "key"},
    {"run_until_complete", "run_until_complete"},
    {"create_task", "create_task"},
    {"session_started_callback", "session_started_callback"},
    {"session_stopped_callback", "session_stopped_callback"},
    {"session_send_status", "session_send_status"},
    {"send_download_progress", "session_send_download_progress"},
    {"send_metrics_update", "session_send_metrics_update"},
    {"send_response", "session_send_response"},
    {"send_error", "send_error"},
    {"session_args", "session_args"},
});

// Adds `__init__` with the parameters of kSessionParameters, in its order and
// under its names (each by position or by name, none with a default): keeps
// each value under its attribute, then calls `finish(self)` for the class's
// own state.  Building a session starts nothing.
void add_session_init(py::handle cls, void (*finish)(py::handle self));

// The prefix of the type of every session message, whatever its subfield
// and namespace; the training sessions' command prefix too.
inline constexpr const char* kMessageTypePrefix = "TRAINING_SESSION_EXPERIMENT_API";

// str(prefix) + "_" + str(command): how a word gets its prefix.
py::str prefixed(py::handle prefix, py::handle command);

// ------------------------------------------------------ class builders --

void bind_inference_session(py::module_& m);
void bind_object_detection_training_session(py::module_& m);
void bind_ocr_training_session(py::module_& m);
void bind_machine_client(py::module_& m);

}  // namespace velto::machines
