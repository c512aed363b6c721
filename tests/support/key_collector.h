// The keys a test's input code sends on: a key sink for input_set_key_sink
// that keeps every key word, and take_keys() that hands them over and
// empties the list.  The sink may be called from the input threads.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace key_collector {
inline std::mutex lock;
inline std::vector<uint32_t> keys;
} // namespace key_collector

inline void collect(uint32_t key)
{
    std::lock_guard<std::mutex> g(key_collector::lock);
    key_collector::keys.push_back(key);
}

inline std::vector<uint32_t> take_keys()
{
    std::lock_guard<std::mutex> g(key_collector::lock);
    std::vector<uint32_t> k;
    k.swap(key_collector::keys);
    return k;
}
