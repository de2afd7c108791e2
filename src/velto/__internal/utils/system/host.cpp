// Host facts: the reports for people, the machine specifications and the
// network addresses.  Everything is read afresh at every call.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "system.hpp"
#include "velto/core/curl.hpp"

namespace velto::system {

namespace {

// ------------------------------------------------------------ small reads --

// The whole of a small file (procfs, sysfs); false with errno set on failure.
bool read_text(const std::string& path, std::string& out) {
    // Reads until end of file instead of asking for the size first, since procfs files report a
    // size of zero. `out` is cleared only once the open has succeeded; after a failed read it
    // holds the part received so far.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out.clear();
    char buf[16384];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            // close() may overwrite errno, and the callers build their OSError from it, so the
            // read's own error is put back afterwards.
            int err = errno;
            close(fd);
            errno = err;
            return false;
        }
    }
    close(fd);
    return true;
}

// For files that must be there: the same read as read_text, with a failure turned into an OSError
// that carries the path.
std::string read_text_or_raise(const std::string& path) {
    std::string out;
    if (!read_text(path, out)) raise_os_error(errno, py::str(path));
    return out;
}

// Strips blanks, tabs and line ends from both ends: " 8 \n" gives "8". Text with nothing else in
// it gives an empty string, which the early return handles because there is no first character to
// cut from.
std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return {};
    size_t b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

// Owned copies of the utsname strings, so they outlive the buffer that uname() fills.
struct Uname {
    std::string sysname, nodename, release, version, machine;
};

Uname read_uname() {
    struct utsname u;
    if (uname(&u) != 0) raise_os_error(errno);
    return {u.sysname, u.nodename, u.release, u.version, u.machine};
}

// Goes through the bound get_os_name instead of uname(), so the reports use the name that function
// answers with.
std::string os_name_of_module() { return py::str(bound("get_os_name")()).cast<std::string>(); }

// Any error a report swallows: Exception (not KeyboardInterrupt and the like)
// and the C++ errors of our own readers.
template <class F>
bool guarded(F&& f) {
    // Work that `f` did before it failed is not undone. Each caller decides what that means:
    // os_information throws its half-filled dict away, gpu_information keeps what it has.
    try {
        f();
        return true;
    } catch (py::error_already_set& e) {
        // This handler must stay ahead of the std::exception one. error_already_set derives from
        // std::exception too, so in the other order a KeyboardInterrupt would be swallowed with
        // the rest.
        if (!core::is_exception(e)) throw;
        return false;
    } catch (py::builtin_exception&) {
        return false;
    } catch (std::exception&) {
        return false;
    }
}

// ------------------------------------------------------------------- CPU --

bool is_cpu_dir(const char* name, const char* prefix) {
    // Accepts the prefix followed by at least one digit and nothing else: with "cpu", the name
    // "cpu12" passes while "cpu", "cpufreq" and "cpuidle" do not.
    size_t n = std::strlen(prefix);
    if (std::strncmp(name, prefix, n) != 0 || name[n] == '\0') return false;
    for (const char* p = name + n; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    return true;
}

std::vector<std::string> numbered_dirs(const char* folder, const char* prefix) {
    // The number is kept beside the path so that sorting is numeric: cpu2 comes before cpu10,
    // whatever order readdir gives. A folder that cannot be opened yields an empty list, not an
    // error, and the callers take that as the sign to try another source.
    std::vector<std::pair<long, std::string>> found;
    if (DIR* d = opendir(folder)) {
        while (dirent* e = readdir(d)) {
            if (is_cpu_dir(e->d_name, prefix))
                found.emplace_back(std::atol(e->d_name + std::strlen(prefix)), std::string(folder) + "/" + e->d_name);
        }
        closedir(d);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
}

py::object physical_cores() {
    // The hardware threads of one core all show the same sibling list, so the number of different
    // lists is the number of cores. With two threads per core, cpu0 and cpu4 may both read "0,4"
    // and add one entry; eight such processors give four.
    std::set<std::string> cores;
    auto cpus = numbered_dirs("/sys/devices/system/cpu", "cpu");
    for (const char* file : {"/topology/core_cpus_list", "/topology/thread_siblings_list"}) {
        for (const auto& cpu : cpus) {
            std::string text;
            if (read_text(cpu + file, text)) cores.insert(trim(text));
        }
        // The second file name is tried only when the first gave nothing at all, so lists from the
        // two sources are not mixed.
        if (!cores.empty()) return py::int_(cores.size());
    }
    // Fallback: "physical id" -> "cpu cores" pairs of /proc/cpuinfo.
    std::string info = read_text_or_raise("/proc/cpuinfo");
    // Keyed by package, because each logical processor repeats the record of its package. Two
    // packages of 8 cores seen through 32 records give two entries and a total of 16, not 256.
    std::map<std::string, long> per_package;
    std::string physical_id, cpu_cores;
    size_t start = 0;
    auto flush = [&] {
        // Closes one processor's record. A record lacking either field is dropped, and both fields
        // are cleared so that no value leaks into the next record.
        if (!physical_id.empty() && !cpu_cores.empty()) per_package[physical_id] = std::atol(cpu_cores.c_str());
        physical_id.clear();
        cpu_cores.clear();
    };
    // The `<=` lets a text ending in a line feed produce one last empty line, which flushes the
    // final record. The loop still ends, as `start` then moves to one past the size.
    while (start <= info.size()) {
        size_t end = info.find('\n', start);
        if (end == std::string::npos) end = info.size();
        std::string line = trim(info.substr(start, end - start));
        start = end + 1;
        if (line.empty()) {
            flush();
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string key = trim(line.substr(0, colon));
        if (key == "physical id") physical_id = trim(line.substr(colon + 1));
        else if (key == "cpu cores") cpu_cores = trim(line.substr(colon + 1));
    }
    // Needed when the text ends without a line feed: the last record has then seen no empty line.
    // After a normal ending both fields are empty and this does nothing.
    flush();
    long total = 0;
    for (auto& [k, v] : per_package) total += v;
    // No usable pair was found, so the count is unknown and None is answered instead of zero.
    if (total == 0) return py::none();
    return py::int_(total);
}

py::object logical_cores() {
    // Counts the processors online now, not those installed. sysconf answers -1 when it cannot
    // tell, which becomes None.
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    if (n < 1) return py::none();
    return py::int_(n);
}

// In MHz. The zero defaults matter, since read_frequencies adds to these fields before it divides.
struct Frequencies {
    double current = 0, min = 0, max = 0;
};

// Takes the file only if the whole trimmed text is one number: "2400000\n" gives 2400000, while
// "<unknown>" throws.
double read_khz(const std::string& path) {
    std::string text = read_text_or_raise(path);
    char* end = nullptr;
    std::string t = trim(text);
    double v = std::strtod(t.c_str(), &end);
    // The empty case needs its own test: strtod stops at once on an empty string, and `*end` is
    // then the terminator, just as after a good number.
    if (t.empty() || *end != '\0') throw std::runtime_error("unreadable processor frequency in " + path);
    return v;
}

// One reading of the processor frequencies, in MHz, averaged over the
// frequency domains.  A host without the frequency files cannot say.
Frequencies read_frequencies() {
    // One policy directory stands for a group of processors sharing a frequency. Only when there
    // are none are the cpufreq entries of the single processors used, skipping processors without
    // one.
    auto dirs = numbered_dirs("/sys/devices/system/cpu/cpufreq", "policy");
    if (dirs.empty()) {
        for (const auto& cpu : numbered_dirs("/sys/devices/system/cpu", "cpu")) {
            struct stat st;
            if (stat((cpu + "/cpufreq").c_str(), &st) == 0) dirs.push_back(cpu + "/cpufreq");
        }
    }
    if (dirs.empty()) throw std::runtime_error("the processor frequencies cannot be read on this host");
    Frequencies f;
    for (const auto& dir : dirs) {
        std::string text;
        std::string cur = dir + "/scaling_cur_freq";
        // This read is only a probe, its text is not used. If the scaling file cannot be read,
        // read_khz gets the cpuinfo one, and an error from it names that path.
        if (!read_text(cur, text)) cur = dir + "/cpuinfo_cur_freq";
        // The files hold kHz: 2400000 becomes 2400.0 MHz. The minimum and maximum have no second
        // source, so a missing one ends the whole reading with an OSError.
        f.current += read_khz(cur) / 1000.0;
        f.min += read_khz(dir + "/scaling_min_freq") / 1000.0;
        f.max += read_khz(dir + "/scaling_max_freq") / 1000.0;
    }
    // At least 1, thanks to the throw above. The mean counts each directory once, however many
    // processors a policy covers.
    double n = static_cast<double>(dirs.size());
    return {f.current / n, f.min / n, f.max / n};
}

// Total processor usage against the previous reading (the first call
// measures since boot), as the percentage of busy time.
std::mutex g_cpu_mutex;
// The counters of the latest call, guarded by g_cpu_mutex. Empty until the first call, which is
// why that one measures since boot. It is shared by all callers, so each call starts a new
// interval for whoever asks next.
std::vector<double> g_last_cpu_times;

// Works on the growth of the counters between two calls. If user grew by 30, system by 10, idle by
// 50 and iowait by 10, then `all` is 100, `busy` is 40 and the result 40.0. A result of -1 means
// that no time passed; usage_value translates it.
double cpu_usage_percent() {
    std::string stat = read_text_or_raise("/proc/stat");
    size_t end = stat.find('\n');
    std::string line = stat.substr(0, end);
    // The blank after "cpu" tells the total line from those of the single processors, such as
    // "cpu0".
    if (line.compare(0, 4, "cpu ") != 0) throw std::runtime_error("no total processor line in /proc/stat");
    std::vector<double> times;
    const char* p = line.c_str() + 4;
    char* next = nullptr;
    // strtod skips the blanks between the columns by itself. When it consumes nothing, `next`
    // stays at `p` and the line is finished.
    for (;;) {
        double v = std::strtod(p, &next);
        if (next == p) break;
        times.push_back(v);
        p = next;
    }
    if (times.size() < 4) throw std::runtime_error("short processor line in /proc/stat");
    // Missing columns count as zero and extra ones are cut off, so the fixed indexes below are
    // valid for any line with four columns or more.
    times.resize(10, 0.0);  // user nice system idle iowait irq softirq steal guest guest_nice
    std::vector<double> last;
    {
        // Reading the old counters and storing the new ones is one step under the lock, so two
        // threads cannot both measure from the same starting point.
        std::lock_guard<std::mutex> lock(g_cpu_mutex);
        last = g_last_cpu_times;
        g_last_cpu_times = times;
    }
    last.resize(10, 0.0);
    std::vector<double> d(10);
    // A counter may step back a little, as iowait is known to do; such a step counts as zero
    // instead of shrinking the total.
    for (int i = 0; i < 10; ++i) d[i] = std::max(0.0, times[i] - last[i]);
    double all = 0;
    for (double v : d) all += v;
    // Without this, guest time would count twice: 30 of user time including 20 of guest time adds
    // up to 50 in the loop and is brought back to 30 here.
    all -= d[8] + d[9];  // guest time is already counted in user and nice
    double busy = all - d[3] - d[4];
    if (all <= 0) return -1;  // no time passed: 0.0
    return busy / all * 100.0;
}

py::object usage_value() {
    double pct = cpu_usage_percent();
    // Maps the -1 for "no time passed" to 0.0, so a negative percentage does not reach Python.
    if (pct < 0) return py::float_(0.0);
    return core::round(py::float_(pct), 1);
}

// ---------------------------------------------------------------- memory --

std::map<std::string, unsigned long long> read_meminfo() {
    // Turns the kB figures into bytes: "MemTotal: 16384 kB" is stored as 16777216. strtoull skips
    // the blanks before the number and stops at the unit. Every line is multiplied, even one
    // without a unit, so take only kB entries from this map.
    std::string text = read_text_or_raise("/proc/meminfo");
    std::map<std::string, unsigned long long> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        out[line.substr(0, colon)] = std::strtoull(line.c_str() + colon + 1, nullptr, 10) * 1024ULL;
    }
    return out;
}

py::object percent(double used, double total) {
    // A total of zero is normal for swap on a host that has none; it gives 0.0 instead of a
    // division by zero.
    if (total == 0) return py::float_(0.0);
    return core::round(py::float_(used / total * 100.0), 1);
}

unsigned long long need(const std::map<std::string, unsigned long long>& m, const char* key) {
    // For entries no report can do without: a missing one raises KeyError. get_or is the
    // counterpart for entries that may be absent.
    auto it = m.find(key);
    if (it == m.end()) throw py::key_error(std::string("/proc/meminfo has no ") + key);
    return it->second;
}

unsigned long long get_or(const std::map<std::string, unsigned long long>& m, const char* key,
                          unsigned long long fallback) {
    auto it = m.find(key);
    return it == m.end() ? fallback : it->second;
}

py::dict memory_information() {
    // Nothing is guarded here, so a failure reaches a direct caller as an exception;
    // all_information is where it gets swallowed.
    auto mem = read_meminfo();
    // Virtual memory: "available" as the kernel estimates it.
    unsigned long long total = need(mem, "MemTotal");
    unsigned long long free_ = need(mem, "MemFree");
    // Signed, so that the range check below can also catch a value too large for the signed type,
    // which shows up as negative.
    long long avail;
    auto it = mem.find("MemAvailable");
    // An absent or zero estimate is replaced by the sum of free, buffer, cache and reclaimable
    // slab memory.
    if (it != mem.end() && it->second != 0) {
        avail = static_cast<long long>(it->second);
    } else {
        avail = static_cast<long long>(free_ + get_or(mem, "Buffers", 0) + get_or(mem, "Cached", 0) +
                                       get_or(mem, "SReclaimable", 0));
    }
    // Keeps the subtraction below from wrapping around. An estimate above the total gives way to
    // the free memory: with total 8, estimate 10 and free 2, available becomes 2 and used 6.
    if (avail < 0) avail = 0;
    else if (static_cast<unsigned long long>(avail) > total) avail = static_cast<long long>(free_);
    unsigned long long used = total - static_cast<unsigned long long>(avail);
    // Swap.
    unsigned long long swap_total, swap_free;
    // Both figures come from the same source, either meminfo or sysinfo, so that their difference
    // is meaningful.
    if (mem.count("SwapTotal") && mem.count("SwapFree")) {
        swap_total = mem["SwapTotal"];
        swap_free = mem["SwapFree"];
    } else {
        struct sysinfo si;
        if (sysinfo(&si) != 0) raise_os_error(errno);
        // sysinfo counts in units of `mem_unit` bytes; the multiplication brings the figures to
        // bytes like those of meminfo.
        swap_total = static_cast<unsigned long long>(si.totalswap) * si.mem_unit;
        swap_free = static_cast<unsigned long long>(si.freeswap) * si.mem_unit;
    }
    unsigned long long swap_used = swap_total - swap_free;

    py::dict d;
    d["System Total Virtual Memory (B)"] = py::int_(total);
    d["System Available Virtual Memory (B)"] = py::int_(avail);
    d["System Used Virtual Memory (B)"] = py::int_(used);
    d["System Used Virtual Memory (%)"] = percent(static_cast<double>(used), static_cast<double>(total));
    d["System Total Swap Memory (B)"] = py::int_(swap_total);
    d["System Available Swap Memory (B)"] = py::int_(swap_free);
    d["System Used Swap Memory (B)"] = py::int_(swap_used);
    d["System Used Swap Memory (%)"] = percent(static_cast<double>(swap_used), static_cast<double>(swap_total));
    return d;
}

// ------------------------------------------------------------------ boot --

double boot_time() {
    std::string stat = read_text_or_raise("/proc/stat");
    // The leading line feed ties the match to the start of a line. The 7 added below is the length
    // of this pattern, so parsing begins right at the number.
    size_t pos = stat.find("\nbtime ");
    if (pos == std::string::npos) throw std::runtime_error("line 'btime' not found in /proc/stat");
    return std::strtod(stat.c_str() + pos + 7, nullptr);
}

std::string utc_text(double timestamp) {
    // Rounds down before the cast, which alone would cut towards zero: -0.5 becomes -1, the second
    // before the epoch, and not 0.
    time_t secs = static_cast<time_t>(std::floor(timestamp));
    struct tm t;
    if (gmtime_r(&secs, &t) == nullptr) throw py::value_error("timestamp out of range for the UTC clock");
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &t);
    return std::string(buf, n);
}

py::dict boot_information() {
    // Read once and used for both entries, so the number and the text describe the same instant.
    double ts = boot_time();
    py::dict d;
    d["System Boot Timestamp"] = py::float_(ts);
    d["System Boot Time (UTC)"] = utc_text(ts);
    return d;
}

// ------------------------------------------------------------------ GPUs --

const std::string& gpu_field(const GpuRecord& gpu, size_t i) {
    // The records are addressed by position: 0 id, 1 UUID, 2 name, 3 load in percent, 4 used, 5
    // free and 6 total memory, 7 temperature. A record that is too short raises IndexError instead
    // of being read past its end.
    if (i >= gpu.fields.size()) throw py::index_error("the GPU query gave no field " + std::to_string(i));
    return gpu.fields[i];
}

// A number as the query prints it: an integer when it is one, else float().
py::object gpu_number(const std::string& text) {
    // "45" and "-3" become integers and "45.5" a float. A lone sign is no integer, because `i`
    // then equals the size; it goes on to the float conversion, which raises ValueError for text
    // that is no number.
    size_t i = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
    bool integer = i < text.size();
    for (size_t j = i; j < text.size(); ++j)
        if (text[j] < '0' || text[j] > '9') integer = false;
    if (integer) return py::reinterpret_steal<py::object>(PyLong_FromString(text.c_str(), nullptr, 10));
    PyObject* f = PyFloat_FromString(py::str(text).ptr());
    if (f == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(f);
}

double as_double(py::handle number) {
    double v = PyFloat_AsDouble(number.ptr());
    // -1.0 is both a valid number and the error mark of PyFloat_AsDouble; only a pending Python
    // error tells the two apart.
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

py::dict gpu_information() {
    std::optional<std::vector<GpuRecord>> gpus;
    // A query that fails and one that answers nothing look the same to the caller: an empty dict,
    // without even a count.
    if (!guarded([&] { gpus = query_gpus(); }) || !gpus) return py::dict();
    py::dict d;
    d["System GPU Count"] = py::int_(gpus->size());
    // The result of guarded is ignored on purpose of keeping data: a bad field ends the loop, but
    // the count and the entries written before it stay in the dict.
    guarded([&] {
        for (const GpuRecord& gpu : *gpus) {
            // Each entry reads its value first, then the id for its key.
            auto key = [&](const char* suffix) {
                return py::str("System GPU " + core::str(gpu_number(gpu_field(gpu, 0))) + " | " + suffix);
            };
            py::object value = py::str(gpu_field(gpu, 2));
            d[key("Name")] = value;
            value = gpu_number(gpu_field(gpu, 4));
            d[key("Usage (MB)")] = value;
            // The value is made a float even when the query prints an integer. The rounding
            // removes the noise of dividing and multiplying: 7 becomes 0.07, then
            // 7.000000000000001, then 7.0.
            double load = as_double(gpu_number(gpu_field(gpu, 3))) / 100.0;
            value = core::round(py::float_(load * 100.0), 2);
            d[key("Usage (%)")] = value;
            value = gpu_number(gpu_field(gpu, 5));
            d[key("Free (MB)")] = value;
            value = gpu_number(gpu_field(gpu, 6));
            d[key("Total (MB)")] = value;
            value = gpu_number(gpu_field(gpu, 7));
            d[key("Temperature (C)")] = value;
            value = py::str(gpu_field(gpu, 1));
            d[key("UUID")] = value;
        }
    });
    return d;
}

// --------------------------------------------------------------- reports --

py::dict os_information() {
    py::dict d;
    // All or nothing: a failure at any step gives an empty dict, not the entries gathered so far.
    if (!guarded([&] {
            Uname u = read_uname();
            std::string os = os_name_of_module();
            if (os == "Darwin") os = "Mac OS X";
            d["OS"] = os;
            d["System Name"] = u.nodename;
            d["System Release"] = u.release;
            d["System Version"] = u.version;
            d["System Machine"] = u.machine;
        }))
        return py::dict();
    return d;
}

py::dict cpu_information() {
    py::dict d;
    if (!guarded([&] {
            Uname u = read_uname();
            // Linux names no processor apart from the machine type.
            const std::string& processor = u.machine;
            // Read before any entry is made. A host without frequency files throws here, so its
            // whole report is empty and the usage counters keep their old starting point.
            Frequencies f = read_frequencies();
            d["System Processor"] = processor;
            d["System CPU Physical Cores"] = physical_cores();
            d["System CPU Total Cores"] = logical_cores();
            d["System CPU Max Frequency (Mhz)"] = f.max;
            d["System CPU Min Frequency (Mhz)"] = f.min;
            d["System CPU Current Frequency (Mhz)"] = f.current;
            d["System Total CPU Usage (%)"] = usage_value();
        }))
        return py::dict();
    return d;
}

py::dict all_information() {
    py::dict all;
    if (!guarded([&] {
            py::object parts[5];
            const char* names[5] = {"get_os_information", "get_cpu_information", "get_gpu_information",
                                    "get_memory_information", "get_boot_information"};
            // The reports are called by their bound names, and all five are collected before the
            // first is merged. An error that escapes one of them empties the whole result; a
            // report that swallowed its own error merely adds nothing.
            for (int i = 0; i < 5; ++i) parts[i] = bound(names[i])();
            for (auto& part : parts) all.attr("update")(part);
        }))
        return py::dict();
    return all;
}

std::string os_user_name() {
    uid_t uid = getuid();
    struct passwd pw, *result = nullptr;
    // Holds the strings that `pw` points to, so it must live until the name has been copied into
    // the returned string. It doubles, from 16384 to 32768 and so on, while getpwuid_r says it is
    // too small.
    std::vector<char> buf(16384);
    int rc;
    while ((rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &result)) == ERANGE) buf.resize(buf.size() * 2);
    // getpwuid_r returns its error code instead of setting errno. A code of zero with a null
    // `result` is a different case: the lookup worked but the user has no entry.
    if (rc != 0) raise_os_error(rc);
    if (result == nullptr) throw py::key_error("getpwuid(): uid not found: " + std::to_string(uid));
    return pw.pw_name;
}

// NAME and VERSION_ID of the os-release file.
py::tuple linux_distribution_info() {
    std::string text;
    if (!read_text("/etc/os-release", text)) text = read_text_or_raise("/usr/lib/os-release");
    std::string name, version;
    size_t start = 0;
    auto unquote = [](std::string v) {
        // Removes one pair of matching quotes, single or double, and resolves backslash escapes
        // inside them: "a\$b" in quotes gives a$b. Unquoted text is only trimmed.
        v = trim(v);
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
            std::string out;
            for (size_t i = 1; i + 1 < v.size(); ++i) {
                // The bound leaves a backslash that is the last character before the closing quote
                // as it is, so the quote itself is never pulled into the result.
                if (v[i] == '\\' && i + 2 < v.size()) ++i;
                out += v[i];
            }
            return out;
        }
        return v;
    };
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        // Compared at the start of the line, so PRETTY_NAME= and VERSION= do not match. If a key
        // appears twice, the later line wins; a key that is absent leaves an empty string.
        if (line.compare(0, 5, "NAME=") == 0) name = unquote(line.substr(5));
        else if (line.compare(0, 11, "VERSION_ID=") == 0) version = unquote(line.substr(11));
    }
    py::object lower = py::str(name).attr("lower")();
    std::string lname = lower.cast<std::string>();
    // Reduces a longer name to the bare family: "Debian GNU/Linux" gives "debian". Other names
    // stay whole in lower case, so "Fedora Linux" gives "fedora linux".
    if (lname.find("debian") != std::string::npos) lower = py::str("debian");
    else if (lname.find("ubuntu") != std::string::npos) lower = py::str("ubuntu");
    return py::make_tuple(lower, py::str(version));
}

// ------------------------------------------------- machine specifications --

// The "model name" of /proc/cpuinfo.  The file is read only as far as the
// first such line: the kernel builds it processor by processor, slowly.
std::string cpu_brand() {
    int fd = open("/proc/cpuinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) raise_os_error(errno, py::str("/proc/cpuinfo"));
    std::string text;
    size_t scanned = 0;  // lines before this offset are complete and checked
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            close(fd);
            raise_os_error(err, py::str("/proc/cpuinfo"));
        }
        if (n > 0) text.append(buf, static_cast<size_t>(n));
        bool at_end = n == 0;
        for (;;) {
            size_t end = text.find('\n', scanned);
            if (end == std::string::npos) {
                // Without a line feed the line may simply be cut by the buffer, so more is read
                // first and the search resumes at `scanned`. Only at the end of the file is an
                // unterminated rest taken as a line.
                if (!at_end || scanned >= text.size()) break;
                end = text.size();
            }
            std::string line = text.substr(scanned, end - scanned);
            // May land one past the end after an unterminated last line; the next search then
            // finds nothing and the size test ends the loop.
            scanned = end + 1;
            size_t colon = line.find(':');
            if (colon != std::string::npos && trim(line.substr(0, colon)) == "model name") {
                close(fd);
                return trim(line.substr(colon + 1));
            }
        }
        if (at_end) break;
    }
    close(fd);
    throw std::runtime_error("the processor reports no brand string");
}

py::str private_ip() {
    // Connecting a datagram socket sends nothing: the kernel only chooses a route and with it the
    // local address, which getsockname then reads. Without a route the loopback address stays as
    // the answer; only a failure to create the socket raises.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) raise_os_error(errno);
    std::string result = "127.0.0.1";
    sockaddr_in probe{};
    probe.sin_family = AF_INET;
    probe.sin_port = htons(1);
    inet_pton(AF_INET, "10.255.255.255", &probe.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&probe), sizeof probe) == 0) {
        sockaddr_in local{};
        socklen_t len = sizeof local;
        char text[INET_ADDRSTRLEN];
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
            inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr)
            result = text;
    }
    close(fd);
    return py::str(result);
}

int free_tcp_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) raise_os_error(errno);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    // Port 0 asks the kernel to choose a free one. getsockname then overwrites `addr` with the
    // chosen port, in network byte order.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        int err = errno;
        close(fd);
        raise_os_error(err);
    }
    // Closing gives the port back, so the number is not reserved for the caller and should be
    // bound soon.
    close(fd);
    return ntohs(addr.sin_port);
}

size_t collect_body(char* data, size_t size, size_t n, void* user) {
    // libcurl compares the returned count with what it delivered and aborts the transfer on a
    // difference. `user` is the string set as CURLOPT_WRITEDATA, and each piece is added to it.
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

// One plain GET, bounded by `timeout` seconds; false when it failed.
bool http_get(const std::string& url, double timeout, std::string& body, std::string& content_type) {
    // Called with the GIL released, so it must not touch any Python object. The answer is appended
    // to `body`, which the caller hands in empty.
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return false;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Holds redirects to the same two schemes as the first address.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 30L);
    // Keeps libcurl from using signals for its timeouts, which a process with several threads
    // cannot have.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // A huge bound stays the largest one (the conversion cannot overflow).
    double wanted_ms = timeout > 0 ? std::ceil(timeout * 1000.0) : 0.0;
    // 2.5 seconds become 2500. Rounding up matters for tiny bounds: 0.0001 gives 1 ms and not 0,
    // which libcurl reads as no limit. Zero and negative values do give that 0.
    long ms = wanted_ms >= static_cast<double>(LONG_MAX) ? LONG_MAX : static_cast<long>(wanted_ms);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, ms);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    CURLcode rc = curl_easy_perform(curl);
    if (rc == CURLE_OK) {
        char* ct = nullptr;
        // The text belongs to the handle, so it is copied before the cleanup below.
        if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct != nullptr) content_type = ct;
    }
    curl_easy_cleanup(curl);
    return rc == CURLE_OK;
}

// The charset parameter of a content type, or "utf-8".
std::string charset_of(const std::string& content_type) {
    // The lower-case copy serves only the search. It has the same length as the original, so the
    // position fits both, and the name is cut from the original 8 characters further on, the
    // length of "charset=". From `text/plain; Charset="ISO-8859-1"; a=b` comes ISO-8859-1.
    std::string lower;
    for (char c : content_type) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t pos = lower.find("charset=");
    if (pos == std::string::npos) return "utf-8";
    std::string cs = content_type.substr(pos + 8);
    size_t semi = cs.find(';');
    if (semi != std::string::npos) cs = cs.substr(0, semi);
    cs = trim(cs);
    if (cs.size() >= 2 && cs.front() == '"' && cs.back() == '"') cs = cs.substr(1, cs.size() - 2);
    return cs.empty() ? "utf-8" : cs;
}

constexpr double kDefaultPublicIpTimeout = 10.0;

py::object public_ip() {
    // The module attribute is the cache, with None for "not known yet". Once an address is stored,
    // later calls make no request; after a failure it stays None, so the next call tries again.
    py::object cached = bound("public_ip");
    if (!cached.is_none()) return cached;
    guarded([&] {
        std::string url = py::str(bound("PUBLIC_IP_CHECK_URL")).cast<std::string>();
        double timeout = as_double(bound("PUBLIC_IP_CHECK_TIMEOUT", py::float_(kDefaultPublicIpTimeout)));
        std::string body, content_type;
        bool ok;
        {
            // The address and the timeout are already plain C++ values here, so other Python
            // threads can run while the request waits. The block ends before the decoding, which
            // needs the GIL again.
            core::gil_release nogil;
            ok = http_get(url, timeout, body, content_type);
        }
        if (!ok) return;
        // An unknown charset or bytes that do not fit it raise here; guarded swallows that and
        // nothing is cached.
        py::object text = py::bytes(body).attr("decode")(charset_of(content_type)).attr("strip")();
        core::module_state().set("public_ip", text);
    });
    // Read again instead of returning a local, so success gives the stored text and any swallowed
    // failure gives None.
    return bound("public_ip");
}

py::dict machine_specifications() {
    std::string os = os_name_of_module();
    std::string os_key;
    // The key for this system is "macos", unlike the "Mac OS X" of os_information; other names are
    // just lowered, "Linux" to "linux".
    if (os == "Darwin") {
        os_key = "macos";
    } else {
        os_key = py::str(os).attr("lower")().cast<std::string>();
    }

    py::dict gpus;
    // Counts the cards by name, so two of the same model give one entry with the value 2. A
    // failing query leaves the dict empty and does not stop the rest; the disk and processor
    // readings below are not guarded and do raise.
    guarded([&] {
        auto list = query_gpus();
        if (!list) return;
        for (const GpuRecord& gpu : *list) {
            py::str name(gpu_field(gpu, 2));
            if (gpus.contains(name)) gpus[name] = py::int_(gpus[name].cast<long>() + 1);
            else gpus[name] = py::int_(1);
        }
    });

    struct statvfs vfs;
    if (statvfs("/", &vfs) != 0) raise_os_error(errno, py::str("/"));
    // The block counts of statvfs are in units of f_frsize, so this is the factor that turns them
    // into bytes.
    unsigned long long frsize = vfs.f_frsize;
    unsigned long long total = static_cast<unsigned long long>(vfs.f_blocks) * frsize;
    // Free is what ordinary users may still fill, while used is based on all free blocks. The two
    // need not add up to the total: of 1000 blocks with 300 free and 250 available, used is 700
    // and free 250, and the 50 reserved ones are in neither.
    unsigned long long free_ = static_cast<unsigned long long>(vfs.f_bavail) * frsize;
    unsigned long long used = static_cast<unsigned long long>(vfs.f_blocks - vfs.f_bfree) * frsize;

    std::string node = read_uname().nodename;
    py::object private_addr = bound("get_private_ip")();
    // May wait for the network up to the configured timeout if no address is cached yet, and may
    // be None.
    py::object public_addr = bound("get_public_ip")();
    std::string cpu = cpu_brand();

    py::dict disk;
    disk["total"] = py::int_(total);
    disk["used"] = py::int_(used);
    disk["free"] = py::int_(free_);

    py::dict spec;
    spec["name"] = node;
    spec["os"] = os_key;
    spec["private_ip"] = private_addr;
    spec["public_ip"] = public_addr;
    spec["cpu"] = cpu;
    spec["gpus"] = gpus;
    spec["disk"] = disk;
    return spec;
}

}  // namespace

void bind_host(py::module_& m) {
    // The names given here are also looked up at run time: all_information and
    // machine_specifications find several of these functions through `bound`. Renaming one means
    // changing those strings as well.
    m.def("get_os_user_name", &os_user_name);
    m.def("get_os_information", &os_information);
    m.def("get_cpu_information", &cpu_information);
    m.def("get_gpu_information", &gpu_information);
    m.def("get_memory_information", &memory_information);
    m.def("get_boot_information", &boot_information);
    m.def("get_all_information", &all_information);
    m.def("get_linux_distribution_info", &linux_distribution_info);
    m.def("get_machine_specifications", &machine_specifications);
    m.def("get_public_ip", &public_ip);
    m.def("get_private_ip", &private_ip);
    m.def("get_free_tcp_port", &free_tcp_port);
}

}  // namespace velto::system
