/*
 * Turns Accept-Encoding text into a choice of coding. parse_into fills a Preferences table with
 * one optional weight per coding and one for "*"; choose then picks a winner from it, while
 * accepts_coding asks it about a single coding. The string overloads parse one value, and the
 * header overloads go through parse_field, which merges every matching field into the same table.
 * Weights are integers in thousandths, so comparing them is exact. The table is local to each call
 * and nothing is kept between calls.
 */
#include "encoding/accept_encoding.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "common/text.hpp"
#include "http/framing.hpp"

namespace quarlet {
namespace {

using tessel::trim;

namespace beast = boost::beast;
namespace http = boost::beast::http;

// q in thousandths; nullopt when it is not a number at all. Beyond three
// decimals is truncated and above 1 is clamped, since a client that sends
// "q=1.5" still means "yes".
std::optional<int> parse_qvalue(std::string_view text) {
    text = trim(text);
    // A quoted weight such as "0.5" reads like a bare one. The size test keeps a lone quote from
    // counting as both ends, which would make size() - 2 wrap around.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    int whole = 0;
    std::size_t i = 0;
    bool digits = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Capping at 10 keeps a long run of digits from overflowing int; anything above 1 ends up
        // as 1000 anyway.
        whole = std::min(whole * 10 + (text[i] - '0'), 10);
        digits = true;
    }
    int fraction = 0;
    if (i < text.size() && text[i] == '.') {
        ++i;
        int scale = 100;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            // The scale runs 100, 10, 1, 0, so "0.1239" gives 100 + 20 + 3 + 0 = 123 and further
            // digits add nothing.
            fraction += (text[i] - '0') * scale;
            scale /= 10;
            digits = true;
        }
    }
    // ".5" and "1." pass, while ".", an empty text and "0.5x" are rejected.
    if (!digits || i != text.size()) return std::nullopt;
    return std::min(whole * 1000 + fraction, 1000);
}

constexpr std::size_t coding_count = 5;
// Depends on the enumerators of Coding running from 0 without gaps; a new one needs coding_count
// raised too, or it indexes past the array.
constexpr std::size_t index_of(Coding c) { return static_cast<std::size_t>(c); }

// An empty optional means "not mentioned", which differs from a stored 0, meaning "refused".
struct Preferences {
    std::array<std::optional<int>, coding_count> listed;
    std::optional<int> star;

    // "*" covers the codings not listed; identity stays
    // acceptable unless excluded explicitly or by "*;q=0".
    int q(Coding c) const {
        if (listed[index_of(c)]) return *listed[index_of(c)];
        if (star) return *star;
        return c == Coding::identity ? 1000 : 0;
    }
};

std::optional<Coding> coding_from_token(std::string_view token) {
    // Both names share one slot, so "x-gzip;q=0, gzip" leaves gzip refused.
    if (tessel::iequals(token, "gzip") || tessel::iequals(token, "x-gzip")) return Coding::gzip;
    if (tessel::iequals(token, "br")) return Coding::br;
    if (tessel::iequals(token, "zstd")) return Coding::zstd;
    if (tessel::iequals(token, "deflate")) return Coding::deflate;
    if (tessel::iequals(token, "identity")) return Coding::identity;
    return std::nullopt;
}

// Adds one header value's elements; the first mention of a coding wins.
void parse_into(Preferences& prefs, std::string_view value) {
    for (const std::string_view element : framing::list_elements(value)) {
        const auto semi = element.find(';');
        const std::string_view token = trim(element.substr(0, semi));
        if (token.empty()) continue;

        // A coding listed without a weight counts as q=1.
        int q = 1000;
        bool malformed = false;
        std::string_view params = semi == std::string_view::npos ? std::string_view{} : element.substr(semi + 1);
        while (!params.empty()) {
            const auto next = params.find(';');
            const std::string_view param = trim(params.substr(0, next));
            params = next == std::string_view::npos ? std::string_view{} : params.substr(next + 1);
            const auto eq = param.find('=');
            // Other parameters are passed over and the first q ends the scan: "gzip;a=1;q=0.5"
            // gives 500.
            if (eq == std::string_view::npos || !tessel::iequals(trim(param.substr(0, eq)), "q")) continue;
            const auto parsed = parse_qvalue(param.substr(eq + 1));
            if (!parsed) malformed = true;
            else q = *parsed;
            break;
        }
        // An unreadable weight could mean "not acceptable"; skipping the
        // element never sends a coding the client may not decode.
        if (malformed) continue;

        if (token == "*") {
            if (!prefs.star) prefs.star = q;
        } else if (const auto c = coding_from_token(token)) {
            auto& slot = prefs.listed[index_of(*c)];
            if (!slot) slot = q;
        }
    }
}

Preferences parse_field(const http::fields& headers, bool& present) {
    Preferences prefs;
    present = false;
    const auto [first, last] = headers.equal_range(http::field::accept_encoding);
    // Fields are merged in header order, so a weight from an earlier field beats one from a later
    // field.
    for (auto it = first; it != last; ++it) {
        present = true;
        parse_into(prefs, it->value());
    }
    return prefs;
}

Coding choose(const Preferences& prefs) {
    constexpr Coding order[] = {Coding::br, Coding::zstd, Coding::gzip, Coding::deflate};
    Coding best = Coding::identity;
    int best_q = 0;
    for (const Coding c : order) {
        const int q = prefs.q(c);
        // Starting from 0 with a strict comparison keeps refused codings out and leaves ties to
        // the earlier entry of the order array.
        if (q > best_q) {
            best = c;
            best_q = q;
        }
    }
    // Reads the slot directly because q() reports 1000 for an unlisted identity, which would beat
    // "gzip;q=0.5". With "gzip;q=0.5, identity;q=0.8", 800 exceeds 500 and identity wins; on equal
    // weights the compressed coding stays.
    const auto identity_q = prefs.listed[index_of(Coding::identity)];
    if (best != Coding::identity && identity_q && *identity_q > best_q) return Coding::identity;
    return best;
}

}  // namespace

std::string_view coding_name(Coding coding) {
    switch (coding) {
        case Coding::gzip: return "gzip";
        case Coding::deflate: return "deflate";
        case Coding::br: return "br";
        case Coding::zstd: return "zstd";
        case Coding::identity: break;
    }
    return "identity";
}

Coding negotiate_coding(std::string_view accept_encoding) {
    Preferences prefs;
    parse_into(prefs, accept_encoding);
    return choose(prefs);
}

Coding negotiate_coding(const http::fields& headers) {
    bool present = false;
    const Preferences prefs = parse_field(headers, present);
    return present ? choose(prefs) : Coding::identity;
}

bool accepts_coding(std::string_view accept_encoding, Coding coding) {
    Preferences prefs;
    parse_into(prefs, accept_encoding);
    // "identity;q=0" makes this false even for identity, although negotiate_coding still falls
    // back to identity when nothing else is left.
    return prefs.q(coding) > 0;
}

bool accepts_coding(const http::fields& headers, Coding coding) {
    bool present = false;
    const Preferences prefs = parse_field(headers, present);
    if (!present) return coding == Coding::identity;
    return prefs.q(coding) > 0;
}

}  // namespace quarlet
