// MachineClient: one registered machine on the platform's websocket, its
// message protocol, and the dispatch of the platform's session commands.
// Its own methods are reached through the object, as session.hpp says of the
// sessions.
#include <memory>
#include <optional>
#include <string>

#include "session.hpp"

namespace velto::machines {

namespace {

using core::truthy;

constexpr const char* kNoSession = "no session is running currently.";
constexpr const char* kNoSessionForCommand =
    "no session is running currently. Please start one before sending other commands.";
constexpr const char* kNoCommands = "the running session does not take commands.";

// get_prefixed_command: the type of a session message.
py::object prefixed_message_type(py::handle, py::handle, py::handle, py::handle command) {
    return prefixed(py::str(kMessageTypePrefix), command);
}

// ----------------------------------------------------------- the messages --

// Every message leaves through the websocket client's send_json.
py::object send(py::handle self, py::handle message) { return self.attr("ws").attr("send_json")(message); }

// A session message in its content form; the experiment id only when given.
core::Coro send_content(py::object self, const char* type_word, py::object subfield, py::object ns,
                        py::object content, py::object experiment_id, py::object channel_name) {
    py::object type = self.attr("get_prefixed_command")(subfield, ns, word(type_word));
    py::dict data = content_data(type, content, experiment_id.is_none() ? py::handle() : py::handle(experiment_id));
    co_await send(self, message(subfield, ns, data, channel_name));
    co_return py::none();
}

core::Coro send_response(py::object self, py::object subfield, py::object ns, py::object response_type,
                         py::object content, py::object channel_name) {
    py::dict data;
    data["type"] = self.attr("get_prefixed_command")(subfield, ns, word("RESPONSE"));
    py::dict response;
    response["type"] = response_type;
    response["content"] = content;
    data["response"] = response;
    co_await send(self, message(subfield, ns, data, channel_name));
    co_return py::none();
}

core::Coro send_notification(py::object self, const char* type_word, py::object text, py::object channel_name) {
    py::dict data;
    data["type"] = word(type_word);
    data["message"] = text;
    co_await send(self, message(py::handle(), word("NOTIFICATION"), data, channel_name));
    co_return py::none();
}

// Prints `text` as a dated error line and sends it as an ERROR notification.
core::Coro report_error(py::object self, py::object text, py::object channel_name) {
    dated_error(text);
    co_await self.attr("_MachineClient__send_error")(text, "channel_name"_a = channel_name);
    co_return py::none();
}

// ------------------------------------------------------ session callbacks --

// The bodies of the client's lifecycle callbacks; the client itself reaches
// them through the object too (a failed start calls the stopped callback).
core::Coro started_callback(py::object self) {
    self.attr("session_starting") = false;
    self.attr("session_started") = true;
    co_return py::none();
}

core::Coro stopped_callback(py::object self) {
    self.attr("session_starting") = false;
    self.attr("session_started") = false;
    self.attr("session") = py::none();
    self.attr("session_args") = py::dict();
    co_return py::none();
}

core::Coro nothing() { co_return py::none(); }

// The callback a session receives: the client's own lifecycle callback, as
// long as that session is the client's current one.  A late report from a
// session the client has already forgotten (a training that reports its end
// after its STOP was served, say) must not touch a newer session.
struct SessionLink {
    py::object client;   // a weak reference to the client
    py::object session;  // a weak reference to the session once it is built
};

py::object deref(py::handle ref) {
    if (ref.is_none()) return py::none();
    if (PyWeakref_Check(ref.ptr())) return ref();
    return py::reinterpret_borrow<py::object>(ref);
}

py::object weak_or_strong(py::handle obj) {
    PyObject* ref = PyWeakref_NewRef(obj.ptr(), nullptr);
    if (ref != nullptr) return py::reinterpret_steal<py::object>(ref);
    PyErr_Clear();  // no weak references to this type: keep it
    return py::reinterpret_borrow<py::object>(obj);
}

py::object session_callback(const char* method, const std::shared_ptr<SessionLink>& link) {
    return py::cpp_function(
        [link, method](py::args args, py::kwargs kwargs) -> py::object {
            py::object client = deref(link->client);
            if (client.is_none()) return nothing().named("nothing").to_python();
            // Called first so that the arguments are checked either way.
            py::object call = client.attr(method)(*args, **kwargs);
            py::object session = deref(link->session);
            py::object current = client.attr("session");
            if (!session.is_none() && current.is(session)) return call;
            call.attr("close")();
            return nothing().named("nothing").to_python();
        },
        py::name(method));
}

// ------------------------------------------------------- session dispatch --

core::Coro start_session(py::object self, py::object subfield, py::object ns, py::object args,
                         py::object channel_name) {
    std::optional<py::object> failure;
    try {
        py::object session_args = args["args"];
        py::object key = args["key"];
        py::object project_id = args["project_id"];
        py::object session_class = self.attr("session_classes")[subfield][ns];
        py::object loop = self.attr("loop");
        auto link = std::make_shared<SessionLink>();
        link->client = weak_or_strong(self);
        link->session = py::none();
        py::object session = session_class(
            project_id, key, loop.attr("run_until_complete"), loop.attr("create_task"),
            session_callback("_MachineClient__session_started_callback", link),
            session_callback("_MachineClient__session_stopped_callback", link),
            self.attr("_MachineClient__send_status"), self.attr("_MachineClient__send_download_progress"),
            self.attr("_MachineClient__send_metrics_update"), self.attr("_MachineClient__send_response"),
            self.attr("_MachineClient__send_error"), session_args);
        link->session = weak_or_strong(session);
        self.attr("session") = session;
        co_await self.attr("ws").attr("add_connected_callback")(session.attr("connected"));
        loop.attr("create_task")(session.attr("start")(channel_name));
    } catch (py::error_already_set& e) {
        if (!core::is_exception(e)) throw;
        failure = py::str(e.value());
    }
    if (failure) {
        // Back to idle at once, through the client's stopped callback: the
        // start failed here, so no session will ever report, and a later
        // START must not meet a half-built one.
        co_await self.attr("_MachineClient__session_stopped_callback")(subfield, ns, "channel_name"_a = channel_name);
        co_await report_error(self, *failure, channel_name).named("report_error");
    }
    co_return py::none();
}

core::Coro stop_session(py::object self, py::object channel_name) {
    if (truthy(self.attr("session_started")) || truthy(self.attr("session_starting"))) {
        py::object session = self.attr("session");
        if (!session.is_none()) {
            co_await session.attr("stop")(channel_name);
            co_return py::none();
        }
    }
    co_await report_error(self, py::str(kNoSession), channel_name).named("report_error");
    co_return py::none();
}

core::Coro handle_session(py::object self, py::object ns, py::object content, py::object channel_name) {
    py::object command = content["command"];
    py::object args = content["args"];
    if (command.equal(word("START"))) {
        py::object subfield = content["subfield"];
        bool started = truthy(self.attr("session_started"));
        bool starting = !started && truthy(self.attr("session_starting"));
        if (started || starting) {
            if (args.equal(self.attr("session_args"))) {
                py::object status;
                if (started) {
                    status = self.attr("get_prefixed_command")(subfield, ns, word("READY"));
                } else {
                    py::object session = self.attr("session");
                    status = session.is_none() ? py::none() : py::object(session.attr("status"));
                }
                co_await self.attr("_MachineClient__send_status")(subfield, ns, status, "channel_name"_a = channel_name);
            } else {
                py::object conflict = self.attr("get_prefixed_command")(subfield, ns, word("ANOTHER_SESSION_RUNNING"));
                co_await self.attr("_MachineClient__send_conflict")(subfield, ns, conflict,
                                                                    "channel_name"_a = channel_name);
            }
            co_return py::none();
        }
        self.attr("session_starting") = true;
        co_await self.attr("_MachineClient__start_session")(subfield, ns, args, channel_name);
        // A start that failed has put the client back to idle already.
        if (truthy(self.attr("session_starting")) || truthy(self.attr("session_started")))
            self.attr("session_args") = args;
        co_return py::none();
    }
    if (command.equal(word("STOP"))) {
        co_await self.attr("_MachineClient__stop_session")(channel_name);
        co_return py::none();
    }
    if (truthy(self.attr("session_started"))) {
        py::object session = self.attr("session");
        py::object execute = session.is_none() ? py::object(py::none()) : py::getattr(session, "execute", py::none());
        if (!execute.is_none()) {
            co_await execute(command, args, channel_name);
            co_return py::none();
        }
        // A training session serves no commands.
        co_await report_error(self, py::str(kNoCommands), channel_name).named("report_error");
        co_return py::none();
    }
    co_await report_error(self, py::str(kNoSessionForCommand), channel_name).named("report_error");
    co_return py::none();
}

core::Coro on_message(py::object self, py::object data) {
    py::object ns = data["namespace"];
    if (ns.equal(word("INFERENCE_SESSION")) || ns.equal(word("TRAINING_SESSION"))) {
        py::object content = data["content"];
        py::object channel_name = data["channel_name"];
        co_await self.attr("_MachineClient__handle_session")(ns, content, channel_name);
    }
    co_return py::none();
}

// ------------------------------------------------------------ the client --

void init(py::handle self, py::object machine_uuid) {
    self.attr("loop") = bound("asyncio").attr("get_event_loop")();
    std::string uri = core::str(bound("config").attr("WS_API_BASE_URL")) + "/machines/" + core::str(machine_uuid) + "/";
    self.attr("ws") = bound("AsyncWebsocketClient")("uri"_a = uri, "on_message"_a = self.attr("_MachineClient__on_message"),
                                                    "with_auth"_a = true);
    self.attr("session") = py::none();
    self.attr("session_starting") = false;
    self.attr("session_started") = false;
    py::dict object_detection;
    object_detection[word("INFERENCE_SESSION")] = session_class(kInference);
    object_detection[word("TRAINING_SESSION")] = session_class(kObjectDetectionTraining);
    py::dict ocr;
    ocr[word("TRAINING_SESSION")] = session_class(kOcrTraining);
    py::dict classes;
    classes[word("OBJECT_DETECTION")] = object_detection;
    classes[word("OCR")] = ocr;
    self.attr("session_classes") = classes;
    self.attr("session_args") = py::dict();
}

void connect(py::handle self) {
    py::object loop = self.attr("loop");
    loop.attr("run_until_complete")(self.attr("ws").attr("connect")());
}

// How long listen waits for the tasks it cancels to end (seconds); the
// module setting "leftover_tasks_timeout" changes it.
py::object leftover_tasks_timeout() { return bound("leftover_tasks_timeout", py::int_(5)); }

// Cancels the tasks that started on `loop` while listen ran (session
// starts, installations, command workers, training tasks), all but
// `receiving`, and gives them a bounded time to end.
void cancel_leftover_tasks(py::handle loop, py::handle before, py::handle receiving) {
    py::object asyncio = bound("asyncio");
    py::list leftover;
    for (py::handle task : asyncio.attr("all_tasks")(loop)) {
        if (task.is(receiving) || before.contains(task) || truthy(task.attr("done")())) continue;
        task.attr("cancel")();
        leftover.append(task);
    }
    if (py::len(leftover) == 0) return;
    loop.attr("run_until_complete")(asyncio.attr("wait")(leftover, "timeout"_a = leftover_tasks_timeout()));
}

void listen(py::handle self) {
    py::object loop = self.attr("loop");
    py::object before = bound("asyncio").attr("all_tasks")(loop);
    py::object receiving = loop.attr("create_task")(self.attr("ws").attr("recieve")());
    try {
        loop.attr("run_until_complete")(receiving);
        return;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) throw;
    }
    py::object session = self.attr("session");
    if (!session.is_none() && (truthy(self.attr("session_started")) || truthy(self.attr("session_starting"))))
        loop.attr("run_until_complete")(session.attr("stop")());
    dated(py::str("disconnected"));
    // What the machine started is not left to run into the interpreter's
    // exit; the link itself stays as it is.
    cancel_leftover_tasks(loop, before, receiving);
}

}  // namespace

void bind_machine_client(py::module_& m) {
    py::object cls = plain_class("MachineClient", m);
    add_method(cls, "__init__", &init, py::arg("machine_uuid"));
    add_method(cls, "connect", &connect);
    add_method(cls, "listen", &listen);
    core::def_coroutine_method(
        cls, "_MachineClient__send_status",
        [](py::object self, py::object subfield, py::object ns, py::object content, py::object experiment_id,
           py::object channel_name) {
            return send_content(self, "STATUS", subfield, ns, content, experiment_id, channel_name);
        },
        py::arg("subfield"), py::arg("namespace"), py::arg("content"), py::arg("experiment_id") = py::none(),
        py::arg("channel_name") = "");
    core::def_coroutine_method(
        cls, "_MachineClient__send_conflict",
        [](py::object self, py::object subfield, py::object ns, py::object content, py::object channel_name) {
            return send_content(self, "CONFLICT", subfield, ns, content, py::none(), channel_name);
        },
        py::arg("subfield"), py::arg("namespace"), py::arg("content"), py::arg("channel_name") = "");
    core::def_coroutine_method(
        cls, "_MachineClient__send_download_progress",
        [](py::object self, py::object subfield, py::object ns, py::object content, py::object experiment_id,
           py::object channel_name) {
            return send_content(self, "DOWNLOAD_PROGRESS", subfield, ns, content, experiment_id, channel_name);
        },
        py::arg("subfield"), py::arg("namespace"), py::arg("content"), py::arg("experiment_id") = py::none(),
        py::arg("channel_name") = "");
    core::def_coroutine_method(
        cls, "_MachineClient__send_metrics_update",
        [](py::object self, py::object subfield, py::object ns, py::object content, py::object experiment_id,
           py::object channel_name) {
            return send_content(self, "METRICS_UPDATE", subfield, ns, content, experiment_id, channel_name);
        },
        py::arg("subfield"), py::arg("namespace"), py::arg("content"), py::arg("experiment_id") = py::none(),
        py::arg("channel_name") = "");
    core::def_coroutine_method(
        cls, "_MachineClient__send_response",
        [](py::object self, py::object subfield, py::object ns, py::object response_type, py::object content,
           py::object channel_name) {
            return send_response(self, subfield, ns, response_type, content, channel_name);
        },
        py::arg("subfield"), py::arg("namespace"), py::arg("response_type"), py::arg("content"),
        py::arg("channel_name") = "");
    core::def_coroutine_method(
        cls, "_MachineClient__send_success",
        [](py::object self, py::object message, py::object channel_name) {
            return send_notification(self, "SUCCESS", message, channel_name);
        },
        py::arg("message"), py::arg("channel_name") = "");
    core::def_coroutine_method(
        cls, "_MachineClient__send_warning",
        [](py::object self, py::object message, py::object channel_name) {
            return send_notification(self, "WARNING", message, channel_name);
        },
        py::arg("message"), py::arg("channel_name") = "");
    core::def_coroutine_method(
        cls, "_MachineClient__send_error",
        [](py::object self, py::object message, py::object channel_name) {
            return send_notification(self, "ERROR", message, channel_name);
        },
        py::arg("message"), py::arg("channel_name") = "");
    core::def_coroutine_method(
        cls, "_MachineClient__session_started_callback",
        [](py::object self, py::object, py::object, py::object) {
            return started_callback(self);
        },
        py::arg("subfield"), py::arg("namespace"), py::arg("channel_name") = "");
    core::def_coroutine_method(
        cls, "_MachineClient__session_stopped_callback",
        [](py::object self, py::object, py::object, py::object) {
            return stopped_callback(self);
        },
        py::arg("subfield"), py::arg("namespace"), py::arg("channel_name") = "");
    core::def_coroutine_method(
        cls, "_MachineClient__start_session",
        [](py::object self, py::object subfield, py::object ns, py::object args, py::object channel_name) {
            return start_session(self, subfield, ns, args, channel_name);
        },
        py::arg("subfield"), py::arg("namespace"), py::arg("args"), py::arg("channel_name") = "");
    core::def_coroutine_method(
        cls, "_MachineClient__stop_session",
        [](py::object self, py::object channel_name) {
            return stop_session(self, channel_name);
        },
        py::arg("channel_name"));
    add_method(cls, "get_prefixed_command", &prefixed_message_type, py::arg("subfield"), py::arg("namespace"),
               py::arg("command"));
    core::def_coroutine_method(
        cls, "_MachineClient__handle_session",
        [](py::object self, py::object ns, py::object content, py::object channel_name) {
            return handle_session(self, ns, content, channel_name);
        },
        py::arg("namespace"), py::arg("content"), py::arg("channel_name"));
    core::def_coroutine_method(
        cls, "_MachineClient__on_message",
        [](py::object self, py::object data) { return on_message(self, data); },
        py::arg("data"));
    m.attr("MachineClient") = cls;
}

}  // namespace velto::machines
