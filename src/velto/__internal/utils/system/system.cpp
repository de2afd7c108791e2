// Host facts, shell commands, paths and code loading of the package.
#include <sys/utsname.h>

#include <cstdlib>
#include <string>

#include "velto/core.hpp"

namespace py = pybind11;
namespace core = velto::core;

namespace {

core::ModuleState g_state;

py::str os_name() {
    struct utsname u;
    if (uname(&u) != 0) throw py::error_already_set((PyErr_SetFromErrno(PyExc_OSError), py::error_already_set()));
    return py::str(u.sysname);
}

bool env_present(const char* name) { return std::getenv(name) != nullptr; }

}  // namespace

PYBIND11_MODULE(system, m) {
    core::init_module();
    g_state = core::ModuleState(m);

    m.attr("io_info") = py::module_::import("velto.__internal.utils.io.info");
    m.attr("using_raw_code") = true;
    m.attr("public_ip") = py::none();
    m.attr("PUBLIC_IP_CHECK_URL") = "https://api.ipify.org";

    m.def("get_os_name", &os_name);
    m.def("is_inside_google_colab", [] { return env_present("COLAB_GPU"); });
    m.def("is_inside_gcloud_vm", [] { return env_present("GCLOUD_VM_NAME"); });
    m.def("is_inside_container", [] { return env_present("VELTO_ALGORITHM_CONTAINER"); });
    m.def("is_64bits", [] { return static_cast<unsigned long long>(PY_SSIZE_T_MAX) > 4294967296ULL; });
    m.def("is_using_raw_code", [] { return g_state.get("using_raw_code"); });
    m.def("set_using_raw_code", [](py::object value) { g_state.set("using_raw_code", value); }, py::arg("value"));
}
