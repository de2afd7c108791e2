// The video tasks (video.cpp): the capture class, the four tasks and their
// fork handling.
#pragma once

#include <pybind11/pybind11.h>

namespace velto::tasks {

namespace py = pybind11;

// The module's `VideoCapture` class (the capture of a pausable run) and the
// four video tasks.
void bind_video_capture(py::module_& m);
py::object detect_video_task(py::object video_path);
py::object start_video_detection_task(py::object video_path);
py::object resume_video_detection_task();
py::object pause_video_detection_task();

// Fork handling: a child process has only the thread that forked, so the
// locks other threads may have held, and the captures they may have been
// reading, are replaced or abandoned there.
void video_prepare_fork();
void video_parent_after_fork();
void video_child_after_fork();

}  // namespace velto::tasks
