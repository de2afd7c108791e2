// Login, logout, storing a token the caller already holds, and the choice of
// the project the machine works with.
#include "velto/core.hpp"

namespace py = pybind11;
namespace core = velto::core;

namespace {

// Login below does not run this check itself, so a caller has to call it first. A stored account
// of any user is enough to refuse.
void assert_able_to_login() {
    VELTO_ASSERT(!py::bool_(core::bound("accounts_persistance").attr("at_least_one_exists")()),
                 std::string("please logout before logging in again.\n\n    Usage: velto logout\n"));
}

// The connector is asked before anything is written: if it raises, the error leaves here and the
// stored accounts stay as they were.
void login(py::object username, py::object password) {
    py::object token = core::bound("auth_connector").attr("login")(username, password);
    core::bound("auth_data").attr("save_authorization_token")(username, token);
}

// Ends in the same store call as login but skips the connector, so the token is saved as given,
// with no check here.
void save_token(py::object username, py::object token) {
    core::bound("auth_data").attr("save_authorization_token")(username, token);
}

void logout() { core::bound("auth_data").attr("remove_authorization_token")(); }

void set_project(py::object project_key) {
    core::bound("accounts_persistance").attr("update_project")(project_key);
}

}  // namespace

PYBIND11_MODULE(authentication, m) {
    core::init_module(m);

    // The functions above look these names up by string at call time, so both spellings must stay
    // the same.
    m.attr("auth_connector") = py::module_::import("velto.__internal.connectors.user.authentication");
    m.attr("auth_data") = py::module_::import("velto.__internal.data.user.authentication");
    m.attr("accounts_persistance") = py::module_::import("velto.__internal.data.persistance.accounts");

    m.def("assert_able_to_login", &assert_able_to_login);
    m.def("login", &login, py::arg("username"), py::arg("password"));
    m.def("save_token", &save_token, py::arg("username"), py::arg("token"));
    m.def("logout", &logout);
    m.def("set_project", &set_project, py::arg("project_key"));
}
