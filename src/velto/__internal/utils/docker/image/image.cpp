// The container images of the machine: whether the engine holds an image,
// loading an image file through the engine's command line, the installed
// algorithm images and their removal.
//
// The bound modules (`client`, `exceptions`, `log`) and ALGORITHM_IMAGE_PREFIX
// live in the module's __dict__ and are read at every call; calls between
// the module's functions go through it too, as between Python globals.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "velto/core.hpp"
#include "velto/core/process.hpp"

namespace py = pybind11;
namespace core = velto::core;

namespace {

// One of the image errors of the bound exceptions module.
[[noreturn]] void raise_image_error(const char* kind, const py::object& message) {
    core::raise_bound(core::bound("exceptions").attr(kind), message);
}

// Closes an engine client; an error of the closing is dropped (the call's
// own result or error is what matters).
void close_client(py::handle client) {
    try {
        if (py::hasattr(client, "close")) client.attr("close")();
    } catch (py::error_already_set&) {
    }
}

// Runs `use` with a new client of the engine and closes the client after,
// however `use` ends: no client outlives its call.
template <class Use>
py::object with_client(bool low_level, Use use) {
    py::object getter = core::bound("client").attr("get");
    py::object client = low_level ? getter(py::arg("low_level") = true) : getter();
    py::object result;
    try {
        result = use(client);
    } catch (...) {
        close_client(client);
        throw;
    }
    close_client(client);
    return result;
}

bool exists(py::object image_name) {
    py::object listed =
        with_client(true, [&](py::handle c) { return c.attr("images")(py::arg("name") = image_name); });
    return py::len(listed) > 0;
}

py::object get_all_installed() {
    return with_client(false, [](py::handle c) { return c.attr("images").attr("list")(); });
}

py::object get(py::object image_name) {
    return with_client(false, [&](py::handle c) { return c.attr("images").attr("get")(image_name); });
}

py::object get_name(py::object image) {
    py::object tags = image.attr("attrs")["RepoTags"];
    if (py::len(tags) >= 1) return tags[py::int_(0)];
    return py::str("");
}

bool is_an_algorithm(py::object image_name) {
    int found = PySequence_Contains(image_name.ptr(), core::bound("ALGORITHM_IMAGE_PREFIX").ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

py::object get_algorithm_name(py::object image_name) {
    py::object second = image_name.attr("split")("/")[py::int_(1)];
    return second.attr("split")(":")[py::int_(0)];
}

py::list get_all_algorithms_installed() {
    py::list names;
    py::object images = get_all_installed();
    for (py::handle image : images) {
        py::object name = get_name(py::reinterpret_borrow<py::object>(image));
        if (!is_an_algorithm(name)) continue;
        py::object algorithm_name = get_algorithm_name(name);
        if (algorithm_name.equal(py::str("base"))) continue;
        names.append(algorithm_name);
    }
    return names;
}

void remove_algorithm(py::object algorithm_name) {
    std::string name = core::str(algorithm_name);
    bool not_found = false;
    try {
        with_client(false, [&](py::handle c) {
            py::object image_name = py::str(core::str(core::bound("ALGORITHM_IMAGE_PREFIX")) + name);
            if (core::truthy(core::bound("exists")(image_name))) {
                py::object image = core::bound("get")(image_name);
                c.attr("images").attr("remove")(image.attr("id"), py::arg("force") = true);
                core::info(py::str(name + " removed from your system"));
            } else {
                not_found = true;
            }
            return py::object(py::none());
        });
    } catch (py::error_already_set& e) {
        if (!core::is_exception(e) || e.matches(core::bound("exceptions").attr("DockerImageNotFound"))) throw;
        std::string reason = core::str(e.value());
        raise_image_error("DockerImageRemovalError", py::str("couldn't remove " + name + " (" + reason + ")"));
    }
    if (not_found) raise_image_error("DockerImageNotFound", py::str(name + " is not installed in your system"));
}

// ----------------------------------------------------------------- load --

// The engine's error output cut as the user sees it: the piece after its
// last ":", without line feeds.
py::str load_error_text(const std::string& err) {
    py::object text = py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(err.data(), err.size(), "replace"));
    if (!text) throw py::error_already_set();
    py::object last = text.attr("split")(":")[py::int_(-1)];
    return last.attr("replace")("\n", "");
}

// The end of the engine's error output that a failed load keeps.
constexpr std::size_t LOAD_ERROR_TAIL = 64 * 1024;

struct LoadOutcome {
    int start_error = 0;
    int exit_status = 0;
    std::string err;
};

core::Coro load(py::object image_path) {
    std::vector<std::string> argv;
    argv.emplace_back("docker");
    argv.emplace_back("load");
    argv.emplace_back("-i");
    argv.push_back(core::fs_bytes(image_path));
    core::check_arguments(argv);
    core::ProcessOptions opts;
    opts.in = core::Stream::discard;
    opts.out = core::Stream::capture;  // drained and dropped
    opts.err = core::Stream::capture;
    opts.env = core::environment();    // PATH as it is now
    // An image load can print hundreds of megabytes of progress: only the
    // end of the error output is kept, for the error text.
    opts.out_tail = 0;
    opts.err_tail = LOAD_ERROR_TAIL;

    auto job = [argv, opts](const core::CancelToken& cancel) {
        core::ProcessResult r = core::run_process(argv, opts, &cancel);
        return LoadOutcome{r.start_error, r.exit_status, std::move(r.err)};
    };
    auto convert = [](LoadOutcome& o) {
        if (o.start_error != 0) {
            core::raise_os_error(o.start_error, py::str("docker"));
        }
        if (o.exit_status != 0) return py::object(load_error_text(o.err));
        return py::object(py::none());
    };
    // Cancelling the awaiting task turns the token: the pool job kills the
    // child, and the cancellation goes on once the child is reaped.
    py::object pending = core::run_blocking<LoadOutcome, core::Cancel::Joined>(std::move(job), std::move(convert));
    bool cancelled = false;
    py::object outcome;
    try {
        outcome = co_await pending;
    } catch (py::error_already_set& e) {
        if (!core::is_cancelled(e)) throw;
        cancelled = true;
    }
    if (cancelled) raise_image_error("DockerImageLoadCancelled", py::str("algorithm installation cancelled"));
    if (!outcome.is_none()) raise_image_error("DockerImageLoadError", outcome);
    co_return py::none();
}

}  // namespace

PYBIND11_MODULE(image, m) {
    core::init_module(m);

    m.attr("client") = py::module_::import("velto.__internal.utils.docker.client");
    m.attr("exceptions") = py::module_::import("velto.__internal.utils.docker.exceptions");
    m.attr("log") = py::module_::import("velto.__internal.utils.log");
    m.attr("ALGORITHM_IMAGE_PREFIX") = "velto/";

    m.def("exists", &exists, py::arg("image_name"));
    core::def_coroutine(m, "load", [](py::object image_path) { return load(std::move(image_path)); },
                        py::arg("image_path"));
    m.def("get_all_installed", &get_all_installed);
    m.def("get_all_algorithms_installed", &get_all_algorithms_installed);
    m.def("get", &get, py::arg("image_name"));
    m.def("get_name", &get_name, py::arg("image"));
    m.def("is_an_algorithm", &is_an_algorithm, py::arg("image_name"));
    m.def("get_algorithm_name", &get_algorithm_name, py::arg("image_name"));
    m.def("remove_algorithm", &remove_algorithm, py::arg("algorithm_name"));
}
