// The stored accounts of the machine's users, kept through the persistence
// layer's `session`: look-ups by user name or of the main account, creation,
// update, removal, the chosen project and whether any account exists.
//
// The module uses only the session's queries (equality filter, one-or-none,
// count), add, delete, commit and its write transaction: whether a store
// exists at all is the session's own concern.
//
// Several processes share the store (a login in one, a project choice in
// another): each write runs its look-up and its one change as one write
// transaction of the session, so no other process writes in between, and
// the session writes only the fields that changed.
#include "velto/core.hpp"

namespace py = pybind11;
namespace core = velto::core;

namespace {

py::object session() { return core::bound("session"); }
py::object account_type() { return core::bound("Account"); }

py::object error(const char* name, const std::string& message) {
    return core::bound("exceptions").attr(name)(message);
}

using core::truthy;

[[noreturn]] void no_such_account(const py::object& username) {
    core::raise_object(error("AccountDoesNotExist", "the account " + core::str(username) + " does not exist"));
}

// One-or-none query of Account narrowed by equality on one field.
py::object one_or_none(const char* field, py::handle value) {
    py::dict criteria;
    criteria[field] = value;
    return session().attr("query")(account_type()).attr("filter_by")(**criteria).attr("one_or_none")();
}

py::object get(py::object username) {
    if (!truthy(username)) return one_or_none("is_main", py::bool_(true));
    return one_or_none("username", username);
}

// Runs `body` (a look-up, then at most one change and its commit) inside the
// session's write transaction, `with session.begin():`.  The block's end
// lets the store's write lock go and drops what was left uncommitted.
template <class Body>
void in_write_transaction(Body&& body) {
    py::object block = session().attr("begin")();
    block.attr("__enter__")();
    try {
        body();
    } catch (py::error_already_set& e) {
        // an error raised from C++ has no traceback yet
        block.attr("__exit__")(e.type(), e.value(), e.trace() ? py::handle(e.trace()) : py::handle(Py_None));
        throw;
    } catch (...) {
        block.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    block.attr("__exit__")(py::none(), py::none(), py::none());
}

void save(py::object username, py::object token, py::object is_main) {
    in_write_transaction([&] {
        if (!get(username).is_none())
            core::raise_object(
                error("AlgorithmAlreadyExists", "the account " + core::str(username) + " already exists"));
        py::object account = account_type()(py::arg("username") = username, py::arg("token") = token,
                                            py::arg("is_main") = is_main);
        py::object s = session();
        s.attr("add")(account);
        s.attr("commit")();
    });
}

void update(py::object token, py::object username, py::object is_main) {
    in_write_transaction([&] {
        py::object account = get(username);
        if (account.is_none()) no_such_account(username);
        account.attr("token") = token;
        account.attr("is_main") = is_main;
        session().attr("commit")();
    });
}

void update_project(py::object project_key) {
    in_write_transaction([&] {
        py::object account = get(py::none());
        if (account.is_none()) return;
        account.attr("project_key") = project_key;
        session().attr("commit")();
    });
}

void remove_account(py::object username) {
    in_write_transaction([&] {
        py::object account = get(username);
        if (account.is_none()) no_such_account(username);
        py::object s = session();
        s.attr("delete")(account);
        s.attr("commit")();
    });
}

bool at_least_one_exists() {
    py::object count = session().attr("query")(account_type()).attr("count")();
    return count > py::int_(0);
}

}  // namespace

PYBIND11_MODULE(accounts, m) {
    core::init_module(m);

    m.attr("session") = py::module_::import("velto.__internal.data.persistance.config").attr("session");
    m.attr("Account") = py::module_::import("velto.__internal.data.persistance.models").attr("Account");
    m.attr("exceptions") = py::module_::import("velto.__internal.data.persistance.exceptions");

    m.def("get", &get, py::arg("username") = py::none());
    m.def("save", &save, py::arg("username"), py::arg("token"), py::arg("is_main") = true);
    m.def("update", &update, py::arg("token"), py::arg("username") = py::none(), py::arg("is_main") = true);
    m.def("update_project", &update_project, py::arg("project_key"));
    m.def("remove", &remove_account, py::arg("username") = py::none());
    m.def("at_least_one_exists", &at_least_one_exists);
}
