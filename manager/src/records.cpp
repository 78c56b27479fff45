#include "records.hpp"

#include <array>
#include <limits>
#include <span>
#include <variant>

#include "common/json_reader.hpp"
#include "common/json_writer.hpp"

namespace tessel::manager {
namespace {

// How a field behaves when its key (object form) or its element (array
// form) is missing: a required field is refused in both forms; a defaulted
// one takes its default in both; an optional one is absent in the object
// form but still needs its element in the array form.
enum class Presence { required, defaulted, optional };

// The kinds of member a record's fields point to: only those the record has.
// An alternative a record never holds is still compiled for it through the
// visits below, and g++ 12 at -O3 then reports a string stored into the
// smaller AppSettings as out of bounds.
template <class T>
struct MemberKinds;
template <>
struct MemberKinds<ServerConfig> {
    using type = std::variant<std::string ServerConfig::*, bool ServerConfig::*>;
};
template <>
struct MemberKinds<AppSettings> {
    using type = std::variant<bool AppSettings::*, std::optional<std::int64_t> AppSettings::*>;
};
template <class T>
using Member = typename MemberKinds<T>::type;

template <class T>
struct Field {
    std::string_view key;
    Presence presence;
    Member<T> member;
};

template <class T>
struct Shape {
    std::string_view expecting;              // named in type faults
    std::string_view expecting_with_length;  // named in length faults
    std::span<const Field<T>> fields;

    std::size_t index_of(std::string_view key) const {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].key == key) return i;
        }
        return fields.size();
    }
};

const std::array<Field<ServerConfig>, 6> server_fields = {{
    {"id", Presence::required, &ServerConfig::id},
    {"name", Presence::required, &ServerConfig::name},
    {"path", Presence::required, &ServerConfig::path},
    {"config_path", Presence::defaulted, &ServerConfig::config_path},
    {"auto_start", Presence::defaulted, &ServerConfig::auto_start},
    {"verbose", Presence::defaulted, &ServerConfig::verbose},
}};
const Shape<ServerConfig> server_shape{"struct ServerConfig", "struct ServerConfig with 6 elements", server_fields};

const std::array<Field<AppSettings>, 3> settings_fields = {{
    {"autostart", Presence::required, &AppSettings::autostart},
    {"startHidden", Presence::required, &AppSettings::start_hidden},
    {"lastModified", Presence::optional, &AppSettings::last_modified},
}};
const Shape<AppSettings> settings_shape{"struct AppSettings", "struct AppSettings with 3 elements", settings_fields};

std::string invalid_length(std::size_t length, std::string_view expected) {
    return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string invalid_type(const nlohmann::json& found, std::string_view expected) {
    return "invalid type: " + json::describe(found) + ", expected " + std::string(expected);
}

template <class... F>
struct overloaded : F... {
    using F::operator()...;
};
// Clang 14 does not deduce an aggregate's template arguments by itself.
template <class... F>
overloaded(F...) -> overloaded<F...>;

// ---- from text -------------------------------------------------------------

template <class T>
bool read_field(json::Reader& reader, const Field<T>& field, T& record) {
    return std::visit(overloaded{
                          [&](std::string T::*m) { return reader.read_string(record.*m); },
                          [&](bool T::*m) { return reader.read_bool(record.*m); },
                          [&](std::optional<std::int64_t> T::*m) { return reader.read_optional_int64(record.*m); },
                      },
                      field.member);
}

template <class T>
bool read_record(json::Reader& reader, const Shape<T>& shape, T& record) {
    const auto& fields = shape.fields;
    const auto as_array = [&] {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            bool present = false;
            if (!reader.next_element(present)) return false;
            if (present) {
                if (!read_field(reader, fields[i], record)) return false;
            } else if (fields[i].presence != Presence::defaulted) {
                return reader.fail(invalid_length(i, shape.expecting_with_length));
            }
        }
        return true;  // elements beyond the fields fail at the closing bracket
    };
    const auto as_object = [&] {
        std::vector<bool> seen(fields.size(), false);
        for (;;) {
            std::optional<std::string> key;
            if (!reader.next_key(key)) return false;
            if (!key) break;
            const std::size_t i = shape.index_of(*key);
            if (i == fields.size()) {
                if (!reader.member_colon() || !reader.skip_value()) return false;
                continue;
            }
            if (seen[i]) return reader.fail("duplicate field `" + *key + "`");
            if (!reader.member_colon() || !read_field(reader, fields[i], record)) return false;
            seen[i] = true;
        }
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (!seen[i] && fields[i].presence == Presence::required) {
                return reader.fail("missing field `" + std::string(fields[i].key) + "`");
            }
        }
        return true;
    };
    return reader.read_compound(shape.expecting, as_array, as_object);
}

template <class T>
Result<T> parse_record(std::string_view text, const Shape<T>& shape) {
    json::Reader reader(text);
    T record;
    if (!read_record(reader, shape, record) || !reader.finish()) return Error(reader.fault_text());
    return record;
}

// ---- from a value ----------------------------------------------------------

// Stores the value in the record's field when it fits.
template <class T>
Status take_field(const nlohmann::json& value, const Field<T>& field, T& record) {
    return std::visit(
        overloaded{
            [&](std::string T::*m) -> Status {
                if (!value.is_string()) return Error(invalid_type(value, "a string"));
                record.*m = value.get<std::string>();
                return success();
            },
            [&](bool T::*m) -> Status {
                if (!value.is_boolean()) return Error(invalid_type(value, "a boolean"));
                record.*m = value.get<bool>();
                return success();
            },
            [&](std::optional<std::int64_t> T::*m) -> Status {
                if (value.is_null()) {
                    record.*m = std::nullopt;
                } else if (value.is_number_unsigned()) {
                    const auto u = value.get<std::uint64_t>();
                    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                        return Error("invalid value: " + json::describe(value) + ", expected i64");
                    }
                    record.*m = static_cast<std::int64_t>(u);
                } else if (value.is_number_integer()) {
                    record.*m = value.get<std::int64_t>();
                } else {
                    return Error(invalid_type(value, "i64"));
                }
                return success();
            },
        },
        field.member);
}

template <class T>
Result<T> record_from_value(const nlohmann::json& value, const Shape<T>& shape) {
    const auto& fields = shape.fields;
    T record;
    if (value.is_array()) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i < value.size()) {
                if (auto taken = take_field(value[i], fields[i], record); !taken) return std::move(taken).error();
            } else if (fields[i].presence != Presence::defaulted) {
                return Error(invalid_length(i, shape.expecting_with_length));
            }
        }
        if (value.size() > fields.size()) return Error(invalid_length(value.size(), "fewer elements in array"));
        return record;
    }
    if (value.is_object()) {
        // A value's keys are unique and come in byte order.
        std::vector<bool> seen(fields.size(), false);
        for (const auto& [key, member] : value.items()) {
            const std::size_t i = shape.index_of(key);
            if (i == fields.size()) continue;
            if (auto taken = take_field(member, fields[i], record); !taken) return std::move(taken).error();
            seen[i] = true;
        }
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (!seen[i] && fields[i].presence == Presence::required) {
                return Error("missing field `" + std::string(fields[i].key) + "`");
            }
        }
        return record;
    }
    return Error(invalid_type(value, shape.expecting));
}

// ---- writing ---------------------------------------------------------------

nlohmann::ordered_json ordered(const ServerConfig& server) {
    nlohmann::ordered_json out;
    out["id"] = server.id;
    out["name"] = server.name;
    out["path"] = server.path;
    out["config_path"] = server.config_path;
    out["auto_start"] = server.auto_start;
    out["verbose"] = server.verbose;
    return out;
}

nlohmann::ordered_json ordered(const AppSettings& settings) {
    nlohmann::ordered_json out;
    out["autostart"] = settings.autostart;
    out["startHidden"] = settings.start_hidden;
    if (settings.last_modified) out["lastModified"] = *settings.last_modified;
    return out;
}

}  // namespace

Result<std::vector<ServerConfig>> parse_server_list(std::string_view text) {
    json::Reader reader(text);
    std::vector<ServerConfig> servers;
    const bool ok = reader.read_array("a sequence",
                                      [&] {
                                          for (;;) {
                                              bool present = false;
                                              if (!reader.next_element(present)) return false;
                                              if (!present) return true;
                                              ServerConfig server;
                                              if (!read_record(reader, server_shape, server)) return false;
                                              servers.push_back(std::move(server));
                                          }
                                      }) &&
                    reader.finish();
    if (!ok) return Error(reader.fault_text());
    return servers;
}

Result<ServerConfig> parse_server_config(std::string_view text) { return parse_record(text, server_shape); }

Result<AppSettings> parse_app_settings(std::string_view text) { return parse_record(text, settings_shape); }

Result<ServerConfig> parse_server_config_value(const nlohmann::json& value) {
    return record_from_value(value, server_shape);
}

Result<AppSettings> parse_app_settings_value(const nlohmann::json& value) {
    return record_from_value(value, settings_shape);
}

std::string write_server_list(const std::vector<ServerConfig>& servers) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& server : servers) list.push_back(ordered(server));
    return json::write_pretty(list);
}

std::string write_app_settings(const AppSettings& settings) { return json::write_pretty(ordered(settings)); }

std::string app_settings_to_json(const AppSettings& settings) { return json::write_compact(ordered(settings)); }

nlohmann::ordered_json app_settings_to_value(const AppSettings& settings) { return ordered(settings); }

nlohmann::json server_config_to_value(const ServerConfig& server) {
    return {{"id", server.id},
            {"name", server.name},
            {"path", server.path},
            {"config_path", server.config_path},
            {"auto_start", server.auto_start},
            {"verbose", server.verbose}};
}

const ServerConfig* find_server(const std::vector<ServerConfig>& servers, std::string_view id) {
    for (const auto& server : servers) {
        if (server.id == id) return &server;
    }
    return nullptr;
}

}  // namespace tessel::manager
