// Boost.Beast websocket links on one I/O thread.  Nothing here touches
// Python: events go out through the Handler given to open().
#include "ws_link.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <type_traits>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace velto::wslink {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

// The I/O context of the process.  A forked child gets a new one: the
// parent's (its epoll instance shared with the parent, its locks perhaps
// held by the parent's I/O thread) is left untouched, and leaked.
std::atomic<net::io_context*> g_ioc{nullptr};
std::mutex g_ioc_mu;

net::io_context& ioc() {
    net::io_context* c = g_ioc.load(std::memory_order_acquire);
    if (c != nullptr) return *c;
    std::lock_guard<std::mutex> lock(g_ioc_mu);
    c = g_ioc.load(std::memory_order_relaxed);
    if (c == nullptr) {
        c = new net::io_context(1);  // lives for the process
        g_ioc.store(c, std::memory_order_release);
    }
    return *c;
}

std::atomic<bool> g_io_claimed{false};
std::atomic<unsigned> g_generation{0};

// Every live link, so that a forked child can let go of its copies of their
// sockets.  Links are made on the loop thread and die on either thread.
class LinkBase;
std::mutex g_links_mu;
std::set<LinkBase*>* g_links = new std::set<LinkBase*>;

class LinkBase : public Link {
public:
    LinkBase() : gen_(g_generation.load()) {
        std::lock_guard<std::mutex> lock(g_links_mu);
        g_links->insert(this);
    }
    ~LinkBase() override { unregister(); }
    // First thing in the final destructor: a fork meanwhile must not find a
    // half-destroyed link in the set.
    void unregister() {
        std::lock_guard<std::mutex> lock(g_links_mu);
        g_links->erase(this);
    }
    // In a forked child: closes the child's copy of the socket (the parent's
    // connection stays as it is) without touching the parent's I/O context.
    virtual void forget_in_child() = 0;

protected:
    // False for a link inherited from the parent: it is inert here.
    bool ours() const { return gen_ == g_generation.load(std::memory_order_acquire); }

private:
    unsigned gen_;
};

// Received messages that may wait for the loop before the reader pauses
// (by count and by size), and the levels at which it reads again.  While
// paused, the peer's sends wait in the socket buffers and then on the peer.
constexpr std::size_t kHighWater = 1024;
constexpr std::size_t kLowWater = 256;
constexpr std::size_t kHighBytes = 32u << 20;
constexpr std::size_t kLowBytes = 8u << 20;

std::chrono::steady_clock::duration to_duration(double seconds) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

struct Address {
    bool tls = false;
    std::string host;         // without brackets
    std::string port;
    std::string host_header;  // host[:port] as the Host header wants it
    std::string target;       // path and query, ready for the request line
};

// Keeps what a request target may hold and percent-encodes the rest (blanks,
// characters beyond ASCII, "#"...): the caller's text arrives unchanged once
// the server decodes it.
std::string to_target(const std::string& raw) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(raw.size());
    for (unsigned char c : raw) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("-._~!$&'()*+,;=:@/?%").find(static_cast<char>(c)) != std::string_view::npos;
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

bool parse(const std::string& url, Address& a, std::string& error) {
    auto sep = url.find("://");
    if (sep == std::string::npos) {
        error = "invalid websocket address: no scheme";
        return false;
    }
    std::string scheme = url.substr(0, sep);
    for (auto& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (scheme == "wss") {
        a.tls = true;
    } else if (scheme != "ws") {
        error = "invalid websocket address: the scheme isn't ws or wss";
        return false;
    }
    std::string rest = url.substr(sep + 3);
    auto path_at = rest.find_first_of("/?");
    std::string authority = rest.substr(0, path_at);
    std::string target = path_at == std::string::npos ? "/" : rest.substr(path_at);
    if (target.empty() || target[0] == '?') target = "/" + target;
    if (authority.find('@') != std::string::npos) {
        error = "invalid websocket address: credentials are not supported";
        return false;
    }
    std::string port;
    if (!authority.empty() && authority[0] == '[') {
        auto close = authority.find(']');
        if (close == std::string::npos) {
            error = "invalid websocket address: bad host";
            return false;
        }
        a.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') {
                error = "invalid websocket address: bad host";
                return false;
            }
            port = authority.substr(close + 2);
        }
    } else {
        auto colon = authority.rfind(':');
        a.host = authority.substr(0, colon);
        if (colon != std::string::npos) port = authority.substr(colon + 1);
    }
    if (a.host.empty()) {
        error = "invalid websocket address: no host";
        return false;
    }
    std::string default_port = a.tls ? "443" : "80";
    if (port.empty()) port = default_port;
    for (char ch : port) {
        if (ch < '0' || ch > '9') {
            error = "invalid websocket address: bad port";
            return false;
        }
    }
    a.port = port;
    std::string shown = a.host.find(':') != std::string::npos ? "[" + a.host + "]" : a.host;
    a.host_header = port == default_port ? shown : shown + ":" + port;
    a.target = to_target(target);
    return true;
}

std::shared_ptr<ssl::context> make_tls_context(std::string& error) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    boost::system::error_code ec;
    const char* bundle = std::getenv("SSL_CERT_FILE");
    if (bundle != nullptr && *bundle != '\0') {
        ctx->load_verify_file(bundle, ec);
    } else {
        ctx->set_default_verify_paths(ec);
    }
    if (ec) {
        error = "cannot load the trusted certificates: " + ec.message();
        return nullptr;
    }
    ctx->set_verify_mode(ssl::verify_peer);
    return ctx;
}

// Where the frames that Beast writes itself (the opening request, pings,
// pongs, close frames) go: into the link's one ordered output, which the
// link's own data frames share.
class ControlSink {
public:
    virtual void write_control(std::string bytes, std::function<void(beast::error_code)> done) = 0;

protected:
    ~ControlSink() = default;
};

// The layer under Beast's websocket stream, over the TCP stream (ws) or the
// TLS stream (wss): reads go to that stream unchanged; every write is
// handed whole to the link, which writes it after whatever it already
// holds (a data frame partly written included), so frames never interleave
// on the wire and a data frame the peer does not take never holds Beast's
// own frames back from the link's sight.
template <class Inner>
class GatedStream {
public:
    using executor_type = typename Inner::executor_type;

    template <class... Args>
    explicit GatedStream(ControlSink* sink, Args&&... args) : inner_(std::forward<Args>(args)...), sink_(sink) {}

    executor_type get_executor() noexcept { return inner_.get_executor(); }
    Inner& next_layer() noexcept { return inner_; }
    const Inner& next_layer() const noexcept { return inner_; }

    template <class Buffers, class Handler>
    auto async_read_some(const Buffers& buffers, Handler&& handler) {
        return inner_.async_read_some(buffers, std::forward<Handler>(handler));
    }

    template <class Buffers, class Handler>
    auto async_write_some(const Buffers& buffers, Handler&& handler) {
        return net::async_initiate<Handler, void(beast::error_code, std::size_t)>(
            [sink = sink_](auto h, const Buffers& b) {
                std::size_t n = net::buffer_size(b);
                std::string bytes(n, '\0');
                net::buffer_copy(net::buffer(bytes), b);
                // Completed later, from the write's own completion: never
                // inside this call.
                auto held = std::make_shared<std::decay_t<decltype(h)>>(std::move(h));
                sink->write_control(std::move(bytes),
                                    [held, n](beast::error_code ec) { (*held)(ec, ec ? 0 : n); });
            },
            handler, buffers);
    }

private:
    Inner inner_;
    ControlSink* sink_;
};

// The closing handshake's end: as for the stream beneath.
template <class Inner, class TeardownHandler>
void async_teardown(beast::role_type role, GatedStream<Inner>& s, TeardownHandler&& handler) {
    using beast::websocket::async_teardown;
    async_teardown(role, s.next_layer(), std::forward<TeardownHandler>(handler));
}

// A client's frame of one whole message: header, masking key, masked payload.
std::string client_frame(const std::string& payload, bool binary) {
    static thread_local std::mt19937 rng{std::random_device{}()};
    std::size_t n = payload.size();
    std::string f;
    f.reserve(n + 14);
    f.push_back(static_cast<char>(0x80 | (binary ? 0x2 : 0x1)));
    if (n < 126) {
        f.push_back(static_cast<char>(0x80 | n));
    } else if (n <= 0xffff) {
        f.push_back(static_cast<char>(0x80 | 126));
        f.push_back(static_cast<char>(n >> 8));
        f.push_back(static_cast<char>(n & 0xff));
    } else {
        f.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>((std::uint64_t(n) >> shift) & 0xff));
    }
    std::uint32_t key = rng();
    unsigned char k[4];
    std::memcpy(k, &key, 4);
    f.append(reinterpret_cast<const char*>(k), 4);
    std::size_t start = f.size();
    f.append(payload);
    char* p = f.data() + start;
    std::size_t i = 0;
    std::uint64_t k8;
    unsigned char kk[8] = {k[0], k[1], k[2], k[3], k[0], k[1], k[2], k[3]};
    std::memcpy(&k8, kk, 8);
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        w ^= k8;
        std::memcpy(p + i, &w, 8);
    }
    for (; i < n; ++i) p[i] = static_cast<char>(p[i] ^ k[i & 3]);
    return f;
}

template <bool TLS>
class LinkT final : public LinkBase, public ControlSink, public std::enable_shared_from_this<LinkT<TLS>> {
public:
    using Next = GatedStream<std::conditional_t<TLS, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>>;

    LinkT(Address a, Timeouts t, Handler h, std::shared_ptr<ssl::context> ctx)
        : addr_(std::move(a)), t_(t), h_(std::move(h)), ctx_(std::move(ctx)), io_(ioc()), resolver_(io_),
          close_timer_(io_), write_timer_(io_) {
        if constexpr (TLS) {
            ws_.emplace(static_cast<ControlSink*>(this), io_, *ctx_);
        } else {
            ws_.emplace(static_cast<ControlSink*>(this), io_);
        }
    }

    ~LinkT() override {
        unregister();
        if (raw_fd_ >= 0) ::close(raw_fd_);
    }

    void start() {
        net::post(io_, [self = this->shared_from_this()] { self->resolve(); });
    }

    void forget_in_child() override {
        int fd = beast::get_lowest_layer(*ws_).socket().native_handle();
        if (fd >= 0) ::close(fd);
        // The parent's threads may have held the lock: not taken here.
        if (raw_fd_ >= 0) ::close(raw_fd_);
        raw_fd_ = -1;
    }

    SendState send(std::uint64_t id, std::string data, bool binary, std::string& error) override {
        if (!ours()) {
            error = "the websocket link is closed";
            return SendState::failed;
        }
        std::string frame = client_frame(data, binary);
        std::unique_lock<std::mutex> lock(wmu_);
        if (wclosed_) {
            error = "the websocket link is closed";
            return SendState::failed;
        }
        std::size_t done = 0;
        if constexpr (!TLS) {
            if (!wbusy_ && raw_fd_ >= 0) {
                // Nothing of ours is on its way: the socket takes the frame
                // now, or what it leaves goes to the I/O thread.
                ssize_t n;
                do {
                    n = ::send(raw_fd_, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                } while (n < 0 && errno == EINTR);
                if (n == static_cast<ssize_t>(frame.size())) return SendState::sent;
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                    error = std::string("the websocket link was lost: ") + std::strerror(errno);
                    wclosed_ = true;
                    lock.unlock();
                    net::post(io_, [self = this->shared_from_this()] { self->drop_socket(); });
                    return SendState::failed;
                }
                if (n > 0) done = static_cast<std::size_t>(n);
            }
        }
        if (done == 0 && wpending_.empty()) {
            wpending_ = std::move(frame);  // a big frame is not copied again
        } else {
            wpending_.append(frame, done);
        }
        wmarks_.push_back(Mark{wpending_.size(), id, {}});
        bool kick = !wbusy_;
        wbusy_ = true;
        lock.unlock();
        if (kick) net::post(io_, [self = this->shared_from_this()] { self->flush(); });
        return SendState::queued;
    }

    void ping(std::string payload) override {
        if (!ours()) return;
        net::post(io_, [self = this->shared_from_this(), payload = std::move(payload)] {
            if (!self->open_ || self->finished_) return;  // the pong waiter fails with the link
            self->ctlq_.push_back(Ctl{false, payload});
            self->next_control();
        });
    }

    void close() override {
        if (!ours()) return;
        {
            // Sends from now on fail: nothing may follow the close frame.
            std::lock_guard<std::mutex> lock(wmu_);
            wclosed_ = true;
        }
        net::post(io_, [self = this->shared_from_this()] {
            if (!self->open_ || self->finished_) {
                self->h_.close_done();
                return;
            }
            self->start_closing();
            self->ctlq_.push_back(Ctl{true, {}});
            self->next_control();
        });
    }

    void abort() override {
        if (!ours()) return;
        net::post(io_, [self = this->shared_from_this()] {
            self->aborted_ = true;
            self->drop_socket();
        });
    }

    bool take(Received& out) override {
        if (!ours()) return false;
        bool resume = false;
        {
            std::lock_guard<std::mutex> lock(imu_);
            if (inbox_.empty()) {
                notified_ = false;  // the next message wakes the loop again
                return false;
            }
            out = std::move(inbox_.front());
            inbox_.pop_front();
            inbox_bytes_ -= out.data.size();
            if (paused_ && below_low()) {
                paused_ = false;
                resume = true;
            }
        }
        if (resume) {
            net::post(io_, [self = this->shared_from_this()] {
                if (!self->finished_) self->read_next();
            });
        }
        return true;
    }

    // ControlSink (I/O thread): a frame of Beast's own joins the output.
    void write_control(std::string bytes, std::function<void(beast::error_code)> done) override {
        bool closing = open_ && !bytes.empty() && (static_cast<unsigned char>(bytes[0]) & 0x0f) == 0x8;
        {
            std::lock_guard<std::mutex> lock(wmu_);
            // A close frame: no data frame may follow it.
            if (closing) wclosed_ = true;
            wpending_.append(bytes);
            wmarks_.push_back(Mark{wpending_.size(), 0, std::move(done)});
            wbusy_ = true;
        }
        // Also a close frame Beast answers with, or sends to fail the link
        // on a frame that breaks the protocol.
        if (closing) start_closing();
        flush();
    }

private:
    struct Ctl {
        bool close;
        std::string payload;
    };
    // The end (in the output) of one send or one frame of Beast's, and whom
    // to tell once it is written: Beast's handler, or the send `id`.
    struct Mark {
        std::size_t end;
        std::uint64_t id;
        std::function<void(beast::error_code)> done;
    };

    void resolve() {
        if (aborted_) return fail_open("the opening was abandoned");
        resolver_.async_resolve(addr_.host, addr_.port,
                                [self = this->shared_from_this()](beast::error_code ec, tcp::resolver::results_type results) {
                                    if (ec) return self->fail_open(ec.message());
                                    if (self->aborted_) return self->fail_open("the opening was abandoned");
                                    beast::get_lowest_layer(*self->ws_).async_connect(
                                        results, [self](beast::error_code ec2, const tcp::endpoint&) {
                                            if (ec2) return self->fail_open(ec2.message());
                                            // Small frames leave at once: without it a reply
                                            // written right after another waits for the
                                            // peer's delayed acknowledgement (about 40 ms).
                                            beast::error_code ignored;
                                            beast::get_lowest_layer(*self->ws_).socket().set_option(
                                                tcp::no_delay(true), ignored);
                                            self->secure();
                                        });
                                });
    }

    void secure() {
        if (aborted_) return fail_open("the opening was abandoned");
        if constexpr (TLS) {
            SSL* ssl_handle = ws_->next_layer().next_layer().native_handle();
            X509_VERIFY_PARAM* param = SSL_get0_param(ssl_handle);
            boost::system::error_code ec;
            net::ip::make_address(addr_.host, ec);
            bool ok;
            if (ec) {
                // A host name: send it as SNI and check it against the certificate.
                ok = SSL_set_tlsext_host_name(ssl_handle, addr_.host.c_str()) == 1;
                X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
                ok = ok && X509_VERIFY_PARAM_set1_host(param, addr_.host.c_str(), 0) == 1;
            } else {
                ok = X509_VERIFY_PARAM_set1_ip_asc(param, addr_.host.c_str()) == 1;
            }
            if (!ok) return fail_open("cannot set up the TLS host check");
            ws_->next_layer().next_layer().async_handshake(
                ssl::stream_base::client, [self = this->shared_from_this()](beast::error_code ec2) {
                    if (ec2) return self->fail_open(ec2.message());
                    self->upgrade();
                });
        } else {
            upgrade();
        }
    }

    void upgrade() {
        if (aborted_) return fail_open("the opening was abandoned");
        // The caller bounds the opening; no keep-alive pings ever.
        websocket::stream_base::timeout t{websocket::stream_base::none(), websocket::stream_base::none(), false};
        ws_->set_option(t);
        ws_->async_handshake(addr_.host_header, addr_.target, [self = this->shared_from_this()](beast::error_code ec) {
            if (ec) return self->fail_open(ec.message());
            if (self->aborted_) return self->fail_open("the opening was abandoned");
            self->on_open();
        });
    }

    void on_open() {
        websocket::stream_base::timeout t{to_duration(t_.close), websocket::stream_base::none(), false};
        ws_->set_option(t);
        ws_->control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::pong) h_.pong(std::string(payload));
            if (kind == websocket::frame_type::close) start_closing();
        });
        if constexpr (!TLS) {
            // A descriptor of our own for the loop thread's direct sends: it
            // stays valid (and never names another file) until the link is
            // done, whatever Beast does with its own.
            int fd = ::fcntl(beast::get_lowest_layer(*ws_).socket().native_handle(), F_DUPFD_CLOEXEC, 0);
            if (fd < 0) return fail_open(std::string("cannot set up the link: ") + std::strerror(errno));
            std::lock_guard<std::mutex> lock(wmu_);
            raw_fd_ = fd;
        }
        open_ = true;
        h_.opened({});
        read_next();
    }

    void fail_open(std::string why) {
        if (finished_) return;
        finished_ = true;
        drop_socket();
        h_.opened(why.empty() ? std::string("the opening failed") : std::move(why));
    }

    void read_next() {
        if (finished_ || reading_) return;
        reading_ = true;
        ws_->async_read(rbuf_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
            self->reading_ = false;
            if (ec) return self->finish(ec);
            Received m;
            m.binary = self->ws_->got_binary();
            m.data = beast::buffers_to_string(self->rbuf_.data());
            self->rbuf_.consume(self->rbuf_.size());
            bool notify, pause;
            {
                std::lock_guard<std::mutex> lock(self->imu_);
                self->inbox_bytes_ += m.data.size();
                self->inbox_.push_back(std::move(m));
                notify = !self->notified_;
                self->notified_ = true;
                // Too much waits for the loop: read again once it has taken
                // enough (take() posts the next read).
                pause = self->above_high();
                if (pause) self->paused_ = true;
            }
            if (notify) self->h_.received();
            if (!pause) self->read_next();
        });
    }

    // Where the output is written: the TCP socket, or the TLS stream above it.
    auto& output() {
        if constexpr (TLS) {
            return ws_->next_layer().next_layer();
        } else {
            return beast::get_lowest_layer(*ws_).socket();
        }
    }

    // I/O thread: writes what the output holds, in order.
    void flush() {
        if (winflight_) return;
        {
            std::lock_guard<std::mutex> lock(wmu_);
            if (wpending_.empty()) {
                wbusy_ = false;  // a plain link's loop thread may write directly again
                return;
            }
            wbatch_.swap(wpending_);
            wpending_.clear();
            wbatch_marks_.swap(wmarks_);
            wmarks_.clear();
        }
        winflight_ = true;
        wmoved_ = std::chrono::steady_clock::now();
        watch_write();
        net::async_write(
            output(), net::buffer(wbatch_),
            [self = this->shared_from_this()](const beast::error_code& ec, std::size_t n) {
                // Called before each piece is written: the peer took the last one.
                self->wmoved_ = std::chrono::steady_clock::now();
                return net::transfer_all()(ec, n);
            },
            [self = this->shared_from_this()](beast::error_code ec, std::size_t n) { self->flushed(ec, n); });
    }

    void flushed(beast::error_code ec, std::size_t written) {
        winflight_ = false;
        auto marks = std::move(wbatch_marks_);
        wbatch_marks_.clear();
        wbatch_.clear();
        if (ec) drop_socket();
        for (auto& m : marks) {
            bool ok = !ec || m.end <= written;
            if (m.done) {
                m.done(ok ? beast::error_code{} : ec);
            } else {
                h_.sent(m.id, ok ? std::string() : ec.message());
            }
        }
        flush();
    }

    // A write the peer takes nothing of for the write time-out ends the
    // link, as a read that hears nothing for the client's time-out does:
    // a peer that stops reading but goes on sending would otherwise hold
    // the sends, and the frames behind them (a close frame included), for
    // good.  One timer per link, checked against the last progress when it
    // fires rather than set again at every piece written.
    void watch_write() {
        if (wwatched_ || !open_ || t_.write < 0) return;
        wwatched_ = true;
        write_timer_.expires_at(wmoved_ + to_duration(t_.write));
        write_timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
            self->wwatched_ = false;
            if (ec || self->finished_ || !self->winflight_) return;
            if (std::chrono::steady_clock::now() - self->wmoved_ < to_duration(self->t_.write))
                return self->watch_write();
            self->finish(beast::error::timeout, "the websocket link was dropped: the peer took nothing written for too long");
        });
    }

    void next_control() {
        if (control_busy_ || ctlq_.empty()) return;
        Ctl c = std::move(ctlq_.front());
        ctlq_.pop_front();
        if (finished_) {
            if (c.close) h_.close_done();
            return next_control();
        }
        control_busy_ = true;
        if (c.close) {
            ws_->async_close(websocket::close_code::normal, [self = this->shared_from_this()](beast::error_code ec) {
                self->control_busy_ = false;
                // Whatever came of the handshake, the link is done with.
                if (ec) self->drop_socket();
                self->h_.close_done();
                self->next_control();
            });
        } else {
            ws_->async_ping(websocket::ping_data(c.payload.data(), c.payload.size()),
                            [self = this->shared_from_this()](beast::error_code ec) {
                                self->control_busy_ = false;
                                if (ec) self->drop_socket();
                                self->next_control();
                            });
        }
    }

    // The closing handshake has begun (our close, or the peer's close frame
    // or a broken frame of the peer's): it gets the close time-out to end, then
    // the socket is dropped and the link is done.  Beast's own timer does
    // not cover it: its read answers a close frame and waits for the peer
    // to end the connection with no timer at all, and a close or ping
    // stuck behind a write the peer never takes holds every later one.
    void start_closing() {
        if (closing_ || finished_) return;
        closing_ = true;
        close_timer_.expires_after(to_duration(t_.close));
        close_timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
            if (ec) return;  // cancelled: the link was done with before
            self->finish(beast::error::timeout, "the websocket link was dropped: the closing handshake took too long");
        });
    }

    void finish(beast::error_code ec, std::string reason = {}) {
        if (finished_) return;
        finished_ = true;
        open_ = false;
        if (!reason.empty()) {
            // Told by the caller.
        } else if (ec == websocket::error::closed) {
            auto r = ws_->reason();
            reason = "the websocket link was closed (code " + std::to_string(static_cast<unsigned>(r.code)) + ")";
        } else {
            reason = "the websocket link was lost: " + ec.message();
        }
        drop_socket();
        while (!ctlq_.empty()) {
            if (ctlq_.front().close) h_.close_done();
            ctlq_.pop_front();
        }
        h_.closed(std::move(reason));
    }

    void drop_socket() {
        beast::error_code ignored;
        resolver_.cancel();
        close_timer_.cancel();
        write_timer_.cancel();
        beast::get_lowest_layer(*ws_).socket().close(ignored);
        // Queued writes fail with the socket; sends stop here.
        std::lock_guard<std::mutex> lock(wmu_);
        wclosed_ = true;
        if (raw_fd_ >= 0) ::close(raw_fd_);
        raw_fd_ = -1;
    }

    // Under imu_.
    bool above_high() const { return inbox_.size() >= kHighWater || inbox_bytes_ >= kHighBytes; }
    bool below_low() const { return inbox_.size() < kLowWater && inbox_bytes_ < kLowBytes; }

    Address addr_;
    Timeouts t_;
    Handler h_;
    std::shared_ptr<ssl::context> ctx_;
    net::io_context& io_;
    tcp::resolver resolver_;
    net::steady_timer close_timer_;  // bounds the closing handshake
    net::steady_timer write_timer_;  // bounds a write the peer takes nothing of
    std::optional<websocket::stream<Next>> ws_;
    beast::flat_buffer rbuf_;
    std::deque<Ctl> ctlq_;
    bool open_ = false;
    bool finished_ = false;
    bool aborted_ = false;
    bool reading_ = false;
    bool control_busy_ = false;
    bool closing_ = false;  // the closing handshake has begun

    // The inbox: filled by the I/O thread, emptied by the loop.
    std::mutex imu_;
    std::deque<Received> inbox_;
    std::size_t inbox_bytes_ = 0;
    bool notified_ = false;  // the loop has been told and not yet found it empty
    bool paused_ = false;    // the reader waits for take()

    // The output, shared by the loop thread (sends; direct writes on a
    // plain link) and the I/O thread (the rest, and Beast's own frames).
    std::mutex wmu_;
    int raw_fd_ = -1;       // plain links: our copy of the socket; -1 once the link is done
    bool wclosed_ = false;  // no data frame may go out any more
    bool wbusy_ = false;    // the I/O thread owns the writing: pending bytes or a write under way
    std::string wpending_;  // bytes the I/O thread has still to write, after wbatch_
    std::deque<Mark> wmarks_;
    // I/O thread only.
    bool winflight_ = false;
    std::string wbatch_;
    std::deque<Mark> wbatch_marks_;
    std::chrono::steady_clock::time_point wmoved_;  // the write under way last moved
    bool wwatched_ = false;                          // write_timer_ is set
};

}  // namespace

std::shared_ptr<Link> open(const std::string& url, Timeouts timeouts, Handler handler, std::string& error) {
    Address a;
    if (!parse(url, a, error)) return nullptr;
    if (a.tls) {
        auto ctx = make_tls_context(error);
        if (!ctx) return nullptr;
        auto link = std::make_shared<LinkT<true>>(std::move(a), timeouts, std::move(handler), std::move(ctx));
        link->start();
        return link;
    }
    auto link = std::make_shared<LinkT<false>>(std::move(a), timeouts, std::move(handler), nullptr);
    link->start();
    return link;
}

bool claim_io_thread() { return !g_io_claimed.exchange(true); }

void before_fork() { g_links_mu.lock(); }

void after_fork_in_parent() { g_links_mu.unlock(); }

void after_fork_in_child() {
    g_generation.fetch_add(1);
    // Inherited links stay alive (whoever holds them) but inert: destroying
    // one would unregister its socket from the parent's epoll instance.
    for (LinkBase* link : *g_links) link->forget_in_child();
    g_links = new std::set<LinkBase*>;  // the old set is leaked with its links
    g_links_mu.unlock();
    new (&g_ioc_mu) std::mutex;
    g_ioc.store(nullptr);  // the parent's context is leaked
    g_io_claimed.store(false);
}

void run_io(const std::function<bool()>& should_stop) {
    net::io_context& io = ioc();
    auto guard = net::make_work_guard(io);
    while (!should_stop()) {
        io.run_for(std::chrono::milliseconds(50));
        if (io.stopped()) io.restart();
    }
}

}  // namespace velto::wslink
