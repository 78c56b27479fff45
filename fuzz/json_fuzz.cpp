// The strict JSON reader and the manager's records read from it: whatever
// reads, written and read again, is the same value, and written again is the
// same text.

#include <cstdint>
#include <string>

#include "common/json_reader.hpp"
#include "common/json_writer.hpp"
#include "fuzz_check.hpp"
#include "records.hpp"

namespace {

using namespace tessel;

// Text the reader refuses is no finding and ends the check here. For accepted text, the compact
// form is the reference that both later writings are held to.
void check_generic_value(std::string_view text) {
    const auto value = json::parse(text);
    if (!value) return;
    const std::string compact = json::write_compact(*value);
    const auto again = json::parse(compact);
    // A failed check aborts, so the lines below dereference a result only once it is known to hold
    // a value.
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(*again == *value);
    // Equal values alone would not show that the writer repeats itself, so the texts are compared
    // too.
    FUZZ_CHECK(json::write_compact(*again) == compact);
    // The pretty text is read back and rewritten compactly, which leaves its layout out of the
    // comparison.
    const auto pretty = json::parse(json::write_pretty(*value));
    FUZZ_CHECK(pretty.ok() && json::write_compact(*pretty) == compact);
}

// The three readers try the same text independently, so one input may pass several of these blocks
// or none.
void check_records(std::string_view text) {
    if (const auto list = manager::parse_server_list(text)) {
        const std::string written = manager::write_server_list(*list);
        const auto again = manager::parse_server_list(written);
        FUZZ_CHECK(again.ok() && *again == *list);
        FUZZ_CHECK(manager::write_server_list(*again) == written);
        for (const auto& server : *list) {
            // This round trip goes through a JSON value without any text, so it tests the
            // conversion apart from the writer.
            const auto from_value = manager::parse_server_config_value(manager::server_config_to_value(server));
            FUZZ_CHECK(from_value.ok() && *from_value == server);
        }
    }
    if (const auto server = manager::parse_server_config(text)) {
        const auto again = manager::parse_server_list(manager::write_server_list({*server}));
        // The size is checked before front(), which is undefined on an empty list.
        FUZZ_CHECK(again.ok() && again->size() == 1 && again->front() == *server);
    }
    if (const auto settings = manager::parse_app_settings(text)) {
        const auto from_file = manager::parse_app_settings(manager::write_app_settings(*settings));
        FUZZ_CHECK(from_file.ok() && *from_file == *settings);
        // The second text form must satisfy the same parser as the first.
        const auto from_answer = manager::parse_app_settings(manager::app_settings_to_json(*settings));
        FUZZ_CHECK(from_answer.ok() && *from_answer == *settings);
        const nlohmann::json value = manager::app_settings_to_value(*settings);
        const auto from_value = manager::parse_app_settings_value(value);
        FUZZ_CHECK(from_value.ok() && *from_value == *settings);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = tessel::fuzz::as_text(data, size);
    check_generic_value(text);
    check_records(text);
    return 0;
}
