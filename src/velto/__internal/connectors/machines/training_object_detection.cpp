// The object-detection training run: from source code on a thread of its
// own, with a metrics task on the loop that posts the logger's records, or
// from a container image, one record after another on the loop.
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "training.hpp"

namespace velto::machines::training {

namespace {

constexpr const SessionKind& kKind = kObjectDetectionTraining;

std::string thread_ended_attribute() { return private_name(kKind, "training_ended"); }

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

// The failure steps of the training thread; training_error is set whatever
// happens in them, so the metrics task ends.
void handle_thread_failure(py::handle self, Guard& g, py::handle error) {
    try {
        report_training_failure(self, kKind, g, error);
    } catch (...) {
        self.attr("training_error") = true;
        throw;
    }
    self.attr("training_error") = true;
}

// The training call; false when a stop ended it.
bool train_in_thread(Guard& g, py::handle algorithm, py::handle dataset, py::handle experiment,
                     py::handle hyperparameters, py::handle weights, py::handle kwargs) {
    try {
        algorithm.attr("train")(dataset, experiment, hyperparameters, weights, kwargs);
    } catch (py::error_already_set& e) {
        end_thread_training(g);
        if (e.matches(session_stopped_type())) return false;
        throw;
    }
    end_thread_training(g);
    return true;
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
        if (stop_seen(*g)) {
            // stopped while the record was sent: the training goes no further
            if (py::hasattr(it, "close")) it.attr("close")();
            break;
        }
    }
    co_return py::none();
}

// Raw code: the logger, the metrics task and the training thread, which
// takes the algorithm's use over.
void start_thread(py::handle self, const std::shared_ptr<Guard>& g, py::handle dataset, py::handle eid,
                  py::handle experiment, py::handle hyperparameters, py::handle weights, py::handle kwargs,
                  py::handle update_interval) {
    set_training_logger(self, kwargs, [&](py::handle token) {
        return bound("ObjectDetectionLogger")(self.attr("create_task"), token, self.attr("project_id"),
                                              self.attr("key"), eid,
                                              "upload_tfjs"_a = kwargs[py::str("convert_to_tfjs")]);
    });
    self.attr("training") = true;
    core::LoopFuture ended = core::LoopFuture::create();
    {
        std::lock_guard<std::mutex> lock(g->mu);
        g->thread_ended = ended.completion();
    }
    py::setattr(self, thread_ended_attribute().c_str(), ended.future());
    self.attr("create_task")(self.attr("handle_training_metrics")(update_interval));
    core::print("");
    AlgorithmUse use(self, g);
    py::object thread = bound("threading").attr("Thread")(
        "target"_a = self.attr("threaded_train"),
        "args"_a = py::make_tuple(dataset, experiment, hyperparameters, weights, kwargs), "daemon"_a = false);
    thread.attr("start")();
    use.hand_over();
}

}  // namespace

py::object wait_for_thread_end(py::handle self, py::handle timeout) {
    py::object ended = py::getattr(self, thread_ended_attribute().c_str(), py::none());
    if (ended.is_none() || core::truthy(ended.attr("done")())) return py::none();
    py::list waiting;
    waiting.append(ended);
    return bound("asyncio").attr("wait")(waiting, "timeout"_a = timeout);
}

bool interrupt_thread_training(Guard& g) {
    std::lock_guard<std::mutex> lock(g.mu);
    if (!g.thread_training) return false;
    if (!g.thread_interrupted) {
        g.thread_interrupted = true;
        PyThreadState_SetAsyncExc(g.thread_id, session_stopped_type());
    }
    return true;
}

void threaded_train(py::object self, py::object dataset, py::object experiment, py::object hyperparameters,
                    py::object weights, py::object kwargs) {
    auto g = guard_of(self, kKind);
    std::exception_ptr failure;
    if (begin_thread_training(*g)) {
        try {
            try {
                py::object algorithm = self.attr("algorithm");
                // A training ended by a stop ends quietly: the stop reports.
                train_in_thread(*g, algorithm, dataset, experiment, hyperparameters, weights, kwargs);
                algorithm.attr("logger").attr("close")();
                self.attr("training") = false;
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
    // The use that start_thread handed over ends here.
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
    logger.attr("buffer") = py::list();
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
    auto g = guard_of(self, kKind);
    while (core::truthy(self.attr("running")) && core::truthy(self.attr("training")) &&
           !core::truthy(self.attr("training_error"))) {
        co_await self.attr("send_logger_metrics")();
        if (core::truthy(self.attr("training_error"))) continue;
        // The interval, cut short when the training thread ends.
        py::object waiting = wait_for_thread_end(self, update_interval);
        if (waiting.is_none()) waiting = pause(update_interval);
        co_await waiting;
    }
    co_await self.attr("send_logger_metrics")();
    // After a stop the session has already reported its end.
    if (!core::truthy(self.attr("running")) || stop_seen(*g)) co_return py::none();
    co_await report_end(self, &kKind, core::truthy(self.attr("training_error"))).named("report_end");
    co_return py::none();
}

core::Coro od_begin_training(py::object self, std::shared_ptr<Guard> g, py::object dataset, py::object eid,
                             py::object experiment, py::object hyperparameters, py::object weights, py::object kwargs,
                             py::object update_interval) {
    if (core::truthy(bound("system").attr("is_using_raw_code")())) {
        start_thread(self, g, dataset, eid, experiment, hyperparameters, weights, kwargs, update_interval);
    } else {
        AlgorithmUse use(self, g);
        co_await train_from_image(self, g, dataset, experiment, hyperparameters, weights, kwargs)
            .named("train_from_image");
        use.end();
    }
    co_return py::none();
}

}  // namespace velto::machines::training
