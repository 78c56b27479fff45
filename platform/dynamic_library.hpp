#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tessel::platform {

// The file name of a dynamic library called `name` on this platform
// ("example" gives "example.so").
std::string dynamic_library_file_name(std::string_view name);

// A dynamic library loaded into the process, released when the object goes
// away. The loader counts references, so one file may be held by several
// objects (on several threads) at once.
class DynamicLibrary {
public:
    // Loads the file at an absolute path; the loader's own search path is
    // never used, so no other library can stand in for it. All of its
    // symbols are bound at once and none of them joins the process's global
    // scope. The error carries the loader's text.
    static Result<DynamicLibrary> load(const std::filesystem::path& file);

    DynamicLibrary(DynamicLibrary&& other) noexcept;
    DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;
    ~DynamicLibrary();

    // The address of the function that this library itself defines and
    // exports under `name`, or null. Names that only the libraries it
    // depends on define (the C library's, say) and exported data do not
    // count: a caller that takes the name from outside must not reach them.
    void* find_function(const std::string& name) const;

    // Releases the library now (also done by the destructor).
    void release();

private:
    explicit DynamicLibrary(void* handle) : handle_(handle) {}
    void* handle_ = nullptr;
};

}  // namespace tessel::platform
