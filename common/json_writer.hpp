#pragma once

// Writes JSON text: compact, or indented by two spaces per level (the form of
// the desktop application's data files). Object members come in the order the
// value keeps them: byte order of the keys for nlohmann::json, insertion order
// for nlohmann::ordered_json (records written field by field).

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace tessel::json {

// A JSON string literal. Only the quotation mark, the reverse solidus and the
// characters below U+0020 are escaped (\b \t \n \f \r, else \u00xx in
// lowercase hex); everything else, '/' and non-ASCII included, stays as it is.
// Bytes that are not UTF-8 become U+FFFD, so the output is always valid JSON.
std::string quote(std::string_view text);
// The same literal appended to `out`, for writers that build a long text.
void append_quoted(std::string& out, std::string_view text);

// The shortest text that reads back as the same double, laid out as the
// number appears in messages and written floats: "1.5", "8080.0", "1e16",
// "0.0001", "1e-7", "-0.0"; "NaN", "inf" and "-inf" for the non-finite ones.
std::string format_float(double value);

// Non-finite floats are written as null; the JSON text has no other way to
// hold them.
std::string write_compact(const nlohmann::json& value);
std::string write_compact(const nlohmann::ordered_json& value);

// Every element and member on a line of its own, two spaces per level, ": "
// between key and value, "[]" and "{}" for empty containers, no final line
// break.
std::string write_pretty(const nlohmann::json& value);
std::string write_pretty(const nlohmann::ordered_json& value);

}  // namespace tessel::json
