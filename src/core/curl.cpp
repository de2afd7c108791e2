#include "velto/core/curl.hpp"

#include <chrono>
#include <mutex>

#include "velto/core/python.hpp"

namespace velto::core {

void curl_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

int stall_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    return static_cast<StallWatch*>(user)->expired(dlnow, ulnow) ? 1 : 0;
}

}  // namespace

void watch_stalls(CURL* easy, StallWatch* watch) {
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, stall_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, watch);
}

CURLcode perform_interruptible(CURLM* multi, CURL* easy, const std::function<void()>& tick) {
    curl_multi_add_handle(multi, easy);
    struct Detach {
        CURLM* m;
        CURL* e;
        ~Detach() { curl_multi_remove_handle(m, e); }
    } detach{multi, easy};

    int running = 1;
    while (running) {
        {
            gil_release nogil;
            auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
            do {
                curl_multi_perform(multi, &running);
                if (!running) break;
                auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) break;
                curl_multi_poll(multi, nullptr, 0, static_cast<int>(left.count()), nullptr);
            } while (std::chrono::steady_clock::now() < deadline);
        }
        if (tick) tick();
        if (running && PyErr_CheckSignals() < 0) throw py::error_already_set();
    }

    CURLcode result = CURLE_OK;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
    return result;
}

}  // namespace velto::core
