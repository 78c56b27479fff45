/*
 * Validates, repairs, counts, encodes and decodes UTF-8. sequence_length holds the strict rules,
 * and is_valid and to_lossy walk the bytes by its result. The functions after them look only at
 * lead and continuation bits, so their answers are meaningful only for well-formed text.
 */
#include "common/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace tessel::utf8 {
namespace {

// Length of the well-formed sequence starting at `pos`, or the length of the
// maximal invalid subpart (at least 1) negated.
long sequence_length(std::string_view s, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = byte(pos);
    if (b0 < 0x80) return 1;
    std::size_t need = 0;
    // Only the second byte has a narrowed range. After E0 it starts at A0 and after F0 at 90,
    // which bars overlong forms; after ED it ends at 9F, which bars surrogates, and after F4 at
    // 8F, which bars values above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 == 0xE0) {
        need = 2, lo = 0xA0;
    } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
        need = 2;
    } else if (b0 == 0xED) {
        need = 2, hi = 0x9F;
    } else if (b0 == 0xF0) {
        need = 3, lo = 0x90;
    } else if (b0 >= 0xF1 && b0 <= 0xF3) {
        need = 3;
    } else if (b0 == 0xF4) {
        need = 3, hi = 0x8F;
    } else {
        return -1;
    }
    std::size_t i = 1;
    for (; i <= need; ++i) {
        // i is the number of good bytes so far. E2 82 followed by x fails at i = 2 and returns -2,
        // so to_lossy writes one U+FFFD for both bytes and goes on at x.
        if (pos + i >= s.size()) return -static_cast<long>(i);
        const unsigned char b = byte(pos + i);
        const unsigned char l = i == 1 ? lo : 0x80;
        const unsigned char h = i == 1 ? hi : 0xBF;
        if (b < l || b > h) return -static_cast<long>(i);
    }
    return static_cast<long>(need + 1);
}

}  // namespace

bool is_valid(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        // Fast path over ASCII runs, eight bytes at a time.
        if (pos + 8 <= bytes.size()) {
            std::uint64_t word;
            // memcpy reads the word at any alignment, and the mask tests the top bit of all eight
            // bytes at once, whatever the byte order.
            std::memcpy(&word, bytes.data() + pos, 8);
            if ((word & 0x8080808080808080ULL) == 0) {
                pos += 8;
                continue;
            }
        }
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
            ++pos;
            continue;
        }
        const long n = sequence_length(bytes, pos);
        if (n < 0) return false;
        pos += static_cast<std::size_t>(n);
    }
    return true;
}

std::string to_lossy(std::string_view bytes) {
    if (is_valid(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const long n = sequence_length(bytes, pos);
        if (n > 0) {
            out.append(bytes.substr(pos, static_cast<std::size_t>(n)));
            pos += static_cast<std::size_t>(n);
        } else {
            out.append("\xEF\xBF\xBD");
            pos += static_cast<std::size_t>(-n);
        }
    }
    return out;
}

std::size_t count_chars(std::string_view text) {
    std::size_t n = 0;
    for (const char c : text) {
        // Continuation bytes have the form 10xxxxxx; any other byte starts a character.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    }
    return n;
}

std::size_t byte_offset_of_char(std::string_view text, std::size_t char_index) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (seen == char_index) return i;
            ++seen;
        }
    }
    // An index at or past the number of characters gives the end of the text.
    return text.size();
}

// cp has to be a valid code point, as its range only picks the length. U+00E9 gives C0 | 03 and 80
// | 29, the bytes C3 A9.
void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// pos must lie inside the text at the start of a character.
char32_t decode_at(std::string_view text, std::size_t& pos) {
    const auto b0 = static_cast<unsigned char>(text[pos]);
    std::size_t extra = b0 < 0x80 ? 0 : b0 < 0xE0 ? 1 : b0 < 0xF0 ? 2 : 3;
    char32_t cp = extra == 0 ? b0 : extra == 1 ? (b0 & 0x1F) : extra == 2 ? (b0 & 0x0F) : (b0 & 0x07);
    ++pos;
    for (; extra > 0 && pos < text.size(); --extra, ++pos) {
        cp = (cp << 6) | (static_cast<unsigned char>(text[pos]) & 0x3F);
    }
    return cp;
}

std::size_t boundary_at_or_before(std::string_view bytes, std::size_t limit) {
    if (limit >= bytes.size()) return bytes.size();
    // A cut before a continuation byte would split a character. In the bytes 61 C3 A9 7A, a limit
    // of 2 falls on A9 and moves back to 1.
    for (std::size_t back = 0; back < 4 && back < limit; ++back) {
        const auto byte = static_cast<unsigned char>(bytes[limit - back]);
        if ((byte & 0xC0) != 0x80) return limit - back;
    }
    return limit;
}

}  // namespace tessel::utf8
