#pragma once

// What the fuzz targets share: a property check that reports where sanitizer
// reports go (so it shows even when libFuzzer keeps the target's own output
// away, -close_fd_mask), and then ends the run as a crash does, so that
// libFuzzer keeps the input.

#include <sanitizer/common_interface_defs.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tessel::fuzz {

[[noreturn]] inline void property_failed(const char* property, const char* file, int line) {
    char text[1024];
    std::snprintf(text, sizeof text, "property failed: %s (%s:%d)", property, file, line);
    __sanitizer_report_error_summary(text);
    std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The input cut at its first occurrences of `separator`: the part before it,
// and the rest moved behind it (empty when there is none).
inline std::string_view take_until(std::string_view& rest, char separator) {
    const auto at = rest.find(separator);
    const std::string_view part = rest.substr(0, at);
    rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + 1);
    return part;
}

}  // namespace tessel::fuzz

#define FUZZ_CHECK(condition) \
    ((condition) ? static_cast<void>(0) : ::tessel::fuzz::property_failed(#condition, __FILE__, __LINE__))
