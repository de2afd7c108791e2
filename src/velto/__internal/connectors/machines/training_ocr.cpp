// The OCR training run: the training inside a task of its own on the loop,
// its logger posting metrics through the loop's re-entrant
// run-until-complete.
#include <exception>
#include <memory>

#include "training.hpp"

namespace velto::machines::training {

namespace {
constexpr const SessionKind& kKind = kOcrTraining;
}  // namespace

// Returns as soon as the task is created. The logger has to be set first, because ocr_train closes
// the algorithm's logger after training, and kwargs already holds "code_path" when it reaches
// train.
void ocr_begin_training(py::handle self, py::handle dataset, py::handle eid, py::handle experiment,
                        py::handle hyperparameters, py::handle weights, py::handle kwargs, py::handle update_interval) {
    set_training_logger(self, kwargs, [&](py::handle token) {
        return bound("OCRLogger")(self.attr("run_until_complete"), self.attr("post_metrics_update"), token,
                                  self.attr("project_id"), self.attr("key"), eid,
                                  "update_interval"_a = update_interval);
    });
    self.attr("create_task")(self.attr("train")(dataset, experiment, hyperparameters, weights, kwargs));
}

core::Coro ocr_train(py::object self, py::object dataset, py::object experiment, py::object hyperparameters,
                     py::object weights, py::object kwargs) {
    auto g = guard_of(self, kKind);
    // A stop can come between the creation of the task and its first step; the algorithm is then
    // left untouched.
    if (stop_seen(*g)) co_return py::none();
    bool failed = false;
    {
        // The block ends the use before report_end is awaited, so a release that a stop put off
        // does not wait for the notification. An error rethrown below skips end(), and the
        // destructor ends the use.
        AlgorithmUse use(self, g);
        try {
            py::object algorithm = self.attr("algorithm");
            algorithm.attr("train")(dataset, experiment, hyperparameters, weights, kwargs);
            algorithm.attr("logger").attr("close")();
        } catch (py::error_already_set& e) {
            if (!core::is_exception(e)) throw;
            failed = true;
            report_training_failure(self, kKind, *g, e.value());
        } catch (std::exception& e) {
            failed = true;
            report_training_failure(self, kKind, *g, error_object(e));
        }
        // Reached after a reported failure too: a ValueError from train sets failed, is reported,
        // ends the use here and returns below without report_end.
        use.end();
    }
    // After a failure nothing more; after a stop the session has reported.
    if (failed || stop_seen(*g)) co_return py::none();

    // Starts as a null handle, so the test below asks whether an error was stored, not whether it
    // is truthy in Python.
    py::object failure;
    try {
        co_await report_end(self, &kKind, false).named("report_end");
    } catch (py::error_already_set& e) {
        if (!core::is_exception(e)) throw;
        failure = e.value();
    } catch (std::exception& e) {
        failure = error_object(e);
    }
    if (failure) report_training_failure(self, kKind, *g, failure);
    co_return py::none();
}

}  // namespace velto::machines::training
