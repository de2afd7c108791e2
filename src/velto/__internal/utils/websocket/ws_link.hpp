// The websocket link itself: one client connection (ws:// or wss://) driven
// by Boost.Beast on the module's single I/O thread.
//
// This header is plain C++ (no Python, no Boost) so that only ws_link.cpp
// pays for Beast.  Every callback of a Handler runs on the I/O thread and
// must return at once: the bindings turn each event into a closure posted
// to the event loop's waker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace velto::wslink {

struct Handler {
    // The opening finished: an empty text means the link is open.
    std::function<void(std::string error)> opened;
    // One whole message: text (binary false) or bytes.
    std::function<void(bool binary, std::string data)> message;
    // A pong arrived with this payload.
    std::function<void(std::string payload)> pong;
    // The send numbered `id` finished: an empty text means it went out.
    std::function<void(std::uint64_t id, std::string error)> sent;
    // The closing handshake we started is over (whatever its outcome).
    std::function<void()> close_done;
    // The link is closed for good; `reason` says how it ended.
    std::function<void(std::string reason)> closed;
};

class Link {
public:
    virtual ~Link() = default;
    // All of these may be called from any thread; the work is posted to the
    // I/O thread and reported through the Handler.
    virtual void send(std::uint64_t id, std::string data, bool binary) = 0;
    virtual void ping(std::string payload) = 0;
    virtual void close() = 0;
    // Drops the connection without a closing handshake (also stops an opening).
    virtual void abort() = 0;
    // The reader stops once too many received messages (by count or by
    // size) wait to be taken; `consumed` tells it one of `bytes` was taken.
    virtual void consumed(std::size_t bytes) = 0;
};

// Starts opening a link to `url` (ws://host[:port]/path?query or wss://...).
// `close_timeout` bounds the closing handshake.  On a malformed address it
// returns null and sets `error` (which never repeats the address: it may
// carry a secret in its query string).
std::shared_ptr<Link> open(const std::string& url, double close_timeout, Handler handler, std::string& error);

// True once the I/O thread has been asked for; `run_io` is its body and
// returns soon after `should_stop` turns true.
bool claim_io_thread();
void run_io(const std::function<bool()>& should_stop);

// Around fork(): a forked child gets a new I/O context and I/O thread;
// links inherited from the parent close their copies of the sockets and do
// nothing more (their handlers never run again).
void before_fork();
void after_fork_in_parent();
void after_fork_in_child();

}  // namespace velto::wslink
