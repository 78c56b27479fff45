#include "common/toml_document.hpp"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <set>
#include <type_traits>
#include <vector>

#include "common/utf8.hpp"

namespace tessel::toml_document {
namespace {

// Stand-ins come from the private-use planes 15 and 16: above U+FEFF the
// whitespace test answers at once, and nothing else of the parser treats
// them apart from other characters that are no whitespace.
constexpr char32_t first_stand_in = 0xF0000;
constexpr char32_t last_stand_in = 0x10FFFD;

// The last two code points of a plane are noncharacters. The mask ignores the lowest bit and so
// catches both, as with 0xFFFFE and 0xFFFFF.
bool is_stand_in_range(char32_t c) { return c >= first_stand_in && c <= last_stand_in && (c & 0xFFFE) != 0xFFFE; }

// The code point of a well-formed UTF-8 sequence at `pos`, with its length;
// nullopt for bytes that are not one.
std::optional<std::pair<char32_t, std::size_t>> decode(std::string_view text, std::size_t pos) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    std::size_t length = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
    // Bytes 0x80 to 0xBF only continue a sequence, and 0xC0 and 0xC1 could only start overlong
    // ones. Callers step one byte on nullopt.
    if (byte >= 0x80 && byte < 0xC2) return std::nullopt;
    if (pos + length > text.size() || !utf8::is_valid(text.substr(pos, length))) return std::nullopt;
    std::size_t p = pos;
    return std::pair{utf8::decode_at(text, p), length};
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

struct Substitution {
    std::map<char32_t, char32_t> stand_in_of;  // flawed character -> stand-in
    std::map<char32_t, char32_t> original_of;  // stand-in -> flawed character
};

std::string restore(std::string_view text, const Substitution& s) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        if (const auto decoded = decode(text, pos)) {
            if (const auto found = s.original_of.find(decoded->first); found != s.original_of.end()) {
                utf8::append(out, found->second);
                pos += decoded->second;
                continue;
            }
        }
        out.push_back(text[pos++]);
    }
    return out;
}

bool holds_stand_in(std::string_view text, const Substitution& s) {
    for (std::size_t pos = 0; pos < text.size();) {
        const auto decoded = decode(text, pos);
        if (decoded && s.original_of.contains(decoded->first)) return true;
        pos += decoded ? decoded->second : 1;
    }
    return false;
}

void restore(::toml::node& node, const Substitution& s);

void restore(::toml::table& table, const Substitution& s) {
    // Renaming erases and inserts, so the keys are collected here and changed only after the loop
    // over the table has ended.
    std::vector<std::string> renamed;
    for (auto&& [key, value] : table) {
        restore(value, s);
        if (holds_stand_in(key.str(), s)) renamed.emplace_back(key.str());
    }
    for (const auto& old : renamed) {
        const auto it = table.find(old);
        ::toml::key key(restore(old, s), it->first.source());
        std::unique_ptr<::toml::node> moved;
        // The node's concrete type is known only inside visit. Its content moves to a node of its
        // own before erase destroys the old one, and is then inserted under the restored key.
        it->second.visit([&](auto&& n) {
            using Node = std::remove_cvref_t<decltype(n)>;
            moved = std::make_unique<Node>(std::move(n));
        });
        table.erase(it);
        moved->visit([&](auto&& n) { table.insert(std::move(key), std::move(n)); });
    }
}

void restore(::toml::node& node, const Substitution& s) {
    if (auto* table = node.as_table()) {
        restore(*table, s);
    } else if (auto* array = node.as_array()) {
        for (auto& element : *array) restore(element, s);
    } else if (auto* text = node.as_string()) {
        text->get() = restore(text->get(), s);
    }
}

// The parser names a character either as it is or, escaped, as "\u" and
// four or "\U" and eight upper-case hex digits.
std::string restore_description(std::string description, const Substitution& s) {
    description = restore(description, s);
    for (const auto& [stand_in, original] : s.original_of) {
        const std::string escaped = fmt::format("\\U{:08X}", static_cast<std::uint32_t>(stand_in));
        const std::string wanted = fmt::format("\\u{:04X}", static_cast<std::uint32_t>(original));
        for (std::size_t at; (at = description.find(escaped)) != std::string::npos;) {
            description.replace(at, escaped.size(), wanted);
        }
    }
    return description;
}

SyntaxError error_at(std::string_view text, std::size_t byte, std::string description) {
    SyntaxError error{std::move(description), 1, 1};
    // Steps by whole characters; a byte that does not decode counts as one column.
    for (std::size_t pos = 0; pos < byte;) {
        const auto decoded = decode(text, pos);
        if (text[pos] == '\n') {
            ++error.line;
            error.column = 1;
        } else {
            ++error.column;
        }
        pos += decoded ? decoded->second : 1;
    }
    return error;
}

std::variant<::toml::table, SyntaxError> parse_as_is(std::string_view text, const Substitution* s) {
    try {
        ::toml::table document = ::toml::parse(text);
        if (s) restore(document, *s);
        return document;
    } catch (const ::toml::parse_error& e) {
        SyntaxError error;
        // The description is a view tied to the exception, so it is copied while the handler still
        // holds it.
        error.description = std::string(e.description());
        if (s) error.description = restore_description(std::move(error.description), *s);
        error.line = e.source().begin.line;
        error.column = e.source().begin.column;
        return error;
    }
}

}  // namespace

bool trips_whitespace_test(char32_t c) {
    // toml++ 3.3.0 splits U+00A0..U+FEFF into 64 blocks of 0x3FA characters;
    // of those its table does not rule out, it answers for the named ones
    // and for blocks 5 and 7 only.
    if (c < 0xA0 || c > 0xFEFF) return false;
    // U+00E9 gives 0x49 / 0x3FA = 0 and U+3001 gives 0x2F61 / 0x3FA = 11. The range check above
    // caps the block at 63, so the shift below stays within 64 bits. Only bits 0, 5, 7, 11 and 63
    // of the mask are clear.
    const auto block = (static_cast<std::uint64_t>(c) - 0xA0) / 0x3FA;
    if ((std::uint64_t{1} << block) & 0x7FFFFFFFFFFFF75Eull) return false;
    if (c == 0xA0 || c == 0x3000 || c == 0xFEFF) return false;
    return block != 5 && block != 7;
}

std::variant<::toml::table, SyntaxError> parse(std::string_view text) {
    // The flawed characters, and the stand-ins the text already holds,
    // itself or as an escape ("\U000F0000"), which must not be used.
    std::vector<char32_t> flawed;
    std::set<char32_t> taken;
    std::size_t first_flawed = std::string_view::npos;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto decoded = decode(text, pos);
        if (!decoded) {
            ++pos;
            continue;
        }
        const char32_t c = decoded->first;
        if (trips_whitespace_test(c)) {
            flawed.push_back(c);
            if (first_flawed == std::string_view::npos) first_flawed = pos;
        }
        if (is_stand_in_range(c)) taken.insert(c);
        if (c == '\\' && pos + 10 <= text.size() && text[pos + 1] == 'U') {
            std::uint32_t value = 0;
            bool hex = true;
            for (std::size_t i = pos + 2; i < pos + 10 && hex; ++i) {
                hex = hex_value(text[i]) >= 0;
                // max keeps the -1 of a bad digit out of the sum; the loop ends right after it and
                // the value is dropped.
                value = value * 16 + static_cast<std::uint32_t>(std::max(hex_value(text[i]), 0));
            }
            if (hex) taken.insert(static_cast<char32_t>(value));
        }
        pos += decoded->second;
    }
    if (flawed.empty()) return parse_as_is(text, nullptr);

    Substitution s;
    char32_t next = first_stand_in;
    for (const char32_t c : flawed) {
        if (s.stand_in_of.contains(c)) continue;
        while (next <= last_stand_in && (!is_stand_in_range(next) || taken.contains(next))) ++next;
        if (next > last_stand_in) {
            // Beyond any real document: more distinct private-use characters
            // than there are left.
            return error_at(text, first_flawed, "too many distinct private-use characters");
        }
        s.stand_in_of[c] = next;
        s.original_of[next] = c;
        ++next;
    }
    std::string substituted;
    // An estimate, not a bound: a two-byte character doubles in size, and the string grows further
    // if it must.
    substituted.reserve(text.size() + text.size() / 2);
    for (std::size_t pos = 0; pos < text.size();) {
        const auto decoded = decode(text, pos);
        if (decoded && s.stand_in_of.contains(decoded->first)) {
            utf8::append(substituted, s.stand_in_of.at(decoded->first));
            pos += decoded->second;
        } else {
            substituted.push_back(text[pos++]);
        }
    }
    return parse_as_is(substituted, &s);
}

}  // namespace tessel::toml_document
