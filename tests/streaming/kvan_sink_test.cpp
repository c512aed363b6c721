// The MP2T path: KvanSimpleRTPSink sends without pacing, cuts packets on
// whole transport packets whatever UDPPacketSize says, and the framer
// realigns data on the sync byte.
#include "tests/streaming/source_fixture.h"

#include <arpa/inet.h>
#include <deque>
#include <poll.h>
#include <unistd.h>

#include "core/params.h"
#include "streaming/kvan_rtp_sink.h"
#include "streaming/kvan_ts_framer.h"
#include "streaming/rtp.h"

namespace {

// Hands out queued chunks, each with a long duration a pacing sink would
// wait for.
class ChunkSource : public FramedSource {
public:
    explicit ChunkSource(UsageEnvironment &env) : FramedSource(env) {}
    // Each doGetNextFrame call hands out one queued chunk. When the queue is empty, the source
    // closes, which is what ends playback or a pull.
    std::deque<Bytes> chunks;

protected:
    // Bytes beyond fMaxSize are dropped, not kept for the next call. The 1 s duration means a sink
    // that paces by duration would wait a second after each chunk.
    void doGetNextFrame() override
    {
        if (chunks.empty()) {
            handleClosure();
            return;
        }
        Bytes c = chunks.front();
        chunks.pop_front();
        fFrameSize = (unsigned)std::min<size_t>(c.size(), fMaxSize);
        memcpy(fTo, c.data(), fFrameSize);
        gettimeofday(&fPresentationTime, NULL);
        fDurationInMicroseconds = 1000000;
        afterGetting(this);
    }
};

// Builds count transport packets of 188 bytes, each starting with the sync byte 0x47 and filled
// with its own index. For example, count 3 gives 564 bytes, and the second packet is 0x47 followed
// by 187 bytes of 0x01, so lost or reordered packets show up in a byte comparison.
Bytes ts_packets(unsigned count)
{
    Bytes out;
    for (unsigned i = 0; i < count; i++) {
        Bytes p(188, (uint8_t)i);
        p[0] = 0x47;
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// A loopback receiver on a port the system picks; getsockname reads the chosen port back so the
// sender can target it.
struct Udp {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    uint16_t port = 0;
    Udp()
    {
        struct sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, (struct sockaddr *)&a, sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd, (struct sockaddr *)&a, &len);
        port = ntohs(a.sin_port);
    }
    ~Udp() { close(fd); }
    // Collects datagrams until 50 ms pass with nothing new. The 70000-byte buffer is larger than
    // any UDP datagram, so none is cut short.
    std::vector<Bytes> drain()
    {
        std::vector<Bytes> out;
        for (;;) {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                return out;
            Bytes b(70000);
            ssize_t n = recv(fd, b.data(), b.size(), 0);
            if (n <= 0)
                return out;
            b.resize((size_t)n);
            out.push_back(b);
        }
    }
};

struct Played {
    // Sets the flag through a volatile pointer so the event loop sees the store made by the
    // after-playing callback.
    static void done(void *p) { *static_cast<char volatile *>(p) = 1; }
};

TEST(KvanSink, TransportPacketsAreNeverSplitAndNothingWaits)
{
    struct Case {
        uint32_t udpPacketSize;
        unsigned maxRtp; // largest RTP packet expected
    } cases[] = {{1460, 12 + 1316}, {1500, 12 + 7 * 188}, {600, 12 + 3 * 188}, {100, 12 + 188}, {28, 12 + 7 * 188}}; // 28: the sink keeps its own sizes
    for (const Case &c : cases) {
        LiveLoop loop;
        ParamBlock p = *param_default_block();
        p.UDPPacketSize = c.udpPacketSize;
        rtp_set_params(&p);
        Udp rx;
        struct in_addr lo;
        lo.s_addr = htonl(INADDR_LOOPBACK);
        Groupsock gs(*loop.env, lo, Port(0), 255);
        gs.changeDestinationParameters(lo, Port(rx.port), 255);
        KvanSimpleRTPSink *sink =
            KvanSimpleRTPSink::createNew(*loop.env, &gs, 33, 90000, "video", "MP2T", 1, True, False);
        rtp_apply_packet_size(sink, 188);
        ChunkSource *src = new ChunkSource(*loop.env);
        // 20 chunks of 7 packets give 140 packets, or 26320 payload bytes, the total checked after
        // draining.
        for (int i = 0; i < 20; i++)
            src->chunks.push_back(ts_packets(7));
        char volatile done = 0;
        auto t0 = std::chrono::steady_clock::now();
        sink->startPlaying(*src, Played::done, (void *)&done);
        loop.run(&done, 5000);
        auto took = std::chrono::steady_clock::now() - t0;
        // 20 frames of 1 s each: a pacing sink would need 20 s.
        EXPECT_LT(took, std::chrono::seconds(2)) << c.udpPacketSize;
        size_t payload = 0;
        for (const Bytes &b : rx.drain()) {
            ASSERT_GE(b.size(), 12u);
            // The low seven bits of the second RTP byte are the payload type given to createNew;
            // the top bit is the marker.
            EXPECT_EQ(b[1] & 0x7f, 33);
            EXPECT_EQ((b.size() - 12) % 188, 0u) << c.udpPacketSize << ": split transport packet";
            EXPECT_LE(b.size(), c.maxRtp) << c.udpPacketSize;
            // Every payload must begin on a sync byte, not just be a multiple of 188 long.
            EXPECT_EQ(b[12], 0x47);
            payload += b.size() - 12;
        }
        EXPECT_EQ(payload, 20u * 7 * 188) << c.udpPacketSize;
        sink->stopPlaying();
        Medium::close(sink);
        Medium::close(src);
        // p is a local copy that dies with this iteration, so the pointer handed to rtp_set_params
        // is cleared before the next case.
        rtp_set_params(nullptr);
    }
}

TEST(KvanFramer, RealignsOnTheSyncByteAndKeepsWholePackets)
{
    LiveLoop loop;
    ChunkSource *src = new ChunkSource(*loop.env);
    Bytes first = {0x00, 0x11, 0x22}; // junk before the first sync byte
    Bytes packets = ts_packets(3);
    // The first chunk is 3 junk bytes plus 561 bytes: two whole packets and 185 bytes of the
    // third. The second chunk supplies the last 3 bytes. The framer must drop the junk and join
    // the split packet into exactly the 564 original bytes.
    first.insert(first.end(), packets.begin(), packets.end() - 3);
    src->chunks.push_back(first);                              // 3 junk + 2 whole + a cut packet
    src->chunks.push_back(Bytes(packets.end() - 3, packets.end())); // the missing tail
    KvanMPEG2TransportStreamFramer *f = KvanMPEG2TransportStreamFramer::createNew(*loop.env, src);
    Puller p(f, loop, 188 * 3);
    ASSERT_TRUE(p.pull());
    EXPECT_EQ(p.frames[0].bytes, packets);
    Medium::close(f); // closes the source too
}

TEST(KvanFramer, PcrOfAPacket)
{
    struct Case {
        Bytes head;
        int has;
        unsigned pid;
        double seconds;
        bool disc;
    } cases[] = {
        // adaptation field with PCR base 90000 (1 s), extension 0
        {{0x47, 0x01, 0x00, 0x30, 7, 0x10, 0x00, 0x00, 0xAF, 0xC8, 0x00, 0x00}, 1, 0x100, 1.0, false},
        {{0x47, 0x01, 0x00, 0x30, 7, 0x90, 0x00, 0x00, 0xAF, 0xC8, 0x00, 0x00}, 1, 0x100, 1.0, true},
        {{0x47, 0x01, 0x00, 0x10}, 0, 0, 0, false},             // payload only
        {{0x47, 0x01, 0x00, 0x30, 1, 0x10}, 0, 0, 0, false},    // field too short for a PCR
        {{0x46, 0x01, 0x00, 0x30, 7, 0x10}, 0, 0, 0, false},    // no sync byte
    };
    for (const Case &c : cases) {
        // Pads each header to a full 188-byte packet with 0xFF.
        Bytes pkt(188, 0xFF);
        std::copy(c.head.begin(), c.head.end(), pkt.begin());
        unsigned pid = 0;
        double s = 0;
        bool d = false;
        // Outputs are compared only when a PCR was found.
        EXPECT_EQ(kvan_ts_packet_pcr(pkt, &pid, &s, &d), c.has);
        if (c.has) {
            EXPECT_EQ(pid, c.pid);
            EXPECT_NEAR(s, c.seconds, 1e-9);
            EXPECT_EQ(d, c.disc);
        }
    }
}

} // namespace

// A piece of a transport stream where a receiver can start: led by the PAT
// and carrying the first packet of a keyframe (payload unit start with the
// transport priority our muxer gives keyframe packets).
TEST(KvanSink, TransportSyncPointIsTablesInFrontOfAKeyframe)
{
    // Builds a payload-only packet. Byte 1 carries 0x40 for unit start, 0x20 for priority, and the
    // PID's high bits. For example, PID 0x1011 with start and priority gives byte 1 = 0x70 and
    // byte 2 = 0x11.
    auto packet = [](unsigned pid, bool start, bool priority) {
        Bytes p(188, 0xFF);
        p[0] = 0x47;
        p[1] = (uint8_t)((start ? 0x40 : 0) | (priority ? 0x20 : 0) | (pid >> 8));
        p[2] = (uint8_t)pid;
        p[3] = 0x10;
        return p;
    };
    auto piece = [](std::initializer_list<Bytes> packets) {
        Bytes out;
        for (const Bytes &p : packets)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    struct Row {
        const char *what;
        Bytes data;
        bool sync;
    } rows[] = {
        {"tables, PCR, keyframe start",
         piece({packet(0, true, false), packet(0x100, true, false), packet(0x1001, false, false),
                packet(0x1011, true, true)}),
         true},
        {"tables in front of a P frame",
         piece({packet(0, true, false), packet(0x100, true, false), packet(0x1011, true, false)}), false},
        {"keyframe start without the tables", piece({packet(0x1001, false, false), packet(0x1011, true, true)}),
         false},
        {"the rest of a keyframe after the tables", piece({packet(0, true, false), packet(0x1011, false, true)}),
         false},
        {"tables alone", piece({packet(0, true, false)}), false},
        {"lost sync byte", [&] {
             Bytes b = piece({packet(0, true, false), packet(0x1011, true, true)});
             // Only the first packet loses its sync byte; the rest of the piece stays valid.
             b[0] = 0x46;
             return b;
         }(), false},
    };
    for (const Row &r : rows)
        EXPECT_EQ(kvan_ts_is_sync_point(r.data.data(), (unsigned)r.data.size()), r.sync) << r.what;
}
