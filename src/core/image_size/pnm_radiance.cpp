// The text headers: the PNM family (PBM, PGM, PPM, PAM, PFM) and Radiance
// HDR (reader.hpp).
#include <cctype>
#include <string>

#include "reader.hpp"

namespace velto::core::image_reader {

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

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

}  // namespace velto::core::image_reader
