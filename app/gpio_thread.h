// The "gpio" thread: a 10 ms housekeeping loop that polls the keypad, the
// USB input devices and the encoder counts, watches the video-lock and
// MAC-reset inputs, blinks the status LED and kicks the watchdog.
#pragma once

#include <cstdint>

struct ParamBlock;

// The video-lock alarm: a change to locked starts a countdown of threshold
// rounds; the round in which it reaches zero raises one event.  A threshold
// of 0 never raises one.
struct VlockAlarm {
    int level;      // remembered lock level
    int countdown;  // rounds left, 0 when none runs
};
// One round; 1 when this round raises the event.
int vlock_alarm_step(VlockAlarm *a, int locked, int threshold);

// Rounds run so far.
uint32_t gpio_round_count(void);
// Called at the end of every round (benchmarks, tests); NULL removes it.
void gpio_set_round_hook(void (*hook)(void));
// The deepest the alarm fifo may get; events beyond it are dropped, since
// nothing reads the fifo and a put must never block the loop.
#define GPIO_ALARM_FIFO_MAX 64
