/*
 * Builds the text of a failure report, ending in a newline. Several causes are numbered from 0, as
 * in "0: first" and "1: second"; a single cause stands without a number.
 */
#include "config/error_report.hpp"

#include <fmt/format.h>

namespace quarlet {

std::string error_report(const tessel::Error& error) {
    std::string out = "Error: " + error.message;
    if (!error.causes.empty()) {
        out += "\n\nCaused by:";
        if (error.causes.size() == 1) {
            out += "\n    " + error.causes.front();
        } else {
            for (std::size_t i = 0; i < error.causes.size(); ++i) {
                out += fmt::format("\n    {}: {}", i, error.causes[i]);
            }
        }
    }
    out += "\n";
    return out;
}

}  // namespace quarlet
