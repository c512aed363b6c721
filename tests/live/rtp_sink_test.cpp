// RTP packetisers over a real loopback socket: H.264 single NAL units and
// FU-A fragments with the marker on the picture's last packet (RFC 6184),
// AAC AU headers (RFC 3640), L16 and MP2T fragments on whole units, the
// timestamp preset that RTP-Info reports, and RTCP sender reports, BYE and
// receiver-report routing (RFC 3550).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "live/liveMedia.hh"
#include "live/GroupsockHelper.hh"

namespace {

struct Frame {
    std::vector<uint8_t> data;
    struct timeval pt;
};

// Hands out a list of frames, one per request, then closes.
class ListSource : public FramedSource {
public:
    ListSource(UsageEnvironment &env, std::vector<Frame> frames) : FramedSource(env), fFrames(std::move(frames)) {}
    void doGetNextFrame() override
    {
        if (fNext >= fFrames.size()) {
            nextTask() = envir().taskScheduler().scheduleDelayedTask(0, closeLater, this);
            return;
        }
        Frame &f = fFrames[fNext++];
        fFrameSize = (unsigned)f.data.size();
        if (fFrameSize > fMaxSize) {
            fNumTruncatedBytes = fFrameSize - fMaxSize;
            fFrameSize = fMaxSize;
        }
        memcpy(fTo, f.data.data(), fFrameSize);
        fPresentationTime = f.pt;
        nextTask() = envir().taskScheduler().scheduleDelayedTask(0, deliver, this);
    }

private:
    static void deliver(void *cd) { FramedSource::afterGetting((FramedSource *)cd); }
    static void closeLater(void *cd) { ((FramedSource *)cd)->handleClosure(); }
    std::vector<Frame> fFrames;
    size_t fNext = 0;
};

struct Packet {
    bool marker;
    unsigned pt;
    uint16_t seq;
    uint32_t ts, ssrc;
    std::vector<uint8_t> payload;
};

class RtpSinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sched = BasicTaskScheduler::createNew();
        env = BasicUsageEnvironment::createNew(*sched);
        rx = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(rx, (struct sockaddr *)&a, sizeof a), 0);
        int big = 4 << 20;
        setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        socklen_t len = sizeof a;
        getsockname(rx, (struct sockaddr *)&a, &len);
        rxPort = ntohs(a.sin_port);
        struct in_addr any;
        any.s_addr = 0;
        gs = new Groupsock(*env, any, Port(0), 255);
        struct in_addr lo;
        lo.s_addr = htonl(INADDR_LOOPBACK);
        gs->addDestination(lo, Port(rxPort), 1);
    }
    void TearDown() override
    {
        delete gs;
        close(rx);
        env->reclaim();
        delete sched;
    }

    // Plays the frames through the sink until the source closes.
    void play(MediaSink *sink, FramedSource *source)
    {
        done = 0;
        ASSERT_TRUE(sink->startPlaying(*source, [](void *cd) { *(char *)cd = 1; }, &done));
        sched->doEventLoop(&done);
    }

    std::vector<Packet> receive()
    {
        std::vector<Packet> out;
        uint8_t buf[70000];
        for (;;) {
            struct pollfd p = {rx, POLLIN, 0};
            if (poll(&p, 1, 100) != 1)
                break;
            ssize_t n = recv(rx, buf, sizeof buf, 0);
            if (n < 12)
                continue;
            Packet k;
            EXPECT_EQ(buf[0], 0x80);
            k.marker = buf[1] & 0x80;
            k.pt = buf[1] & 0x7F;
            k.seq = (uint16_t)(buf[2] << 8 | buf[3]);
            k.ts = (uint32_t)buf[4] << 24 | (uint32_t)buf[5] << 16 | (uint32_t)buf[6] << 8 | buf[7];
            k.ssrc = (uint32_t)buf[8] << 24 | (uint32_t)buf[9] << 16 | (uint32_t)buf[10] << 8 | buf[11];
            k.payload.assign(buf + 12, buf + n);
            out.push_back(k);
        }
        return out;
    }

    static std::vector<uint8_t> nal(uint8_t header, size_t size)
    {
        std::vector<uint8_t> v(size);
        v[0] = header;
        for (size_t i = 1; i < size; i++)
            v[i] = (uint8_t)(i * 7 + size);
        return v;
    }

    static void expectConsecutive(std::vector<Packet> const &p)
    {
        for (size_t i = 1; i < p.size(); i++) {
            EXPECT_EQ((uint16_t)(p[i - 1].seq + 1), p[i].seq) << i;
            EXPECT_EQ(p[i - 1].ssrc, p[i].ssrc);
        }
    }

    BasicTaskScheduler *sched;
    UsageEnvironment *env;
    Groupsock *gs;
    int rx;
    unsigned rxPort;
    char done = 0;
};

TEST_F(RtpSinkTest, H264SmallNalUnitsGoAloneAndBigOnesAsFuA)
{
    struct timeval t0 = {1000, 0}, t1 = {1000, 33333};
    std::vector<uint8_t> sps = {0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x02, 0x80}, pps = {0x68, 0xCE, 0x3C, 0x80};
    std::vector<uint8_t> idr = nal(0x65, 3000), p1 = nal(0x41, 500);
    std::vector<uint8_t> withStartCode = {0, 0, 0, 1, 0x41, 9, 9};
    OutPacketBuffer::maxSize = 100000;
    auto *src = new ListSource(*env, {{sps, t0}, {pps, t0}, {idr, t0}, {p1, t1}, {withStartCode, t1}});
    auto *framer = H264VideoStreamDiscreteFramer::createNew(*env, src);
    auto *sink = H264VideoRTPSink::createNew(*env, gs, 96);
    sink->setPacketSizes(1000, 1000);
    play(sink, framer);
    auto p = receive();
    // SPS, PPS, 4 fragments of the IDR (3000 - 1 header bytes over 997-byte
    // payloads), P slice, the slice whose start code was removed.
    ASSERT_EQ(p.size(), 2u + 4u + 1u + 1u);
    expectConsecutive(p);
    EXPECT_EQ(p[0].payload, sps);
    EXPECT_EQ(p[1].payload, pps);
    std::vector<uint8_t> rebuilt = {(uint8_t)((p[2].payload[0] & 0xE0) | (p[2].payload[1] & 0x1F))};
    for (size_t i = 2; i < 6; i++) {
        auto &pl = p[i].payload;
        EXPECT_LE(pl.size() + 12, 1000u);
        EXPECT_EQ(pl[0], 0x60 | 28) << i;                       // F=0, NRI=3, FU-A
        EXPECT_EQ(pl[1] & 0x1F, 5) << i;                        // IDR
        EXPECT_EQ((pl[1] & 0x80) != 0, i == 2) << i;            // S
        EXPECT_EQ((pl[1] & 0x40) != 0, i == 5) << i;            // E
        EXPECT_EQ(p[i].marker, i == 5) << i;                    // end of picture
        EXPECT_EQ(p[i].ts, p[0].ts) << i;
        rebuilt.insert(rebuilt.end(), pl.begin() + 2, pl.end());
    }
    EXPECT_EQ(rebuilt, idr);
    EXPECT_FALSE(p[0].marker);
    EXPECT_FALSE(p[1].marker);
    EXPECT_EQ(p[6].payload, p1);
    EXPECT_TRUE(p[6].marker);
    EXPECT_EQ(p[6].ts - p[0].ts, 3000u);  // 33.333 ms at 90 kHz
    EXPECT_EQ(p[7].payload, std::vector<uint8_t>({0x41, 9, 9}));

    // The framer saw the parameter sets: the fmtp line carries them.
    framer->stopGettingFrames();
    std::string fmtp = sink->auxSDPLine() ? sink->auxSDPLine() : "";
    EXPECT_EQ(fmtp, "a=fmtp:96 packetization-mode=1;profile-level-id=42C01E;sprop-parameter-sets=Z0LAHtoCgA==,aM48gA==\r\n");
    Medium::close(sink);
    Medium::close(framer);
}

// A picture's packets go out together, not one per pass of the event loop:
// on a loop kept busy by other work each pass is long, and a picture of 60
// packets would take 60 of them.  A task that runs once a pass counts them.
TEST_F(RtpSinkTest, AFragmentedPictureIsSentInOnePass)
{
    struct Passes {
        BasicTaskScheduler *sched;
        unsigned count = 0;
        std::vector<unsigned> atPacket;  // the pass each packet went out in
        static void tick(void *cd)
        {
            Passes *p = (Passes *)cd;
            p->count++;
            p->sched->scheduleDelayedTask(0, tick, p);
        }
    } passes{sched};
    passes.sched->scheduleDelayedTask(0, Passes::tick, &passes);
    struct timeval t0 = {1000, 0}, t1 = {1000, 33333};
    std::vector<uint8_t> idr = nal(0x65, 60000), p1 = nal(0x41, 5000);
    OutPacketBuffer::maxSize = 100000;
    auto *src = new ListSource(*env, {{idr, t0}, {p1, t1}});
    auto *framer = H264VideoStreamDiscreteFramer::createNew(*env, src);
    auto *sink = H264VideoRTPSink::createNew(*env, gs, 96);
    sink->setPacketSizes(1000, 1000);
    sink->setAfterSendingFunc(
        [](void *cd, unsigned char const *, unsigned, int64_t) {
            Passes *p = (Passes *)cd;
            p->atPacket.push_back(p->count);
        },
        &passes);
    play(sink, framer);
    auto p = receive();
    ASSERT_EQ(p.size(), 61u + 6u);  // 59999 bytes over 997-byte payloads, then 4999
    ASSERT_EQ(passes.atPacket.size(), p.size());
    EXPECT_EQ(passes.atPacket[60], passes.atPacket[0]) << "the key picture's packets waited for passes";
    EXPECT_EQ(passes.atPacket[66], passes.atPacket[61]) << "the next picture's packets waited for passes";
    EXPECT_TRUE(p[60].marker);
    EXPECT_TRUE(p[66].marker);
    Medium::close(sink);
    Medium::close(framer);
}

TEST_F(RtpSinkTest, AacAccessUnitsCarryAuHeadersAndFragmentsKeepTheFullSize)
{
    struct timeval t = {2000, 0};
    std::vector<Frame> frames;
    for (int i = 0; i < 3; i++) {
        Frame f{nal(0x21, i == 1 ? 2500 : 300), t};
        frames.push_back(f);
        t.tv_usec += 21333;  // 1024 samples at 48 kHz
    }
    auto *src = new ListSource(*env, frames);
    auto *sink = MPEG4GenericRTPSink::createNew(*env, gs, 97, 48000, "audio", "AAC-hbr", "1190", 2);
    sink->setPacketSizes(1000, 1000);
    play(sink, src);
    auto p = receive();
    // 300 | 2500 in three fragments of at most 984 bytes | 300.
    ASSERT_EQ(p.size(), 5u);
    expectConsecutive(p);
    unsigned sizes[] = {300, 2500, 2500, 2500, 300};
    bool markers[] = {true, false, false, true, true};
    size_t carried = 0;
    for (size_t i = 0; i < p.size(); i++) {
        auto &pl = p[i].payload;
        ASSERT_GE(pl.size(), 4u);
        EXPECT_EQ(pl[0], 0);
        EXPECT_EQ(pl[1], 16);  // one 16-bit AU header
        EXPECT_EQ((unsigned)(pl[2] << 5 | pl[3] >> 3), sizes[i]) << i;
        EXPECT_EQ(pl[3] & 7, 0) << i;  // AU-index
        EXPECT_EQ(p[i].marker, markers[i]) << i;
        if (i >= 1 && i <= 3)
            carried += pl.size() - 4;
    }
    EXPECT_EQ(carried, 2500u);
    EXPECT_EQ(p[4].ts - p[0].ts, 2048u);
    EXPECT_EQ(std::string(sink->auxSDPLine()),
              "a=fmtp:97 streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;"
              "indexdeltalength=3;config=1190\r\n");
    char *rtpmap = sink->rtpmapLine();
    EXPECT_STREQ(rtpmap, "a=rtpmap:97 MPEG4-GENERIC/48000/2\r\n");
    delete[] rtpmap;
    Medium::close(sink);
    Medium::close(src);
}

TEST_F(RtpSinkTest, SimpleSinkCutsFragmentsOnWholeUnitsAndPacksSmallFrames)
{
    struct Row {
        char const *format;
        char const *media;
        unsigned channels, freq, frameSize, nFrames, maxPacket;
        std::vector<unsigned> payloadSizes;
        bool markerOnLast;
    } rows[] = {
        // L16 stereo: 1000-byte frames in 1010-byte packets -> 996 + 4 bytes.
        {"L16", "audio", 2, 48000, 1000, 1, 1010, {996, 4}, false},
        // Small PCM frames share a packet up to the preferred size.
        {"L16", "audio", 2, 48000, 200, 4, 1000, {800}, false},
        // Transport stream: 7 packets fit 12 + 1316; 10 packets are cut at 7.
        {"MP2T", "video", 1, 90000, 1316, 1, 1328, {1316}, true},
        {"MP2T", "video", 1, 90000, 1880, 1, 1328, {1316, 564}, true},
    };
    for (auto &r : rows) {
        struct timeval t = {3000, 0};
        std::vector<Frame> frames;
        for (unsigned i = 0; i < r.nFrames; i++)
            frames.push_back({nal(0x47, r.frameSize), t});
        auto *src = new ListSource(*env, frames);
        auto *sink = SimpleRTPSink::createNew(*env, gs, r.format[0] == 'L' ? 96 : 33, r.freq, r.media, r.format,
                                              r.channels, True, True);
        sink->setPacketSizes(r.maxPacket, r.maxPacket);
        play(sink, src);
        auto p = receive();
        ASSERT_EQ(p.size(), r.payloadSizes.size()) << r.format << " " << r.frameSize;
        for (size_t i = 0; i < p.size(); i++) {
            EXPECT_EQ(p[i].payload.size(), r.payloadSizes[i]) << r.format << " " << i;
            EXPECT_EQ(p[i].marker, r.markerOnLast && i + 1 == p.size()) << r.format << " " << i;
        }
        // A later fragment of a PCM frame is stamped with its own first sample.
        if (std::string(r.format) == "L16" && p.size() == 2) {
            EXPECT_EQ(p[1].ts - p[0].ts, 996u / 4);
        }
        Medium::close(sink);
        Medium::close(src);
    }
}

// Audio timestamps count the samples sent (RFC 3550 section 5.1), whatever
// jitter the capture times carry: L16 frames of 1024 stereo samples split
// over packets and AAC units of 1024 samples, with presentation times up to
// 2 ms off their nominal place.  A gap of a whole frame is followed.
TEST_F(RtpSinkTest, AudioTimestampsCountTheSamplesSent)
{
    const long jitter_us[] = {0, 1900, -1500, 700, -2000, 1300, 0, 400};
    const long gap_us = 5 * 21333; // frames 5..7 come 5 frames late
    struct Row {
        bool pcm;
        unsigned frameBytes, maxPacket;
    } rows[] = {{true, 4096, 1432}, {false, 300, 1000}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.pcm ? "L16" : "AAC");
        std::vector<Frame> frames;
        for (int i = 0; i < 8; i++) {
            long us = i * 1000000L * 1024 / 48000 + jitter_us[i] + (i >= 5 ? gap_us : 0);
            frames.push_back({nal(0x21, r.frameBytes), {5000 + us / 1000000, (suseconds_t)(us % 1000000)}});
        }
        auto *src = new ListSource(*env, frames);
        MultiFramedRTPSink *sink;
        if (r.pcm)
            sink = SimpleRTPSink::createNew(*env, gs, 96, 48000, "audio", "L16", 2, True, True);
        else
            sink = MPEG4GenericRTPSink::createNew(*env, gs, 97, 48000, "audio", "AAC-hbr", "1190", 2);
        sink->setPacketSizes(r.maxPacket, r.maxPacket);
        play(sink, src);
        auto p = receive();
        ASSERT_FALSE(p.empty());
        // Each packet's first sample, counted from the first packet, and
        // from the first packet after the gap once it came.
        uint32_t samples = 0, base = p[0].ts;
        unsigned frame = 0, inFrame = 0;
        for (size_t i = 0; i < p.size(); i++) {
            if (frame == 5 && inFrame == 0) {
                // The gap (5 frames and this frame's 1.3 ms jitter) is kept.
                int32_t jump = int32_t(p[i].ts - base - samples);
                EXPECT_NEAR(jump, gap_us * 48 / 1000 + 1300 * 48 / 1000, 2);
                base = p[i].ts - samples;
            }
            EXPECT_EQ(p[i].ts - base, samples) << "packet " << i << " frame " << frame;
            if (r.pcm) {
                samples += (unsigned)p[i].payload.size() / 4;
                inFrame += (unsigned)p[i].payload.size();
                if (inFrame == r.frameBytes)
                    frame++, inFrame = 0;
            } else {
                samples += 1024;
                frame++;
            }
        }
        EXPECT_EQ(frame, 8u);
        Medium::close(sink);
        Medium::close(src);
    }
}

TEST(AacConfig, FrameLengthComesFromTheConfig)
{
    struct Row {
        const char *config;
        unsigned samples;
    } rows[] = {
        {"1190", 1024}, // AAC-LC, 48 kHz, stereo
        {"1194", 960},  // frameLengthFlag set
        {"1188", 1024}, // mono
        {"2B10", 0},    // object type 5 (SBR): not described by this
        {"1", 0},       // too short
        {"", 0},
        {nullptr, 0},
    };
    for (const Row &r : rows)
        EXPECT_EQ(live_aac_frame_length(r.config), r.samples) << (r.config ? r.config : "null");
}

// Frames starting with 0xAA are where a receiver can start.
class SyncTestSink : public SimpleRTPSink {
public:
    SyncTestSink(UsageEnvironment &env, Groupsock *gs) : SimpleRTPSink(env, gs, 96, 90000, "video", "X", 1, True, False) {}
    Boolean frameIsSyncPoint(unsigned char const *f, unsigned n) const override { return n > 0 && f[0] == 0xAA; }
};

// While receivers wait, a sync frame starts a packet of its own, even among
// frames that share packets, and the sink calls the function just before
// it goes in; the function clears itself, and packing goes on as before.
TEST_F(RtpSinkTest, WaitingReceiversGetAPacketThatStartsAtASyncFrame)
{
    struct timeval t = {6000, 0};
    std::vector<Frame> frames;
    for (uint8_t first : {0x01, 0x02, 0xAA, 0x03, 0xAA, 0x04})
        frames.push_back({nal(first, 100), t});
    auto *src = new ListSource(*env, frames);
    auto *sink = new SyncTestSink(*env, gs);
    sink->setPacketSizes(1000, 1000);
    struct Waiter {
        MultiFramedRTPSink *sink;
        unsigned packetsBefore = 0;
        int calls = 0;
    } w{sink};
    sink->setSyncPointFunc(
        [](void *cd, struct timeval) {
            Waiter *w = (Waiter *)cd;
            w->calls++;
            w->packetsBefore = w->sink->packetCount();
            w->sink->setSyncPointFunc(NULL, NULL);
        },
        &w);
    play(sink, src);
    auto p = receive();
    // 01 02 | AA 03 AA 04: the second sync frame finds nobody waiting.
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].payload.size(), 200u);
    EXPECT_EQ(p[1].payload.size(), 400u);
    EXPECT_EQ(p[1].payload[0], 0xAA);
    EXPECT_EQ(w.calls, 1);
    EXPECT_EQ(w.packetsBefore, 1u) << "called before the packet that starts with the sync frame";
    Medium::close(sink);
    Medium::close(src);
}

// The H.264 sink's sync points: an SPS, or the first slice of an IDR
// picture, whole or as the first FU-A fragment.
class H264SyncProbe : public H264VideoRTPSink {
public:
    H264SyncProbe(UsageEnvironment &env, Groupsock *gs) : H264VideoRTPSink(env, gs, 96) {}
    bool sync(std::vector<uint8_t> const &f) const { return frameIsSyncPoint(f.data(), (unsigned)f.size()); }
};

TEST_F(RtpSinkTest, H264SyncPointsAreSpsAndTheStartOfAnIdrPicture)
{
    struct Row {
        const char *what;
        std::vector<uint8_t> frame;
        bool sync;
    } rows[] = {
        {"SPS", {0x67, 0x64, 0x00, 0x28}, true},
        {"PPS", {0x68, 0xEE, 0x3C, 0x80}, false},
        {"IDR, first slice", {0x65, 0x88, 0x84}, true},
        {"IDR, later slice", {0x65, 0x41, 0x84}, false},
        {"P slice", {0x41, 0x9A, 0x02}, false},
        {"FU-A start of an IDR", {0x7C, 0x85, 0x88, 0x84}, true},
        {"FU-A middle of an IDR", {0x7C, 0x05, 0x12, 0x34}, false},
        {"FU-A start of a P slice", {0x5C, 0x81, 0x9A}, false},
        {"SEI", {0x06, 0x05, 0x10}, false},
        {"one byte", {0x65}, false},
    };
    auto *sink = new H264SyncProbe(*env, gs);
    for (const Row &r : rows)
        EXPECT_EQ(sink->sync(r.frame), r.sync) << r.what;
    Medium::close(sink);
}

TEST_F(RtpSinkTest, PresetTimestampIsTheNextPacketsTimestamp)
{
    struct timeval now;
    live_gettimeofday(&now);
    auto *src = new ListSource(*env, {{nal(1, 10), now}});
    auto *sink = SimpleRTPSink::createNew(*env, gs, 96, 48000, "audio", "L16", 2);
    u_int16_t seq = sink->currentSeqNo();
    u_int32_t ts = sink->presetNextTimestamp();
    play(sink, src);
    auto p = receive();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].seq, seq);
    EXPECT_EQ(p[0].ts, ts);
    EXPECT_EQ(sink->packetCount(), 1u);
    EXPECT_EQ(sink->octetCount(), 10u);
    Medium::close(sink);
    Medium::close(src);
}

// Holds every next packet back, so a test can stop the sink between two
// fragments of one frame.
class HeldSimpleSink : public SimpleRTPSink {
public:
    HeldSimpleSink(UsageEnvironment &env, Groupsock *gs)
        : SimpleRTPSink(env, gs, 96, 48000, "audio", "L16", 2, True, True)
    {
    }

protected:
    int64_t nextPacketDelay(int64_t) const override { return 10000000; }
};

TEST_F(RtpSinkTest, StopBetweenFragmentsRestartsOnAWholeFrame)
{
    struct timeval t = {4000, 0};
    auto *sink = new HeldSimpleSink(*env, gs);
    sink->setPacketSizes(112, 112);  // 100 bytes: 25 stereo samples
    auto *first = new ListSource(*env, {{nal(1, 1000), t}});
    ASSERT_TRUE(sink->startPlaying(*first, NULL, NULL));
    for (int i = 0; i < 5; i++)
        sched->SingleStep(1000);
    auto p = receive();
    ASSERT_EQ(p.size(), 1u);  // the rest of the frame is held back
    EXPECT_EQ(p[0].payload.size(), 100u);
    sink->stopPlaying();

    // The new start neither sends the old frame's rest nor stamps the new
    // frame as a later fragment of it.
    std::vector<uint8_t> small = nal(2, 40);
    auto *second = new ListSource(*env, {{small, t}});
    ASSERT_TRUE(sink->startPlaying(*second, NULL, NULL));
    for (int i = 0; i < 5; i++)
        sched->SingleStep(1000);
    auto q = receive();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].payload, small);
    EXPECT_EQ(q[0].ts, p[0].ts);
    EXPECT_EQ((uint16_t)(p[0].seq + 1), q[0].seq);
    sink->stopPlaying();
    Medium::close(sink);
    Medium::close(first);
    Medium::close(second);
}

TEST_F(RtpSinkTest, RtcpSendsSenderReportsAndByeAndRoutesReceiverReports)
{
    struct timeval now;
    live_gettimeofday(&now);
    auto *src = new ListSource(*env, {{nal(1, 100), now}, {nal(1, 100), now}});
    auto *sink = SimpleRTPSink::createNew(*env, gs, 96, 48000, "audio", "L16", 2, False);
    play(sink, src);
    receive();

    // The RTCP groupsock sends to our socket too.
    struct in_addr any, lo;
    any.s_addr = 0;
    lo.s_addr = htonl(INADDR_LOOPBACK);
    auto *rtcpGs = new Groupsock(*env, any, Port(0), 255);
    rtcpGs->addDestination(lo, Port(rxPort), 1);
    auto *rtcp = RTCPInstance::createNew(*env, rtcpGs, 100, (unsigned char const *)"host.example", sink, NULL);
    uint8_t buf[1500];
    unsigned n = rtcp->buildReport(buf, sizeof buf, False);
    std::vector<LiveRtcpPacket> parsed;
    ASSERT_EQ(live_parse_rtcp(std::span<const uint8_t>(buf, n), [&](LiveRtcpPacket const &p) { parsed.push_back(p); }),
              2);
    EXPECT_EQ(parsed[0].packetType, 200);
    EXPECT_EQ(parsed[0].ssrc, sink->SSRC());
    ASSERT_EQ(parsed[0].body.size(), 24u);
    EXPECT_EQ(parsed[0].body[19], 2);    // packet count
    EXPECT_EQ(parsed[0].body[23], 200);  // octet count
    EXPECT_EQ(parsed[1].packetType, 202);
    EXPECT_EQ(parsed[1].body[4], 1);  // CNAME
    EXPECT_EQ(std::string((char const *)&parsed[1].body[6], parsed[1].body[5]), "host.example");
    // With nothing sent since, the next report is a receiver report.
    n = rtcp->buildReport(buf, sizeof buf, False);
    EXPECT_EQ(buf[1], 201);

    // Receiver reports: from the registered client call its handler; a
    // datagram that is not valid RTCP calls nothing.
    int calls = 0, general = 0;
    int client = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in ca;
    memset(&ca, 0, sizeof ca);
    ca.sin_family = AF_INET;
    ca.sin_addr = lo;
    ASSERT_EQ(bind(client, (struct sockaddr *)&ca, sizeof ca), 0);
    socklen_t cl = sizeof ca;
    getsockname(client, (struct sockaddr *)&ca, &cl);
    rtcp->setSpecificRRHandler(lo, Port(ntohs(ca.sin_port)), [](void *cd) { ++*(int *)cd; }, &calls);
    rtcp->setRRHandler([](void *cd) { ++*(int *)cd; }, &general);
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_addr = lo;
    to.sin_port = rtcpGs->port().num();
    uint8_t rr[8] = {0x80, 201, 0, 1, 1, 2, 3, 4};
    uint8_t junk[8] = {0x80, 96, 0, 1, 1, 2, 3, 4};
    uint8_t lying[8] = {0x80, 201, 0, 9, 1, 2, 3, 4};  // length beyond the datagram
    for (auto *d : {junk, lying, rr})
        sendto(client, d, 8, 0, (struct sockaddr *)&to, sizeof to);
    for (int i = 0; i < 20 && calls == 0; i++)
        sched->SingleStep(10000);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(general, 1);
    EXPECT_EQ(rtcp->numReportsReceived(), 1u);

    // Closing says BYE.
    receive();
    Medium::close(rtcp);
    auto pk = receive();
    ASSERT_EQ(pk.size(), 1u);
    bool sawBye = false;
    // receive() split the datagram as RTP; put it back together.
    std::vector<uint8_t> dgram;
    dgram.push_back(0x80);
    dgram.push_back((uint8_t)(0x80 | pk[0].pt));
    dgram.push_back((uint8_t)(pk[0].seq >> 8));
    dgram.push_back((uint8_t)pk[0].seq);
    for (int s = 24; s >= 0; s -= 8)
        dgram.push_back((uint8_t)(pk[0].ts >> s));
    for (int s = 24; s >= 0; s -= 8)
        dgram.push_back((uint8_t)(pk[0].ssrc >> s));
    dgram.insert(dgram.end(), pk[0].payload.begin(), pk[0].payload.end());
    live_parse_rtcp(std::span<const uint8_t>(dgram), [&](LiveRtcpPacket const &p) {
        if (p.packetType == 203)
            sawBye = true;
    });
    EXPECT_TRUE(sawBye);
    close(client);
    delete rtcpGs;
    Medium::close(sink);
    Medium::close(src);
}

// A source whose presentation times run on a clock of its own, 2 s ahead
// of the wall clock; it sends one frame stamped "now" on that clock and
// then nothing.
class OwnClockSource : public FramedSource {
public:
    explicit OwnClockSource(UsageEnvironment &env) : FramedSource(env) {}
    Boolean presentationClockNow(struct timeval &now) const override
    {
        live_gettimeofday(&now);
        now.tv_sec += 2;
        return True;
    }

protected:
    void doGetNextFrame() override
    {
        if (fSent)
            return;
        fSent = true;
        fFrameSize = 10 < fMaxSize ? 10 : fMaxSize;
        memset(fTo, 0x47, fFrameSize);
        presentationClockNow(fPresentationTime);
        nextTask() = envir().taskScheduler().scheduleDelayedTask(0, deliver, this);
    }

private:
    static void deliver(void *cd) { FramedSource::afterGetting((FramedSource *)cd); }
    bool fSent = false;
};

// A sender report pairs the wall clock's now with the RTP timestamp of the
// same instant on the data packets' clock (RFC 3550 section 6.4.1), even
// when the source's clock is not the wall clock; through a filter as well.
TEST_F(RtpSinkTest, SenderReportTimestampIsOnTheSourcesClock)
{
    for (bool filtered : {false, true}) {
        SCOPED_TRACE(filtered ? "behind a filter" : "direct");
        FramedSource *src = new OwnClockSource(*env);
        if (filtered)
            src = H264VideoStreamDiscreteFramer::createNew(*env, src);
        auto *sink = SimpleRTPSink::createNew(*env, gs, 33, 90000, "video", "MP2T", 1, False, False);
        ASSERT_TRUE(sink->startPlaying(*src, NULL, NULL));
        for (int i = 0; i < 5; i++)
            sched->SingleStep(1000);
        auto p = receive();
        ASSERT_EQ(p.size(), 1u);
        struct in_addr any;
        any.s_addr = 0;
        Groupsock rtcpGs(*env, any, Port(0), 255);
        auto *rtcp = RTCPInstance::createNew(*env, &rtcpGs, 100, (unsigned char const *)"h", sink, NULL);
        uint8_t buf[1500];
        unsigned n = rtcp->buildReport(buf, sizeof buf, False);
        ASSERT_GE(n, 28u);
        ASSERT_EQ(buf[1], 200);
        uint32_t srRtp = (uint32_t)buf[16] << 24 | (uint32_t)buf[17] << 16 | (uint32_t)buf[18] << 8 | buf[19];
        // The packet was stamped on the source's clock a moment ago (receive
        // waits 100 ms for more); the report's RTP timestamp is that moment
        // later, not 2 s (180000 ticks) before the packet.
        int32_t since = (int32_t)(srRtp - p[0].ts);
        EXPECT_GE(since, 0);
        EXPECT_LT(since, 45000);
        Medium::close(rtcp);
        sink->stopPlaying();
        Medium::close(sink);
        Medium::close(src);
    }
}

TEST_F(RtpSinkTest, GroupsockMovesItsDestinationAndPassiveSdpFollowsTheGroup)
{
    // A second receiving socket to move to.
    int rx2 = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(rx2, (struct sockaddr *)&a, sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(rx2, (struct sockaddr *)&a, &len);
    uint8_t d[4] = {1, 2, 3, 4};
    struct in_addr keep;
    keep.s_addr = 0;
    EXPECT_TRUE(gs->output(*env, d, 4));
    EXPECT_EQ(receive().size(), 0u);  // too short for RTP, but it arrived: drained
    gs->changeDestinationParameters(keep, Port(ntohs(a.sin_port)), -1);
    EXPECT_EQ(gs->ttl(), 255);
    EXPECT_TRUE(gs->output(*env, d, 4));
    struct pollfd p = {rx2, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 1000), 1);
    struct pollfd q = {rx, POLLIN, 0};
    EXPECT_EQ(poll(&q, 1, 50), 0);
    close(rx2);

    // A multicast session's SDP names the group the sink sends to now.
    struct in_addr g1, g2;
    inet_pton(AF_INET, "239.1.1.1", &g1);
    inet_pton(AF_INET, "239.2.2.2", &g2);
    auto *mgs = new Groupsock(*env, g1, Port(0), 16);
    auto *sink = SimpleRTPSink::createNew(*env, mgs, 33, 90000, "video", "MP2T", 1, True, False);
    auto *sms = ServerMediaSession::createNew(*env, "m", "m", "d", True);
    sms->addSubsession(PassiveServerMediaSubsession::createNew(*sink, NULL));
    struct in_addr us;
    inet_pton(AF_INET, "192.0.2.7", &us);
    char *sdp1 = sms->generateSDPDescription(us);
    mgs->changeDestinationParameters(g2, Port(0), 255);
    char *sdp2 = sms->generateSDPDescription(us);
    EXPECT_NE(strstr(sdp1, "c=IN IP4 239.1.1.1/16\r\n"), nullptr) << sdp1;
    EXPECT_NE(strstr(sdp2, "c=IN IP4 239.2.2.2/255\r\n"), nullptr) << sdp2;
    // The filter names where the packets leave from: the routing table's
    // address toward the group, not the one the client asked us on.
    struct in_addr from = live_source_address_toward(g2);
    char source[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, from.s_addr ? &from : &us, source, sizeof source);
    EXPECT_NE(strstr(sdp2, (std::string("a=source-filter: incl IN IP4 * ") + source + "\r\n").c_str()), nullptr)
        << sdp2;
    EXPECT_NE(strstr(sdp2, "m=video "), nullptr) << sdp2;
    delete[] sdp1;
    delete[] sdp2;
    Medium::close(sms);
    Medium::close(sink);
    delete mgs;
}

TEST(OutPacketBuffer, WritesStayInsideTheBuffer)
{
    OutPacketBuffer b(100, 100, 200);
    EXPECT_EQ(b.totalBufferSize(), 200u);
    std::vector<uint8_t> big(500, 0xAB);
    b.enqueue(big.data(), 500);
    EXPECT_EQ(b.curPacketSize(), 200u);
    EXPECT_EQ(b.totalBytesAvailable(), 0u);
    b.insertWord(0x01020304, 198);  // only two bytes fit
    EXPECT_EQ(b.extractWord(196), 0xABAB0102u);
    b.insert(big.data(), 10, 1000);  // beyond: ignored
    EXPECT_EQ(b.extractWord(1000), 0u);
    b.resetOffset();
    b.setOverflowData(150, 1000, {0, 0}, 0);  // clipped to the buffer
    EXPECT_EQ(b.overflowDataSize(), 50u);
    b.adjustPacketStart(160);  // the overflow start is no longer in the packet
    EXPECT_FALSE(b.haveOverflowData());
}

TEST(HashTable, WordKeysAndRemovalWhileIterating)
{
    HashTable *t = HashTable::create(ONE_WORD_HASH_KEYS);
    int values[5];
    for (intptr_t pid = 0; pid < 5; pid++)
        EXPECT_EQ(t->Add((char const *)(pid * 1000), &values[pid]), nullptr);
    EXPECT_EQ(t->Add((char const *)2000, &values[0]), &values[2]);
    EXPECT_EQ(t->Lookup((char const *)2000), &values[0]);
    EXPECT_EQ(t->Lookup((char const *)7), nullptr);
    HashTable::Iterator *it = HashTable::Iterator::create(*t);
    char const *key;
    int seen = 0;
    while (it->next(key) != NULL) {
        t->Remove(key);
        seen++;
    }
    delete it;
    EXPECT_EQ(seen, 5);
    EXPECT_TRUE(t->IsEmpty());
    delete t;

    HashTable *s = HashTable::create(STRING_HASH_KEYS);
    s->Add("a", &values[0]);
    s->Add("b", &values[1]);
    EXPECT_EQ(s->numEntries(), 2u);
    EXPECT_NE(s->RemoveNext(), nullptr);
    EXPECT_NE(s->RemoveNext(), nullptr);
    EXPECT_EQ(s->RemoveNext(), nullptr);
    delete s;
}

}  // namespace
