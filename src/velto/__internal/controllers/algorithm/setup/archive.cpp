// Code archives and zipped weights: a zip archive extracted with libzip on
// the core's pool.
//
// The archive rules.  The io module's unzip_file (the datasets' archives:
// standins/velto/__internal/utils/io/operations.py) applies the same ones,
// with the same messages; the README lists them under "Algorithm
// installation".  In short:
// - an empty name, an absolute one ("/" or "\" first, or a drive letter and
//   a colon), one with a ".." part (between "/" or "\") or a link refuses
//   the whole archive before anything is written;
// - a member's place is its name's "/"-separated parts, empty and "." parts
//   left out; a place named twice is written once, from its last entry;
// - the files to be written (folders count nothing, a place once) must fit
//   the free space of the target's file system: each declared size, and
//   their sum plus a sixteenth plus 4 MiB; a sum past 2^64 - 1, with or
//   without that margin, fits none (ENOSPC, before anything is written);
// - a member must hold exactly its declared size: writing stops at the
//   first byte past it, and a longer or shorter member refuses the archive.
//
// The members are written into a hidden folder of this extraction's own
// (mkdtemp) beside the target folder, by several pool jobs at once (each
// with its own handle on the archive, each taking a run of members), and
// the folder is renamed into place once every member is written; the
// rename never replaces or merges into a folder that is already there (a
// zipped weight's folder is instead handed to the caller, which puts it in
// place once the weight is described).  So the target folder exists only
// complete: a refused, unreadable or cancelled extraction, or one that fails
// while writing, leaves no target folder and no hidden folder behind.  A
// cancellation reaches the caller once every job has stopped.  A refused or
// unreadable archive is deleted too, so the next installation fetches it
// anew.  Every libzip call goes through a fork gate (see libzip_gate): a
// process forked meanwhile can still tell the time.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <cstdio>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "setup.hpp"

namespace velto::setup {

namespace {
int remove_entry(const char* path, const struct stat*, int type, struct FTW*) {
    return type == FTW_DP ? ::rmdir(path) : ::unlink(path);
}
}  // namespace

void remove_tree(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

core::Coro remove_tree_off_loop(std::string path) {
    auto removal = [path](const core::CancelToken&) { remove_tree(path); };
    py::object removed = core::run_blocking<core::Cancel::Joined>(std::move(removal));
    co_await removed;  // a cancellation comes once the folder is gone
    co_return py::none();
}

void sweep_staging(const std::string& parent, const std::string& leaf) {
    std::string folder = parent.empty() ? std::string(".") : parent;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    std::string prefix = "." + leaf + ".";
    std::vector<std::string> stale;
    while (struct dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
        if (!std::all_of(name.begin() + static_cast<long>(prefix.size()), name.end(),
                         [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }))
            continue;
        std::string path = folder + "/" + name;
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) stale.push_back(path);
    }
    ::closedir(dir);
    for (const auto& path : stale) remove_tree(path);
}

namespace {

struct Member {
    zip_uint64_t index = 0;
    std::string name;       // as stored (for messages)
    std::string path;       // relative path under the folder, "/"-separated
    bool folder = false;
    zip_uint64_t size = 0;  // as its header declares
    zip_uint64_t work = 0;  // bytes read plus bytes written
};

// What went wrong, made into a Python error on the loop thread.
struct Failure {
    enum Kind { None, Refused, Unreadable, System, NoSpace } kind = None;
    int err = 0;            // System: errno
    std::string path;       // System: the file or folder
    std::string member;     // Refused / Unreadable: the member, if any
    std::string reason;     // Refused / Unreadable / NoSpace: what is wrong
};

struct Extraction {
    std::string archive, folder, parent, leaf;
    std::string staging;  // made by the planning job
    bool staged = false;
    bool published = false;  // or handed to the caller (extract_archive_staged)
    std::atomic<bool> cleaned{false};  // the staging folder is gone, or going
    std::vector<Member> members;
    std::vector<std::pair<std::size_t, std::size_t>> slices;
    std::atomic<bool> abort{false};
    std::atomic<int> remaining{0};
    std::mutex mu;
    Failure failure;  // the first one

    // A staging folder that nothing else removed: one made just before a
    // cancellation, with no job started to write (or clear) it.
    ~Extraction() {
        if (staged && !published && !cleaned.exchange(true)) remove_tree(staging);
    }

    void fail(Failure f) {
        {
            std::lock_guard<std::mutex> lock(mu);
            if (failure.kind == Failure::None) failure = std::move(f);
        }
        abort.store(true, std::memory_order_release);
    }
    bool failed() {
        std::lock_guard<std::mutex> lock(mu);
        return failure.kind != Failure::None;
    }
};

Failure system_failure(int err, std::string path) {
    Failure f;
    f.kind = Failure::System;
    f.err = err;
    f.path = std::move(path);
    return f;
}

// `reason` (Refused, NoSpace with a member) goes after "the member '<name>' ".
Failure archive_failure(Failure::Kind kind, std::string member, std::string reason) {
    Failure f;
    f.kind = kind;
    f.member = std::move(member);
    f.reason = std::move(reason);
    return f;
}

// libzip converts every member's DOS time with mktime, which holds the C
// library's time-zone lock: every libzip call goes through this gate, so a
// fork never lands while a job is inside one (the forked child would find
// that lock taken for good).  Made at the module's import.
core::ForkGate* libzip_gate = nullptr;

// Runs `fn`, which calls libzip and nothing that waits, inside the gate.
template <class Fn>
decltype(auto) in_libzip(Fn&& fn) {
    return libzip_gate->pass(std::forward<Fn>(fn));
}

// An open archive, discarded when it goes.
struct Archive {
    zip_t* z;
    ~Archive() {
        if (z != nullptr) in_libzip([this] { zip_discard(z); });
    }
};

// The archive's error for a failed open, as a failure.
Failure open_failure(int code, const std::string& archive) {
    int system = 0;
    std::string message;
    bool from_system = in_libzip([&] {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        bool sys = zip_error_system_type(&error) == ZIP_ET_SYS && code != ZIP_ER_READ && code != ZIP_ER_SEEK;
        if (sys) system = zip_error_code_system(&error);
        else message = zip_error_strerror(&error);
        zip_error_fini(&error);
        return sys;
    });
    return from_system ? system_failure(system, archive) : archive_failure(Failure::Unreadable, "", message);
}

// Opens the archive for one job; false (with the failure recorded) when it
// cannot.
bool open_archive(Extraction& x, Archive& archive) {
    int code = 0;
    archive.z = in_libzip([&] { return zip_open(x.archive.c_str(), ZIP_RDONLY, &code); });
    if (archive.z != nullptr) return true;
    x.fail(open_failure(code, x.archive));
    return false;
}

// The member's place under the folder, or the reason it is refused (the
// name rules, at the top of this file).
const char* member_path(const std::string& name, std::string& path) {
    if (name.empty()) return "an empty name";
    bool drive = name.size() > 1 && name[1] == ':' &&
                 ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
    if (name.front() == '/' || name.front() == '\\' || drive) return "an absolute name";
    // ".." is looked for between "/" and "\" alike; the place is made of the
    // "/"-separated parts only.
    path.clear();
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("/\\", start);
        if (end == std::string::npos) end = name.size();
        if (name.compare(start, end - start, "..") == 0) return "a \"..\" part";
        start = end + 1;
    }
    start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        std::string part = name.substr(start, end - start);
        if (!part.empty() && part != ".") {
            if (!path.empty()) path += '/';
            path += part;
        }
        start = end + 1;
    }
    return nullptr;
}

// What the archive's directory says of one entry (read inside the gate).
struct Entry {
    bool read = false;
    std::string name, error;
    zip_uint64_t size = 0, comp_size = 0;
    bool link = false;
};

Entry read_entry(zip_t* z, zip_uint64_t index) {
    return in_libzip([&] {
        Entry e;
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(z, index, ZIP_FL_ENC_GUESS, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) {
            e.error = zip_strerror(z);
            return e;
        }
        e.read = true;
        e.name = st.name;
        e.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
        e.comp_size = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        e.link = zip_file_get_external_attributes(z, index, 0, &opsys, &attributes) == 0 &&
                 opsys == ZIP_OPSYS_UNIX && S_ISLNK(static_cast<mode_t>(attributes >> 16));
        return e;
    });
}

// The entry as a member to write, or the failure that refuses the archive.
std::optional<Failure> checked_member(const Entry& e, zip_uint64_t index, Member& m) {
    if (!e.read) return archive_failure(Failure::Unreadable, "", e.error);
    m.index = index;
    m.name = e.name;
    m.size = e.size;
    // Only spreads the work over the jobs: a sum past 2^64 stays there.
    if (__builtin_add_overflow(e.comp_size, m.size, &m.work)) m.work = ~zip_uint64_t{0};
    if (const char* reason = member_path(m.name, m.path))
        return archive_failure(Failure::Refused, m.name, std::string("has ") + reason);
    if (e.link) return archive_failure(Failure::Refused, m.name, "has a link");
    m.folder = m.name.back() == '/';
    return std::nullopt;
}

// Every entry of the archive, checked, in order ("./" and the like, the
// folder itself, left out); false (with the failure recorded) when one is
// refused or the archive cannot be read.
bool read_entries(Extraction& x, std::vector<Member>& entries) {
    Archive archive{nullptr};
    if (!open_archive(x, archive)) return false;
    zip_int64_t count = in_libzip([&] { return zip_get_num_entries(archive.z, 0); });
    for (zip_int64_t i = 0; i < count; ++i) {
        Member m;
        auto index = static_cast<zip_uint64_t>(i);
        if (std::optional<Failure> refused = checked_member(read_entry(archive.z, index), index, m)) {
            x.fail(std::move(*refused));
            return false;
        }
        if (!m.path.empty()) entries.push_back(std::move(m));
    }
    return true;
}

// A place named twice is written once, from its last entry: two jobs never
// write one file.
std::vector<Member> last_entries(std::vector<Member> entries) {
    std::unordered_map<std::string, std::size_t> last;
    for (std::size_t i = 0; i < entries.size(); ++i) last[entries[i].path] = i;
    std::vector<Member> members;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (last[entries[i].path] == i) members.push_back(std::move(entries[i]));
    return members;
}

// The sizes the files to be written declare must fit the free space of the
// target's file system: each one, and their sum with a margin (a sixteenth
// and 4 MiB, for the folders and for whatever else is being written
// meanwhile); a sum past 2^64 - 1, with or without the margin, fits none.
// False (with the failure recorded) when they do not.
bool check_free_space(Extraction& x) {
    const zip_uint64_t limit = ~zip_uint64_t{0};
    const Member* largest = nullptr;
    zip_uint64_t declared = 0;
    bool beyond = false;
    for (const Member& m : x.members) {
        if (m.folder) continue;
        if (largest == nullptr || m.size > largest->size) largest = &m;
        beyond = __builtin_add_overflow(declared, m.size, &declared) || beyond;
    }
    struct statvfs fs;
    std::string where = x.parent.empty() ? std::string(".") : x.parent;
    if (::statvfs(where.c_str(), &fs) != 0) {
        x.fail(system_failure(errno, where));
        return false;
    }
    unsigned long long free_bytes = static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
    std::string free_text = "more than the " + std::to_string(free_bytes) + " bytes free for " + where;
    if (largest != nullptr && largest->size > free_bytes) {
        x.fail(archive_failure(Failure::NoSpace, largest->name,
                               "needs " + std::to_string(largest->size) + " bytes once extracted, " + free_text));
        return false;
    }
    zip_uint64_t needed = 0;
    bool margin_beyond = !beyond && __builtin_add_overflow(declared, declared / 16 + (4ull << 20), &needed);
    if (!beyond && !margin_beyond && needed <= free_bytes) return true;
    std::string need;
    if (beyond)
        need = "more than " + std::to_string(limit) + " bytes once extracted";
    else if (margin_beyond)
        need = std::to_string(declared) + " bytes once extracted (more than " + std::to_string(limit) +
               " with a margin)";
    else
        need = std::to_string(declared) + " bytes once extracted (" + std::to_string(needed) + " with a margin)";
    x.fail(archive_failure(Failure::NoSpace, "", "the archive needs " + need + ", " + free_text));
    return false;
}

// This extraction's hidden folder beside the target; false (with the
// failure recorded) when it cannot be made.
bool make_staging(Extraction& x) {
    std::string name = x.parent + "." + x.leaf + ".XXXXXX";
    std::vector<char> templ(name.begin(), name.end());
    templ.push_back('\0');
    if (::mkdtemp(templ.data()) == nullptr) {
        x.fail(system_failure(errno, x.parent));
        return false;
    }
    x.staging = templ.data();
    x.staged = true;
    return true;
}

// Runs of members of about the same work, one per job.
void share_out(Extraction& x) {
    zip_uint64_t total = 0;
    for (const Member& m : x.members)
        if (__builtin_add_overflow(total, m.work, &total)) total = ~zip_uint64_t{0};
    std::size_t jobs = std::clamp<std::size_t>(total / (8u << 20), 1, std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
    jobs = std::min(jobs, std::max<std::size_t>(x.members.size(), 1));
    zip_uint64_t share = total / jobs + 1, taken = 0;
    std::size_t begin = 0;
    for (std::size_t i = 0; i < x.members.size(); ++i) {
        taken += x.members[i].work;
        if (taken >= share && x.slices.size() + 1 < jobs) {
            x.slices.emplace_back(begin, i + 1);
            begin = i + 1;
            taken = 0;
        }
    }
    x.slices.emplace_back(begin, x.members.size());
}

// Reads and checks every member, checks the free space, makes this
// extraction's hidden folder and shares the members out among the jobs.
void plan(Extraction& x) {
    std::vector<Member> entries;
    if (!read_entries(x, entries)) return;
    x.members = last_entries(std::move(entries));
    sweep_staging(x.parent, x.leaf);  // left by a process that was killed
    if (!check_free_space(x) || !make_staging(x)) return;
    share_out(x);
}

// Creates the folders of `path` under `root` that this job has not made yet.
bool make_folders(const std::string& root, const std::string& path, bool whole, std::unordered_set<std::string>& made,
                  Extraction& x) {
    std::size_t end = whole ? path.size() : path.rfind('/');
    if (end == std::string::npos || end == 0) return true;
    std::size_t pos = 0;
    while (pos < end) {
        std::size_t next = path.find('/', pos);
        if (next == std::string::npos || next > end) next = end;
        std::string part = path.substr(0, next);
        if (!made.count(part)) {
            std::string full = root + "/" + part;
            if (::mkdir(full.c_str(), 0777) != 0) {
                struct stat st;
                if (errno != EEXIST || lstat(full.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                    x.fail(system_failure(errno == EEXIST ? ENOTDIR : errno, full));
                    return false;
                }
            }
            made.insert(part);
        }
        pos = next + 1;
    }
    return true;
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Writes one member; false (with the failure recorded) when it cannot.
bool write_member(zip_t* z, const Member& m, Extraction& x, const core::CancelToken& cancel, std::vector<char>& buf,
                  std::unordered_set<std::string>& made) {
    if (!make_folders(x.staging, m.path, m.folder, made, x)) return false;
    if (m.folder) return true;
    std::string error;
    zip_file_t* f = in_libzip([&] {
        zip_file_t* opened = zip_fopen_index(z, m.index, 0);
        if (opened == nullptr) error = zip_strerror(z);
        return opened;
    });
    if (f == nullptr) {
        x.fail(archive_failure(Failure::Unreadable, m.name, error));
        return false;
    }
    struct FileCloser {
        zip_file_t* f;
        ~FileCloser() {
            in_libzip([this] { zip_fclose(f); });
        }
    } file_closer{f};
    std::string target = x.staging + "/" + m.path;
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
        x.fail(system_failure(errno, target));
        return false;
    }
    struct FdCloser {
        int fd;
        ~FdCloser() {
            if (fd >= 0) ::close(fd);
        }
    } fd_closer{fd};
    zip_uint64_t written = 0;
    for (;;) {
        if (x.abort.load(std::memory_order_acquire) || cancel.cancelled()) return false;
        // At most one byte past the declared size is asked for: enough to
        // tell that the member holds more.
        zip_uint64_t want = std::min<zip_uint64_t>(buf.size(), m.size - written + 1);
        zip_int64_t n = in_libzip([&] {
            zip_int64_t got = zip_fread(f, buf.data(), want);
            if (got < 0) error = zip_file_strerror(f);
            return got;
        });
        if (n < 0) {
            x.fail(archive_failure(Failure::Unreadable, m.name, error));
            return false;
        }
        if (n == 0) break;
        if (static_cast<zip_uint64_t>(n) > m.size - written) {
            x.fail(archive_failure(Failure::Refused, m.name,
                                   "holds more than the " + std::to_string(m.size) + " bytes its header declares"));
            return false;
        }
        if (!write_all(fd, buf.data(), static_cast<std::size_t>(n))) {
            x.fail(system_failure(errno, target));
            return false;
        }
        written += static_cast<zip_uint64_t>(n);
    }
    if (written < m.size) {
        x.fail(archive_failure(Failure::Refused, m.name,
                               "holds " + std::to_string(written) + " bytes, fewer than the " +
                                   std::to_string(m.size) + " its header declares"));
        return false;
    }
    fd_closer.fd = -1;
    if (::close(fd) != 0) {
        x.fail(system_failure(errno, target));
        return false;
    }
    return true;
}

// A refused or unreadable archive is deleted: kept, it would be taken as
// complete by the next download and fail again.
void forget_bad_archive(Extraction& x) {
    Failure::Kind kind;
    {
        std::lock_guard<std::mutex> lock(x.mu);
        kind = x.failure.kind;
    }
    if (kind == Failure::Refused || kind == Failure::Unreadable) ::unlink(x.archive.c_str());
}

// The end of the last job: a stopped extraction's hidden folder goes (a
// whole one is published by the coroutine).
void finish(Extraction& x) {
    if (!x.abort.load(std::memory_order_acquire)) return;
    if (!x.cleaned.exchange(true)) remove_tree(x.staging);
    forget_bad_archive(x);
}

// Gives the hidden folder its final name, unless something already stands
// there.  0, or an errno.
int publish(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the flag: look first (a plain rename would
    // replace an empty folder).
    struct stat st;
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// One job's share.  The ticket finishes the extraction when the last job is
// done, also when a job is dropped without running (its future cancelled).
struct Ticket {
    std::shared_ptr<Extraction> x;
    bool done = false;
    void finish_job() {
        if (done) return;
        done = true;
        if (x->remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) finish(*x);
    }
    ~Ticket() {
        if (!done) {
            x->abort.store(true, std::memory_order_release);
            finish_job();
        }
    }
};

void run_slice(Extraction& x, std::size_t begin, std::size_t end, const core::CancelToken& cancel) {
    Archive archive{nullptr};
    if (!open_archive(x, archive)) return;
    std::vector<char> buf(1 << 20);
    std::unordered_set<std::string> made;
    for (std::size_t i = begin; i < end; ++i) {
        if (x.abort.load(std::memory_order_acquire)) break;
        if (cancel.cancelled()) {
            x.abort.store(true, std::memory_order_release);
            break;
        }
        if (!write_member(archive.z, x.members[i], x, cancel, buf, made)) {
            x.abort.store(true, std::memory_order_release);
            break;
        }
    }
}

[[noreturn]] void raise_failure(const Extraction& x) {
    const Failure& f = x.failure;
    py::object archive = py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefaultAndSize(x.archive.data(), x.archive.size()));
    if (!archive) throw py::error_already_set();
    if (f.kind == Failure::System) {
        py::object path = py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefaultAndSize(f.path.data(), f.path.size()));
        if (!path) throw py::error_already_set();
        core::raise_os_error(f.err, path);
    }
    py::object member = py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(f.member.data(), f.member.size(), "replace"));
    if (!member) throw py::error_already_set();
    if (f.kind == Failure::NoSpace) {
        py::object reason = py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefaultAndSize(f.reason.data(), f.reason.size()));
        if (!reason) throw py::error_already_set();
        // A member too large on its own is named, as the refusals name theirs.
        if (!f.member.empty()) reason = py::str("the member {} {}").format(py::repr(member), reason);
        raise_object(py::handle(PyExc_OSError)(ENOSPC, reason));
    }
    std::string message;
    if (f.kind == Failure::Refused) {
        message = "refused archive " + core::str(archive) + ": the member " + py::repr(member).cast<std::string>() +
                  " " + f.reason;
    } else if (f.member.empty()) {
        message = "cannot read the archive " + core::str(archive) + ": " + f.reason;
    } else {
        message = "cannot extract " + py::repr(member).cast<std::string>() + " from the archive " + core::str(archive) +
                  ": " + f.reason;
    }
    py::object bad_zip = py::module_::import("zipfile").attr("BadZipFile");
    raise_object(bad_zip(message));
}

// Removes a hidden folder on the pool and returns once it is gone; a second
// cancellation meanwhile waits for the removal too (it ends the caller
// anyway).
core::Coro remove_joined(std::string staging) {
    try {
        core::Coro removal = remove_tree_off_loop(std::move(staging));
        co_await std::move(removal);
    } catch (py::error_already_set& e) {
        if (!core::is_cancelled(e)) throw;
    }
    co_return py::none();
}

}  // namespace

void make_libzip_gate() { libzip_gate = new core::ForkGate; }  // lives for the process

namespace {

std::shared_ptr<Extraction> new_extraction(const py::object& archive, const py::object& folder) {
    auto x = std::make_shared<Extraction>();
    x->archive = fs_bytes(archive);  // ValueError for a NUL byte
    x->folder = fs_bytes(folder);
    while (x->folder.size() > 1 && x->folder.back() == '/') x->folder.pop_back();
    std::size_t slash = x->folder.rfind('/');
    x->parent = slash == std::string::npos ? "" : x->folder.substr(0, slash + 1);
    x->leaf = slash == std::string::npos ? x->folder : x->folder.substr(slash + 1);
    return x;
}

// Plans the extraction and runs its jobs.  On return every member is written
// into the hidden folder, which is not published yet; a failure is raised,
// and so is a cancellation, once nothing of the extraction runs any more and
// its hidden folder is gone.
core::Coro extract_into_staging(std::shared_ptr<Extraction> x) {
    // Every job is awaited in its joined form: a cancellation goes on only
    // once the job has returned, so nothing of this extraction still runs
    // (or writes) when the caller hears of it.
    {
        auto planning = [x](const core::CancelToken&) {
            plan(*x);
            if (x->failed()) forget_bad_archive(*x);
        };
        py::object planned = core::run_blocking<core::Cancel::Joined>(std::move(planning));
        co_await planned;  // cancelled: ~Extraction clears a folder just made
    }
    std::exception_ptr cancelled;
    if (!x->failed()) {
        x->remaining.store(static_cast<int>(x->slices.size()));
        std::vector<py::object> jobs;
        for (auto [begin, end] : x->slices) {
            auto ticket = std::make_shared<Ticket>();
            ticket->x = x;
            auto work = [ticket, begin, end](const core::CancelToken& cancel) {
                run_slice(*ticket->x, begin, end, cancel);
                ticket->finish_job();
            };
            jobs.push_back(core::run_blocking<core::Cancel::Joined>(std::move(work)));
        }
        for (auto& job : jobs) {
            try {
                co_await job;
            } catch (py::error_already_set& e) {
                if (!core::is_cancelled(e)) throw;
                // The other jobs stop at their next chunk; they are still
                // awaited, and the last one clears the hidden folder.
                x->abort.store(true, std::memory_order_release);
                if (!cancelled) cancelled = std::current_exception();
            }
        }
    }
    if (cancelled) {
        // Cancelled after the last job was done: its folder goes too, before
        // the caller hears of the cancellation.
        if (!x->published && x->staged && !x->cleaned.exchange(true)) {
            core::Coro removal = remove_joined(x->staging);
            co_await std::move(removal);
        }
        std::rethrow_exception(cancelled);
    }
    if (x->failed()) raise_failure(*x);
    co_return py::none();
}

}  // namespace

core::Coro extract_archive(py::object archive, py::object folder) {
    auto x = new_extraction(archive, folder);
    {
        core::Coro extraction = extract_into_staging(x);
        co_await std::move(extraction);
    }
    int err = publish(x->staging, x->folder);
    if (err == 0) {
        x->published = true;
        co_return py::none();
    }
    x->cleaned.store(true);
    {
        core::Coro removal = remove_joined(x->staging);
        co_await std::move(removal);
    }
    // Another installation published a whole folder meanwhile: that one
    // stays, and the code is installed.
    if (err == EEXIST || err == ENOTEMPTY) co_return py::none();
    core::raise_os_error(err, folder);
    co_return py::none();
}

core::Coro extract_archive_staged(py::object archive, py::object folder) {
    auto x = new_extraction(archive, folder);
    {
        core::Coro extraction = extract_into_staging(x);
        co_await std::move(extraction);
    }
    x->published = true;  // the caller's from here
    co_return py::bytes(x->staging);
}

}  // namespace velto::setup
