// What the control tasks (tasks.cpp) and the video tasks (video.cpp) share:
// the refusal text and the result shapes, the lock of the control tasks, the
// test for a failed publish, the input folder, the bound on an image's pixels
// and the hand-over of OpenCV images as numpy arrays.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <opencv2/core.hpp>
#include <pybind11/numpy.h>

#include "velto/core.hpp"

namespace velto::tasks {

namespace py = pybind11;
namespace core = velto::core;

// The refusal shared by the image and the video tasks.
inline constexpr const char* NOT_ON_A_DEVICE =
    "you have to send the algorithm to the cpu or gpu before calling detect().";

py::dict ok_result();
py::dict error_result(py::handle message);
py::dict error_result(const char* message);

// The message text of a Python error (str of the exception; may be empty).
py::str failure_text(const py::error_already_set& e);

// Held by each control task from its flag test to the flag assignment after
// the algorithm call, and by the video runs around each frame's detection:
// tests, calls and assignments of two tasks never interleave.  Re-entrant
// (an algorithm may itself call a task in-process).
class ControlGuard {
public:
    ControlGuard();
    ~ControlGuard();
    void unlock();
    ControlGuard(const ControlGuard&) = delete;
    ControlGuard& operator=(const ControlGuard&) = delete;

private:
    std::recursive_mutex* mu_;  // the lock taken (a forked child gets a new one)
};

// In a forked child, which has only the thread that forked: the control lock
// another thread may have held is replaced.
void control_after_fork();

// True when `e` is the messaging client's PublishError: Redis did not
// answer within the module's bound, and the event was not published.
bool publish_failed(const py::error_already_set& e);

// The input folder followed by `relative`, joined as text (Python's str
// concatenation: a relative path that is not text raises its TypeError).
py::str input_path(py::handle relative);

// The real path of the file that `full` names, when it lies inside the input
// folder; none when it does not exist or resolves outside (through "..", a
// symbolic link, ...).
std::optional<std::string> resolve_input(const std::string& full);

// The module's bound on the pixels of an image or of a video's frame
// (`MAX_IMAGE_PIXELS`), read at each call; none means the default.
std::uint64_t max_image_pixels();

// A numpy array over the pixels of `mat` (rows, cols[, channels]), sharing
// its buffer: the array keeps the pixels alive.
py::array to_array(const cv::Mat& mat);

}  // namespace velto::tasks
