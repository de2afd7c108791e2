// Test-only module: the system OpenCV's image read in this process, the
// plain decode that the worker's bounded decode is measured against
// (bench/image_decode.py).
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(_velto_opencvtest, m) {
    m.def(
        "imread",
        [](const std::string& path, int flags) -> py::object {
            cv::Mat image;
            {
                py::gil_scoped_release nogil;
                image = cv::imread(path, flags);
            }
            if (image.empty() || image.depth() != CV_8U) return py::none();
            auto* share = new cv::Mat(image);
            py::capsule owner(share, [](void* p) { delete static_cast<cv::Mat*>(p); });
            std::vector<py::ssize_t> shape{image.rows, image.cols};
            if (image.channels() > 1) shape.push_back(image.channels());
            return py::array(py::dtype::of<std::uint8_t>(), shape, image.data, owner);
        },
        py::arg("path"), py::arg("flags") = 1,
        "cv::imread of the system OpenCV, the GIL released; None when it reads nothing (8-bit images only).");
}
