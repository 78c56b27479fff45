#pragma once

// The message framing rules that HTTP/1 and HTTP/2 share (RFC 9110 and RFC
// 9112), kept in one place: which answers carry no body, which fields belong
// to one connection only, how a field's comma-separated list is read, and
// which HTTP/1 request heads are refused.

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/status.hpp>

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarlet::framing {

namespace http = boost::beast::http;

// The largest request head (HTTP/1) or decoded header list (HTTP/2).
inline constexpr std::size_t max_header_list = 64 * 1024;

// 1xx, 204 and 304 answers end with their head.
bool status_has_no_body(http::status status);

// The elements of a comma-separated field value (RFC 9110, section 5.6.1),
// without their surrounding white space; empty elements are left out.
std::vector<std::string_view> list_elements(std::string_view value);

// The connection-specific fields (RFC 9110, section 7.6.1): Connection,
// Keep-Alive, Proxy-Connection, TE, Trailer, Transfer-Encoding and Upgrade.
// Neither protocol passes them on, and HTTP/2 must not carry them.
bool is_hop_by_hop(std::string_view name);

// The fields without the connection-specific ones, without those the
// Connection field names, and without `also` (names in any letter case).
http::fields end_to_end_fields(const http::fields& in, std::initializer_list<std::string_view> also = {});

// Whether a connection leaves the field out of an answer's head because it
// writes that field itself (the framing, Content-Length) or because it is
// connection-specific. `keep_length` keeps a Content-Length that describes
// a body that is not sent (a HEAD or 304 answer).
bool written_by_connection(const http::fields::value_type& field, bool keep_length);

// Appends "name: value\r\n" for each field of `fields` that the connection
// does not write itself (see written_by_connection); whether one was a Date.
bool append_field_lines(std::string& out, const http::fields& fields, bool keep_length);

// Why an HTTP/1 request head cannot be served safely, with the status to
// answer before closing the connection (RFC 9112, sections 3.2, 5.2 and 6):
// Transfer-Encoding in HTTP/1.0, a transfer coding list that does not end
// in a single "chunked" (400) or holds a coding this server does not know
// (501), Transfer-Encoding together with Content-Length, and a missing or
// repeated Host in HTTP/1.1 (a repeated one in any version).
std::optional<http::status> refused_request_head(const http::fields& fields, unsigned version);

// Whether a raw request head (the bytes up to its blank line) continues a
// field line on the next line (obsolete line folding).
bool has_obsolete_line_folding(std::string_view head);

}  // namespace quarlet::framing
