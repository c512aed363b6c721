// Key words of the local input devices: see input_keys.h.

#include "ui/input_keys.h"

#include <atomic>

#include "ui/ui.h"

namespace {
// Null sends keys to post_key_event and clicks to ui_post_click. Once a sink is set, every key and
// every click goes to it, and clicks lose their position.
std::atomic<void (*)(uint32_t)> key_sink{nullptr};
}

void input_post_key(uint32_t key)
{
    if (auto sink = key_sink.load())
        sink(key);
    else
        post_key_event(key);
}

void input_post_click(int x, int y)
{
    if (auto sink = key_sink.load())
        sink(0x28000000u); // DVR_KEY_MOUSE_EVENT
    else
        ui_post_click(x, y);
}

void input_set_key_sink(void (*sink)(uint32_t key)) { key_sink.store(sink); }
