// Media fixtures for the container tests (see ts_fixture.h).
#include "tests/support/ts_fixture.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <unistd.h>

#include "container/tsmux.h"

// Test fixtures for the container tests: ffmpeg makes H.264 and AAC files, the splitters cut them
// into access units and ADTS frames, ts_mux_media feeds those to tsmux with stream-layer timing,
// and ts_demux_pid feeds the muxed bytes back to tsdemux_parse in chunks. A test calls
// ts_make_media before ts_mux_media, and the mux output is what ts_demux_pid reads. ts_test_dir
// empties and recreates a per-process folder, so a rerun starts with no stale files.
std::string ts_test_dir(const std::string &name)
{
    // Per process: ctest may run the cases of one program side by side.
    std::string dir = (std::filesystem::temp_directory_path() / "r8126-tests").string() + "/" + name +
                      "." + std::to_string(getpid());
    // The error_code overloads never throw; a folder that cannot be made only shows up later, when
    // writing into it fails.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::filesystem::create_directories(dir, ec);
    return dir;
}

int ts_run(const std::string &command, std::string *output)
{
    // Appending 2>&1 makes the shell send stderr into the same pipe, so output holds both streams.
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (!p)
        return -1;
    char buf[4096];
    size_t n;
    // The pipe is read to its end even when output is null, so the child never blocks on a full
    // pipe before pclose.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        if (output)
            output->append(buf, n);
    // pclose gives the wait status, which is zero only for a clean exit with code 0.
    return pclose(p);
}

ByteVec ts_read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    // A missing or unreadable file gives an empty vector.
    return ByteVec((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool ts_write_file(const std::string &path, std::span<const uint8_t> bytes)
{
    std::ofstream out(path, std::ios::binary);
    // Returns false when the open or the write failed.
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out);
}

namespace {

// Where each start code begins and where its NAL unit begins.
struct NalPos {
    size_t code, start;
};

// Matches the three-byte 00 00 01; a zero just before it moves code back one, so for 00 00 00 01
// 65 at offset 0 this gives code 0 and start 4.
std::vector<NalPos> find_nals(std::span<const uint8_t> b)
{
    std::vector<NalPos> v;
    for (size_t i = 0; i + 3 <= b.size(); i++)
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            size_t code = (i > 0 && b[i - 1] == 0) ? i - 1 : i;
            v.push_back({code, i + 3});
            // With the loop's i++, scanning resumes just past the 01 byte.
            i += 2;
        }
    return v;
}

} // namespace

std::vector<ByteVec> ts_nal_units(std::span<const uint8_t> h264)
{
    std::vector<ByteVec> units;
    auto nals = find_nals(h264);
    for (size_t k = 0; k < nals.size(); k++) {
        // A unit ends where the next start code, leading zero included, begins; the last runs to
        // the end of the input.
        size_t end = k + 1 < nals.size() ? nals[k + 1].code : h264.size();
        units.emplace_back(h264.begin() + long(nals[k].start), h264.begin() + long(end));
    }
    return units;
}

std::vector<ByteVec> ts_split_access_units(std::span<const uint8_t> h264)
{
    std::vector<ByteVec> aus;
    auto nals = find_nals(h264);
    size_t au_start = nals.empty() ? 0 : nals[0].code;
    bool have_slice = false;
    for (size_t k = 0; k < nals.size(); k++) {
        // A start code at the very end has no header byte to read.
        if (nals[k].start >= h264.size())
            break;
        // The low five bits are nal_unit_type; 1 to 5 are coded slices and 5 is IDR.
        uint8_t type = h264[nals[k].start] & 0x1F;
        bool vcl = type >= 1 && type <= 5;
        // A new picture starts at a slice with first_mb_in_slice 0 or at a
        // parameter set, SEI or delimiter after the slices of this one.
        bool first_mb0 = vcl && nals[k].start + 1 < h264.size() && (h264[nals[k].start + 1] & 0x80);
        // No split happens before the first slice, so leading SPS, PPS and SEI stay with that
        // picture.
        if (have_slice && ((vcl && first_mb0) || type == 6 || type == 7 || type == 8 || type == 9)) {
            aus.emplace_back(h264.begin() + long(au_start), h264.begin() + long(nals[k].code));
            au_start = nals[k].code;
            have_slice = false;
        }
        if (vcl)
            have_slice = true;
    }
    // NAL units with no slice after them are dropped, and input without slices gives no units.
    if (have_slice)
        aus.emplace_back(h264.begin() + long(au_start), h264.end());
    return aus;
}

std::vector<ByteVec> ts_split_adts(std::span<const uint8_t> aac)
{
    std::vector<ByteVec> frames;
    size_t at = 0;
    while (at + 7 <= aac.size() && aac[at] == 0xFF && (aac[at + 1] & 0xF0) == 0xF0) {
        // The 13-bit frame_length is 2 bits of byte 3, 8 of byte 4 and 3 of byte 5; for bytes
        // 0x00, 0x2E, 0x60 it is 368 + 3 = 371.
        size_t len = (size_t(aac[at + 3] & 3) << 11) | (size_t(aac[at + 4]) << 3) | (aac[at + 5] >> 5);
        // Stops at the first truncated frame; a length under 7 would not even cover the header.
        if (len < 7 || at + len > aac.size())
            break;
        frames.emplace_back(aac.begin() + long(at), aac.begin() + long(at + len));
        at += len;
    }
    return frames;
}

TsTestMedia ts_make_media(const std::string &dir, double seconds, const TsMediaFormat &f)
{
    TsTestMedia m;
    m.h264_path = dir + "/in.h264";
    m.aac_path = dir + "/in.aac";
    char t[32];
    snprintf(t, sizeof t, "%.3f", seconds);
    std::string out;
    int rc = ts_run(std::string("ffmpeg -nostdin -y -v error -f lavfi -i testsrc=size=") + f.size +
                        ":rate=" + f.rate + " -t " + t +
                        " -c:v libx264 -preset veryfast -bf 0 -g 30 -pix_fmt yuv420p"
                        " -bsf:v h264_mp4toannexb -f h264 " + m.h264_path,
                    &out);
    // OR-ing the statuses makes either failure nonzero; out gathers both commands' text.
    rc |= ts_run("ffmpeg -nostdin -y -v error -f lavfi -i sine=frequency=440:sample_rate=" +
                     std::to_string(f.sample_rate) + " -ac " + std::to_string(f.channels) + " -t " + t +
                     " -c:a aac -f adts " + m.aac_path,
                 &out);
    if (rc != 0) {
        fprintf(stderr, "ffmpeg failed: %s\n", out.c_str());
        return TsTestMedia{};
    }
    ByteVec h264 = ts_read_file(m.h264_path);
    m.video = ts_split_access_units(h264);
    // An access unit counts as a keyframe when any of its NAL units is IDR.
    for (auto &au : m.video) {
        bool key = false;
        for (auto &nal : ts_nal_units(au))
            if (!nal.empty() && (nal[0] & 0x1F) == 5)
                key = true;
        m.keyframe.push_back(key);
    }
    m.audio = ts_split_adts(ts_read_file(m.aac_path));
    return m;
}

ByteVec ts_mux_media(const TsTestMedia &m, bool with_audio, uint32_t start)
{
    tsmux_ctx *ctx = tsmux_create();
    ctx->video.pid = TSMUX_DEFAULT_VIDEO_PID;
    ctx->video.stream_type = TS_STREAM_TYPE_H264;
    if (with_audio) {
        ctx->audio.pid = TSMUX_DEFAULT_AUDIO_PID;
        ctx->audio.stream_type = TS_STREAM_TYPE_AAC;
    }
    ByteVec ts;
    ByteVec buf(884736);
    size_t a = 0;
    for (size_t i = 0; i < m.video.size(); i++) {
        // 3000 ticks of the 90 kHz clock is one frame at 30 fps; 1920 is 1024 AAC samples at 48
        // kHz.
        uint32_t vt = start + uint32_t(i * 3000);
        size_t n = 0;
        tsmux_set_video_time(ctx, vt, m.keyframe[i]);
        n += tsmux_write(ctx, ctx->video.pid, buf.data() + n, buf.size() - n, m.video[i].data(),
                         m.video[i].size());
        // The signed difference keeps order across 32-bit wrap: with start 4294967000, video 1 is
        // at 2704 and audio 1 at 1624, so 1624 - 2704 < 0 and that audio frame follows.
        while (with_audio && a < m.audio.size() && int32_t(start + uint32_t(a * 1920) - vt) <= 0) {
            tsmux_set_audio_time(ctx, start + uint32_t(a * 1920));
            n += tsmux_write(ctx, ctx->audio.pid, buf.data() + n, buf.size() - n, m.audio[a].data(),
                             m.audio[a].size());
            a++;
        }
        ts.insert(ts.end(), buf.begin(), buf.begin() + long(n));
    }
    tsmux_delete(ctx);
    return ts;
}

TsDemuxed ts_demux_pid(std::span<const uint8_t> ts, uint32_t pid, size_t chunk, size_t capacity)
{
    TsDemuxed d;
    tsmux_ctx *ctx = tsmux_create();
    ByteVec buffer, out(capacity);
    // Each finished unit is copied out from done_start, and the consumed bytes are dropped after
    // it and after the last call, so an unfinished tail waits for the next chunk.
    auto drain = [&] {
        long n;
        while ((n = tsdemux_parse(ctx, pid, out.data(), out.size(), buffer.data(), buffer.size())) > 0) {
            auto at = out.begin() + long(ctx->demux.done_start);
            d.units.emplace_back(at, at + n);
            d.pids.push_back(ctx->demux.done_pid);
            d.pts.push_back(ctx->demux.done_pts);
            d.random_access.push_back(ctx->demux.done_random_access);
            d.offsets.push_back(ctx->demux.done_offset);
            buffer.erase(buffer.begin(), buffer.begin() + long(ctx->demux.consumed));
        }
        buffer.erase(buffer.begin(), buffer.begin() + long(ctx->demux.consumed));
    };
    for (size_t at = 0; at < ts.size(); at += chunk) {
        size_t n = std::min(chunk, ts.size() - at);
        buffer.insert(buffer.end(), ts.begin() + long(at), ts.begin() + long(at + n));
        drain();
    }
    // Set before the final drain so the PES still pending at end of input is flushed.
    ctx->dump_on_end = 1;
    drain();
    d.dropped = ctx->demux.dropped_pes;
    tsmux_delete(ctx);
    return d;
}

