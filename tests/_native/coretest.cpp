// Test-only module that exercises the core library from Python.
#include <atomic>
#include <chrono>
#include <thread>

#include "velto/core.hpp"

namespace py = pybind11;
namespace core = velto::core;

namespace {

std::atomic<int> g_cancel_seen{0};
std::atomic<int> g_worker_finished{0};

core::Coro immediate(py::object value) { co_return value; }

core::Coro await_one(py::object awaitable) {
    py::object r = co_await awaitable;
    co_return r;
}

core::Coro await_n(py::object awaitable, long n) {
    for (long i = 0; i < n; ++i) co_await awaitable;
    co_return py::none();
}

core::Coro await_all(py::list awaitables) {
    py::list out;
    for (py::handle a : awaitables) out.append(co_await py::reinterpret_borrow<py::object>(a));
    co_return out;
}

// Awaits `awaitable`; on cancellation appends "cleanup" to `log` after an
// asynchronous clean-up step, then lets the cancellation go on.
core::Coro cleanup_on_cancel(py::object awaitable, py::list log) {
    std::exception_ptr pending;
    try {
        log.append("started");
        co_await awaitable;
        log.append("finished");
    } catch (py::error_already_set& e) {
        if (!core::is_cancelled(e)) throw;
        pending = std::current_exception();
    }
    if (pending) {
        co_await core::sleep(0);
        log.append("cleanup");
        std::rethrow_exception(pending);
    }
    co_return py::none();
}

// Swallows a cancellation and returns "caught".
core::Coro catch_cancel(py::object awaitable) {
    try {
        co_await awaitable;
    } catch (py::error_already_set& e) {
        if (!core::is_cancelled(e)) throw;
        co_return py::str("caught");
    }
    co_return py::str("done");
}

// Returns (type name, message) of an Exception raised by the awaitable;
// anything that is not an Exception passes through.
core::Coro catch_exception(py::object awaitable) {
    try {
        py::object r = co_await awaitable;
        co_return py::make_tuple(py::none(), r);
    } catch (py::error_already_set& e) {
        if (!core::is_exception(e)) throw;
        co_return py::make_tuple(py::str(e.type().attr("__name__")), core::str(e.value()));
    }
}

core::Coro raise_value_error(std::string message) {
    co_await core::sleep(0);
    throw py::value_error(message);
    co_return py::none();
}

core::Coro raise_runtime(std::string message) {
    co_await core::sleep(0);
    throw std::runtime_error(message);
    co_return py::none();
}

// A worker thread sleeps `seconds` (watching for cancellation) and hands
// `value` back through the loop's waker.
core::Coro worker_sleep(double seconds, long value) {
    core::LoopFuture done = core::LoopFuture::create();
    core::spawn_worker([c = done.completion(), seconds, value] {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (c->cancelled() || core::shutting_down()) {
                g_cancel_seen++;
                g_worker_finished++;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        c->set_result([value] { return py::int_(value); });
        g_worker_finished++;
    });
    py::object r = co_await done.future();
    co_return r;
}

// A worker pushes 0..n-1 through a mailbox; the coroutine collects them.
core::Coro worker_stream(int n) {
    auto box = std::make_shared<core::Mailbox<int>>(core::Waker::current());
    core::spawn_worker([box, n] {
        for (int i = 0; i < n; ++i) box->push(i);
        box->push(-1);
    });
    py::list out;
    for (;;) {
        std::optional<int> v;
        while (!(v = box->try_pop())) co_await box->wait();
        if (*v < 0) break;
        out.append(*v);
    }
    co_return out;
}

// A pool job sleeps `seconds` (watching its token), then returns `value`,
// or raises OSError(message) when `fail` is set.
core::Coro pool_sleep(double seconds, long value, bool fail) {
    py::object r = co_await core::run_blocking<long>(
        [seconds, value, fail](const core::CancelToken& cancel) {
            auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
            while (std::chrono::steady_clock::now() < end) {
                if (cancel.cancelled()) {
                    g_cancel_seen++;
                    return 0L;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (fail) throw core::JobError(PyExc_OSError, "job failed");
            return value;
        },
        [](long& v) { return py::int_(v); });
    co_return r;
}

}  // namespace

PYBIND11_MODULE(_velto_coretest, m) {
    core::init_module();
    m.def("immediate", [](py::object v) { return immediate(std::move(v)).named("immediate"); });
    m.def("await_one", [](py::object a) { return await_one(std::move(a)).named("await_one"); });
    m.def("await_n", [](py::object a, long n) { return await_n(std::move(a), n).named("await_n"); });
    m.def("await_all", [](py::list a) { return await_all(std::move(a)).named("await_all"); });
    m.def("cleanup_on_cancel", [](py::object a, py::list log) { return cleanup_on_cancel(a, log).named("cleanup_on_cancel"); });
    m.def("catch_cancel", [](py::object a) { return catch_cancel(a).named("catch_cancel"); });
    m.def("catch_exception", [](py::object a) { return catch_exception(a).named("catch_exception"); });
    m.def("raise_value_error", [](std::string s) { return raise_value_error(s).named("raise_value_error"); });
    m.def("raise_runtime", [](std::string s) { return raise_runtime(s).named("raise_runtime"); });
    m.def("worker_sleep", [](double s, long v) { return worker_sleep(s, v).named("worker_sleep"); });
    m.def("worker_stream", [](int n) { return worker_stream(n).named("worker_stream"); });
    m.def("pool_sleep", [](double s, long v, bool fail) { return pool_sleep(s, v, fail).named("pool_sleep"); },
          py::arg("seconds"), py::arg("value"), py::arg("fail") = false);
    m.def("cancel_seen", [] { return g_cancel_seen.load(); });
    m.def("workers_finished", [] { return g_worker_finished.load(); });
    m.def("check", [](py::object cond, py::object message) {
        VELTO_ASSERT(cond().cast<bool>(), message().cast<std::string>());
    });
    m.def("json_dumps", [](py::object o) { return core::json_dumps(o); });
    m.def("print", [](std::string s) { core::print(s); });
}
