// What a test reads back from the log ring: how often a line (or any text)
// was logged since the last log_ring_reset.  Tests wait on it and count
// messages that must appear once, not in a loop.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"

// The ring's text, oldest line first.
inline std::string log_ring_text()
{
    std::vector<char> buf(LOG_RING_SIZE);
    size_t n = log_ring_copy(log_ring_tail(), buf.data(), log_ring_used());
    std::string s(buf.data(), n);
    // Bytes of the zero fill before a wrap are not text.
    s.erase(std::remove(s.begin(), s.end(), '\0'), s.end());
    return s;
}

inline int log_count(std::string_view needle)
{
    std::string text(LOG_RING_SIZE, '\0');
    text.resize(log_ring_copy(0, text.data(), text.size()));
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}
