// The datagrams of the UDP stream senders, as pure functions: how a frame is
// cut for modes 0 (plain), 1 (2-byte frame counter) and 2 (16-byte header,
// a 44-byte video block in the first datagram), the audio datagram of mode
// 2 with its averaged PCM, the 90 kHz to wall-clock time of mode 2 and the
// resolution code.  Every field of mode 2 is little-endian.
//
// Used by the sender threads (udp_sender.cpp) and the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#define UDP_META_HEADER 16
#define UDP_META_VIDEO_BLOCK 44
#define UDP_META_AUDIO_BLOCK 28
#define UDP_AUDIO_SAMPLES 512          // averaged samples per audio datagram
#define UDP_AUDIO_AVERAGE 12           // input samples per averaged sample
#define UDP_AUDIO_DATAGRAM (UDP_META_HEADER + UDP_META_AUDIO_BLOCK + 2 * UDP_AUDIO_SAMPLES) // 1068
#define UDP_META_PAYLOAD 1472          // datagram size of mode 2
#define UDP_PCM_BLOCK 4096             // bytes of one PCM queue entry

enum UdpSenderMode { UDP_MODE_PLAIN = 0, UDP_MODE_COUNTER = 1, UDP_MODE_META = 2, UDP_MODE_MULTICAST = 3, UDP_MODE_TCP = 4 };

// Datagram size of modes 0 and 1: UDPPacketSize less the IP and UDP headers,
// or 1400 when that leaves nothing.
uint32_t udp_payload_size(uint32_t udp_packet_size);

// A wall-clock time base for 90 kHz stamps: seconds and the stamp at them.
struct UdpTimeBase {
    uint32_t seconds;
    uint32_t ticks;
};
// Seconds and microseconds (in steps of 10000) of a stamp; the base moves in
// whole seconds so that it stays within a second of the stamps it serves.
void udp_stamp_time(UdpTimeBase *base, uint32_t ticks, uint32_t *seconds, uint32_t *usec);

// What the video block of mode 2 carries besides the frame.
struct UdpVideoMeta {
    uint32_t counter;      // frame counter
    uint32_t seconds, usec;
    uint8_t resolution;    // udp_resolution_code
    uint8_t frame_rate;    // 25 or 30
};

// Cuts one frame into datagrams of at most `payload` bytes, headers
// included, and hands each over as a header (possibly empty) and a piece of
// the frame.  Returns the number of datagrams, or -1 when the payload is too
// small to carry any frame bytes in this mode.
typedef int (*UdpEmitFn)(void *arg, std::span<const uint8_t> header, std::span<const uint8_t> data);
int udp_frame_datagrams(int mode, std::span<const uint8_t> frame, uint32_t payload, const UdpVideoMeta &meta,
                        UdpEmitFn emit, void *arg);

// Averaged audio of mode 2: every 12 samples (both channels alike) become
// one, 512 of those one datagram.
struct UdpAudioAverager {
    int32_t sum = 0;
    int count = 0;
    int16_t samples[UDP_AUDIO_SAMPLES];
    int filled = 0;
    void clear() { sum = 0, count = 0, filled = 0; }
};
// Takes one PCM block (2048 signed 16-bit samples, little-endian) stamped
// `ticks`; every time 512 averaged samples are ready, `ready` gets the stamp
// of the sample pair that completed them.  -1 when the block is not 4096
// bytes (nothing taken), else 0, or the first negative result of `ready`.
typedef int (*UdpAudioReadyFn)(void *arg, const UdpAudioAverager &avg, uint32_t ticks);
int udp_audio_feed(UdpAudioAverager *avg, std::span<const uint8_t> block, uint32_t ticks, UdpAudioReadyFn ready,
                   void *arg);
// The 1068-byte audio datagram.
void udp_audio_datagram(uint8_t out[UDP_AUDIO_DATAGRAM], const UdpAudioAverager &avg, uint32_t counter,
                        uint32_t seconds, uint32_t usec);

// The resolution code of a picture size (255 when it is none of the table's).
uint8_t udp_resolution_code(int width, int height, int capture_standard);
