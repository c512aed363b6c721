// The gpio thread: see gpio_thread.h.

#include "app/gpio_thread.h"

#include <time.h>

#include <atomic>

#include "core/board.h"
#include "core/board_io.h"
#include "core/gpio.h"
#include "core/log.h"
#include "core/params.h"
#include "ui/ui.h"
#include "core/process.h"
#include "core/quit.h"
#include "core/workers.h"
#include "ui/keyboard.h"
#include "ui/keypad.h"

namespace {

// Completed rounds; atomic because gpio_round_count reads it from other threads while the loop
// runs.
std::atomic<uint32_t> rounds{0};
std::atomic<void (*)(void)> round_hook{nullptr};

void timespec_add_ms(struct timespec *t, long ms)
{
    // Carries whole seconds out of tv_nsec, and the loop lets ms exceed 1000. For example, tv_nsec
    // 950000000 plus 100 ms gives 1050000000, which leaves 50000000 and one more second.
    t->tv_nsec += ms * 1000000L;
    while (t->tv_nsec >= 1000000000L) {
        t->tv_nsec -= 1000000000L;
        t->tv_sec++;
    }
}

bool timespec_before(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Sleeps to the deadline, then moves it one period on.  A loop that fell a
// whole period behind starts again from now instead of running rounds back
// to back to catch up.
void sleep_until_next(struct timespec *deadline, long ms)
{
    timespec_add_ms(deadline, ms);
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // With a 10 ms period, the deadline first moves to 100 ms. At now 105 the round is late but
    // 110 is not, so it returns without sleeping and keeps the schedule. At now 125, 110 has
    // passed too, so the deadline restarts from now.
    if (timespec_before(*deadline, now)) {
        struct timespec late = *deadline;
        timespec_add_ms(&late, ms);
        if (timespec_before(late, now))
            *deadline = now;
        return;
    }
    // The deadline is absolute, so a sleep cut short by a signal resumes to the same instant.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, deadline, nullptr) != 0) {
    }
}

bool running(void) { return get_quit_code() == QUIT_RUN && !quit_shutdown_begun(); }

} // namespace

// With threshold 3, the first locked round arms a countdown of 3. The next three rounds count 2,
// 1, 0, and the last of them returns 1. The countdown then stays at 0, so another event needs an
// unlocked round first. Negative thresholds act as 0.
int vlock_alarm_step(VlockAlarm *a, int locked, int threshold)
{
    if (!locked) {
        a->level = 0;
        a->countdown = 0;
        return 0;
    }
    if (!a->level) {
        a->level = 1;
        a->countdown = threshold > 0 ? threshold : 0;
        return 0;
    }
    if (a->countdown > 0 && --a->countdown == 0)
        return 1;
    return 0;
}

uint32_t gpio_round_count(void) { return rounds.load(); }

void gpio_set_round_hook(void (*hook)(void)) { round_hook.store(hook); }

void *gpioThrFxn(void *arg)
{
    GpioEnv *env = static_cast<GpioEnv *>(arg);
    ParamBlock *params = env->params;
    register_thread_cpuclock(env->name);
    keypad_init(params);
    myRendezvousInit(env->hRendezvousInit, env->name);

    VlockAlarm vlock = {0, 0};
    // Starts high, so a pin that is already high at start is not an edge; only a change from 0 to
    // 1 resets the MAC address.
    int mac_level = 1;
    uint32_t round = 0;
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    while (running()) {
        keypad_poll(params);
        keyboard_scan();

        if (__atomic_load_n(&params->VlockAlarmEnabled, __ATOMIC_RELAXED)) {
            int threshold = __atomic_load_n(&params->VlockThreshold, __ATOMIC_RELAXED);
            if (vlock_alarm_step(&vlock, read_video_lock(), threshold)) {
                log_printf("%s: video lock alarm\n", env->name);
                if (env->hAlarmFifo && Fifo_getNumEntries(env->hAlarmFifo) < GPIO_ALARM_FIFO_MAX)
                    Fifo_put(env->hAlarmFifo, (void *)1);
            }
        }

        int level = gpio_get_input(GPIO_PIN_MAC_RESET);
        if (level != mac_level) {
            mac_level = level;
            if (level) {
                log_printf("%s: MAC address reset\n", env->name);
                param_set_default_mac(params);
            }
        }

        // A blinking round takes 400 ms instead of 10 ms, so everything above is polled that much
        // less often while blinking.
        if (gpio_blink_enabled()) {
            gpio_set_output(GPIO_PIN_XLED, 1);
            sleep_until_next(&deadline, 300);
            gpio_set_output(GPIO_PIN_XLED, 0);
            sleep_until_next(&deadline, 100);
        } else {
            sleep_until_next(&deadline, 10);
        }

        watchdog_kick();
        // The encoders are polled from the third round on.
        if (++round >= 3)
            pic_poll_encoders();
        rounds.fetch_add(1);
        // The hook is loaded once, so a concurrent removal cannot leave a null pointer between the
        // test and the call.
        if (auto hook = round_hook.load())
            hook();
    }

    post_key_event(0);
    myRendezvousCleanup(env->hRendezvousCleanup, env->name);
    keypad_close();
    return nullptr;
}
