// A child process run to its end off the loop: argument vector (no shell),
// both output pipes drained, the child killed and reaped when the token is
// cancelled.  Blocking; called on the core's pool without the GIL.
#pragma once

#include <string>
#include <vector>

#include "velto/core/pool.hpp"

namespace velto::image {

struct ProcessOptions {
    bool capture_out = true;  // standard output kept in ProcessResult::out
    bool capture_err = true;  // standard error kept in ProcessResult::err
};

struct ProcessResult {
    int start_error = 0;    // errno of a failed start, else 0
    int exit_status = -1;   // exit code, or -signal when killed by a signal
    std::string out, err;   // what the child wrote, when captured
    bool cancelled = false; // the token was cancelled: the child was killed
};

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& opts,
                          const core::CancelToken* cancel);

}  // namespace velto::image
