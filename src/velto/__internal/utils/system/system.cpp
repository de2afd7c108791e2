// The system module: process-wide state, environment markers, paths, links,
// ownership and the loading of algorithm code.  Host facts live in host.cpp,
// child processes in process.cpp.
#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "system.hpp"
#include "velto/core/curl.hpp"

namespace velto::system {


namespace {

// ------------------------------------------------------ host environment --

py::str os_name() {
    struct utsname u;
    // A failed uname becomes an OSError carrying errno. On success sysname is the kernel's name,
    // such as "Linux" or "Darwin", and hide_folder compares against that spelling.
    if (uname(&u) != 0) raise_os_error(errno);
    return py::str(u.sysname);
}

// Only presence counts: a marker variable set to an empty value still answers true.
bool env_present(const char* name) { return std::getenv(name) != nullptr; }

// ------------------------------------------------------------- ownership --

// Owner and group of a chown call, resolved at the first change (so a walk
// that changes nothing looks nothing up).
// Looks `name` up with a reentrant database call (getpwnam_r, getgrnam_r),
// growing the buffer as the call asks.  Only the entry's numeric fields may
// be used afterwards: its strings point into the buffer, which is gone.
template <class Entry, class Lookup>
bool find_entry(Lookup lookup, const std::string& name, Entry& entry) {
    // The lookup returns 0 both for a hit and for a missing name, so this pointer, which stays
    // null without an entry, tells the two apart.
    Entry* found = nullptr;
    // An ERANGE answer doubles the buffer and asks again, from 16384 to 32768 bytes and so on, so
    // an entry with a very long member list still fits.
    std::vector<char> buf(16384);
    while (lookup(name.c_str(), &entry, buf.data(), buf.size(), &found) == ERANGE) buf.resize(buf.size() * 2);
    return found != nullptr;
}

class Ownership {
public:
    Ownership(py::object user, py::object group) : user_(std::move(user)), group_(std::move(group)) {}

    void change(const std::string& path, bool path_is_text) {
        // Resolving comes before the system call, so a bad user or group raises before this path
        // is touched. After the first success it returns at once.
        resolve();
        // The leading :: is needed because this namespace has a chown of its own. The system call
        // follows symbolic links, so for a link it is the target's owner that changes.
        if (::chown(path.c_str(), uid_, gid_) != 0) {
            // Saved first, because the Python calls below may overwrite errno.
            int err = errno;
            // The error names the path in the caller's own type: str is decoded with the file
            // system encoding, bytes stay bytes.
            py::object name = path_is_text
                                  ? py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefaultAndSize(path.data(), path.size()))
                                  : py::object(py::bytes(path));
            raise_os_error(err, name);
        }
    }

private:
    static long long as_id(py::handle value) {
        // Accepts integers and objects with __index__; a float raises TypeError instead of being
        // truncated.
        PyObject* index = PyNumber_Index(value.ptr());
        if (index == nullptr) throw py::error_already_set();
        long long id = PyLong_AsLongLong(index);
        Py_DECREF(index);
        // -1 is both a legal value and the conversion's error signal, so only a pending Python
        // error makes it a failure. A plain -1 goes on to chown, where it means "leave unchanged".
        if (id == -1 && PyErr_Occurred()) throw py::error_already_set();
        return id;
    }

    [[noreturn]] static void lookup_error(const char* what, py::handle name) {
        PyErr_SetString(PyExc_LookupError, ("no such " + std::string(what) + ": " + py::repr(name).cast<std::string>()).c_str());
        throw py::error_already_set();
    }

    // A name as the user and group databases take it: text without NUL (cut
    // short at one, it would name someone else).
    static std::string db_name(const char* function, py::handle name) {
        // Reached with a non-string only for a group, since the user branch tests for str first. A
        // group of 1.5 gives "getgrnam() argument must be str, not float".
        if (!py::isinstance<py::str>(name))
            throw py::type_error(std::string(function) + "() argument must be str, not " +
                                 py::str(py::type::handle_of(name).attr("__name__")).cast<std::string>());
        std::string text = name.cast<std::string>();
        if (text.find('\0') != std::string::npos) throw py::value_error("embedded null character");
        return text;
    }

    void resolve() {
        if (resolved_) return;
        // chown() copies a missing group from the user, so through it this is raised only when
        // both were None.
        if (user_.is_none() && group_.is_none()) throw py::value_error("user and/or group must be set");
        // An id of all one bits tells the system call to keep the current owner or group, which is
        // what a side left as None gets.
        uid_ = static_cast<uid_t>(-1);
        gid_ = static_cast<gid_t>(-1);
        if (!user_.is_none()) {
            // The two sides split differently: a user that is not str is taken as a number, while
            // a group that is not int is taken as a name.
            if (py::isinstance<py::str>(user_)) {
                struct passwd pw;
                if (!find_entry(getpwnam_r, db_name("getpwnam", user_), pw)) lookup_error("user", user_);
                uid_ = pw.pw_uid;
            } else {
                uid_ = static_cast<uid_t>(as_id(user_));
            }
        }
        if (!group_.is_none()) {
            if (py::isinstance<py::int_>(group_)) {
                gid_ = static_cast<gid_t>(as_id(group_));
            } else {
                struct group gr;
                if (!find_entry(getgrnam_r, db_name("getgrnam", group_), gr)) lookup_error("group", group_);
                gid_ = gr.gr_gid;
            }
        }
        // Set last, so a lookup that throws never leaves half-resolved ids marked as ready.
        resolved_ = true;
    }

    py::object user_, group_;
    bool resolved_ = false;
    uid_t uid_ = static_cast<uid_t>(-1);
    gid_t gid_ = static_cast<gid_t>(-1);
};

std::string join_entry(const std::string& folder, const std::string& name) {
    // Avoids a doubled slash: "/" and "etc" give "/etc", "a" and "b" give "a/b", and an empty
    // folder gives the bare name.
    if (folder.empty() || folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

// Top-down walk: the folder, its sub-folders (links to folders included),
// its other entries, then each real sub-folder in turn.  A folder that
// cannot be listed is skipped in silence.
void chown_tree(const std::string& top, bool is_text, Ownership& owner) {
    DIR* dir = opendir(top.c_str());
    if (dir == nullptr) return;
    std::vector<std::string> folders, others;
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        bool is_folder;
        if (e->d_type == DT_DIR) {
            // The entry type saves a stat call per name. Links and file systems that report no
            // type need one; stat follows links, so a link to a folder counts as a folder and a
            // broken link falls among the others.
            is_folder = true;
        } else if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
            struct stat st;
            is_folder = stat(join_entry(top, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        } else {
            is_folder = false;
        }
        (is_folder ? folders : others).push_back(std::move(name));
    }
    // Closed before the recursion, so a deep tree does not hold one open descriptor per level, and
    // before change(), which may throw.
    closedir(dir);

    // A real sub-folder is changed twice, as an entry here and as the top of its own call: for
    // a/b/c with c a file the order is a, a/b, a/b, a/b/c. The first failure ends the whole walk
    // and leaves earlier changes in place.
    owner.change(top, is_text);
    for (const auto& name : folders) owner.change(join_entry(top, name), is_text);
    for (const auto& name : others) owner.change(join_entry(top, name), is_text);
    for (const auto& name : folders) {
        std::string sub = join_entry(top, name);
        struct stat st;
        // lstat looks at the link itself. Descending through links could leave the tree or go
        // round in a cycle.
        if (lstat(sub.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) continue;
        chown_tree(sub, is_text, owner);
    }
}

void chown(py::object path, py::object user, py::object group, py::object recursive) {
    // The user value is reused as it stands: user 1000 also means group 1000, and user "www" also
    // looks up a group "www". Passing group -1 keeps the current group.
    if (group.is_none()) group = user;
    Ownership owner(user, group);
    // fspath unwraps path objects to str or bytes, and that type decides how error messages show
    // the path.
    py::object fspath = py::module_::import("os").attr("fspath")(path);
    bool is_text = py::isinstance<py::str>(fspath);
    std::string target = fs_bytes(fspath);
    bool deep = velto::core::truthy(recursive);
    // The file check runs only for a recursive call; a plain file then takes the single-change
    // route, as opendir would fail on it and nothing would change.
    bool is_file = deep && velto::core::truthy(bound("io_info").attr("file_exists")(path));
    if (!deep || is_file) {
        owner.change(target, is_text);
        return;
    }
    chown_tree(target, is_text, owner);
}

void hide_folder(py::object path) {
    // Read through the module's attribute, so a rebound get_os_name is honoured. Any system other
    // than the two below returns without doing anything.
    std::string os = py::str(bound("get_os_name")()).cast<std::string>();
    std::vector<std::string> argv;
    if (os == "Windows") argv = {"attrib", "+h", core::str(path)};
    else if (os == "Darwin") argv = {"chflags", "hidden", core::str(path)};
    else return;
    // The child writes straight to the inherited descriptors, so Python's buffered text is flushed
    // first to keep the output in order. Either stream may be None in a process without a console.
    py::module_ sys = py::module_::import("sys");
    for (const char* name : {"stdout", "stderr"}) {
        py::object stream = sys.attr(name);
        if (!stream.is_none()) stream.attr("flush")();
    }
    run_child(argv);  // neither a failed run nor a failed start is reported
}

// ---------------------------------------------------------- links, files --

void make_symlink(py::object source, py::object destination) {
    std::string src = fs_bytes(source);
    std::string dst = fs_bytes(destination);
    // The source is stored as the link's text and need not exist; a relative one is resolved from
    // the link's folder, not the current one.
    if (symlink(src.c_str(), dst.c_str()) != 0) raise_os_error(errno, source, destination);
}

void delete_file(py::object path) {
    std::string p = fs_bytes(path);
    // Removes a symbolic link itself, not its target; a folder is refused with an OSError.
    if (unlink(p.c_str()) != 0) raise_os_error(errno, path);
}

py::object get_filename_from_url(py::object url) {
    // Taking only the path drops the query and fragment: "/a/b.zip?x=1" gives "b.zip". A path
    // ending in a slash gives an empty name.
    py::object parsed = py::module_::import("urllib.parse").attr("urlparse")(url);
    return core::os_path("basename", py::make_tuple(parsed.attr("path")));
}

// ----------------------------------------------------------- code loading --

void load_code_path(py::object code_path) {
    py::module_ sys = py::module_::import("sys");
    py::module_ os = py::module_::import("os");
    // Position 1 keeps the first entry, normally the script's folder, ahead of the loaded code.
    sys.attr("path").attr("insert")(1, code_path);
    py::object environ = os.attr("environ");
    py::object current = environ.attr("__getitem__")("PATH");
    // The folder goes at the end of PATH, so programs already found there keep priority. Assigning
    // through os.environ also updates the process environment that children inherit.
    PyObject* joined = PyNumber_Add(current.ptr(), os.attr("pathsep").ptr());
    if (joined == nullptr) throw py::error_already_set();
    py::object with_sep = py::reinterpret_steal<py::object>(joined);
    joined = PyNumber_Add(with_sep.ptr(), code_path.ptr());
    if (joined == nullptr) throw py::error_already_set();
    environ.attr("__setitem__")("PATH", py::reinterpret_steal<py::object>(joined));
}

void unload_code_path(py::object code_path) {
    py::module_ sys = py::module_::import("sys");
    py::list folders;
    folders.append(code_path);
    // walk_packages imports each package it descends into, so the walk is drained into a list
    // before any module is removed.
    py::list found = py::module_::import("builtins").attr("list")(
        py::module_::import("pkgutil").attr("walk_packages")(folders));
    std::vector<py::object> names;
    for (py::handle info : found) names.push_back(info.attr("name"));
    for (const py::object& name : names) {
        py::object modules = sys.attr("modules");
        if (!modules.contains(name)) continue;
        // dir() returns a separate list, so deleting attributes does not disturb the loop.
        // Emptying the module also releases its contents when something else still refers to the
        // module object.
        py::list attributes = py::module_::import("builtins").attr("dir")(modules[name]);
        for (py::handle attribute : attributes) {
            py::object module = sys.attr("modules")[name];
            if (PyObject_DelAttr(module.ptr(), attribute.ptr()) != 0) throw py::error_already_set();
        }
        sys.attr("modules").attr("__delitem__")(name);
    }
    py::object path = sys.attr("path");
    // list.remove raises ValueError for a missing value, hence the test; it takes out one matching
    // entry.
    if (path.contains(code_path)) path.attr("remove")(code_path);
}

py::object import_class(py::object module, py::object class_name) {
    py::object imported = py::module_::import("importlib").attr("import_module")(module);
    // PyObject_GetAttr returns a new reference, which the steal below takes over. For a dotted
    // module name import_module returns the innermost module, so the class is looked up there.
    PyObject* attr = PyObject_GetAttr(imported.ptr(), class_name.ptr());
    if (attr == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(attr);
}

}  // namespace

void bind_paths(py::module_& m) {
    m.def("chown", &chown, py::arg("path"), py::arg("user"), py::arg("group") = py::none(),
          py::arg("recursive") = py::bool_(false));
    m.def("hide_folder", &hide_folder, py::arg("path"));
    m.def("join_paths", [](py::args paths) { return core::os_path("join", paths); });
    // Both names share one function, since a POSIX link does not record whether its target is a
    // file or a folder.
    m.def("create_file_symlink", &make_symlink, py::arg("source"), py::arg("destination"));
    m.def("create_folder_symlink", &make_symlink, py::arg("source"), py::arg("destination"));
    m.def("delete_file", &delete_file, py::arg("path"));
    m.def("get_home_path", [] { return core::os_path("expanduser", py::make_tuple(py::str("~"))); });
    m.def("get_absolute_path", [](py::object relative_path) { return core::os_path("abspath", py::make_tuple(relative_path)); },
          py::arg("relative_path"));
    m.def("get_filename_from_url", &get_filename_from_url, py::arg("url"));
    m.def("load_code_path", &load_code_path, py::arg("code_path"));
    m.def("unload_code_path", &unload_code_path, py::arg("code_path"));
    m.def("import_class", &import_class, py::arg("module"), py::arg("class_name"));
}

}  // namespace velto::system

namespace py = pybind11;

PYBIND11_MODULE(system, m) {
    namespace vs = velto::system;
    velto::core::init_module(m);
    velto::core::curl_init();

    // Kept as a module attribute because chown looks it up by this name when called recursively.
    m.attr("io_info") = py::module_::import("velto.__internal.utils.io.info");
    m.attr("using_raw_code") = true;
    m.attr("public_ip") = py::none();
    m.attr("PUBLIC_IP_CHECK_URL") = "https://api.ipify.org";
    // Bound on the echo-service request, seconds: a time-out is a failed look-up.
    m.attr("PUBLIC_IP_CHECK_TIMEOUT") = 10.0;

    m.def("get_os_name", &vs::os_name);
    m.def("is_inside_google_colab", [] { return vs::env_present("COLAB_GPU"); });
    m.def("is_inside_gcloud_vm", [] { return vs::env_present("GCLOUD_VM_NAME"); });
    m.def("is_inside_container", [] { return vs::env_present("VELTO_ALGORITHM_CONTAINER"); });
    // Tells the interpreter's word size, not the machine's: the limit is 2^63-1 in a 64-bit build
    // and 2^31-1 in a 32-bit one, and only the first exceeds 2^32.
    m.def("is_64bits", [] { return static_cast<unsigned long long>(PY_SSIZE_T_MAX) > 4294967296ULL; });
    m.def("is_using_raw_code", [] { return velto::core::bound("using_raw_code"); });
    m.def("set_using_raw_code", [](py::object value) { velto::core::module_state().set("using_raw_code", value); }, py::arg("value"));

    vs::bind_host(m);
    vs::bind_process(m);
    vs::bind_paths(m);
}
