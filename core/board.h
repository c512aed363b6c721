// board: the global environment of the process.  main zeroes it first; it
// holds every worker's environment record, the error texts, the log ring and,
// as its last member, the live ParamBlock every thread gets as its settings.
#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdint>

#include "core/env.h"
#include "core/log.h"
#include "core/param_block.h"

#define BOARD_MODEL_NUMBER 8126
#define BOARD_BUILD_NUMBER 2014
#define BOARD_THREAD_COUNT 19
#define BOARD_RENDEZVOUS_COUNT (BOARD_THREAD_COUNT + 1)
#define BOARD_MAX_CPU_CLOCKS 48

struct LogRing {
    pthread_mutex_t lock;
    // Changed only under the lock; atomic so that the position readers may
    // look without it.
    std::atomic<uint32_t> output_head;  // write position
    std::atomic<uint32_t> output_tail;  // oldest byte, also the consuming reader's position
    char text[LOG_RING_SIZE];
};

struct ThreadCpuClock {
    clockid_t clock;
    const char *name;
    int64_t last_ns;
};

struct Board {
    const char *name;          // "main"
    pthread_t main_tid;

    // Worker thread ids, in the order of creation.
    pthread_t tid[BOARD_THREAD_COUNT];
    const char *tid_name[BOARD_THREAD_COUNT];
    std::atomic<int> threads_started;

    CaptureEnv capture;
    VideoEnv video[2];
    DisplayEnv display;
    OverlayEnv overlay;
    HttpdEnv httpd;
    AudioEnv audio[4];
    SoundEnv sound;
    PlaybackEnv playback;
    GpioEnv gpio;
    OutputEnv output;
    RtpEnv rtp;
    UdpEnv udp[2];
    RtmpEnv rtmp[3];
    RecordEnv record[2];
    SerialEnv serial;

    int startup_failed;
    char last_error[160];
    char breadcrumb[80];
    LogRing log;

    uint8_t board_info[16];    // flash 0x1FFF0: model word, 2 reserved, serial
    uint32_t bootloader_version;
    uint32_t serial_number;
    int32_t firmware_time;
    Cpu_Handle hCpu;
    std::atomic<int> soundThreadCrashes;
    ThreadCpuClock cpu_clocks[BOARD_MAX_CPU_CLOCKS];
    std::atomic<int> num_cpu_clocks;
    struct timespec cpu_shares_stamp;

    ParamBlock params;         // the live settings: always last
};

extern Board board;

// Zeroes board (and initialises its ring mutex).  Called first by main.
void board_reset(void);
