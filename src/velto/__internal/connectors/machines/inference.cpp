// ObjectDetectionInferenceSession: installs, loads and serves an algorithm for
// the platform, reports every step, and serves image download and detection
// commands one at a time.
#include <optional>
#include <string>

#include "session.hpp"

namespace velto::machines {

namespace {

using core::truthy;

// Passed to asyncio.sleep, so the unit is seconds: 10 ms after each turn of the worker loop,
// whether or not a command was served. A hundred queued commands therefore spend about one second
// in pauses alone.
constexpr double kWorkerPause = 0.01;

// Runs at the end of __init__, once the constructor values are attributes. With both flags false,
// connected reports OFF. The algorithm and client attributes are not created here, which is why
// stop reads them with a None default.
void finish_init(py::handle self) {
    self.attr("tasks") = py::list();
    self.attr("images") = py::dict();
    self.attr("installing") = false;
    self.attr("running") = false;
    self.attr("status") = py::none();
    self.attr("command_prefix") = prefixed(word("OBJECT_DETECTION"), word("INFERENCE_SESSION"));
    attach_guard(self, kInference);
}

// ------------------------------------------------------- status reports --

core::Coro update_session_status(py::object self, py::object status) {
    // With project_id p1 and key s1 the path is /projects/p1/inference/sessions/s1/status/set/
    // after the base URL.
    std::string url = api_base_url() + "/projects/" + core::str(self.attr("project_id")) + "/inference/sessions/" +
                      core::str(self.attr("key")) + "/status/set/";
    py::dict data;
    data["status"] = status;
    // A plain call, not an await: the coroutine does not suspend between building the body and
    // sending it. The returned value is dropped, while an exception goes on to whoever awaits the
    // status.
    post_with_retry(url, data);
    co_return py::none();
}

// Looks the coroutine up on the Python object under the private name that bind_inference_session
// registers, so the two names must stay equal. The result is an awaitable that callers have to
// co_await.
py::object post_status(py::handle self, const char* status) {
    return self.attr(private_name(kInference, "update_session_status").c_str())(py::str(status));
}

// ------------------------------------------------------------------ start --

// What start reads of the session arguments, in this order.
struct InferenceSessionArgs {
    py::object algorithm_name, version, weights, device;

    // Each assignment does its lookup at once, so a missing key raises here. start calls this
    // inside its try block before it creates a client, so such an error is reported without
    // anything having been installed.
    static InferenceSessionArgs parse(py::handle args) {
        InferenceSessionArgs a;
        a.algorithm_name = args["algorithm"]["path_name"];
        a.version = args["algorithm"]["version_path_name"];
        a.weights = args["weights"];
        a.device = args["device"];
        return a;
    }
};

// What the installation installs: the algorithm's version with the one
// weight of the session.
py::dict installation_args(const InferenceSessionArgs& args) {
    py::dict installation;
    installation["algorithm_name"] = args.algorithm_name;
    installation["version"] = args.version;
    // The session names a single weight but the installation takes a list: a weight "small"
    // becomes ["small"].
    py::list weight_list;
    weight_list.append(args.weights);
    installation["weights"] = weight_list;
    return installation;
}

void load_weights(py::handle self, const InferenceSessionArgs& args) {
    // Only the exact word "gpu" selects "cuda"; any other value loads on "cpu". A device named
    // "tpu" would load on the CPU here, and start would then skip both of its device moves.
    py::str parsed_device(args.device.equal(py::str("gpu")) ? "cuda" : "cpu");
    if (truthy(bound("system").attr("is_using_raw_code")()))
        info(py::str("loading " + core::str(args.weights) + " weights..."));
    self.attr("algorithm").attr("load_weights")(args.weights, "device"_a = parsed_device);
    if (truthy(bound("system").attr("is_using_raw_code")()))
        info(py::str(core::str(args.weights) + " weights loaded successfully"));
}

// Each status word goes out on the start's channel; a stop seen meanwhile
// ends the start there (the session it stopped must not come to life again).
core::Coro start(py::object self, py::object channel_name) {
    auto g = guard_of(self, kInference);
    // C++ forbids co_await inside a catch handler, so the handler only stores the exception and
    // the reporting happens after the try block.
    std::optional<py::object> failure;
    try {
        // A STOP served before this task first ran has ended the session.
        end_if_stopped(*g);
        co_await post_status(self, "STARTING");
        // Read after STARTING has been posted, so bad session arguments show up as STARTING
        // followed by ERROR.
        InferenceSessionArgs args = InferenceSessionArgs::parse(self.attr("session_args"));
        // Kept on the session rather than in a local, so that stop can close it even when a later
        // step of the start fails.
        self.attr("client") = bound("Client")("remote"_a = true);
        co_await install_algorithm(self, &kInference, installation_args(args), remote_callbacks(self, channel_name))
            .named("install");
        // From here on stop no longer cancels an installation; it unloads the algorithm and closes
        // the client instead.
        self.attr("installing") = false;

        co_await say(self, g, "LOADING_ALGORITHM", channel_name);
        // Images come once the algorithm is loaded: their decode helper
        // starts meanwhile.
        bound("start_image_decoder")();
        // load_weights, the device moves, detect_image and stop all reach the loaded algorithm
        // through this attribute.
        self.attr("algorithm") = self.attr("client").attr("get")(args.algorithm_name, "version"_a = args.version);
        co_await say(self, g, "ALGORITHM_LOADED", channel_name);
        co_await say(self, g, "LOADING_WEIGHTS", channel_name);
        load_weights(self, args);
        co_await say(self, g, "WEIGHTS_LOADED", channel_name);
        if (args.device.equal(py::str("cpu"))) {
            co_await say(self, g, "SENDING_ALGORITHM_TO_CPU", channel_name);
            self.attr("algorithm").attr("to_cpu")();
            co_await say(self, g, "ALGORITHM_SENT_TO_CPU", channel_name);
        } else if (args.device.equal(py::str("gpu"))) {
            co_await say(self, g, "SENDING_ALGORITHM_TO_GPU", channel_name);
            self.attr("algorithm").attr("to_gpu")();
            co_await say(self, g, "ALGORITHM_SENT_TO_GPU", channel_name);
        }
        // Must be true before the worker gets its first turn: serve_commands tests it first and
        // would end at once on false. Commands queued earlier by execute have been waiting in
        // tasks until now.
        self.attr("running") = true;
        self.attr("create_task")(self.attr("execute_commands")());
        co_await post_status(self, "RUNNING");
        co_await self.attr("session_started_callback")(word("OBJECT_DETECTION"), word("INFERENCE_SESSION"),
                                                       "channel_name"_a = channel_name);
        // Sent last, after the worker is scheduled, RUNNING is posted and the started callback has
        // completed.
        co_await say(self, g, "READY", channel_name);
        if (truthy(bound("system").attr("is_using_raw_code")()))
            info(py::str(core::str(args.algorithm_name) + " ready"));
    } catch (py::error_already_set& e) {
        // A stopped start ends quietly, with neither ERROR nor an error message, because stop
        // posts the closing statuses itself.
        if (is_session_stopped(e)) co_return py::none();
        if (!core::is_exception(e)) throw;
        // Takes its own reference to the Python exception, which must outlive the caught C++
        // object e.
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
    // Only queues the command: when this coroutine returns, the command has been accepted, not
    // served. The word is not checked here, so an unknown one is also answered with QUEUED and
    // later taken off the queue without effect.
    py::dict record;
    record["command"] = command;
    record["args"] = args;
    record["channel_name"] = channel_name;
    self.attr("tasks").attr("append")(record);
    co_await self.attr("send_status")(word("QUEUED"), channel_name);
    co_return py::none();
}

// Deletes an image object; its file goes with it.
void delete_image(py::handle image) {
    // An ordinary deletion error is logged and swallowed. That lets drop_images go on to the next
    // image, and lets serve_commands still send the error of the command that failed.
    try {
        image.attr("delete")();
    } catch (py::error_already_set& e) {
        if (!core::is_exception(e)) throw;
        dated_error(py::str(e.value()));
    }
}

// Deletes every image still held (the worker has ended).
void drop_images(py::handle self) {
    py::object images = py::getattr(self, "images", py::none());
    if (images.is_none()) return;
    // Copies the images into a list of their own, so the dict can be emptied before the first
    // deletion and never offers an image that is already deleted.
    py::list held = images.attr("values")();
    images.attr("clear")();
    for (py::handle image : held) delete_image(image);
}

// Takes the channel's image out and deletes it, if it is `unless` not.
void drop_image(py::handle self, py::handle channel_name, py::handle unless) {
    py::object images = self.attr("images");
    py::object image = images.attr("get")(channel_name);
    // Suppose a channel holds image A and a new download fails. If B had already replaced A, B
    // differs from `unless` and is deleted; if the failure came before the replacement, A is still
    // there, matches `unless` and stays.
    if (image.is_none() || image.is(unless)) return;
    images.attr("pop")(channel_name);
    delete_image(image);
}

// Holds at most one image per channel, keyed by channel_name, so downloads on different channels
// do not replace each other.
core::Coro download_image(py::object self, py::object args, py::object channel_name) {
    py::object image_url = args["image_url"];
    py::object images = self.attr("images");
    py::object earlier = images.attr("get")(channel_name);
    // The new object is stored before its download, so drop_image or drop_images can find it if
    // the download fails. Should the constructor raise, the earlier image is still in place,
    // because it is deleted only afterwards.
    images[channel_name] = bound("URLImage")(image_url);
    if (!earlier.is_none()) delete_image(earlier);  // replaced
    co_await images[channel_name].attr("download")("retry"_a = true);
    co_await self.attr("send_status")(word("IMAGE_DOWNLOADED"), channel_name);
    co_return py::none();
}

// Uses up the image: after a successful detection it is deleted and its entry removed, so a second
// DETECT_IMAGE on the same channel needs another DOWNLOAD_IMAGE first.
core::Coro detect_image(py::object self, py::object, py::object channel_name) {
    py::object images = self.attr("images");
    if (!images.contains(channel_name))
        throw py::value_error("no image was downloaded on this channel: send DOWNLOAD_IMAGE before DETECT_IMAGE.");
    py::object image;
    // In raw code mode the algorithm receives the result of load(); otherwise it receives the
    // URLImage object itself.
    if (truthy(bound("system").attr("is_using_raw_code")())) {
        image = co_await images[channel_name].attr("load")();
    } else {
        image = images[channel_name];
    }
    py::object detections = self.attr("algorithm").attr("detect")(image);
    co_await self.attr("send_response")(word("IMAGE_DETECTED"), detections, channel_name);
    // Read again because other tasks may have run during the awaits. The image is deleted only
    // once the response has been sent.
    images = self.attr("images");
    images[channel_name].attr("delete")();
    images.attr("pop")(channel_name);
    co_return py::none();
}

// Reads running again on every turn, so clearing it ends the loop after the command in progress.
// Commands still queued at that point are not served.
core::Coro serve_commands(py::object self) {
    while (truthy(self.attr("running"))) {
        // Refers to the session's own list, not a copy, so the pop below really shortens the queue
        // that execute appends to.
        py::list tasks = self.attr("tasks");
        if (py::len(tasks) > 0) {
            // Taken from the front, so commands are served in the order they were queued. It
            // leaves the queue before it runs, so a failing command is not tried again.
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
                    // Remembers the image held before the download, so that a failure does not
                    // remove one the failed command did not create. For DETECT_IMAGE kept stays
                    // None, and a failure removes the channel's image.
                    kept = self.attr("images").attr("get")(channel_name);
                    co_await self.attr("download_image")(args, channel_name);
                } else if (command.equal(word("DETECT_IMAGE"))) {
                    co_await self.attr("detect_image")(args, channel_name);
                }
            } catch (py::error_already_set& e) {
                // Anything that is not an ordinary exception ends the worker; execute_commands
                // then deletes the images and passes it on.
                if (!core::is_exception(e)) throw;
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
        // Also reached with an empty queue, where it is the loop's only suspension point: without
        // it an idle worker would never let stop or execute run.
        co_await pause(kWorkerPause);
    }
    co_return py::none();
}

// The worker: serves the commands while the session runs; when it ends (or
// is cancelled) the images still held are deleted.
core::Coro execute_commands(py::object self) {
    // C++ has no finally, so the cleanup is written twice: in the handler, which rethrows to keep
    // a cancellation visible, and after a normal end. drop_images awaits nothing, so it may be
    // called inside the handler.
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
    // The answer comes from the two flags alone, and installing is tested first. Both are false
    // before a start and after stop, which gives OFF.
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
    // Marked before the first await, so a start that resumes while STOPPING is being posted
    // already finds the mark at its next check.
    mark_stopped(*guard_of(self, kInference));
    co_await post_status(self, "STOPPING");
    if (truthy(self.attr("installing"))) {
        // The installation is cancelled now (start, at its next poll, then
        // only returns): nothing of it may follow ENDED.
        self.attr("installing") = false;
        py::object cancel = cancel_step(self, kInference);
        if (!cancel.is_none()) co_await cancel;
    } else {
        // Only what start created: a start that failed or is still loading
        // may have no algorithm or no algorithm client yet.
        py::object algorithm = py::getattr(self, "algorithm", py::none());
        // Unloaded while the client it was obtained from is still open; the client is closed
        // afterwards.
        if (!algorithm.is_none()) algorithm.attr("unload")();
        py::object client = py::getattr(self, "client", py::none());
        if (!client.is_none()) client.attr("close")();
    }
    // Ends the worker at its next loop test, and the worker then deletes the images still held.
    self.attr("running") = false;
    co_await post_status(self, "OFF");
    co_await self.attr("session_stopped_callback")(word("OBJECT_DETECTION"), word("INFERENCE_SESSION"),
                                                   "channel_name"_a = channel_name);
    // The last message of the stop: OFF has been posted and the stopped callback has completed by
    // then. A session that was never started passes through the same steps.
    co_await self.attr("send_status")(word("ENDED"), "channel_name"_a = channel_name);
    co_return py::none();
}

}  // namespace

// The coroutines above call one another through Python attributes such as execute_commands,
// download_image and detect_image. Renaming a method here therefore breaks those calls at run
// time, not at compile time.
void bind_inference_session(py::module_& m) {
    py::object cls = plain_class(kInference.class_name, m);
    add_session_init(cls, &finish_init);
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
    // Kept in a named string because c_str() points into it and has to stay valid during the
    // registration below.
    const std::string update_session_status_name = private_name(kInference, "update_session_status");
    core::def_coroutine_method(
        cls, update_session_status_name.c_str(),
        [](py::object self, py::object status) {
            return update_session_status(self, status);
        },
        py::arg("status"));
    add_message_methods<kInference>(cls);
    core::def_coroutine_method(
        cls, "start",
        [](py::object self, py::object channel_name) {
            return start(self, channel_name);
        },
        py::arg("channel_name") = "");
    keep_session_class(kInference, cls);
    m.attr("ObjectDetectionInferenceSession") = cls;
}

}  // namespace velto::machines
