// Reading the image files of `detect`: regular files only, opened without
// blocking (a named pipe would otherwise hold the task until a writer came),
// in a format that the system OpenCV reads, measured from their first
// bytes' header by the core's reader (velto/core/image_size.hpp) so that a
// small file announcing a huge image is refused before anything is read
// or decoded; a file longer than an image of that size may take is too
// large.  The file itself goes to the core's bounded decode
// (velto/core/bounded_decode.hpp), whose helper maps those bytes
// read-only and decodes them with its memory limited to what an image of
// the bound needs, whatever the file makes a decoder do: nothing is copied.
// A file whose header that reader does not know is not decoded at all.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Whether the system OpenCV has a decoder for the signature that the open
// file `fd` starts with: a format it does not read goes to no helper.
// Read through the descriptor (a name may lead elsewhere meanwhile, or to
// a pipe); when /proc cannot tell, the helper's answer does.
bool opencv_reads(int fd) {
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::access(self.c_str(), R_OK) != 0) return true;
    return cv::haveImageReader(self);
}

bool over(const ImageSize& size, std::uint64_t max_pixels) {
    std::uint64_t pixels;
    return __builtin_mul_overflow(size.width, size.height, &pixels) || pixels > max_pixels;
}

// The image's size, from the header that the file's first bytes hold; none
// when it is no image the reader knows, when its image has more pixels than
// the bound, or when the file holds more bytes than an image of that size
// may take (of the bound when it may hold several frames, or when its size
// comes only after its pixel data): `out` then says which.
std::optional<ImageSize> measure(int file, std::uint64_t file_bytes, std::uint64_t max_pixels, ImageRead& out) {
    core::ImageHeader head = core::image_header(file);
    if (head.state == core::ImageHeader::no_image) return std::nullopt;
    auto too_large = [&out](std::optional<ImageSize> size) -> std::optional<ImageSize> {
        out.image.status = core::DecodeStatus::too_large;
        out.refused = size;
        return std::nullopt;
    };
    bool sized = head.state == core::ImageHeader::sized;
    if (sized && over(head.size, max_pixels)) return too_large(head.size);
    std::uint64_t allowed =
        core::download_bound(sized && !head.several_frames ? head.size.width * head.size.height : max_pixels);
    if (file_bytes > allowed) return too_large(std::nullopt);
    // A size not told by the first bytes is read from the whole file.
    std::optional<ImageSize> size = sized ? std::optional<ImageSize>(head.size) : core::image_size(file);
    if (size && over(*size, max_pixels)) return too_large(size);
    return size;
}

}  // namespace

std::uint64_t default_max_image_pixels() {
    static const std::uint64_t value = core::pixel_bound(::getenv("OPENCV_IO_MAX_IMAGE_PIXELS"));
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
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || !opencv_reads(file.fd)) return out;
    std::optional<ImageSize> header = measure(file.fd, static_cast<std::uint64_t>(st.st_size), max_pixels, out);
    if (!header) return out;
    // The helper maps the file's bytes as they are now, read-only: a file
    // cut meanwhile ends that helper, one rewritten meanwhile is decoded
    // under its memory limit all the same, and no image over the bound
    // leaves it.
    std::size_t size = static_cast<std::size_t>(st.st_size);
    core::DecodeRequest request{max_pixels, cv::IMREAD_COLOR, header->width, header->height, seconds};
    out.image = core::bounded_decode_fd(helper, file.fd, size, request);
    if (out.image.status == core::DecodeStatus::too_large && out.image.rows > 0 && out.image.cols > 0)
        out.refused = ImageSize{static_cast<std::uint64_t>(out.image.cols), static_cast<std::uint64_t>(out.image.rows)};
    return out;
}

}  // namespace velto::tasks
