// The AAC encoder and decoder: what players and the stream consumers rely on
// (ADTS frames from the first period on, accepted by ffprobe/ffmpeg,
// bit-rate control), the round trip of the tones, the ADTS header parser and
// the decoder's answers to truncated or hostile input.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/audio_codec.h"
#include "platform/codec_engine.h"
#include "platform/dmai.h"
#include "platform/sound_synth.h"

namespace {

// Opens the codec engine for the scope of one test and closes it on exit, but only if the open
// succeeded. The error code is not examined; tests check `engine` for null instead.
struct Env {
    Engine_Handle engine = nullptr;
    Env()
    {
        Engine_Error ec = 0;
        engine = Engine_open("encode", nullptr, &ec);
    }
    ~Env() { if (engine) Engine_close(engine); }
};

// Owns one buffer made with default attributes and deletes it when the scope ends; `data()`
// exposes the buffer's user memory as bytes.
struct Buf {
    Buffer_Handle h;
    explicit Buf(int size)
    {
        Buffer_Attrs a = Buffer_Attrs_DEFAULT;
        h = Buffer_create(size, &a);
    }
    ~Buf() { Buffer_delete(h); }
    uint8_t *data() { return reinterpret_cast<uint8_t *>(Buffer_getUserPtr(h)); }
};

// Puts the same rate, bit rate and channel mode into both the creation and the run-time
// parameters. Any channel count other than 1 selects the 2.0 mode. Callers check for a null
// result, which is what a bad engine or unsupported setting gives.
Aenc1_Handle make_encoder(Engine_Handle e, int rate, int channels, int bit_rate)
{
    AUDENC1_Params p = AUDENC1_PARAMS_DEFAULT;
    p.sampleRate = rate;
    p.bitRate = bit_rate;
    p.channelMode = channels == 1 ? IAUDIO_1_0 : IAUDIO_2_0;
    p.numChannels = channels;
    AUDENC1_DynamicParams d = AUDENC1_DYNAMICPARAMS_DEFAULT;
    d.sampleRate = rate;
    d.bitRate = bit_rate;
    d.channelMode = p.channelMode;
    return Aenc1_create(e, "aacenc", &p, &d);
}

// Encodes n periods of the synthetic input; returns the ADTS stream.
std::vector<uint8_t> encode(Aenc1_Handle enc, int rate, int channels, int n,
                            std::vector<int> *sizes = nullptr)
{
    // 4096 bytes holds one period of 1024 stereo 16-bit samples (1024 * 2 * 2) and is also used as
    // the room for one encoded frame.
    Buf in(4096), out(4096);
    std::vector<uint8_t> stream;
    // The start is computed in 64-bit. At 48000 Hz it is sample 120000; at 44100 Hz it is sample
    // 110250.
    int64_t sample = (int64_t)rate * 5 / 2; // away from a flash
    for (int i = 0; i < n; i++) {
        sound_synth_fill(reinterpret_cast<int16_t *>(in.data()), 1024, channels, rate, sample);
        // The position advances by one period, so consecutive periods continue the synthetic
        // signal instead of restarting it.
        sample += 1024;
        // Exactly one period of input: 4096 bytes for stereo, 2048 for mono.
        Buffer_setNumBytesUsed(in.h, 1024 * channels * 2);
        EXPECT_EQ(Dmai_EOK, Aenc1_process(enc, in.h, out.h));
        int used = Buffer_getNumBytesUsed(out.h);
        // A frame no longer than the ADTS header would carry no audio, so every period must give
        // more.
        EXPECT_GT(used, ADTS_HEADER_SIZE) << "frame " << i << " is empty";
        if (sizes)
            sizes->push_back(used);
        // Frames are appended back to back, so the stream can later be walked header by header
        // using each `frame_length`.
        stream.insert(stream.end(), out.data(), out.data() + used);
    }
    return stream;
}

// Runs a shell command and collects everything it writes to stdout until EOF. Callers add `2>&1`
// so that error messages land in the result too. A failed `popen` returns a non-empty message, so
// tests expecting empty output fail.
std::string run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return "popen failed";
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// Goertzel filter: returns the power of one frequency in one channel of interleaved two-channel
// PCM. `ch` picks column 0 or 1 and `n` counts sample frames, not int16 values. Decoded mono is
// also two-channel, so this works for it.
double tone_power(const int16_t *pcm, size_t n, int ch, int rate, double hz)
{
    double k = 2.0 * cos(2.0 * M_PI * hz / rate), s1 = 0, s2 = 0;
    for (size_t i = 0; i < n; i++) {
        double s0 = pcm[i * 2 + ch] + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    // This is the squared magnitude at the target frequency. Dividing by n² keeps results
    // comparable across different lengths.
    return (s1 * s1 + s2 * s2 - k * s1 * s2) / ((double)n * n);
}

TEST(AacEncoder, EveryPeriodGivesOneAdtsFrameThatPlayersAccept)
{
    Env env;
    ASSERT_NE(nullptr, env.engine);
    struct { int rate, channels, bit_rate; } cases[] = {
        {48000, 2, 128000}, {48000, 1, 64000}, {44100, 2, 96000},
    };
    for (auto c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz " << c.channels << " ch");
        Aenc1_Handle enc = make_encoder(env.engine, c.rate, c.channels, c.bit_rate);
        ASSERT_NE(nullptr, enc);
        // One period of input: 1024 samples times channels times 2 bytes, e.g. 4096 for stereo.
        EXPECT_EQ(1024 * c.channels * 2, Aenc1_getInBufSize(enc));
        const int frames = 200;
        std::vector<int> sizes;
        std::vector<uint8_t> s = encode(enc, c.rate, c.channels, frames, &sizes);
        Aenc1_delete(enc);
        // Every frame: a 7-byte header that describes it exactly.
        size_t off = 0;
        for (int i = 0; i < frames; i++) {
            AdtsHeader h;
            // `ASSERT` ends the walk on the first unparsable frame, because every later offset
            // would then be wrong.
            ASSERT_EQ(0, adts_parse_header(std::span<const uint8_t>(s).subspan(off), &h)) << i;
            EXPECT_EQ(7, h.header_length);
            EXPECT_EQ(1, h.profile);
            EXPECT_EQ(c.rate, h.sample_rate);
            EXPECT_EQ(c.channels, h.channels);
            // The header's length must equal the byte count the encoder reported for that period.
            // Otherwise the next offset would land mid-frame.
            ASSERT_EQ(sizes[i], h.frame_length);
            off += (size_t)h.frame_length;
        }
        // The process id in the name keeps concurrent runs from sharing one file.
        std::string path = ::testing::TempDir() + "audio_codec_test." + std::to_string(getpid()) + ".aac";
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(nullptr, f);
        fwrite(s.data(), 1, s.size(), f);
        fclose(f);
        // With `-v error` both tools print nothing for a clean stream. Any text returned is
        // therefore a complaint about the file.
        EXPECT_EQ("", run("ffprobe -v error " + path + " 2>&1"));
        EXPECT_EQ("", run("ffmpeg -nostdin -v error -i " + path + " -f null - 2>&1"));
        std::string info = run("ffprobe -v error -show_entries stream=codec_name,profile,sample_rate,channels "
                               "-of default=nw=1 " + path + " 2>&1");
        EXPECT_NE(std::string::npos, info.find("codec_name=aac")) << info;
        EXPECT_NE(std::string::npos, info.find("profile=LC")) << info;
        EXPECT_NE(std::string::npos, info.find("sample_rate=" + std::to_string(c.rate))) << info;
        EXPECT_NE(std::string::npos, info.find("channels=" + std::to_string(c.channels))) << info;
        // The bit rate the stream actually has is near the one asked for.
        double kbps = s.size() * 8.0 * c.rate / 1024.0 / frames / 1000.0;
        // The allowed deviation is 35 % of the target, e.g. 128 ± 44.8 kbps.
        EXPECT_NEAR(c.bit_rate / 1000.0, kbps, c.bit_rate / 1000.0 * 0.35);
        unlink(path.c_str());
    }
}

TEST(AacEncoder, BitRateChangeTakesEffectWithoutReopening)
{
    Env env;
    Aenc1_Handle enc = make_encoder(env.engine, 48000, 2, 64000);
    ASSERT_NE(nullptr, enc);
    size_t low = encode(enc, 48000, 2, 100).size();
    // Starts from defaults and sets only the bit rate. The same struct is reused below, one field
    // changed at a time.
    AUDENC1_DynamicParams d = AUDENC1_DYNAMICPARAMS_DEFAULT;
    d.bitRate = 256000;
    AUDENC1_Status st;
    ASSERT_EQ(AUDENC1_EOK, AUDENC1_control(Aenc1_getVisaHandle(enc), XDM_SETPARAMS, &d, &st));
    // The status returned by the control call reports the bit rate now in force.
    EXPECT_EQ(256000, st.bitRate);
    size_t high = encode(enc, 48000, 2, 100).size();
    // Quadrupling the rate from 64 to 256 kbps must more than double the bytes for the same 100
    // periods.
    EXPECT_GT(high, low * 2);
    // Refused: a rate the encoder was not created with, a rate out of range.
    d.sampleRate = 44100;
    EXPECT_NE(AUDENC1_EOK, AUDENC1_control(Aenc1_getVisaHandle(enc), XDM_SETPARAMS, &d, &st));
    // The rate is restored, so this call differs only by an out-of-range bit rate.
    d.sampleRate = 48000;
    d.bitRate = 1000000;
    EXPECT_NE(AUDENC1_EOK, AUDENC1_control(Aenc1_getVisaHandle(enc), XDM_SETPARAMS, &d, &st));
    EXPECT_NE(AUDENC1_EOK, AUDENC1_control(nullptr, XDM_SETPARAMS, &d, &st));
    Aenc1_delete(enc);
}

TEST(AacEncoder, RefusesWhatItCannotEncodeAndNeverOverrunsItsOutput)
{
    Env env;
    // Each row breaks one thing: an unknown codec name, an unsupported sample rate, three
    // channels, or a 1000 bps bit rate.
    struct { const char *name; int rate, channels, bit_rate; } bad[] = {
        {"mp3enc", 48000, 2, 128000}, {"aacenc", 12345, 2, 128000},
        {"aacenc", 48000, 3, 128000}, {"aacenc", 48000, 2, 1000},
    };
    for (auto b : bad) {
        AUDENC1_Params p = AUDENC1_PARAMS_DEFAULT;
        p.sampleRate = b.rate;
        p.numChannels = b.channels;
        p.bitRate = b.bit_rate;
        AUDENC1_DynamicParams d = AUDENC1_DYNAMICPARAMS_DEFAULT;
        d.bitRate = b.bit_rate;
        EXPECT_EQ(nullptr, Aenc1_create(env.engine, b.name, &p, &d)) << b.name << " " << b.rate;
    }
    EXPECT_EQ(nullptr, make_encoder(nullptr, 48000, 2, 128000));

    Aenc1_Handle enc = make_encoder(env.engine, 48000, 2, 512000);
    ASSERT_NE(nullptr, enc);
    Buf in(4096), small(8);
    memset(in.data(), 0x55, 4096);
    Buffer_setNumBytesUsed(in.h, 4096);
    // An 8-byte output cannot hold a frame, so processing must fail and leave that buffer
    // reporting zero bytes used.
    EXPECT_NE(Dmai_EOK, Aenc1_process(enc, in.h, small.h));
    EXPECT_EQ(0, Buffer_getNumBytesUsed(small.h));
    Buffer_setNumBytesUsed(in.h, 4000); // not a whole period
    Buf out(4096);
    EXPECT_NE(Dmai_EOK, Aenc1_process(enc, in.h, out.h));
    Aenc1_delete(enc);
}

TEST(AacDecoder, RoundTripKeepsEachToneInItsChannel)
{
    Env env;
    struct { int channels; } cases[] = {{2}, {1}};
    for (auto c : cases) {
        Aenc1_Handle enc = make_encoder(env.engine, 48000, c.channels, 128000);
        std::vector<uint8_t> s = encode(enc, 48000, c.channels, 60);
        Aenc1_delete(enc);
        AUDDEC1_Params p = AUDDEC1_PARAMS_DEFAULT;
        Adec1_Handle dec = Adec1_create(env.engine, "aacdec", &p);
        ASSERT_NE(nullptr, dec);
        Buffer_Attrs ra = Buffer_Attrs_DEFAULT;
        // A reference buffer allocates no memory of its own. It points at memory set with
        // `Buffer_setUserPtr`, so `s` must outlive it.
        ra.reference = 1;
        Buffer_Handle in = Buffer_create((Int32)s.size(), &ra);
        Buf out(4096);
        std::vector<int16_t> pcm;
        size_t off = 0;
        // Each call decodes one frame and reports in the input buffer how many bytes it consumed;
        // `off` advances by that.
        while (off < s.size()) {
            Buffer_setUserPtr(in, reinterpret_cast<Int8 *>(s.data() + off));
            Buffer_setNumBytesUsed(in, (Int32)(s.size() - off));
            ASSERT_EQ(Dmai_EOK, Adec1_process(dec, in, out.h));
            // 4096 bytes is 1024 samples of stereo 16-bit output, even for a mono stream; the mono
            // branch below checks the duplication.
            ASSERT_EQ(4096, Buffer_getNumBytesUsed(out.h));
            off += (size_t)Buffer_getNumBytesUsed(in);
            const int16_t *o = reinterpret_cast<const int16_t *>(out.data());
            pcm.insert(pcm.end(), o, o + 2048);
        }
        EXPECT_EQ(48000, Adec1_getSampleRate(dec));
        Adec1_delete(dec);
        Buffer_delete(in);
        // Skip the start-up frames, then measure.
        const int16_t *m = pcm.data() + 2048 * 4;
        // `n` is sample frames per channel after the skip. For 60 periods: 122880 values / 2 -
        // 4096 = 57344.
        size_t n = pcm.size() / 2 - 1024 * 4;
        if (c.channels == 2) {
            // Channel separation: each channel's own tone must carry over 30 times the power of
            // the other channel's tone.
            EXPECT_GT(tone_power(m, n, 0, 48000, SYNTH_TONE_LEFT_HZ),
                      30 * tone_power(m, n, 0, 48000, SYNTH_TONE_RIGHT_HZ));
            EXPECT_GT(tone_power(m, n, 1, 48000, SYNTH_TONE_RIGHT_HZ),
                      30 * tone_power(m, n, 1, 48000, SYNTH_TONE_LEFT_HZ));
        } else {
            for (size_t i = 0; i < n; i++)
                ASSERT_EQ(m[2 * i], m[2 * i + 1]) << "mono is doubled";
            // A mono encode mixes both tones, so both must be clearly present in the single
            // channel.
            EXPECT_GT(tone_power(m, n, 0, 48000, SYNTH_TONE_LEFT_HZ), 1000.0);
            EXPECT_GT(tone_power(m, n, 0, 48000, SYNTH_TONE_RIGHT_HZ), 1000.0);
        }
    }
}

TEST(AacDecoder, TruncatedOrHostileFramesAreErrorsNotReadsPastTheData)
{
    Env env;
    Aenc1_Handle enc = make_encoder(env.engine, 48000, 2, 128000);
    std::vector<uint8_t> s = encode(enc, 48000, 2, 3);
    Aenc1_delete(enc);
    AdtsHeader h;
    // Only the first frame is kept; the corrupted cases below are all built from it.
    ASSERT_EQ(0, adts_parse_header(s, &h));
    std::vector<uint8_t> first(s.begin(), s.begin() + h.frame_length);

    struct Case { const char *what; std::vector<uint8_t> bytes; };
    std::vector<Case> cases;
    cases.push_back({"truncated frame", std::vector<uint8_t>(first.begin(), first.end() - 5)});
    cases.push_back({"header only", std::vector<uint8_t>(first.begin(), first.begin() + 7)});
    std::vector<uint8_t> long_len = first;
    // These two bits are the top of the 13-bit ADTS frame-length field. Setting them makes the
    // declared length at least 6144, far past the data.
    long_len[3] |= 3; // frame length beyond the data
    cases.push_back({"length past the data", long_len});
    std::vector<uint8_t> reserved = first;
    // Bits 5..2 of byte 2 hold the sampling-frequency index. Index 13 maps to no rate, as the last
    // test shows.
    reserved[2] = (uint8_t)((reserved[2] & ~0x3C) | (13 << 2));
    cases.push_back({"reserved sampling index", reserved});
    std::vector<uint8_t> garbage(first.size());
    for (size_t i = 0; i < garbage.size(); i++)
        garbage[i] = (uint8_t)(i * 37 + 11);
    cases.push_back({"garbage", garbage});

    AUDDEC1_Params p = AUDDEC1_PARAMS_DEFAULT;
    Adec1_Handle dec = Adec1_create(env.engine, "aacdec", &p);
    ASSERT_NE(nullptr, dec);
    Buf out(4096);
    for (auto &c : cases) {
        // An exact-size heap copy, so a read past the end is caught by ASan.
        Buffer_Attrs ra = Buffer_Attrs_DEFAULT;
        ra.reference = 1;
        Buffer_Handle in = Buffer_create((Int32)c.bytes.size(), &ra);
        std::vector<uint8_t> copy = c.bytes;
        Buffer_setUserPtr(in, reinterpret_cast<Int8 *>(copy.data()));
        Buffer_setNumBytesUsed(in, (Int32)copy.size());
        EXPECT_NE(Dmai_EOK, Adec1_process(dec, in, out.h)) << c.what;
        // A rejected frame must report zero bytes consumed and produce zero bytes of output.
        EXPECT_EQ(0, Buffer_getNumBytesUsed(in)) << c.what;
        EXPECT_EQ(0, Buffer_getNumBytesUsed(out.h)) << c.what;
        Buffer_delete(in);
    }
    // The decoder still works after all that.
    Buffer_Attrs ra = Buffer_Attrs_DEFAULT;
    ra.reference = 1;
    Buffer_Handle in = Buffer_create((Int32)first.size(), &ra);
    Buffer_setUserPtr(in, reinterpret_cast<Int8 *>(first.data()));
    Buffer_setNumBytesUsed(in, (Int32)first.size());
    EXPECT_EQ(Dmai_EOK, Adec1_process(dec, in, out.h));
    // A good frame after the bad ones is consumed exactly, which shows no state was left broken.
    EXPECT_EQ(h.frame_length, Buffer_getNumBytesUsed(in));
    Buffer_delete(in);
    Adec1_delete(dec);
}

TEST(AacDecoder, RawFramesFollowTheirChannelCount)
{
    Env env;
    // Each channel count gets a fresh decoder with the same stereo raw-frame configuration.
    for (int channels : {1, 2, 1}) {
        Aenc1_Handle enc = make_encoder(env.engine, 48000, channels, 96000);
        std::vector<uint8_t> s = encode(enc, 48000, channels, 4);
        Aenc1_delete(enc);
        AUDDEC1_Params p = AUDDEC1_PARAMS_DEFAULT;
        p.inputFormat = 1;   // raw frames, configured for stereo
        Adec1_Handle dec = Adec1_create(env.engine, "aacdec", &p);
        ASSERT_NE(nullptr, dec);
        Buffer_Attrs ra = Buffer_Attrs_DEFAULT;
        ra.reference = 1;
        // This reference buffer is re-pointed at each frame's payload, and its size is reset to
        // that payload's exact length.
        Buffer_Handle in = Buffer_create(4096, &ra);
        Buf out(4096);
        AdtsHeader h;
        size_t off = 0;
        // The increment runs after the body, so `h` is then the header of the frame just decoded.
        for (int i = 0; i < 4; i++, off += (size_t)h.frame_length) {
            ASSERT_EQ(0, adts_parse_header(std::span<const uint8_t>(s).subspan(off), &h));
            // The payload is the bytes after the 7-byte header up to the frame end; these encoder
            // frames carry no CRC, as the first test checks.
            std::vector<uint8_t> raw(s.begin() + (long)off + 7, s.begin() + (long)off + h.frame_length);
            Buffer_setSize(in, (Int32)raw.size());
            Buffer_setUserPtr(in, reinterpret_cast<Int8 *>(raw.data()));
            Buffer_setNumBytesUsed(in, (Int32)raw.size());
            ASSERT_EQ(Dmai_EOK, Adec1_process(dec, in, out.h)) << channels << " ch frame " << i;
            EXPECT_EQ(4096, Buffer_getNumBytesUsed(out.h));
            // The whole raw frame is consumed in one call.
            EXPECT_EQ((Int32)raw.size(), Buffer_getNumBytesUsed(in));
        }
        Buffer_delete(in);
        Adec1_delete(dec);
    }
}

TEST(AdtsHeader, ParsesFieldsAndRejectsMalformedHeaders)
{
    uint8_t good[7];
    // Index 3 (48000 Hz), two channels, and 300 payload bytes give a frame length of 307 including
    // the 7-byte header.
    adts_write_header(good, 3, 2, 300);
    struct { const char *what; std::vector<uint8_t> bytes; int rc, rate, channels, length, header; } cases[] = {
        {"written header", {good, good + 7}, 0, 48000, 2, 307, 7},
        {"with CRC", {0xFF, 0xF0, 0x50, 0x80, 0x2E, 0x7F, 0xFC, 0x12, 0x34}, 0, 44100, 2, 371, 9},
        {"CRC header cut short", {0xFF, 0xF0, 0x50, 0x80, 0x2E, 0x7F, 0xFC}, -1, 0, 0, 0, 0},
        {"reserved index still parses", {0xFF, 0xF1, 0x74, 0x80, 0x2E, 0x7F, 0xFC}, 0, 0, 2, 371, 7},
        {"bad sync", {0xFF, 0xE1, 0x4C, 0x80, 0x2E, 0x7F, 0xFC}, -1, 0, 0, 0, 0},
        {"layer not 0", {0xFF, 0xF3, 0x4C, 0x80, 0x2E, 0x7F, 0xFC}, -1, 0, 0, 0, 0},
        {"length below header", {0xFF, 0xF1, 0x4C, 0x80, 0x00, 0x9F, 0xFC}, -1, 0, 0, 0, 0},
        {"too short", {0xFF, 0xF1, 0x4C}, -1, 0, 0, 0, 0},
        {"empty", {}, -1, 0, 0, 0, 0},
    };
    for (auto &c : cases) {
        AdtsHeader h{};
        // A return code of zero means success; failing rows skip the field checks because `h` is
        // not expected to hold anything.
        ASSERT_EQ(c.rc, adts_parse_header(c.bytes, &h)) << c.what;
        if (c.rc)
            continue;
        EXPECT_EQ(c.rate, h.sample_rate) << c.what;
        EXPECT_EQ(c.channels, h.channels) << c.what;
        EXPECT_EQ(c.length, h.frame_length) << c.what;
        EXPECT_EQ(c.header, h.header_length) << c.what;
    }
    // Indices outside the table give rate 0, and an unsupported rate gives index -1.
    EXPECT_EQ(48000, aac_sample_rate(3));
    EXPECT_EQ(44100, aac_sample_rate(4));
    EXPECT_EQ(0, aac_sample_rate(13));
    EXPECT_EQ(0, aac_sample_rate(-1));
    EXPECT_EQ(-1, aac_sf_index(12345));
}

} // namespace
