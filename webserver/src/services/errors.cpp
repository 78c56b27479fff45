/*
 * Wraps an error's message in a JSON object, whose text becomes the body of a plain-text response.
 */
#include "services/errors.hpp"

#include <nlohmann/json.hpp>

#include "common/json_writer.hpp"

namespace quarlet {

std::string to_text(const ErrorBody& body) {
    // The ordered type keeps insertion order; plain `json` would sort "message" before "success".
    nlohmann::ordered_json value;
    value["success"] = body.success;
    value["message"] = body.message;
    return tessel::json::write_pretty(value);
}

Response error_response(const tessel::Error& error) {
    return text_response(http::status::internal_server_error, to_text(ErrorBody{false, error.message}),
                         "text/plain; charset=utf-8");
}

}  // namespace quarlet
