// Text-line segmentation: text boxes (4 x 2 corner arrays, top-left corner
// first, bottom-right third, y growing downwards) put into reading order.
//
// A line starts with the topmost box not yet placed; every later box whose
// vertical span meets that first box's span (on_same_line) joins it; the
// line's boxes go out left to right.  Sorting puts NaN last, as numpy's
// sorts do, and every comparison with NaN is false.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include <pybind11/numpy.h>

#include "ocr.hpp"

namespace velto::ocr {

namespace {

// Corner values of box k of an n x 4 x 2 group stored row-major.
constexpr std::size_t kBoxValues = 8;
constexpr std::size_t kTopY = 1;     // corner 0, y
constexpr std::size_t kLeftX = 0;    // corner 0, x
constexpr std::size_t kBottomY = 5;  // corner 2, y

template <class T>
bool is_nan(T v) {
    if constexpr (std::is_floating_point_v<T>)
        return std::isnan(v);
    else
        return false;
}

// Ascending, NaN after every number.
template <class T>
bool before(T a, T b) {
    if (is_nan(a)) return false;
    if (is_nan(b)) return true;
    return a < b;
}

template <class T>
bool same_line(const T* one, const T* two) {
    const T s1 = one[kTopY], e1 = one[kBottomY];
    const T s2 = two[kTopY], e2 = two[kBottomY];
    if (s2 <= e1 && s2 >= s1) return true;  // box two's top within box one's span
    if (e2 <= e1 && e2 >= s1) return true;  // box two's bottom within it
    if (e2 >= e1 && s2 <= s1) return true;  // box two's span covers box one's
    return false;
}

struct Mismatch {
    std::size_t boxes;
    std::size_t slots;
};

// Orders `in` (n boxes) into `out` as doubles.  Returns false and fills
// `mismatch` when a line's boxes do not fill consecutive positions (a box
// whose top lies below its bottom can cause that): nothing is returned then.
template <class T>
bool order(const std::vector<T>& in, std::size_t n, std::vector<double>& out, Mismatch& mismatch) {
    std::vector<std::size_t> by_top(n);
    std::iota(by_top.begin(), by_top.end(), 0);
    std::stable_sort(by_top.begin(), by_top.end(), [&](std::size_t a, std::size_t b) {
        return before(in[a * kBoxValues + kTopY], in[b * kBoxValues + kTopY]);
    });
    auto box = [&](std::size_t pos) { return &in[by_top[pos] * kBoxValues]; };

    out.assign(n * kBoxValues, 0.0);
    std::vector<std::size_t> line;
    std::size_t i = 0;
    while (i < n) {
        line.clear();
        for (std::size_t j = i + 1; j < n; ++j) {
            if (!same_line(box(i), box(j))) continue;
            if (line.empty()) line.push_back(i);
            line.push_back(j);
        }
        if (line.empty()) line.push_back(i);
        const std::size_t last = line.back();
        if (line.size() != last - i + 1) {
            mismatch = {line.size(), last - i + 1};
            return false;
        }
        std::stable_sort(line.begin(), line.end(), [&](std::size_t a, std::size_t b) {
            return before(box(a)[kLeftX], box(b)[kLeftX]);
        });
        for (std::size_t k = 0; k < line.size(); ++k) {
            const T* src = box(line[k]);
            double* dst = &out[(i + k) * kBoxValues];
            for (std::size_t v = 0; v < kBoxValues; ++v) dst[v] = static_cast<double>(src[v]);
        }
        i = last + 1;
    }
    return true;
}

template <class T>
py::object segment_as(const py::array& group, std::size_t n) {
    // A private copy in a type that compares every input value exactly.
    auto values = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(group);
    if (!values) throw py::error_already_set();
    std::vector<T> in(values.data(), values.data() + n * kBoxValues);

    std::vector<double> out;
    Mismatch mismatch{};
    bool ok;
    {
        core::gil_release unlocked;
        ok = order(in, n, out, mismatch);
    }
    if (!ok) {
        throw py::value_error("could not broadcast input array from shape (" + std::to_string(mismatch.boxes) +
                              ",4,2) into shape (" + std::to_string(mismatch.slots) + ",4,2)");
    }
    py::array_t<double> result({static_cast<py::ssize_t>(n), py::ssize_t(4), py::ssize_t(2)});
    std::copy(out.begin(), out.end(), result.mutable_data());
    return result;
}

py::object segment_lines(py::object box_group) {
    if (!py::isinstance<py::array>(box_group))
        throw py::type_error("box group must be a numpy array, not " +
                             std::string(py::str(py::type::of(box_group).attr("__name__"))));
    py::array group = py::reinterpret_borrow<py::array>(box_group);
    if (group.ndim() != 3 || group.shape(1) != 4 || group.shape(2) != 2) {
        throw py::value_error("box group must be an n x 4 x 2 array, not one of shape " +
                              std::string(py::str(group.attr("shape"))));
    }
    const char kind = group.dtype().kind();
    if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f')
        throw py::type_error("box group must hold real numbers, not " + std::string(py::str(group.dtype())));

    const auto n = static_cast<std::size_t>(group.shape(0));
    // Fewer than two boxes: a new group like the input, in its number type.
    if (n < 2) return group.attr("copy")();

    if (kind == 'f') {
        if (group.dtype().itemsize() > 8) return segment_as<long double>(group, n);
        return segment_as<double>(group, n);
    }
    if (kind == 'u') return segment_as<std::uint64_t>(group, n);
    return segment_as<std::int64_t>(group, n);
}

// A comparison as Python makes it, on whatever the boxes hold.
bool holds(py::handle a, int op, py::handle b) {
    PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (r == nullptr) throw py::error_already_set();
    return core::truthy(py::reinterpret_steal<py::object>(r));
}

bool on_same_line(py::object box_one, py::object box_two) {
    py::object s1 = box_one[py::int_(0)][py::int_(1)];
    py::object e1 = box_one[py::int_(2)][py::int_(1)];
    py::object s2 = box_two[py::int_(0)][py::int_(1)];
    py::object e2 = box_two[py::int_(2)][py::int_(1)];
    if (holds(s2, Py_LE, e1) && holds(s2, Py_GE, s1)) return true;
    if (holds(e2, Py_LE, e1) && holds(e2, Py_GE, s1)) return true;
    if (holds(e2, Py_GE, e1) && holds(s2, Py_LE, s1)) return true;
    return false;
}

}  // namespace

void bind_lines(py::module_& m) {
    m.def("on_same_line", &on_same_line, py::arg("box_one"), py::arg("box_two"));
    m.def("segment_lines", &segment_lines, py::arg("box_group"));
}

}  // namespace velto::ocr
