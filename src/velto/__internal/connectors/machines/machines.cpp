// The machines module: the re-entrant event loop, the bound services, machine
// registration with a project, the sessions and the machine client.
#include <cstddef>
#include <string>
#include <utility>

#include "session.hpp"

namespace velto::machines {

// Looked up on every call, so a changed API_BASE_URL applies from the next request. Callers append
// paths that begin with a slash.
std::string api_base_url() { return core::str(bound("config").attr("API_BASE_URL")); }

// Only creates the awaitable; no time passes until the caller awaits it.
py::object pause(py::handle seconds) { return bound("asyncio").attr("sleep")(seconds); }
py::object pause(double seconds) { return pause(py::float_(seconds)); }

// An empty handle leaves the data keyword out altogether. Python's None is not an empty handle and
// would be passed on as data=None, so callers without a body must hand over py::handle().
py::object retried_request(const std::string& url, py::handle data) {
    py::object request_class = bound("HttpRequest");
    return data ? request_class(url, "data"_a = data, "with_auth"_a = true, "retry"_a = true)
                : request_class(url, "with_auth"_a = true, "retry"_a = true);
}

// Returns whatever post() gives, without judging it; registration_request is the variant that runs
// the error check on the answer.
py::object post_with_retry(const std::string& url, py::handle data) {
    return retried_request(url, data).attr("post")();
}

namespace {

// One constructor value: a Python object, whatever the parameter.
template <std::size_t>
using SessionValue = py::object;

// `__init__` with a parameter and a py::arg for each entry of
// kSessionParameters, in the table's order.
template <std::size_t... I>
void add_session_init(py::handle cls, void (*finish)(py::handle self), std::index_sequence<I...>) {
    // The index pack expands three times in step: into the parameters, the setattr calls and the
    // py::arg names. With three table entries, __init__ would take three values and store value 0
    // under attribute 0, and so on.
    add_method(
        cls, "__init__",
        [finish](py::handle self, SessionValue<I>... values) {
            (py::setattr(self, kSessionParameters[I].attribute, values), ...);
            // Called after all the constructor values are stored, so a finish function may read
            // them and may add further attributes.
            finish(self);
        },
        py::arg(kSessionParameters[I].name)...);
}

}  // namespace

// Turns the table's size into the index pack at compile time. An entry added to kSessionParameters
// thus becomes a constructor parameter of every class bound through this function.
void add_session_init(py::handle cls, void (*finish)(py::handle self)) {
    add_session_init(cls, finish, std::make_index_sequence<kSessionParameters.size()>{});
}

// Joins with one underscore: OBJECT_DETECTION and INFERENCE_SESSION give
// OBJECT_DETECTION_INFERENCE_SESSION.
py::str prefixed(py::handle prefix, py::handle command) {
    return py::str(core::str(prefix) + "_" + core::str(command));
}

namespace {

// ------------------------------------------------------------ registration --

// Sends one authenticated request (retried until the platform answers), has
// the answer judged by the package's request-error check and returns the
// decoded answer.
py::object registration_request(const std::string& path, const char* method, py::object data) {
    // Translates None, the callers' sign for no body, into the empty handle that retried_request
    // tests for.
    py::object request = retried_request(api_base_url() + path, data.is_none() ? py::handle() : data);
    // The method is an attribute name of the request object, "post" or "get" here, and is called
    // without arguments.
    py::object answer = request.attr(method)();
    py::sequence pair = py::reinterpret_borrow<py::sequence>(answer);
    // The borrow above does not check the type, so the shape is tested before the two items are
    // read. A three-item answer raises ValueError here.
    if (py::len(pair) != 2) throw py::value_error("expected the pair (status_code, response_data)");
    py::object status_code = pair[0];
    py::object response_data = pair[1];
    // Raises when it finds an error in the answer, so the decoded data is returned only if this
    // check lets it through.
    bound("errors").attr("__raise_request_errors_if_present")(status_code, response_data);
    return response_data;
}

// Returns only the uuid from the answer, the value that unregister and get expect as machine_uuid.
// An answer without that key raises.
py::object register_machine(py::object project_key, py::object specifications) {
    py::dict data;
    data["specifications"] = specifications;
    py::object answer =
        registration_request("/projects/" + core::str(project_key) + "/machines/register/", "post", data);
    return answer["uuid"];
}

// The answer's data is dropped, but a refused request still raises through the error check. The
// post carries no body, since the path names both project and machine.
void unregister_machine(py::object machine_uuid, py::object project_key) {
    registration_request("/projects/" + core::str(project_key) + "/machines/" + core::str(machine_uuid) + "/unregister/",
                         "post", py::none());
}

// Hands the decoded answer back unchanged, whatever its shape.
py::object get_all_machines(py::object project_key) {
    return registration_request("/projects/" + core::str(project_key) + "/machines/all/", "get", py::none());
}

// For project p1 and machine m1 the path is /projects/p1/machines/m1/, with no action word at the
// end.
py::object get_machine(py::object machine_uuid, py::object project_key) {
    return registration_request("/projects/" + core::str(project_key) + "/machines/" + core::str(machine_uuid) + "/",
                                "get", py::none());
}

}  // namespace

}  // namespace velto::machines

PYBIND11_MODULE(machines, m) {
    namespace machines = velto::machines;
    namespace py = pybind11;
    // First of all: a coroutine running on the loop may run another one to
    // completion on the same loop (the OCR training's logger relies on it).
    py::module_::import("nest_asyncio").attr("apply")();
    velto::core::init_module(m);

    // Role bindings, in this order; every use reads them from the module's
    // dict.
    m.attr("asyncio") = py::module_::import("asyncio");
    // The names in this block are looked up as strings, as in bound("HttpRequest"), so renaming
    // one is noticed only when a use runs.
    m.attr("algorithms_persistance") = py::module_::import("velto.__internal.data.persistance.algorithms");
    m.attr("AsyncWebsocketClient") = py::module_::import("velto.__internal.utils.websocket").attr("AsyncWebsocketClient");
    m.attr("log") = py::module_::import("velto.__internal.utils.log");
    m.attr("system") = py::module_::import("velto.__internal.utils.system");
    m.attr("HttpRequest") = py::module_::import("velto.__internal.utils.http").attr("HttpRequest");
    // Held in a local because three of the bindings below are read from this one module.
    py::module_ od_utils = py::module_::import("velto.computer_vision.object_detection.utils");
    m.attr("URLImage") = od_utils.attr("URLImage");
    // Bound under a longer name than the function has in its own module; the inference session's
    // start calls it by this one.
    m.attr("start_image_decoder") =
        py::module_::import("velto.computer_vision.object_detection.utils.url_image").attr("start_decoder");
    m.attr("ObjectDetectionLogger") = od_utils.attr("ObjectDetectionLogger");
    m.attr("OCRLogger") = od_utils.attr("OCRLogger");
    m.attr("algorithm_setup") = py::module_::import("velto.__internal.controllers.algorithm.setup");
    m.attr("dataset_setup") = py::module_::import("velto.__internal.controllers.dataset.setup");
    m.attr("user_auth") = py::module_::import("velto.__internal.data.user.authentication");
    m.attr("Client") = py::module_::import("velto.client").attr("Client");
    m.attr("errors") = py::module_::import("velto.__internal.connectors.errors");
    m.attr("config") = py::module_::import("velto.__internal.connectors.config");
    m.attr("constants") = py::module_::import("velto.__internal.connectors.constants");
    m.attr("threading") = py::module_::import("threading");

    // The Python names are shorter than the C++ ones, and the py::arg names let callers pass
    // keywords. Changing either changes the module's interface.
    m.def("register", &machines::register_machine, py::arg("project_key"), py::arg("specifications"));
    m.def("unregister", &machines::unregister_machine, py::arg("machine_uuid"), py::arg("project_key"));
    m.def("get_all", &machines::get_all_machines, py::arg("project_key"));
    m.def("get", &machines::get_machine, py::arg("machine_uuid"), py::arg("project_key"));

    machines::init_session_stopped();
    // Each call creates its Python class on this module, so the classes exist as soon as the
    // import has finished.
    machines::bind_inference_session(m);
    machines::bind_object_detection_training_session(m);
    machines::bind_ocr_training_session(m);
    machines::bind_machine_client(m);
}
