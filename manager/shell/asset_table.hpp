#pragma once

// A table of files compiled into the program. The build generates one for
// the front-end's pages (every file brotli-compressed), one for the shell's
// own pictures and one for the script it injects into its pages (both
// stored as they are); see tools/pack_assets.cpp.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessel::shell {

struct AssetEntry {
    std::string_view key;     // "/" + the file's path in its folder, "/" between folders
    std::string_view stored;  // the bytes as compiled in
    std::size_t plain_size;   // the file's own size
};

enum class AssetEncoding { brotli, identity };

class AssetTable {
public:
    // The entries sorted by key, byte by byte (the generator sorts them).
    constexpr AssetTable(std::span<const AssetEntry> entries, std::span<const std::string_view> script_hash_sources,
                         AssetEncoding encoding)
        : entries_(entries), script_hash_sources_(script_hash_sources), encoding_(encoding) {}

    // The plain bytes of the entry with exactly this key, decompressed afresh
    // into a new buffer on every call; nullopt for a key that is not in the
    // table or a stream that does not decompress to the recorded size.
    std::optional<std::string> get(std::string_view key) const;
    const AssetEntry* find(std::string_view key) const;

    std::span<const AssetEntry> entries() const { return entries_; }
    // "'sha256-<base64>'" of every script of the table: carried for a content
    // security policy, which the application does not set.
    std::span<const std::string_view> script_hash_sources() const { return script_hash_sources_; }

private:
    std::span<const AssetEntry> entries_;
    std::span<const std::string_view> script_hash_sources_;
    AssetEncoding encoding_;
};

// The tables the build generates.
const AssetTable& frontend_assets();
const AssetTable& shell_pictures();
const AssetTable& shell_scripts();

}  // namespace tessel::shell
