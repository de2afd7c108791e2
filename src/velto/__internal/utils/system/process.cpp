// Child processes: shell commands, package installs, the cloud machine's
// self-deletion, elevated runs and the GPU query program.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "system.hpp"

extern char** environ;

namespace velto::system {

namespace {

// Kills and reaps a child we stop waiting for, then raises the pending error.
[[noreturn]] void abandon_child(pid_t pid) {
    kill(pid, SIGKILL);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw py::error_already_set();
}

// With the GIL held: runs Python's signal handlers after an EINTR.
void check_signals(pid_t pid) {
    if (PyErr_CheckSignals() != 0) abandon_child(pid);
}

}  // namespace

ChildRun run_child(const std::vector<std::string>& argv, bool capture_output) {
    // An argument holding a NUL would be cut short at it, and the child would
    // run something other than what it was given.
    for (const auto& a : argv)
        if (a.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
    ChildRun run;
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    int out_pipe[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (capture_output) {
        if (pipe2(out_pipe, O_CLOEXEC) != 0) {
            int err = errno;
            posix_spawn_file_actions_destroy(&actions);
            raise_os_error(err);
        }
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    // The child gets standard input, output and error only: descriptors that
    // other parts of the process left inheritable (sockets, pipes) would
    // otherwise stay open for as long as the child lives.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // The interpreter ignores SIGPIPE; the child gets the default back, and
    // no blocked signals.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (capture_output) close(out_pipe[1]);
    if (rc != 0) {
        if (capture_output) close(out_pipe[0]);
        run.start_error = rc;
        return run;
    }

    if (capture_output) {
        char buf[8192];
        for (;;) {
            ssize_t n;
            {
                py::gil_scoped_release nogil;
                n = read(out_pipe[0], buf, sizeof buf);
            }
            if (n > 0) {
                run.output.append(buf, static_cast<size_t>(n));
            } else if (n == 0) {
                break;
            } else if (errno == EINTR) {
                if (PyErr_CheckSignals() != 0) {
                    close(out_pipe[0]);
                    abandon_child(pid);
                }
            } else {
                break;
            }
        }
        close(out_pipe[0]);
    }

    for (;;) {
        int status = 0;
        pid_t w;
        {
            py::gil_scoped_release nogil;
            w = waitpid(pid, &status, 0);
        }
        if (w == pid) {
            if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
            else if (WIFSIGNALED(status)) run.exit_status = -WTERMSIG(status);
            break;
        }
        if (w < 0 && errno == EINTR) {
            check_signals(pid);
            continue;
        }
        break;  // reaped elsewhere: the status is unknown
    }
    return run;
}

namespace {

bool executable_file(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && access(path.c_str(), F_OK | X_OK) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<std::string> find_program(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        if (executable_file(name)) return name;
        return std::nullopt;
    }
    std::string path;
    if (const char* env = std::getenv("PATH")) {
        path = env;
    } else {
        size_t n = confstr(_CS_PATH, nullptr, 0);
        if (n > 0) {
            path.resize(n);
            confstr(_CS_PATH, path.data(), n);
            path.resize(n - 1);
        } else {
            path = "/bin:/usr/bin";
        }
    }
    if (path.empty()) return std::nullopt;
    size_t start = 0;
    for (;;) {
        size_t end = path.find(':', start);
        std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string candidate = dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
        if (executable_file(candidate)) return candidate;
        if (end == std::string::npos) return std::nullopt;
        start = end + 1;
    }
}

std::string interpreter_path() {
    return py::module_::import("sys").attr("executable").cast<std::string>();
}

namespace {

// "[Errno 2] No such file or directory: 'gcloud'" on standard error: a
// program that cannot be started is reported like a failed run.
std::string start_failure_text(int err, const std::string& program) {
    py::object exc = py::handle(PyExc_OSError)(err, std::strerror(err), py::str(program));
    return core::str(exc);
}

void report_start_failure(int err, const std::string& program) {
    py::object stderr_ = py::module_::import("sys").attr("stderr");
    stderr_.attr("write")(start_failure_text(err, program) + "\n");
    stderr_.attr("flush")();
}

// Child output goes straight to the console: what Python buffered goes first.
void flush_console() {
    py::module_ sys = py::module_::import("sys");
    for (const char* name : {"stdout", "stderr"}) {
        py::object stream = sys.attr(name);
        if (!stream.is_none()) stream.attr("flush")();
    }
}

// Runs a console program to its end; a failed start is written on standard
// error, the exit status is ignored.
void run_console(const std::vector<std::string>& argv) {
    flush_console();
    ChildRun run = run_child(argv);
    if (run.start_error != 0) report_start_failure(run.start_error, argv[0]);
}

std::vector<std::string> pip_command(const char* verb) {
    return {interpreter_path(), "-m", "pip", verb};
}

std::string env_or_key_error(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) throw py::key_error(name);
    return value;
}

bool program_exists(py::object program_name) { return find_program(fs_bytes(program_name)).has_value(); }

void pip_install(py::object packages) {
    core::print("");
    py::list words = packages.attr("split")();
    std::vector<std::string> argv = pip_command("install");
    for (py::handle w : words) argv.push_back(w.cast<std::string>());
    run_console(argv);
    core::print("");
}

void run_commands(py::object commands) {
    for (py::handle command : commands) {
        if (!py::isinstance<py::str>(command)) {
            throw py::type_error("a command must be a string, not " +
                                 py::str(py::type::handle_of(command).attr("__name__")).cast<std::string>());
        }
        run_console({"/bin/sh", "-c", command.cast<std::string>()});
    }
}

void delete_gcloud_vm() {
    std::string name = env_or_key_error("GCLOUD_VM_NAME");
    std::string zone = env_or_key_error("GCLOUD_VM_ZONE");
    // gcloud --quiet compute instances delete NAME --zone=ZONE, as arguments
    run_console({"gcloud", "--quiet", "compute", "instances", "delete", name, "--zone=" + zone});
}

void run_executable_file(py::object path, py::object priviliged_flag) {
    bool priviliged = velto::core::truthy(priviliged_flag);
    std::string os = py::str(module_function("get_os_name")()).cast<std::string>();
    if (os == "Linux") {
        if (priviliged) run_console({"sudo", fs_bytes(path)});
        else run_console({fs_bytes(path)});
    } else if (os == "Windows") {
        run_console({fs_bytes(path)});
    } else if (os == "Darwin") {
        if (priviliged) run_console({"sudo", "open", fs_bytes(path)});
        else run_console({"open", fs_bytes(path)});
    }
}

// Runs the package installer with `args` after its install command, both
// streams captured, and completes with (stdout, stderr) once it has ended.
core::Coro install_with(py::list args) {
    py::module_ asyncio = py::module_::import("asyncio");
    py::object pipe = asyncio.attr("subprocess").attr("PIPE");
    std::string program = interpreter_path();
    py::list argv;
    argv.append(py::str(program));
    argv.append("-m");
    argv.append("pip");
    argv.append("install");
    for (py::handle a : args) argv.append(a);

    py::object proc;
    std::string start_error;
    try {
        proc = co_await asyncio.attr("create_subprocess_exec")(*argv, py::arg("stdout") = pipe,
                                                               py::arg("stderr") = pipe);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        start_error = core::str(e.value()) + "\n";
    }
    if (!proc) co_return py::make_tuple(py::bytes(""), py::bytes(start_error));
    py::object streams = co_await proc.attr("communicate")();
    co_return streams;
}

core::Coro install_packages(py::object requirements_path) {
    py::list args;
    args.append("-r");
    args.append(requirements_path);
    py::object r = co_await install_with(args);
    co_return r;
}

core::Coro install_package_list(py::object packages) {
    py::list args;
    for (py::handle p : packages) {
        if (!py::isinstance<py::str>(p)) {
            throw py::type_error("a package specification must be a string, not " +
                                 py::str(py::type::handle_of(p).attr("__name__")).cast<std::string>());
        }
        args.append(p);
    }
    py::object r = co_await install_with(args);
    co_return r;
}

void uninstall_packages(py::object requirements_path) {
    std::string program = interpreter_path();
    std::vector<std::string> argv = {program, "-m", "pip", "uninstall", "-r", fs_bytes(requirements_path), "-y"};
    flush_console();
    ChildRun run = run_child(argv);
    if (run.start_error != 0) raise_os_error(run.start_error, py::str(program));
    if (run.exit_status != 0) {
        py::list cmd;
        cmd.append(py::str(program));
        for (const char* a : {"-m", "pip", "uninstall", "-r"}) cmd.append(a);
        cmd.append(requirements_path);
        cmd.append("-y");
        py::object error_type = py::module_::import("subprocess").attr("CalledProcessError");
        py::object error = error_type(run.exit_status, cmd);
        PyErr_SetObject(error_type.ptr(), error.ptr());
        throw py::error_already_set();
    }
}

}  // namespace

std::optional<std::vector<GpuRecord>> query_gpus() {
    // Without the program no query is possible (the GPU facts cannot be
    // read); looking first spares a process start that could only fail.
    std::optional<std::string> program = find_program("nvidia-smi");
    if (!program) return std::nullopt;
    ChildRun run = run_child({*program,
                              "--query-gpu=index,uuid,name,utilization.gpu,memory.used,memory.free,"
                              "memory.total,temperature.gpu",
                              "--format=csv,noheader,nounits"},
                             true);
    if (run.start_error != 0 || run.exit_status != 0) return std::nullopt;
    std::vector<GpuRecord> gpus;
    size_t start = 0;
    const std::string& out = run.output;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        GpuRecord gpu;
        size_t f = 0;
        for (;;) {
            size_t comma = line.find(',', f);
            std::string field = line.substr(f, comma == std::string::npos ? std::string::npos : comma - f);
            size_t a = field.find_first_not_of(" \t");
            size_t b = field.find_last_not_of(" \t");
            gpu.fields.push_back(a == std::string::npos ? std::string() : field.substr(a, b - a + 1));
            if (comma == std::string::npos) break;
            f = comma + 1;
        }
        gpus.push_back(std::move(gpu));
    }
    return gpus;
}

void bind_process(py::module_& m) {
    m.def("program_exists", &program_exists, py::arg("program_name"));
    m.def("pip_install", &pip_install, py::arg("packages"));
    m.def("run_commands", &run_commands, py::arg("commands"));
    m.def("delete_gcloud_vm", &delete_gcloud_vm);
    m.def("run_executable_file", &run_executable_file, py::arg("path"), py::arg("priviliged") = py::bool_(false));
    m.def(
        "install_packages",
        [](py::object requirements_path) { return install_packages(std::move(requirements_path)).named("install_packages"); },
        py::arg("requirements_path"));
    m.def(
        "install_package_list",
        [](py::object packages) { return install_package_list(std::move(packages)).named("install_package_list"); },
        py::arg("packages"));
    m.def("uninstall_packages", &uninstall_packages, py::arg("requirements_path"));
}

}  // namespace velto::system
