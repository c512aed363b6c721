// Media fixtures for the container tests: real H.264 and AAC made by the
// ffmpeg program at test time, split into access units the way the encoder
// threads hand them to the stream queues, and a driver that muxes them into
// MPEG-TS in the order and with the timing the stream layer uses.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

using ByteVec = std::vector<uint8_t>;

struct TsTestMedia {
    std::vector<ByteVec> video;        // access units in start-code form
    std::vector<bool> keyframe;        // per access unit
    std::vector<ByteVec> audio;        // ADTS frames, header included
    std::string h264_path, aac_path;   // the files ffmpeg wrote
};

// A fresh folder for one test program's files (under the temporary folder).
std::string ts_test_dir(const std::string &name);

// Runs a shell command; returns its exit status and fills `output` with what
// it printed on stdout and stderr.
int ts_run(const std::string &command, std::string *output = nullptr);

ByteVec ts_read_file(const std::string &path);
bool ts_write_file(const std::string &path, std::span<const uint8_t> bytes);

// The picture and sound ts_make_media makes.
struct TsMediaFormat {
    const char *size = "320x240";
    const char *rate = "30";   // frames a second, as ffmpeg takes it ("30000/1001")
    int sample_rate = 48000;
    int channels = 2;
};
// Seconds of H.264 (keyframe every 30 frames, no B-frames) and AAC, by
// default 320x240 at 30 fps and 48 kHz stereo, written into `dir`.  Empty
// on failure.
TsTestMedia ts_make_media(const std::string &dir, double seconds, const TsMediaFormat &format = {});

std::vector<ByteVec> ts_split_access_units(std::span<const uint8_t> h264);
std::vector<ByteVec> ts_split_adts(std::span<const uint8_t> aac);
// The NAL units of a start-code stream, without start codes.
std::vector<ByteVec> ts_nal_units(std::span<const uint8_t> h264);

// Muxes the media as the stream layer does: video frame k at time k * 3000
// (tsmux_set_video_time), then the audio frames up to
// the video time (1920 ticks each).  `start` is added to every time (to test wrapping).  Audio is left
// out when `with_audio` is false.
ByteVec ts_mux_media(const TsTestMedia &m, bool with_audio, uint32_t start = 0);

// What ts_demux_pid got back: the PES payloads of one PID (or of video and
// audio, TSDEMUX_ANY_PID) with their PIDs, times,
// keyframe hints and file offsets.
struct TsDemuxed {
    std::vector<ByteVec> units;
    std::vector<uint32_t> pids;
    std::vector<uint64_t> pts;
    std::vector<bool> random_access;
    std::vector<uint64_t> offsets;
    uint32_t dropped = 0;
};

// Feeds `ts` to tsdemux_parse in chunks of `chunk` bytes the way the playback
// thread reads a file, keeping the bytes not yet consumed, and ends with the
// dump-on-end flag.
TsDemuxed ts_demux_pid(std::span<const uint8_t> ts, uint32_t pid, size_t chunk,
                       size_t capacity = 1 << 20);
