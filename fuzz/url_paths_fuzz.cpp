// URL paths through the assembled router to the static folders (the root
// fallback with its precompressed siblings and two mounted folders), with
// Range and the conditional fields. What is answered always comes from a
// file inside a served folder (never the file beside the site), a part is
// the part the Content-Range names, and a redirect stays on this host.
//
// Input lines: the request target, then optionally the values of Range,
// Accept-Encoding, If-Range and If-Modified-Since.

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "fuzz_check.hpp"
#include "routing/app.hpp"
#include "services/plugin_pool.hpp"

namespace {

using namespace quarlet;
using tessel::fuzz::take_until;
namespace fs = std::filesystem;

// Every file is shorter than the smallest body the compression layer
// compresses, so that what is answered is the file as it is.
const std::map<std::string, std::string> site_files = {
    {"index.html", "site index"},
    {"style.css", "body{}"},
    {"app.js", "app();"},
    {"app.js.gz", "gzip of app.js"},
    {"app.js.br", "br of app.js"},
    {"empty.txt", ""},
    {"sub/index.html", "sub index"},
    {"sub/page.html", "sub page"},
    {"\\b/index.html", "backslash index"},
    {"docs-folder/a.css", "docs a"},
    {"docs-folder/index.html", "docs index"},
    {"docs-folder/deep/x.txt", "deep x"},
};
const std::string outside_content = "beside the site";

std::set<std::string> served_contents;
std::shared_ptr<const Service> service;
std::shared_ptr<PluginPool> plugins;

void write(const fs::path& file, const std::string& content) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
}

std::string body_text(const Response& response) {
    if (const auto* text = std::get_if<std::string>(&response.body)) return *text;
    if (const auto* shared = std::get_if<SharedText>(&response.body)) return **shared;
    if (const auto* range = std::get_if<FileRange>(&response.body)) {
        std::string data(range->length, '\0');
        FUZZ_CHECK(range->file->read_exact_at(range->offset, std::span(data)).ok());
        return data;
    }
    return {};
}

std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

void check_part(const Response& response, const std::string& body) {
    // "bytes FIRST-LAST/SIZE" of a file that is served.
    std::string_view range = response.headers[http::field::content_range];
    FUZZ_CHECK(range.starts_with("bytes "));
    range.remove_prefix(6);
    const auto first = number(take_until(range, '-'));
    const auto last = number(take_until(range, '/'));
    const auto size = number(range);
    FUZZ_CHECK(first && last && size && *first <= *last && *last < *size);
    FUZZ_CHECK(body.size() == *last - *first + 1);
    bool found = false;
    for (const auto& content : served_contents) {
        found = found || (content.size() == *size && content.substr(*first, body.size()) == body);
    }
    FUZZ_CHECK(found);
}

void check_location(std::string_view location) {
    // One slash, then nothing a browser reads as one or drops.
    FUZZ_CHECK(location.starts_with('/') && !location.starts_with("//"));
    const std::string_view path = location.substr(0, location.find('?'));
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        FUZZ_CHECK(byte != '\\' && byte >= 0x20 && byte != 0x7F);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char name[] = "/tmp/tessel-fuzz-paths-XXXXXX";
    if (::mkdtemp(name) == nullptr) std::abort();
    const fs::path top = name;
    const fs::path site = top / "site";
    for (const auto& [file, content] : site_files) {
        write(site / file, content);
        served_contents.insert(content);
    }
    write(top / "outside.txt", outside_content);
    fs::create_symlink("style.css", site / "link.css");
    static const fs::path made = top;
    std::atexit([] { std::error_code ec; fs::remove_all(made, ec); });

    StartupConfig config;
    config.root = fs::canonical(site);
    config.server.route = std::vector<WebRoute>{
        WebRoute{.path = "/docs", .ifs = (site / "docs-folder").string()},
        WebRoute{.path = "/a/b", .ifs = (site / "docs-folder/deep").string()},
    };
    config.server.headers = std::vector<ServerHeader>{{"X-Test", "1"}};
    plugins = std::make_shared<PluginPool>(1, 1);
    AppEnvironment env;
    env.plugin_pool = plugins;
    auto app = assemble_app(config, env);
    if (!app) std::abort();
    service = *app;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest = tessel::fuzz::as_text(data, size);
    Request request;
    request.method = http::verb::get;
    request.target = std::string(take_until(rest, '\n'));
    for (const http::field field : {http::field::range, http::field::accept_encoding, http::field::if_range,
                                    http::field::if_modified_since}) {
        const std::string_view value = take_until(rest, '\n');
        if (!value.empty()) request.headers.set(field, value);
    }
    EmptyStream no_body;
    request.body = &no_body;

    // One for the whole run: a plugin call's thread lets go of what it
    // holds of the context after the answer (as in the server, whose
    // contexts live as long as the process).
    static asio::io_context context;
    context.restart();
    std::optional<Response> answered;
    asio::co_spawn(context, answer_request(*service, request), [&](std::exception_ptr failure, Response response) {
        FUZZ_CHECK(!failure);
        answered = std::move(response);
    });
    context.run();
    FUZZ_CHECK(answered.has_value());
    const Response& response = *answered;
    const unsigned status = static_cast<unsigned>(response.status);

    // A fault answers 500; only a plugin call may (no plugin is there).
    FUZZ_CHECK(status != 500 || request.path().starts_with("/plugins/"));
    const std::string body = body_text(response);
    if (status == 200 && request.path().starts_with("/plugins/")) return 0;
    if (status == 200) FUZZ_CHECK(served_contents.contains(body));
    if (status == 206) check_part(response, body);
    if (status == 416) FUZZ_CHECK(response.headers[http::field::content_range].starts_with("bytes */"));
    if (status >= 300 && status < 400 && status != 304) check_location(response.headers[http::field::location]);
    FUZZ_CHECK(body.find(outside_content) == std::string::npos);
    return 0;
}
