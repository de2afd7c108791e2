// Reading the image files of `detect`: regular files only, opened without
// blocking (a named pipe would otherwise hold the task until a writer came),
// their bytes copied once into a memfd, measured from their header by the
// core's reader (velto/core/image_size.hpp) so that a small file announcing
// a huge image is refused before anything is decoded, then decoded by the
// core's bounded decode (velto/core/bounded_decode.hpp): in a helper whose
// memory is limited to what an image of the bound needs, whatever the file
// makes a decoder do.  A file whose header that reader does not know is not
// decoded at all.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include <opencv2/imgcodecs.hpp>

#include "image.hpp"

namespace velto::tasks {

namespace {

// Closes a descriptor when the read ends.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// The folder of the file this code was loaded from (the tasks module).
std::string module_folder() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&module_folder), &info) == 0 || info.dli_fname == nullptr) return ".";
    std::string path = info.dli_fname;
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Copies the whole file into a new memfd, with the kernel's copy (no
// mapping of the file: a file cut meanwhile ends the copy short, never with
// SIGBUS).  The memfd, or -1.
int copy_to_memfd(int file, std::size_t& size) {
    int fd = ::memfd_create("velto-image", MFD_CLOEXEC);
    if (fd < 0) return -1;
    size = 0;
    for (;;) {
        ssize_t n = ::sendfile(fd, file, nullptr, 1 << 30);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return -1;
        }
        if (n == 0) return fd;
        size += static_cast<std::size_t>(n);
    }
}

}  // namespace

std::uint64_t default_max_image_pixels() {
    static const std::uint64_t value = [] {
        const char* env = ::getenv("OPENCV_IO_MAX_IMAGE_PIXELS");
        std::optional<std::uint64_t> parsed = env != nullptr ? core::parse_pixel_setting(env) : std::nullopt;
        return parsed.value_or(std::uint64_t{1} << 27);
    }();
    return value;
}

core::DecodeHelper detect_helper(std::vector<std::string> env) {
    static const std::string program = module_folder() + "/image_decoder";
    core::DecodeHelper helper;
    helper.argv = {program};
    helper.env = std::move(env);
    return helper;
}

ImageRead read_image(const std::string& path, std::uint64_t max_pixels, const core::DecodeHelper& helper,
                     double seconds) {
    ImageRead out;
    out.image.status = core::DecodeStatus::not_an_image;
    Descriptor file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    struct stat st;
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return out;
    std::size_t size = 0;
    Descriptor bytes{copy_to_memfd(file.fd, size)};
    if (bytes.fd < 0) return out;
    std::optional<ImageSize> header = core::image_size(bytes.fd);
    if (!header) return out;
    std::uint64_t pixels;
    if (__builtin_mul_overflow(header->width, header->height, &pixels) || pixels > max_pixels) {
        out.image.status = core::DecodeStatus::too_large;
        out.refused = header;
        return out;
    }
    core::DecodeRequest request{max_pixels, cv::IMREAD_COLOR, header->width, header->height, seconds};
    out.image = core::bounded_decode_fd(helper, bytes.fd, size, request);
    if (out.image.status == core::DecodeStatus::too_large && out.image.rows > 0 && out.image.cols > 0)
        out.refused = ImageSize{static_cast<std::uint64_t>(out.image.cols), static_cast<std::uint64_t>(out.image.rows)};
    return out;
}

}  // namespace velto::tasks
