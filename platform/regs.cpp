// Host register window: see regs.h.  Reads and writes of ordinary words are
// relaxed atomics so that threads may poke registers without a lock, as they
// do on the board.  Of the window's 4 MiB only the pages of the registers
// written cost memory (platform/zeroed.h).

#include "platform/regs.h"

#include <time.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "platform/board_devices.h"
#include "platform/zeroed.h"

namespace {

// Offsets are byte offsets, and a word's index is offset / 4, so offset 6 reads the same word as
// offset 4.
constexpr uint32_t kWords = REG_WINDOW_SIZE / 4;
// Accesses to this offset are served from the clock, not from memory.
constexpr uint32_t kTimerOffset = REG_TIMER_90KHZ - REG_WINDOW_BASE;

// Published with release once the window is allocated; null until regs_map has run.
std::atomic<uint32_t *> regs_words{nullptr};

std::atomic_ref<uint32_t> reg_word(uint32_t offset)
{
    // Views a plain array word atomically, so every access to that word must go through reg_word
    // to stay race-free.
    return std::atomic_ref<uint32_t>(regs_words.load(std::memory_order_relaxed)[offset / 4]);
}
std::once_flag regs_once;
// Added to the monotonic tick count; unsigned wrap makes an offset below the current count work
// modulo 2^32.
std::atomic<uint32_t> regs_timer_offset{0};
std::atomic<bool> regs_timer_frozen{false};
// The value reads return while frozen; also the value unfreezing resumes from.
std::atomic<uint32_t> regs_timer_frozen_value{0};

struct RegHook {
    uint32_t offset;
    regs_read_hook on_read;
    regs_write_hook on_write;
};
// Hooks beyond this count are dropped without notice.
constexpr int kMaxHooks = 64;
RegHook regs_hooks[kMaxHooks];
// Written with release only after the new slot is filled, so lock-free readers that load it with
// acquire see complete entries.
std::atomic<int> regs_num_hooks{0};
std::mutex regs_hook_lock;

uint32_t ticks_90khz(int64_t ns)
{
    // Seconds and the rest apart, as the counter of a timespec counts.
    int64_t sec = ns / 1000000000LL, rest = ns % 1000000000LL;
    if (rest < 0) {
        sec--;
        rest += 1000000000LL;
    }
    // rest x 9 / 100000 equals rest x 90000 / 10^9: 1.5 s gives 90000 + 45000 = 135000. Negative
    // times are floored first, so -1 ns gives 0xFFFFFFFF.
    return (uint32_t)((uint64_t)sec * 90000u + (uint64_t)rest * 9 / 100000);
}

uint32_t monotonic_90khz()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ticks_90khz((int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec);
}

// A linear scan over at most 64 hooks; it takes no lock.
const RegHook *find_hook(uint32_t offset)
{
    int n = regs_num_hooks.load(std::memory_order_acquire);
    for (int i = 0; i < n; i++)
        if (regs_hooks[i].offset == offset)
            return &regs_hooks[i];
    return nullptr;
}

} // namespace

int regs_map(void)
{
    // Allocates the window once for all threads and aborts if that fails; the board devices are
    // set up only after the pointer is published. Every call returns 0.
    std::call_once(regs_once, [] {
        void *p = zeroed_alloc((size_t)kWords * 4);
        if (!p)
            abort(); // as a failed allocation of the window would have
        regs_words.store(static_cast<uint32_t *>(p), std::memory_order_release);
        host_board_devices_init();
    });
    return 0;
}

bool regs_mapped(void) { return regs_words.load(std::memory_order_acquire) != nullptr; }

// Reads the clock afresh on each call, so two successive reads can differ even when no write
// occurs.
uint32_t regs_timer_read(void)
{
    if (regs_timer_frozen.load(std::memory_order_relaxed))
        return regs_timer_frozen_value.load(std::memory_order_relaxed);
    return monotonic_90khz() + regs_timer_offset.load(std::memory_order_relaxed);
}

// Converts a given monotonic time to the same counter, so a timestamp taken earlier lines up with
// regs_timer_read.
uint32_t regs_timer_at(int64_t monotonic_ns)
{
    if (regs_timer_frozen.load(std::memory_order_relaxed))
        return regs_timer_frozen_value.load(std::memory_order_relaxed);
    return ticks_90khz(monotonic_ns) + regs_timer_offset.load(std::memory_order_relaxed);
}

void regs_timer_set(uint32_t value)
{
    // Chosen so a read made now returns `value`: with 1000 ticks elapsed, setting 5000 stores an
    // offset of 4000.
    regs_timer_offset.store(value - monotonic_90khz(), std::memory_order_relaxed);
    // Also updating the held value makes a write to the timer show at once even while it is
    // frozen.
    regs_timer_frozen_value.store(value, std::memory_order_relaxed);
}

void regs_timer_freeze(bool frozen)
{
    // The current reading is captured before the flag is raised, so no read sees the flag set with
    // a stale held value.
    if (frozen)
        regs_timer_frozen_value.store(regs_timer_read(), std::memory_order_relaxed);
    else
        regs_timer_set(regs_timer_frozen_value.load(std::memory_order_relaxed));
    regs_timer_frozen.store(frozen, std::memory_order_relaxed);
}

uint32_t regs_read_word(uint32_t offset)
{
    regs_map();
    if (offset == kTimerOffset)
        return regs_timer_read();
    uint32_t v = reg_word(offset).load(std::memory_order_relaxed);
    // A read hook receives the stored word and returns what the caller sees; the stored word is
    // not changed.
    if (const RegHook *h = find_hook(offset); h && h->on_read)
        return h->on_read(offset, v);
    return v;
}

void regs_write_word(uint32_t offset, uint32_t value)
{
    regs_map();
    if (offset == kTimerOffset) {
        regs_timer_set(value);
        return;
    }
    // The word is stored before the hook runs, so a write hook that reads the register back sees
    // the new value.
    reg_word(offset).store(value, std::memory_order_relaxed);
    if (const RegHook *h = find_hook(offset); h && h->on_write)
        h->on_write(offset, value);
}

// Bypasses hooks and the timer special case, and returns the word as it was before the change.
uint32_t regs_fetch_or(uint32_t offset, uint32_t bits)
{
    regs_map();
    return reg_word(offset).fetch_or(bits, std::memory_order_relaxed);
}

uint32_t regs_fetch_and(uint32_t offset, uint32_t bits)
{
    regs_map();
    return reg_word(offset).fetch_and(bits, std::memory_order_relaxed);
}

void regs_hook(uint32_t offset, regs_read_hook on_read, regs_write_hook on_write)
{
    std::lock_guard<std::mutex> g(regs_hook_lock);
    int n = regs_num_hooks.load(std::memory_order_relaxed);
    // Registering an offset again replaces its callbacks in place, and does not use a second slot.
    for (int i = 0; i < n; i++)
        if (regs_hooks[i].offset == offset) {
            regs_hooks[i].on_read = on_read;
            regs_hooks[i].on_write = on_write;
            return;
        }
    if (n == kMaxHooks)
        return;
    // Null callbacks are allowed; reads and writes test each one before calling.
    regs_hooks[n] = {offset, on_read, on_write};
    regs_num_hooks.store(n + 1, std::memory_order_release);
}
