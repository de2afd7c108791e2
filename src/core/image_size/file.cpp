// The image-header reader's reads of the file (reader.hpp).
#include <errno.h>
#include <unistd.h>

#include "reader.hpp"

namespace velto::core::image_reader {

bool File::at(std::uint64_t offset, std::size_t n, std::uint8_t* out) const {
    std::size_t done = 0;
    while (done < n) {
        ssize_t r = ::pread(fd_, out + done, n - done, static_cast<off_t>(offset + done));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) {
            want(offset + n);
            return false;
        }
        done += static_cast<std::size_t>(r);
    }
    return true;
}

std::vector<std::uint8_t> File::head() const {
    std::vector<std::uint8_t> out(kHead);
    std::size_t done = 0;
    while (done < kHead) {
        ssize_t r = ::pread(fd_, out.data() + done, kHead - done, static_cast<off_t>(done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += static_cast<std::size_t>(r);
    }
    out.resize(done);
    return out;
}

}  // namespace velto::core::image_reader
