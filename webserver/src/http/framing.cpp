#include "http/framing.hpp"

#include <algorithm>
#include <iterator>

#include "common/text.hpp"

namespace quarlet::framing {
namespace {

constexpr std::string_view hop_by_hop[] = {"connection", "keep-alive",        "proxy-connection", "te",
                                           "trailer",    "transfer-encoding", "upgrade"};

bool equal_names(std::string_view a, std::string_view b) { return tessel::iequals(a, b); }

}  // namespace

bool status_has_no_body(http::status status) {
    const auto code = static_cast<unsigned>(status);
    return code < 200 || code == 204 || code == 304;
}

std::vector<std::string_view> list_elements(std::string_view value) {
    std::vector<std::string_view> elements;
    while (!value.empty()) {
        const auto comma = value.find(',');
        const auto element = tessel::trim(value.substr(0, comma));
        if (!element.empty()) elements.push_back(element);
        value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
    }
    return elements;
}

bool is_hop_by_hop(std::string_view name) {
    return std::any_of(std::begin(hop_by_hop), std::end(hop_by_hop),
                       [&](std::string_view h) { return equal_names(name, h); });
}

http::fields end_to_end_fields(const http::fields& in, std::initializer_list<std::string_view> also) {
    std::vector<std::string_view> named;  // by Connection
    for (const auto& field : in) {
        if (field.name() != http::field::connection) continue;
        for (const auto element : list_elements(field.value())) named.push_back(element);
    }
    const auto dropped = [&](std::string_view name) {
        const auto same = [&](std::string_view other) { return equal_names(name, other); };
        return is_hop_by_hop(name) || std::any_of(also.begin(), also.end(), same) ||
               std::any_of(named.begin(), named.end(), same);
    };
    http::fields out;
    for (const auto& field : in) {
        if (!dropped(field.name_string())) out.insert(field.name_string(), field.value());
    }
    return out;
}

bool append_field_lines(std::string& out, const http::fields& fields, bool keep_length) {
    bool dated = false;
    for (const auto& field : fields) {
        if (written_by_connection(field, keep_length)) continue;
        dated = dated || field.name() == http::field::date;
        out += field.name_string();
        out += ": ";
        out += field.value();
        out += "\r\n";
    }
    return dated;
}

bool written_by_connection(const http::fields::value_type& field, bool keep_length) {
    // Every connection-specific name is a field Beast knows, so a field it
    // does not know is none of them.
    switch (field.name()) {
        case http::field::content_length:
            return !keep_length;
        case http::field::connection:
        case http::field::keep_alive:
        case http::field::proxy_connection:
        case http::field::te:
        case http::field::trailer:
        case http::field::transfer_encoding:
        case http::field::upgrade:
            return true;
        default:
            return false;
    }
}

std::optional<http::status> refused_request_head(const http::fields& fields, unsigned version) {
    const std::size_t hosts = fields.count(http::field::host);
    if (hosts > 1 || (hosts == 0 && version >= 11)) return http::status::bad_request;

    std::vector<std::string_view> codings;
    for (const auto& field : fields) {
        if (field.name() != http::field::transfer_encoding) continue;
        for (const auto element : list_elements(field.value())) codings.push_back(element);
    }
    if (fields.count(http::field::transfer_encoding) == 0) return std::nullopt;
    // An HTTP/1.0 recipient cannot know the chunked coding, and a length
    // next to a coding is the classic way to make two parsers disagree.
    if (version < 11 || fields.count(http::field::content_length) != 0) return http::status::bad_request;
    // Only the final coding may be chunked, and it must be: anything else
    // leaves the body's end to the closing of the connection.
    if (codings.empty() || !equal_names(codings.back(), "chunked")) return http::status::bad_request;
    for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
        if (equal_names(codings[i], "chunked")) return http::status::bad_request;
    }
    if (codings.size() > 1) return http::status::not_implemented;  // no other transfer coding is decoded here
    return std::nullopt;
}

bool has_obsolete_line_folding(std::string_view head) {
    // A line that begins with a space or tab, after the request line.
    for (auto at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
        if (at + 2 < head.size() && (head[at + 2] == ' ' || head[at + 2] == '\t')) return true;
    }
    return false;
}

}  // namespace quarlet::framing
