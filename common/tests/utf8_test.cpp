/*
 * Checks validation, lossy decoding, counting and encoding of UTF-8 on short byte strings, with
 * append and decode_at tested as a round trip.
 */
#include "common/utf8.hpp"

#include <gtest/gtest.h>

namespace tessel::utf8 {
namespace {

TEST(Utf8, ValidatesWellFormedSequencesOnly) {
    const std::pair<std::string_view, bool> cases[] = {
        {"", true},
        {"plain", true},
        {"h\xC3\xA9llo", true},
        {"\xE2\x82\xAC", true},
        {"\xF0\x9F\x98\x80", true},
        {"\xC3", false},              // truncated
        {"\xC0\xAF", false},          // overlong slash
        {"\xED\xA0\x80", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xFF", false},
        {std::string_view("a\0b", 3), true},
    };
    for (const auto& [bytes, valid] : cases) EXPECT_EQ(is_valid(bytes), valid) << bytes;
}

TEST(Utf8, LossyDecodingReplacesMaximalSubparts) {
    EXPECT_EQ(to_lossy("ok"), "ok");
    EXPECT_EQ(to_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    // A truncated three-byte sequence is one replacement, not two.
    EXPECT_EQ(to_lossy("\xE2\x82" "x"), "\xEF\xBF\xBD" "x");
    // C0 can never start a sequence and AF cannot stand alone, so each gets its own replacement.
    EXPECT_EQ(to_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf8, CountsAndLocatesCharacters) {
    const std::string_view text = "a\xC3\xA9z";
    EXPECT_EQ(count_chars(text), 3u);
    // Index 2 is the z, which starts at byte 3 because the character before it takes two bytes.
    EXPECT_EQ(byte_offset_of_char(text, 2), 3u);
    std::string out;
    append(out, U'\u00E9');
    append(out, U'\U0001F600');
    EXPECT_EQ(out, "\xC3\xA9\xF0\x9F\x98\x80");
    std::size_t pos = 0;
    // Each call moves pos past one character, so the order of these calls matters.
    EXPECT_EQ(decode_at(out, pos), U'\u00E9');
    EXPECT_EQ(decode_at(out, pos), U'\U0001F600');
    EXPECT_EQ(pos, out.size());
}

}  // namespace
}  // namespace tessel::utf8
