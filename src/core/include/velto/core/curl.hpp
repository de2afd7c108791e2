// libcurl, shared by the modules that speak HTTP (link the velto_curl target).
#pragma once

#include <curl/curl.h>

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

}  // namespace velto::core
