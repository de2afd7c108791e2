// Shared pieces of the http module: its state, its error, libcurl helpers
// and the byte progress bar of the downloads.
#pragma once

#include "velto/core/curl.hpp"

#include <chrono>
#include <optional>
#include <string>

#include "velto/core.hpp"

namespace velto::http {

namespace py = pybind11;
namespace core = velto::core;

inline constexpr const char* kConnectionError =
    "connection error. Please check your internet connection and try again";

// The error class created at import (role bindings and settings are read
// from the module's dict at each use, through core::bound).
struct Module {
    PyObject* connection_exception = nullptr;
};
Module& module();

[[noreturn]] void raise_connection_error();
using core::raise_error;

// ValueError for a URL with a NUL byte: cut short there, the address
// would name another resource.
inline void check_url(const std::string& url) {
    if (url.find('\0') != std::string::npos) raise_error(PyExc_ValueError, "URL can't contain a NUL character");
}

// bool(value); an error of its __bool__ is raised.
using core::truthy;

// True for the libcurl results that mean "the server could not be reached
// or the exchange broke off"; false for mistakes of the request itself.
bool is_transport_error(CURLcode code);

// Wall-clock time in seconds.
double wall_time();

// A console bar counting bytes (unit "B", sizes stepping by 1024), drawn on
// sys.stdout and as wide as the terminal.  Redrawn at most ten times a
// second; close() draws the final state and ends the line.  A bar that is
// dropped without close() stays on the screen where it stopped.
class ByteBar {
public:
    ByteBar(std::optional<long long> total, bool ascii);
    void set_counter(long long n) { n_ = n; }   // no redraw
    void update(long long count);
    void close();
    bool closed() const { return closed_; }

private:
    void draw(bool force);
    std::string line(int width) const;

    std::optional<long long> total_;
    bool ascii_;
    long long n_ = 0;
    long long start_n_ = 0;
    double start_ = 0;
    double last_draw_ = 0;
    std::size_t last_len_ = 0;
    bool closed_ = false;
};

// Looks up what the bar needs (module import).
void init_bar();

// Writes all of `data` to `fd`, going on after a write that a signal cut
// short; an error raises OSError.
void write_all(int fd, const std::string& data);

// Registers the resumable download (download.cpp) and the file-sharing
// download (sharing.cpp), each with its settings.
void bind_downloads(py::module_& m);
void bind_file_sharing_download(py::module_& m);

}  // namespace velto::http
