// The platform's HTTP client: JSON requests with optional retry (this file)
// and the two file downloads (download.cpp, sharing.cpp).
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <new>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common.hpp"

namespace velto::http {

Module& module() {
    static Module* m = new Module;
    return *m;
}

[[noreturn]] void raise_connection_error() { raise_error(module().connection_exception, kConnectionError); }

bool is_transport_error(CURLcode code) {
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
        case CURLE_NOT_BUILT_IN:
        case CURLE_OUT_OF_MEMORY:
        case CURLE_BAD_FUNCTION_ARGUMENT:
        case CURLE_UNKNOWN_OPTION:
        case CURLE_FAILED_INIT:
            return false;
        default:
            return true;
    }
}

namespace {

// ------------------------------------------------------ connection pool --

// The answer of one request: its status and its whole body.
struct PoolResponse {
    long status = 0;
    std::string body;
};

size_t collect_body(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// True when the failed transfer had a connection to a server: then the
// exchange broke (an answer the client cannot read, such as one without a
// status line or with a header block past libcurl's limit, or a request
// too large to send), and that is a connection error like any other, not a
// mistake in the address.
bool reached_server(CURL* easy) {
    char* ip = nullptr;
    return curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr && ip[0] != '\0';
}

// Counts the forks this process came through (bumped in the child): handles
// made in another generation belong to the parent.
std::atomic<unsigned> g_generation{0};

// Multi handles waiting for their next object.  Making one costs a socket
// pair (its wake-up channel) and later two closes, so a handle outlives the
// object that used it; it keeps nothing of that object's: its connections
// and its DNS answers live in the object's own share.
class MultiShelf {
public:
    CURLM* take() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (!free_.empty()) {
                CURLM* m = free_.back();
                free_.pop_back();
                return m;
            }
        }
        return curl_multi_init();
    }
    void give(CURLM* m) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (free_.size() < kKept) {
                free_.push_back(m);
                return;
            }
        }
        curl_multi_cleanup(m);
    }
    void lock() { mu_.lock(); }
    void unlock() { mu_.unlock(); }
    // In a forked child: the parent's handles are left as they are.
    void forget_after_fork() {
        new (&mu_) std::mutex;
        new (&free_) std::vector<CURLM*>;  // the old ones are leaked
    }

private:
    static constexpr std::size_t kKept = 16;
    std::mutex mu_;
    std::vector<CURLM*> free_;
};

MultiShelf& shelf() {
    static MultiShelf* s = new MultiShelf;  // lives for the process
    return *s;
}

// One HTTP client per HttpRequest: an easy handle reused for every request
// of the object, a share that holds the object's open connections and DNS
// answers (and closes the connections with the object) and a multi handle
// borrowed from the shelf
// for the object's life.  A pool used in a forked child leaves the parent's
// connections alone: it gets new handles, and the inherited ones are never
// cleaned up (that would close, or for TLS write to, connections the parent
// still uses).
class ConnectionPool {
public:
    ConnectionPool() { make(); }
    ~ConnectionPool() {
        if (generation_ != g_generation.load(std::memory_order_acquire)) return;
        curl_easy_cleanup(easy_);
        curl_share_cleanup(share_);  // closes the object's connections
        shelf().give(multi_);
    }
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // One request.  The GIL is released while it waits; signal handlers get
    // a chance every 50 ms, so Ctrl-C interrupts it.  `stall` seconds
    // without any data fail it as a connection error.  Requests through one
    // pool from several threads take turns.
    PoolResponse request(const std::string& method, const std::string& url,
                         const std::vector<std::string>& headers, const std::string& body, double stall) {
        renew_after_fork();
        core::lock_releasing_gil(mu_);  // the holder waits for the GIL every 50 ms
        std::lock_guard<std::mutex> turn(mu_, std::adopt_lock);
        PoolResponse response;
        if (used_) curl_easy_reset(easy_);  // a new handle has its defaults already
        used_ = true;
        curl_easy_setopt(easy_, CURLOPT_SHARE, share_);
        char errbuf[CURL_ERROR_SIZE] = {0};
        curl_slist* list = nullptr;
        for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
        list = curl_slist_append(list, "Expect:");
        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list_guard(list, curl_slist_free_all);

        curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, 3L);
        curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT, 30L);
        curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, list);
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body.data());
        if (method != "POST") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
        curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, collect_body);
        curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &response.body);
        core::StallWatch watch(stall);
        core::watch_stalls(easy_, &watch);

        CURLcode result = core::perform_interruptible(multi_, easy_);
        if (result != CURLE_OK) {
            if (is_transport_error(result) || reached_server(easy_)) raise_connection_error();
            std::string text = errbuf[0] ? errbuf : curl_easy_strerror(result);
            raise_error(result == CURLE_URL_MALFORMAT || result == CURLE_UNSUPPORTED_PROTOCOL ? PyExc_ValueError
                                                                                            : PyExc_RuntimeError,
                        text);
        }
        curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &response.status);
        return response;
    }

private:
    // The first request through the pool in a forked child gives it a new
    // turn lock along with its new handles: a thread of the parent may have
    // held the old lock at the fork, and that thread does not exist here to
    // let it go.  Runs with the GIL held (it is not released in between), so
    // two threads of the child never renew one pool.
    void renew_after_fork() {
        if (generation_ == g_generation.load(std::memory_order_acquire)) return;
        new (&mu_) std::mutex;  // the inherited one is left as it is
        make();
    }

    void make() {
        multi_ = shelf().take();
        easy_ = curl_easy_init();
        share_ = curl_share_init();
        used_ = false;
        generation_ = g_generation.load(std::memory_order_acquire);
        if (!multi_ || !easy_ || !share_ || curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK ||
            curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK)
            throw std::runtime_error("cannot create the HTTP client");
    }

    std::mutex mu_;
    CURLM* multi_ = nullptr;
    CURL* easy_ = nullptr;
    CURLSH* share_ = nullptr;
    bool used_ = false;
    unsigned generation_ = 0;
};

// ------------------------------------------------------------ HttpRequest --


py::object parse_response(py::handle response_obj) {
    const auto& response = response_obj.cast<const PoolResponse&>();
    py::int_ status_code(response.status);
    py::object response_data = py::dict();
    PyObject* text = PyUnicode_DecodeUTF8(response.body.data(), static_cast<Py_ssize_t>(response.body.size()), "strict");
    if (text == nullptr) {
        PyErr_Clear();
    } else {
        py::object s = py::reinterpret_steal<py::object>(text);
        try {
            response_data = core::json_loads(s.cast<std::string_view>());
        } catch (py::error_already_set& e) {
            if (!core::is_exception(e)) throw;
        }
    }
    return py::make_tuple(status_code, response_data);
}

// A header line for libcurl.  Control characters that would end the line
// (and so let a value add headers of its own) are refused, as the
// interpreter's own HTTP client does; an empty value takes libcurl's
// "Name;" form, which sends the header with nothing after the colon.
std::string header_line(py::handle name_obj, py::handle value_obj) {
    std::string name = core::str(name_obj);
    std::string value = core::str(value_obj);
    if (name.empty() || name.find_first_of(":\r\n", 0, 4) != std::string::npos ||
        std::isspace(static_cast<unsigned char>(name[0])))
        raise_error(PyExc_ValueError, "Invalid header name " + core::str(py::repr(name_obj)));
    if (value.find_first_of("\r\n", 0, 3) != std::string::npos)
        raise_error(PyExc_ValueError, "Invalid header value " + core::str(py::repr(value_obj)));
    if (value.find_first_not_of(" \t") == std::string::npos) return name + ";";
    return name + ": " + value;
}

py::object send(py::handle self, const std::string& http_method) {
    py::object pool_obj = self.attr("pool_manager");
    ConnectionPool& pool = pool_obj.cast<ConnectionPool&>();
    std::string url = core::str(self.attr("url"));
    check_url(url);
    std::vector<std::string> headers;
    py::object mapping = self.attr("headers");
    for (py::handle key : mapping) headers.push_back(header_line(key, mapping[key]));
    py::object data = self.attr("data");
    std::string body = data.cast<std::string>();
    double stall = core::bound("STALL_TIMEOUT").cast<double>();
    py::object response = py::cast(pool.request(http_method, url, headers, body, stall));
    return self.attr("_HttpRequest__parse_response")(response);
}

// The pause between two attempts, with time.sleep's rules for its length.
double pause_length(py::handle interval) {
    double seconds = PyFloat_AsDouble(interval.ptr());
    if (seconds == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (std::isnan(seconds)) raise_error(PyExc_ValueError, "Invalid value NaN (not a number)");
    if (seconds < 0) raise_error(PyExc_ValueError, "sleep length must be non-negative");
    return seconds;
}

py::object send_with_retry(py::handle self, const char* method) {
    if (!truthy(self.attr("retry"))) return self.attr("_HttpRequest__send")(method);
    for (;;) {
        try {
            return self.attr("_HttpRequest__send")(method);
        } catch (py::error_already_set&) {
            // Any failure of the send, an interruption included: try again.
        } catch (std::exception&) {
        }
        py::object interval = self.attr("retry_interval");
        core::log_error(py::str("connection error. Retrying in " + core::str(interval) + " seconds..."));
        core::interruptible_sleep(pause_length(interval));
    }
}

void add_auth_token_to_headers(py::handle self) {
    VELTO_ASSERT(truthy(core::bound("accounts_persistance").attr("at_least_one_exists")()), "you are not logged in");
    py::object token = core::bound("user_auth").attr("get_authorization_token")();
    py::dict headers;
    PyObject* current = self.attr("headers").ptr();
    if (PyDict_Merge(headers.ptr(), current, 1) < 0) throw py::error_already_set();
    headers["Authorization"] = py::str("Token " + core::str(token));
    py::setattr(self, "headers", headers);
}

void init_request(py::handle self, py::object url, py::object headers, py::object query_fields, py::object data,
                  py::object with_auth, py::object retry, py::object retry_interval) {
    py::setattr(self, "url", url);
    if (!PyMapping_Check(headers.ptr()) || !py::hasattr(headers, "keys")) {
        raise_error(PyExc_TypeError,
                    "'" + py::str(py::type::handle_of(headers).attr("__name__")).cast<std::string>() +
                        "' object is not a mapping");
    }
    py::dict merged;
    merged["Content-Type"] = py::str("application/json");
    if (PyDict_Merge(merged.ptr(), headers.ptr(), 1) < 0) throw py::error_already_set();
    py::setattr(self, "headers", merged);
    if (truthy(with_auth)) self.attr("_HttpRequest__add_auth_token_to_headers")();
    py::setattr(self, "retry", retry);
    py::setattr(self, "retry_interval", retry_interval);
    py::setattr(self, "query_fields", query_fields);
    py::setattr(self, "data", py::bytes(core::json_dumps(data)));
    py::setattr(self, "pool_manager", py::cast(std::make_unique<ConnectionPool>()));
}

}  // namespace

}  // namespace velto::http

PYBIND11_MODULE(http, m) {
    namespace http = velto::http;
    namespace py = pybind11;
    velto::core::init_module(m);
    velto::core::curl_init();
    http::init_bar();
    velto::core::at_fork([] { http::shelf().lock(); }, [] { http::shelf().unlock(); },
                         [] {
                             http::g_generation.fetch_add(1, std::memory_order_acq_rel);
                             http::shelf().forget_after_fork();
                         });

    // Role bindings, in import order; each is read from the module's dict at
    // every use, so callers may rebind them.
    m.attr("user_auth") = py::module_::import("velto.__internal.data.user.authentication");
    m.attr("accounts_persistance") = py::module_::import("velto.__internal.data.persistance.accounts");
    m.attr("system") = py::module_::import("velto.__internal.utils.system");
    m.attr("log") = py::module_::import("velto.__internal.utils.log");
    m.attr("io_info") = py::module_::import("velto.__internal.utils.io.info");

    PyObject* exc = PyErr_NewException("velto.__internal.utils.http.HttpConnectionException", PyExc_Exception, nullptr);
    if (!exc) throw py::error_already_set();
    http::module().connection_exception = exc;
    m.attr("HttpConnectionException") = py::handle(exc);
    // Seconds a request or a download attempt may wait for data (each wait,
    // not the whole transfer) before it fails as a connection error.
    m.attr("STALL_TIMEOUT") = 30;

    py::class_<http::ConnectionPool>(m, "ConnectionPool");
    py::class_<http::PoolResponse>(m, "PoolResponse")
        .def_readonly("status", &http::PoolResponse::status)
        .def_property_readonly("data", [](const http::PoolResponse& r) { return py::bytes(r.body); });

    // A plain Python class (own __dict__, no base) whose methods are C++.
    py::object cls = velto::core::plain_class("HttpRequest", m);
    velto::core::add_method(
        cls, "__init__",
        [](py::handle self, py::object url, py::object headers, py::object query_fields, py::object data,
           py::object with_auth, py::object retry, py::object retry_interval) {
            http::init_request(self, std::move(url), std::move(headers), std::move(query_fields), std::move(data),
                               std::move(with_auth), std::move(retry), std::move(retry_interval));
        },
        py::arg("url"), py::arg("headers") = py::dict(), py::arg("query_fields") = py::dict(),
        py::arg("data") = py::dict(), py::arg("with_auth") = false, py::arg("retry") = false,
        py::arg("retry_interval") = 5);
    velto::core::add_method(cls, "_HttpRequest__add_auth_token_to_headers",
                     [](py::handle self) { http::add_auth_token_to_headers(self); });
    velto::core::add_method(cls, "_HttpRequest__send",
                     [](py::handle self, std::string http_method) { return http::send(self, http_method); },
                     py::arg("http_method"));
    velto::core::add_method(cls, "_HttpRequest__parse_response",
                     [](py::handle, py::object response) { return http::parse_response(response); }, 
                     py::arg("response"));
    velto::core::add_method(cls, "get", [](py::handle self) { return http::send_with_retry(self, "GET"); });
    velto::core::add_method(cls, "post", [](py::handle self) { return http::send_with_retry(self, "POST"); });
    m.attr("HttpRequest") = cls;

    http::bind_file_sharing_download(m);
    http::bind_downloads(m);
}
