// Field values and heads as both protocols read them: Accept-Encoding, HTTP
// dates and the framing rules (comma lists, connection-specific fields, the
// request heads that are refused).
//
// Input: the text, taken whole as a field value and as a date, and line by
// line ("Name: value") as the fields of a request head; its first byte picks
// HTTP/1.0 or HTTP/1.1.

#include <cstdint>
#include <string>

#include "common/text.hpp"
#include "encoding/accept_encoding.hpp"
#include "fuzz_check.hpp"
#include "http/date.hpp"
#include "http/framing.hpp"

namespace {

using namespace quarlet;
namespace http = boost::beast::http;

void check_accept_encoding(std::string_view value) {
    const Coding chosen = negotiate_coding(value);
    if (chosen != Coding::identity) FUZZ_CHECK(accepts_coding(value, chosen));
    http::fields fields;
    fields.set(http::field::accept_encoding, value);
    FUZZ_CHECK(negotiate_coding(fields) == chosen);
    for (const Coding c : {Coding::gzip, Coding::deflate, Coding::br, Coding::zstd}) {
        FUZZ_CHECK(accepts_coding(fields, c) == accepts_coding(value, c));
    }
}

void check_date(std::string_view text) {
    const auto time = parse_http_date(text);
    // Years 1970 to 9999: what is written reads back.
    if (time && *time >= 0 && *time <= 253402300799) {
        const std::string written = format_http_date(*time);
        FUZZ_CHECK(written.size() == 29);
        FUZZ_CHECK(parse_http_date(written) == time);
    }
}

void check_list(std::string_view value) {
    for (const auto element : framing::list_elements(value)) {
        FUZZ_CHECK(!element.empty() && element.find(',') == std::string_view::npos);
        FUZZ_CHECK(element.front() != ' ' && element.front() != '\t');
        FUZZ_CHECK(element.back() != ' ' && element.back() != '\t');
    }
}

bool is_token(std::string_view name) {
    if (name.empty()) return false;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F || std::string_view("\"(),/:;<=>?@[\\]{}").find(c) != std::string_view::npos) {
            return false;
        }
    }
    return true;
}

void check_head(std::string_view text, unsigned version) {
    http::fields fields;
    for (std::string_view rest = text; !rest.empty();) {
        std::string_view line = tessel::fuzz::take_until(rest, '\n');
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        fields.insert(line.substr(0, colon), value);
    }
    // What goes on to the other side holds nothing connection-specific.
    std::vector<std::string> named;
    for (const auto& field : fields) {
        if (field.name() != http::field::connection) continue;
        for (const auto element : framing::list_elements(field.value())) named.emplace_back(element);
    }
    for (const auto& field : framing::end_to_end_fields(fields)) {
        FUZZ_CHECK(!framing::is_hop_by_hop(field.name_string()));
        for (const auto& name : named) FUZZ_CHECK(!tessel::iequals(field.name_string(), name));
    }
    // A head that passes has one Host (or none in HTTP/1.0) and a body
    // whose end is certain.
    if (!framing::refused_request_head(fields, version)) {
        FUZZ_CHECK(fields.count(http::field::host) == 1 || (version == 10 && fields.count(http::field::host) == 0));
        if (fields.count(http::field::transfer_encoding) != 0) {
            FUZZ_CHECK(version == 11 && fields.count(http::field::content_length) == 0);
        }
    }
    (void)framing::has_obsolete_line_folding(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = tessel::fuzz::as_text(data, size);
    check_accept_encoding(text);
    check_date(text);
    check_list(text);
    check_head(text, size > 0 && (data[0] & 1) ? 10 : 11);
    return 0;
}
