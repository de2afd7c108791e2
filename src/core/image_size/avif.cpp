// AVIF: the sizes that its boxes give and the AV1 sequence headers that
// they hold or point at (reader.hpp).
#include <algorithm>
#include <set>
#include <utility>

#include "boxes.hpp"

namespace velto::core::image_reader {

namespace {

// The items of an 'iloc' that are read.
constexpr std::size_t kMostItems = 10000;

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

// What the OBU walks of one file may do in all.  A walk covers the bytes
// from its start to its end or the file's end, whichever comes first.  An
// honest file's walks cover each of its bytes at most twice (an item's
// data lies in an 'mdat' whose OBUs a track's walk covers too; data that
// several items share is walked once, see Frames::sequences), but items
// that point into one long run of OBUs at shifted places would have it
// walked again for each: past twice the file's bytes covered, or past
// kMostSteps OBUs and walks in all, the walks stop and the file is
// refused.  The reading then takes at most about as many OBUs as the file
// has bytes, and a bounded number, whatever the items.
class ObuWork {
public:
    explicit ObuWork(const File& f) : f_(f), bytes_(2 * f.size() + kSpare) {}

    // A step of a walk (an OBU, or the walk's start) from `pos` to `next`;
    // false when it is past the work allowed.
    bool step(std::uint64_t pos, std::uint64_t next) {
        std::uint64_t covered = std::min(next, f_.size()) - std::min(pos, f_.size());
        if (steps_ == 0 || covered > bytes_) return false;
        --steps_;
        bytes_ -= covered;
        return true;
    }

private:
    static constexpr std::uint64_t kSpare = 64 * 1024;
    static constexpr std::uint64_t kMostSteps = std::uint64_t{1} << 20;

    const File& f_;
    std::uint64_t bytes_;
    std::uint64_t steps_ = kMostSteps;
};

// The sequence headers among the OBUs from `from` to `end`, handed to
// `take`; false when one of them cannot be read, or when the walk goes
// past `work`.  Each OBU: a header byte (forbidden bit, type, extension
// flag, size flag), an extension byte, its size in LEB128 when flagged
// (else up to `end`), then its payload.  The walk stops at the end, at the
// file's end and at bytes that are no OBU.
template <class Take>
bool av1_sequence_headers(const File& f, std::uint64_t from, std::uint64_t end, ObuWork& work, Take take) {
    if (!work.step(from, from)) return false;
    std::uint64_t pos = from;
    while (pos < end) {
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
        bool last = at >= end || size > end - at;
        if (!work.step(pos, last ? end : at + size)) return false;
        if (type == 1) {  // sequence header
            std::uint8_t payload[128];
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, sizeof payload));
            if (!f.at(at, n, payload)) return false;
            Size frame = av1_sequence_header(payload, n);
            if (!frame) return false;
            take(frame->width, frame->height);
        }
        if (last) return true;
        pos = at + size;
    }
    return true;
}

// The item ids of the AV1 images ('av01') among the item infos of 'iinf'
// (a full box: an entry count, then 'infe' boxes, full boxes too, whose
// versions 2 and 3 give the item id in 16 and 32 bits, a protection index
// and the item type), in order.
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
    std::sort(ids.begin(), ids.end());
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
    for (std::uint64_t i = 0; i < items && i < kMostItems; ++i) {
        std::uint64_t id, method = 0, reference, base, extents;
        if (!read(version < 2 ? 2 : 4, id)) return;
        if (version > 0) {
            if (!read(2, method)) return;
            method &= 15;
        }
        if (!read(2, reference) || !read(base_size, base) || !read(2, extents)) return;
        // extents whose fields take no bytes say nothing past the first
        if (index_size + offset_size + length_size == 0) extents = std::min<std::uint64_t>(extents, 1);
        for (std::uint64_t e = 0; e < extents; ++e) {
            std::uint64_t index, offset, length;
            if (!read(index_size, index) || !read(offset_size, offset) || !read(length_size, length)) return;
            if (e > 0) continue;
            if (method == 0) visit(id, base + offset, length);
            else if (method == 1 && idat) visit(id, *idat + base + offset, length);
        }
    }
}

// The sizes that the boxes of an AVIF file give, the largest kept (see
// avif).
struct Frames {
    explicit Frames(const File& file) : f(file), work(file) {}

    const File& f;
    Size largest;
    bool sequence = false, unreadable = false, tracks = false;
    ObuWork work;
    // The ranges of OBUs walked so far, as many as one 'iloc' may give
    // items (kMostItems): the items of a grid of like tiles may all point
    // at the same data.
    std::set<std::pair<std::uint64_t, std::uint64_t>> walked;

    void take(std::uint64_t width, std::uint64_t height) {
        if (!largest || width * height > largest->width * largest->height) largest = sized(width, height);
    }
    // The largest frame of an AV1 sequence header.
    void take_sequence(std::uint64_t width, std::uint64_t height) {
        sequence = true;
        take(width, height);
    }
    // The sequence headers among the OBUs from `from` to `end`, unless
    // that range was walked before: they were taken then.
    void sequences(std::uint64_t from, std::uint64_t end) {
        if (walked.count({from, end}) != 0) return;
        if (walked.size() < kMostItems) walked.insert({from, end});
        if (!av1_sequence_headers(f, from, end, work, [this](std::uint64_t w, std::uint64_t h) { take_sequence(w, h); }))
            unreadable = true;
    }
    // An 'av1C' box: four bytes of its own, then the configuration OBUs.
    void config(const Box& box) {
        if (box.is("av1C") && box.end - box.body > 4) sequences(box.body + 4, box.end);
    }
    void meta(const Box& top);
    void track(const Box& track);
};

// The items' properties and data: 'ispe' and 'av1C' among the properties,
// the sequence headers at the start of each AV1 image item's data.
void Frames::meta(const Box& top) {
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
                         if (!std::binary_search(images.begin(), images.end(), id)) return;
                         std::uint64_t end = length == 0 || length > kWholeFile - offset ? kWholeFile
                                                                                         : offset + length;
                         sequences(offset, end);
                     });
}

// A track ('trak' in 'moov'): the 'av1C' of its sample entries, and its
// size in 'tkhd'.
void Frames::track(const Box& track) {
    // the sample entries: trak > mdia > minf > stbl > stsd, whose 'av01'
    // entries hold an 'av1C' after their 78 bytes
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
    if (!header || !f.at(header->body, 1, &version)) return;
    // width and height (16.16 fixed point) after the times, the track
    // number, layer, volume and matrix
    std::uint64_t at = header->body + (version == 1 ? 88 : 76);
    std::uint8_t b[8];
    if (at + 8 <= header->end && f.at(at, 8, b)) take(be(b, 4) >> 16, be(&b[4], 4) >> 16);
}

}  // namespace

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
    Frames frames(f);
    each_box(f, 0, kWholeFile, [&](const Box& top) {
        if (top.is("meta")) {
            frames.meta(top);
        } else if (top.is("moov")) {
            frames.tracks = true;
            each_box(f, top.body, top.end, [&](const Box& track) {
                if (track.is("trak")) frames.track(track);
                return false;
            });
        }
        return false;
    });
    if (frames.tracks)  // the samples of the tracks: OBUs in the 'mdat' boxes
        each_box(f, 0, kWholeFile, [&](const Box& top) {
            if (top.is("mdat")) frames.sequences(top.body, top.end);
            return false;
        });
    if (!frames.sequence || frames.unreadable) return std::nullopt;
    return frames.largest;
}

}  // namespace velto::core::image_reader
