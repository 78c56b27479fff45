#pragma once

// A thread-safe, size-bounded least-recently-used cache of shared values.
// The lock is held only to look up, link or unlink entries: nodes are built
// before it is taken and evicted ones are freed after it is released.

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quarlet {

template <class Value>
class LruCache {
public:
    using Pointer = std::shared_ptr<const Value>;

    explicit LruCache(std::size_t capacity_bytes) : capacity_(capacity_bytes) {}
    LruCache(const LruCache&) = delete;
    LruCache& operator=(const LruCache&) = delete;

    Pointer find(const std::string& key) {
        const std::lock_guard lock(mutex_);
        const auto it = index_.find(key);
        if (it == index_.end()) return nullptr;
        order_.splice(order_.begin(), order_, it->second);
        return it->second->value;
    }

    enum class OnExisting { keep, replace };

    // Stores `value`, which costs `cost` bytes, and returns what the cache now
    // holds under `key`: with `keep`, an entry stored first by another thread
    // wins. A value that cannot be stored is returned as it is.
    Pointer insert(const std::string& key, Pointer value, std::size_t cost, OnExisting on_existing = OnExisting::keep) {
        if (!value || cost > capacity_) return value;
        try {
            std::list<Entry> node;
            node.push_back(Entry{key, value, cost});
            std::list<Entry> evicted;  // destroyed after the lock is released
            const std::lock_guard lock(mutex_);
            if (const auto it = index_.find(key); it != index_.end()) {
                if (on_existing == OnExisting::keep) {
                    order_.splice(order_.begin(), order_, it->second);
                    return it->second->value;
                }
                used_ -= it->second->cost;
                evicted.splice(evicted.begin(), order_, it->second);
                index_.erase(it);
            }
            index_.emplace(node.front().key, node.begin());
            order_.splice(order_.begin(), node);
            used_ += cost;
            while (used_ > capacity_ && !order_.empty()) {
                const auto last = std::prev(order_.end());
                index_.erase(last->key);
                used_ -= last->cost;
                evicted.splice(evicted.begin(), order_, last);
            }
            return value;
        } catch (const std::bad_alloc&) {
            return value;
        }
    }

    std::size_t size_bytes() const {
        const std::lock_guard lock(mutex_);
        return used_;
    }

    std::size_t entry_count() const {
        const std::lock_guard lock(mutex_);
        return order_.size();
    }

private:
    struct Entry {
        std::string key;
        Pointer value;
        std::size_t cost;
    };
    const std::size_t capacity_;
    std::size_t used_ = 0;
    mutable std::mutex mutex_;
    std::list<Entry> order_;  // most recent first
    std::unordered_map<std::string_view, typename std::list<Entry>::iterator> index_;
};

}  // namespace quarlet
