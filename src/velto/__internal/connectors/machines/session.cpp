// The shared part of the session classes (see session.hpp).
#include "session.hpp"

namespace velto::machines {

// Follows Python's name mangling, so kOcrTraining with "guard" gives "_OCRTrainingSession__guard".
// The class names of the three kinds start with no underscore, so plain joining is enough.
std::string private_name(const SessionKind& kind, const char* name) {
    return std::string("_") + kind.class_name + "__" + name;
}

namespace {
// The module's session classes, by the slot of their kind.
PyObject* g_classes[kSessionKinds] = {};
}  // namespace

// Each slot owns one strong reference, taken by inc_ref, so the class stays alive without the
// caller's handle. Py_XDECREF accepts the null of a slot that was not filled yet.
void keep_session_class(const SessionKind& kind, py::handle cls) {
    PyObject*& slot = g_classes[kind.slot];
    Py_XDECREF(slot);
    slot = cls.inc_ref().ptr();
}

// Returns a new reference of its own; before keep_session_class has filled the slot, the result is
// a null object, not None.
py::object session_class(const SessionKind& kind) { return py::reinterpret_borrow<py::object>(g_classes[kind.slot]); }

// -------------------------------------------------------------- the guard --

void attach_guard(py::handle self, const SessionKind& kind) {
    // The capsule owns a heap-allocated shared_ptr, not the Guard itself: a copy given out by
    // guard_of keeps the Guard alive after the session object is gone.
    auto* holder = new std::shared_ptr<Guard>(std::make_shared<Guard>());
    py::capsule capsule(holder, [](void* p) { delete static_cast<std::shared_ptr<Guard>*>(p); });
    py::setattr(self, private_name(kind, "guard").c_str(), capsule);
}

std::shared_ptr<Guard> guard_of(py::handle self, const SessionKind& kind) {
    py::object capsule = self.attr(private_name(kind, "guard").c_str());
    // The null name must match the capsule, which attach_guard makes without one. On a mismatch or
    // a foreign object the call returns null with a Python error set, which the next line throws.
    auto* holder = static_cast<std::shared_ptr<Guard>*>(PyCapsule_GetPointer(capsule.ptr(), nullptr));
    if (holder == nullptr) throw py::error_already_set();
    return *holder;
}

void mark_stopped(Guard& g) {
    std::lock_guard<std::mutex> lock(g.mu);
    g.stopped = true;
}

// The answer is a snapshot: a stop can come right after it, so a start has to ask again after it
// has waited.
bool stop_seen(Guard& g) {
    std::lock_guard<std::mutex> lock(g.mu);
    return g.stopped;
}

namespace {
// Made once while the module is imported (never in a function-local static:
// its first use could come on a training thread).
PyObject* g_session_stopped = nullptr;
}  // namespace

void init_session_stopped() {
    // A repeated call keeps the first type; a second one would not match exceptions raised with
    // the first.
    if (g_session_stopped != nullptr) return;
    g_session_stopped = PyErr_NewExceptionWithDoc("velto.__internal.connectors.machines.SessionStopped",
                                                  "The session was stopped.", PyExc_BaseException, nullptr);
    if (g_session_stopped == nullptr) throw py::error_already_set();
}

// The reference is borrowed, and null until init_session_stopped has run.
PyObject* session_stopped_type() { return g_session_stopped; }

bool is_session_stopped(const py::error_already_set& e) { return e.matches(g_session_stopped); }

// stop_seen has released the mutex by the time the error is raised, so no Python code runs under
// the lock.
void end_if_stopped(Guard& g) {
    if (stop_seen(g)) core::raise_error(g_session_stopped, "the session was stopped");
}

// ---------------------------------------------------------------- messages --

py::dict message(py::handle subfield, py::handle ns, py::handle data, py::handle channel_name) {
    py::dict m;
    // Only a null handle leaves the key out. None or an empty string is still written, so the
    // methods' default channel name "" does appear in the message.
    if (subfield) m["subfield"] = subfield;
    m["namespace"] = ns;
    m["data"] = data;
    if (channel_name) m["channel_name"] = channel_name;
    return m;
}

py::dict content_data(py::handle type, py::handle content, py::handle experiment_id) {
    py::dict data;
    data["type"] = type;
    data["content"] = content;
    if (experiment_id) data["experiment_id"] = experiment_id;
    return data;
}

// The prefix is read from the session at each call; with a training session's initial prefix,
// "abc" becomes "TRAINING_SESSION_EXPERIMENT_API_abc".
py::object get_prefixed_command(py::handle self, py::handle command) {
    return prefixed(self.attr("command_prefix"), command);
}

py::object experiment_id(py::handle self) { return self.attr("session_args")[py::str("experiment_id")]; }

namespace {
// The experiment id the sends carry, read at each send; a null handle for a
// session without one.
py::object sent_experiment_id(py::handle self, const SessionKind& kind) {
    // Null rather than None, because client_send tests the handle: None would count as an id and
    // be sent.
    if (!kind.experiment) return py::object();
    return experiment_id(self);
}

// Calls a send coroutine of the machine client with the subfield, the
// namespace, `content`, the experiment id (by name, when the session has
// one) and the channel name (by name).
py::object client_send(py::handle self, const SessionKind& kind, const char* callback, py::handle content,
                       py::handle channel_name) {
    py::object eid = sent_experiment_id(self, kind);
    py::object send = self.attr(callback);
    // Without an id the keyword is left out altogether instead of being passed as None. Either way
    // the call's awaitable is returned for the caller to await.
    if (eid) return send(subfield_word(kind), namespace_word(kind), content, "experiment_id"_a = eid,
                         "channel_name"_a = channel_name);
    return send(subfield_word(kind), namespace_word(kind), content, "channel_name"_a = channel_name);
}
}  // namespace

core::Coro send_status(py::object self, const SessionKind* kind, py::object status, py::object channel_name) {
    // Set before the await, so other code on the loop sees the new status while the send is
    // pending, and it stays set if the send fails.
    self.attr("status") = status;
    py::object prefixed_status = self.attr("get_prefixed_command")(status);
    co_await client_send(self, *kind, "session_send_status", prefixed_status, channel_name);
    co_return py::none();
}

// The coroutine copies only the pointers `kind` and `callback`, so what they point to must outlive
// it; add_message_methods passes a constant and string literals.
core::Coro send_content(py::object self, const SessionKind* kind, const char* callback, py::object content,
                        py::object channel_name) {
    co_await client_send(self, *kind, callback, content, channel_name);
    co_return py::none();
}

core::Coro send_response(py::object self, const SessionKind* kind, py::object response_type, py::object content,
                         py::object channel_name) {
    py::object prefixed_type = self.attr("get_prefixed_command")(response_type);
    // Does not go through client_send: a response carries no experiment id, and its channel name
    // is passed by position.
    co_await self.attr("session_send_response")(subfield_word(*kind), namespace_word(*kind), prefixed_type, content,
                                                channel_name);
    co_return py::none();
}

core::Coro say(py::object self, std::shared_ptr<Guard> g, const char* status_word, py::object channel_name) {
    co_await self.attr("send_status")(word(status_word), channel_name);
    // Checked after the send because a stop can run while the send is awaited.
    end_if_stopped(*g);
    co_return py::none();
}

// ------------------------------------------------------------ installation --

py::dict remote_callbacks(py::handle self, py::handle channel_name) {
    // The methods are looked up once, here; one replaced on the session later does not reach an
    // installation that already holds this record.
    py::dict remote;
    remote["send_status"] = self.attr("send_status");
    remote["send_download_progress"] = self.attr("send_download_progress");
    remote["send_error"] = self.attr("send_error");
    remote["channel_name"] = channel_name;
    return remote;
}

py::object take_step(py::handle self, const SessionKind& kind) {
    std::string name = private_name(kind, "step");
    py::object step = py::getattr(self, name.c_str(), py::none());
    // Nothing is awaited between reading and removing the step, so of a start and a stop on the
    // same loop only one gets it; the other gets None.
    if (!step.is_none()) py::delattr(self, name.c_str());
    return step;
}

py::object cancel_step(py::handle self, const SessionKind& kind) {
    py::object step = take_step(self, kind);
    if (step.is_none()) return py::none();
    py::object installer = step[py::int_(0)];
    // The pair is the step and the name of its running flag, such as a translator and
    // "translating". A cleared flag means the step has ended by itself and there is nothing to
    // cancel.
    if (!core::truthy(installer.attr(step[py::int_(1)]))) return py::none();
    return installer.attr("cancel")();
}

core::Coro poll_step(py::object self, const SessionKind* kind, py::object step, const char* flag) {
    py::setattr(self, private_name(*kind, "step").c_str(), py::make_tuple(step, py::str(flag)));
    for (;;) {
        if (!core::truthy(step.attr(flag))) {
            take_step(self, *kind);
            // A cancelled step can clear its flag just as a finished one does; the guard tells
            // them apart, so the start does not go on to its next step after a stop.
            end_if_stopped(*guard_of(self, *kind));
            co_return py::none();
        }
        if (!core::truthy(self.attr("installing"))) {
            // stopped; cancelled here unless the stop has done it
            py::object not_cancelled = take_step(self, *kind);
            if (!not_cancelled.is_none()) co_await step.attr("cancel")();
            core::raise_error(session_stopped_type(), "the session was stopped");
        }
        // The setting is read again in each round, so a change applies from the next wait.
        co_await pause(bound("installation_poll_interval", py::int_(1)));
    }
}

core::Coro install_algorithm(py::object self, const SessionKind* kind, py::dict installation, py::dict remote) {
    py::object installer_class = bound("algorithm_setup").attr("AlgorithmInstaller");
    py::object installer =
        kind->zipped_weights
            ? installer_class(installation, "remote"_a = remote, "retry"_a = true, "zip_weights"_a = true)
            : installer_class(installation, "remote"_a = remote, "retry"_a = true);
    co_await installer.attr("install")();
    // Must be true before poll_step begins, which takes a false value for a stop and would cancel
    // the installer at its first look.
    self.attr("installing") = true;
    // The flag named here is the installer's own `installing`, not the session's attribute set
    // above.
    co_await poll_step(self, kind, installer, "installing").named("poll");
    co_return py::none();
}

}  // namespace velto::machines
