// The video tasks: detection on every frame of a video file, once through
// (`detect_video_task`) or as a pausable run (`start_video_detection_task`
// with `pause_video_detection_task` and `resume_video_detection_task`).
//
// Frames are read by OpenCV with the GIL released and handed to the
// algorithm as numpy arrays over OpenCV's buffer; a buffer that nothing on
// the Python side kept is read into again for the next frame.
//
// Frames are held to the image tasks' bound on pixels (`MAX_IMAGE_PIXELS`,
// read when the task is called).  A video whose opened capture announces a
// larger frame size is refused before its first frame is read, as a missing
// file is; the announced size is only what the container says, so every
// frame is measured too once decoded, and a larger one ends the video with
// the error instead of reaching the algorithm.  The decoders run in this
// process, at the frame rate detection needs: the bound is on sizes, not on
// the decoders' own memory.
//
// The pausable run keeps its capture in the module value `iterator_video`
// and reads the module flag `detecting` before every frame.  Runs are
// numbered: a start takes the next number, so an earlier run still going
// (tasks running at once in one process) sees that it was superseded, ends
// at its next frame, and leaves the new run's `detecting` alone.  While
// paused a run sleeps on a condition variable with the GIL released; pause,
// resume, a capture's release and a new start wake it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_set>

#include <opencv2/videoio.hpp>

#include "common.hpp"
#include "video.hpp"

namespace velto::tasks {

namespace {

// ----------------------------------------------------------- run state --

struct Runs {
    // Pointers: a forked child replaces them (another thread may have held
    // them) and leaves the old ones as they are.
    std::mutex* mu = new std::mutex;                          // guards the wake-ups
    std::condition_variable* cv = new std::condition_variable;
    std::mutex* start = new std::mutex;                       // one start at a time
    std::atomic<std::uint64_t> generation{0};                 // number of the latest run
    std::atomic<std::uint64_t> wakes{0};                      // bumped by every wake-up
};

Runs runs;

// Wakes every paused run to look at its flag and capture again.  Any
// thread, GIL or not.
void wake_runs() {
    {
        std::lock_guard<std::mutex> lock(*runs.mu);
        runs.wakes.fetch_add(1, std::memory_order_acq_rel);
    }
    runs.cv->notify_all();
}

// Sleeps, GIL released, until a wake-up after `seen` (or a short while, so
// that signal handlers of the main thread get to run), then runs pending
// signal handlers.
void wait_for_wake(std::uint64_t seen) {
    {
        core::gil_release nogil;
        std::unique_lock<std::mutex> lock(*runs.mu);
        runs.cv->wait_for(lock, std::chrono::milliseconds(250),
                          [seen] { return runs.wakes.load(std::memory_order_acquire) != seen; });
    }
    if (PyErr_CheckSignals() < 0) throw py::error_already_set();
}

// ---------------------------------------------------------- frame size --

struct FrameSize {
    std::uint64_t width = 0;
    std::uint64_t height = 0;

    // Saturated: a count past 64 bits is over any bound.
    std::uint64_t pixels() const {
        std::uint64_t n;
        return __builtin_mul_overflow(width, height, &n) ? std::numeric_limits<std::uint64_t>::max() : n;
    }
};

FrameSize size_of(const cv::Mat& frame) {
    return {static_cast<std::uint64_t>(frame.cols), static_cast<std::uint64_t>(frame.rows)};
}

// A capture's width or height property as a count: 0 when the capture
// announces none (0, negative, not a number).
std::uint64_t dimension(double value) {
    if (!(value >= 1)) return 0;
    if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

// The refusals, in the words of the image tasks' (the path as the caller
// gave it).
py::str announced_too_large(py::handle path, FrameSize size, std::uint64_t bound) {
    return py::str("video {} has {} x {} pixels, more than the {} allowed.").format(path, size.width, size.height,
                                                                                     bound);
}

py::str frame_too_large(py::handle path, FrameSize size, std::uint64_t bound) {
    return py::str("video {} has a frame of {} x {} pixels, more than the {} allowed.")
        .format(path, size.width, size.height, bound);
}

// ------------------------------------------------------------- capture --

class VideoCapture;

std::mutex* registry_mu = new std::mutex;
auto* registry = new std::unordered_set<VideoCapture*>;

// An OpenCV video capture shared between tasks: reads, tests and release
// are serialised, so a capture is never read while another task releases
// it.
class VideoCapture {
public:
    explicit VideoCapture(const std::string& path) {
        auto cap = std::make_unique<cv::VideoCapture>();
        std::string error;
        {
            core::gil_release nogil;
            try {
                cap->open(path);
            } catch (const cv::Exception& e) {
                error = e.what();
            }
        }
        if (!error.empty()) throw std::runtime_error(error);
        cap_ = cap.release();
        std::lock_guard<std::mutex> lock(*registry_mu);
        registry->insert(this);
    }

    ~VideoCapture() {
        {
            std::lock_guard<std::mutex> lock(*registry_mu);
            registry->erase(this);
        }
        // Nobody else holds the object any more: no waiting on the lock.
        delete cap_;
        delete mu_;
    }

    VideoCapture(const VideoCapture&) = delete;
    VideoCapture& operator=(const VideoCapture&) = delete;

    bool is_open() {
        core::lock_releasing_gil(*mu_);
        std::lock_guard<std::mutex> lock(*mu_, std::adopt_lock);
        return cap_ != nullptr && cap_->isOpened();
    }

    // Reads the next frame into `frame`; false when there is none.
    bool read_into(cv::Mat& frame) {
        bool ok = false;
        std::string error;
        {
            core::gil_release nogil;
            std::lock_guard<std::mutex> lock(*mu_);
            if (cap_ != nullptr) {
                try {
                    ok = cap_->read(frame);
                } catch (const cv::Exception& e) {
                    error = e.what();
                }
            }
        }
        if (!error.empty()) throw std::runtime_error(error);
        return ok;
    }

    // The frame size that the opened capture announces before any frame is
    // read; 0 x 0 when it announces none or is not open.
    FrameSize announced() {
        core::gil_release nogil;
        std::lock_guard<std::mutex> lock(*mu_);
        if (cap_ == nullptr) return {};
        try {
            if (!cap_->isOpened()) return {};
            return {dimension(cap_->get(cv::CAP_PROP_FRAME_WIDTH)), dimension(cap_->get(cv::CAP_PROP_FRAME_HEIGHT))};
        } catch (const cv::Exception&) {
            return {};
        }
    }

    // Python's read(): (True, frame) or (False, None).
    py::tuple read() {
        cv::Mat frame;
        if (!read_into(frame)) return py::make_tuple(false, py::none());
        return py::make_tuple(true, to_array(frame));
    }

    void release() {
        {
            core::gil_release nogil;
            std::lock_guard<std::mutex> lock(*mu_);
            if (cap_ != nullptr) {
                cap_->release();
                delete cap_;
                cap_ = nullptr;
            }
        }
        wake_runs();
    }

    // In a forked child: the decoder's threads stayed in the parent, so the
    // capture is given up (left unfreed) and counts as released.
    void abandon_after_fork() {
        cap_ = nullptr;
        mu_ = new std::mutex;
    }

private:
    std::mutex* mu_ = new std::mutex;
    cv::VideoCapture* cap_ = nullptr;  // none once released
};

py::object open_capture(const std::string& path) {
    return py::cast(new VideoCapture(path), py::return_value_policy::take_ownership);
}

// Releases a capture when the task ends, however it ends.
struct ReleaseOnExit {
    VideoCapture& video;
    ~ReleaseOnExit() {
        try {
            video.release();
        } catch (...) {
        }
    }
};

// The frame being handed over, and its buffer once the algorithm and the
// logger are done with it.
class FrameBuffer {
public:
    cv::Mat& mat() { return mat_; }

    py::object array() {
        array_ = to_array(mat_);
        return array_;
    }

    // Keeps the buffer for the next frame when nothing on the Python side
    // holds the array (or a view of it); otherwise leaves the pixels to
    // their holders and reads the next frame into a new buffer.
    void recycle() {
        bool alone = array_ && Py_REFCNT(array_.ptr()) == 1;
        array_ = py::object();
        if (!alone || mat_.u == nullptr || mat_.u->refcount != 1) mat_.release();
    }

private:
    cv::Mat mat_;
    py::object array_;
};

py::object logger() { return core::bound("logger"); }

// A video whose stream announces frames over the bound is refused before
// its first frame: its capture is released and the error published.
bool refused_as_announced(VideoCapture& video, py::handle video_path, std::uint64_t bound) {
    FrameSize announced = video.announced();
    if (announced.pixels() <= bound) return false;
    video.release();
    logger().attr("error")(announced_too_large(video_path, announced, bound));
    return true;
}

// A decoded frame over the bound: its pixels are freed at once, and the
// error to publish is given.
std::optional<py::str> refused_frame(FrameBuffer& frame, py::handle video_path, std::uint64_t bound) {
    FrameSize size = size_of(frame.mat());
    if (size.pixels() <= bound) return std::nullopt;
    frame.mat().release();
    return frame_too_large(video_path, size, bound);
}

bool file_exists(const py::str& full) { return core::truthy(core::bound("io_info").attr("file_exists")(full)); }

// The video's real path when an algorithm is loaded, the io module's file
// test finds the file and it lies in the input folder; otherwise the refusal
// is published and there is none.  A file that the test misses is tested
// once more: when the second test finds it after all, nothing is published.
std::optional<std::string> accepted_input(const py::str& full) {
    if (!core::module_state().truthy("loaded")) {
        logger().attr("error")(NOT_ON_A_DEVICE);
        return std::nullopt;
    }
    if (file_exists(full)) {
        if (std::optional<std::string> real = resolve_input(full)) return real;
    } else if (file_exists(full)) {
        return std::nullopt;
    }
    logger().attr("error")(py::str("file ") + full + py::str(" not found."));
    return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------- tasks --

py::object detect_video_task(py::object video_path) {
    std::optional<std::string> real = accepted_input(input_path(video_path));
    if (!real) return py::none();
    std::uint64_t bound = max_image_pixels();
    py::object capture = open_capture(*real);
    VideoCapture& video = capture.cast<VideoCapture&>();
    ReleaseOnExit closer{video};
    if (refused_as_announced(video, video_path, bound)) return py::none();
    FrameBuffer frame;
    for (;;) {
        // The flag test, the read and the detection are one step for the
        // control tasks: an unload waits for the frame, and ends the run
        // before the next one.
        ControlGuard guard;
        if (!core::module_state().truthy("loaded") || !video.is_open()) break;
        if (!video.read_into(frame.mat())) break;
        if (std::optional<py::str> refused = refused_frame(frame, video_path, bound)) {
            guard.unlock();
            logger().attr("error")(*refused);
            break;
        }
        try {
            py::object detections = core::bound("algorithm").attr("detect")(frame.array());
            guard.unlock();
            logger().attr("detected")(detections);
        } catch (py::error_already_set& e) {
            // An event that Redis did not take fails the task.
            if (!core::is_exception(e) || publish_failed(e)) throw;
            break;  // ends the video, unpublished
        }
        frame.recycle();
    }
    logger().attr("video_ended")();
    video.release();
    return py::none();
}

py::object start_video_detection_task(py::object video_path) {
    std::optional<std::string> real = accepted_input(input_path(video_path));
    if (!real) return py::none();
    std::uint64_t bound = max_image_pixels();

    // Opened before the run takes over, so that a refused video leaves an
    // earlier run and its capture as they are.
    py::object capture = open_capture(*real);
    VideoCapture& video = capture.cast<VideoCapture&>();
    if (refused_as_announced(video, video_path, bound)) return py::none();

    std::uint64_t run;
    {
        core::lock_releasing_gil(*runs.start);
        std::lock_guard<std::mutex> start(*runs.start, std::adopt_lock);
        run = runs.generation.fetch_add(1, std::memory_order_acq_rel) + 1;
        wake_runs();  // a paused earlier run ends now
        py::object previous = core::bound("iterator_video");
        if (!previous.is_none()) previous.attr("release")();
        core::module_state().set("iterator_video", capture);
        core::module_state().set("detecting", py::bool_(true));
    }
    logger().attr("video_loaded")();

    auto current = [run] { return runs.generation.load(std::memory_order_acquire) == run; };
    FrameBuffer frame;
    try {
        while (video.is_open() && current()) {
            std::uint64_t seen = runs.wakes.load(std::memory_order_acquire);
            if (!core::module_state().truthy("detecting")) {
                wait_for_wake(seen);
                continue;
            }
            if (!video.read_into(frame.mat())) break;
            if (std::optional<py::str> refused = refused_frame(frame, video_path, bound)) {
                // The video ends here: its capture is given up, so nothing
                // reads past the refused frame.
                video.release();
                logger().attr("error")(*refused);
                break;
            }
            py::object detections;
            {
                ControlGuard guard;
                detections = core::bound("algorithm").attr("detect")(frame.array());
            }
            logger().attr("detected")(detections);
            frame.recycle();
        }
    } catch (py::error_already_set& e) {
        if (!core::is_exception(e)) throw;
        if (publish_failed(e)) {  // Redis is away: the failure goes to the task's caller
            if (current()) core::module_state().set("detecting", py::bool_(false));
            throw;
        }
        logger().attr("error")(failure_text(e));
    } catch (const std::runtime_error& e) {
        logger().attr("error")(e.what());
    }
    // A newer run owns the flag now.
    if (current()) core::module_state().set("detecting", py::bool_(false));
    return py::none();
}

py::object pause_video_detection_task() {
    core::module_state().set("detecting", py::bool_(false));
    wake_runs();
    return py::none();
}

py::object resume_video_detection_task() {
    core::module_state().set("detecting", py::bool_(true));
    wake_runs();
    return py::none();
}

void bind_video_capture(py::module_& m) {
    py::class_<VideoCapture>(m, "VideoCapture",
                             "The video capture of a pausable video detection: `isOpened`, `read` and `release`, "
                             "as OpenCV's.")
        .def("isOpened", &VideoCapture::is_open)
        .def("read", &VideoCapture::read)
        .def("release", &VideoCapture::release);
}

// ----------------------------------------------------------------- fork --

void video_prepare_fork() { registry_mu->lock(); }

void video_parent_after_fork() { registry_mu->unlock(); }

void video_child_after_fork() {
    for (VideoCapture* c : *registry) c->abandon_after_fork();
    registry_mu = new std::mutex;
    runs.mu = new std::mutex;
    runs.cv = new std::condition_variable;
    runs.start = new std::mutex;
}

}  // namespace velto::tasks
