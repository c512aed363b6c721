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

struct DisplayEnv;
struct PlaybackEnv;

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

// The display thread's record (media/display*).  Its input fifo carries
// FrameRecords from the capture thread and from the file playback thread;
// the display gives each back through the return fifo of the side its mode
// shows, so the five records it primes the input with move to whichever side
// is on screen.
struct DisplayEnv {
    WORKER_ENV_HEAD;
    Fifo_Handle hInFifo;         // pictures from capture and file playback
    Fifo_Handle hCaptureOutFifo; // records back to capture
    Fifo_Handle hOutFifo;        // records back to the file playback
    std::atomic<int> mode;       // 0 idle, 1 pass-through, 2 colour bars, 3 flash, 4 output stream
    std::atomic<int> standard;   // DisplayStandard: 5 NTSC, 6 PAL
    std::atomic<uint32_t> syncToAudio; // output stream pictures follow the sound output
    std::atomic<uint32_t> catchUp;     // without sync: drop a picture when a newer one waits
    std::atomic<int> colorSpace; // of the display buffers: ColorSpace_UYVY or ColorSpace_YUV420PSEMI
    std::atomic<int> error;      // -1 after a failure
    PlaybackEnv *playback;       // its fifos carry the test tone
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
    // The sample rate of the file being played (0: none): the output runs
    // at it while the file plays, and the user's Audio.SampleRate, which
    // the capture and the recordings use, stays as it is.  Set by the file
    // playback thread (an MP4 sound track's rate, and 0 at each file's start
    // and end) and by the sound playback thread (an ADTS header's rate).
    std::atomic<uint32_t> fileRate;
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

// The file playback thread's record (media/output*).
struct OutputEnv {
    WORKER_ENV_HEAD;
    Pause_Handle hPause;
    DisplayEnv *display;
    PlaybackEnv *playback;
    const char *engineName;             // "encode"
    std::atomic<int> error;             // -1 after a failure
    std::atomic<uint64_t> bytesDecoded;
    std::atomic<uint64_t> codecTimeUs;
    std::atomic<uint32_t> framesDecoded;
    std::atomic<uint32_t> audioPacing;  // drop AAC frames that run too far ahead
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
