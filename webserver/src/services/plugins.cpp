#include "services/plugins.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>

#include "platform/files.hpp"
#include "common/json_reader.hpp"
#include "common/json_writer.hpp"
#include "common/result.hpp"
#include "common/utf8.hpp"
#include "services/errors.hpp"
#include "platform/app_dirs.hpp"
#include "platform/dynamic_library.hpp"
#include "tessel/quarlet_plugin.h"

namespace quarlet {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t body_limit = 8192;

// GET and POST word two of their failures differently.
struct FailureTexts {
    const char* no_plugin_folder;
    const char* library_not_loaded;
};
constexpr FailureTexts query_texts{"Invalid path not found", "Invalid library not found"};
constexpr FailureTexts body_texts{"Invalid library not found", "Invalid plugin not found"};

std::optional<nlohmann::json> integer_value(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    // from_chars takes a minus sign but no plus sign.
    const std::string_view number = text.front() == '+' ? digits : text;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
    return nlohmann::json(value);
}

nlohmann::json query_value(std::string_view text) {
    if (auto integer = integer_value(text)) return *integer;
    if (text == "true") return true;
    if (text == "false") return false;
    return std::string(text);
}

struct Program {
    std::string library;
    std::string method;
};

// "a.b.c" names library "a" and method "c"; text without "." names nothing.
std::optional<Program> parse_program(std::string_view path) {
    const std::string_view text = path.substr(path.rfind('/') + 1);
    const auto first_dot = text.find('.');
    if (first_dot == std::string_view::npos) return std::nullopt;
    return Program{std::string(text.substr(0, first_dot)), std::string(text.substr(text.rfind('.') + 1))};
}

// Anything of the name counts, a plain file or a dangling link too.
bool something_there(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// "plugins" in the working folder, else beside the executable; looked up on
// every call, so a folder can be added or removed while the server runs.
tessel::Result<std::optional<fs::path>> find_plugin_folder() {
    std::error_code ec;
    const fs::path working = fs::current_path(ec);
    if (ec) return tessel::Error(tessel::files::error_text(ec));
    if (fs::path here = working / "plugins"; something_there(here)) return std::optional<fs::path>(std::move(here));
    auto executable_folder = tessel::platform::executable_dir();
    if (!executable_folder) return std::move(executable_folder).error();
    if (fs::path beside = *executable_folder / "plugins"; something_there(beside)) {
        return std::optional<fs::path>(std::move(beside));
    }
    return std::optional<fs::path>();
}

// Collects a method's answer; the reply the plugin sees is its first member.
struct Answer {
    quarlet_plugin_reply reply;
    mutable std::optional<std::string> value;
    mutable std::optional<std::string> error;
};
static_assert(std::is_standard_layout_v<Answer>);

const Answer& answer_of(const quarlet_plugin_reply* reply) { return *reinterpret_cast<const Answer*>(reply); }

std::string copy_text(const char* text, std::size_t length) {
    return text == nullptr ? std::string() : std::string(text, length);
}

// Called from the plugin's code, which may be C without unwind tables:
// nothing may be thrown through it.
void answer_value(const quarlet_plugin_reply* reply, const char* json, std::size_t length) noexcept {
    const Answer& answer = answer_of(reply);
    answer.value = copy_text(json, length);
    answer.error.reset();
}

void answer_error(const quarlet_plugin_reply* reply, const char* message, std::size_t length) noexcept {
    const Answer& answer = answer_of(reply);
    answer.error = copy_text(message, length);
    answer.value.reset();
}

// Loads the library, calls the method with the request and releases the
// library again before returning, whatever the outcome.
tessel::Result<nlohmann::json> call_plugin(const fs::path& folder, const Program& program,
                                           const nlohmann::json& request, const FailureTexts& texts) {
    // The name is one file name inside the folder, never a path.
    if (program.library.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
        return tessel::Error(texts.library_not_loaded);
    }
    auto library =
        tessel::platform::DynamicLibrary::load(folder / tessel::platform::dynamic_library_file_name(program.library));
    if (!library) return tessel::Error(texts.library_not_loaded);
    auto* method = reinterpret_cast<quarlet_plugin_method*>(library->find_function(program.method));
    if (method == nullptr) return tessel::Error("Error invalid method not found");

    const std::string request_text = tessel::json::write_compact(request);
    Answer answer{{&answer_value, &answer_error}, {}, {}};
    try {
        method(request_text.c_str(), request_text.size(), &answer.reply);
    } catch (...) {
        // Caught while the library is still loaded: the exception's type and
        // destructor live in it.
        return tessel::Error("Invalid plugin result: the method ended with an exception");
    }
    library->release();

    if (answer.error) return tessel::Error(tessel::utf8::to_lossy(*answer.error));
    if (!answer.value) return tessel::Error("Invalid plugin result: the method gave no answer");
    auto value = tessel::json::parse(tessel::utf8::to_lossy(*answer.value));
    if (!value) return tessel::Error("Invalid plugin result: " + value.error().message);
    return std::move(*value);
}

// Finds the plugin folder, then loads, calls and releases the library.
tessel::Result<nlohmann::json> find_and_call(const Program& program, const nlohmann::json& value,
                                             const FailureTexts& texts) {
    const auto folder = find_plugin_folder();
    if (!folder) return folder.error();
    if (!*folder) return tessel::Error(texts.no_plugin_folder);
    return call_plugin(**folder, program, value, texts);
}

asio::awaitable<Response> respond(std::shared_ptr<PluginPool> pool, std::string_view path, nlohmann::json value,
                                  const FailureTexts& texts) {
    auto program = parse_program(path);
    if (!program) co_return error_response(tessel::Error("Error missing parameter program to call"));
    // Filled on the pool's thread, read here once the job has ended.
    auto outcome = std::make_shared<tessel::Result<nlohmann::json>>(tessel::Error("the call did not run"));
    // Named, not a temporary of the co_await expression: GCC 12 destroys such
    // temporaries twice.
    std::function<void()> job = [outcome, program = std::move(*program), value = std::move(value), &texts] {
        *outcome = find_and_call(program, value, texts);
    };
    const bool ran = co_await pool->run(std::move(job));
    // Given up: the request is gone, and nobody reads this answer.
    if (!ran) co_return empty_response(http::status::internal_server_error);
    if (!*outcome) co_return error_response(outcome->error());
    co_return text_response(http::status::ok, tessel::json::write_compact(**outcome), "application/json");
}

// The whole body, refused as soon as it is known to be too long.
asio::awaitable<tessel::Result<std::string>> read_body(Request& request) {
    if (request.body_length && *request.body_length > body_limit) co_return tessel::Error("length limit exceeded");
    std::string body;
    if (request.body == nullptr) co_return body;
    for (;;) {
        const auto piece = co_await request.body->next();
        if (!piece) co_return piece.error();
        if (piece->empty()) co_return body;
        if (piece->size() > body_limit - body.size()) co_return tessel::Error("length limit exceeded");
        body.append(*piece);
    }
}

}  // namespace

nlohmann::json plugin_query_object(std::string_view query) {
    nlohmann::json object = nlohmann::json::object();
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = std::min(query.find('&', start), query.size());
        const std::string_view pair = query.substr(start, end - start);
        if (const auto equals = pair.find('='); equals != std::string_view::npos) {
            std::string_view value = pair.substr(equals + 1);
            value = value.substr(0, value.find('='));
            object[std::string(pair.substr(0, equals))] = query_value(value);
        }
        if (end == query.size()) return object;
        start = end + 1;
    }
}

Service make_plugin_query_service(std::shared_ptr<PluginPool> pool) {
    return [pool](Request& request) -> asio::awaitable<Response> {
        nlohmann::json value = plugin_query_object(request.query().value_or(std::string_view()));
        co_return co_await respond(pool, request.path(), std::move(value), query_texts);
    };
}

Service make_plugin_body_service(std::shared_ptr<PluginPool> pool) {
    return [pool](Request& request) -> asio::awaitable<Response> {
        auto body = co_await read_body(request);
        if (!body) co_return error_response(body.error());
        auto value = tessel::json::parse(tessel::utf8::to_lossy(*body));
        if (!value) co_return error_response(value.error());
        co_return co_await respond(pool, request.path(), std::move(*value), body_texts);
    };
}

}  // namespace quarlet
