// libcurl, shared by the modules that speak HTTP (link the velto_curl target).
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <functional>

namespace velto::core {

// Initialises libcurl once per process (module import, GIL held).
void curl_init();

// Runs the one transfer `easy` through `multi` to its end, with the GIL
// released.  Every 50 ms the GIL is taken back: `tick` runs (may be empty)
// and signal handlers get their chance; an exception from either leaves
// with the transfer detached from `multi`.  Returns the transfer's result.
// GIL held.
CURLcode perform_interruptible(CURLM* multi, CURL* easy, const std::function<void()>& tick = {});

// The time-out of a transfer that bounds each wait for data, not the
// whole transfer: it fails once `limit` seconds pass without a byte moving
// either way (a slow trickle never trips it).  Fed from the transfer's
// progress callback, on the transfer's thread.
class StallWatch {
public:
    explicit StallWatch(double limit_seconds)
        : limit_(std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(limit_seconds))),
          last_(clock::now()) {}
    // True when the transfer must stop.
    bool expired(curl_off_t dlnow, curl_off_t ulnow) {
        auto now = clock::now();
        if (dlnow != dl_ || ulnow != ul_) {
            dl_ = dlnow;
            ul_ = ulnow;
            last_ = now;
        }
        fired_ = now - last_ >= limit_;
        return fired_;
    }
    // The time until now does not count (the transfer was held on purpose).
    void touch() { last_ = clock::now(); }
    bool fired() const { return fired_; }

private:
    using clock = std::chrono::steady_clock;
    clock::duration limit_;
    clock::time_point last_;
    curl_off_t dl_ = -1, ul_ = -1;
    bool fired_ = false;
};

// Makes `easy` fail (CURLE_ABORTED_BY_CALLBACK) when `watch` expires.
void watch_stalls(CURL* easy, StallWatch* watch);

}  // namespace velto::core
