// What the sources of the training sessions share: the session part
// (training.cpp), the object-detection run (training_object_detection.cpp:
// the training thread, the metrics task, the run from a container image) and
// the OCR run (training_ocr.cpp).
#pragma once

#include <exception>
#include <memory>
#include <string>

#include "session.hpp"

namespace velto::machines::training {

// Made once while the module is imported: the metrics key "summary".
void init_training_state();

// The error object of a C++ exception: the Python error itself, or a
// RuntimeError with its text.
py::object error_object(const std::exception& e);

// ------------------------------------------------- the algorithm in use --

// Unloads the algorithm and closes its client, as far as they exist.
void release_algorithm(py::handle self);
// The training's own release (after an out-of-memory failure).
void release_once(py::handle self, Guard& g);
// The training no longer uses the algorithm: a release that a stop asked for
// meanwhile is made now.
void end_use(py::handle self, Guard& g);

// The training uses the algorithm for the life of this object: a stop
// releases it only when the use ends.  `end` ends it where its errors reach
// the caller; `hand_over` gives it to the training thread, which ends it.
// Left without either (an error passing), the destructor ends it.
class AlgorithmUse {
public:
    AlgorithmUse(py::handle self, std::shared_ptr<Guard> g);
    AlgorithmUse(const AlgorithmUse&) = delete;
    AlgorithmUse& operator=(const AlgorithmUse&) = delete;
    ~AlgorithmUse();
    void end();
    void hand_over() { g_.reset(); }

private:
    py::object self_;
    std::shared_ptr<Guard> g_;
};

// ------------------------------------------------------------ the failures --

// A failed training: its error line and, for an out-of-memory failure, the
// notice, the logger closed and the algorithm released.
void report_training_failure(py::handle self, const SessionKind& kind, Guard& g, py::handle error);

// ------------------------------------------------------ metrics records --

// `"summary" in record`, the way Python's `in` asks a mapping.
bool has_summary(py::handle record);
py::handle summary_key();
void drop_summary(py::handle record);

// ------------------------------------------------- the start of a run --

// The classes' start_training (training.cpp) begins the run of the
// session's kind: od_begin_training or ocr_begin_training, below.

// What a run from source code begins with: the training is told the
// algorithm's code folder, and the algorithm logs through the logger that
// `make_logger` builds from the stored account's token.
template <class MakeLogger>
void set_training_logger(py::handle self, py::handle kwargs, MakeLogger make_logger) {
    py::object algorithm = self.attr("algorithm");
    kwargs[py::str("code_path")] = algorithm.attr("get_code_path")();
    py::object token = bound("user_auth").attr("get_authorization_token")();
    algorithm.attr("set_logger")(make_logger(token));
}

// ------------------------------------------- the object-detection run --

// Waits up to `timeout` seconds for the training thread to end: an awaitable
// (asyncio.wait on the future the thread completes when it ends), or None
// when no thread began (a run without one) or it has ended already.
py::object wait_for_thread_end(py::handle self, py::handle timeout);
// Ends the thread's training at its next Python step.  True when a thread
// is training (the caller then waits for it).  GIL held.
bool interrupt_thread_training(Guard& g);

void threaded_train(py::object self, py::object dataset, py::object experiment, py::object hyperparameters,
                    py::object weights, py::object kwargs);
core::Coro send_logger_metrics(py::object self);
core::Coro handle_training_metrics(py::object self, py::object update_interval);
// The run begins: the training thread, or the run from a container image.
core::Coro od_begin_training(py::object self, std::shared_ptr<Guard> g, py::object dataset, py::object eid,
                             py::object experiment, py::object hyperparameters, py::object weights, py::object kwargs,
                             py::object update_interval);

// ----------------------------------------------------------- the OCR run --

// The run begins: its logger, and the training task.
void ocr_begin_training(py::handle self, py::handle dataset, py::handle eid, py::handle experiment,
                        py::handle hyperparameters, py::handle weights, py::handle kwargs, py::handle update_interval);
core::Coro ocr_train(py::object self, py::object dataset, py::object experiment, py::object hyperparameters,
                     py::object weights, py::object kwargs);

// After a successful end of the training: the stopped callback, the
// experiment's "/finished/" notification (unless `failed`) and the deletion
// of the cloud machine it runs in.
core::Coro report_end(py::object self, const SessionKind* kind, bool failed);

}  // namespace velto::machines::training
