// The installation steps: the algorithm's code archive, its container image
// file and image load, and its weight files with their dataset
// configuration.  Each step is a coroutine on the installer's task.  The
// outside services (io, http, log, ...) are read from the module's __dict__
// at each use; the module's own steps call each other directly.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>
#include <utility>

#include "setup.hpp"

namespace velto::setup {

namespace {

template <class... Parts>
py::object join(const Parts&... parts) {
    return bound("system").attr("join_paths")(parts...);
}

template <class... Parts>
py::str concat(const Parts&... parts) {
    py::list items;
    (items.append(py::str(py::object(parts))), ...);
    return py::str("").attr("join")(items);
}

// Awaitable status report through a RemoteCallbacks: the word, then the
// remote's channel name.
py::object send_status(py::handle remote, const char* status) {
    return remote["send_status"](core::word(status, "connector_constants"), remote["channel_name"]);
}

bool given(py::handle remote) { return !remote.is_none() && core::truthy(remote); }

// One installation of an item (an algorithm's code, one weight) at a time,
// across processes: an advisory lock (core::FileLock) on a hidden lock file
// beside the item, held from the test whether the item is installed to its
// publishing.  The holder removes the file as it lets go; a waiter that
// then finds its lock on a removed file opens the path anew.
class InstallLock {
public:
    explicit InstallLock(std::string path) : lock_(std::make_shared<core::FileLock>(std::move(path), O_NOFOLLOW)) {}
    InstallLock(const InstallLock&) = delete;
    InstallLock& operator=(const InstallLock&) = delete;
    ~InstallLock() { release(); }

    // Waits on the loop (so a cancellation still lands meanwhile) until the
    // lock is held; `folder` names the error.
    core::Coro take(py::object folder) { return core::take_lock(lock_, std::move(folder)); }
    void release() { lock_->release(core::FileLock::Remove::always); }

private:
    std::shared_ptr<core::FileLock> lock_;
};

// A zipped weight's staging folder (extract_archive_staged): the extracted
// weight until it is published, the previous copy once it has changed
// places with the weight folder.  The installation removes it off the loop
// and awaits that (remove_tree_off_loop); one still held when the
// installation's frame goes is handed to the pool, never removed on the
// loop.
struct StagingFolder {
    std::string path;
    StagingFolder() = default;
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;
    ~StagingFolder() {
        if (path.empty()) return;
        try {
            core::submit([path = std::move(path)] { remove_tree(path); });
        } catch (...) {
            // No thread to remove it: the next installation sweeps it up.
        }
    }
};

// The hidden file ".<leaf><suffix>" in `folder` (paths as bytes): the
// installation's own lock or partial download beside the item it serves.
std::string hidden(const std::string& folder, const std::string& leaf, const char* suffix) {
    std::string path = folder;
    if (!path.empty() && path.back() != '/') path += '/';
    return path + "." + leaf + suffix;
}

}  // namespace

// ------------------------------------------------------------------- code --

core::Coro install_algorithm_code(py::object algorithm_data, py::object remote, py::object retry) {
    py::object algorithm_name = algorithm_data.attr("algorithm_name");
    check_folder_name(algorithm_name, "algorithm name");
    py::object installation_path = algorithm_data.attr("get_installation_path")();
    bound("io_operations").attr("create_folder_if_it_doesnt_exist")(installation_path);
    py::object zip_path = join(installation_path, py::str("code.zip"));
    py::object code_folder_name = bound("config").attr("algorithm_code_folder_name");
    py::object code_path = join(installation_path, code_folder_name);

    // A second installation waits here, then finds the code installed.
    InstallLock lock(hidden(fs_bytes(installation_path), fs_bytes(code_folder_name), ".lock"));
    {
        core::Coro taking = lock.take(installation_path);
        co_await std::move(taking);
    }
    if (!core::truthy(bound("io_info").attr("folder_exists")(code_path))) {
        if (!remote.is_none()) {
            py::object pending = send_status(remote, "INSTALLING_ALGORITHM");
            co_await pending;
        }
        info(concat(py::str("downloading "), algorithm_name, py::str(" code:")));
        {
            py::object download = bound("http").attr("download_file_from_url");
            py::object pending = download(algorithm_data.attr("code_zip_url"), zip_path, remote, retry);
            co_await pending;
        }
        info(concat(py::str("extracting "), algorithm_name, py::str(" code...")));
        {
            core::Coro extraction = extract_archive(zip_path, code_path);
            co_await std::move(extraction);
        }
        bound("io_operations").attr("remove_file")(zip_path);
    }
    lock.release();
    if (!remote.is_none()) {
        py::object pending = send_status(remote, "ALGORITHM_INSTALLED");
        co_await pending;
    }
    co_return py::none();
}

// ------------------------------------------------------ container image --

bool needs_algorithm_container_image_download(py::object image_file_path, py::object image_size) {
    return !core::truthy(bound("io_info").attr("file_download_completed")(image_file_path, image_size));
}

core::Coro download_algorithm_container_image_if_needed(py::object algorithm_container_data, py::object remote,
                                                        py::object retry) {
    py::object algorithm_name = algorithm_container_data.attr("algorithm_name");
    py::object image_size = algorithm_container_data.attr("image_size");
    py::object image_file_url = algorithm_container_data.attr("image_file_url");
    check_folder_name(algorithm_name, "algorithm name");
    py::object installation_path = algorithm_container_data.attr("get_installation_path")();
    py::object image_file_path = join(installation_path, concat(algorithm_name, py::str(".img")));
    bound("io_operations").attr("create_folder_if_it_doesnt_exist")(installation_path);

    if (needs_algorithm_container_image_download(image_file_path, image_size)) {
        if (given(remote)) {
            py::object pending = send_status(remote, "DOWNLOADING_ALGORITHM");
            co_await pending;
        }
        info(concat(py::str("downloading "), algorithm_name, py::str(":")));
        {
            py::object download = bound("http").attr("download_file_from_url");
            py::object pending =
                download(image_file_url, image_file_path, remote, retry, py::arg("known_file_size") = image_size);
            co_await pending;
        }
        success(concat(algorithm_name, py::str(" downloaded successfully")));
        if (given(remote)) {
            py::object pending = send_status(remote, "ALGORITHM_DOWNLOADED");
            co_await pending;
        }
    }
    co_return image_file_path;
}

bool algorithm_already_installed(py::object algorithm_image_name) {
    return core::truthy(bound("docker_image").attr("exists")(algorithm_image_name));
}

core::Coro load_algorithm_container_image(py::object algorithm_container_data, py::object remote, py::object retry) {
    py::object algorithm_name = algorithm_container_data.attr("algorithm_name");
    core::Coro download = download_algorithm_container_image_if_needed(algorithm_container_data, remote, retry);
    py::object image_file_path = co_await std::move(download);
    py::object spinner = bound("log").attr("OSSafeSpinner")(
        py::arg("text") = concat(py::str("installing "), algorithm_name, py::str(" (this may take a few minutes)")),
        py::arg("success_text") = concat(algorithm_name, py::str(" installed successfully")),
        py::arg("color") = "green");
    spinner.attr("start")();

    bool spinning = true;
    try {
        if (!remote.is_none()) {
            py::object pending = send_status(remote, "INSTALLING_ALGORITHM");
            co_await pending;
        }
        {
            py::object pending = bound("docker_image").attr("load")(image_file_path);
            co_await pending;
        }
        spinning = false;
        spinner.attr("ok")();
        bound("io_operations").attr("remove_file")(image_file_path);
        if (!remote.is_none()) {
            py::object pending = send_status(remote, "ALGORITHM_INSTALLED");
            co_await pending;
        }
    } catch (py::error_already_set&) {
        // The image errors, and any other error or a cancellation: the
        // spinner does not go on drawing after the load has ended.
        if (spinning) {
            try {
                spinner.attr("stop")();
            } catch (py::error_already_set&) {
            }
        }
        throw;
    }
    co_return py::none();
}

// ---------------------------------------------------------------- weights --

namespace {

// Where one weight goes.  The items of the installed-algorithm tree are
// joined with the bound `join_paths`: the io and http bindings receive
// them.  The installation's own hidden files sit beside the weight file, or
// beside the weight folder of a zipped weight, and are built here.
struct WeightPaths {
    py::object weight_folder;   // training / dataset / experiment [/ weight type, zipped]
    py::object weight_file;     // weight folder / weight type + extension (the archive, zipped)
    py::object dataset_folder;  // subfield datasets / dataset / "formats" / label-format folder
    py::object dataset_config;  // dataset folder / "configuration.yaml"
    py::object side_folder;     // the weight folder, or training / dataset / experiment when zipped
    std::string lock;           // side folder / ".<weight file or zipped weight folder>.lock"
    py::object partial;         // side folder / ".<weight file>.download": fetched there, moved once whole
};

WeightPaths weight_paths(py::handle algorithm_data, const py::object& version, const py::object& dataset_name,
                         const py::object& experiment_name, const py::object& weight_type, bool is_zip) {
    WeightPaths p;
    py::object installation_path = algorithm_data.attr("get_installation_path")();
    py::object training_path = join(installation_path, py::str("versions"), version, py::str("training"));
    py::object experiment_folder = join(training_path, dataset_name, experiment_name);
    p.weight_folder = is_zip ? join(experiment_folder, weight_type) : experiment_folder;
    py::object config = bound("config");
    py::object datasets_path = algorithm_data.attr("get_subfield_datasets_path")();
    p.dataset_folder = join(datasets_path, dataset_name, py::str("formats"), config.attr("dataset_format_path_name"));
    p.dataset_config = join(p.dataset_folder, py::str("configuration.yaml"));
    py::object extension = is_zip ? py::object(py::str(".zip")) : py::object(config.attr("weights_extension"));
    py::object file_name = concat(weight_type, extension);
    p.weight_file = join(p.weight_folder, file_name);

    p.side_folder = is_zip ? experiment_folder : p.weight_folder;
    std::string side = fs_bytes(p.side_folder);
    p.lock = hidden(side, fs_bytes(is_zip ? weight_type : file_name), ".lock");
    p.partial = core::fs_text(hidden(side, fs_bytes(file_name), ".download"));
    return p;
}

void remove_if_present(py::handle path) {
    std::string p = fs_bytes(path);
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) core::raise_os_error(errno, path);
}

void move_into_place(py::handle from, py::handle to) {
    std::string a = fs_bytes(from), b = fs_bytes(to);
    if (::rename(a.c_str(), b.c_str()) != 0) core::raise_os_error(errno, from, to);
}

long long file_size(py::handle path) {
    struct stat st;
    std::string p = fs_bytes(path);
    if (::stat(p.c_str(), &st) != 0) core::raise_os_error(errno, path);
    return static_cast<long long>(st.st_size);
}

// A tag's experiment name and weight type; ValueError unless it is exactly
// two parts joined by ":".
std::pair<py::object, py::object> split_tag(const py::object& tag) {
    py::list parts = tag.attr("split")(":");
    if (py::len(parts) != 2)
        raise_error(PyExc_ValueError, "invalid weights tag " + py::repr(tag).cast<std::string>() +
                                          ": expected an experiment name and a weight type joined by \":\"");
    return {parts[0], parts[1]};
}

// A cut download is never taken as installed: the partial file goes unless
// it has the record's size (when the record gives one).
void check_download_size(const py::object& partial_path, const py::object& size, const py::object& weights_label) {
    if (size.is_none()) return;
    long long expected = size.cast<long long>();
    long long got = file_size(partial_path);
    if (got == expected) return;
    remove_if_present(partial_path);
    raise_error(PyExc_OSError, core::str(weights_label) + " weights download holds " + std::to_string(got) +
                                   " bytes instead of " + std::to_string(expected));
}

// The dataset's configuration.yaml, written whole.
void write_dataset_configuration(const WeightPaths& paths, const py::object& dataset_name, const py::object& classes,
                                 const py::object& io_operations) {
    if (core::truthy(bound("io_info").attr("file_exists")(paths.dataset_config)))
        io_operations.attr("remove_file")(paths.dataset_config);
    py::dict configuration;
    configuration["name"] = dataset_name;
    configuration["classes"] = classes;
    io_operations.attr("save_data_to_yaml_file")(paths.dataset_config, configuration);
}

// Puts the whole weight at its final place: the staging folder of a zipped
// weight changes places with the weight folder (whose earlier contents, or
// the empty folder made before, go with the staging folder); a plain weight
// file is moved there.
void publish_weight(const StagingFolder& staging, const WeightPaths& paths, bool is_zip) {
    if (!is_zip) return move_into_place(paths.partial, paths.weight_file);
    std::string target = fs_bytes(paths.weight_folder);
    if (::renameat2(AT_FDCWD, staging.path.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0 &&
        ::renameat2(AT_FDCWD, staging.path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        int err = errno;
        core::raise_os_error(err, paths.weight_folder);
    }
}

// Downloads the weight that `weight_data` describes to its hidden file
// `partial`, afresh (a partial file of an earlier installation goes first);
// one that ends with another size than the record's goes too, and fails.
core::Coro fetch_weight(py::object weight_data, py::object partial, py::object label, py::object remote,
                        py::object retry) {
    py::object size = weight_data.attr("size");
    remove_if_present(partial);
    {
        py::object download = bound("http").attr("download_file_from_url");
        py::object pending =
            download(weight_data.attr("file_url"), partial, remote, retry, py::arg("known_file_size") = size);
        co_await pending;
    }
    check_download_size(partial, size, label);
    co_return py::none();
}

// Deletes a file on the core's pool, off the loop: just after a large
// weight was extracted, the file system's journal is busy with it, and
// even the unlink of a small archive may wait for it for a third of a
// second.  OSError as os.remove raises it; a cancellation comes once the
// file is gone.
core::Coro remove_file_off_loop(py::object path) {
    std::string file = fs_bytes(path);
    auto removal = [file](const core::CancelToken&) { return ::unlink(file.c_str()) == 0 ? 0 : errno; };
    auto outcome = [file](int& err) -> py::object {
        if (err != 0) core::raise_os_error(err, core::fs_text(file));
        return py::none();
    };
    py::object removed = core::run_blocking<int, core::Cancel::Joined>(std::move(removal), std::move(outcome));
    co_await removed;
    co_return py::none();
}

// A zipped weight's archive, extracted off the loop into a staging folder
// beside the weight folder; the coroutine returns that folder's path
// (bytes), the caller's to publish and remove.  The archive goes either way
// (a failed one is fetched again by the next installation), off the loop
// once extracted.
core::Coro extract_zipped_weight(py::object archive, py::object weight_folder) {
    StagingFolder staging;
    try {
        core::Coro extraction = extract_archive_staged(archive, weight_folder);
        staging.path = (co_await std::move(extraction)).cast<std::string>();
    } catch (py::error_already_set&) {
        remove_if_present(archive);
        throw;
    }
    {
        core::Coro removal = remove_file_off_loop(archive);
        co_await std::move(removal);
    }
    co_return py::bytes(std::exchange(staging.path, std::string()));
}

// Describes the weight (its dataset configuration) and puts it in place.
// The staging folder of a zipped weight goes off the loop either way: once
// published it holds the previous copy (the whole earlier weight, many
// files or a large one), else the weight that was not published.
core::Coro describe_and_publish(WeightPaths paths, py::object dataset_name, py::object classes,
                                std::string staging_path, bool is_zip) {
    StagingFolder staging;
    staging.path = std::move(staging_path);
    std::exception_ptr failure;
    try {
        write_dataset_configuration(paths, dataset_name, classes, bound("io_operations"));
        publish_weight(staging, paths, is_zip);
    } catch (std::exception&) {  // py::error_already_set among them
        failure = std::current_exception();
    }
    if (!staging.path.empty()) {
        core::Coro removal = remove_tree_off_loop(std::exchange(staging.path, std::string()));
        co_await std::move(removal);
    }
    if (failure) std::rethrow_exception(failure);
    co_return py::none();
}

}  // namespace

core::Coro download_weight_file(py::object algorithm_version_path_name, py::object algorithm_data,
                                py::object dataset_name, py::object remote, py::object retry, py::object tag,
                                py::object project_key, py::object is_zip_arg) {
    std::pair<py::object, py::object> tag_parts = split_tag(tag);
    py::object experiment_name = tag_parts.first;
    py::object weight_type = tag_parts.second;
    const bool is_zip = core::truthy(is_zip_arg);

    py::object algorithm_name = algorithm_data.attr("algorithm_name");
    check_folder_name(algorithm_name, "algorithm name");
    check_folder_name(algorithm_version_path_name, "version", true);
    check_folder_name(dataset_name, "dataset name");
    check_folder_name(experiment_name, "experiment name");
    check_folder_name(weight_type, "weight type");
    const WeightPaths paths =
        weight_paths(algorithm_data, algorithm_version_path_name, dataset_name, experiment_name, weight_type, is_zip);

    py::object io_operations = bound("io_operations");
    io_operations.attr("create_folder_if_it_doesnt_exist")(paths.dataset_folder);
    io_operations.attr("create_folder_if_it_doesnt_exist")(paths.weight_folder);

    // One installation of this weight at a time (in this process or
    // another).
    InstallLock lock(paths.lock);
    {
        core::Coro taking = lock.take(paths.side_folder);
        co_await std::move(taking);
    }
    if (core::truthy(bound("io_info").attr("file_exists")(paths.weight_file))) co_return py::none();

    py::object weight_data = bound("algorithm_connector").attr("get_weight_data")(
        algorithm_name, algorithm_version_path_name, dataset_name, experiment_name, weight_type, project_key);
    info(concat(py::str("downloading "), dataset_name, py::str(" weights for the "), algorithm_version_path_name,
                 py::str(" version of "), algorithm_name, py::str(":")));

    bool interrupted = false;
    try {
        if (given(remote)) {
            py::object pending = send_status(remote, "DOWNLOADING_WEIGHTS");
            co_await pending;
        }
        // Fetched under a hidden name.  A zipped weight is extracted into a
        // folder of its own, which takes the weight folder's place once whole;
        // a plain one is moved into place once the configuration is written.
        // So nothing stands at the weight's final place before the weight is
        // whole and described.
        {
            core::Coro fetching =
                fetch_weight(weight_data, paths.partial, concat(dataset_name, py::str(" "), tag), remote, retry);
            co_await std::move(fetching);
        }
        std::string staging;
        if (is_zip) {
            core::Coro extraction = extract_zipped_weight(paths.partial, paths.weight_folder);
            staging = (co_await std::move(extraction)).cast<std::string>();
        }
        {
            core::Coro publishing =
                describe_and_publish(paths, dataset_name, weight_data.attr("classes"), std::move(staging), is_zip);
            co_await std::move(publishing);
        }
        success(concat(dataset_name, py::str(" "), tag, py::str(" weights downloaded successfully")));
        if (given(remote)) {
            py::object pending = send_status(remote, "WEIGHTS_DOWNLOADED");
            co_await pending;
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) throw;
        interrupted = true;
    }
    if (interrupted) info(concat(dataset_name, py::str(" "), tag, py::str(" weights download cancelled")));
    co_return py::none();
}

core::Coro install_algorithm_weights(py::object algorithm_version, py::object weights, py::object algorithm_data,
                                     py::object remote, py::object retry, py::object zip_weights) {
    py::object account = bound("accounts_persistance").attr("get")();
    py::object project_key = account.is_none() ? py::object(py::none()) : py::object(account.attr("project_key"));
    for (py::handle weight : weights) {
        if (!core::truthy(weight)) continue;
        py::list parts = weight.attr("split")(":");
        py::object tag = py::str("default:best");
        std::size_t count = py::len(parts);
        py::object dataset_name = parts[0];
        if (count == 2) {
            tag = concat(parts[1], py::str(":best"));
        } else if (count == 3) {
            tag = concat(parts[1], py::str(":"), parts[2]);
        } else if (count > 3) {
            raise_error(PyExc_ValueError, "invalid weights " + py::repr(weight).cast<std::string>() +
                                              ": expected a dataset name, optionally followed by \":\" and an "
                                              "experiment name, optionally followed by \":\" and a weight type");
        }
        {
            core::Coro download = download_weight_file(algorithm_version, algorithm_data, dataset_name, remote, retry,
                                                       tag, project_key, zip_weights);
            co_await std::move(download);
        }
    }
    co_return py::none();
}

void bind_steps(py::module_& m) {
    core::def_coroutine(
        m, "install_algorithm_code",
        [](py::object algorithm_data, py::object remote, py::object retry) {
            return install_algorithm_code(std::move(algorithm_data), std::move(remote), std::move(retry));
        },
        py::arg("algorithm_data"), py::arg("remote"), py::arg("retry"));
    m.def("needs_algorithm_container_image_download", &needs_algorithm_container_image_download,
          py::arg("image_file_path"), py::arg("image_size"));
    core::def_coroutine(
        m, "download_algorithm_container_image_if_needed",
        [](py::object algorithm_container_data, py::object remote, py::object retry) {
            return download_algorithm_container_image_if_needed(std::move(algorithm_container_data), std::move(remote),
                                                                std::move(retry));
        },
        py::arg("algorithm_container_data"), py::arg("remote"), py::arg("retry"));
    m.def("algorithm_already_installed", &algorithm_already_installed, py::arg("algorithm_image_name"));
    core::def_coroutine(
        m, "load_algorithm_container_image",
        [](py::object algorithm_container_data, py::object remote, py::object retry) {
            return load_algorithm_container_image(std::move(algorithm_container_data), std::move(remote),
                                                  std::move(retry));
        },
        py::arg("algorithm_container_data"), py::arg("remote"), py::arg("retry"));
    core::def_coroutine(
        m, "download_weight_file",
        [](py::object algorithm_version_path_name, py::object algorithm_data, py::object dataset_name,
           py::object remote, py::object retry, py::object tag, py::object project_key, py::object is_zip) {
            return download_weight_file(std::move(algorithm_version_path_name), std::move(algorithm_data),
                                        std::move(dataset_name), std::move(remote), std::move(retry), std::move(tag),
                                        std::move(project_key), std::move(is_zip));
        },
        py::arg("algorithm_version_path_name"), py::arg("algorithm_data"), py::arg("dataset_name"), py::arg("remote"),
        py::arg("retry"), py::arg("tag") = "default:best", py::arg("project_key") = py::none(),
        py::arg("is_zip") = false);
    core::def_coroutine(
        m, "install_algorithm_weights",
        [](py::object algorithm_version, py::object weights, py::object algorithm_data, py::object remote,
           py::object retry, py::object zip_weights) {
            return install_algorithm_weights(std::move(algorithm_version), std::move(weights),
                                             std::move(algorithm_data), std::move(remote), std::move(retry),
                                             std::move(zip_weights));
        },
        py::arg("algorithm_version"), py::arg("weights"), py::arg("algorithm_data"), py::arg("remote"),
        py::arg("retry"), py::arg("zip_weights"));
}

}  // namespace velto::setup
