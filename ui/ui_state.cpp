// The listeners of the menu's state bits (ui/ui_state.h).
#include "ui/ui_state.h"

#include "core/listeners.h"

namespace {
ListenerSet<UiStateListener> listeners;
} // namespace

int ui_state_listen(UiStateListener fn) { return listeners.add(fn); }

void ui_state_unlisten(UiStateListener fn) { listeners.remove(fn); }

void ui_state_set(uint32_t value, uint32_t mask, const char *label)
{
    listeners.each([&](UiStateListener fn) { fn(value & mask, mask, label); });
}
