// Maps the TOML tree onto the configuration records. The TOML reader splits
// the text and knows every value's position; this file decides which value
// is wrong and why, and lays the message out with the offending line.

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <span>
#include "common/found_value.hpp"
#include "common/toml_document.hpp"
#include "common/utf8.hpp"
#include "config/web_config.hpp"

namespace quarlet {
namespace {

// Line and column count from 1 and end_column is one past the last character, so the default marks
// the first character of the file.
struct Place {
    std::uint32_t line = 1;
    std::uint32_t column = 1;
    std::uint32_t end_line = 1;
    std::uint32_t end_column = 2;
};

struct Fault {
    Place place;
    std::string reason;
};

using Check = std::optional<Fault>;

// The reader gives 0 for an unknown position; it becomes 1 because render subtracts 1 from the
// column, and these numbers are unsigned. The end is copied as it is, and render falls back to one
// caret when it does not lie after the start.
Place place_of(const toml::node& node) {
    const auto& src = node.source();
    Place p;
    p.line = src.begin.line == 0 ? 1 : src.begin.line;
    p.column = src.begin.column == 0 ? 1 : src.begin.column;
    p.end_line = src.end.line;
    p.end_column = src.end.column;
    return p;
}

std::string describe(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string: return "string " + tessel::debug_quoted(node.as_string()->get());
        case toml::node_type::integer: return fmt::format("integer `{}`", node.as_integer()->get());
        case toml::node_type::floating_point:
            return fmt::format("floating point `{}`", tessel::display_float(node.as_floating_point()->get()));
        case toml::node_type::boolean: return fmt::format("boolean `{}`", node.as_boolean()->get());
        case toml::node_type::array: return "sequence";
        default: return "map";  // tables and every date-time kind
    }
}

Fault type_fault(const toml::node& node, std::string_view expected) {
    return Fault{place_of(node), fmt::format("invalid type: {}, expected {}", describe(node), expected)};
}

Check read_text(const toml::node& node, std::string& out) {
    if (const auto* s = node.as_string()) {
        out = s->get();
        return std::nullopt;
    }
    return type_fault(node, "a string");
}

// Reads into a local first, so out stays unset when the value has the wrong type.
Check read_text(const toml::node& node, std::optional<std::string>& out) {
    std::string value;
    if (auto fault = read_text(node, value)) return fault;
    out = std::move(value);
    return std::nullopt;
}

Check read_bool(const toml::node& node, std::optional<bool>& out) {
    if (const auto* b = node.as_boolean()) {
        out = b->get();
        return std::nullopt;
    }
    return type_fault(node, "a boolean");
}

Check read_i32(const toml::node& node, std::int32_t& out) {
    if (const auto* i = node.as_integer()) {
        const std::int64_t v = i->get();
        // TOML integers are 64 bits wide, so the range is checked before the cast: 2147483648
        // gives an invalid value fault, where a string gives an invalid type fault.
        if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
            return Fault{place_of(node), fmt::format("invalid value: integer `{}`, expected i32", v)};
        }
        out = static_cast<std::int32_t>(v);
        return std::nullopt;
    }
    return type_fault(node, "i32");
}

// A field that holds records lists their keys under its path.
using ListNested = void (*)(const std::string& path, std::vector<ConfigSection>& out);

// One row of a record's table: the key, how to read it into the record, and what web_config_keys
// reports. read is a plain function pointer, so a row holds no state; list_nested is null for
// fields that hold no records.
template <class Record>
struct Field {
    std::string_view name;
    bool required;
    Check (*read)(const toml::node&, Record&);
    ConfigValue value;
    ListNested list_nested;
};

// Specialised below for each record with its name and fields. The order of the fields matters: it
// sets the positions in array form, which missing field is reported first, and the order of the
// listed keys.
template <class Record>
struct RecordShape;

// Declared ahead because the templates call each other: read_record goes through Member's read to
// read_record or read_list for nested records.
template <class Record>
Check read_record(const toml::node& node, Record& out, bool is_root = false);
template <class Record>
Check read_list(const toml::node& node, std::optional<std::vector<Record>>& out);
template <class Record>
void list_keys(const std::string& path, std::vector<ConfigSection>& out);

// What a record's member takes, from its type: the kind of value, whether it
// may be left out, how it is read, and the records it holds.
template <class Record>
struct Member {
    // The general case takes a member as a nested record, required and listed as a table. A member
    // type with neither a specialisation here nor a RecordShape does not compile, so a new kind of
    // value needs its own Member.
    static constexpr ConfigValue value = ConfigValue::table;
    static constexpr bool required = true;
    static Check read(const toml::node& node, Record& out) { return read_record(node, out); }
    static constexpr ListNested list_nested = &list_keys<Record>;
};
template <class Record>
struct Member<std::optional<std::vector<Record>>> {
    static constexpr ConfigValue value = ConfigValue::tables;
    static constexpr bool required = false;
    static Check read(const toml::node& node, std::optional<std::vector<Record>>& out) { return read_list(node, out); }
    static constexpr ListNested list_nested = &list_keys<Record>;
};
template <>
struct Member<std::string> {
    static constexpr ConfigValue value = ConfigValue::text;
    static constexpr bool required = true;
    static Check read(const toml::node& node, std::string& out) { return read_text(node, out); }
    static constexpr ListNested list_nested = nullptr;
};
template <>
struct Member<std::optional<std::string>> {
    static constexpr ConfigValue value = ConfigValue::text;
    static constexpr bool required = false;
    static Check read(const toml::node& node, std::optional<std::string>& out) { return read_text(node, out); }
    static constexpr ListNested list_nested = nullptr;
};
template <>
struct Member<std::int32_t> {
    static constexpr ConfigValue value = ConfigValue::integer;
    static constexpr bool required = true;
    static Check read(const toml::node& node, std::int32_t& out) { return read_i32(node, out); }
    static constexpr ListNested list_nested = nullptr;
};
template <>
struct Member<std::optional<bool>> {
    static constexpr ConfigValue value = ConfigValue::boolean;
    static constexpr bool required = false;
    static Check read(const toml::node& node, std::optional<bool>& out) { return read_bool(node, out); }
    static constexpr ListNested list_nested = nullptr;
};

template <class Pointer>
struct MemberPointer;
template <class Record, class T>
struct MemberPointer<T Record::*> {
    using record = Record;
    using type = T;
};

// The field of the member: its key, read into the member; required unless
// the member is optional.
template <auto member>
constexpr Field<typename MemberPointer<decltype(member)>::record> field(std::string_view name) {
    using Record = typename MemberPointer<decltype(member)>::record;
    using Of = Member<typename MemberPointer<decltype(member)>::type>;
    // The member is a template argument, so the lambda captures nothing and converts to the
    // function pointer in Field.
    return {name, Of::required, [](const toml::node& node, Record& out) { return Of::read(node, out.*member); },
            Of::value, Of::list_nested};
}

// Table form: keys in byte order, unknown ones skipped, then the required
// fields in declared order. Array form: the field values in declared order.
template <class Record>
Check read_record(const toml::node& node, Record& out, bool is_root) {
    const auto fields = RecordShape<Record>::fields();
    const std::string_view name = RecordShape<Record>::name;
    const auto first_required = [&] {
        for (const auto& f : fields) {
            if (f.required) return f.name;
        }
        return std::string_view{};
    };
    if (const auto* table = node.as_table()) {
        std::vector<bool> seen(fields.size(), false);
        // The table is walked in key order, not file or declared order. With a wrong https and a
        // wrong port in the server table, https is reported, as "https" sorts before "port" though
        // it is declared later.
        for (const auto& [key, value] : *table) {
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (fields[i].name == key.str()) {
                    if (auto fault = fields[i].read(value, out)) return fault;
                    seen[i] = true;
                    break;
                }
            }
        }
        for (std::size_t i = 0; i < fields.size(); ++i) {
            // Reached when the known keys present were all read, so a wrong value is reported
            // ahead of a missing field.
            if (fields[i].required && !seen[i]) {
                Place place = is_root ? Place{} : place_of(node);
                return Fault{place, fmt::format("missing field `{}`", fields[i].name)};
            }
        }
        return std::nullopt;
    }
    if (const auto* array = node.as_array()) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            // Array form needs a value for optional fields too. For server = ["localhost", 80] the
            // first two are read, then i = 2 reaches the size: "invalid length 2, expected struct
            // Server with 6 elements". Elements beyond the last field are ignored.
            if (i >= array->size()) {
                return Fault{place_of(node), fmt::format("invalid length {}, expected struct {} with {} elements",
                                                         array->size(), name, fields.size())};
            }
            if (auto fault = fields[i].read(*array->get(i), out)) return fault;
        }
        return std::nullopt;
    }
    // Dates and times count as maps without any of the fields, in line with describe, so a date in
    // place of a route gives a missing field fault for path.
    if (node.is_date() || node.is_time() || node.is_date_time()) {
        return Fault{place_of(node), fmt::format("missing field `{}`", first_required())};
    }
    return type_fault(node, fmt::format("struct {}", name));
}

template <class Record>
Check read_list(const toml::node& node, std::optional<std::vector<Record>>& out) {
    if (const auto* array = node.as_array()) {
        // Collected apart and moved over at the end, so out is set just when each element was
        // read. An empty array gives a present, empty list, which differs from an absent key.
        std::vector<Record> items;
        items.reserve(array->size());
        for (const auto& element : *array) {
            Record item;
            if (auto fault = read_record(element, item)) return fault;
            items.push_back(std::move(item));
        }
        out = std::move(items);
        return std::nullopt;
    }
    return type_fault(node, "a sequence");
}

template <class Record>
void list_keys(const std::string& path, std::vector<ConfigSection>& out) {
    // A section is added before the sections nested in it, which gives the order "", "server",
    // "server.route", "server.headers" for the whole file.
    ConfigSection section{path, {}};
    for (const auto& f : RecordShape<Record>::fields()) section.keys.push_back({f.name, f.value});
    out.push_back(std::move(section));
    for (const auto& f : RecordShape<Record>::fields()) {
        if (f.list_nested) f.list_nested(path.empty() ? std::string(f.name) : path + "." + std::string(f.name), out);
    }
}

template <>
struct RecordShape<ServerHeader> {
    static constexpr std::string_view name = "ServerHeader";
    static std::span<const Field<ServerHeader>> fields() {
        static const Field<ServerHeader> list[] = {
            field<&ServerHeader::key>("key"),
            field<&ServerHeader::value>("value"),
        };
        return list;
    }
};

template <>
struct RecordShape<WebRoute> {
    static constexpr std::string_view name = "WebRoute";
    static std::span<const Field<WebRoute>> fields() {
        static const Field<WebRoute> list[] = {
            field<&WebRoute::path>("path"),
            field<&WebRoute::ifs>("ifs"),
            field<&WebRoute::address>("address"),
            field<&WebRoute::https>("https"),
            field<&WebRoute::strip>("strip"),
            field<&WebRoute::watch>("watch"),
        };
        return list;
    }
};

template <>
struct RecordShape<Server> {
    static constexpr std::string_view name = "Server";
    static std::span<const Field<Server>> fields() {
        // plugins has no member in Server, so its row is written out by hand. It still counts in
        // array form, as the third of six, and a value that is not a string is a fault.
        static const Field<Server> list[] = {
            field<&Server::address>("address"),
            field<&Server::port>("port"),
            {"plugins", false,
             [](const toml::node& n, Server&) {
                 // Read and checked, but it has no effect.
                 std::optional<std::string> unused;
                 return read_text(n, unused);
             },
             ConfigValue::text, nullptr},
            field<&Server::route>("route"),
            field<&Server::headers>("headers"),
            field<&Server::https>("https"),
        };
        return list;
    }
};

template <>
struct RecordShape<WebConfig> {
    static constexpr std::string_view name = "WebConfig";
    static std::span<const Field<WebConfig>> fields() {
        static const Field<WebConfig> list[] = {
            field<&WebConfig::server>("server"),
        };
        return list;
    }
};

// Takes a line number counted from 1 and returns the line without its line ending, a carriage
// return included. A line past the end of the text gives an empty view.
std::string_view line_of(std::string_view text, std::uint32_t line) {
    std::size_t start = 0;
    for (std::uint32_t l = 1; l < line; ++l) {
        const std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) return {};
        start = nl + 1;
    }
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view content = text.substr(start, end - start);
    if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
    return content;
}

std::string render(std::string_view text, const Place& place, std::string_view reason) {
    const std::string_view content = line_of(text, place.line);
    // Columns count characters, so the line is measured in characters too; bytes serve when the
    // line is not valid UTF-8.
    const std::size_t line_chars =
        tessel::utf8::is_valid(content) ? tessel::utf8::count_chars(content) : content.size();
    const std::size_t start_index = place.column - 1;
    // The carets cover the value when it ends on its own line, or run to the end of the first line
    // when it goes on below; otherwise there is one.
    std::size_t length = 1;
    if (place.end_line == place.line && place.end_column > place.column) {
        length = place.end_column - place.column;
    } else if (place.end_line > place.line && line_chars > start_index) {
        length = line_chars - start_index;
    }
    // Keeps the carets within the line. A start at or past the line's end skips this, since the
    // unsigned subtraction would give 0 or wrap.
    if (start_index < line_chars) length = std::min(length, line_chars - start_index);
    length = std::max<std::size_t>(length, 1);

    const std::string line_number = std::to_string(place.line);
    const std::string margin(line_number.size() + 1, ' ');
    return fmt::format("TOML parse error at line {}, column {}\n{}|\n{} | {}\n{}|{}{}\n{}", place.line,
                       place.column, margin, line_number, content, margin, std::string(place.column, ' '),
                       std::string(length, '^'), reason);
}

std::string syntax_reason(std::string_view description) {
    // Tested first because this phrase contains the shorter one below, which would otherwise turn
    // a duplicate table into a duplicate key.
    if (description.find("cannot redefine existing table") != std::string_view::npos) return "duplicate table";
    if (description.find("cannot redefine existing") != std::string_view::npos) return "duplicate key";
    return std::string(description);
}

}  // namespace

tessel::Result<WebConfig> parse_web_config(std::string_view text) {
    auto parsed = tessel::toml_document::parse(text);
    if (const auto* error = std::get_if<tessel::toml_document::SyntaxError>(&parsed)) {
        Place place;
        place.line = error->line == 0 ? 1 : error->line;
        place.column = error->column == 0 ? 1 : error->column;
        place.end_line = place.line;
        // A syntax error has one position and no end, so the place is made one character wide.
        place.end_column = place.column + 1;
        return tessel::Error(render(text, place, syntax_reason(error->description)));
    }
    const toml::table& document = std::get<toml::table>(parsed);
    WebConfig config;
    // Reading stops at the first fault, so one problem is reported per call and the partly filled
    // config is dropped.
    if (auto fault = read_record(document, config, /*is_root=*/true)) {
        return tessel::Error(render(text, fault->place, fault->reason));
    }
    return config;
}

std::vector<ConfigSection> web_config_keys() {
    std::vector<ConfigSection> sections;
    list_keys<WebConfig>("", sections);
    return sections;
}

}  // namespace quarlet
