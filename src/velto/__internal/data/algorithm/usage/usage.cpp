// The machine's algorithm-usage store: one persistent mapping per process,
// field -> subfield -> algorithm name -> {"inference_count", "inference_time"}.
// Opened on first use, kept open, closed by an exit hook.
#include "velto/core.hpp"

namespace py = pybind11;
namespace core = velto::core;

namespace {

// Returns the open store, or None when opening failed; callers have to test for None.
py::object get_shelve() {
    py::object store = core::bound("usage_shelve");
    if (!store.is_none()) return store;
    try {
        store = core::bound("io_operations").attr("open_shelve")(core::bound("config").attr("algorithms_usage_shelve_path"));
        // Binding the store makes later calls return at the first check, so it is opened and
        // hooked once.
        core::module_state().set("usage_shelve", store);
        core::bound("atexit").attr("register")(store.attr("close"));
    } catch (py::error_already_set&) {
        // no store this time: the next call tries again
    } catch (std::exception&) {
    }
    // Read again instead of returning the local: after a failed open the binding is still None,
    // and that is the answer.
    return core::bound("usage_shelve");
}

bool contains(py::handle container, py::handle key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Returns nothing: it makes sure a record exists for the algorithm. With an empty store, field f,
// subfield s and name a give {f: {s: {a: both counters 0}}}; a record already there keeps its
// counts.
void get_usage_from_shelve(py::object algorithm) {
    py::object store = get_shelve();
    if (store.is_none()) {
        // The path only enriches the message, so a failure to read it is dropped and the error
        // goes out without it.
        std::string where;
        try {
            where = " at " + core::str(core::bound("config").attr("algorithms_usage_shelve_path"));
        } catch (py::error_already_set&) {
        }
        PyErr_SetString(PyExc_RuntimeError, ("the algorithm usage store could not be opened" + where).c_str());
        throw py::error_already_set();
    }

    if (!contains(store.attr("keys")(), algorithm.attr("field_name")))
        store[algorithm.attr("field_name")] = py::dict();

    py::object field = store[algorithm.attr("field_name")];
    if (!contains(field, algorithm.attr("subfield_name")))
        field[algorithm.attr("subfield_name")] = py::dict();

    // The inner mappings are changed in place and not assigned back, which relies on the store
    // keeping the objects it hands out, as a Python shelf does with writeback on.
    py::object subfield = store[algorithm.attr("field_name")][algorithm.attr("subfield_name")];
    if (!contains(subfield, algorithm.attr("name"))) {
        py::dict record;
        record["inference_count"] = 0;
        record["inference_time"] = 0;
        subfield[algorithm.attr("name")] = record;
    }
}

}  // namespace

PYBIND11_MODULE(usage, m) {
    core::init_module(m);

    m.attr("io_operations") = py::module_::import("velto.__internal.utils.io.operations");
    m.attr("config") = py::module_::import("velto.__internal.data.config");
    m.attr("atexit") = py::module_::import("atexit");
    m.attr("usage_shelve") = py::none();

    m.def("get_shelve", &get_shelve);
    m.def("get_usage_from_shelve", &get_usage_from_shelve, py::arg("algorithm"));
}
