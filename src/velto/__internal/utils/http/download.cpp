// download_file_from_url: a coroutine on the caller's loop.  libcurl streams
// the body on a worker thread; the coroutine takes the bytes through a
// mailbox, writes them, reports progress and draws the bar.  The worker
// keeps at most a few megabytes ahead of the coroutine, so a coroutine that
// waits (a slow progress report) holds the transfer still.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common.hpp"

namespace velto::http {

namespace {

// Writes all of `data` to `fd`, going on after a write that a signal cut
// short: 0, or the errno of the write that failed.
int write_fully(int fd, const std::string& data) {
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace

void write_all(int fd, const std::string& data) {
    if (int err = write_fully(fd, data)) core::raise_os_error(err);
}

namespace {

constexpr std::size_t kCoalesce = 1 << 20;  // worker-side batch before handing over
constexpr int kMaxQueued = 4;               // batches waiting for the coroutine
// A batch that outgrows kSmallBatch takes at once all the room it can need
// (it ends at most one piece of libcurl's past kCoalesce): its memory is
// then never moved while it fills, and serves the later batches as it is.
// A small body stays in small memory.
constexpr std::size_t kSmallBatch = 64 << 10;
constexpr std::size_t kBatchCapacity = kCoalesce + CURL_MAX_WRITE_SIZE;

// ------------------------------------------------------------- transfer --

// A count in a header: decimal digits, few enough for a long long; -1 for
// anything else.
long long parse_count(const std::string& s) {
    if (s.empty() || s.size() >= 19 || s.find_first_not_of("0123456789") != std::string::npos) return -1;
    return std::stoll(s);
}

// A Content-Range value, "bytes <first>-<last>/<total>" (or "bytes
// */<total>" with a 416): -1 for each part it lacks or that is no count
// ("*" for an unknown total).
struct ContentRange {
    long long first = -1;
    long long last = -1;
    long long total = -1;
};

ContentRange parse_content_range(const std::string& value) {
    ContentRange r;
    if (value.rfind("bytes ", 0) != 0) return r;
    auto slash = value.find('/');
    if (slash == std::string::npos) return r;
    r.total = parse_count(value.substr(slash + 1));
    std::string span = value.substr(6, slash - 6);
    auto dash = span.find('-');
    if (dash == std::string::npos) return r;
    r.first = parse_count(span.substr(0, dash));
    r.last = parse_count(span.substr(dash + 1));
    return r;
}

// Longest validator taken from an answer, or kept beside a file.
constexpr std::size_t kMaxValidator = 1024;

// A validator that can go into a request header as it is: printable ASCII.
bool sendable(const std::string& v) {
    if (v.empty() || v.size() > kMaxValidator) return false;
    return std::all_of(v.begin(), v.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

// What a request for the rest of this answer's file sends in If-Range, so
// that the server gives the rest only of this very version (else the whole
// file): its strong entity tag, or else its modification date when that is
// a strong validator (the answer dated at least a second later).  A weak
// tag can tell nothing for a range.  "" when the answer offers none.
std::string range_validator(const std::string& etag, const std::string& last_modified, const std::string& date) {
    if (!etag.empty() && etag.front() == '"') return sendable(etag) ? etag : "";
    if (last_modified.empty() || date.empty() || !sendable(last_modified)) return "";
    time_t modified = curl_getdate(last_modified.c_str(), nullptr);
    time_t dated = curl_getdate(date.c_str(), nullptr);
    return modified >= 0 && dated >= modified + 1 ? last_modified : "";
}

struct Event {
    enum Kind { Headers, Data, Done } kind = Data;
    std::string data;                // Data
    long status = 0;                 // Headers
    long long content_length = -1;   // Headers: -1 when absent
    bool bad_length = false;         // Headers: content-length not a number
    ContentRange range;              // Headers: of a Content-Range answer
    std::string validator;           // Headers: see range_validator
    CURLcode result = CURLE_OK;      // Done
    // Done: the transfer failed on its address, not on the network or an
    // answer: a scheme libcurl does not take or follow (a redirect to
    // gopher://, say), or a URL it cannot parse.  No later attempt would
    // fare better.  `message` says why.
    bool refused_address = false;
    std::string message;
};

// Flow control between the worker and the coroutine.
struct Flow {
    std::mutex mu;
    std::condition_variable cv;
    int queued = 0;
    std::atomic<bool> cancel{false};
    // Batches the coroutine has written out, kept for the worker to fill
    // again: memory the process already has, instead of fresh pages that
    // fault in one by one on every batch.
    std::vector<std::string> spare;

    // Worker: the memory of a written batch for `batch` (empty), if any.
    void reuse(std::string& batch) {
        std::lock_guard<std::mutex> lock(mu);
        if (spare.empty()) return;
        batch.swap(spare.back());
        spare.pop_back();
    }
    // Coroutine: a batch whose bytes are written.
    void recycle(std::string&& batch) {
        batch.clear();
        std::lock_guard<std::mutex> lock(mu);
        if (spare.size() <= static_cast<std::size_t>(kMaxQueued)) spare.push_back(std::move(batch));
    }

    void taken() {
        {
            std::lock_guard<std::mutex> lock(mu);
            --queued;
        }
        cv.notify_all();
    }
    void stop() {
        cancel.store(true, std::memory_order_release);
        cv.notify_all();
    }
    bool stopped() const { return cancel.load(std::memory_order_acquire) || core::shutting_down(); }
};

// The HTTP client of one call: one easy handle (and so one connection
// cache) that every attempt of the call uses in turn.
struct Client {
    std::mutex mu;
    CURL* easy;
    Client() : easy(curl_easy_init()) {
        if (!easy) throw std::runtime_error("cannot create the HTTP client");
    }
    ~Client() { curl_easy_cleanup(easy); }
};

using Box = core::Mailbox<Event>;

struct Transfer {
    std::shared_ptr<Box> box;
    std::shared_ptr<Flow> flow;
    CURL* easy = nullptr;
    std::string pending;
    bool headers_sent = false;
    // Header block being read.
    long long content_length = -1;
    bool bad_length = false;
    ContentRange range;
    std::string etag, last_modified, date;  // as the answer spells them
    bool has_location = false;
    // The address of the last answer that libcurl follows (a redirect).
    std::string redirect_from;
    core::StallWatch* watch = nullptr;

    bool hand_over(bool force) {
        if (pending.empty()) return true;
        if (!force && box->size() > 0 && pending.size() < kCoalesce) return true;
        {
            std::unique_lock<std::mutex> lock(flow->mu);
            bool held = false;
            while (flow->queued >= kMaxQueued && !flow->stopped()) {
                held = true;
                flow->cv.wait_for(lock, std::chrono::milliseconds(100));
            }
            if (flow->stopped()) return false;
            ++flow->queued;
            // Time the coroutine held the transfer is no wait for data.
            if (held && watch != nullptr) watch->touch();
        }
        Event ev;
        ev.kind = Event::Data;
        ev.data.swap(pending);
        box->push(std::move(ev));
        return true;
    }

    void send_headers() {
        if (headers_sent) return;
        headers_sent = true;
        Event ev;
        ev.kind = Event::Headers;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &ev.status);
        ev.content_length = content_length;
        ev.bad_length = bad_length;
        ev.range = range;
        ev.validator = range_validator(etag, last_modified, date);
        box->push(std::move(ev));
    }
};

std::string trim(const std::string& s) {
    std::size_t a = 0, b = s.size();
    while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
    return s.substr(a, b - a);
}

std::string lower_trim(const std::string& s) {
    std::string out = trim(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string line(data, size * count);
    if (t->headers_sent) return size * count;  // trailers
    if (line.rfind("HTTP/", 0) == 0) {
        t->content_length = -1;
        t->bad_length = false;
        t->range = ContentRange{};
        t->etag.clear();
        t->last_modified.clear();
        t->date.clear();
        t->has_location = false;
        return size * count;
    }
    std::string l = lower_trim(line);
    if (l.empty()) {
        long code = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
        if (code < 200) return size * count;                           // interim answer
        if (code >= 300 && code < 400 && t->has_location) {  // followed
            char* at = nullptr;
            curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &at);
            t->redirect_from = at != nullptr ? at : "";
            return size * count;
        }
        t->send_headers();
        return size * count;
    }
    auto colon = l.find(':');
    if (colon == std::string::npos) return size * count;
    std::string name = l.substr(0, colon);
    std::string value = lower_trim(l.substr(colon + 1));
    if (name == "content-length") {
        t->content_length = parse_count(value);
        t->bad_length = t->content_length < 0;
    } else if (name == "content-range") {
        t->range = parse_content_range(value);
    } else if (name == "location") {
        t->has_location = true;
    } else if (name == "etag" || name == "last-modified" || name == "date") {
        // Validators are compared byte for byte: spelled as they came.
        std::string as_sent = trim(line.substr(line.find(':') + 1));
        (name == "etag" ? t->etag : name == "last-modified" ? t->last_modified : t->date) = as_sent;
    }
    return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (t->flow->stopped()) return 0;
    t->send_headers();
    std::size_t n = size * count;
    if (t->pending.empty()) t->flow->reuse(t->pending);
    std::size_t needed = t->pending.size() + n;
    if (needed > t->pending.capacity() && needed > kSmallBatch) t->pending.reserve(std::max(needed, kBatchCapacity));
    t->pending.append(data, n);
    if (!t->hand_over(false)) return 0;
    return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    if (t->flow->stopped()) return 1;
    // Bytes held back for a bigger batch go over once the coroutine has
    // taken everything, also while the server sends nothing.
    if (!t->hand_over(false)) return 1;
    return t->watch->expired(dlnow, ulnow) ? 1 : 0;
}

// True when the transfer failed, before any answer was taken, on an address
// rather than on the network or a server's answer: an error that is no
// transport error, met where no server was reached (the URL itself) or on
// the way to a redirect's target: one libcurl cannot parse or has no
// scheme for (the target is then never taken), or one whose scheme it does
// not follow (gopher://).  An unreadable answer of an http(s) server (such
// as HTTP/0.9), at the URL or at a redirect's target, stays a connection
// error.
bool refused_address(const Transfer& t, CURLcode result) {
    if (result == CURLE_OK || t.headers_sent || is_transport_error(result)) return false;
    char* ip = nullptr;
    char* at = nullptr;
    bool reached = curl_easy_getinfo(t.easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr && ip[0] != '\0';
    if (!reached) return true;
    if (t.redirect_from.empty()) return false;
    if (curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &at) != CURLE_OK || at == nullptr) return true;
    if (t.redirect_from == at) return true;  // the target was never taken
    std::string scheme(at, std::strcspn(at, ":"));
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme != "http" && scheme != "https";
}

// Runs on a worker thread; touches no Python object.
void run_transfer(std::shared_ptr<Client> client, std::string url, std::string range, std::string if_range,
                  double stall, std::shared_ptr<Box> box, std::shared_ptr<Flow> flow) {
    std::lock_guard<std::mutex> lock(client->mu);
    core::StallWatch watch(stall);
    Transfer t;
    t.box = box;
    t.flow = flow;
    t.easy = client->easy;
    t.watch = &watch;
    CURL* e = client->easy;
    curl_easy_reset(e);
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    if (!range.empty()) headers = curl_slist_append(headers, ("Range: " + range).c_str());
    if (!range.empty() && !if_range.empty()) headers = curl_slist_append(headers, ("If-Range: " + if_range).c_str());
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    // 30 seconds for connecting; every wait for data is bounded by `stall`
    // (on_progress), however slowly the data comes.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 512L * 1024L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
    CURLcode result = curl_easy_perform(e);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
    curl_slist_free_all(headers);
    if (!flow->stopped()) {
        if (result == CURLE_OK) t.send_headers();  // an empty body
        t.hand_over(true);
    }
    Event done;
    done.kind = Event::Done;
    done.result = result;
    done.refused_address = refused_address(t, result);
    if (done.refused_address) done.message = errbuf[0] ? errbuf : curl_easy_strerror(result);
    box->push(std::move(done));
}

// ------------------------------------------------------------ coroutine --

struct AttemptFailed {};
// The answer announces, or its body reaches, more than the call's max_size
// or known_file_size.
struct TooLarge {};
// A call of the destination's file system failed with this errno: its own
// failure, not the network's.
struct DestinationError {
    int err;
};

// The validator of the version whose bytes the destination holds (see
// range_validator), kept beside those bytes in an extended attribute of the
// file until it is whole, so that a later call resumes only that version.
// Where the file system keeps no such attributes, a part that an earlier
// call left is resumed without one.
constexpr const char* kValidatorAttribute = "user.velto.download-validator";

std::string kept_validator(const std::string& path) {
    char value[kMaxValidator];
    ssize_t n = ::getxattr(path.c_str(), kValidatorAttribute, value, sizeof value);
    std::string v = n > 0 ? std::string(value, static_cast<std::size_t>(n)) : "";
    return sendable(v) ? v : "";
}

// Best effort: the file's bytes are what counts.  A file whose version is
// unknown keeps no validator.
void keep_validator(int fd, const std::string& v) {
    if (v.empty() || ::fsetxattr(fd, kValidatorAttribute, v.data(), v.size(), 0) != 0)
        (void)::fremovexattr(fd, kValidatorAttribute);
}

void forget_validator(const std::string& path) { (void)::removexattr(path.c_str(), kValidatorAttribute); }

// What an attempt holds; released however the attempt ends (a cancellation
// or the coroutine being dropped included): the worker is told to stop and
// the file is closed.  The bar is left where it stopped.
struct Attempt {
    std::shared_ptr<Flow> flow;
    std::shared_ptr<Box> box;
    int fd = -1;
    std::unique_ptr<ByteBar> bar;
    // The advisory lock on the destination (flock, so other processes see
    // it too), held for the whole transfer.
    std::shared_ptr<core::FileLock> lock;
    bool succeeded = false;
    bool too_large = false;          // the body went past the call's max_size
    bool longer_than_known = false;  // ... or past known_file_size
    int write_error = 0;             // errno of a write of the body that failed
    // The error that ends the call as it is, raised by (or about) the
    // call's check_size on the body so far.
    std::shared_ptr<py::error_already_set> refusal;
    std::string path;

    // Where the body goes, decided by the resume question and the answer.
    bool resuming = false;
    long long stored_file_size = 0;    // bytes of an earlier download kept
    std::string if_range;              // the kept part's validator, if known
    std::optional<long long> known;    // the call's known_file_size
    bool already_complete = false;     // nothing left to send: the file is whole
    long long required_file_size = 0;  // the size the file must reach
    long long answer_end = -1;         // where a part (206) ends the file
    std::string validator;             // of the answer whose body is written
    long long bytes_downloaded = 0;    // the kept part included
    // The clock and count of the last progress report to the remote.
    double last_report_time = 0;
    long long last_report_bytes = 0;

    // The server sends the whole file (or is asked for it anew): it is
    // written from the start.
    void restart() {
        resuming = false;
        stored_file_size = 0;
        bytes_downloaded = 0;
    }

    void close_file() {
        if (fd >= 0) {
            int f = fd;
            fd = -1;
            if (::close(f) < 0) throw DestinationError{errno};
        }
    }
    // The body was another file than the one asked for: what this attempt
    // wrote is taken back.
    void take_back() {
        if (fd >= 0 && ::ftruncate(fd, stored_file_size) != 0) throw DestinationError{errno};
    }
    ~Attempt() {
        if (flow) flow->stop();
        if (fd >= 0) ::close(fd);
        // An attempt that made the file and wrote nothing leaves none.
        if (lock)
            lock->release(lock->created() && !succeeded ? core::FileLock::Remove::if_empty
                                                        : core::FileLock::Remove::never);
    }
};

bool is_keyboard_interrupt(const py::error_already_set& e) { return e.matches(PyExc_KeyboardInterrupt); }

// type(message), held to be raised later as it is.
std::shared_ptr<py::error_already_set> error_of(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    return std::make_shared<py::error_already_set>();
}

// OSError(err, its text, name), held to be raised later as it is.
std::shared_ptr<py::error_already_set> os_error_of(int err, py::handle name) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    return std::make_shared<py::error_already_set>();
}

// The errno of an OSError (EIO when it has none).
int errno_of(const py::error_already_set& e) {
    py::object err = e.value().attr("errno");
    return err.is_none() ? EIO : err.cast<int>();
}

// The error of a failed download without retry.  Its `status_code` tells
// the HTTP status of the answer that failed the attempt (None when no
// answer came), so that a caller can tell a refusal from a lost network.
[[noreturn]] void raise_download_error(long answer_status) {
    py::object error = py::handle(module().connection_exception)(kConnectionError);
    error.attr("status_code") = answer_status > 0 ? py::object(py::int_(answer_status)) : py::object(py::none());
    core::raise_object(error);
}

// Seconds between two progress reports to the remote.
constexpr double kReportInterval = 1;

// What one call asks for, the same for each of its attempts.
struct Call {
    bool retry = false;
    bool with_progress_bar = true;
    bool resume = true;
    std::optional<long long> max_size;  // bytes the file may have
    py::object check_size;              // None, or a callable (see download)
    std::shared_ptr<Client> client;
    std::string url;
    // The validator of the last answer whose body was written: a later
    // attempt of the call resumes only that version.
    mutable std::string validator;
};

// How an attempt ended.  An attempt that downloaded the file may still fail
// afterwards (ending the bar's line).
struct AttemptEnd {
    bool downloaded = false;
    bool failed = false;
    bool interrupted = false;  // by KeyboardInterrupt
    bool too_large = false;    // past the call's max_size
    long answer_status = 0;    // of an answer that was not the file
    // Ends the call as it is: what check_size raised, its answer that is no
    // integer, or a refused address.
    std::shared_ptr<py::error_already_set> refusal;
};

std::shared_ptr<const Call> start_call(py::handle url, py::handle retry, py::handle with_progress_bar,
                                       py::handle resume, py::handle max_size, py::handle check_size) {
    auto call = std::make_shared<Call>();
    call->retry = truthy(retry);
    call->with_progress_bar = truthy(with_progress_bar);
    call->resume = truthy(resume);
    if (!max_size.is_none()) {
        call->max_size = max_size.cast<long long>();
        if (*call->max_size < 0) raise_error(PyExc_ValueError, "max_size must not be negative");
    }
    call->check_size = py::reinterpret_borrow<py::object>(check_size);
    call->client = std::make_shared<Client>();
    call->url = core::str(url);
    check_url(call->url);
    return call;
}

// A file the caller expects to be larger than max_size can never be taken:
// OSError EFBIG before any request (asking again would not help).
void check_known_size_fits(const Call& call, py::handle known_file_size, py::handle destination) {
    if (!call.max_size || known_file_size.is_none()) return;
    py::detail::make_caster<long long> known;
    if (known.load(known_file_size, true) && static_cast<long long>(known) > *call.max_size)
        core::raise_os_error(EFBIG, destination);
}

// The size the caller gives for the file, if any.
std::optional<long long> known_size(py::handle known_file_size) {
    if (known_file_size.is_none()) return std::nullopt;
    return known_file_size.cast<long long>();
}

// Resume or start afresh, judged from the file as it is once the lock is
// held: a download that held the lock before may have made, grown or
// finished it meanwhile.  A file this attempt made to lock it is no file of
// an earlier download, and neither is one longer than the size the caller
// gives (left by an older, longer version): that one is written again from
// its first byte.
void decide_resume(const Call& call, Attempt& a, py::handle destination, py::handle known_file_size) {
    py::object io_info = core::bound("io_info");
    bool file_exists = call.resume && truthy(io_info.attr("file_exists")(destination));
    a.resuming = file_exists && !a.lock->created();
    if (a.resuming) a.stored_file_size = io_info.attr("get_file_size")(destination).cast<long long>();
    a.known = known_size(known_file_size);
    if (a.resuming && a.known && a.stored_file_size > *a.known) a.restart();
    a.bytes_downloaded = a.stored_file_size;
    if (a.resuming) {
        a.if_range = kept_validator(a.path);
        if (a.if_range.empty()) a.if_range = call.validator;
    }
}

// The streamed GET, on a worker: the rest of the file when resuming.
void start_transfer(const Call& call, Attempt& a) {
    a.flow = std::make_shared<Flow>();
    a.box = std::make_shared<Box>(core::Waker::current());
    std::string range = a.resuming ? "bytes=" + std::to_string(a.stored_file_size) + "-" : "";
    std::string if_range = a.resuming ? a.if_range : "";
    double stall = core::bound("STALL_TIMEOUT").cast<double>();
    core::spawn_worker(
        [client = call.client, url = call.url, range, if_range, stall, box = a.box, flow = a.flow] {
            run_transfer(client, url, range, if_range, stall, box, flow);
        });
}

// What the answer to the first request leaves to do.
enum class Answered {
    Taken,      // the body goes where the attempt decided (nowhere when whole)
    StartOver,  // the kept part is no part of the server's file: ask anew
};

// A part (206) runs from the byte asked for (or from the file's first: it is
// then written like a whole file) to where it ends, in a file of its total
// size.  Where it ends is as far as its body may take the file; a part that
// ends short of the total leaves the attempt incomplete.  A part elsewhere,
// or one that cannot be read, fails the attempt.  Gives the file's size.
long long place_part(Attempt& a, const ContentRange& part) {
    if (part.first < 0 || part.last < part.first || part.last >= part.total) throw AttemptFailed{};
    if (part.first != a.stored_file_size) {
        if (part.first != 0) throw AttemptFailed{};
        a.restart();
    }
    a.answer_end = part.last + 1;
    return part.total;
}

// The answer decides where the body goes: after the kept part, from the
// file's start, or nowhere when the file is already whole; and the size the
// file must reach: known_file_size, else the size the answer gives.  An
// answer that is not the file fails the attempt (its status is kept for the
// error); one of a file longer than known_file_size or max_size is refused.
Answered take_answer(const Call& call, Attempt& a, const Event& answer, AttemptEnd& end) {
    long status = answer.status;
    bool ok = status >= 200 && status < 300;
    if (!ok) end.answer_status = status;
    if (answer.bad_length) throw AttemptFailed{};
    long long file_size = -1;  // as the answer gives it; -1: unknown
    if (a.resuming && status == 416) {
        // The server's file is shorter than the kept part: that part is left
        // from another file (an older, longer version), and the whole file
        // is asked for again.
        long long total = answer.range.total;
        if (total >= 0 && total < a.stored_file_size) return Answered::StartOver;
        // Nothing left to send: fine when the file has exactly the size the
        // server (or the caller) gives for it.
        if (a.stored_file_size != (a.known ? *a.known : total)) throw AttemptFailed{};
        a.already_complete = true;
        file_size = a.stored_file_size;
    } else if (!ok) {
        throw AttemptFailed{};  // an error page is not the file
    } else if (status == 206) {
        file_size = place_part(a, answer.range);
    } else {
        if (a.resuming) a.restart();  // the whole file
        file_size = answer.content_length;
    }
    if ((a.known && file_size > *a.known) || (call.max_size && file_size > *call.max_size)) throw TooLarge{};
    a.required_file_size = a.known.value_or(std::max(file_size, 0LL));
    if (!a.already_complete) a.validator = call.validator = answer.validator;
    return Answered::Taken;
}

// The clock of the progress reports, and the bar (at the kept part when
// resuming).
void start_progress(const Call& call, Attempt& a) {
    bool use_ascii = core::str(core::bound("system").attr("get_os_name")()) == "Windows";
    a.last_report_time = wall_time();
    if (call.with_progress_bar) {
        a.bar = std::make_unique<ByteBar>(a.required_file_size, use_ascii);
        if (a.resuming) a.bar->set_counter(a.stored_file_size);
    }
}

// Opens the destination for the body: appended to the kept part, or written
// from the start.
void open_for_body(Attempt& a) {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (a.resuming ? O_APPEND : 0);
    a.fd = ::open(a.path.c_str(), flags, 0666);
    if (a.fd < 0) throw DestinationError{errno};
    // Written from the start: emptied only when it holds bytes.  On ext4
    // truncating a file to nothing, even an empty one (as the lock leaves a
    // new file), marks it as replaced, and its close then starts writing all
    // of it to disk and waits on the disk's queue.
    if (!a.resuming) {
        struct stat now;
        if (::fstat(a.fd, &now) != 0) throw DestinationError{errno};
        if (now.st_size > 0 && ::ftruncate(a.fd, 0) != 0) throw DestinationError{errno};
    }
    keep_validator(a.fd, a.validator);
}

// The progress report due now (one a second), or None.
py::object progress_report_due(Attempt& a) {
    double now_time = wall_time();
    if (now_time - a.last_report_time < kReportInterval) return py::none();
    a.last_report_time = now_time;
    auto bytes_per_second =
        static_cast<long long>(static_cast<double>(a.bytes_downloaded - a.last_report_bytes) / kReportInterval);
    a.last_report_bytes = a.bytes_downloaded;
    py::dict progress;
    progress["total_size"] = py::int_(a.required_file_size);
    progress["downloaded"] = py::int_(a.bytes_downloaded);
    progress["bytes_per_second"] = py::int_(bytes_per_second);
    return progress;
}

// Sends one progress report to the remote following the download.  A report
// that fails does not stop the download; a cancellation or an interrupt
// does.
core::Coro report_progress(py::object remote, py::object progress) {
    try {
        py::object send = remote["send_download_progress"];
        py::object channel = remote["channel_name"];
        py::object pending = send(progress, channel);
        co_await pending;
    } catch (py::error_already_set& e) {
        if (!core::is_exception(e)) throw;
    }
    co_return py::none();
}

// Whether `answer` is awaitable (a coroutine, a future).
bool awaitable(py::handle answer) {
    PyAsyncMethods* methods = Py_TYPE(answer.ptr())->tp_as_async;
    return methods != nullptr && methods->am_await != nullptr;
}

// The call's check_size, asked once more bytes are written: the most bytes
// the file may have, from what it holds so far (None: no bound of its own;
// any integer, however large or small), or an awaitable of that answer
// (a check that reads the file off the loop), awaited before the next batch
// is written.  An ordinary error that it raises is kept in the attempt's
// `refusal` (for the call to raise as it is: asking again would not help),
// and the answer is then None.
core::Coro ask_check_size(std::shared_ptr<const Call> call, std::shared_ptr<Attempt> attempt) {
    py::object answer;
    try {
        answer = call->check_size(py::int_(attempt->bytes_downloaded));
        if (awaitable(answer)) answer = co_await answer;
        co_return answer;
    } catch (py::error_already_set& e) {
        if (is_keyboard_interrupt(e) || !core::is_exception(e)) throw;
        attempt->refusal = std::make_shared<py::error_already_set>(std::move(e));
    }
    co_return py::none();
}

// Whether the bytes written so far are within the `bound` that check_size
// answered.  False when the file is refused: past that bound (too_large),
// or by the refusal that check_size raised, or a TypeError for an answer
// that is no integer (kept in `refusal`).
bool within_checked_size(py::handle bound, Attempt& a) {
    if (a.refusal) return false;
    if (bound.is_none()) return true;
    if (!PyIndex_Check(bound.ptr())) {
        a.refusal = error_of(PyExc_TypeError, "check_size must return an integer or None, not '" +
                                                  core::str(py::type::handle_of(bound).attr("__name__")) + "'");
        return false;
    }
    py::object limit = py::reinterpret_steal<py::object>(PyNumber_Index(bound.ptr()));
    if (!limit) throw py::error_already_set();
    int overflow = 0;
    long long most = PyLong_AsLongLongAndOverflow(limit.ptr(), &overflow);
    if (most == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow < 0 || (overflow == 0 && a.bytes_downloaded > most)) a.too_large = true;
    return !a.too_large;
}

// Writes the body as the worker hands it over, drawing the bar and reporting
// the progress to `remote` (when given).  True once the transfer ended well,
// false when it broke off.
core::Coro receive_body(std::shared_ptr<const Call> call, std::shared_ptr<Attempt> attempt, py::object remote) {
    Attempt& a = *attempt;
    for (;;) {
        std::optional<Event> ev;
        while (!(ev = a.box->try_pop())) co_await a.box->wait();
        if (ev->kind == Event::Done) co_return py::bool_(ev->result == CURLE_OK);
        if (ev->kind != Event::Data) continue;
        a.flow->taken();
        auto bytes_count = static_cast<long long>(ev->data.size());
        if (bytes_count == 0) continue;
        // Nothing past a bound is written.
        long long reached = a.bytes_downloaded + bytes_count;
        if (a.answer_end >= 0 && reached > a.answer_end) co_return py::bool_(false);  // past its own range
        a.longer_than_known = a.known && reached > *a.known;
        a.too_large = call->max_size && reached > *call->max_size;
        if (a.longer_than_known || a.too_large) co_return py::bool_(false);
        if (a.bar) a.bar->update(bytes_count);
        a.write_error = write_fully(a.fd, ev->data);
        if (a.write_error != 0) co_return py::bool_(false);
        a.flow->recycle(std::move(ev->data));
        a.bytes_downloaded += bytes_count;
        if (!call->check_size.is_none()) {
            core::Coro ask = ask_check_size(call, attempt);
            py::object bound = co_await std::move(ask);
            if (!within_checked_size(bound, a)) co_return py::bool_(false);
        }
        if (remote.is_none()) continue;
        py::object progress = progress_report_due(a);
        if (progress.is_none()) continue;
        core::Coro report = report_progress(remote, progress);
        co_await std::move(report);
    }
}

// The file must have reached the size the answer (or the caller) gave.
void check_complete(const Attempt& a, py::handle destination) {
    long long size_on_disk = core::bound("io_info").attr("get_file_size")(destination).cast<long long>();
    if (size_on_disk < a.required_file_size) throw AttemptFailed{};
}

// A downloaded file: the caller's own bar (when the call draws none) counts
// it.  Called once the attempt has let everything go: what the bar raises is
// the caller's error and ends the call as it is, never taken for a failed
// attempt.
void count_downloaded_file(const Call& call, py::handle pbar) {
    if (!call.with_progress_bar && !pbar.is_none()) pbar.attr("update")(1);
}

// One attempt: lock the destination, ask for what the file lacks, write the
// answer's body, check the size.  How it ended goes to `end`; a
// cancellation (anything but an ordinary error or an interrupt) leaves as it
// is.  What the attempt holds is released before it returns.
core::Coro download_attempt(std::shared_ptr<const Call> call, std::shared_ptr<AttemptEnd> end,
                            py::object destination, py::object remote, py::object known_file_size) {
    auto attempt = std::make_shared<Attempt>();
    try {
        attempt->path = core::fs_bytes(destination);
        // One download at a time writes a destination (in this process or
        // another): a second one waits here, then finds the file complete
        // or resumes it.
        attempt->lock = std::make_shared<core::FileLock>(attempt->path);
        try {
            core::Coro lock = core::take_lock(attempt->lock, destination);
            co_await std::move(lock);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
            throw DestinationError{errno_of(e)};
        }
        decide_resume(*call, *attempt, destination, known_file_size);
        if (call->with_progress_bar) core::print("");

        for (;;) {
            start_transfer(*call, *attempt);
            std::optional<Event> answer;
            while (!(answer = attempt->box->try_pop())) co_await attempt->box->wait();
            if (answer->kind == Event::Done) {
                if (!answer->refused_address) throw AttemptFailed{};
                end->refusal = error_of(PyExc_ValueError, answer->message);
                co_return py::none();
            }
            if (take_answer(*call, *attempt, *answer, *end) == Answered::Taken) break;
            // Asked again, from the first byte, with the lock still held;
            // the first transfer stops (the next one waits for it), and its
            // refusal is not what fails the attempt, if it fails.
            attempt->flow->stop();
            attempt->restart();
            end->answer_status = 0;
        }
        start_progress(*call, *attempt);

        if (!attempt->already_complete) {
            open_for_body(*attempt);
            core::Coro body = receive_body(call, attempt, remote);
            py::object whole = co_await std::move(body);
            if (attempt->write_error != 0) throw DestinationError{attempt->write_error};
            if (attempt->longer_than_known) attempt->take_back();
            if (attempt->too_large || attempt->longer_than_known) throw TooLarge{};
            end->refusal = attempt->refusal;
            if (end->refusal) co_return py::none();
            if (!truthy(whole)) throw AttemptFailed{};
            attempt->close_file();
        }
        if (call->with_progress_bar) attempt->bar->close();

        check_complete(*attempt, destination);
        forget_validator(attempt->path);
        end->downloaded = true;
        attempt->succeeded = true;
        if (call->with_progress_bar) core::print("");
    } catch (py::error_already_set& e) {
        if (is_keyboard_interrupt(e)) end->interrupted = true;
        else if (core::is_exception(e)) end->failed = true;
        else throw;  // cancellation and the like end the call as they are
    } catch (AttemptFailed&) {
        end->failed = true;
    } catch (TooLarge&) {
        end->too_large = true;
    } catch (DestinationError& e) {
        // A folder that does not exist fails the attempt as a lost
        // connection does; anything else of the file system is no network's.
        if (e.err == ENOENT) end->failed = true;
        else end->refusal = os_error_of(e.err, destination);
    } catch (std::exception&) {
        end->failed = true;
    }
    co_return py::none();
}

// After a failed or interrupted attempt: the bar's line ends; an interrupt
// ends the call, and so does a file past max_size or known_file_size
// (OSError EFBIG: asking again would bring the same file), a refusal of
// check_size (its own error, or a TypeError for an answer that is no
// integer), a refused address (ValueError), an error of the destination's
// file system (its OSError) or a failure without retry.
void give_up_unless_retrying(const Call& call, const AttemptEnd& end, py::handle destination) {
    if (call.with_progress_bar) core::print("");
    if (end.interrupted) raise_error(PyExc_Exception, "download cancelled");
    if (end.refusal) throw *end.refusal;
    if (end.too_large) core::raise_os_error(EFBIG, destination);
    if (!call.retry) raise_download_error(end.answer_status);
}

// The pause after a failed attempt: a module setting (5 seconds), read at
// each pause.
py::object retry_pause() { return core::sleep(core::bound("DOWNLOAD_RETRY_INTERVAL").cast<double>()); }

core::Coro download(py::object url, py::object destination, py::object remote, py::object retry,
                    py::object known_file_size, py::object with_progress_bar, py::object resume,
                    py::object pbar, py::object max_size, py::object check_size) {
    std::shared_ptr<const Call> call = start_call(url, retry, with_progress_bar, resume, max_size, check_size);
    check_known_size_fits(*call, known_file_size, destination);
    bool downloaded = false;
    while (!downloaded) {
        auto end = std::make_shared<AttemptEnd>();
        core::Coro attempt = download_attempt(call, end, destination, remote, known_file_size);
        co_await std::move(attempt);
        downloaded = end->downloaded;
        if (!end->failed && !end->interrupted && !end->too_large && !end->refusal) continue;
        give_up_unless_retrying(*call, *end, destination);
        py::object pause = retry_pause();
        co_await pause;
    }
    count_downloaded_file(*call, pbar);
    co_return py::none();
}

}  // namespace

void bind_downloads(py::module_& m) {
    m.attr("DOWNLOAD_RETRY_INTERVAL") = 5;
    core::def_coroutine(
        m, "download_file_from_url",
        [](py::object url, py::object destination, py::object remote, py::object retry, py::object known_file_size,
           py::object with_progress_bar, py::object resume, py::object pbar, py::object max_size,
           py::object check_size) {
            return download(std::move(url), std::move(destination), std::move(remote), std::move(retry),
                            std::move(known_file_size), std::move(with_progress_bar), std::move(resume),
                            std::move(pbar), std::move(max_size), std::move(check_size));
        },
        py::arg("url"), py::arg("destination"), py::arg("remote") = py::none(), py::arg("retry") = false,
        py::arg("known_file_size") = py::none(), py::arg("with_progress_bar") = true, py::arg("resume") = true,
        py::arg("pbar") = py::none(), py::kw_only(), py::arg("max_size") = py::none(),
        py::arg("check_size") = py::none());
}

}  // namespace velto::http
