// The image-header reader's own pieces (velto/core/image_size.hpp is its
// interface): the file's bytes as the readers of the formats see them, and
// the reader of each format family, in a file of its own under
// image_size/, which image_size.cpp picks by the file's first bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "velto/core/image_size.hpp"

namespace velto::core::image_reader {

// ------------------------------------------------------------- bytes --

inline std::uint64_t be(const std::uint8_t* p, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

inline std::uint64_t le(const std::uint8_t* p, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// The bytes from the start that are read at once: the header of most
// formats lies within them.
constexpr std::size_t kHead = 64 * 1024;

// Reads from an open file at given offsets.  A file still being written
// (a download) may end before a read: the file remembers the furthest
// offset that a read wanted, so that the caller can tell a header cut short
// by the end of what has come so far from one that is no image.
//
// A read of a few bytes takes a window of kWindow bytes from there on, and
// the reads that fall inside it are served from it: the walks over small
// units (OBUs, JPEG fill bytes, OpenEXR's texts, a byte at a time) cost a
// copy each rather than a system call.
class File {
public:
    explicit File(int fd);

    // `n` bytes at `offset`; false when the file ends before.
    bool at(std::uint64_t offset, std::size_t n, std::uint8_t* out) const;

    // The first kHead bytes (fewer when the file is shorter).
    std::vector<std::uint8_t> head() const;

    // The file's size when the reading began.
    std::uint64_t size() const { return size_; }

    // A read wanted the file to hold `end` bytes.
    void want(std::uint64_t end) const {
        if (end > wanted_) wanted_ = end;
    }
    std::uint64_t wanted() const { return wanted_; }

private:
    static constexpr std::size_t kWindow = 4096;

    // Up to `n` bytes at `offset` into `out`: how many came before the
    // file's end; `failed` when a read failed otherwise.
    std::size_t read(std::uint64_t offset, std::size_t n, std::uint8_t* out, bool& failed) const;

    int fd_;
    std::uint64_t size_ = 0;
    mutable std::uint64_t wanted_ = 0;
    mutable std::uint64_t window_at_ = 0;
    mutable std::vector<std::uint8_t> window_;
};

// The first bytes of the file, as the readers of the formats whose header
// lies there see them.
struct Head {
    std::vector<std::uint8_t> bytes;
    const File& file;

    std::size_t size() const { return bytes.size(); }
    const std::uint8_t& operator[](std::size_t i) const { return bytes[i]; }
    const std::uint8_t* data() const { return bytes.data(); }
    std::vector<std::uint8_t>::const_iterator begin() const { return bytes.begin(); }
    std::vector<std::uint8_t>::const_iterator end() const { return bytes.end(); }

    // True when the file ended before kHead bytes: more may still come.
    bool cut() const { return bytes.size() < kHead; }
    // At least `n` bytes; otherwise the file is told that they were wanted.
    bool has(std::size_t n) const {
        if (bytes.size() >= n) return true;
        if (cut()) file.want(n);
        return false;
    }
};

// The head holds `magic` at `at`.  A head that ends inside it while
// agreeing with it so far wants the rest.
inline bool starts(const Head& head, const char* magic, std::size_t n, std::size_t at = 0) {
    if (head.size() >= at + n) return std::memcmp(head.data() + at, magic, n) == 0;
    if (head.size() <= at || std::memcmp(head.data() + at, magic, head.size() - at) == 0) head.has(at + n);
    return false;
}

using Size = std::optional<ImageSize>;

inline Size sized(std::uint64_t width, std::uint64_t height) { return ImageSize{width, height}; }

// ----------------------------------------------------------- formats --
// The size that the header of each format announces; none when it is cut
// short (the file is told what was wanted) or malformed.

// png_jpeg.cpp: the formats whose size lies in their first bytes, and JPEG,
// whose frame header follows its metadata segments.
Size png(const Head& h);
Size jpeg(const File& f);
Size bmp(const Head& h);
Size webp(const Head& h);
// Whether a PNG holds an animation control chunk before its image data:
// its chunks are walked up to that data.
bool png_animated(const File& f);

// tiff.cpp: TIFF and BigTIFF, the first directory.
Size tiff(const File& f, const Head& h);

// pnm_radiance.cpp: the text headers, the PNM family (PAM and PFM
// included) and Radiance HDR.
Size pnm(const Head& h);
Size radiance(const Head& h);

// jpeg2000.cpp: a JPEG 2000 codestream, and JP2's boxes.
Size j2k(const Head& h);
Size jp2(const File& f);

// avif.cpp: AVIF's boxes and the AV1 sequence headers they hold or point at.
Size avif(const File& f, const Head& h);

// openexr.cpp: OpenEXR's header attributes.
Size exr(const File& f);

}  // namespace velto::core::image_reader
