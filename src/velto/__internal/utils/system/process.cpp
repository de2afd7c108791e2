// Child processes: shell commands, package installs, the cloud machine's
// self-deletion, elevated runs and the GPU query program.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "system.hpp"

namespace velto::system {

// With capture_output the child's standard output comes back in the result and its standard error
// is thrown away. Otherwise both streams keep the ProcessOptions defaults, which the console
// callers here rely on.
core::ProcessResult run_child(const std::vector<std::string>& argv, bool capture_output) {
    core::ProcessOptions opts;
    if (capture_output) {
        opts.out = core::Stream::capture;
        opts.err = core::Stream::discard;
    }
    return core::run_process_interruptible(argv, opts);
}

// Installs run as this interpreter with "-m pip", so they act on the environment of the running
// Python and not on whichever pip comes first on PATH.
std::string interpreter_path() {
    return py::module_::import("sys").attr("executable").cast<std::string>();
}

namespace {

// "[Errno 2] No such file or directory: 'gcloud'" on standard error: a
// program that cannot be started is reported like a failed run.
std::string start_failure_text(int err, const std::string& program) {
    // The exception object is built only for its text and is not raised here. Calling OSError with
    // number, message and file name makes Python produce the usual "[Errno N] message: 'name'"
    // form.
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
        // Python sets sys.stdout or sys.stderr to None when the process has no such stream, so
        // each is checked before flushing.
        if (!stream.is_none()) stream.attr("flush")();
    }
}

// Runs a console program to its end; a failed start is written on standard
// error, the exit status is ignored.
void run_console(const std::vector<std::string>& argv) {
    flush_console();
    core::ProcessResult run = run_child(argv);
    // argv[0] is the name shown in the message, so argv must not be empty. For an elevated run
    // that name is sudo, not the file behind it.
    if (run.start_error != 0) report_start_failure(run.start_error, argv[0]);
}

std::vector<std::string> pip_command(const char* verb) {
    return {interpreter_path(), "-m", "pip", verb};
}

// An unset variable becomes a Python KeyError carrying its name. A variable set to an empty string
// passes as a value.
std::string env_or_key_error(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) throw py::key_error(name);
    return value;
}

bool program_exists(py::object program_name) { return find_program(fs_bytes(program_name)).has_value(); }

void pip_install(py::object packages) {
    core::print("");
    // split() without arguments cuts at runs of whitespace, so "a  b==1" gives the two arguments
    // "a" and "b==1". No shell is involved, and quotes are passed on as ordinary characters.
    py::list words = packages.attr("split")();
    std::vector<std::string> argv = pip_command("install");
    for (py::handle w : words) argv.push_back(w.cast<std::string>());
    run_console(argv);
    core::print("");
}

void run_commands(py::object commands) {
    for (py::handle command : commands) {
        // The type is checked as the loop reaches each item, so commands before a wrong one have
        // already run when the TypeError is raised.
        if (!py::isinstance<py::str>(command)) {
            throw py::type_error("a command must be a string, not " +
                                 py::str(py::type::handle_of(command).attr("__name__")).cast<std::string>());
        }
        // Each command gets its own shell, so a "cd" or a variable set in one does not reach the
        // next. A command that fails does not stop those after it, because run_console ignores the
        // exit status.
        run_console({"/bin/sh", "-c", command.cast<std::string>()});
    }
}

void delete_gcloud_vm() {
    // Both variables are read before anything is started, so a missing one raises KeyError with no
    // child run.
    std::string name = env_or_key_error("GCLOUD_VM_NAME");
    std::string zone = env_or_key_error("GCLOUD_VM_ZONE");
    // gcloud --quiet compute instances delete NAME --zone=ZONE, as arguments
    run_console({"gcloud", "--quiet", "compute", "instances", "delete", name, "--zone=" + zone});
}

void run_executable_file(py::object path, py::object priviliged_flag) {
    bool priviliged = velto::core::truthy(priviliged_flag);
    std::string os = py::str(bound("get_os_name")()).cast<std::string>();
    // The flag changes the command on Linux and Darwin only. A system name outside these three
    // matches no branch, and the call returns without running anything.
    if (os == "Linux") {
        if (priviliged) run_console({"sudo", fs_bytes(path)});
        else run_console({fs_bytes(path)});
    } else if (os == "Windows") {
        run_console({fs_bytes(path)});
    } else if (os == "Darwin") {
        // macOS "open" hands the file to the system and by default returns without waiting for the
        // opened application, so the end of this run is not the end of that program.
        if (priviliged) run_console({"sudo", "open", fs_bytes(path)});
        else run_console({"open", fs_bytes(path)});
    }
}

// The run of the package installer with `args` after its install command,
// both streams captured: an awaitable of (stdout, stderr).  The child runs
// on the core's pool; a cancelled call kills and reaps it before the
// cancellation goes on.
py::object start_install(py::list args) {
    std::string program = interpreter_path();
    std::vector<std::string> argv = {program, "-m", "pip", "install"};
    // The Python arguments become C++ strings before the work goes to the pool. The job lambda
    // then holds its own copies of argv and opts, which outlive this function.
    std::vector<std::string> rest = core::arguments(args);
    argv.insert(argv.end(), rest.begin(), rest.end());
    core::ProcessOptions opts;
    opts.out = core::Stream::capture;
    opts.err = core::Stream::capture;
    opts.env = core::environment();
    return core::run_blocking<core::ProcessResult, core::Cancel::Joined>(
        [argv, opts](const core::CancelToken& cancel) { return core::run_process(argv, opts, &cancel); },
        [program](core::ProcessResult& r) -> py::object {
            // A failed start is delivered as empty output plus the error text, not as an
            // exception. The exit status is not part of the pair either, so a caller learns of a
            // failed install from the text alone.
            if (r.start_error != 0)
                return py::make_tuple(py::bytes(""), py::bytes(start_failure_text(r.start_error, program) + "\n"));
            return py::make_tuple(py::bytes(r.out), py::bytes(r.err));
        });
}

core::Coro install_with(py::list args) {
    py::object run = start_install(std::move(args));
    py::object streams = co_await run;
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
    // The whole list is checked before pip starts, so one wrong item means nothing is installed.
    // All names then go into a single pip run: ["a", "b==1"] becomes "pip install a b==1".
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
    // "-y" answers pip's confirmation question in advance; without it the run would wait for
    // input.
    std::vector<std::string> argv = {program, "-m", "pip", "uninstall", "-r", fs_bytes(requirements_path), "-y"};
    flush_console();
    core::ProcessResult run = run_child(argv);
    // Unlike run_console, this function raises its failures: a failed start goes to
    // raise_os_error, and a non-zero exit status becomes subprocess.CalledProcessError.
    if (run.start_error != 0) raise_os_error(run.start_error, py::str(program));
    if (run.exit_status != 0) {
        // The command is rebuilt as a Python list for the exception, holding the caller's own path
        // object instead of the converted string in argv. Both lists must be kept in step.
        py::list cmd;
        cmd.append(py::str(program));
        for (const char* a : {"-m", "pip", "uninstall", "-r"}) cmd.append(a);
        cmd.append(requirements_path);
        cmd.append("-y");
        py::object error_type = py::module_::import("subprocess").attr("CalledProcessError");
        py::object error = error_type(run.exit_status, cmd);
        // The Python error has to be set first, since error_already_set takes over the error that
        // is pending when it is constructed.
        PyErr_SetObject(error_type.ptr(), error.ptr());
        throw py::error_already_set();
    }
}

}  // namespace

std::optional<std::vector<GpuRecord>> query_gpus() {
    // Without the program no query is possible (the GPU facts cannot be
    // read); looking first spares a process start that could only fail.
    std::optional<std::string> program = find_program("nvidia-smi");
    // An empty optional means the query failed or could not be made; an empty vector means it
    // succeeded but listed no GPU.
    if (!program) return std::nullopt;
    // The order of names in the query fixes the order of GpuRecord::fields: index is fields[0] and
    // temperature.gpu is fields[7]. The format options drop the header line and the units.
    core::ProcessResult run = run_child({*program,
                              "--query-gpu=index,uuid,name,utilization.gpu,memory.used,memory.free,"
                              "memory.total,temperature.gpu",
                              "--format=csv,noheader,nounits"},
                             true);
    if (run.start_error != 0 || run.exit_status != 0) return std::nullopt;
    std::vector<GpuRecord> gpus;
    size_t start = 0;
    const std::string& out = run.out;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        // A last line without a newline ends at the end of the text. For 5 characters end is 5 and
        // start becomes 6, which ends the loop.
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        GpuRecord gpu;
        size_t f = 0;
        // Cuts the line at commas and trims blanks around each part: "0, ab,,5" gives "0", "ab",
        // "" and "5". Empty parts are kept so that later fields hold their positions. The part
        // after the last comma is stored before the break.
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
    // The two installs are bound as coroutines to be awaited, while uninstall_packages below is a
    // plain function that returns only once pip has ended.
    core::def_coroutine(
        m, "install_packages",
        [](py::object requirements_path) { return install_packages(std::move(requirements_path)); },
        py::arg("requirements_path"));
    core::def_coroutine(
        m, "install_package_list", [](py::object packages) { return install_package_list(std::move(packages)); },
        py::arg("packages"));
    m.def("uninstall_packages", &uninstall_packages, py::arg("requirements_path"));
}

}  // namespace velto::system
