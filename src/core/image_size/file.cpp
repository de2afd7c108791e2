// The image-header reader's reads of the file (reader.hpp).
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "reader.hpp"

namespace velto::core::image_reader {

// Serves small reads at any offset from one cached window, so that parsers which fetch a few bytes
// at a time make few system calls. A read that meets the end of the file is reported to want(),
// while one that fails with an error is not.
File::File(int fd) : fd_(fd) {
    struct stat info;
    if (::fstat(fd, &info) == 0 && info.st_size > 0) size_ = static_cast<std::uint64_t>(info.st_size);
}

std::size_t File::read(std::uint64_t offset, std::size_t n, std::uint8_t* out, bool& failed) const {
    std::size_t done = 0;
    failed = false;
    // pread may return fewer bytes than asked; 0 means the end of the file and leaves `failed`
    // false.
    while (done < n) {
        ssize_t r = ::pread(fd_, out + done, n - done, static_cast<off_t>(offset + done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            failed = r < 0;
            break;
        }
        done += static_cast<std::size_t>(r);
    }
    return done;
}

bool File::at(std::uint64_t offset, std::size_t n, std::uint8_t* out) const {
    // Subtracting rather than adding offset and n keeps a huge offset from wrapping past the
    // check.
    if (offset >= window_at_ && offset - window_at_ <= window_.size() && window_.size() - (offset - window_at_) >= n) {
        std::memcpy(out, window_.data() + (offset - window_at_), n);
        return true;
    }
    bool failed;
    std::size_t done;
    if (n > kWindow) {
        done = read(offset, n, out, failed);
    } else {
        window_.resize(kWindow);
        window_.resize(read(offset, kWindow, window_.data(), failed));
        window_at_ = offset;
        done = std::min(window_.size(), n);
        std::memcpy(out, window_.data(), done);
    }
    if (done == n) return true;
    if (!failed) want(offset + n);  // the file ends before
    return false;
}

std::vector<std::uint8_t> File::head() const {
    std::vector<std::uint8_t> out(kHead);
    bool failed;
    out.resize(read(0, kHead, out.data(), failed));
    return out;
}

}  // namespace velto::core::image_reader
