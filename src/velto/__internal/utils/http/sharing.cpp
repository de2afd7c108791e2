// download_file_from_google_drive: a blocking download from the public
// file-sharing service through a libcurl session that keeps cookies (the
// service's confirmation step sets one).
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common.hpp"

namespace velto::http {

namespace {

// One libcurl session for both requests: it keeps the cookies of the first
// answer for the second request.  The error text of a failed request lands
// in `errbuf`.
struct DriveSession {
    CURLM* multi = curl_multi_init();
    CURL* easy = curl_easy_init();
    char errbuf[CURL_ERROR_SIZE] = {0};
    DriveSession() = default;
    DriveSession(const DriveSession&) = delete;
    DriveSession& operator=(const DriveSession&) = delete;
    ~DriveSession() {
        curl_easy_cleanup(easy);
        curl_multi_cleanup(multi);
    }
};

struct DriveTransfer {
    std::mutex mu;
    std::string body;      // received, not yet written
    bool confirm_step = false;
    std::string token;     // from the first answer's cookies
    bool decided = false;
    bool skip_body = false;
};

// The first "download_warning..." cookie of the session, in the order the
// client lists them.
std::string confirmation_token(CURL* easy) {
    curl_slist* cookies = nullptr;
    std::string token;
    if (curl_easy_getinfo(easy, CURLINFO_COOKIELIST, &cookies) != CURLE_OK) return token;
    for (curl_slist* c = cookies; c; c = c->next) {
        // domain, subdomains, path, secure, expiry, name, value
        std::string line = c->data;
        std::vector<std::string> fields;
        std::size_t start = 0;
        for (;;) {
            auto tab = line.find('\t', start);
            fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        if (fields.size() >= 7 && fields[5].rfind("download_warning", 0) == 0) {
            token = fields[6];
            break;
        }
    }
    curl_slist_free_all(cookies);
    return token;
}

struct DriveContext {
    DriveTransfer* transfer;
    CURL* easy;
};

size_t drive_body(char* data, size_t size, size_t count, void* user) {
    auto* ctx = static_cast<DriveContext*>(user);
    DriveTransfer* t = ctx->transfer;
    std::lock_guard<std::mutex> lock(t->mu);
    if (!t->decided) {
        t->decided = true;
        if (!t->confirm_step) {
            t->token = confirmation_token(ctx->easy);
            t->skip_body = !t->token.empty();
        }
    }
    if (t->skip_body) return 0;  // the warning page is not wanted
    t->body.append(data, size * count);
    return size * count;
}

// Runs one GET through the session, with the GIL released; `drain` runs
// with the GIL every 50 ms and once at the end.
template <class Drain>
CURLcode drive_get(DriveSession& s, const std::string& url, DriveContext& ctx, Drain&& drain) {
    curl_easy_setopt(s.easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(s.easy, CURLOPT_WRITEFUNCTION, drive_body);
    curl_easy_setopt(s.easy, CURLOPT_WRITEDATA, &ctx);
    return core::perform_interruptible(s.multi, s.easy, drain);
}

// The session's settings: cookies kept in memory, redirects followed, 30
// seconds to connect, and a transfer slower than a byte a second for 60
// seconds fails.
void set_up_drive_session(DriveSession& s) {
    if (!s.multi || !s.easy) throw std::runtime_error("cannot create the HTTP client");
    curl_easy_setopt(s.easy, CURLOPT_COOKIEFILE, "");  // keep cookies in memory
    curl_easy_setopt(s.easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(s.easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(s.easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(s.easy, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(s.easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(s.easy, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(s.easy, CURLOPT_ERRORBUFFER, s.errbuf);
}

// A failed request: ConnectionError with libcurl's text.
[[noreturn]] void raise_drive_error(const DriveSession& s, CURLcode code) {
    std::string text = s.errbuf[0] ? s.errbuf : curl_easy_strerror(code);
    raise_error(PyExc_ConnectionError, text);
}

// The service's address with the query fields (name, value pairs) added.
std::string drive_url(const std::string& base, py::handle fields) {
    py::object urlencode = py::module_::import("urllib.parse").attr("urlencode");
    std::string sep = base.find('?') == std::string::npos ? "?" : "&";
    return base + sep + urlencode(fields).cast<std::string>();
}

// Where the file goes.  The file and the bar exist only once a body is
// being saved; both are closed with the sink.
struct DriveSink {
    py::object destination;
    py::object total_size;
    int fd = -1;
    std::unique_ptr<ByteBar> bar;

    DriveSink(py::object destination_, py::object total_size_)
        : destination(std::move(destination_)), total_size(std::move(total_size_)) {}
    DriveSink(const DriveSink&) = delete;
    DriveSink& operator=(const DriveSink&) = delete;
    ~DriveSink() {
        if (fd >= 0) ::close(fd);
        if (bar) {
            try {
                bar->close();
            } catch (py::error_already_set&) {
            }
        }
    }

    bool opened() const { return fd >= 0; }

    // The bar opens, then the destination is opened for writing, truncated.
    void open() {
        bool use_ascii = core::str(core::bound("system").attr("get_os_name")()) == "Windows";
        std::optional<long long> total;
        if (!total_size.is_none()) total = total_size.cast<long long>();
        bar = std::make_unique<ByteBar>(total, use_ascii);
        std::string path = core::fs_bytes(destination);
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) core::raise_os_error(errno, destination);
    }

    // Writes what the transfer has received so far (opening the file at the
    // first bytes) and advances the bar.
    void save(DriveTransfer& t) {
        std::string chunk;
        {
            std::lock_guard<std::mutex> lock(t.mu);
            chunk.swap(t.body);
        }
        if (chunk.empty()) return;
        if (!opened()) open();
        bar->update(static_cast<long long>(chunk.size()));
        write_all(fd, chunk);
    }
};

// First request: "id" alone.  Its body is kept only when no confirmation
// cookie comes with it (then it is the file itself).  Answers the token of
// the confirmation step, or "" when the answer was the file.
std::string request_file(DriveSession& s, DriveSink& sink, const std::string& base, py::handle id) {
    DriveTransfer first;
    DriveContext ctx{&first, s.easy};
    std::string url = drive_url(base, py::make_tuple(py::make_tuple("id", id)));
    CURLcode r = drive_get(s, url, ctx, [&] {
        bool keep;
        {
            std::lock_guard<std::mutex> lock(first.mu);
            keep = first.decided && !first.skip_body;
        }
        if (keep) sink.save(first);
    });
    if (r != CURLE_OK && !(r == CURLE_WRITE_ERROR && first.skip_body)) raise_drive_error(s, r);
    if (!first.decided) {
        // An empty first answer: its cookies still decide.
        first.token = confirmation_token(s.easy);
        if (first.token.empty()) sink.open();  // an empty file
    }
    return first.token;
}

// Second request: "id" and "confirm", through the same session.  The file is
// opened (and the bar drawn) once the answer's body starts, so a second
// request that fails before answering leaves it untouched.
void request_confirmed_file(DriveSession& s, DriveSink& sink, const std::string& base, py::handle id,
                            const std::string& token) {
    DriveTransfer second;
    second.confirm_step = true;
    DriveContext ctx{&second, s.easy};
    std::string url = drive_url(base, py::make_tuple(py::make_tuple("id", id), py::make_tuple("confirm", token)));
    CURLcode r = drive_get(s, url, ctx, [&] { sink.save(second); });
    sink.save(second);
    if (r != CURLE_OK) raise_drive_error(s, r);
    if (!sink.opened()) sink.open();  // an empty body: an empty file
}

void download_from_google_drive(py::object id, py::object destination, py::object total_size) {
    std::string base = core::str(core::bound("GOOGLE_DRIVE_DOWNLOAD_URL"));
    DriveSession session;
    set_up_drive_session(session);
    DriveSink sink(std::move(destination), std::move(total_size));
    std::string token = request_file(session, sink, base, id);
    if (token.empty()) return;  // the first answer was the file
    request_confirmed_file(session, sink, base, id, token);
}

}  // namespace

void bind_file_sharing_download(py::module_& m) {
    m.attr("GOOGLE_DRIVE_DOWNLOAD_URL") = "https://drive.google.com/u/0/uc?export=download";
    m.def(
        "download_file_from_google_drive",
        [](py::object id, py::object destination, py::object total_size) {
            download_from_google_drive(std::move(id), std::move(destination), std::move(total_size));
        },
        py::arg("id"), py::arg("destination"), py::arg("total_size"));
}

}  // namespace velto::http
