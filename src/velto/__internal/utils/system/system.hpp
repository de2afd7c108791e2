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

// The module's settings and its functions that callers may rebind are
// read from its __dict__ at each use (core::bound), as Python globals.
using core::bound;

using core::fs_bytes;
using core::raise_os_error;

// ------------------------------------------------------- child processes --

// Runs argv (argv[0] searched on PATH unless it has a '/') without a shell,
// with the GIL released, and returns how it went.  Standard input, output
// and error are inherited unless `capture_output` (standard output read
// into the result's `out`, standard error dropped).  A signal that Python
// turns into an exception while waiting kills the child and raises.
core::ProcessResult run_child(const std::vector<std::string>& argv, bool capture_output = false);

using core::find_program;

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
