#pragma once

// Content negotiation by Accept-Encoding (RFC 9110, section 12.5.3): which
// coding an answer is sent in, and whether a coding is acceptable at all.
// Used by the compression layer and by the static folders' precompressed
// files.

#include <boost/beast/http/fields.hpp>

#include <string_view>

namespace quarlet {

enum class Coding { identity, gzip, deflate, br, zstd };

// The coding's token as it appears in Content-Encoding ("identity" for none).
std::string_view coding_name(Coding coding);

// The coding to answer with: the acceptable one with the highest q, ties
// going to br, zstd, gzip, deflate in that order. Identity when nothing is
// acceptable, when identity is explicitly preferred over all of them, or when
// the header is absent. Never fails: malformed elements are skipped.
Coding negotiate_coding(std::string_view accept_encoding);
// Same, over every Accept-Encoding field of a request.
Coding negotiate_coding(const boost::beast::http::fields& headers);

// Whether the coding is acceptable at all (q > 0, directly or through "*").
// Without an Accept-Encoding field only identity is.
bool accepts_coding(std::string_view accept_encoding, Coding coding);
bool accepts_coding(const boost::beast::http::fields& headers, Coding coding);

}  // namespace quarlet
