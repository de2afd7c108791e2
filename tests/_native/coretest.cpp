// Test-only module that exercises the core library from Python.
#include <atomic>
#include <new>
#include <stdexcept>
#include <vector>
#include <chrono>
#include <thread>

#include <pthread.h>
#include <unistd.h>

#include "velto/core.hpp"

namespace py = pybind11;
namespace core = velto::core;

namespace {

std::atomic<int> g_cancel_seen{0};
std::atomic<int> g_worker_finished{0};

core::Coro immediate(py::object value) { co_return value; }

core::Coro arguments(py::object a, py::object b, py::object c) { co_return py::make_tuple(a, b, c); }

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

// ------------------------------------------------------------- fork gate --

core::ForkGate* g_gate = nullptr;  // made at import
std::atomic<int> g_gate_inside{0};  // jobs inside the gate now
std::atomic<int> g_gate_done{0};    // jobs that have passed it their last time
std::atomic<bool> g_gate_stop{false};

// A pool job that passes the gate `rounds` times (until gate_stop() when
// negative) and spends `seconds` inside each time.
core::Coro gate_job(int rounds, double seconds) {
    co_await core::run_blocking([rounds, seconds](const core::CancelToken&) {
        for (int i = 0; rounds < 0 ? !g_gate_stop.load() : i < rounds; ++i)
            g_gate->pass([seconds] {
                g_gate_inside++;
                std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
                g_gate_inside--;
            });
        g_gate_done++;
    });
    co_return py::none();
}

// ---------------------------------------------------------- child processes --

core::Stream stream_of(const std::string& name) {
    if (name == "capture") return core::Stream::capture;
    if (name == "discard") return core::Stream::discard;
    return core::Stream::inherit;
}

core::ProcessOptions options(const std::string& in, const std::string& out, const std::string& err, py::object env) {
    core::ProcessOptions opts;
    opts.in = stream_of(in);
    opts.out = stream_of(out);
    opts.err = stream_of(err);
    if (!env.is_none()) {
        std::vector<std::string> entries;
        for (py::handle kv : env.attr("items")())
            entries.push_back(core::str(kv[py::int_(0)]) + "=" + core::str(kv[py::int_(1)]));
        opts.env = std::move(entries);
    }
    return opts;
}

py::object result_tuple(const core::ProcessResult& r) {
    return py::make_tuple(r.start_error, r.exit_status, py::bytes(r.out), py::bytes(r.err), r.cancelled);
}

// A child run through the pool; `joined`: the cancellation waits for its end.
py::object start_process_job(py::object argv, bool joined, const core::ProcessOptions& opts) {
    std::vector<std::string> args = core::arguments(argv);
    core::check_arguments(args);
    auto job = [args, opts](const core::CancelToken& c) { return core::run_process(args, opts, &c); };
    auto convert = [](core::ProcessResult& r) { return result_tuple(r); };
    if (joined) return core::run_blocking<core::ProcessResult, core::Cancel::Joined>(job, convert);
    return core::run_blocking<core::ProcessResult>(job, convert);
}

core::Coro process_job(py::object argv, bool joined, std::string out, std::string err) {
    py::object run = start_process_job(std::move(argv), joined, options("discard", out, err, py::none()));
    py::object r = co_await run;
    co_return r;
}

// ------------------------------------------------------------------ faults --

// Holds a reference and, when destroyed, first sleeps (without the GIL):
// the reference is dropped well after the worker's function has returned.
struct SlowDrop {
    core::PyRef ref;
    double delay;
    SlowDrop(py::handle obj, double d) : ref(obj), delay(d) {}
    SlowDrop(SlowDrop&&) = default;
    ~SlowDrop() {
        if (ref) std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    }
};

// A worker whose captured state lets `obj` go `delay` seconds after the
// worker's function returned.
void spawn_slow_drop(py::object obj, double delay) {
    auto holder = std::make_shared<SlowDrop>(obj, delay);
    core::spawn_worker([holder] {});
}

void spawn_noop() {
    core::spawn_worker([] {});
}

// A pool job whose result conversion fails on the loop: "cast" (a failed
// cast), "memory" (std::bad_alloc), "python" (ZeroDivisionError) or
// "other" (a non-standard C++ exception).
core::Coro convert_fails(std::string kind) {
    py::object run = core::run_blocking<int>(
        [](const core::CancelToken&) { return 1; },
        [kind](int&) -> py::object {
            if (kind == "cast") return py::int_(py::str("x").cast<int>());
            if (kind == "memory") throw std::bad_alloc();
            if (kind == "python") {
                PyErr_SetString(PyExc_ZeroDivisionError, "division by zero");
                throw py::error_already_set();
            }
            throw 42;
        });
    py::object r = co_await run;
    co_return r;
}

// A worker completes `n` futures in one go (one batch on the loop); the one
// at `failing` raises while its result is made.
core::Coro batch_with_failure(int n, int failing) {
    std::vector<std::shared_ptr<core::Completion>> cs;
    py::list futures;
    for (int i = 0; i < n; ++i) {
        core::LoopFuture lf = core::LoopFuture::create();
        cs.push_back(lf.completion());
        futures.append(lf.future());
    }
    core::spawn_worker([cs, failing] {
        for (std::size_t i = 0; i < cs.size(); ++i) {
            cs[i]->set_result([i, failing]() -> py::object {
                if (static_cast<int>(i) == failing) throw std::runtime_error("result failed");
                return py::int_(i);
            });
        }
    });
    py::object gather = py::module_::import("asyncio").attr("gather");
    py::object all = gather(*futures, py::arg("return_exceptions") = true);
    py::object r = co_await all;
    co_return r;
}

// Awaits `awaitable` while holding `keep` in its frame.
core::Coro hold(py::object awaitable, py::object keep) {
    py::object r = co_await awaitable;
    (void)keep;
    co_return r;
}

// The same with eight objects to hold: a frame with more parameters than
// most.
core::Coro hold_many(py::object awaitable, py::object k0, py::object k1, py::object k2, py::object k3,
                     py::object k4, py::object k5, py::object k6, py::object k7) {
    py::object r = co_await awaitable;
    (void)k0, (void)k1, (void)k2, (void)k3, (void)k4, (void)k5, (void)k6, (void)k7;
    co_return r;
}

// Awaits itself.
core::Coro await_self(py::list box) {
    py::object me = box[0];
    py::object r = co_await me;
    co_return r;
}

// A worker posts `n` closures to the running loop's waker, as fast as it
// can, whether or not the loop is still there; returns at once.
void post_storm(long n) {
    auto waker = core::Waker::current();
    core::spawn_worker([waker, n] {
        for (long i = 0; i < n; ++i) waker->post([] {});
    });
}

py::dict live_objects() {
    py::dict d;
    d["frames"] = core::live_count(core::Live::frames);
    d["wakers"] = core::live_count(core::Live::wakers);
    d["workers"] = core::live_count(core::Live::workers);
    d["jobs"] = core::live_count(core::Live::jobs);
    d["links"] = core::live_count(core::Live::links);
    return d;
}

// Calls fn() with a witness in the frame, inside a C++ handler when
// `in_handler` is set: the witness tells on the standard error when the
// frame is unwound instead of returning (a thread that the interpreter's
// exit ends in fn must never be unwound through our frames).
struct UnwindWitness {
    bool returned = false;
    ~UnwindWitness() {
        if (!returned) {
            static const char said[] = "a C++ frame was unwound\n";
            (void)!::write(2, said, sizeof said - 1);
        }
    }
};

void call_under_witness(py::object fn, bool in_handler) {
    UnwindWitness witness;
    if (in_handler) {
        try {
            throw std::runtime_error("handled");
        } catch (std::exception&) {
            fn();
        }
    } else {
        fn();
    }
    witness.returned = true;
}

core::Coro await_under_witness(py::object fn) {
    UnwindWitness witness;
    co_await core::sleep(0);
    fn();
    witness.returned = true;
    co_return py::none();
}

// The same with cleanups only, no handler (the link-time optimizer gives
// such a frame the C runtime's personality routine), calling into Python
// with no younger C++ frame between.
[[gnu::noinline]] void call_with_cleanups_only(py::object fn) {
    UnwindWitness witness;
    PyObject* result = PyObject_CallNoArgs(fn.ptr());
    if (result == nullptr) throw py::error_already_set();
    Py_DECREF(result);
    witness.returned = true;
}

// A thread of its own that ends itself by force (pthread_exit, or a
// cancellation it acts on) beneath two frames of ours, one with cleanups
// only and one with a handler: outside the exit, the unwind runs their
// cleanups like any program's and the thread ends.
std::atomic<int> g_cleanups_run{0};
std::atomic<bool> g_forced_thread_ended{false};

struct CountedCleanup {
    ~CountedCleanup() { g_cleanups_run.fetch_add(1); }
};

[[gnu::noinline]] void end_this_thread(bool cancel) {
    CountedCleanup cleanup;
    if (cancel) {
        pthread_cancel(pthread_self());
        pthread_testcancel();
    }
    pthread_exit(nullptr);
}

[[gnu::noinline]] void end_this_thread_under_a_handler(bool cancel) {
    CountedCleanup cleanup;
    try {
        end_this_thread(cancel);
    } catch (std::bad_alloc&) {
        // not what the unwind is: it passes on
    }
}

void* forced_thread(void* cancel) {
    struct Ended {
        ~Ended() { g_forced_thread_ended.store(true); }
    } ended;
    end_this_thread_under_a_handler(cancel != nullptr);
    return nullptr;
}

// Starts that thread and waits for it to end, up to `seconds`: answers the
// cleanups run and whether the thread ended.
py::tuple end_thread_by_force(bool cancel, double seconds) {
    g_cleanups_run = 0;
    g_forced_thread_ended = false;
    pthread_t thread;
    static int cancel_mark = 1;
    if (pthread_create(&thread, nullptr, &forced_thread, cancel ? &cancel_mark : nullptr) != 0)
        throw std::runtime_error("pthread_create failed");
    pthread_detach(thread);  // a parked thread is never joined
    {
        core::gil_release nogil;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!g_forced_thread_ended.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return py::make_tuple(g_cleanups_run.load(), g_forced_thread_ended.load());
}

}  // namespace

PYBIND11_MODULE(_velto_coretest, m) {
    core::init_module();
    core::def_coroutine(m, "immediate", [](py::object v) { return immediate(std::move(v)); });
    core::def_coroutine(m, "await_one", [](py::object a) { return await_one(std::move(a)); });
    core::def_coroutine(m, "await_n", [](py::object a, long n) { return await_n(std::move(a), n); });
    core::def_coroutine(m, "await_all", [](py::list a) { return await_all(std::move(a)); });
    core::def_coroutine(m, "cleanup_on_cancel", [](py::object a, py::list log) { return cleanup_on_cancel(a, log); });
    core::def_coroutine(m, "catch_cancel", [](py::object a) { return catch_cancel(a); });
    core::def_coroutine(m, "catch_exception", [](py::object a) { return catch_exception(a); });
    core::def_coroutine(m, "raise_value_error", [](std::string s) { return raise_value_error(s); });
    core::def_coroutine(m, "raise_runtime", [](std::string s) { return raise_runtime(s); });
    core::def_coroutine(m, "worker_sleep", [](double s, long v) { return worker_sleep(s, v); });
    core::def_coroutine(m, "worker_stream", [](int n) { return worker_stream(n); });
    core::def_coroutine(m, "pool_sleep", [](double s, long v, bool fail) { return pool_sleep(s, v, fail); },
                        py::arg("seconds"), py::arg("value"), py::arg("fail") = false);
    core::def_coroutine(m, "arguments", [](py::object a, py::object b, py::object c) { return arguments(a, b, c); },
                        py::arg("a"), py::arg("b") = py::none(), py::kw_only(), py::arg("c") = 3);
    py::object greeter = core::plain_class("Greeter", m);
    m.attr("Greeter") = greeter;
    core::def_coroutine_method(greeter, "greet", [](py::object self, py::object name, py::object mark) {
        return arguments(self, name, mark);
    }, py::arg("name"), py::arg("mark") = "!");
    core::def_coroutine_method(greeter, "_Greeter__whisper", [](py::object self) { return immediate(self); });
    core::def_coroutine_method(greeter, "wait", [](py::object, py::object a) { return await_one(std::move(a)); },
                               py::arg("awaitable"));
    m.def("cancel_seen", [] { return g_cancel_seen.load(); });
    m.def("workers_finished", [] { return g_worker_finished.load(); });
    m.def("check", [](py::object cond, py::object message) {
        VELTO_ASSERT(cond().cast<bool>(), message().cast<std::string>());
    });
    m.def("json_dumps", [](py::object o) { return core::json_dumps(o); });
    m.def("print", [](std::string s) { core::print(s); });

    m.def(
        "run_process",
        [](py::object argv, std::string in, std::string out, std::string err, py::object env) {
            core::ProcessResult r = core::run_process_interruptible(core::arguments(argv), options(in, out, err, env));
            return result_tuple(r);
        },
        py::arg("argv"), py::arg("stdin") = "inherit", py::arg("stdout") = "capture", py::arg("stderr") = "capture",
        py::arg("env") = py::none());
    core::def_coroutine(
        m, "process_job",
        [](py::object argv, bool joined, std::string out, std::string err) {
            return process_job(std::move(argv), joined, out, err);
        },
        py::arg("argv"), py::arg("joined") = true, py::arg("stdout") = "capture", py::arg("stderr") = "capture");
    m.def("find_program", [](std::string name, py::object path) -> py::object {
        std::string p = path.is_none() ? std::string() : path.cast<std::string>();
        auto found = core::find_program(name, path.is_none() ? nullptr : p.c_str());
        if (!found) return py::none();
        return py::str(*found);
    });
    m.def("spawn_slow_drop", &spawn_slow_drop);
    m.def("spawn_noop", &spawn_noop);
    core::def_coroutine(m, "convert_fails", [](std::string kind) { return convert_fails(kind); });
    core::def_coroutine(m, "batch_with_failure", [](int n, int failing) { return batch_with_failure(n, failing); });
    core::def_coroutine(m, "hold", [](py::object a, py::object keep) { return hold(std::move(a), std::move(keep)); });
    core::def_coroutine(m, "hold_many",
                        [](py::object a, py::object k0, py::object k1, py::object k2, py::object k3, py::object k4,
                           py::object k5, py::object k6, py::object k7) {
                            return hold_many(a, k0, k1, k2, k3, k4, k5, k6, k7);
                        });
    core::def_coroutine(m, "await_self", [](py::list box) { return await_self(std::move(box)); });
    m.def("live_objects", &live_objects);
    m.def("post_storm", &post_storm);
    m.def("call_under_witness", &call_under_witness, py::arg("fn"), py::arg("in_handler") = false);
    core::def_coroutine(m, "await_under_witness", [](py::object fn) { return await_under_witness(std::move(fn)); });
    m.def("call_with_cleanups_only", &call_with_cleanups_only);
    m.def("end_thread_by_force", &end_thread_by_force, py::arg("cancel"), py::arg("seconds"));
    py::class_<core::FileLock, std::shared_ptr<core::FileLock>>(m, "FileLock")
        .def(py::init([](py::object path) { return std::make_shared<core::FileLock>(core::fs_bytes(path)); }))
        .def("take",
             [](std::shared_ptr<core::FileLock> self, py::object name) {
                 return core::take_lock(std::move(self), std::move(name)).named("FileLock.take").to_python();
             },
             py::arg("name") = "lock")
        .def("try_take", &core::FileLock::try_take)
        .def("held", &core::FileLock::held)
        .def("release", [](core::FileLock& self, bool remove) {
            self.release(remove ? core::FileLock::Remove::always : core::FileLock::Remove::never);
        }, py::arg("remove") = false);
    g_gate = new core::ForkGate;
    core::def_coroutine(m, "gate_job", [](int rounds, double seconds) { return gate_job(rounds, seconds); });
    m.def("gate_counts", [] { return py::make_tuple(g_gate_inside.load(), g_gate_done.load()); });
    m.def("gate_stop", [] { g_gate_stop.store(true); });
    // A module's shutdown hook that takes its time: the exit's steps after
    // the first ones come that much later.
    m.def("linger_at_shutdown", [](double seconds) {
        core::on_shutdown([seconds] { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); });
    });
}
