// DictionaryObject: a mapping's entries as the attributes of an object.
#include "velto/core.hpp"

namespace py = pybind11;

namespace {

// The entries go straight into the instance __dict__, in the mapping's order:
// values are shared with the mapping, keys are taken as they are (a key that
// is not an identifier, or not even a string, is stored all the same), and
// the object keeps no link to the mapping afterwards.
void dictionary_object_init(py::object self, py::object data) {
    py::object own = self.attr("__dict__");
    own.attr("update")(data);  // TypeError / ValueError for anything else than pairs
}

}  // namespace

PYBIND11_MODULE(other, m) {
    velto::core::init_module();

    // A plain class (its only base is object) with the constructor alone.
    py::object cls = velto::core::plain_class("DictionaryObject", m);
    velto::core::add_method(cls, "__init__", &dictionary_object_init, py::arg("data"));
    m.attr("DictionaryObject") = cls;
}
