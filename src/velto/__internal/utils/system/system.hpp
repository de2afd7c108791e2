// Declarations shared by the source files of the system module.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "velto/core.hpp"

namespace velto::system {

namespace py = pybind11;
namespace core = velto::core;

// The module's own __dict__ (set once at import).
core::ModuleState& state();

// A module-level function looked up afresh, as a global of the module would be.
py::object module_function(const char* name);

// Raises the OSError for errno `err` (with an optional file name).
[[noreturn]] void raise_os_error(int err);
[[noreturn]] void raise_os_error(int err, py::handle filename);
[[noreturn]] void raise_os_error(int err, py::handle filename, py::handle filename2);

// A value as one argument of a child process: os.fsencode(value).
std::string fs_bytes(py::handle value);

// ------------------------------------------------------- child processes --

struct ChildRun {
    int start_error = 0;   // errno of a failed start, else 0
    int exit_status = -1;  // exit code, or -signal when killed by a signal
    std::string output;    // standard output when captured
};

// Starts argv[0] (searched on PATH when it has no '/') without a shell,
// waits for it with the GIL released and returns how it went.  Standard
// input, output and error are inherited unless `capture_output` (standard
// output read into ChildRun::output, standard error dropped).  A signal that
// Python turns into an exception while waiting kills the child and raises.
ChildRun run_child(const std::vector<std::string>& argv, bool capture_output = false);

// The executable file a program name names, searched on PATH (or the host's
// default search path when PATH is unset) unless it has a folder part.
std::optional<std::string> find_program(const std::string& name);

// The interpreter's executable (sys.executable, read at each call).
std::string interpreter_path();

// --------------------------------------------------------------- GPUs --

// One line of the GPU query: its fields as text, read on demand.
struct GpuRecord {
    std::vector<std::string> fields;
};

// The machine's GPUs through the vendor's query program, or nullopt when
// the query cannot be made or fails.
std::optional<std::vector<GpuRecord>> query_gpus();

// ------------------------------------------------------------- bindings --

void bind_host(py::module_& m);
void bind_process(py::module_& m);
void bind_paths(py::module_& m);

}  // namespace velto::system
