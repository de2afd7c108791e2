// The training sessions' places in the session table.  Training is not
// available in this build yet: a training START is answered with an error
// (the session's failed start: a dated error line and an ERROR
// notification), and a STOP ends the session as any session's stop does.
#include <optional>

#include "machines.hpp"

namespace velto::machines {

namespace {

constexpr const char* kUnavailable = "training sessions are not available on this machine yet.";

void finish_init(py::handle self) { self.attr("status") = py::none(); }

core::Coro connected(py::object) { co_return py::none(); }

core::Coro start(py::object self, py::object channel_name) {
    dated_error(py::str(kUnavailable));
    co_await self.attr("send_error")(py::str(kUnavailable), channel_name);
    co_return py::none();
}

core::Coro stop(py::object self, const char* subfield, py::object channel_name) {
    co_await self.attr("session_stopped_callback")(word(subfield), word("TRAINING_SESSION"),
                                                   "channel_name"_a = channel_name);
    co_return py::none();
}

template <const char* Subfield>
void bind(py::module_& m, const char* name) {
    py::object cls = new_class(m, name);
    add_session_init(cls, kSessionParameters, &finish_init);
    add_method(cls, "connected", [](py::object self) { return connected(self).named("connected"); });
    add_method(
        cls, "stop", [](py::object self, py::object channel_name) { return stop(self, Subfield, channel_name).named("stop"); },
        py::arg("channel_name") = "");
    add_method(
        cls, "start", [](py::object self, py::object channel_name) { return start(self, channel_name).named("start"); },
        py::arg("channel_name") = "");
    m.attr(name) = cls;
}

constexpr char kObjectDetection[] = "OBJECT_DETECTION";
constexpr char kOcr[] = "OCR";

}  // namespace

void bind_object_detection_training_session(py::module_& m) {
    bind<kObjectDetection>(m, "ObjectDetectionTrainingSession");
}

void bind_ocr_training_session(py::module_& m) { bind<kOcr>(m, "OCRTrainingSession"); }

}  // namespace velto::machines
