// The table of calls up the library order, and its callers' side.
#include "core/uplinks.h"

#include <atomic>
#include <type_traits>
#include <utility>

namespace {

std::atomic<const Uplinks *> g_links{nullptr};

// The entry, or NULL when there is no table or no entry.
template <typename F> F link(F Uplinks::*member)
{
    const Uplinks *t = g_links.load(std::memory_order_acquire);
    return t ? t->*member : nullptr;
}

// Calls the entry, or gives the fallback when there is none.
template <typename R, typename... P, typename... A>
R call_or(R (*Uplinks::*member)(P...), std::type_identity_t<R> fallback, A... args)
{
    auto f = link(member);
    return f ? f(args...) : fallback;
}

template <typename... P, typename... A> void call(void (*Uplinks::*member)(P...), A... args)
{
    if (auto f = link(member))
        f(args...);
}

} // namespace

void uplinks_register(const Uplinks *links) { g_links.store(links, std::memory_order_release); }

int uplink_ui_is_started(void)
{
    return call_or(&Uplinks::ui_is_started, 0);
}

int uplink_overlay_send_message(OverlayMessage *message)
{
    return call_or(&Uplinks::overlay_send_message, -1, message);
}

