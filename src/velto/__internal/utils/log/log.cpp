// Console lines: the prompt-prefixed coloured lines every other module prints
// through, the quiet and remote modes, and the OS-safe spinner.
//
// The flags (`enabled`, `from_remote`), `PROMPT`, `COLORS` and the bound
// modules (`system`, `time`) live in the module's __dict__ and are read at
// every call, so callers may switch or replace them at any time.  Calls
// between the functions of this module (`info` -> `dated`, `success` ->
// `info`, ...) also go through the __dict__, as they would between Python
// globals.
#include <string>
#include <string_view>

#include "spinner.hpp"
#include "velto/core.hpp"

namespace py = pybind11;
namespace core = velto::core;

namespace {


// Style codes (ANSI SGR sequences).
constexpr std::string_view kBright = "\x1b[1m";
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kCheck = "\xe2\x9c\x93";  // U+2713
constexpr const char* kStampFormat = "%Y-%m-%d %H:%M:%S";

using velto::core::truthy;

bool flag(const char* name) { return truthy(core::bound(name)); }

// Builds one line from its pieces; Python objects are taken in their string
// form, so any text (lone surrogates included) passes through untouched.
class Line {
public:
    Line& add(std::string_view code) {
        parts_.append(py::str(code.data(), code.size()));
        return *this;
    }
    Line& add(py::handle obj) {
        parts_.append(py::str(obj));
        return *this;
    }
    py::str str() const {
        PyObject* joined = PyUnicode_Join(empty().ptr(), parts_.ptr());
        if (joined == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::str>(joined);
    }

private:
    static py::handle empty() {
        static PyObject* e = PyUnicode_FromString("");  // kept for the process
        return e;
    }
    py::list parts_;
};

py::object prompt() { return core::bound("PROMPT"); }

// The local time now, as "%Y-%m-%d %H:%M:%S", through the bound time module.
py::object time_stamp() {
    py::object time = core::bound("time");
    return time.attr("strftime")(kStampFormat, time.attr("localtime")());
}

// Written to sys.stdout followed by a line feed, without flushing.
void write_line(const Line& line) { core::print(line.str()); }

bool on_windows() {
    py::object name = core::bound("system").attr("get_os_name")();
    return name.equal(py::str("Windows"));
}

// ------------------------------------------------------------------ lines --

// `start`, the time stamp for the dated forms, then the bright cyan prompt
// (in the dated forms the blank before the prompt is inside its colour).
Line prompt_line(py::handle start, bool dated) {
    Line line;
    line.add(start);
    if (dated) {
        line.add("[").add(time_stamp()).add("]").add(kBright).add(kCyan).add(" ");
    } else {
        line.add(kBright).add(kCyan);
    }
    line.add(prompt());
    return line;
}

void write_plain(py::handle text, py::handle start, bool dated) {
    write_line(prompt_line(start, dated).add(kReset).add(" ").add(text));
}

// The error mark stands between the prompt and the text: " ERROR:" in red.
void write_error(py::handle text, py::handle start, bool dated) {
    write_line(prompt_line(start, dated).add(" ").add(kRed).add("ERROR:").add(kReset).add(" ").add(text));
}

void info(py::object text, py::object start) {
    if (!flag("enabled")) return;
    if (flag("from_remote")) {
        core::bound("dated")(text, start);
        return;
    }
    write_plain(text, start, false);
}

void error(py::object text, py::object start) {
    if (flag("from_remote")) {
        core::bound("dated_error")(text, start);
        return;
    }
    write_error(text, start, false);
}

void dated(py::object text, py::object start) { write_plain(text, start, true); }

void dated_error(py::object text, py::object start) { write_error(text, start, true); }

void custom(py::object label, py::object text, py::object start, py::object label_color, py::object text_color) {
    py::object colors = core::bound("COLORS");
    py::object label_code = colors[label_color];  // KeyError before anything is written
    py::object text_code = colors[text_color];
    write_line(Line()
                   .add(start)
                   .add(kBright)
                   .add(label_code)
                   .add(label)
                   .add(text_code)
                   .add(" ")
                   .add(text)
                   .add(kReset));
}

py::str get_success_tick() {
    if (on_windows()) return py::str("");
    return Line().add(kGreen).add(kCheck).add(kReset).str();
}

void success(py::object text) {
    py::object tick = core::bound("__get_success_tick")();
    core::bound("info")(Line().add(text).add(" ").add(tick).str());
}

// --------------------------------------------------------------- spinner --

// The text the animated spinner shows, fixed when it is built.
py::str spinner_text(py::handle text) {
    if (flag("from_remote"))
        return Line()
            .add("[")
            .add(time_stamp())
            .add("]")
            .add(kBright)
            .add(kCyan)
            .add(" ")
            .add(prompt())
            .add(" ")
            .add(kReset)
            .add(text)
            .str();
    return Line().add(kBright).add(kCyan).add(prompt()).add(kReset).add(" ").add(text).str();
}

// OSSafeSpinner is a plain class (no base besides object); its attributes
// live in the instance __dict__: `text`, `success_text`, `not_in_windows`
// and, off Windows only, `sp`.
void spinner_init(py::object self, py::object text, py::object success_text, py::object color) {
    self.attr("text") = text;
    self.attr("success_text") = success_text;
    bool not_in_windows = !on_windows();
    self.attr("not_in_windows") = py::bool_(not_in_windows);
    if (!not_in_windows) return;
    py::object spinner_type = core::bound("_ConsoleSpinner");
    py::object sp = spinner_type("point", spinner_text(text), "right");
    self.attr("sp") = sp;
    sp.attr("color") = color;
}

void spinner_start(py::object self) {
    if (truthy(self.attr("not_in_windows"))) {
        self.attr("sp").attr("start")();
        return;
    }
    core::bound("info")(Line().add(self.attr("text")).add("...").str());
}

void spinner_stop(py::object self) {
    if (truthy(self.attr("not_in_windows"))) self.attr("sp").attr("stop")();
}

void spinner_ok(py::object self) {
    if (truthy(self.attr("not_in_windows"))) {
        self.attr("sp").attr("ok")(py::str(kCheck.data(), kCheck.size()));
        return;
    }
    core::bound("info")(self.attr("success_text"));
}

}  // namespace

PYBIND11_MODULE(log, m) {
    core::init_module(m);

    // The colour codes are written as they are: a POSIX terminal renders
    // them itself, so the terminal colour set-up has nothing to do here.
    m.attr("system") = py::module_::import("velto.__internal.utils.system");
    velto::log::bind_console_spinner(m);  // the console spinner, `_ConsoleSpinner`
    m.attr("time") = py::module_::import("time");

    m.attr("enabled") = py::bool_(true);
    m.attr("from_remote") = py::bool_(false);
    m.attr("PROMPT") = py::str("[velto]");
    py::dict colors;
    colors[""] = "\x1b[39m";
    colors["white"] = "\x1b[37m";
    colors["yellow"] = "\x1b[33m";
    colors["cyan"] = "\x1b[36m";
    colors["blue"] = "\x1b[34m";
    colors["green"] = "\x1b[32m";
    colors["red"] = "\x1b[31m";
    colors["magenta"] = "\x1b[35m";
    m.attr("COLORS") = colors;

    m.def("info", &info, py::arg("text"), py::arg("start") = "");
    m.def("error", &error, py::arg("text"), py::arg("start") = "");
    m.def("dated", &dated, py::arg("text"), py::arg("start") = "");
    m.def("dated_error", &dated_error, py::arg("text"), py::arg("start") = "");
    m.def("custom", &custom, py::arg("label"), py::arg("text"), py::arg("start") = "",
          py::arg("label_color") = "yellow", py::arg("text_color") = "");
    m.def("success", &success, py::arg("text"));
    m.def("__get_success_tick", &get_success_tick);
    m.def("enable", [] { core::module_state().set("enabled", py::bool_(true)); });
    m.def("disable", [] { core::module_state().set("enabled", py::bool_(false)); });
    m.def("set_from_remote", [](py::object value) { core::module_state().set("from_remote", value); }, py::arg("value"));

    py::object cls = core::plain_class("OSSafeSpinner", m);
    core::add_method(cls, "__init__", &spinner_init, py::arg("text"), py::arg("success_text"), py::arg("color"));
    core::add_method(cls, "start", &spinner_start);
    core::add_method(cls, "stop", &spinner_stop);
    core::add_method(cls, "ok", &spinner_ok);
    m.attr("OSSafeSpinner") = cls;
}
