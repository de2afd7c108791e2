// Declarations shared by the source files of the setup module.
#pragma once

#include <string>

#include "velto/core.hpp"

namespace velto::setup {

namespace py = pybind11;
namespace core = velto::core;

// Role bindings and settings are read from the module's __dict__ at every
// use (core::bound), so callers may rebind them.
using core::add_method;
using core::bound;
using core::info;
using core::success;
using core::fs_bytes;
using core::raise_error;
using core::raise_object;

// Refuses a value that would not stay one folder name inside the
// installed-algorithm tree: empty (unless `allow_empty`), ".", "..", or
// holding "/" or a NUL.  Raises ValueError before anything is created.
void check_folder_name(py::handle value, const char* what, bool allow_empty = false);

// Extracts the zip archive at `archive` into the folder `folder`, which is
// created by the extraction (archive.cpp).  Coroutine on the core's pool.
// Nothing is done when `folder` appears meanwhile (another installation
// published it whole).  Called with the installation's lock held: staging
// folders of earlier extractions of `folder` that are still there were
// left by a process that was killed, and are removed.
core::Coro extract_archive(py::object archive, py::object folder);

// The same extraction, left in its hidden folder beside `folder` (named as
// sweep_staging finds it): the coroutine returns that folder's path (bytes),
// which is the caller's to put in place or remove.  Whatever else ends it
// leaves no hidden folder.
core::Coro extract_archive_staged(py::object archive, py::object folder);

// Makes the gate that keeps fork() out of the extraction's libzip calls
// (core::ForkGate; archive.cpp).  At the module's import, GIL held.
void make_libzip_gate();

// Removes the staging folders (mkdtemp: "." + leaf + "." + six letters or
// digits) that `parent` holds for `leaf`.  Only with the item's
// installation lock held (archive.cpp).  Blocking.
void sweep_staging(const std::string& parent, const std::string& leaf);

// Removes a folder and everything in it, links not followed; nothing when
// it does not exist (archive.cpp).  Blocking.
void remove_tree(const std::string& path);

// The same on the core's pool, off the loop (a folder of many files, or of
// a large one, takes a while to go): the coroutine returns once the folder
// is gone, and a cancellation reaches the caller only then (archive.cpp).
core::Coro remove_tree_off_loop(std::string path);

// The module's own functions, called directly by their siblings (the
// installer, the steps); only outside services are read from the dict.
void assert_can_install_algorithm(py::object args);  // setup.cpp
// steps.cpp:
core::Coro install_algorithm_code(py::object algorithm_data, py::object remote, py::object retry);
bool needs_algorithm_container_image_download(py::object image_file_path, py::object image_size);
core::Coro download_algorithm_container_image_if_needed(py::object algorithm_container_data, py::object remote,
                                                        py::object retry);
bool algorithm_already_installed(py::object algorithm_image_name);
core::Coro load_algorithm_container_image(py::object algorithm_container_data, py::object remote, py::object retry);
core::Coro download_weight_file(py::object algorithm_version_path_name, py::object algorithm_data,
                                py::object dataset_name, py::object remote, py::object retry, py::object tag,
                                py::object project_key, py::object is_zip);
core::Coro install_algorithm_weights(py::object algorithm_version, py::object weights, py::object algorithm_data,
                                     py::object remote, py::object retry, py::object zip_weights);

// Registers the installation steps (steps.cpp).
void bind_steps(py::module_& m);

}  // namespace velto::setup
