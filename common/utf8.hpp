#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessel::utf8 {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates,
// nothing above U+10FFFF).
bool is_valid(std::string_view bytes);

// Decodes with every maximal invalid subpart replaced by U+FFFD, the same
// substitution browsers and most runtimes apply.
std::string to_lossy(std::string_view bytes);

// Number of code points of valid UTF-8 text.
std::size_t count_chars(std::string_view text);

// Byte offset of the code point with the given index (or text.size()).
std::size_t byte_offset_of_char(std::string_view text, std::size_t char_index);

void append(std::string& out, char32_t code_point);

// The largest cut at or below `limit` that does not fall inside a code
// point: `limit` moved back over at most three continuation bytes. Text
// that is not UTF-8 there is cut at `limit`.
std::size_t boundary_at_or_before(std::string_view bytes, std::size_t limit);

// Decodes the code point starting at `pos` of valid UTF-8 and advances `pos`.
char32_t decode_at(std::string_view text, std::size_t& pos);

}  // namespace tessel::utf8
