// The websocket link itself: one client connection (ws:// or wss://) driven
// by Boost.Beast on the module's single I/O thread.
//
// This header is plain C++ (no Python, no Boost) so that only ws_link.cpp
// pays for Beast.  Every callback of a Handler runs on the I/O thread and
// must return at once: the bindings turn each event into a closure posted
// to the event loop's waker.
//
// A round trip costs as few thread hand-offs as we can manage: on a plain
// (ws://) link a send is written straight from the calling thread when the
// socket takes it at once, and only what remains goes to the I/O thread;
// received messages wait in the link's inbox, and the loop is woken once
// for every batch of them, not once per message.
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
    // The inbox, empty until now, holds messages (see Link::take).  Not
    // called again until a take() has found the inbox empty.
    std::function<void()> received;
    // A pong arrived with this payload.
    std::function<void(std::string payload)> pong;
    // The queued send numbered `id` finished: an empty text means it went out.
    std::function<void(std::uint64_t id, std::string error)> sent;
    // The closing handshake we started is over (whatever its outcome).
    std::function<void()> close_done;
    // The link is closed for good; `reason` says how it ended.
    std::function<void(std::string reason)> closed;
};

// One received message: text (binary false) or bytes.
struct Received {
    bool binary = false;
    std::string data;
};

enum class SendState {
    sent,    // written whole, before send() returned
    queued,  // the I/O thread finishes it and reports through Handler::sent
    failed,  // the link is closed (or broke on this write); nothing queued
};

class Link {
public:
    virtual ~Link() = default;
    // All of these may be called from any thread; work that cannot be done
    // at once is posted to the I/O thread and reported through the Handler.
    // Sends of one link must come from one thread at a time.
    virtual SendState send(std::uint64_t id, std::string data, bool binary, std::string& error) = 0;
    virtual void ping(std::string payload) = 0;
    virtual void close() = 0;
    // Drops the connection without a closing handshake (also stops an opening).
    virtual void abort() = 0;
    // The oldest received message, if any.  The reader stops once too many
    // messages (by count or by size) wait here, and reads again once they
    // have been taken down to a lower level.
    virtual bool take(Received& out) = 0;
};

// How long an open link waits on its peer, in seconds: `close` bounds the
// closing handshake, `write` a write of which the peer takes nothing
// (negative: no bound).  Past either, the link is dropped and closed.
struct Timeouts {
    double close;
    double write;
};

// Starts opening a link to `url` (ws://host[:port]/path?query or wss://...).
// On a malformed address it returns null and sets `error` (which never
// repeats the address: it may carry a secret in its query string).
std::shared_ptr<Link> open(const std::string& url, Timeouts timeouts, Handler handler, std::string& error);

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
