// The pieces that the control tasks and the video tasks share (see
// common.hpp).
#include <stdlib.h>

#include <vector>

#include "common.hpp"
#include "image.hpp"

namespace velto::tasks {


namespace {

std::recursive_mutex* control_mu = new std::recursive_mutex;  // replaced in a forked child

}  // namespace

void control_after_fork() {
    // Another thread of the parent may have held it: the child gets a new
    // one (the old one is left as it is).
    control_mu = new std::recursive_mutex;
}

ControlGuard::ControlGuard() : mu_(control_mu) { core::lock_releasing_gil(*mu_); }

void ControlGuard::unlock() {
    if (mu_ != nullptr) mu_->unlock();
    mu_ = nullptr;
}

ControlGuard::~ControlGuard() { unlock(); }

py::dict ok_result() {
    py::dict d;
    d["status"] = "ok";
    return d;
}

py::dict error_result(py::handle message) {
    py::dict d;
    d["error"] = message;
    return d;
}

py::dict error_result(const char* message) { return error_result(py::str(message)); }

py::str failure_text(const py::error_already_set& e) { return py::str(e.value()); }

py::str input_path(py::handle relative) {
    py::object full = core::bound("INPUT_FOLDER") + py::reinterpret_borrow<py::object>(relative);
    return py::str(full);
}

namespace {

std::optional<std::string> real_path(const std::string& path) {
    char* r = ::realpath(path.c_str(), nullptr);
    if (r == nullptr) return std::nullopt;
    std::string s(r);
    ::free(r);
    return s;
}

}  // namespace

std::optional<std::string> resolve_input(const std::string& full) {
    std::string folder = core::str(core::bound("INPUT_FOLDER"));
    if (full.find('\0') != std::string::npos || folder.find('\0') != std::string::npos) return std::nullopt;
    core::gil_release nogil;
    auto root = real_path(folder);
    auto target = real_path(full);
    if (!root || !target) return std::nullopt;
    std::string prefix = *root == "/" ? *root : *root + "/";
    if (target->compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    return target;
}

std::uint64_t max_image_pixels() {
    py::object value = core::bound("MAX_IMAGE_PIXELS");
    if (value.is_none()) return default_max_image_pixels();
    unsigned long long n = PyLong_AsUnsignedLongLong(py::int_(value).ptr());
    if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
    return n;
}

py::array to_array(const cv::Mat& mat) {
    py::dtype dtype;
    switch (mat.depth()) {
        case CV_8U: dtype = py::dtype::of<uint8_t>(); break;
        case CV_8S: dtype = py::dtype::of<int8_t>(); break;
        case CV_16U: dtype = py::dtype::of<uint16_t>(); break;
        case CV_16S: dtype = py::dtype::of<int16_t>(); break;
        case CV_32S: dtype = py::dtype::of<int32_t>(); break;
        case CV_32F: dtype = py::dtype::of<float>(); break;
        case CV_64F: dtype = py::dtype::of<double>(); break;
        default: throw py::type_error("unsupported image depth");
    }
    std::vector<py::ssize_t> shape{mat.rows, mat.cols};
    std::vector<py::ssize_t> strides{static_cast<py::ssize_t>(mat.step[0]), static_cast<py::ssize_t>(mat.step[1])};
    if (mat.channels() > 1) {
        shape.push_back(mat.channels());
        strides.push_back(static_cast<py::ssize_t>(mat.elemSize1()));
    }
    // The capsule holds a share of the pixel buffer for as long as the
    // array (or any view of it) lives.
    auto* share = new cv::Mat(mat);
    py::capsule owner(share, [](void* p) { delete static_cast<cv::Mat*>(p); });
    return py::array(dtype, shape, strides, mat.data, owner);
}

bool publish_failed(const py::error_already_set& e) { return e.matches(core::bound("PublishError")); }

}  // namespace velto::tasks
