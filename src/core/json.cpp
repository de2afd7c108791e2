// JSON text as json.dumps writes it with its defaults: ", " and ": " between
// items, mapping order kept, ASCII only (\uXXXX escapes, surrogate pairs
// beyond the basic plane), NaN/Infinity/-Infinity, no line breaks.
//
// Messages and metrics batches are made of plain values, and writing them
// through json.dumps spends most of its time turning floats into text.  The
// writer here handles exactly those plain values; any other value anywhere
// in the tree (a subclass, a non-str key, an int beyond 64 bits, nesting
// deeper than kMaxDepth, which also catches cycles) hands the whole value
// to json.dumps, so its errors and messages stay the interpreter's own.
#include <charconv>
#include <cmath>
#include <cstdint>

#include "velto/core/json.hpp"
#include "velto/core/python.hpp"

namespace velto::core {

namespace {

// Deeper values go to json.dumps; a value that contains itself reaches this
// depth too and gets json.dumps' own "Circular reference detected".
constexpr int kMaxDepth = 64;

constexpr char kHex[] = "0123456789abcdef";

// Characters written as themselves: printable ASCII except '"' and '\'.
constexpr bool plain_char(std::uint32_t c) { return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\'; }

void escape(std::string& out, std::uint32_t c) {
    switch (c) {
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        case '\b': out += "\\b"; return;
        case '\f': out += "\\f"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        default: break;
    }
    auto unit = [&out](std::uint32_t u) {
        char b[6] = {'\\', 'u', kHex[(u >> 12) & 0xf], kHex[(u >> 8) & 0xf], kHex[(u >> 4) & 0xf], kHex[u & 0xf]};
        out.append(b, 6);
    };
    if (c >= 0x10000) {
        c -= 0x10000;
        unit(0xd800 | (c >> 10));
        unit(0xdc00 | (c & 0x3ff));
    } else {
        unit(c);  // controls, DEL, everything beyond ASCII, lone surrogates
    }
}

template <class Unit>
void write_units(std::string& out, const Unit* p, Py_ssize_t n) {
    Py_ssize_t run = 0;  // start of the current run of plain characters
    for (Py_ssize_t i = 0; i < n; ++i) {
        std::uint32_t c = p[i];
        if (plain_char(c)) continue;
        for (Py_ssize_t j = run; j < i; ++j) out.push_back(static_cast<char>(p[j]));
        escape(out, c);
        run = i + 1;
    }
    for (Py_ssize_t j = run; j < n; ++j) out.push_back(static_cast<char>(p[j]));
}

void write_string(std::string& out, PyObject* s) {
    if (PyUnicode_READY(s) < 0) throw py::error_already_set();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    out.push_back('"');
    if (PyUnicode_IS_ASCII(s)) {
        const char* p = static_cast<const char*>(PyUnicode_DATA(s));
        Py_ssize_t run = 0;
        for (Py_ssize_t i = 0; i < n; ++i) {
            const auto c = static_cast<unsigned char>(p[i]);
            if (plain_char(c)) continue;
            out.append(p + run, static_cast<std::size_t>(i - run));
            escape(out, c);
            run = i + 1;
        }
        out.append(p + run, static_cast<std::size_t>(n - run));
    } else {
        switch (PyUnicode_KIND(s)) {
            case PyUnicode_1BYTE_KIND: write_units(out, PyUnicode_1BYTE_DATA(s), n); break;
            case PyUnicode_2BYTE_KIND: write_units(out, PyUnicode_2BYTE_DATA(s), n); break;
            default: write_units(out, PyUnicode_4BYTE_DATA(s), n); break;
        }
    }
    out.push_back('"');
}

// float.__repr__: the shortest digits that read back to the same double,
// in positional form while the decimal point falls within 16 digits of the
// first one and at most 4 places before it ("0.0001"), otherwise as
// d.ddde±XX with at least two exponent digits; integral values end ".0".
void write_float(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "NaN";
        return;
    }
    if (std::isinf(v)) {
        out += v > 0 ? "Infinity" : "-Infinity";
        return;
    }
    char buf[40];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const char* p = buf;
    const char* const end = res.ptr;
    if (*p == '-') {
        out.push_back('-');
        ++p;
    }
    char digits[20];
    int n = 0;
    for (; p < end && *p != 'e'; ++p)
        if (*p != '.') digits[n++] = *p;
    int exp10 = 0;
    std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp10);
    const int decpt = exp10 + 1;  // digits before the decimal point

    if (decpt <= -4 || decpt > 16) {
        out.push_back(digits[0]);
        if (n > 1) {
            out.push_back('.');
            out.append(digits + 1, static_cast<std::size_t>(n - 1));
        }
        out.push_back('e');
        out.push_back(exp10 < 0 ? '-' : '+');
        const int mag = exp10 < 0 ? -exp10 : exp10;
        if (mag < 10) out.push_back('0');
        char e[8];
        const auto er = std::to_chars(e, e + sizeof e, mag);
        out.append(e, er.ptr);
    } else if (decpt <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-decpt), '0');
        out.append(digits, static_cast<std::size_t>(n));
    } else if (n <= decpt) {
        out.append(digits, static_cast<std::size_t>(n));
        out.append(static_cast<std::size_t>(decpt - n), '0');
        out += ".0";
    } else {
        out.append(digits, static_cast<std::size_t>(decpt));
        out.push_back('.');
        out.append(digits + decpt, static_cast<std::size_t>(n - decpt));
    }
}

// False when `obj` (or something inside it) needs json.dumps.
bool write_value(std::string& out, PyObject* obj, int depth) {
    if (obj == Py_None) {
        out += "null";
        return true;
    }
    if (obj == Py_True) {
        out += "true";
        return true;
    }
    if (obj == Py_False) {
        out += "false";
        return true;
    }
    PyTypeObject* type = Py_TYPE(obj);
    if (type == &PyUnicode_Type) {
        write_string(out, obj);
        return true;
    }
    if (type == &PyFloat_Type) {
        write_float(out, PyFloat_AS_DOUBLE(obj));
        return true;
    }
    if (type == &PyLong_Type) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
        if (overflow != 0) return false;
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        char buf[24];
        const auto r = std::to_chars(buf, buf + sizeof buf, v);
        out.append(buf, r.ptr);
        return true;
    }
    const bool list = type == &PyList_Type;
    if (list || type == &PyTuple_Type) {
        if (depth >= kMaxDepth) return false;
        const Py_ssize_t n = list ? PyList_GET_SIZE(obj) : PyTuple_GET_SIZE(obj);
        out.push_back('[');
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (i > 0) out += ", ";
            // No Python code runs while the value is written, so the
            // container cannot change under us.
            PyObject* item = list ? PyList_GET_ITEM(obj, i) : PyTuple_GET_ITEM(obj, i);
            if (!write_value(out, item, depth + 1)) return false;
        }
        out.push_back(']');
        return true;
    }
    if (type == &PyDict_Type) {
        if (depth >= kMaxDepth) return false;
        out.push_back('{');
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        bool first = true;
        while (PyDict_Next(obj, &pos, &key, &value)) {
            if (!PyUnicode_CheckExact(key)) return false;
            if (!first) out += ", ";
            first = false;
            write_string(out, key);
            out += ": ";
            if (!write_value(out, value, depth + 1)) return false;
        }
        out.push_back('}');
        return true;
    }
    return false;
}

}  // namespace

bool json_write_plain(py::handle obj, std::string& out) {
    out.clear();
    return write_value(out, obj.ptr(), 0);
}

}  // namespace velto::core
