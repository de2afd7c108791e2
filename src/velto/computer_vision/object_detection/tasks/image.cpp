// Reading the image files of `detect`: regular files only, opened without
// blocking (a named pipe would otherwise hold the task until a writer came),
// measured from their header by the core's reader (velto/core/image_size.hpp)
// before anything is decoded, so that a small file announcing a huge image
// is refused before OpenCV allocates it.  A file whose header that reader
// does not know is not read at all.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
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

// OpenCV's own setting, with its suffixes: a number, optionally followed by
// KB or MB.
std::optional<std::uint64_t> parse_pixels(const char* text) {
    std::string s(text);
    std::size_t digits = 0;
    while (digits < s.size() && std::isdigit(static_cast<unsigned char>(s[digits]))) ++digits;
    if (digits == 0 || digits > 18) return std::nullopt;
    std::uint64_t value = std::stoull(s.substr(0, digits));
    std::string suffix = s.substr(digits);
    std::uint64_t unit;
    if (suffix.empty()) unit = 1;
    else if (suffix == "KB" || suffix == "Kb" || suffix == "kb") unit = 1024;
    else if (suffix == "MB" || suffix == "Mb" || suffix == "mb") unit = 1024 * 1024;
    else return std::nullopt;
    // A setting past what the count can hold is no setting: the default stays.
    if (__builtin_mul_overflow(value, unit, &value)) return std::nullopt;
    return value;
}

}  // namespace

std::uint64_t default_max_image_pixels() {
    static const std::uint64_t value = [] {
        const char* env = ::getenv("OPENCV_IO_MAX_IMAGE_PIXELS");
        std::optional<std::uint64_t> parsed = env != nullptr ? parse_pixels(env) : std::nullopt;
        return parsed.value_or(std::uint64_t{1} << 27);
    }();
    return value;
}

cv::Mat read_image(const std::string& path, std::uint64_t max_pixels, std::optional<ImageSize>& refused) {
    Descriptor file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    struct stat st;
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
    std::optional<ImageSize> size = core::image_size(file.fd);
    if (!size) return {};
    std::uint64_t pixels;
    if (__builtin_mul_overflow(size->width, size->height, &pixels) || pixels > max_pixels) {
        refused = size;
        return {};
    }
    // OpenCV reads the file that was measured, through its descriptor, not
    // whatever the path names by now.
    std::string source = "/proc/self/fd/" + std::to_string(file.fd);
    if (::access(source.c_str(), R_OK) != 0) source = path;
    cv::Mat image;
    try {
        image = cv::imread(source);
    } catch (const cv::Exception&) {
        return {};  // a file OpenCV cannot decode is no image
    }
    // Should OpenCV read a larger size from the header than the reader did,
    // the image still does not pass the bound.
    if (static_cast<std::uint64_t>(image.cols) * static_cast<std::uint64_t>(image.rows) > max_pixels) {
        refused = ImageSize{static_cast<std::uint64_t>(image.cols), static_cast<std::uint64_t>(image.rows)};
        return {};
    }
    return image;
}

}  // namespace velto::tasks
