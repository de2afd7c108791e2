// Precondition checks of command-line operations: a user is logged in, the
// machine's setup has been run.  Each fails with the host's assertion error
// ending in a usage hint; under `python -O` they are skipped and consult
// nothing.
#include "velto/core.hpp"

namespace py = pybind11;
namespace core = velto::core;

namespace {

std::string usage_message(const std::string& first_line, const char* usage) {
    return first_line + "\n\n    " + usage + "\n";
}

std::string login_message() {
    return usage_message(
        "authentication credentials were not provided. Please login first. "
        "(if you don't have an account, create one at " + core::str(core::bound("SIGN_UP_URL")) + ")",
        "Usage: velto login");
}

void is_authenticated() {
    VELTO_ASSERT(core::truthy(core::bound("accounts_persistance").attr("at_least_one_exists")()),
                 login_message());
}

void setup_completed() {
    VELTO_ASSERT(core::truthy(core::bound("config").attr("system_folder_exists")()),
                 usage_message("please run the velto setup before running this command.", "Usage: velto setup"));
}

}  // namespace

PYBIND11_MODULE(asserts, m) {
    core::init_module(m);

    m.attr("accounts_persistance") = py::module_::import("velto.__internal.data.persistance.accounts");
    m.attr("config") = py::module_::import("velto.__internal.data.config");
    // where a new user creates an account on the platform (a setting)
    m.attr("SIGN_UP_URL") = "https://app.velto.ai/sign-up";

    m.def("is_authenticated", &is_authenticated);
    m.def("setup_completed", &setup_completed);
}
