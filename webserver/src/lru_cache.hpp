#pragma once

// A thread-safe, size-bounded least-recently-used cache of shared values.
// The lock is held only to look up, insert or evict, never while a value is
// being built.

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quarlet {

template <class Value>
class LruCache {
public:
    explicit LruCache(std::size_t capacity_bytes) : capacity_(capacity_bytes) {}

    std::shared_ptr<const Value> find(const std::string& key) {
        std::lock_guard lock(mutex_);
        const auto it = index_.find(key);
        if (it == index_.end()) return nullptr;
        order_.splice(order_.begin(), order_, it->second);
        return it->second->value;
    }

    // Stores a value of `cost` bytes, evicting the least recently used ones.
    void insert(const std::string& key, std::shared_ptr<const Value> value, std::size_t cost) {
        if (cost > capacity_) return;
        std::lock_guard lock(mutex_);
        if (const auto it = index_.find(key); it != index_.end()) {
            used_ -= it->second->cost;
            order_.erase(it->second);
            index_.erase(it);
        }
        order_.push_front(Entry{key, std::move(value), cost});
        index_[key] = order_.begin();
        used_ += cost;
        while (used_ > capacity_ && !order_.empty()) {
            used_ -= order_.back().cost;
            index_.erase(order_.back().key);
            order_.pop_back();
        }
    }

    void erase(const std::string& key) {
        std::lock_guard lock(mutex_);
        if (const auto it = index_.find(key); it != index_.end()) {
            used_ -= it->second->cost;
            order_.erase(it->second);
            index_.erase(it);
        }
    }

private:
    struct Entry {
        std::string key;
        std::shared_ptr<const Value> value;
        std::size_t cost;
    };
    std::size_t capacity_;
    std::size_t used_ = 0;
    std::mutex mutex_;
    std::list<Entry> order_;
    std::unordered_map<std::string, typename std::list<Entry>::iterator> index_;
};

}  // namespace quarlet
