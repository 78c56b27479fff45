/*
 * Expands variable references in one pass from left to right. Inserted values go straight to the
 * output and are not scanned again, so a reference inside a value stays literal. Both expanders
 * take bare names through the same word test and reach variables only through the lookup they are
 * given. They part on trouble: the percent form drops a value it cannot use, while the dollar form
 * stops with an error unless a default is present. The tilde step takes two texts and uses the
 * original one only to tell whether the tilde was written there.
 */
#include "common/env_expand.hpp"

#include <cstdlib>
#include <locale>
#include <stdexcept>
#include <vector>

#include "common/utf8.hpp"

namespace tessel::env {
namespace {

// Character classes of non-ASCII code points come from the C.UTF-8 locale,
// which carries the Unicode tables; the process locale stays untouched.
const std::ctype<wchar_t>* unicode_classes() {
    // Built once, on first use. The locale is static as well, because the facet pointer stays
    // valid only while some locale object still refers to it.
    static const std::ctype<wchar_t>* const classes = []() -> const std::ctype<wchar_t>* {
        try {
            static const std::locale unicode("C.UTF-8");
            return &std::use_facet<std::ctype<wchar_t>>(unicode);
        } catch (const std::runtime_error&) {
            return nullptr;  // no such locale here: only ASCII counts
        }
    }();
    return classes;
}

bool is_alphanumeric(char32_t c) {
    // ASCII is settled by plain ranges, so these answers are the same with or without the Unicode
    // locale.
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const auto* classes = unicode_classes();
    return classes != nullptr && classes->is(std::ctype_base::alnum, static_cast<wchar_t>(c));
}

bool is_word(char32_t c) { return c == '_' || is_alphanumeric(c); }

// Length in bytes of the run of characters accepted by `pred` at `pos`.
template <class Pred>
std::size_t run_length(std::string_view text, std::size_t pos, Pred pred) {
    std::size_t end = pos;
    while (end < text.size()) {
        std::size_t next = end;
        // decode_at() moves `next` behind the character, and `end` follows only once it is
        // accepted. The run therefore ends on a character boundary: "a_1-" gives 3.
        const char32_t c = utf8::decode_at(text, next);
        if (!pred(c)) break;
        end = next;
    }
    return end - pos;
}

}  // namespace

std::optional<std::string> process_lookup(const std::string& name) {
    // getenv() takes a C string, so a name with a NUL inside would be cut there and could find a
    // different variable.
    if (name.find('\0') != std::string::npos) return std::nullopt;
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::string expand_percent(std::string_view text, const Lookup& lookup) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (text[pos] == '%') {
            const std::size_t name_len = run_length(text, pos + 1, is_word);
            const std::size_t close = pos + 1 + name_len;
            // A reference needs both signs and at least one word character between them; "%%" and
            // "100% sure" are copied as they stand.
            if (name_len > 0 && close < text.size() && text[close] == '%') {
                const auto value = lookup(std::string(text.substr(pos + 1, name_len)));
                if (value && utf8::is_valid(*value)) out += *value;
                pos = close + 1;
                continue;
            }
        }
        // Only one byte is passed, so the next sign can still open a reference: with A set to x,
        // "%%A%" gives "%x".
        out.push_back(text[pos]);
        ++pos;
    }
    return out;
}

Result<std::string> expand_dollar(std::string_view text, const Lookup& lookup) {
    const auto failure = [](const std::string& name, const std::string& reason) {
        return Error("error looking key '" + name + "' up: " + reason, {reason});
    };
    // Resolves one name; nullopt with the reason set when it cannot.
    const auto resolve = [&](const std::string& name, std::string& reason) -> std::optional<std::string> {
        auto value = lookup(name);
        if (!value) {
            reason = "environment variable not found";
            return std::nullopt;
        }
        if (!utf8::is_valid(*value)) {
            reason = "environment variable was not valid unicode: \"" + utf8::to_lossy(*value) + "\"";
            return std::nullopt;
        }
        return value;
    };

    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t dollar = text.find('$', pos);
        if (dollar == std::string_view::npos) {
            out.append(text.substr(pos));
            break;
        }
        out.append(text.substr(pos, dollar - pos));
        pos = dollar + 1;
        if (pos >= text.size()) {
            out.push_back('$');
            break;
        }
        const char next = text[pos];
        if (next == '{') {
            const std::size_t close = text.find('}', pos + 1);
            if (close == std::string_view::npos) {
                // Without a closing brace the two characters are literal and the scan goes on
                // behind them, so $B in "${A $B" is still expanded.
                out.append("${");
                pos += 1;
                continue;
            }
            const std::string_view inner = text.substr(pos + 1, close - pos - 1);
            std::string name(inner);
            std::optional<std::string_view> fallback;
            const std::size_t sep = inner.find(":-");
            // "${A:-b}" splits into the name A and the default b. With nothing before ":-" there
            // is no name to split off, and the whole inner text is looked up.
            if (sep != std::string_view::npos && sep > 0) {
                name = std::string(inner.substr(0, sep));
                fallback = inner.substr(sep + 2);
            }
            std::string reason;
            if (auto value = resolve(name, reason)) {
                out += *value;
            } else if (fallback) {
                // The default is inserted as written, without expansion. It also serves when the
                // value is not valid UTF-8, but not when the variable is set and empty.
                out.append(*fallback);
            } else {
                return failure(name, reason);
            }
            pos = close + 1;
            continue;
        }
        if (next == '$') {
            out.push_back('$');
            pos += 1;
            continue;
        }
        const std::size_t name_len = run_length(text, pos, is_word);
        if (name_len == 0) {
            // `pos` is already behind the dollar sign, so the next round copies what follows as
            // plain text.
            out.push_back('$');
            continue;
        }
        const std::string name(text.substr(pos, name_len));
        std::string reason;
        auto value = resolve(name, reason);
        if (!value) return failure(name, reason);
        out += *value;
        pos += name_len;
    }
    return out;
}

std::string expand_tilde(std::string_view original, std::string expanded,
                         const std::optional<std::string>& home) {
    if (original.empty() || original.front() != '~') return expanded;
    if (expanded.empty() || expanded.front() != '~') return expanded;
    // "~user" is left alone; only "~" and "~/..." are replaced.
    if (expanded.size() > 1 && expanded[1] != '/') return expanded;
    if (!home) return expanded;
    return *home + expanded.substr(1);
}

}  // namespace tessel::env
