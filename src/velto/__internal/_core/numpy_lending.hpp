// The session image's decode helper lends NumPy the memory that the pixels
// go back in (numpy_lending.cpp), so that the one array of the image's size
// that the decoder allocates first (OpenCV's result, in the usual case)
// lies there and needs no copy.
#pragma once

#include <cstddef>

namespace velto::core_module {

// Looks NumPy's memory handler up (its C API since 1.22, NEP 49); without
// one, nothing is lent and the pixels are copied.  Once, GIL held.
void prepare_lending();

// For its lifetime, NumPy's next allocation of exactly `bytes` bytes lies
// at `place` (lent once, given back once); nothing when this NumPy has no
// memory handler.  The helper decodes on one thread, holding the GIL.
class LentToNumpy {
public:
    LentToNumpy(unsigned char* place, std::size_t bytes);
    ~LentToNumpy();
    LentToNumpy(const LentToNumpy&) = delete;
    LentToNumpy& operator=(const LentToNumpy&) = delete;

private:
    void* previous_ = nullptr;  // the handler it replaced
};

// Whether NumPy's allocations can be lent.
bool lending_available();

}  // namespace velto::core_module
