// The framing rules both protocols share.

#include "http/framing.hpp"

#include <gtest/gtest.h>

namespace quarlet::framing {
namespace {

// Uses insert, not set, so that a repeated name stays as separate fields; the cases with two Host
// or two Transfer-Encoding fields depend on it.
http::fields fields_of(std::initializer_list<std::pair<const char*, const char*>> list) {
    http::fields out;
    for (const auto& [name, value] : list) out.insert(name, value);
    return out;
}

// Only the blanks around an element go. What is inside it stays, so "br;q=0.5" keeps its
// parameter.
TEST(Framing, ListElementsAreTrimmedAndEmptyOnesLeftOut) {
    using List = std::vector<std::string_view>;
    EXPECT_EQ(list_elements(""), List{});
    EXPECT_EQ(list_elements(" , ,"), List{});
    EXPECT_EQ(list_elements("gzip"), List{"gzip"});
    // The extra parentheses keep the preprocessor from splitting the macro's arguments at the
    // commas within the braces.
    EXPECT_EQ(list_elements(" gzip ,\tbr;q=0.5 ,, zstd"), (List{"gzip", "br;q=0.5", "zstd"}));
}

TEST(Framing, EndToEndFieldsLeaveOutHopByHopAndNamedOnes) {
    // X-Private is dropped only because Connection names it, and Host only because the caller
    // passes it, in another case than the field has. The others are dropped by their own names,
    // which leaves X-Kept.
    const auto in = fields_of({{"Connection", "X-Private, keep-alive"},
                               {"Keep-Alive", "timeout=5"},
                               {"Proxy-Connection", "keep-alive"},
                               {"TE", "trailers"},
                               {"Trailer", "X-Sum"},
                               {"Transfer-Encoding", "chunked"},
                               {"Upgrade", "websocket"},
                               {"X-Private", "1"},
                               {"Host", "a"},
                               {"X-Kept", "2"}});
    const auto out = end_to_end_fields(in, {"host"});
    std::vector<std::string> names;
    for (const auto& f : out) names.emplace_back(f.name_string());
    EXPECT_EQ(names, std::vector<std::string>{"X-Kept"});
}

// Versions are written as Beast does, 11 for HTTP/1.1 and 10 for HTTP/1.0, and an empty refusal
// means that the head is accepted.
TEST(Framing, RefusedRequestHeads) {
    struct Case {
        const char* name;
        http::fields fields;
        unsigned version;
        std::optional<http::status> refusal;
    };
    const auto bad = http::status::bad_request;
    // The two Host fields agree and come with version 10, where none is needed, so the repetition
    // alone is what is refused. "gzip, chunked" does end in chunked, so its framing is clear and
    // the answer is 501 instead of 400.
    const Case cases[] = {
        {"plain GET", fields_of({{"Host", "a"}}), 11, std::nullopt},
        {"chunked", fields_of({{"Host", "a"}, {"Transfer-Encoding", "Chunked"}}), 11, std::nullopt},
        {"HTTP/1.0 without Host", fields_of({}), 10, std::nullopt},
        {"HTTP/1.1 without Host", fields_of({}), 11, bad},
        {"two Host fields", fields_of({{"Host", "a"}, {"Host", "a"}}), 10, bad},
        {"not ending in chunked", fields_of({{"Host", "a"}, {"Transfer-Encoding", "chunked, identity"}}), 11, bad},
        {"only a lookalike", fields_of({{"Host", "a"}, {"Transfer-Encoding", "xchunked"}}), 11, bad},
        {"empty coding list", fields_of({{"Host", "a"}, {"Transfer-Encoding", " , "}}), 11, bad},
        {"chunked twice", fields_of({{"Host", "a"}, {"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}}),
         11, bad},
        {"with a length", fields_of({{"Host", "a"}, {"Transfer-Encoding", "chunked"}, {"Content-Length", "3"}}), 11, bad},
        {"in HTTP/1.0", fields_of({{"Host", "a"}, {"Transfer-Encoding", "chunked"}}), 10, bad},
        {"an unknown coding first", fields_of({{"Host", "a"}, {"Transfer-Encoding", "gzip, chunked"}}), 11,
         http::status::not_implemented},
    };
    for (const auto& c : cases) EXPECT_EQ(refused_request_head(c.fields, c.version), c.refusal) << c.name;
}

// Folding is a line that starts with a space or a tab and so continues the field before it. The
// space within "b c" is ordinary content, and the last case puts the fold before another field, so
// looking only at the end of the head would miss it.
TEST(Framing, ObsoleteLineFolding) {
    EXPECT_FALSE(has_obsolete_line_folding("GET / HTTP/1.1\r\nHost: a\r\nX: b c\r\n\r\n"));
    EXPECT_TRUE(has_obsolete_line_folding("GET / HTTP/1.1\r\nHost: a\r\nX: b\r\n c\r\n\r\n"));
    EXPECT_TRUE(has_obsolete_line_folding("GET / HTTP/1.1\r\nX: b\r\n\tc\r\nHost: a\r\n\r\n"));
}

}  // namespace
}  // namespace quarlet::framing
