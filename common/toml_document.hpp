#pragma once

// Reads a TOML document with toml++, kept clear of a flaw of toml++ 3.3.0
// (Debian 12): where its parser looks for whitespace, a character from
// U+00A1 to U+0499, U+2C8E to U+3087 (but U+3000) or U+FB26 to U+FEFE
// reaches a branch marked unreachable in its whitespace test (undefined
// behaviour; the smallest case is a file holding only the bytes EF BB B7).
// Every such character is handed to the parser as an unused private-use
// character above U+FEFF, which it takes for what the flawed ones are (an
// ordinary character that is no whitespace), and is put back afterwards in
// the document's strings and keys and in the error's text. So the document
// and its errors, places included, are those of a parser without the flaw.

#include <toml++/toml.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace tessel::toml_document {

struct SyntaxError {
    std::string description;  // the parser's text
    std::uint32_t line = 1;    // the place where it stopped, from 1
    std::uint32_t column = 1;  // in characters, from 1
};

std::variant<::toml::table, SyntaxError> parse(std::string_view text);

// Whether toml++ 3.3.0's whitespace test has no defined answer for the
// character.
bool trips_whitespace_test(char32_t c);

}  // namespace tessel::toml_document
