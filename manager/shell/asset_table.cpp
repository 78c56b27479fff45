#include "asset_table.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace tessel::shell {

const AssetEntry* AssetTable::find(std::string_view key) const {
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                                     [](const AssetEntry& entry, std::string_view k) { return entry.key < k; });
    if (it == entries_.end() || it->key != key) return nullptr;
    return &*it;
}

std::optional<std::string> AssetTable::get(std::string_view key) const {
    const AssetEntry* entry = find(key);
    if (entry == nullptr) return std::nullopt;
    if (encoding_ == AssetEncoding::identity) return std::string(entry->stored);
    std::string plain(entry->plain_size, '\0');
    std::size_t size = plain.size();
    // A whole stream into a buffer of the recorded size: a stream that
    // needs more, less or is damaged counts as missing.
    const auto result = BrotliDecoderDecompress(entry->stored.size(), reinterpret_cast<const uint8_t*>(entry->stored.data()),
                                                &size, reinterpret_cast<uint8_t*>(plain.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != entry->plain_size) return std::nullopt;
    return plain;
}

}  // namespace tessel::shell
