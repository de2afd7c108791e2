// ObjectDetectionInferenceSession: installs, loads and serves an algorithm for
// the platform, reports every step, and serves image download and detection
// commands one at a time.
#include <optional>
#include <string>

#include "machines.hpp"

namespace velto::machines {

namespace {

using core::truthy;

constexpr double kInstallPollInterval = 1.0;
constexpr double kWorkerPause = 0.01;

// Set by stop, read by start: a stop that came while start was suspended
// ends start at its next step.
constexpr const char* kStopped = "_ObjectDetectionInferenceSession__stopped";

bool stopped(py::handle self) { return truthy(py::getattr(self, kStopped, py::bool_(false))); }

// The installer while start waits for it; whichever of start and stop finds
// it first cancels it, so the installation is cancelled once.
constexpr const char* kInstaller = "_ObjectDetectionInferenceSession__installer";

py::object take_installer(py::handle self) {
    py::object installer = py::getattr(self, kInstaller, py::none());
    if (!installer.is_none()) py::delattr(self, kInstaller);
    return installer;
}

py::object method(py::handle self, const char* name) { return self.attr(name); }

void finish_init(py::handle self) {
    self.attr("tasks") = py::list();
    self.attr("images") = py::dict();
    self.attr("installing") = false;
    self.attr("running") = false;
    self.attr("status") = py::none();
    self.attr("command_prefix") = session_prefixed(word("OBJECT_DETECTION"), word("INFERENCE_SESSION"));
    self.attr(kStopped) = false;
}

// ------------------------------------------------------- status reports --

core::Coro update_session_status(py::object self, py::object status) {
    std::string url = api_base_url() + "/projects/" + core::str(self.attr("project_id")) + "/inference/sessions/" +
                      core::str(self.attr("key")) + "/status/set/";
    py::dict data;
    data["status"] = status;
    post_with_retry(url, data);
    co_return py::none();
}

py::object post_status(py::handle self, const char* status) {
    return method(self, "_ObjectDetectionInferenceSession__update_session_status")(py::str(status));
}

core::Coro send_status(py::object self, py::object status, py::object channel_name) {
    self.attr("status") = status;
    py::object prefixed = self.attr("get_prefixed_command")(status);
    co_await self.attr("session_send_status")(word("OBJECT_DETECTION"), word("INFERENCE_SESSION"), prefixed,
                                              "channel_name"_a = channel_name);
    co_return py::none();
}

core::Coro send_download_progress(py::object self, py::object content, py::object channel_name) {
    co_await self.attr("session_send_download_progress")(word("OBJECT_DETECTION"), word("INFERENCE_SESSION"), content,
                                                         "channel_name"_a = channel_name);
    co_return py::none();
}

core::Coro send_response(py::object self, py::object response_type, py::object content, py::object channel_name) {
    py::object prefixed = self.attr("get_prefixed_command")(response_type);
    co_await self.attr("session_send_response")(word("OBJECT_DETECTION"), word("INFERENCE_SESSION"), prefixed, content,
                                                channel_name);
    co_return py::none();
}

py::object get_prefixed_command(py::handle self, py::handle command) {
    return session_prefixed(self.attr("command_prefix"), command);
}

py::object say(py::handle self, const char* status_word, py::handle channel_name) {
    return method(self, "send_status")(word(status_word), channel_name);
}

// ------------------------------------------------------------------ start --

core::Coro start(py::object self, py::object channel_name) {
    std::optional<py::object> failure;
    try {
        // A STOP served before this task first ran has ended the session.
        if (stopped(self)) co_return py::none();
        co_await post_status(self, "STARTING");
        py::object args = self.attr("session_args");
        py::object algorithm_name = args["algorithm"]["path_name"];
        py::object version = args["algorithm"]["version_path_name"];
        py::object weights = args["weights"];
        py::object device = args["device"];
        self.attr("client") = bound("Client")("remote"_a = true);

        py::dict installation_args;
        installation_args["algorithm_name"] = algorithm_name;
        installation_args["version"] = version;
        py::list weight_list;
        weight_list.append(weights);
        installation_args["weights"] = weight_list;
        py::dict remote;
        remote["send_status"] = self.attr("send_status");
        remote["send_download_progress"] = self.attr("send_download_progress");
        remote["send_error"] = self.attr("send_error");
        remote["channel_name"] = channel_name;
        py::object installer =
            bound("algorithm_setup").attr("AlgorithmInstaller")(installation_args, "remote"_a = remote, "retry"_a = true);
        co_await installer.attr("install")();
        self.attr(kInstaller) = installer;
        self.attr("installing") = true;
        while (truthy(installer.attr("installing"))) {
            if (!truthy(self.attr("installing"))) {
                // stopped: the installation ends (stop has cancelled it
                // already when it found it), and with it start
                py::object not_cancelled = take_installer(self);
                if (!not_cancelled.is_none()) co_await not_cancelled.attr("cancel")();
                co_return py::none();
            }
            co_await pause(kInstallPollInterval);
        }
        take_installer(self);
        self.attr("installing") = false;
        // From here on a STOP served while start waits on a send ends start
        // there: the session it stopped must not come to life again.
        if (stopped(self)) co_return py::none();

        co_await say(self, "LOADING_ALGORITHM", channel_name);
        if (stopped(self)) co_return py::none();
        self.attr("algorithm") = self.attr("client").attr("get")(algorithm_name, "version"_a = version);
        co_await say(self, "ALGORITHM_LOADED", channel_name);
        if (stopped(self)) co_return py::none();
        co_await say(self, "LOADING_WEIGHTS", channel_name);
        if (stopped(self)) co_return py::none();
        py::str parsed_device(device.equal(py::str("gpu")) ? "cuda" : "cpu");
        bool raw_code = truthy(bound("system").attr("is_using_raw_code")());
        if (raw_code) info(py::str("loading " + core::str(weights) + " weights..."));
        self.attr("algorithm").attr("load_weights")(weights, "device"_a = parsed_device);
        raw_code = truthy(bound("system").attr("is_using_raw_code")());
        if (raw_code) info(py::str(core::str(weights) + " weights loaded successfully"));
        co_await say(self, "WEIGHTS_LOADED", channel_name);
        if (stopped(self)) co_return py::none();
        if (device.equal(py::str("cpu"))) {
            co_await say(self, "SENDING_ALGORITHM_TO_CPU", channel_name);
            if (stopped(self)) co_return py::none();
            self.attr("algorithm").attr("to_cpu")();
            co_await say(self, "ALGORITHM_SENT_TO_CPU", channel_name);
            if (stopped(self)) co_return py::none();
        } else if (device.equal(py::str("gpu"))) {
            co_await say(self, "SENDING_ALGORITHM_TO_GPU", channel_name);
            if (stopped(self)) co_return py::none();
            self.attr("algorithm").attr("to_gpu")();
            co_await say(self, "ALGORITHM_SENT_TO_GPU", channel_name);
            if (stopped(self)) co_return py::none();
        }
        self.attr("running") = true;
        self.attr("create_task")(self.attr("execute_commands")());
        co_await post_status(self, "RUNNING");
        co_await self.attr("session_started_callback")(word("OBJECT_DETECTION"), word("INFERENCE_SESSION"),
                                                       "channel_name"_a = channel_name);
        co_await say(self, "READY", channel_name);
        if (stopped(self)) co_return py::none();
        if (truthy(bound("system").attr("is_using_raw_code")())) info(py::str(core::str(algorithm_name) + " ready"));
    } catch (py::error_already_set& e) {
        if (!is_error(e)) throw;
        failure = py::reinterpret_borrow<py::object>(e.value());
    }
    if (failure) {
        py::object error = *failure;
        dated_error(error);
        co_await post_status(self, "ERROR");
        co_await self.attr("send_error")(py::str(error), channel_name);
    }
    co_return py::none();
}

// ------------------------------------------------------- command worker --

core::Coro execute(py::object self, py::object command, py::object args, py::object channel_name) {
    py::dict record;
    record["command"] = command;
    record["args"] = args;
    record["channel_name"] = channel_name;
    self.attr("tasks").attr("append")(record);
    co_await method(self, "send_status")(word("QUEUED"), channel_name);
    co_return py::none();
}

// Deletes an image object; its file goes with it.
void delete_image(py::handle image) {
    try {
        image.attr("delete")();
    } catch (py::error_already_set& e) {
        if (!is_error(e)) throw;
        dated_error(py::str(e.value()));
    }
}

// Deletes every image still held (the worker has ended).
void drop_images(py::handle self) {
    py::object images = py::getattr(self, "images", py::none());
    if (images.is_none()) return;
    py::list held = images.attr("values")();
    images.attr("clear")();
    for (py::handle image : held) delete_image(image);
}

// Takes the channel's image out and deletes it, if it is `unless` not.
void drop_image(py::handle self, py::handle channel_name, py::handle unless) {
    py::object images = self.attr("images");
    py::object image = images.attr("get")(channel_name);
    if (image.is_none() || image.is(unless)) return;
    images.attr("pop")(channel_name);
    delete_image(image);
}

core::Coro download_image(py::object self, py::object args, py::object channel_name) {
    py::object image_url = args["image_url"];
    py::object images = self.attr("images");
    py::object earlier = images.attr("get")(channel_name);
    images[channel_name] = bound("URLImage")(image_url);
    if (!earlier.is_none()) delete_image(earlier);  // replaced
    co_await images[channel_name].attr("download")("retry"_a = true);
    co_await method(self, "send_status")(word("IMAGE_DOWNLOADED"), channel_name);
    co_return py::none();
}

core::Coro detect_image(py::object self, py::object, py::object channel_name) {
    py::object images = self.attr("images");
    if (!images.contains(channel_name))
        throw py::value_error("no image was downloaded on this channel: send DOWNLOAD_IMAGE before DETECT_IMAGE.");
    py::object image;
    if (truthy(bound("system").attr("is_using_raw_code")())) {
        image = co_await images[channel_name].attr("load")();
    } else {
        image = images[channel_name];
    }
    py::object detections = self.attr("algorithm").attr("detect")(image);
    co_await method(self, "send_response")(word("IMAGE_DETECTED"), detections, channel_name);
    images = self.attr("images");
    images[channel_name].attr("delete")();
    images.attr("pop")(channel_name);
    co_return py::none();
}

core::Coro serve_commands(py::object self) {
    while (truthy(self.attr("running"))) {
        py::list tasks = self.attr("tasks");
        if (py::len(tasks) > 0) {
            py::object record = tasks.attr("pop")(0);
            py::object command = record["command"];
            py::object args = record["args"];
            py::object channel_name = record["channel_name"];
            std::optional<py::object> failure;
            // A failed command leaves no image of its own behind: one that
            // did not download or could not be detected is of no use.
            py::object kept = py::none();
            try {
                if (command.equal(word("DOWNLOAD_IMAGE"))) {
                    kept = self.attr("images").attr("get")(channel_name);
                    co_await method(self, "download_image")(args, channel_name);
                } else if (command.equal(word("DETECT_IMAGE"))) {
                    co_await method(self, "detect_image")(args, channel_name);
                }
            } catch (py::error_already_set& e) {
                if (!is_error(e)) throw;
                failure = py::reinterpret_borrow<py::object>(e.value());
            }
            if (failure) {
                // The command failed; the worker goes on with the next one.
                drop_image(self, channel_name, kept);
                py::str text(*failure);
                dated_error(text);
                co_await self.attr("send_error")(text, channel_name);
            }
        }
        co_await pause(kWorkerPause);
    }
    co_return py::none();
}

// The worker: serves the commands while the session runs; when it ends (or
// is cancelled) the images still held are deleted.
core::Coro execute_commands(py::object self) {
    try {
        co_await serve_commands(self).named("ObjectDetectionInferenceSession.serve_commands");
    } catch (...) {
        drop_images(self);
        throw;
    }
    drop_images(self);
    co_return py::none();
}

// ------------------------------------------------------- connected, stop --

core::Coro connected(py::object self) {
    if (truthy(self.attr("installing"))) {
        co_await post_status(self, "STARTING");
    } else if (truthy(self.attr("running"))) {
        co_await post_status(self, "RUNNING");
    } else {
        co_await post_status(self, "OFF");
    }
    co_return py::none();
}

core::Coro stop(py::object self, py::object channel_name) {
    self.attr(kStopped) = true;
    co_await post_status(self, "STOPPING");
    if (truthy(self.attr("installing"))) {
        // The installation is cancelled now (start, at its next poll, then
        // only returns): nothing of it may follow ENDED.
        self.attr("installing") = false;
        py::object installer = take_installer(self);
        if (!installer.is_none() && truthy(installer.attr("installing"))) co_await installer.attr("cancel")();
    } else {
        // Only what start created: a start that failed or is still loading
        // may have no algorithm or no algorithm client yet.
        py::object algorithm = py::getattr(self, "algorithm", py::none());
        if (!algorithm.is_none()) algorithm.attr("unload")();
        py::object client = py::getattr(self, "client", py::none());
        if (!client.is_none()) client.attr("close")();
    }
    self.attr("running") = false;
    co_await post_status(self, "OFF");
    co_await self.attr("session_stopped_callback")(word("OBJECT_DETECTION"), word("INFERENCE_SESSION"),
                                                   "channel_name"_a = channel_name);
    co_await method(self, "send_status")(word("ENDED"), "channel_name"_a = channel_name);
    co_return py::none();
}

}  // namespace

void bind_inference_session(py::module_& m) {
    py::object cls = plain_class("ObjectDetectionInferenceSession", m);
    SessionAttributes attributes = kSessionParameters;
    attributes[7] = "session_send_download_progress";
    attributes[8] = "session_send_metrics_update";
    attributes[9] = "session_send_response";
    add_session_init(cls, attributes, &finish_init);
    core::def_coroutine_method(
        cls, "detect_image",
        [](py::object self, py::object args, py::object channel_name) {
            return detect_image(self, args, channel_name);
        },
        py::arg("args"), py::arg("channel_name"));
    core::def_coroutine_method(
        cls, "download_image",
        [](py::object self, py::object args, py::object channel_name) {
            return download_image(self, args, channel_name);
        },
        py::arg("args"), py::arg("channel_name"));
    core::def_coroutine_method(
        cls, "execute",
        [](py::object self, py::object command, py::object args, py::object channel_name) {
            return execute(self, command, args, channel_name);
        },
        py::arg("command"), py::arg("args"), py::arg("channel_name"));
    core::def_coroutine_method(cls, "execute_commands", [](py::object self) {
        return execute_commands(self);
    });
    core::def_coroutine_method(cls, "connected", [](py::object self) { return connected(self); });
    core::def_coroutine_method(
        cls, "stop",
        [](py::object self, py::object channel_name) {
            return stop(self, channel_name);
        },
        py::arg("channel_name") = "");
    core::def_coroutine_method(
        cls, "_ObjectDetectionInferenceSession__update_session_status",
        [](py::object self, py::object status) {
            return update_session_status(self, status);
        },
        py::arg("status"));
    core::def_coroutine_method(
        cls, "send_status",
        [](py::object self, py::object status, py::object channel_name) {
            return send_status(self, status, channel_name);
        },
        py::arg("status"), py::arg("channel_name") = "");
    core::def_coroutine_method(
        cls, "send_download_progress",
        [](py::object self, py::object content, py::object channel_name) {
            return send_download_progress(self, content, channel_name);
        },
        py::arg("content"), py::arg("channel_name") = "");
    core::def_coroutine_method(
        cls, "send_response",
        [](py::object self, py::object response_type, py::object content, py::object channel_name) {
            return send_response(self, response_type, content, channel_name);
        },
        py::arg("response_type"), py::arg("content"), py::arg("channel_name") = "");
    add_method(cls, "get_prefixed_command", &get_prefixed_command, py::arg("command"));
    core::def_coroutine_method(
        cls, "start",
        [](py::object self, py::object channel_name) {
            return start(self, channel_name);
        },
        py::arg("channel_name") = "");
    m.attr("ObjectDetectionInferenceSession") = cls;
}

}  // namespace velto::machines
