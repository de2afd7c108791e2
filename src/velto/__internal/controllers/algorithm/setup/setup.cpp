// The setup module: one algorithm installation run as a task on the event
// loop (AlgorithmInstaller), the command line's entry `install`, the
// precondition check, and the module's settings and role bindings.  The
// installation steps live in steps.cpp, the archive extraction in
// archive.cpp.
#include <string>

#include "setup.hpp"

namespace velto::setup {

void check_folder_name(py::handle value, const char* what, bool allow_empty) {
    py::str text(value);
    std::string s = text.cast<std::string>();
    bool ok = (allow_empty || !s.empty()) && s != "." && s != ".." && s.find('/') == std::string::npos &&
              s.find('\0') == std::string::npos;
    if (!ok)
        raise_error(PyExc_ValueError,
                    std::string("invalid ") + what + " " + py::repr(text).cast<std::string>() + ": not a plain folder name");
}

// ------------------------------------------------------ precondition check --

void assert_can_install_algorithm(py::object args) {
    if (core::optimized()) return;
    VELTO_ASSERT(core::truthy(bound("accounts_persistance").attr("at_least_one_exists")()),
                 "authentication credentials were not provided. Please login first. (if you don't have an account, "
                 "create one at " +
                     core::str(bound("SIGN_UP_URL")) + ")\n\n    Usage: velto login\n");
    VELTO_ASSERT(!args.attr("algorithm_name").is_none(), "please enter the algorithm name.\n\n Usage: velto install yolov7\n\n");
}

namespace {

py::str get_prefixed_command(py::object subfield, py::object namespace_, py::object command) {
    py::list parts;
    parts.append(py::str(subfield));
    parts.append(py::str("_"));
    parts.append(py::str(namespace_));
    parts.append(py::str("_"));
    parts.append(py::str(command));
    return py::str("").attr("join")(parts);
}

// ------------------------------------------------------------ installer --

enum class Ending { Installed, Cancelled, LoadError, Failed };

core::Coro installer_run(py::object self) {
    Ending ending = Ending::Installed;
    py::object error;
    try {
        py::object remote = self.attr("remote");
        if (!remote.is_none() && core::truthy(remote))
            self.attr("args") = bound("other").attr("DictionaryObject")(self.attr("args"));
        py::object args = self.attr("args");
        py::object retry = self.attr("retry");
        assert_can_install_algorithm(args);
        py::object algorithm_name = args.attr("algorithm_name");
        if (!algorithm_name.is_none()) check_folder_name(algorithm_name, "algorithm name");

        py::object algorithm_data = py::none();
        py::object connector = bound("algorithm_connector");
        if (core::truthy(bound("system").attr("is_using_raw_code")())) {
            algorithm_data = connector.attr("get_code_data")(algorithm_name);
            core::Coro code = install_algorithm_code(algorithm_data, remote, retry);
            co_await std::move(code);
        } else {
            algorithm_data = connector.attr("get_container_data")(algorithm_name);
            if (algorithm_already_installed(algorithm_data.attr("image_name"))) {
                if (!core::truthy(remote))
                    info(py::str(algorithm_name) + py::str(" is already installed in this system"));
            } else {
                core::Coro image = load_algorithm_container_image(algorithm_data, remote, retry);
                co_await std::move(image);
            }
        }

        bound("algorithms_persistance").attr("save")(
            py::arg("name") = algorithm_name, py::arg("field_name") = algorithm_data.attr("field_path_name"),
            py::arg("subfield_name") = algorithm_data.attr("subfield_path_name"),
            py::arg("label_format") = algorithm_data.attr("label_format"));

        py::object weights = args.attr("weights");
        if (!weights.is_none() && py::len(weights) > 0) {
            py::object version = args.attr("version");
            if (version.is_none()) version = py::str("default");
            core::Coro installed = install_algorithm_weights(version, weights, algorithm_data, remote, retry,
                                                             self.attr("zip_weights"));
            co_await std::move(installed);
        }
        self.attr("installing") = false;
    } catch (py::error_already_set& e) {
        if (core::is_cancelled(e) || e.matches(bound("DockerImageLoadCancelled"))) {
            ending = Ending::Cancelled;
        } else if (e.matches(bound("DockerImageLoadError"))) {
            ending = Ending::LoadError;
            error = e.value();
        } else if (core::is_exception(e)) {
            ending = Ending::Failed;
            error = e.value();
        } else {
            throw;  // KeyboardInterrupt, SystemExit
        }
    }
    switch (ending) {
        case Ending::Installed:
            break;
        case Ending::Cancelled:
            core::print("");
            info(py::str("installation cancelled"));
            core::print("");
            self.attr("installing") = false;
            break;
        case Ending::LoadError:
            core::log_error(error);
            self.attr("installing") = false;
            break;
        case Ending::Failed:
            self.attr("installing") = false;
            core::log_error(error);
            break;
    }
    co_return py::none();
}

void installer_init(py::object self, py::object args, py::object remote, py::object retry, py::object zip_weights) {
    self.attr("args") = args;
    self.attr("remote") = remote;
    self.attr("retry") = retry;
    self.attr("zip_weights") = zip_weights;
    self.attr("installing") = false;
    self.attr("task") = py::none();
    self.attr("loop") = py::module_::import("asyncio").attr("get_event_loop")();
}

core::Coro installer_install(py::object self) {
    self.attr("installing") = true;
    py::object run = self.attr("_AlgorithmInstaller__install")();
    py::object task = self.attr("loop").attr("create_task")(run);
    self.attr("task") = task;
    // Every ending clears the flag itself; a task cancelled before its first
    // step never runs, so its end clears it here too and no poller waits on.
    task.attr("add_done_callback")(py::cpp_function([self](py::object) { self.attr("installing") = false; }));
    co_return py::none();
}

core::Coro installer_cancel(py::object self) {
    self.attr("task").attr("cancel")();
    co_return py::none();
}

core::Coro install(py::object args, py::object remote, py::object retry) {
    py::object installer = bound("AlgorithmInstaller")(args, remote, retry);
    py::object started = installer.attr("install")();
    co_await started;
    while (core::truthy(installer.attr("installing"))) {
        py::object pending = core::sleep(1);
        co_await pending;
    }
    co_return py::none();
}

}  // namespace

}  // namespace velto::setup

namespace py = pybind11;

PYBIND11_MODULE(setup, m) {
    namespace vs = velto::setup;
    velto::core::init_module(m);
    vs::make_libzip_gate();

    // Role bindings, read from the module's dict at every use.
    m.attr("log") = py::module_::import("velto.__internal.utils.log");
    m.attr("system") = py::module_::import("velto.__internal.utils.system");
    m.attr("docker_image") = py::module_::import("velto.__internal.utils.docker.image");
    m.attr("http") = py::module_::import("velto.__internal.utils.http");
    m.attr("other") = py::module_::import("velto.__internal.utils.other");
    m.attr("accounts_persistance") = py::module_::import("velto.__internal.data.persistance.accounts");
    m.attr("algorithm_connector") = py::module_::import("velto.__internal.connectors.algorithm");
    m.attr("connector_constants") = py::module_::import("velto.__internal.connectors.constants");
    m.attr("algorithms_persistance") = py::module_::import("velto.__internal.data.persistance.algorithms");
    m.attr("config") = py::module_::import("velto.__internal.data.config");
    m.attr("io_operations") = py::module_::import("velto.__internal.utils.io.operations");
    m.attr("io_info") = py::module_::import("velto.__internal.utils.io.info");
    py::module_ docker_exceptions = py::module_::import("velto.__internal.utils.docker.exceptions");
    m.attr("DockerImageLoadError") = docker_exceptions.attr("DockerImageLoadError");
    m.attr("DockerImageLoadCancelled") = docker_exceptions.attr("DockerImageLoadCancelled");

    // where a new user creates an account on the platform (a setting)
    m.attr("SIGN_UP_URL") = "https://app.velto.ai/sign-up";

    py::list requirements;
    for (const char* r : {"Pillow==8.3.2", "python-socketio==5.3.0", "psutil==5.8.0", "GPUtil==1.4.0",
                          "urllib3==1.26.7", "requests==2.25.0", "httpx==0.18.0", "aiofiles==0.6.0",
                          "mixpanel==4.7.0", "docker==4.3.1", "opencv-python==4.4.0.44", "distro==1.5.0",
                          "matplotlib==3.2.0", "colorama==0.4.4", "yaspin==1.1.0", "tqdm==4.48.0",
                          "Flask-SocketIO==5.1.0", "SQLAlchemy==1.3.22", "websockets==8.1", "PyYAML==5.4.1",
                          "py-cpuinfo==7.0.0", "imagesize==1.2.0"})
        requirements.append(r);
    m.attr("install_requires") = requirements;

    m.def("assert_can_install_algorithm", &vs::assert_can_install_algorithm, py::arg("args"));
    m.def("get_prefixed_command", &vs::get_prefixed_command, py::arg("subfield"), py::arg("namespace"),
          py::arg("command"));
    velto::core::def_coroutine(
        m, "install",
        [](py::object args, py::object remote, py::object retry) {
            return vs::install(std::move(args), std::move(remote), std::move(retry));
        },
        py::arg("args"), py::arg("remote") = py::none(), py::arg("retry") = false);
    vs::bind_steps(m);

    py::object cls = velto::core::plain_class("AlgorithmInstaller", m);
    vs::add_method(
        cls, "__init__",
        [](py::object self, py::object args, py::object remote, py::object retry, py::object zip_weights) {
            vs::installer_init(std::move(self), std::move(args), std::move(remote), std::move(retry),
                               std::move(zip_weights));
        },
        py::arg("args"), py::arg("remote") = py::none(), py::arg("retry") = false, py::arg("zip_weights") = false);
    velto::core::def_coroutine_method(cls, "install",
                                      [](py::object self) { return vs::installer_install(std::move(self)); });
    velto::core::def_coroutine_method(cls, "cancel",
                                      [](py::object self) { return vs::installer_cancel(std::move(self)); });
    velto::core::def_coroutine_method(cls, "_AlgorithmInstaller__install", [](py::object self) {
        return vs::installer_run(std::move(self));
    });
    m.attr("AlgorithmInstaller") = cls;
}
