#pragma once

// The upstream of a proxied route: a URI authority (host with an optional
// port) and whether it speaks https.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace quarlet {

struct Upstream {
    bool https = false;
    // Name or address to connect to; an IPv6 address without its brackets.
    std::string host;
    std::uint16_t port = 0;
    // As configured ("example.com", "[::1]:8080"), for the Host header.
    std::string authority;
};

// Parses "host[:port]": a DNS name, an IPv4 address or a bracketed IPv6
// address. The port defaults to 80, or 443 with `https`. Errors are short,
// in the manner of a URI parser: "empty string", "invalid uri character",
// "invalid authority", "invalid port".
tessel::Result<Upstream> parse_upstream(std::string_view authority, bool https);

}  // namespace quarlet
