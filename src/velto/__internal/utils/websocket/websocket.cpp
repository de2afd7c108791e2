// The machine's reconnecting websocket client.
//
// The link (ClientConnection) is driven by Beast on the module's I/O thread
// (ws_link.cpp); every event it reports is posted to the event loop through
// the core waker and handled here, on the loop thread, with the GIL.
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "velto/core.hpp"
#include "ws_link.hpp"

namespace py = pybind11;
namespace core = velto::core;
namespace wslink = velto::wslink;

namespace {

PyObject* g_closed_error = nullptr;  // ConnectionClosed
PyObject* g_expire = nullptr;        // sets TimeoutError on a future that is still pending
// A context variable that marks the code run by a client's connected
// callbacks, and the tasks they start, while the callbacks run: it holds
// that run's marker (see Client::callback_runs).
PyObject* g_callback_run = nullptr;

// The closing handshake never takes longer than this (or the client's timeout).
constexpr double kCloseTimeout = 10.0;
// Pause between two send attempts.
constexpr double kSendRetryInterval = 1.0;

void ensure_io_thread() {
    if (wslink::claim_io_thread())
        core::spawn_worker([] { wslink::run_io([] { return core::shutting_down(); }); });
}

bool pending(py::handle fut) { return fut && !fut.attr("done")().cast<bool>(); }

using core::truthy;

py::object new_future() { return core::running_loop().attr("create_future")(); }

// The running loop is looked up once per operation and handed down: each
// look-up costs the interpreter a getpid().

// How many cancellations of the running task are still pending; nothing
// outside an asyncio task.  Python 3.11's asyncio.wait_for swallows a
// cancellation that comes in the same loop pass as the awaited result or
// error; this count does not go down then, so a caller that compares it
// before and after sees the loss.
std::optional<int> cancel_requests() {
    py::object task = core::bound("asyncio").attr("current_task")();
    if (task.is_none() || !py::hasattr(task, "cancelling")) return std::nullopt;
    return task.attr("cancelling")().cast<int>();
}

// A CancelledError that cancels the task running us.  One that merely comes
// out of something the handler awaited (another task it cancelled, say)
// leaves this task running and is an ordinary failure.
bool task_cancelled(const py::error_already_set& e) {
    if (!core::is_cancelled(e)) return false;
    try {
        std::optional<int> pending = cancel_requests();
        return !pending || *pending > 0;  // not run by a task: take it as ours
    } catch (py::error_already_set&) {
        return true;  // no asyncio task at all: take it as our own cancellation
    }
}

// A new asyncio.CancelledError, ready to throw.
py::error_already_set cancelled() {
    PyErr_SetNone(core::cancelled_error().ptr());
    return py::error_already_set();
}

// Errors that leave a coroutine whatever it catches: the task's
// cancellation, the coroutine's close() and an exit request.
bool passes_through(const py::error_already_set& e) {
    return task_cancelled(e) || e.matches(PyExc_GeneratorExit) || e.matches(PyExc_SystemExit);
}

// A number of seconds, or a negative value for "no limit" (None).
double seconds(py::handle value) {
    if (value.is_none()) return -1.0;
    return py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>();
}

// Awaits `fut` at most `timeout` seconds; on expiry the future itself fails
// with TimeoutError, so nothing it stands for has been consumed.
core::Coro wait_limited(py::object fut, double timeout, py::object loop) {
    if (timeout < 0) {
        co_await fut;
        co_return py::none();
    }
    py::object timer = loop.attr("call_later")(timeout, py::handle(g_expire), fut);
    std::exception_ptr error;
    try {
        co_await fut;
    } catch (...) {
        error = std::current_exception();
    }
    timer.attr("cancel")();
    if (error) std::rethrow_exception(error);
    co_return py::none();
}

// ------------------------------------------------------------------ link --

using Message = wslink::Received;

struct LinkState;
// Every live link's loop side (GIL).
std::set<LinkState*> g_link_states;

// The loop side of one link.  Touched only on the loop thread.
struct LinkState {
    std::shared_ptr<wslink::Link> io;
    core::PyRef open_waiter;
    core::PyRef recv_waiter;
    std::deque<std::pair<std::uint64_t, core::PyRef>> sends;
    std::uint64_t next_send = 1;
    std::deque<std::pair<std::string, core::PyRef>> pings;
    std::vector<core::PyRef> close_waiters;
    bool closed = false;
    std::string reason = "the websocket link is closed";
    std::weak_ptr<core::Waker> waker;  // of the loop the link was opened on
    PyObject* loop = nullptr;          // that loop (identity only: the waker tells whether it lives)

    LinkState() {
        g_link_states.insert(this);
        core::live_add(core::Live::links, 1);
    }
    ~LinkState() {
        g_link_states.erase(this);
        core::live_add(core::Live::links, -1);
        if (io) io->abort();
    }

    void on_opened(const std::string& error) {
        py::object fut = py::reinterpret_borrow<py::object>(open_waiter.get());
        open_waiter.reset();
        if (!fut || !pending(fut)) return;  // abandoned: the owner drops the link
        if (error.empty()) {
            fut.attr("set_result")(py::none());
        } else {
            closed = true;
            fut.attr("set_exception")(py::handle(PyExc_OSError)(error));
        }
    }

    void wake_receiver() {
        if (!recv_waiter) return;
        core::PyRef w = std::move(recv_waiter);
        if (pending(w.get())) w.get().attr("set_result")(py::none());
    }

    void on_pong(const std::string& payload) {
        // A pong answers its ping and every ping sent before it.
        std::size_t n = 0;
        for (std::size_t i = 0; i < pings.size(); ++i)
            if (pings[i].first == payload) n = i + 1;
        for (std::size_t i = 0; i < n; ++i) {
            core::PyRef w = std::move(pings.front().second);
            pings.pop_front();
            if (pending(w.get())) w.get().attr("set_result")(py::none());
        }
    }

    void on_sent(std::uint64_t id, const std::string& error) {
        for (auto it = sends.begin(); it != sends.end(); ++it) {
            if (it->first != id) continue;
            core::PyRef w = std::move(it->second);
            sends.erase(it);
            if (!pending(w.get())) return;
            if (error.empty()) {
                w.get().attr("set_result")(py::none());
            } else {
                w.get().attr("set_exception")(py::handle(g_closed_error)(error));
            }
            return;
        }
    }

    void on_closed(std::string why) {
        if (!closed) reason = std::move(why);
        closed = true;
        wake_receiver();
        auto fail = [this](core::PyRef& w) {
            if (pending(w.get())) w.get().attr("set_exception")(py::handle(g_closed_error)(reason));
        };
        auto failing_sends = std::move(sends);
        sends.clear();
        for (auto& s : failing_sends) fail(s.second);
        auto failing_pings = std::move(pings);
        pings.clear();
        for (auto& p : failing_pings) fail(p.second);
    }

    void on_close_done() {
        on_closed("the websocket link was closed by this side");
        auto waiters = std::move(close_waiters);
        close_waiters.clear();
        for (auto& w : waiters)
            if (pending(w.get())) w.get().attr("set_result")(py::none());
    }

    // A link serves the loop it was opened on (its events go there).  Used
    // on another loop (a second asyncio.run) it is closed for good, so that
    // its user reconnects instead of waiting for events that never come.
    void check_loop(py::handle running) {
        if (closed) return;
        auto w = waker.lock();
        if (w && !w->closed() && running.ptr() == loop) return;
        abandon("the websocket link belongs to another event loop");
    }

    // Closes the link for good at once, without a closing handshake.
    void abandon(std::string why) {
        closed = true;
        reason = std::move(why);
        if (io) io->abort();
    }

    // The next received message, or nullopt; raises once closed and drained.
    std::optional<Message> take(py::handle running) {
        check_loop(running);
        Message m;
        if (io && io->take(m)) return m;
        if (closed) core::raise_error(g_closed_error, reason);
        return std::nullopt;
    }

    py::object receive_waiter(py::handle running) {
        check_loop(running);
        if (closed) core::raise_error(g_closed_error, reason);
        if (recv_waiter && pending(recv_waiter.get()))
            core::raise_error(PyExc_RuntimeError, "another coroutine is already waiting for the next message");
        py::object fut = running.attr("create_future")();
        recv_waiter = core::PyRef(fut);
        return fut;
    }

    // None when the text went out at once, else a future that completes
    // once it has; raises when the link is closed.
    py::object send(py::handle running, std::string data, bool binary) {
        check_loop(running);
        if (closed) core::raise_error(g_closed_error, reason);
        std::uint64_t id = next_send++;
        std::string error;
        switch (io->send(id, std::move(data), binary, error)) {
            case wslink::SendState::sent:
                return py::none();
            case wslink::SendState::failed:
                core::raise_error(g_closed_error, error);
            case wslink::SendState::queued:
                break;
        }
        py::object fut = running.attr("create_future")();
        sends.emplace_back(id, core::PyRef(fut));
        return fut;
    }

    // Sends a ping; the returned future completes when its pong arrives.
    py::object ping() {
        check_loop(core::running_loop());
        if (closed) core::raise_error(g_closed_error, reason);
        static thread_local std::mt19937 rng{std::random_device{}()};
        std::string payload(4, '\0');
        std::uint32_t r = rng();
        for (int i = 0; i < 4; ++i) payload[i] = static_cast<char>((r >> (8 * i)) & 0xff);
        py::object fut = new_future();
        pings.emplace_back(payload, core::PyRef(fut));
        io->ping(std::move(payload));
        return fut;
    }

    py::object close() {
        check_loop(core::running_loop());
        py::object fut = new_future();
        if (closed) {
            fut.attr("set_result")(py::none());
            return fut;
        }
        close_waiters.emplace_back(fut);
        io->close();
        return fut;
    }
};

py::object message_value(Message&& m) {
    if (m.binary) return py::bytes(m.data);
    return py::str(m.data);
}

std::shared_ptr<LinkState> link_of(py::handle ws) {
    if (!py::isinstance<LinkState>(ws)) core::raise_error(PyExc_TypeError, "the link is not a websocket ClientConnection");
    return ws.cast<std::shared_ptr<LinkState>>();
}

template <class F>
auto posting(const std::shared_ptr<core::Waker>& waker, const std::weak_ptr<LinkState>& weak, F f) {
    return [waker, weak, f](auto... args) {
        waker->post([weak, f, ... args = std::move(args)]() mutable {
            if (auto st = weak.lock()) f(*st, std::move(args)...);
        });
    };
}

// Opens a link to `url`; the result is a ClientConnection.
core::Coro open_link(std::string url, wslink::Timeouts timeouts) {
    ensure_io_thread();
    auto st = std::make_shared<LinkState>();
    py::object loop = core::running_loop();
    auto waker = core::Waker::for_loop(loop);
    st->waker = waker;
    st->loop = loop.ptr();
    std::weak_ptr<LinkState> weak = st;
    wslink::Handler h;
    h.opened = posting(waker, weak, [](LinkState& s, std::string e) { s.on_opened(e); });
    h.received = posting(waker, weak, [](LinkState& s) { s.wake_receiver(); });
    h.pong = posting(waker, weak, [](LinkState& s, std::string p) { s.on_pong(p); });
    h.sent = posting(waker, weak, [](LinkState& s, std::uint64_t id, std::string e) { s.on_sent(id, e); });
    h.close_done = posting(waker, weak, [](LinkState& s) { s.on_close_done(); });
    h.closed = posting(waker, weak, [](LinkState& s, std::string r) { s.on_closed(std::move(r)); });
    py::object fut = new_future();
    st->open_waiter = core::PyRef(fut);
    std::string error;
    st->io = wslink::open(url, timeouts, std::move(h), error);
    if (!st->io) core::raise_error(PyExc_ValueError, error);
    co_await fut;  // a cancelled opening drops `st`, which aborts the link
    co_return py::cast(st);
}

// The link coroutines take the link's Python object: what their frames
// hold is then in the cycle collector's sight (see gc_setup).
core::Coro link_recv(py::object link) {
    std::shared_ptr<LinkState> st = link_of(link);
    py::object loop = core::running_loop();
    for (;;) {
        if (auto m = st->take(loop)) co_return message_value(std::move(*m));
        co_await st->receive_waiter(loop);
    }
}

core::Coro link_send(py::object link, py::object message) {
    std::shared_ptr<LinkState> st = link_of(link);
    py::object fut;
    if (PyBytes_Check(message.ptr()) || PyByteArray_Check(message.ptr())) {
        fut = st->send(core::running_loop(), std::string(py::bytes(message)), true);
    } else if (PyUnicode_Check(message.ptr())) {
        fut = st->send(core::running_loop(), message.cast<std::string>(), false);
    } else {
        core::raise_error(PyExc_TypeError, "a websocket message is str or bytes");
    }
    if (!fut.is_none()) co_await fut;
    co_return py::none();
}

core::Coro link_ping(py::object link) { co_return link_of(link)->ping(); }

core::Coro link_close(py::object link) {
    std::shared_ptr<LinkState> st = link_of(link);
    co_await st->close();
    co_return py::none();
}

// ---------------------------------------------------------------- client --

std::string encode_json(py::handle content) { return core::json_dumps(content); }

py::object decode_json(py::handle text_data) {
    // The text as it is (any str, lone surrogates included); bytes: json
    // tells UTF-8, UTF-16 and UTF-32 apart by the first bytes.
    return core::bound("json").attr("loads")(text_data);
}

struct Client {
    // connect()/on_disconnect() calls under way; a reconnect starts only
    // when there is none, so the client never holds two links.
    int flows = 0;
    std::vector<core::PyRef> idle_waiters;
    core::PyRef reconnect_task;
    // One marker per connect() whose connected callbacks are running.  A
    // reconnect waits for them, so a send made from them (g_callback_run
    // holds one of these) that finds the link closed must not wait for it.
    std::vector<core::PyRef> callback_runs;
    std::weak_ptr<core::Waker> bound;  // of the loop the client last ran on
    bool ever_bound = false;

    // The client runs on one loop at a time.  On another one (a second
    // asyncio.run), what belonged to the old loop is let go: its flows and
    // its reconnect task ended with it, and its link is closed by the link
    // itself (check_loop), so the client reconnects.
    void bind(py::handle self) { bind(self, core::running_loop()); }
    void bind(py::handle self, py::handle loop) {
        auto current = core::Waker::for_loop(loop);
        if (bound.lock() == current) return;
        bool first = !ever_bound;
        ever_bound = true;
        bound = current;
        if (first) return;
        flows = 0;
        idle_waiters.clear();
        reconnect_task.reset();
        callback_runs.clear();
        self.attr("connecting") = false;
    }

    void flow_begin() { ++flows; }
    void flow_end() {
        if (--flows > 0) return;
        auto waiters = std::move(idle_waiters);
        idle_waiters.clear();
        for (auto& w : waiters)
            if (pending(w.get())) w.get().attr("set_result")(py::none());
    }
    // True when the running code belongs to this client's connected
    // callbacks (they, or a task they started, while they run).
    bool in_own_callbacks() const {
        if (callback_runs.empty()) return false;
        PyObject* marker = nullptr;
        if (PyContextVar_Get(g_callback_run, nullptr, &marker) < 0) throw py::error_already_set();
        py::object held = py::reinterpret_steal<py::object>(marker);
        if (!held) return false;
        for (const auto& run : callback_runs)
            if (run.get().ptr() == held.ptr()) return true;
        return false;
    }

    py::object idle() {
        py::object fut = new_future();
        if (flows == 0) {
            fut.attr("set_result")(py::none());
        } else {
            idle_waiters.emplace_back(fut);
        }
        return fut;
    }
};

Client& client_of(py::handle self) { return self.cast<Client&>(); }

std::string get_query_string(py::handle self) {
    py::object params = self.attr("query_params");
    std::string out;
    for (py::handle item : params.attr("items")()) {
        auto kv = py::reinterpret_borrow<py::tuple>(item);
        out += out.empty() ? "?" : "&";
        out += core::str(kv[0]);
        out += "=";
        out += core::str(kv[1]);
    }
    return out;
}

void add_auth_token_to_query_params(py::handle self) {
    VELTO_ASSERT(truthy(core::bound("accounts_persistance").attr("at_least_one_exists")()), "you are not logged in");
    py::object token = core::bound("user_auth").attr("get_authorization_token")();
    // A new mapping: the caller's stays as it was.
    py::object params = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type))(self.attr("query_params"));
    params["token"] = token;
    self.attr("query_params") = params;
}

// One attempt's opening: "connecting machine...", then the link, opened
// within `timeout` and stored as `ws`.
core::Coro open_attempt(py::object self) {
    std::string address = core::str(self.attr("uri")) + get_query_string(self);
    core::dated(py::str("connecting machine..."));
    self.attr("connecting") = true;
    py::object timeout = self.attr("timeout");
    double t = seconds(timeout);
    // A write the peer takes nothing of is bounded as a silent read is.
    wslink::Timeouts limits{t >= 0 && t < kCloseTimeout ? t : kCloseTimeout, t};
    py::object opening = open_link(std::move(address), limits).named("open_link").to_python();
    int cancels = cancel_requests().value_or(0);  // the task's pending cancellations
    py::object link;
    std::exception_ptr error;
    try {
        link = co_await core::bound("asyncio").attr("wait_for")(opening, timeout);
    } catch (py::error_already_set& e) {
        // Cancelled as the opening failed: the cancellation wins.
        bool lost_cancel = core::is_exception(e) && cancel_requests().value_or(0) > cancels;
        error = lost_cancel ? std::make_exception_ptr(cancelled()) : std::current_exception();
    }
    if (error) std::rethrow_exception(error);
    if (cancel_requests().value_or(0) > cancels) {
        // Cancelled as the link opened: nobody will use this link.
        link.cast<LinkState&>().abandon("the connect was cancelled");
        throw cancelled();
    }
    self.attr("ws") = link;
    self.attr("connecting") = false;
    co_return py::none();
}

// Awaits the connected callbacks in list order, marked as theirs (see
// send_json).  The mark is taken off whatever they end with: the coroutine
// stays in its task, and so in the context it set the variable in.
core::Coro run_connected_callbacks(py::object self) {
    Client& c = client_of(self);
    py::list callbacks = self.attr("connected_callbacks");
    py::object marker = py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type))();
    py::object token = py::reinterpret_steal<py::object>(PyContextVar_Set(g_callback_run, marker.ptr()));
    if (!token) throw py::error_already_set();
    c.callback_runs.emplace_back(marker);
    std::exception_ptr callback_error;
    try {
        for (std::size_t i = 0; i < py::len(callbacks); ++i) co_await callbacks[i]();
    } catch (...) {
        callback_error = std::current_exception();
    }
    std::erase_if(c.callback_runs, [&](const core::PyRef& run) { return run.get().ptr() == marker.ptr(); });
    if (PyContextVar_Reset(g_callback_run, token.ptr()) < 0) PyErr_Clear();
    if (callback_error) std::rethrow_exception(callback_error);
    co_return py::none();
}

// After a failed attempt: the error line, then the pause before the next.
core::Coro pause_after_failure(py::object self) {
    core::dated_error(py::str("machine connection error."));
    self.attr("connecting") = false;
    co_await core::sleep(seconds(self.attr("reconnection_interval")));
    co_return py::none();
}

core::Coro connect(py::object self) {
    Client& c = client_of(self);
    c.bind(self);
    c.flow_begin();
    bool opened = false;
    while (!opened) {
        bool failed = false;
        std::exception_ptr fatal;
        try {
            co_await open_attempt(self).named("open_attempt");
            opened = true;
            core::dated(py::str("connected"));
            co_await run_connected_callbacks(self).named("run_connected_callbacks");
        } catch (py::error_already_set& e) {
            if (core::is_exception(e) || (core::is_cancelled(e) && !task_cancelled(e))) {
                failed = true;
            } else {
                fatal = std::current_exception();
            }
        }
        if (fatal) {
            // Leave no stale "connecting" behind, or nothing would reconnect.
            self.attr("connecting") = false;
            c.flow_end();
            std::rethrow_exception(fatal);
        }
        if (!failed) continue;
        try {
            co_await pause_after_failure(self).named("pause_after_failure");
        } catch (...) {
            fatal = std::current_exception();
        }
        if (fatal) {
            c.flow_end();
            std::rethrow_exception(fatal);
        }
    }
    c.flow_end();
    co_return py::none();
}

// on_disconnect's body; the caller has counted the flow already.
core::Coro disconnect_flow(py::object self) {
    Client& c = client_of(self);
    std::exception_ptr fatal;
    try {
        core::dated(py::str("disconnected"));
        std::string close_error;
        bool close_failed = false;
        try {
            py::object ws = self.attr("ws");
            if (!truthy(ws.attr("closed"))) co_await ws.attr("close")();
        } catch (py::error_already_set& e) {
            if (!core::is_exception(e)) throw;
            close_failed = true;
            close_error = core::str(e.value());
        }
        if (close_failed) core::dated_error(py::str("error when closing websocket: " + close_error));
        co_await core::sleep(seconds(self.attr("reconnection_interval")));
        co_await connect(self).named("connect");
    } catch (...) {
        fatal = std::current_exception();
    }
    c.flow_end();
    if (fatal) std::rethrow_exception(fatal);
    co_return py::none();
}

core::Coro on_disconnect(py::object self) {
    client_of(self).bind(self);
    client_of(self).flow_begin();
    co_await disconnect_flow(self).named("on_disconnect");
    co_return py::none();
}

// True when the current link is closed and no connect is under way: then a
// reconnect may start without ever holding two links.
bool needs_reconnect(py::handle self) {
    if (client_of(self).flows > 0 || truthy(self.attr("connecting"))) return false;
    py::object ws = py::getattr(self, "ws", py::none());
    return py::isinstance<LinkState>(ws) && link_of(ws)->closed;
}

// A reconnect started by a send that found the link closed.  The flow is
// counted only once the task runs (a task cancelled before its first step
// never runs its body), and the check is made again then: the receive loop
// may have started its own reconnect meanwhile.
core::Coro background_reconnect(py::object self) {
    Client& c = client_of(self);
    try {
        if (needs_reconnect(self)) {
            c.flow_begin();
            co_await disconnect_flow(self).named("on_disconnect");
        }
    } catch (py::error_already_set& e) {
        if (!(core::is_exception(e) || core::is_cancelled(e))) {
            c.reconnect_task.reset();
            throw;
        }
    }
    c.reconnect_task.reset();  // the loop still holds the running task
    co_return py::none();
}

// Starts a reconnect from a sender when the link is closed and nothing else
// is connecting: a handler awaiting send_json would otherwise wait for a
// receive loop that is itself waiting for the handler.
void reconnect_for_sender(py::handle self) {
    Client& c = client_of(self);
    if (c.reconnect_task && pending(c.reconnect_task.get())) return;
    if (!needs_reconnect(self)) return;
    py::object coro = background_reconnect(py::reinterpret_borrow<py::object>(self)).named("on_disconnect").to_python();
    c.reconnect_task = core::PyRef(core::running_loop().attr("create_task")(coro));
}

bool link_failure(const py::error_already_set& e) {
    return e.matches(PyExc_TimeoutError) || e.matches(core::bound("FuturesTimeoutError").ptr()) ||
           e.matches(g_closed_error) || e.matches(PyExc_OSError);
}

core::Coro recieve(py::object self) {
    Client& c = client_of(self);
    // A coroutine runs on one loop for its whole life.
    py::object loop = core::running_loop();
    c.bind(self, loop);
    for (;;) {
        enum { ok, check_link, reconnect } outcome = ok;
        std::exception_ptr fatal;
        try {
            auto st = link_of(self.attr("ws"));
            double timeout = seconds(self.attr("timeout"));
            std::optional<Message> m;
            while (!(m = st->take(loop))) co_await wait_limited(st->receive_waiter(loop), timeout, loop).named("recv");
            py::object value;
            if (m->binary) {
                value = decode_json(py::bytes(m->data));
            } else {
                value = core::json_loads(m->data);
            }
            co_await self.attr("on_message")(value);
        } catch (py::error_already_set& e) {
            if (passes_through(e)) {
                fatal = std::current_exception();
            } else {
                outcome = link_failure(e) ? check_link : reconnect;
            }
        }
        if (fatal) std::rethrow_exception(fatal);
        if (outcome == ok) continue;
        if (outcome == check_link) {
            bool pong = false;
            try {
                auto st = link_of(self.attr("ws"));
                co_await wait_limited(st->ping(), seconds(self.attr("timeout")), loop).named("ping");
                pong = true;
            } catch (py::error_already_set& e) {
                if (passes_through(e)) fatal = std::current_exception();
            }
            if (fatal) std::rethrow_exception(fatal);
            if (pong) continue;
        }
        if (c.flows > 0) {
            // Somebody else is reconnecting: carry on once they are done.
            co_await c.idle();
        } else if (truthy(self.attr("connecting"))) {
            // Marked connecting from outside this client: don't spin.
            co_await core::sleep(seconds(self.attr("reconnection_interval")));
        } else {
            co_await on_disconnect(self).named("on_disconnect");
        }
    }
}

core::Coro send_json(py::object self, py::object content) {
    std::string text = encode_json(content);
    py::object loop = core::running_loop();
    client_of(self).bind(self, loop);
    for (;;) {
        bool sent = false;
        std::exception_ptr fatal, failure;
        try {
            auto st = link_of(self.attr("ws"));
            py::object fut = st->send(loop, text, false);
            if (fut.is_none()) {
                // Written at once: the loop's other tasks still get their
                // turn, as with a send that waits, so a run of sends does
                // not hold the loop and a message received meanwhile (a
                // STOP) is served between two of them.
                fut = core::sleep(0);
            }
            co_await fut;
            sent = true;
        } catch (py::error_already_set& e) {
            if (passes_through(e)) {
                fatal = std::current_exception();
            } else {
                failure = std::current_exception();
            }
        }
        if (fatal) std::rethrow_exception(fatal);
        if (sent) co_return py::none();
        if (client_of(self).in_own_callbacks()) {
            // Sent from the connected callbacks over a link that is gone:
            // the reconnect waits for the callbacks, so waiting for it here
            // would never end.  The callback fails instead (a connection
            // error), and the next link runs the callbacks again.
            std::rethrow_exception(failure);
        }
        reconnect_for_sender(self);
        co_await core::sleep(kSendRetryInterval);
    }
}

core::Coro add_connected_callback(py::object self, py::object callback) {
    self.attr("connected_callbacks").attr("append")(callback);
    co_return py::none();
}

core::Coro decode_json_coro(py::object text_data) { co_return decode_json(text_data); }

core::Coro encode_json_coro(py::object content) { co_return py::str(encode_json(content)); }

}  // namespace

// ------------------------------------------------------- garbage collection --

// The futures and tasks a link or a client holds, for the cycle collector:
// an abandoned task waiting on one of them is collected with its link.
template <class F>
void each_ref(LinkState& st, F&& f) {
    f(st.open_waiter);
    f(st.recv_waiter);
    for (auto& s : st.sends) f(s.second);
    for (auto& p : st.pings) f(p.second);
    for (auto& w : st.close_waiters) f(w);
}

template <class F>
void each_ref(Client& c, F&& f) {
    for (auto& w : c.idle_waiters) f(w);
    f(c.reconnect_task);
    for (auto& run : c.callback_runs) f(run);
}

// `WithDict`: instances have a __dict__ (py::dynamic_attr) to visit too.
template <class T, bool WithDict>
py::custom_type_setup gc_setup() {
    return py::custom_type_setup([](PyHeapTypeObject* heap_type) {
        auto* type = &heap_type->ht_type;
        type->tp_flags |= Py_TPFLAGS_HAVE_GC;
        type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) -> int {
            Py_VISIT(Py_TYPE(self));
            if constexpr (WithDict) Py_VISIT(*_PyObject_GetDictPtr(self));
            if (!py::detail::is_holder_constructed(self)) return 0;
            int r = 0;
            each_ref(py::cast<T&>(py::handle(self)), [&](core::PyRef& ref) {
                if (r == 0 && ref) r = visit(ref.get().ptr(), arg);
            });
            return r;
        };
        type->tp_clear = [](PyObject* self) -> int {
            if constexpr (WithDict) Py_CLEAR(*_PyObject_GetDictPtr(self));
            if (py::detail::is_holder_constructed(self))
                each_ref(py::cast<T&>(py::handle(self)), [](core::PyRef& ref) { ref.reset(); });
            return 0;
        };
    });
}

// A forked child: links of the parent are closed here (their sockets
// belong to the parent) and a client reconnects over a link of its own.
void after_fork_in_child() {
    wslink::after_fork_in_child();
    static auto* inherited = new std::vector<std::shared_ptr<wslink::Link>>;  // never freed
    for (LinkState* st : g_link_states) {
        // Its inbox and locks were the parent's I/O thread's too: let go.
        if (st->io) inherited->push_back(std::move(st->io));
        st->io.reset();
        st->closed = true;
        st->reason = "the websocket link belongs to the parent process";
    }
}

PYBIND11_MODULE(websocket, m) {
    core::init_module(m);
    core::at_fork([] { wslink::before_fork(); }, [] { wslink::after_fork_in_parent(); }, [] { after_fork_in_child(); });

    m.attr("asyncio") = py::module_::import("asyncio");

    // The link library.
    g_closed_error = PyErr_NewExceptionWithDoc(
        "velto.__internal.utils.websocket.ConnectionClosed",
        "Raised by receive, send and ping once the websocket link is closed.", PyExc_Exception, nullptr);
    if (g_closed_error == nullptr) throw py::error_already_set();
    m.add_object("ConnectionClosed", py::handle(g_closed_error));
    g_callback_run = PyContextVar_New("velto_websocket_connected_callbacks", nullptr);
    if (g_callback_run == nullptr) throw py::error_already_set();
    g_expire = py::cpp_function([](py::handle fut) {
                   if (pending(fut)) fut.attr("set_exception")(py::handle(PyExc_TimeoutError));
               }).release().ptr();

    py::class_<LinkState, std::shared_ptr<LinkState>> link_cls(m, "ClientConnection", gc_setup<LinkState, false>());
    core::def_coroutine_method(link_cls, "recv", [](py::object self) { return link_recv(std::move(self)); });
    core::def_coroutine_method(link_cls, "send", [](py::object self, py::object message) {
        return link_send(std::move(self), std::move(message));
    }, py::arg("message"));
    core::def_coroutine_method(link_cls, "ping", [](py::object self) { return link_ping(std::move(self)); });
    core::def_coroutine_method(link_cls, "close", [](py::object self) { return link_close(std::move(self)); });
    link_cls.def_property_readonly("closed", [](const LinkState& st) { return st.closed; });

    m.attr("json") = py::module_::import("json");
    m.attr("FuturesTimeoutError") = py::module_::import("concurrent.futures").attr("TimeoutError");
    m.attr("accounts_persistance") = py::module_::import("velto.__internal.data.persistance.accounts");
    m.attr("user_auth") = py::module_::import("velto.__internal.data.user.authentication");
    m.attr("log") = py::module_::import("velto.__internal.utils.log");

    py::class_<Client> cls(m, "AsyncWebsocketClient", py::dynamic_attr(), gc_setup<Client, true>());
    cls.def(py::init<>());
    py::object base_init = cls.attr("__init__");
    cls.attr("__init__") = py::cpp_function(
        [base_init](py::object self, py::object uri, py::object on_message, py::object timeout,
                    py::object reconnection_interval, py::object with_auth, py::object query_params) {
            base_init(self);
            self.attr("uri") = uri;
            self.attr("on_message") = on_message;
            self.attr("timeout") = timeout;
            self.attr("reconnection_interval") = reconnection_interval;
            self.attr("query_params") = query_params.is_none() ? py::dict() : query_params;
            self.attr("connecting") = false;
            self.attr("connected_callbacks") = py::list();
            if (truthy(with_auth)) add_auth_token_to_query_params(self);
        },
        py::name("__init__"), py::is_method(cls), py::arg("uri"), py::arg("on_message"),
        py::arg("timeout") = 300, py::arg("reconnection_interval") = 5, py::arg("with_auth") = false,
        py::arg("query_params") = py::none());

    cls.def("_AsyncWebsocketClient__add_auth_token_to_query_params",
            [](py::object self) { add_auth_token_to_query_params(self); });
    cls.def("_AsyncWebsocketClient__get_query_string", [](py::object self) { return get_query_string(self); });
    core::def_coroutine_method(cls, "add_connected_callback", [](py::object self, py::object cb) {
        return add_connected_callback(std::move(self), std::move(cb));
    }, py::arg("connected_callback"));
    core::def_coroutine_method(cls, "connect", [](py::object self) { return connect(std::move(self)); });
    core::def_coroutine_method(cls, "recieve", [](py::object self) { return recieve(std::move(self)); });
    core::def_coroutine_method(cls, "on_disconnect", [](py::object self) { return on_disconnect(std::move(self)); });
    core::def_coroutine_method(cls, "send_json", [](py::object self, py::object content) {
        return send_json(std::move(self), std::move(content));
    }, py::arg("content"));
    core::def_coroutine_method(cls, "decode_json", [](py::object, py::object text_data) {
        return decode_json_coro(std::move(text_data));
    }, py::arg("text_data"));
    core::def_coroutine_method(cls, "encode_json", [](py::object, py::object content) {
        return encode_json_coro(std::move(content));
    }, py::arg("content"));
}
