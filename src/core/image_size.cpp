// The image-header reader (image_size.hpp).
#include "velto/core/image_size.hpp"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace velto::core {

namespace {

// ------------------------------------------------------------- bytes --

std::uint64_t be(const std::uint8_t* p, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

std::uint64_t le(const std::uint8_t* p, int n) {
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
class File {
public:
    explicit File(int fd) : fd_(fd) {}

    // `n` bytes at `offset`; false when the file ends before.
    bool at(std::uint64_t offset, std::size_t n, std::uint8_t* out) const {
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

    // The first kHead bytes (fewer when the file is shorter).
    std::vector<std::uint8_t> head() const {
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

    // A read wanted the file to hold `end` bytes.
    void want(std::uint64_t end) const {
        if (end > wanted_) wanted_ = end;
    }
    std::uint64_t wanted() const { return wanted_; }

private:
    int fd_;
    mutable std::uint64_t wanted_ = 0;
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
bool starts(const Head& head, const char* magic, std::size_t n, std::size_t at = 0) {
    if (head.size() >= at + n) return std::memcmp(head.data() + at, magic, n) == 0;
    if (head.size() <= at || std::memcmp(head.data() + at, magic, head.size() - at) == 0) head.has(at + n);
    return false;
}

using Size = std::optional<ImageSize>;

Size sized(std::uint64_t width, std::uint64_t height) { return ImageSize{width, height}; }

// ----------------------------------------------------------- formats --

Size png(const Head& h) {
    if (!starts(h, "IHDR", 4, 12) || !h.has(24)) return std::nullopt;
    return sized(be(&h[16], 4), be(&h[20], 4));
}

Size jpeg(const File& f) {
    std::uint64_t pos = 2;
    for (int segments = 0; segments < 100000; ++segments) {
        std::uint8_t m[2];
        if (!f.at(pos, 2, m) || m[0] != 0xFF) return std::nullopt;
        if (m[1] == 0xFF) {  // fill byte
            ++pos;
            continue;
        }
        pos += 2;
        std::uint8_t code = m[1];
        if (code == 0x01 || (code >= 0xD0 && code <= 0xD7)) continue;  // no length
        if (code == 0xD9 || code == 0xDA) return std::nullopt;         // no frame header before the data
        std::uint8_t seg[7];
        if (!f.at(pos, 2, seg)) return std::nullopt;
        std::uint64_t length = be(seg, 2);
        if (length < 2) return std::nullopt;
        bool frame = code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
        if (frame) {
            if (!f.at(pos, 7, seg)) return std::nullopt;
            return sized(be(&seg[5], 2), be(&seg[3], 2));
        }
        pos += length;
    }
    return std::nullopt;
}

Size bmp(const Head& h) {
    if (!h.has(26)) return std::nullopt;
    std::uint64_t header = le(&h[14], 4);
    if (header == 12) return sized(le(&h[18], 2), le(&h[20], 2));
    if (header < 16) return std::nullopt;
    auto width = static_cast<std::int32_t>(le(&h[18], 4));
    auto height = static_cast<std::int32_t>(le(&h[22], 4));  // negative: stored top-down
    return sized(std::abs(static_cast<std::int64_t>(width)), std::abs(static_cast<std::int64_t>(height)));
}

Size webp(const Head& h) {
    if (!starts(h, "WEBP", 4, 8) || !h.has(30)) return std::nullopt;
    if (starts(h, "VP8 ", 4, 12)) {
        if (h[23] != 0x9D || h[24] != 0x01 || h[25] != 0x2A) return std::nullopt;
        return sized(le(&h[26], 2) & 0x3FFF, le(&h[28], 2) & 0x3FFF);
    }
    if (starts(h, "VP8L", 4, 12)) {
        if (h[20] != 0x2F) return std::nullopt;
        std::uint64_t bits = le(&h[21], 4);
        return sized((bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
    }
    if (starts(h, "VP8X", 4, 12)) return sized(le(&h[24], 3) + 1, le(&h[27], 3) + 1);
    return std::nullopt;
}

// The first directory's ImageWidth and ImageLength, and TileWidth and
// TileLength: OpenCV reads the first page.  Its TIFF library reads a size
// entry of any integer type (a signed one too, when the value is not
// negative) holding one value, and when a directory repeats one it keeps
// the first and ignores the others: a directory that repeats one is no
// image here, whichever entry a decoder keeps.  A strip's rows past the
// image's height are not allocated by the decoders (they read no more rows
// than the image has): RowsPerStrip does not count.
Size tiff(const File& f, const Head& h) {
    if (!h.has(16)) return std::nullopt;
    bool little = h[0] == 'I';
    auto num = [little](const std::uint8_t* p, int n) { return little ? le(p, n) : be(p, n); };
    bool big = num(&h[2], 2) == 43;
    std::uint64_t dir = big ? num(&h[8], 8) : num(&h[4], 4);
    const int count_size = big ? 8 : 2, entry_size = big ? 20 : 12, value_at = big ? 12 : 8;
    std::uint8_t buf[20];
    if (!f.at(dir, count_size, buf)) return std::nullopt;
    std::uint64_t entries = num(buf, count_size);
    std::optional<std::uint64_t> width, height, tile_width, tile_height;
    for (std::uint64_t i = 0; i < entries && i < 4096; ++i) {
        if (!f.at(dir + count_size + i * entry_size, entry_size, buf)) return std::nullopt;
        std::uint64_t tag = num(buf, 2), type = num(&buf[2], 2);
        if (tag != 256 && tag != 257 && tag != 322 && tag != 323) continue;
        std::optional<std::uint64_t>& field = tag == 256   ? width
                                              : tag == 257 ? height
                                              : tag == 322 ? tile_width
                                                           : tile_height;
        if (field) return std::nullopt;  // repeated
        if (num(&buf[4], big ? 8 : 4) != 1) return std::nullopt;
        // the byte count of the type, and whether it is signed
        int n;
        bool is_signed = false;
        switch (type) {
        case 1: n = 1; break;                       // BYTE
        case 6: n = 1; is_signed = true; break;     // SBYTE
        case 3: n = 2; break;                       // SHORT
        case 8: n = 2; is_signed = true; break;     // SSHORT
        case 4: n = 4; break;                       // LONG
        case 9: n = 4; is_signed = true; break;     // SLONG
        case 16: n = 8; break;                      // LONG8
        case 17: n = 8; is_signed = true; break;    // SLONG8
        default: return std::nullopt;
        }
        if (n > (big ? 8 : 4)) return std::nullopt;  // not held in the entry
        std::uint64_t value = num(&buf[value_at], n);
        if (is_signed && (value >> (8 * n - 1)) != 0) return std::nullopt;  // negative
        field = value;
    }
    if (!width || !height) return std::nullopt;
    if (!tile_width && !tile_height) return sized(*width, *height);
    // Tiled: the decoders fill a whole tile, in a buffer of its own, before
    // they copy the image's part of it, so a tile larger than the image
    // counts: each side is the larger of the image's and the tile's, which
    // holds the image or the tile (the two together take at most twice as
    // much).  A tile side of 0 is read as the image's; one side without the
    // other is no image here.
    if (!tile_width || !tile_height) return std::nullopt;
    return sized(std::max(*width, *tile_width), std::max(*height, *tile_height));
}

// The whitespace-separated words of a PNM-style header, comments left out,
// up to `wanted` words or the word `stop`.  A word that runs into the end of
// the head is left out (it may go on past what was read), and a head that
// ends before the words do wants more.
std::vector<std::string> words(const Head& h, std::size_t from, std::size_t wanted,
                               const char* stop = nullptr) {
    std::vector<std::string> out;
    std::size_t i = from;
    while (out.size() < wanted) {
        if (i == h.size()) {
            h.has(i + 1);
            break;
        }
        if (h[i] == '#') {
            while (i < h.size() && h[i] != '\n' && h[i] != '\r') ++i;
        } else if (std::isspace(h[i])) {
            ++i;
        } else {
            std::size_t start = i;
            while (i < h.size() && !std::isspace(h[i]) && h[i] != '#') ++i;
            if (i == h.size()) continue;
            out.emplace_back(reinterpret_cast<const char*>(&h[start]), i - start);
            if (stop != nullptr && out.back() == stop) break;
        }
    }
    return out;
}

std::optional<std::uint64_t> number(const std::string& word) {
    if (word.empty() || word.size() > 18) return std::nullopt;
    for (char c : word)
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    return std::stoull(word);
}

// The numbers of a PBM/PGM/PPM header as the decoders read them from `at`
// on: whitespace and comments (from '#' to the end of the line) before a
// number are skipped, its digits read, and the one character that ends them
// is taken with them, whatever it is; a '#' right after a number therefore
// starts no comment, and the comment's text is read as what follows.  Any
// other character before a number is no image.  A number that runs into the
// end of the head wants more.
std::optional<std::uint64_t> pnm_number(const Head& h, std::size_t& at) {
    while (true) {
        if (!h.has(at + 1)) return std::nullopt;
        std::uint8_t c = h[at];
        if (std::isdigit(c)) break;
        if (c == '#') {
            while (h.has(at + 1) && h[at] != '\n' && h[at] != '\r') ++at;
            if (!h.has(at + 1)) return std::nullopt;
            ++at;
        } else if (std::isspace(c)) {
            ++at;
        } else {
            return std::nullopt;
        }
    }
    std::size_t start = at;
    while (h.has(at + 1) && std::isdigit(h[at])) ++at;
    if (!h.has(at + 1)) return std::nullopt;  // the number may go on
    std::string digits(h.begin() + static_cast<long>(start), h.begin() + static_cast<long>(at));
    ++at;  // the character that ends the number
    return number(digits);
}

// The numbers of a PFM header: words that end at the first whitespace
// character after them, one character and no more (a second one makes an
// empty word), with no comments (a '#' is part of a word).  The decoders
// read a number from a word's start and differ on what follows it: a word
// that is not all digits is no image here.
std::optional<std::uint64_t> pfm_number(const Head& h, std::size_t& at) {
    std::size_t start = at;
    while (h.has(at + 1) && !std::isspace(h[at]) && at - start < 2048) ++at;
    if (!h.has(at + 1)) return std::nullopt;
    std::string word(h.begin() + static_cast<long>(start), h.begin() + static_cast<long>(at));
    ++at;
    return number(word);
}

Size pnm(const Head& h) {
    if (!h.has(3) || !std::isspace(h[2])) return std::nullopt;
    if (h[1] == '7') {  // PAM: WIDTH and HEIGHT among the header lines
        std::vector<std::string> w = words(h, 2, 64, "ENDHDR");
        std::optional<std::uint64_t> width, height;
        for (std::size_t i = 0; i + 1 < w.size(); ++i) {
            if (w[i] == "WIDTH") width = number(w[i + 1]);
            if (w[i] == "HEIGHT") height = number(w[i + 1]);
        }
        if (!width || !height) return std::nullopt;
        return sized(*width, *height);
    }
    bool pfm = h[1] == 'F' || h[1] == 'f';
    if (pfm && h[2] != '\n') return std::nullopt;  // the decoders read nothing else there
    std::size_t at = pfm ? 3 : 2;
    auto width = pfm ? pfm_number(h, at) : pnm_number(h, at);
    if (!width) return std::nullopt;
    auto height = pfm ? pfm_number(h, at) : pnm_number(h, at);
    if (!height) return std::nullopt;
    return sized(*width, *height);
}

// The decoders read a Radiance header in pieces of at most 127 bytes, each
// ending after a newline or at that length (a longer line makes several
// pieces): the header ends at a piece that is empty or starts with a null
// byte, and the piece after it is the size line, "-Y <height> +X <width>"
// (no other orientation).  The piece from `at` on, `at` moved past it; none
// when the head ends inside it.
std::optional<std::string> radiance_piece(const Head& h, std::size_t& at) {
    std::size_t start = at;
    while (at - start < 127) {
        if (!h.has(at + 1)) return std::nullopt;
        if (h[at++] == '\n') break;
    }
    return std::string(h.begin() + static_cast<long>(start), h.begin() + static_cast<long>(at));
}

Size radiance(const Head& h) {
    std::size_t at = 0;
    std::optional<std::string> piece = radiance_piece(h, at);  // the first line's, which is tested too
    while (piece && !piece->empty() && (*piece)[0] != '\0' && (*piece)[0] != '\n') piece = radiance_piece(h, at);
    if (!piece) return std::nullopt;
    piece = radiance_piece(h, at);
    if (!piece) return std::nullopt;
    std::string line = piece->substr(0, piece->find('\0'));
    // "-Y", spaces, a number, spaces, "+X", spaces, a number
    std::size_t i = 0;
    auto literal = [&](const char* text) {
        if (line.compare(i, 2, text) != 0) return false;
        i += 2;
        return true;
    };
    auto value = [&]() -> std::optional<std::uint64_t> {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        std::size_t start = i;
        while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
        if (i - start > 9) return std::nullopt;  // past what the decoders count in an int
        return number(line.substr(start, i - start));
    };
    if (!literal("-Y")) return std::nullopt;
    auto height = value();
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (!height || !literal("+X")) return std::nullopt;
    auto width = value();
    if (!width) return std::nullopt;
    return sized(*width, *height);
}

Size j2k(const Head& h) {
    if (!h.has(24)) return std::nullopt;
    std::uint64_t x = be(&h[8], 4), y = be(&h[12], 4), x0 = be(&h[16], 4), y0 = be(&h[20], 4);
    if (x0 > x || y0 > y) return std::nullopt;
    return sized(x - x0, y - y0);
}

// ---------------------------------------------------------- ISO boxes --

// A box of the ISO base media file format, whose layout JP2 shares: a
// 32-bit length (1: a 64-bit one follows the type; 0: up to the end of
// what holds it) and a four-letter type, then the body.
struct Box {
    char type[4];
    std::uint64_t body;  // offset of the body
    std::uint64_t end;   // offset past the box

    bool is(const char* t) const { return std::memcmp(type, t, 4) == 0; }
};

// The boxes that lie from `from` to `end`, in order, handed to `visit`
// until it returns true; the walk stops at the file's end and at a box that
// does not fit.
template <class Visit>
void each_box(const File& f, std::uint64_t from, std::uint64_t end, Visit visit) {
    std::uint64_t pos = from;
    for (int boxes = 0; boxes < 10000 && pos < end && end - pos >= 8; ++boxes) {
        std::uint8_t b[16];
        if (!f.at(pos, 8, b)) return;
        std::uint64_t length = be(b, 4), header = 8;
        if (length == 1) {
            if (end - pos < 16 || !f.at(pos + 8, 8, b + 8)) return;
            length = be(b + 8, 8);
            header = 16;
        } else if (length == 0) {
            length = end - pos;
        }
        if (length < header || length > end - pos) return;
        Box box{{}, pos + header, pos + length};
        std::memcpy(box.type, b + 4, 4);
        if (visit(box)) return;
        pos += length;
    }
}

// The first box of type `type` from `from` to `end`.
std::optional<Box> find_box(const File& f, std::uint64_t from, std::uint64_t end, const char* type) {
    std::optional<Box> found;
    each_box(f, from, end, [&](const Box& box) {
        if (box.is(type)) found = box;
        return found.has_value();
    });
    return found;
}

// The whole file, for the boxes at its top.
constexpr std::uint64_t kWholeFile = ~std::uint64_t{0} >> 1;

// The 'ihdr' box inside the 'jp2h' box.
Size jp2(const File& f) {
    auto header = find_box(f, 0, kWholeFile, "jp2h");
    if (!header) return std::nullopt;
    auto ihdr = find_box(f, header->body, header->end, "ihdr");
    std::uint8_t b[8];
    if (!ihdr || !f.at(ihdr->body, 8, b)) return std::nullopt;
    return sized(be(&b[4], 4), be(b, 4));
}

// ---------------------------------------------------------------- AV1 --

// Bits read from the most significant on; reading past the end sets `ok`
// false and reads zeros.
struct Bits {
    const std::uint8_t* p;
    std::size_t n;
    std::size_t pos = 0;
    bool ok = true;

    std::uint64_t f(int count) {
        std::uint64_t v = 0;
        for (int i = 0; i < count; ++i, ++pos) {
            if (pos >= 8 * n) {
                ok = false;
                return 0;
            }
            v = (v << 1) | ((p[pos >> 3] >> (7 - (pos & 7))) & 1);
        }
        return v;
    }
    // Exp-Golomb-like: leading zeros, a one, then as many bits.
    std::uint64_t uvlc() {
        int zeros = 0;
        while (ok && f(1) == 0) {
            if (++zeros > 40) ok = false;
        }
        if (!ok) return 0;
        if (zeros >= 32) return (std::uint64_t{1} << 32) - 1;
        return f(zeros) + (std::uint64_t{1} << zeros) - 1;
    }
};

// The largest frame that an AV1 sequence header allows
// (max_frame_width_minus_1 + 1, max_frame_height_minus_1 + 1): the decoders
// take no frame larger than that of the sequence it belongs to, and
// allocate frames of that size whatever an 'ispe' says.
Size av1_sequence_header(const std::uint8_t* p, std::size_t n) {
    Bits b{p, n};
    b.f(3);  // seq_profile
    b.f(1);  // still_picture
    if (b.f(1)) {  // reduced_still_picture_header
        b.f(5);    // seq_level_idx
    } else {
        bool decoder_model_info = false;
        int buffer_delay_length = 0;
        if (b.f(1)) {         // timing_info_present_flag
            b.f(32);          // num_units_in_display_tick
            b.f(32);          // time_scale
            if (b.f(1)) b.uvlc();  // equal_picture_interval: num_ticks_per_picture_minus_1
            decoder_model_info = b.f(1) != 0;
            if (decoder_model_info) {
                buffer_delay_length = static_cast<int>(b.f(5)) + 1;
                b.f(32);  // num_units_in_decoding_tick
                b.f(5);   // buffer_removal_time_length_minus_1
                b.f(5);   // frame_presentation_time_length_minus_1
            }
        }
        bool initial_display_delay = b.f(1) != 0;
        std::uint64_t operating_points = b.f(5) + 1;
        for (std::uint64_t i = 0; i < operating_points && b.ok; ++i) {
            b.f(12);                   // operating_point_idc
            if (b.f(5) > 7) b.f(1);    // seq_level_idx, seq_tier
            if (decoder_model_info && b.f(1)) {  // decoder_model_present_for_this_op
                b.f(buffer_delay_length);        // decoder_buffer_delay
                b.f(buffer_delay_length);        // encoder_buffer_delay
                b.f(1);                          // low_delay_mode_flag
            }
            if (initial_display_delay && b.f(1)) b.f(4);  // initial_display_delay_minus_1
        }
    }
    int width_bits = static_cast<int>(b.f(4)) + 1, height_bits = static_cast<int>(b.f(4)) + 1;
    std::uint64_t width = b.f(width_bits) + 1, height = b.f(height_bits) + 1;
    if (!b.ok) return std::nullopt;
    return sized(width, height);
}

// The sequence headers among the OBUs from `from` to `end`, handed to
// `take`; false when one of them cannot be read.  Each OBU: a header byte
// (forbidden bit, type, extension flag, size flag), an extension byte, its
// size in LEB128 when flagged (else up to `end`), then its payload.  The
// walk stops at the end, at the file's end and at bytes that are no OBU.
template <class Take>
bool av1_sequence_headers(const File& f, std::uint64_t from, std::uint64_t end, Take take) {
    std::uint64_t pos = from;
    for (int obus = 0; obus < 100000 && pos < end; ++obus) {
        std::uint8_t head[10];
        if (!f.at(pos, 1, head)) return true;
        if (head[0] & 0x80) return true;  // forbidden bit: no OBU
        int type = (head[0] >> 3) & 0x0F;
        std::uint64_t at = pos + 1 + ((head[0] & 0x04) ? 1 : 0);
        std::uint64_t size;
        if (head[0] & 0x02) {
            size = 0;
            int i = 0;
            for (;; ++i) {
                if (i == 8 || !f.at(at + i, 1, head + 1)) return true;
                size |= static_cast<std::uint64_t>(head[1] & 0x7F) << (7 * i);
                if (!(head[1] & 0x80)) break;
            }
            at += i + 1;
        } else {
            if (end <= at) return true;
            size = end - at;
        }
        if (type == 1) {  // sequence header
            std::uint8_t payload[128];
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, sizeof payload));
            if (!f.at(at, n, payload)) return false;
            Size frame = av1_sequence_header(payload, n);
            if (!frame) return false;
            take(frame->width, frame->height);
        }
        if (size > end - at) return true;
        pos = at + size;
    }
    return true;
}

// The item ids of the AV1 images ('av01') among the item infos of 'iinf'
// (a full box: an entry count, then 'infe' boxes, full boxes too, whose
// versions 2 and 3 give the item id in 16 and 32 bits, a protection index
// and the item type).
std::vector<std::uint64_t> av1_items(const File& f, const Box& iinf) {
    std::vector<std::uint64_t> ids;
    std::uint8_t version;
    if (!f.at(iinf.body, 1, &version)) return ids;
    each_box(f, iinf.body + (version == 0 ? 6 : 8), iinf.end, [&](const Box& info) {
        std::uint8_t b[14];
        if (!info.is("infe") || info.end - info.body < 12 || !f.at(info.body, 12, b)) return false;
        if (b[0] == 2 && std::memcmp(b + 8, "av01", 4) == 0)
            ids.push_back(be(b + 4, 2));
        else if (b[0] == 3 && info.end - info.body >= 14 && f.at(info.body, 14, b) && std::memcmp(b + 10, "av01", 4) == 0)
            ids.push_back(be(b + 4, 4));
        return false;
    });
    return ids;
}

// The file offset of the first extent of each item that 'iloc' places in
// the file (construction method 0) or in the 'idat' box at `idat` (method
// 1), and its length (0: up to the end), handed to `visit` with the item's
// id.
template <class Visit>
void item_extents(const File& f, const Box& iloc, std::optional<std::uint64_t> idat, Visit visit) {
    std::uint64_t pos = iloc.body;
    auto read = [&](int n, std::uint64_t& v) {
        std::uint8_t b[8];
        v = 0;
        if (n == 0) return true;
        if (n > 8 || pos + n > iloc.end || !f.at(pos, static_cast<std::size_t>(n), b)) return false;
        v = be(b, n);
        pos += static_cast<std::uint64_t>(n);
        return true;
    };
    std::uint64_t version, flags, sizes, indexes, items;
    if (!read(1, version) || !read(3, flags) || !read(1, sizes) || !read(1, indexes) || version > 2) return;
    int offset_size = static_cast<int>(sizes >> 4), length_size = static_cast<int>(sizes & 15),
        base_size = static_cast<int>(indexes >> 4), index_size = version > 0 ? static_cast<int>(indexes & 15) : 0;
    if (!read(version < 2 ? 2 : 4, items)) return;
    for (std::uint64_t i = 0; i < items && i < 10000; ++i) {
        std::uint64_t id, method = 0, reference, base, extents;
        if (!read(version < 2 ? 2 : 4, id)) return;
        if (version > 0) {
            if (!read(2, method)) return;
            method &= 15;
        }
        if (!read(2, reference) || !read(base_size, base) || !read(2, extents)) return;
        for (std::uint64_t e = 0; e < extents; ++e) {
            std::uint64_t index, offset, length;
            if (!read(index_size, index) || !read(offset_size, offset) || !read(length_size, length)) return;
            if (e > 0) continue;
            if (method == 0) visit(id, base + offset, length);
            else if (method == 1 && idat) visit(id, *idat + base + offset, length);
        }
    }
}

// The largest of the sizes an AVIF file gives: each image item's 'ispe'
// property (meta > iprp > ipco; the primary image, a grid and its tiles,
// an alpha plane, thumbnails), each track's 'tkhd' (an image sequence), and
// the largest frame of each AV1 sequence header: those in the 'av1C'
// properties and sample entries, at the start of each item's data, and in
// the 'mdat' boxes of a file with tracks (their samples).  The decoders
// allocate the frames that the sequence header allows whatever 'ispe'
// says.  A file in which no sequence header is found is no image here: its
// frames cannot be bounded.  'meta', 'tkhd' and 'stsd' are full boxes: a
// version byte and three bytes of flags before their fields.
Size avif(const File& f, const Head& h) {
    std::uint64_t brands_end = be(&h[0], 4);
    if (brands_end < 16 || !h.has(brands_end)) return std::nullopt;
    bool brand = false;
    for (std::uint64_t at = 8; at + 4 <= brands_end; at += 4)  // major brand, minor version, compatible brands
        if (at != 12 && (starts(h, "avif", 4, at) || starts(h, "avis", 4, at))) brand = true;
    if (!brand) return std::nullopt;
    Size largest;
    auto take = [&largest](std::uint64_t width, std::uint64_t height) {
        if (!largest || width * height > largest->width * largest->height) largest = sized(width, height);
    };
    bool sequence = false, unreadable = false, tracks = false;
    auto take_sequence = [&](std::uint64_t width, std::uint64_t height) {
        sequence = true;
        take(width, height);
    };
    // An 'av1C' box: four bytes of its own, then the configuration OBUs.
    auto config = [&](const Box& box) {
        if (box.is("av1C") && box.end - box.body > 4 && !av1_sequence_headers(f, box.body + 4, box.end, take_sequence))
            unreadable = true;
    };
    each_box(f, 0, kWholeFile, [&](const Box& top) {
        if (top.is("meta")) {
            auto properties = find_box(f, top.body + 4, top.end, "iprp");
            if (properties) properties = find_box(f, properties->body, properties->end, "ipco");
            if (properties) each_box(f, properties->body, properties->end, [&](const Box& property) {
                std::uint8_t b[12];
                if (property.is("ispe") && property.end - property.body >= 12 && f.at(property.body, 12, b))
                    take(be(&b[4], 4), be(&b[8], 4));
                config(property);
                return false;
            });
            auto iloc = find_box(f, top.body + 4, top.end, "iloc");
            auto idat = find_box(f, top.body + 4, top.end, "idat");
            auto iinf = find_box(f, top.body + 4, top.end, "iinf");
            std::vector<std::uint64_t> images = iinf ? av1_items(f, *iinf) : std::vector<std::uint64_t>{};
            if (iloc)
                item_extents(f, *iloc, idat ? std::optional<std::uint64_t>(idat->body) : std::nullopt,
                             [&](std::uint64_t id, std::uint64_t offset, std::uint64_t length) {
                                 if (std::find(images.begin(), images.end(), id) == images.end()) return;
                                 std::uint64_t end = length == 0 || length > kWholeFile - offset ? kWholeFile
                                                                                                 : offset + length;
                                 if (!av1_sequence_headers(f, offset, end, take_sequence)) unreadable = true;
                             });
        } else if (top.is("moov")) {
            tracks = true;
            each_box(f, top.body, top.end, [&](const Box& track) {
                if (!track.is("trak")) return false;
                // the sample entries: trak > mdia > minf > stbl > stsd,
                // whose 'av01' entries hold an 'av1C' after their 78 bytes
                auto box = find_box(f, track.body, track.end, "mdia");
                if (box) box = find_box(f, box->body, box->end, "minf");
                if (box) box = find_box(f, box->body, box->end, "stbl");
                if (box) box = find_box(f, box->body, box->end, "stsd");
                if (box && box->end - box->body > 8)
                    each_box(f, box->body + 8, box->end, [&](const Box& entry) {
                        if (entry.is("av01") && entry.end - entry.body > 78)
                            each_box(f, entry.body + 78, entry.end, [&](const Box& inner) {
                                config(inner);
                                return false;
                            });
                        return false;
                    });
                auto header = find_box(f, track.body, track.end, "tkhd");
                std::uint8_t version;
                if (!header || !f.at(header->body, 1, &version)) return false;
                // width and height (16.16 fixed point) after the times, the
                // track number, layer, volume and matrix
                std::uint64_t at = header->body + (version == 1 ? 88 : 76);
                std::uint8_t b[8];
                if (at + 8 <= header->end && f.at(at, 8, b)) take(be(b, 4) >> 16, be(&b[4], 4) >> 16);
                return false;
            });
        }
        return false;
    });
    if (tracks)  // the samples of the tracks: OBUs in the 'mdat' boxes
        each_box(f, 0, kWholeFile, [&](const Box& top) {
            if (top.is("mdat") && !av1_sequence_headers(f, top.body, top.end, take_sequence)) unreadable = true;
            return false;
        });
    if (!sequence || unreadable) return std::nullopt;
    return largest;
}

// The header attribute "dataWindow" (box2i: xMin, yMin, xMax, yMax), among
// the attributes (name and type, each null-terminated, a 32-bit size, the
// value) up to an empty name; the values of the others are skipped, however
// large (a preview image).  A header that ends inside an attribute (a file
// cut short) is no image, and so is one that gives dataWindow twice: the
// library keeps the last, a reader that stopped at the first would miss a
// larger one.
Size exr(const File& f) {
    std::uint64_t i = 8;
    std::uint8_t block[256];
    // A null-terminated text of at most 255 characters at `at`, `at` moved
    // past its null; none when the file ends first.
    auto text = [&f, &block](std::uint64_t& at) -> std::optional<std::string> {
        std::string s;
        for (std::uint8_t c; s.size() < sizeof block; s.push_back(static_cast<char>(c)), ++at) {
            if (!f.at(at, 1, &c)) return std::nullopt;
            if (c == 0) {
                ++at;
                return s;
            }
        }
        return std::nullopt;
    };
    Size window;
    bool seen = false;
    for (int attributes = 0; attributes < 10000; ++attributes) {
        std::optional<std::string> name = text(i);
        if (!name) return std::nullopt;
        if (name->empty()) return window;  // the end of the header
        std::optional<std::string> type = text(i);
        if (!type || !f.at(i, 4, block)) return std::nullopt;
        std::uint64_t size = le(block, 4);
        i += 4;
        if (*name == "dataWindow") {
            if (seen || *type != "box2i" || size != 16 || !f.at(i, 16, block)) return std::nullopt;
            seen = true;
            auto v = [&block](int k) { return static_cast<std::int64_t>(static_cast<std::int32_t>(le(&block[4 * k], 4))); };
            if (v(2) < v(0) || v(3) < v(1)) return std::nullopt;
            window = sized(static_cast<std::uint64_t>(v(2) - v(0) + 1), static_cast<std::uint64_t>(v(3) - v(1) + 1));
        }
        i += size;
    }
    return std::nullopt;
}

// The formats whose size may lie after any number of bytes of pixel data:
// TIFF (a directory anywhere), JPEG 2000 and AVIF (boxes in any order).
bool pixels_before_size(const Head& h) {
    return starts(h, "II", 2) || starts(h, "MM", 2) || starts(h, "\0\0\0\x0CjP", 6) || starts(h, "ftyp", 4, 4);
}

// Whether a file sized by `measure` may hold several frames (see
// ImageHeader::several_frames).  A PNG's chunks are walked up to its image
// data: one that has not come yet is wanted.
bool several_frames(const File& f, const Head& h) {
    if (starts(h, "II", 2) || starts(h, "MM", 2) || starts(h, "GIF8", 4)) return true;
    if (starts(h, "RIFF", 4)) return starts(h, "VP8X", 4, 12) && h.has(21) && (h[20] & 0x02) != 0;
    if (!starts(h, "\x89PNG", 4)) return false;
    std::uint64_t pos = 8;
    for (int chunks = 0; chunks < 100000; ++chunks) {
        std::uint8_t b[8];
        if (!f.at(pos, 8, b)) return false;
        if (std::memcmp(b + 4, "acTL", 4) == 0) return true;
        if (std::memcmp(b + 4, "IDAT", 4) == 0 || std::memcmp(b + 4, "IEND", 4) == 0) return false;
        pos += 12 + be(b, 4);
    }
    return false;
}

Size measure(const File& f, const Head& h) {
    if (starts(h, "\x89PNG\r\n\x1a\n", 8)) return png(h);
    if (starts(h, "\xFF\xD8", 2)) return jpeg(f);
    if (starts(h, "BM", 2)) return bmp(h);
    if (starts(h, "RIFF", 4)) return webp(h);
    if ((starts(h, "GIF87a", 6) || starts(h, "GIF89a", 6)) && h.has(10))  // the logical screen
        return sized(le(&h[6], 2), le(&h[8], 2));
    if (starts(h, "II*\0", 4) || starts(h, "MM\0*", 4) || starts(h, "II+\0", 4) || starts(h, "MM\0+", 4))
        return tiff(f, h);
    if (starts(h, "P", 1) && h.has(2) && ((h[1] >= '1' && h[1] <= '7') || h[1] == 'F' || h[1] == 'f')) return pnm(h);
    if (starts(h, "\x59\xA6\x6A\x95", 4) && h.has(12)) return sized(be(&h[4], 4), be(&h[8], 4));
    if (starts(h, "#?RGBE", 6) || starts(h, "#?RADIANCE", 10)) return radiance(h);
    if (starts(h, "\xFF\x4F\xFF\x51", 4)) return j2k(h);
    if (starts(h, "\0\0\0\x0CjP  \r\n\x87\n", 12)) return jp2(f);
    if (starts(h, "\x76\x2F\x31\x01", 4)) return exr(f);
    if (starts(h, "ftyp", 4, 4)) return avif(f, h);
    return std::nullopt;
}

}  // namespace

std::optional<ImageSize> image_size(int fd) {
    File f(fd);
    return measure(f, Head{f.head(), f});
}

ImageHeader image_header(int fd) {
    File f(fd);
    // The first bytes are read once: every look at them sees the same bytes
    // of a file that may still be growing.
    Head head{f.head(), f};
    ImageHeader header;
    Size size = measure(f, head);
    if (size && f.wanted() == 0) header.several_frames = several_frames(f, head);
    if (f.wanted() > 0) {
        header.state = ImageHeader::incomplete;
        header.needed = f.wanted();
        header.pixels_before_size = pixels_before_size(head);
    } else if (size) {
        header.state = ImageHeader::sized;
        header.size = *size;
    }
    return header;
}

}  // namespace velto::core
