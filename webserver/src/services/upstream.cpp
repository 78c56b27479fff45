// Hand-written rather than Boost.URL: the grammar is only host[:port], and
// Boost.URL would bring a compiled library to the build for it while still
// needing checks of its own (no userinfo, path, IPvFuture or zone).
#include "services/upstream.hpp"

#include <boost/asio/ip/address_v6.hpp>

#include <charconv>

namespace quarlet {
namespace {

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Characters that may appear anywhere in a URI (RFC 3986: unreserved,
// reserved and '%').
bool is_uri_char(char c) {
    if (is_alnum(c)) return true;
    switch (c) {
        case '-': case '.': case '_': case '~':
        case ':': case '/': case '?': case '#': case '[': case ']': case '@':
        case '!': case '$': case '&': case '\'': case '(': case ')':
        case '*': case '+': case ',': case ';': case '=': case '%':
            return true;
        default:
            return false;
    }
}

// A DNS name or a dotted IPv4 address: labels of letters, digits, '-' and
// '_', separated by single dots, with an optional final dot.
bool is_host_name(std::string_view host) {
    if (host.empty() || host.size() > 254) return false;
    if (host.back() == '.') host.remove_suffix(1);
    std::size_t label = 0;
    for (const char c : host) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
        } else if (is_alnum(c) || c == '-' || c == '_') {
            if (++label > 63) return false;
        } else {
            return false;
        }
    }
    return label != 0;
}

bool is_ipv6_literal(std::string_view text) {
    if (text.empty() || text.find('%') != std::string_view::npos) return false;  // no zone identifiers
    boost::system::error_code ec;
    boost::asio::ip::make_address_v6(std::string(text), ec);
    return !ec;
}

}  // namespace

tessel::Result<Upstream> parse_upstream(std::string_view authority, bool https) {
    if (authority.empty()) return tessel::Error("empty string");
    for (const char c : authority) {
        // '/', '?' and '#' end an authority: a scheme, path or query follows.
        if (!is_uri_char(c) || c == '/' || c == '?' || c == '#') return tessel::Error("invalid uri character");
    }

    std::string_view host;
    std::string_view rest;  // ":port" or empty
    if (authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return tessel::Error("invalid authority");
        host = authority.substr(1, close - 1);
        rest = authority.substr(close + 1);
        if (!is_ipv6_literal(host)) return tessel::Error("invalid authority");
        if (!rest.empty() && rest.front() != ':') return tessel::Error("invalid authority");
    } else {
        const auto colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) rest = authority.substr(colon);
        if (!is_host_name(host)) return tessel::Error("invalid authority");
        if (rest.find(':', 1) != std::string_view::npos) return tessel::Error("invalid authority");
    }

    std::uint16_t port = https ? 443 : 80;
    if (!rest.empty()) {
        const std::string_view digits = rest.substr(1);
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value == 0 ||
            value > 65535) {
            return tessel::Error("invalid port");
        }
        port = static_cast<std::uint16_t>(value);
    }
    return Upstream{https, std::string(host), port, std::string(authority)};
}

}  // namespace quarlet
