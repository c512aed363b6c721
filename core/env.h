// The environment records of the worker threads.  Every record begins with
// the thread's name, the settings pointer and the two rendezvous handles
// (WORKER_ENV_HEAD) so that a worker's start and end look the same in every
// thread; the rest belongs to the worker's own module, which adds its fields
// here.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/param_block.h"
#include "platform/dmai.h"

#define WORKER_ENV_HEAD                                                    \
    const char *name;                                                      \
    ParamBlock *params;                                                    \
    Rendezvous_Handle hRendezvousInit;                                     \
    Rendezvous_Handle hRendezvousCleanup

struct WorkerEnvHead {
    WORKER_ENV_HEAD;
};

struct DisplayEnv;

struct VideoEnv {
    WORKER_ENV_HEAD;
    int index;                 // 0 "videoA", 1 "videoB"
    const char *engineName;    // "encode"
    Fifo_Handle hInFifo;       // pictures from capture
    Fifo_Handle hOutFifo;      // free buffers back to capture
    std::atomic<uint8_t> paused; // while set, encoded frames are dropped
    // Requests to the running encoder, read once per picture.
    std::atomic<uint8_t> snapshotRequest; // a JPEG still of the next picture
    std::atomic<uint8_t> bitrateChanged;  // Video[n].BitRate changed
    std::atomic<uint8_t> codecReset;      // a fresh codec instance at the next start
    std::atomic<uint32_t> keyframeRequests; // counts asks for an IDR (video_request_keyframe)
    std::atomic<uint8_t> settingsChanged; // Video[n] may have changed: compare and follow
    std::atomic<uint8_t> encoding;        // in its encoder loop: missed pictures count
    std::atomic<uint32_t> missedPictures; // due by the divisor while encoding, but no free buffer (capture)
};

struct CaptureEnv {
    WORKER_ENV_HEAD;
    VideoEnv *video[2];
    DisplayEnv *display;
};

struct DisplayEnv {
    WORKER_ENV_HEAD;
    Fifo_Handle hCaptureInFifo;  // pictures from capture
    Fifo_Handle hCaptureOutFifo; // free buffers back to capture
    Fifo_Handle hInFifo;
    Fifo_Handle hOutFifo;
    std::atomic<int> mode;       // 0 idle, 1 pass-through, 2 colour bars, 3 flash, 4 output stream
    std::atomic<int> standard;
};

struct OverlayEnv {
    WORKER_ENV_HEAD;
    Fifo_Handle hInFifo;
    Fifo_Handle hOutFifo;
    DisplayEnv *display;
};

struct HttpdEnv {
    WORKER_ENV_HEAD;
};

struct AudioEnv {
    const char *name;          // "audioA" .. "audioD"
    ParamBlock *params;
    const char *engineName;
    int sampleRate;            // 48000
    int bytesPerSecond;        // 192000
    int channels;              // 2
    Fifo_Handle hFifo[4];
    int numFifos;
};

struct PlaybackEnv {
    WORKER_ENV_HEAD;
    const char *engineName;
    Fifo_Handle hInFifo;
    Fifo_Handle hOutFifo;
    Pause_Handle hPause;
    std::atomic<uint8_t> audioPassthru;
    // How the file playback thread's AAC records are framed: 1 ADTS (audio
    // of MPEG-TS files), 0 raw frames (audio of MP4 files).
    std::atomic<uint8_t> audioAdts;
};

struct SoundEnv {
    WORKER_ENV_HEAD;
    const char *engineName;
    AudioEnv *audio[4];
    PlaybackEnv *playback;
};

struct GpioEnv {
    WORKER_ENV_HEAD;
    Fifo_Handle hAlarmFifo;
};

struct OutputEnv {
    WORKER_ENV_HEAD;
    Pause_Handle hPause;
    DisplayEnv *display;
    PlaybackEnv *playback;
};

struct RtpEnv {
    WORKER_ENV_HEAD;
    AudioEnv *audio[3];
    VideoEnv *video[2];
};

struct UdpEnv {
    WORKER_ENV_HEAD;
    int index;
};

struct RtmpEnv {
    WORKER_ENV_HEAD;
    int index;                 // 0, 1; 2 is the listener
    std::atomic<int> listenSocket; // listener only; -1 when closed
};

struct RecordEnv {
    WORKER_ENV_HEAD;
    int runStateId;            // 13 record, 14 snapshot
};

struct SerialEnv {
    WORKER_ENV_HEAD;
};
