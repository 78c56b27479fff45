#pragma once

// The answer to a failed plugin call: status 500 with an ErrorBody.

#include <string>

#include "common/result.hpp"
#include "http/message.hpp"

namespace quarlet {

struct ErrorBody {
    bool success = false;
    std::string message;
};

// The body as it is sent: "success" then "message", two spaces of indent, no
// final line break.
std::string to_text(const ErrorBody& body);

// Status 500, "text/plain; charset=utf-8" and the ErrorBody of the error's
// own message (its causes are left out).
Response error_response(const tessel::Error& error);

}  // namespace quarlet
