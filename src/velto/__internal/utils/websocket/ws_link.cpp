// Boost.Beast websocket links on one I/O thread.  Nothing here touches
// Python: events go out through the Handler given to open().
#include "ws_link.hpp"

#include <unistd.h>

#include <atomic>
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
constexpr int kHighWater = 1024;
constexpr int kLowWater = 256;
constexpr std::size_t kHighBytes = 32u << 20;
constexpr std::size_t kLowBytes = 8u << 20;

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

template <bool TLS>
class LinkT final : public LinkBase, public std::enable_shared_from_this<LinkT<TLS>> {
public:
    using Next = std::conditional_t<TLS, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

    LinkT(Address a, double close_timeout, Handler h, std::shared_ptr<ssl::context> ctx)
        : addr_(std::move(a)), close_timeout_(close_timeout), h_(std::move(h)), ctx_(std::move(ctx)), io_(ioc()),
          resolver_(io_) {
        if constexpr (TLS) {
            ws_.emplace(io_, *ctx_);
        } else {
            ws_.emplace(io_);
        }
    }

    ~LinkT() override { unregister(); }

    void start() {
        net::post(io_, [self = this->shared_from_this()] { self->resolve(); });
    }

    void forget_in_child() override {
        int fd = beast::get_lowest_layer(*ws_).socket().native_handle();
        if (fd >= 0) ::close(fd);
    }

    void send(std::uint64_t id, std::string data, bool binary) override {
        if (!ours()) return;
        net::post(io_, [self = this->shared_from_this(), id, data = std::move(data), binary]() mutable {
            if (!self->open_ || self->finished_) {
                self->h_.sent(id, "the websocket link is closed");
                return;
            }
            self->outq_.push_back(Out{id, std::move(data), binary});
            if (!self->writing_) self->write_next();
        });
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
        net::post(io_, [self = this->shared_from_this()] {
            if (!self->open_ || self->finished_) {
                self->h_.close_done();
                return;
            }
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

    void consumed(std::size_t bytes) override {
        if (!ours()) return;
        backlog_.fetch_sub(1);
        backlog_bytes_.fetch_sub(bytes);
        if (below_low() && paused_.load()) {
            net::post(io_, [self = this->shared_from_this()] {
                if (self->paused_.load() && !self->above_high() && !self->finished_) {
                    self->paused_.store(false);
                    self->read_next();
                }
            });
        }
    }

private:
    struct Out {
        std::uint64_t id;
        std::string data;
        bool binary;
    };
    struct Ctl {
        bool close;
        std::string payload;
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
            SSL* ssl_handle = ws_->next_layer().native_handle();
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
            ws_->next_layer().async_handshake(ssl::stream_base::client,
                                              [self = this->shared_from_this()](beast::error_code ec2) {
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
        websocket::stream_base::timeout t{std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                              std::chrono::duration<double>(close_timeout_)),
                                          websocket::stream_base::none(), false};
        ws_->set_option(t);
        ws_->control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::pong) h_.pong(std::string(payload));
        });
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
            bool binary = self->ws_->got_binary();
            std::string data = beast::buffers_to_string(self->rbuf_.data());
            self->rbuf_.consume(self->rbuf_.size());
            // Counted before it is handed over: the loop may take it at once.
            self->backlog_.fetch_add(1);
            self->backlog_bytes_.fetch_add(data.size());
            self->h_.message(binary, std::move(data));
            if (self->above_high()) {
                self->paused_.store(true);
                // Taken meanwhile down to the low level: nobody will wake us.
                if (!self->below_low()) return;
                self->paused_.store(false);
            }
            self->read_next();
        });
    }

    void write_next() {
        writing_ = true;
        Out& front = outq_.front();
        ws_->binary(front.binary);
        ws_->async_write(net::buffer(front.data), [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
            std::uint64_t id = self->outq_.front().id;
            self->outq_.pop_front();
            if (ec) {
                self->writing_ = false;
                self->h_.sent(id, ec.message());
                self->fail_queued_sends();
                self->drop_socket();
                return;
            }
            self->h_.sent(id, {});
            if (self->outq_.empty()) {
                self->writing_ = false;
            } else {
                self->write_next();
            }
        });
    }

    // Fails every queued send except the one being written.
    void fail_queued_sends() {
        std::size_t keep = writing_ ? 1 : 0;
        while (outq_.size() > keep) {
            std::uint64_t id = outq_.back().id;
            outq_.pop_back();
            h_.sent(id, "the websocket link is closed");
        }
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

    void finish(beast::error_code ec) {
        if (finished_) return;
        finished_ = true;
        open_ = false;
        std::string reason;
        if (ec == websocket::error::closed) {
            auto r = ws_->reason();
            reason = "the websocket link was closed (code " + std::to_string(static_cast<unsigned>(r.code)) + ")";
        } else {
            reason = "the websocket link was lost: " + ec.message();
        }
        drop_socket();
        fail_queued_sends();
        while (!ctlq_.empty()) {
            if (ctlq_.front().close) h_.close_done();
            ctlq_.pop_front();
        }
        h_.closed(std::move(reason));
    }

    void drop_socket() {
        beast::error_code ignored;
        resolver_.cancel();
        beast::get_lowest_layer(*ws_).socket().close(ignored);
    }

    Address addr_;
    double close_timeout_;
    Handler h_;
    std::shared_ptr<ssl::context> ctx_;
    net::io_context& io_;
    tcp::resolver resolver_;
    std::optional<websocket::stream<Next>> ws_;
    beast::flat_buffer rbuf_;
    std::deque<Out> outq_;
    std::deque<Ctl> ctlq_;
    bool open_ = false;
    bool finished_ = false;
    bool aborted_ = false;
    bool reading_ = false;
    bool writing_ = false;
    bool control_busy_ = false;
    bool above_high() const { return backlog_.load() >= kHighWater || backlog_bytes_.load() >= kHighBytes; }
    bool below_low() const { return backlog_.load() < kLowWater && backlog_bytes_.load() < kLowBytes; }

    std::atomic<int> backlog_{0};
    std::atomic<std::size_t> backlog_bytes_{0};
    std::atomic<bool> paused_{false};
};

}  // namespace

std::shared_ptr<Link> open(const std::string& url, double close_timeout, Handler handler, std::string& error) {
    Address a;
    if (!parse(url, a, error)) return nullptr;
    if (a.tls) {
        auto ctx = make_tls_context(error);
        if (!ctx) return nullptr;
        auto link = std::make_shared<LinkT<true>>(std::move(a), close_timeout, std::move(handler), std::move(ctx));
        link->start();
        return link;
    }
    auto link = std::make_shared<LinkT<false>>(std::move(a), close_timeout, std::move(handler), nullptr);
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
