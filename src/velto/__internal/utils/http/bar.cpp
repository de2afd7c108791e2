/*
 * Draws a one-line progress display for a byte count on standard output. A ByteBar draws itself
 * when constructed; update adds to the count and redraws unless the last draw was under a tenth of
 * a second ago, and close forces a last draw and ends the line. Each draw asks line for text
 * fitted to the terminal width and writes it over the previous one after a carriage return.
 * init_bar has to run before the first bar, because the width lookup calls the function it stores.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common.hpp"

namespace velto::http {

namespace {

// Units step by 1024 but change at 999.5, so the number stays within three digits: 1000 becomes
// 0.98k and 1536 becomes 1.50k.
std::string format_size(double num) {
    static const char* units[] = {"", "k", "M", "G", "T", "P", "E", "Z"};
    char buf[32];
    for (const char* unit : units) {
        if (std::fabs(num) < 999.5) {
            // The limits sit where rounding would add a digit: 99.97 would print as 100.0 with one
            // decimal, so it goes on to the format without decimals.
            if (std::fabs(num) < 99.95) {
                if (std::fabs(num) < 9.995) {
                    std::snprintf(buf, sizeof buf, "%1.2f%s", num, unit);
                    return buf;
                }
                std::snprintf(buf, sizeof buf, "%2.1f%s", num, unit);
                return buf;
            }
            std::snprintf(buf, sizeof buf, "%3.0f%s", num, unit);
            return buf;
        }
        num /= 1024.0;
    }
    std::snprintf(buf, sizeof buf, "%3.1fY", num);
    return buf;
}

// Fractions are cut off, and hours appear only when needed: 65 gives 01:05 and 3725 gives 1:02:05.
std::string format_interval(double seconds) {
    long long t = static_cast<long long>(seconds);
    long long h = t / 3600, m = (t / 60) % 60, s = t % 60;
    char buf[32];
    if (h) std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", h, m, s);
    else std::snprintf(buf, sizeof buf, "%02lld:%02lld", m, s);
    return buf;
}

// Display width of a line: its code points (every character drawn is one
// column wide).
std::size_t display_length(const std::string& s) {
    std::size_t n = 0;
    // UTF-8 continuation bytes are skipped, so a three-byte block character counts as one.
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// shutil.get_terminal_size, looked up at import (init_bar).
PyObject* g_get_size = nullptr;

int terminal_width() {
    try {
        return py::reinterpret_borrow<py::object>(g_get_size)().attr("columns").cast<int>();
    } catch (py::error_already_set&) {
        return 80;
    }
}

}  // namespace

void init_bar() {
    // The reference is released on purpose and held for the life of the process, so no destructor
    // touches it after the interpreter has ended.
    g_get_size = py::object(py::module_::import("shutil").attr("get_terminal_size")).release().ptr();
}

double wall_time() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

ByteBar::ByteBar(std::optional<long long> total, bool ascii) : total_(total), ascii_(ascii) {
    // Set before the first draw, which measures elapsed time from it.
    start_ = wall_time();
    draw(true);
}

void ByteBar::update(long long count) {
    n_ += count;
    draw(false);
}

void ByteBar::close() {
    if (closed_) return;
    draw(true);
    core::write_stdout("\n");
    closed_ = true;
}

void ByteBar::draw(bool force) {
    double now = wall_time();
    // A skipped draw loses nothing, as the count is already added and shows at the next one.
    if (!force && now - last_draw_ < 0.1) return;
    // A last draw of 0 marks the first one: the count at that moment is the baseline of the rate.
    if (last_draw_ == 0) start_n_ = n_;
    last_draw_ = now;
    std::string text = line(terminal_width());
    std::string out = "\r" + text;
    std::size_t len = display_length(text);
    // A shorter line is padded with spaces to wipe the tail of the longer one before it.
    if (len < last_len_) out.append(last_len_ - len, ' ');
    last_len_ = len;
    core::write_stdout(out);
}

std::string ByteBar::line(int width) const {
    double elapsed = wall_time() - start_;
    double rate = elapsed > 0 ? static_cast<double>(n_ - start_n_) / elapsed : 0.0;
    // Below one byte a second the rate reads as seconds per byte.
    std::string rate_text = rate <= 0 ? "?B/s" : rate < 1 ? format_size(1.0 / rate) + "s/B" : format_size(rate) + "B/s";
    // Without a total, with a total of 0, or once the count has passed the
    // total: the count, the time and the rate only.
    if (!total_ || *total_ <= 0 || n_ > *total_)
        return format_size(static_cast<double>(n_)) + "B [" + format_interval(elapsed) + ", " + rate_text + "]";

    long long total = *total_;
    std::string counts = format_size(static_cast<double>(n_)) + "/" + format_size(static_cast<double>(total));
    double frac = static_cast<double>(n_) / static_cast<double>(total);
    std::string remaining = "?";
    if (rate > 0) remaining = format_interval(static_cast<double>(total - n_) / rate);
    char pct[16];
    std::snprintf(pct, sizeof pct, "%3.0f%%|", frac * 100.0);
    std::string right = "| " + counts + " [" + format_interval(elapsed) + "<" + remaining + ", " + rate_text + "]";
    // Both texts are ASCII, so bytes equal columns. With width 80, 5 for the percentage and 40 on
    // the right, 35 are left for the bar.
    int bar_width = std::max(1, width - static_cast<int>(std::string(pct).size() + right.size()));

    // Whole cells and one partial cell, like the usual terminal bars.
    static const char* blocks[] = {"", "\u258f", "\u258e", "\u258d", "\u258c", "\u258b", "\u258a", "\u2589"};
    const int steps = ascii_ ? 10 : 8;
    // Half of 35 columns in eighths is 140 steps: 17 full cells and part 4, a half block. In ASCII
    // it is 175 tenths: 17 full cells and the digit 5.
    long long cells = static_cast<long long>(frac * bar_width * steps);
    long long full = cells / steps;
    int part = static_cast<int>(cells % steps);
    std::string bar;
    for (long long i = 0; i < full; ++i) bar += ascii_ ? "#" : "\u2588";
    int used = static_cast<int>(full);
    // At 100% the full cells fill the bar, so no partial cell is added and the padding is zero.
    if (full < bar_width) {
        if (ascii_) bar += part ? std::string(1, static_cast<char>('0' + part)) : " ";
        else bar += part ? blocks[part] : " ";
        used += 1;
    }
    bar.append(static_cast<std::size_t>(bar_width - used), ' ');
    return std::string(pct) + bar + right;
}

}  // namespace velto::http
