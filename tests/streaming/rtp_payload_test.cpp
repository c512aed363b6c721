// The byte cutting under the RTP sources: NAL units, ADTS removal, L16 byte
// order, the presentation clock across the 90 kHz wrap, the packet-size
// rule and the AAC config text.
#include <gtest/gtest.h>

#include <vector>

#include "platform/audio_codec.h"
#include "streaming/rtp.h"
#include "streaming/rtp_payload.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Every NAL unit of data, as rtp_h264_nal_unit cuts them one after another.
std::vector<Bytes> split_all(const Bytes &data)
{
    std::vector<Bytes> out;
    size_t at = 0;
    while (at < data.size()) {
        size_t skip = 0;
        // Each call returns the length of the unit at the front of the rest and sets skip to the
        // start-code bytes before it, so the unit is the n bytes after skip and the next search
        // begins past both.
        size_t n = rtp_h264_nal_unit(std::span<const uint8_t>(data.data() + at, data.size() - at), &skip);
        out.emplace_back(data.begin() + (long)(at + skip), data.begin() + (long)(at + skip + n));
        at += skip + n;
        // A call that consumes nothing would repeat forever at the same place, so the loop stops
        // there.
        if (skip + n == 0)
            break;
    }
    return out;
}

// The last case holds 00 00 03 and 00 00 02, neither of which is the 00 00 01 start code, so its
// single unit runs on to the end.
TEST(RtpPayload, H264UnitsAreCutAtEveryStartCode)
{
    struct Case {
        const char *what;
        Bytes in;
        std::vector<Bytes> units;
    } cases[] = {
        {"SPS, PPS and IDR behind 4-byte codes",
         {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1e, 0, 0, 0, 1, 0x68, 0xce, 0x38, 0x80, 0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00},
         {{0x67, 0x42, 0x00, 0x1e}, {0x68, 0xce, 0x38, 0x80}, {0x65, 0x88, 0x84, 0x00}}},
        {"two slices, the second behind a 3-byte code",
         {0, 0, 0, 1, 0x65, 0x11, 0x22, 0, 0, 1, 0x65, 0x33},
         {{0x65, 0x11, 0x22}, {0x65, 0x33}}},
        {"no start code: one unit to the end", {0x41, 0x9a, 0x00, 0x00, 0x03, 0x01}, {{0x41, 0x9a, 0x00, 0x00, 0x03, 0x01}}},
        {"zeros inside a unit that are no start code",
         {0, 0, 0, 1, 0x41, 0, 0, 3, 0, 0, 2, 0x7f},
         {{0x41, 0, 0, 3, 0, 0, 2, 0x7f}}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(split_all(c.in), c.units) << c.what;
}

TEST(RtpPayload, H264CutNeverReadsPastTheSpan)
{
    // A start code cut off at the end is data, not a boundary.
    for (Bytes in : {Bytes{0, 0}, Bytes{0, 0, 0}, Bytes{0x65, 0, 0}, Bytes{0, 0, 1}}) {
        // Starting skip at 9 means a cut that never writes it fails the bound below, since every
        // input here is shorter than 9 bytes.
        size_t skip = 9;
        size_t n = rtp_h264_nal_unit(in, &skip);
        EXPECT_LE(skip + n, in.size());
    }
}

TEST(RtpPayload, ParameterSetsAreFoundBeforeTheFirstSlice)
{
    const Bytes sps = {0x67, 0x64, 0x00, 0x28, 0xac};
    const Bytes pps = {0x68, 0xee, 0x3c, 0xb0};
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes &p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    // sc4 and sc3 are the 4- and 3-byte start codes the cases splice between units; a found result
    // must equal sps and pps exactly.
    const Bytes sc4 = {0, 0, 0, 1}, sc3 = {0, 0, 1}, idr = {0x65, 0x88, 0x80}, sei = {0x06, 0x05, 0x01, 0x80};
    struct Case {
        const char *what;
        Bytes data;
        bool found;
    } cases[] = {
        {"SPS, PPS, IDR", cat({sc4, sps, sc4, pps, sc4, idr}), true},
        {"after an AUD and an SEI, 3-byte codes", cat({sc3, {0x09, 0xf0}, sc3, sei, sc3, sps, sc3, pps, sc3, idr}), true},
        {"PPS first", cat({sc4, pps, sc4, sps, sc4, idr}), true},
        {"no PPS", cat({sc4, sps, sc4, idr}), false},
        {"after a slice they do not count", cat({sc4, idr, sc4, sps, sc4, pps, sc4, idr}), false},
        {"PPS cut off by the end of the copy", cat({sc4, sps, sc4, pps}), false},
        {"SPS too short for its profile", cat({sc4, {0x67, 0x42}, sc4, pps, sc4, idr}), false},
        {"no start codes", cat({sps, pps, idr}), false},
        {"empty", {}, false},
    };
    for (const Case &c : cases) {
        std::span<const uint8_t> a, b;
        bool found = rtp_h264_parameter_sets(c.data, &a, &b);
        EXPECT_EQ(found, c.found) << c.what;
        // The spans are compared only when both the call and the case say found, so a wrong
        // verdict is reported once and empty spans are not checked.
        if (found && c.found) {
            EXPECT_EQ(Bytes(a.begin(), a.end()), sps) << c.what;
            EXPECT_EQ(Bytes(b.begin(), b.end()), pps) << c.what;
        }
    }
}

TEST(RtpPayload, AacFramesLoseTheirAdtsHeader)
{
    uint8_t hdr[ADTS_HEADER_SIZE];
    // The header announces five payload bytes, the five appended next, so the whole frame cuts to
    // offset ADTS_HEADER_SIZE and length 5.
    adts_write_header(hdr, aac_sf_index(48000), 2, 5);
    Bytes frame(hdr, hdr + ADTS_HEADER_SIZE);
    for (uint8_t b : {1, 2, 3, 4, 5})
        frame.push_back(b);

    struct Case {
        const char *what;
        Bytes in;
        size_t offset, length;
    } cases[] = {
        {"one ADTS frame", frame, ADTS_HEADER_SIZE, 5},
        {"frame length shorter than the entry: cut at the frame", [&] { Bytes b = frame; b.push_back(9); return b; }(),
         ADTS_HEADER_SIZE, 5},
        {"entry shorter than the frame length: cut at the entry", Bytes(frame.begin(), frame.end() - 2),
         ADTS_HEADER_SIZE, 3},
        {"raw frame without header passes whole", {0x21, 0x10, 0x05}, 0, 3},
        {"empty", {}, 0, 0},
    };
    for (const Case &c : cases) {
        // 99 is no offset any case expects, so an off the call leaves unwritten fails the check.
        size_t off = 99;
        size_t n = rtp_aac_payload(c.in, &off);
        EXPECT_EQ(off, c.offset) << c.what;
        EXPECT_EQ(n, c.length) << c.what;
        EXPECT_LE(off + n, c.in.size()) << c.what;
    }
}

TEST(RtpPayload, PcmSamplesGoOutInNetworkOrder)
{
    const uint8_t in[] = {0x34, 0x12, 0xcd, 0xab, 0x77};
    uint8_t out[5] = {};
    // Each byte pair is swapped as one 16-bit sample, so 34 12 becomes 12 34; the fifth byte has
    // no partner and is copied unchanged.
    rtp_pcm_to_network(out, in, 5);
    const uint8_t want[] = {0x12, 0x34, 0xab, 0xcd, 0x77};
    EXPECT_EQ(0, memcmp(out, want, 5));
}

TEST(RtpPayload, PresentationClockFollowsTheCounterAcrossItsWrap)
{
    RtpClock c;
    struct timeval wall = {1000, 0};
    const uint32_t hw = 0xFFFFFF00u;
    // The capture clock hw lies 240 ticks before this timestamp (0xFFFFFFF0 - 0xFFFFFF00), which
    // the last check expects as 240/90000 s past the wall clock.
    struct timeval t0 = rtp_clock_time(&c, 0xFFFFFFF0u, wall, hw);
    // 16 follows 0xFFFFFFF0 by 32 ticks modulo 2^32: 16 ticks up to the wrap and 16 after it.
    struct timeval t1 = rtp_clock_time(&c, 16u, wall, hw);
    auto ticks = [](struct timeval a, struct timeval b) {
        // Microseconds times 90000/1000000, that is times 9/100, gives 90 kHz ticks.
        return ((int64_t)(b.tv_sec - a.tv_sec) * 1000000 + (b.tv_usec - a.tv_usec)) * 9 / 100;
    };
    EXPECT_EQ(ticks(t0, t1), 32); // forward by 32 ticks, not back by 2^32
    // An older timestamp leaves the time where it was.
    struct timeval t2 = rtp_clock_time(&c, 10u, wall, hw);
    EXPECT_EQ(ticks(t1, t2), 0);
    // The first frame maps to about the wall clock plus its age.
    EXPECT_NEAR((double)t0.tv_sec + t0.tv_usec / 1e6, 1000.0 + (0xFFFFFFF0u - hw) / 90000.0, 1e-4);
}

TEST(RtpPayload, PacketSizeRule)
{
    struct Case {
        uint32_t udp;
        unsigned min_payload;
        unsigned want;
    } cases[] = {
        {1500, 3, 1472}, {1460, 188, 1432}, {28, 188, 0}, {0, 3, 0},
        {29, 3, 12 + 8},          // one byte of payload is raised to a usable packet
        {100, 188, 12 + 188},     // never a split transport packet
        {40, 4, 12 + 8},          // whole L16 sample frames
        {100000, 3, 65507},       // no larger than a UDP datagram
    };
    // Each wanted size is the UDP size less 28 bytes of IPv4 and UDP headers (1500 gives 1472), 0
    // when the headers alone fill it, raised to the 12-byte RTP header plus a floor of payload,
    // and capped at 65507, the largest IPv4 UDP payload.
    for (const Case &c : cases)
        EXPECT_EQ(rtp_packet_size_for(c.udp, c.min_payload), c.want) << c.udp << " " << c.min_payload;
}

TEST(RtpPayload, AacConfigCarriesRateAndChannels)
{
    struct Case {
        int rate, channels;
        const char *want;
    } cases[] = {{48000, 2, "1190"}, {44100, 2, "1210"}, {48000, 1, "1188"}, {32000, 2, "1290"},
                 {8000, 1, "1588"}, {12345, 2, ""}, {48000, 0, ""}};
    // The text is the hex of the AAC AudioSpecificConfig: 5 bits of object type 2, 4 bits of rate
    // index, 4 bits of channels and 3 zero bits; 48000 Hz is index 3, so with 2 channels 00010
    // 0011 0010 000 gives 1190. An unknown rate or zero channels gives an empty string.
    for (const Case &c : cases)
        EXPECT_EQ(rtp_aac_config(c.rate, c.channels), c.want) << c.rate << "/" << c.channels;
}

} // namespace
