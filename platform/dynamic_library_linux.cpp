#include "platform/dynamic_library.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <utility>

namespace tessel::platform {
namespace {

std::string loader_error(std::string_view fallback) {
    // dlerror's text is per thread, so concurrent loads do not mix them up.
    const char* text = ::dlerror();
    return text != nullptr ? std::string(text) : std::string(fallback);
}

}  // namespace

std::string dynamic_library_file_name(std::string_view name) { return std::string(name) + ".so"; }

Result<DynamicLibrary> DynamicLibrary::load(const std::filesystem::path& file) {
    // A name without a slash would be looked up along the loader's search
    // path; an absolute path is taken as it is.
    if (!file.is_absolute()) return Error("not an absolute path: " + file.string());
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return Error(loader_error("cannot load " + file.string()));
    return DynamicLibrary(handle);
}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
    if (this != &other) {
        release();
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

DynamicLibrary::~DynamicLibrary() { release(); }

void DynamicLibrary::release() {
    if (handle_ != nullptr) ::dlclose(std::exchange(handle_, nullptr));
}

void* DynamicLibrary::find_function(const std::string& name) const {
    if (handle_ == nullptr) return nullptr;
    // dlsym on a handle also searches the library's dependencies.
    void* address = ::dlsym(handle_, name.c_str());
    if (address == nullptr) return nullptr;

    link_map* own = nullptr;
    if (::dlinfo(handle_, RTLD_DI_LINKMAP, &own) != 0 || own == nullptr) return nullptr;
    Dl_info info{};
    void* defining = nullptr;
    if (::dladdr1(address, &info, &defining, RTLD_DL_LINKMAP) == 0 || defining != own) return nullptr;
    void* entry = nullptr;
    if (::dladdr1(address, &info, &entry, RTLD_DL_SYMENT) == 0 || entry == nullptr) return nullptr;
    const auto* symbol = static_cast<const ElfW(Sym)*>(entry);
    // The type bits are the same in both ELF classes.
    const bool function = ELF64_ST_TYPE(symbol->st_info) == STT_FUNC;
    return function && info.dli_saddr == address ? address : nullptr;
}

}  // namespace tessel::platform
