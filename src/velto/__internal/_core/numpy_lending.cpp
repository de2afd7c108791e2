// NumPy's memory handler lent to the decode helper (numpy_lending.hpp).
#include "numpy_lending.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <pybind11/pybind11.h>

namespace velto::core_module {

namespace py = pybind11;

namespace {

// NumPy's memory handler, declared as NumPy declares it.
struct NumpyAllocator {
    void* ctx;
    void* (*malloc)(void* ctx, std::size_t size);
    void* (*calloc)(void* ctx, std::size_t nelem, std::size_t elsize);
    void* (*realloc)(void* ctx, void* ptr, std::size_t new_size);
    void (*free)(void* ctx, void* ptr, std::size_t size);
};
struct NumpyHandler {
    char name[127];
    std::uint8_t version;
    NumpyAllocator allocator;
};
// Places in NumPy's C API table (they never move): the C API's feature
// version, and PyDataMem_SetHandler, which came with version 0xf (1.22).
constexpr int kFeatureVersion = 211;
constexpr int kSetHandler = 304;
constexpr unsigned kHandlerVersion = 0xf;

// The place lent for one allocation of `bytes`.
struct Lent {
    unsigned char* place = nullptr;
    std::size_t bytes = 0;
    bool armed = false;
};
Lent lent;

void* lent_malloc(void*, std::size_t n) {
    if (lent.armed && n == lent.bytes) {
        lent.armed = false;
        return lent.place;
    }
    return std::malloc(n);
}
void* lent_calloc(void*, std::size_t count, std::size_t size) {
    std::size_t n;
    if (lent.armed && !__builtin_mul_overflow(count, size, &n) && n == lent.bytes) {
        lent.armed = false;
        std::memset(lent.place, 0, n);
        return lent.place;
    }
    return std::calloc(count, size);
}
void* lent_realloc(void*, void* p, std::size_t n) {
    if (p != nullptr && p == lent.place) {
        void* q = std::malloc(n);
        if (q != nullptr) {
            std::memcpy(q, p, std::min(n, lent.bytes));
            lent.place = nullptr;
        }
        return q;
    }
    return std::realloc(p, n);
}
void lent_free(void*, void* p, std::size_t) {
    if (p != nullptr && p == lent.place) lent.place = nullptr;  // lent once, given back once
    else std::free(p);
}

// NumPy's PyDataMem_SetHandler and the handler above (never freed: arrays
// keep their handler); null when this NumPy has none.
using SetHandler = PyObject* (*)(PyObject*);
SetHandler set_handler = nullptr;
PyObject* lent_handler = nullptr;

}  // namespace

void prepare_lending() {
    void** api = nullptr;
    try {
        py::object table = py::module_::import("numpy._core._multiarray_umath").attr("_ARRAY_API");
        api = static_cast<void**>(PyCapsule_GetPointer(table.ptr(), nullptr));  // NumPy's capsule has no name
    } catch (py::error_already_set&) {
        // no NumPy 2 here: the pixels are copied
    }
    if (api == nullptr) {
        PyErr_Clear();
        return;
    }
    if (reinterpret_cast<unsigned (*)()>(api[kFeatureVersion])() < kHandlerVersion) return;
    static NumpyHandler handler{"velto_decode_lent", 1,
                                {nullptr, lent_malloc, lent_calloc, lent_realloc, lent_free}};
    lent_handler = PyCapsule_New(&handler, "mem_handler", nullptr);
    if (lent_handler == nullptr) {
        PyErr_Clear();
        return;
    }
    set_handler = reinterpret_cast<SetHandler>(api[kSetHandler]);
}

bool lending_available() { return set_handler != nullptr; }

LentToNumpy::LentToNumpy(unsigned char* place, std::size_t bytes) {
    if (set_handler == nullptr || place == nullptr) return;
    lent = Lent{place, bytes, true};
    previous_ = set_handler(lent_handler);
}

LentToNumpy::~LentToNumpy() {
    lent.armed = false;
    if (previous_ != nullptr) {
        Py_XDECREF(set_handler(static_cast<PyObject*>(previous_)));
        Py_DECREF(static_cast<PyObject*>(previous_));
    }
}

}  // namespace velto::core_module
