// RTP over a client's TCP connection: interleaved frames stay whole when
// the client reads slowly or not at all, the sender never waits for such a
// client, the end of a frame the socket took only in part goes out before
// an RTSP answer, and the start of a frame held back for the rest of it is
// pushed out even when the rest never comes.  A frame's packets, with those
// of the other track in between, leave together in their order.  Answers
// queue behind a frame's end without waiting; the queue is bounded and a
// socket that takes nothing for long is given up.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <span>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "live/BasicUsageEnvironment.hh"
#include "live/GroupsockHelper.hh"
#include "live/RTPInterface.hh"
#include "live/RTPSink.hh"
#include "live/SendLanes.hh"

namespace {

class Owner : public Medium {
public:
    explicit Owner(UsageEnvironment &env) : Medium(env) {}
};

// A sink of the given media type whose interface the tests drive directly.
class TypedSink : public RTPSink {
public:
    TypedSink(UsageEnvironment &env, char const *type) : RTPSink(env, nullptr, 96, 90000, "X", 1), fType(type) {}
    ~TypedSink() override = default;
    char const *sdpMediaType() const override { return fType; }
    RTPInterface &iface() { return fRTPInterface; }
    Boolean continuePlaying() override { return False; }

private:
    char const *fType;
};

// A connected loopback TCP pair with small buffers, so a client that does
// not read fills them after a few packets.
struct TcpPair {
    int server = -1;
    int client = -1;

    explicit TcpPair(bool smallBuffers = true)
    {
        int l = socket(AF_INET, SOCK_STREAM, 0);
        int small = 4096;
        if (smallBuffers)
            setsockopt(l, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        struct sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(l, (struct sockaddr *)&a, sizeof a) != 0 || listen(l, 1) != 0 ||
            getsockname(l, (struct sockaddr *)&a, &len) != 0) {
            close(l);
            return;
        }
        client = socket(AF_INET, SOCK_STREAM, 0);
        if (smallBuffers)
            setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        if (connect(client, (struct sockaddr *)&a, sizeof a) == 0)
            server = accept(l, nullptr, nullptr);
        close(l);
    }
    ~TcpPair()
    {
        if (server >= 0)
            close(server);
        if (client >= 0)
            close(client);
    }
};

std::vector<unsigned char> rtp_packet(uint16_t seq, bool marker, size_t size)
{
    std::vector<unsigned char> p(size, 0xAB);
    p[0] = 0x80;
    p[1] = (unsigned char)((marker ? 0x80 : 0) | 96);
    p[2] = (unsigned char)(seq >> 8);
    p[3] = (unsigned char)seq;
    return p;
}

// True while `data` stops inside an interleaved frame (one more read may
// bring the rest); text or garbage counts as ended.
bool ends_mid_frame(std::string const &data)
{
    size_t i = 0;
    while (i < data.size() && data[i] == '$') {
        if (data.size() - i < 4)
            return true;
        size_t len = ((size_t)(uint8_t)data[i + 2] << 8) | (uint8_t)data[i + 3];
        if (data.size() - i < 4 + len)
            return true;
        i += 4 + len;
    }
    return false;
}

// Reads what the client has, waiting up to timeoutMs for the first byte.
// Between frames a pause of 100 ms ends it; inside a frame it waits up to
// timeoutMs for the rest, since on a loaded host the kernel may take that
// long to pass on what the sender's socket still holds.  A frame that
// really was cut stays cut.
std::string drain(int fd, int timeoutMs)
{
    std::string out;
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, out.empty() || ends_mid_frame(out) ? timeoutMs : 100) != 1)
            return out;
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return out;
        out.append(buf, (size_t)n);
    }
}

// Writes out a stream socket's queue as the client reads it: what the RTSP
// connection does when its socket has room.  0 once empty, -1 when the
// socket died, 1 when it is still full after timeoutMs.
int drain_queue(int sock, int timeoutMs)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        long q = live_stream_drain(sock);
        if (q <= 0)
            return (int)q;
        if (std::chrono::steady_clock::now() > end)
            return 1;
        struct pollfd p = {sock, POLLOUT, 0};
        poll(&p, 1, 10);
    }
}

// Splits interleaved frames; false when the stream is cut or garbled.
// Text that starts with "RTSP/1.0" ends the frames and is left in *tail.
bool parse_frames(std::string const &data, std::vector<uint16_t> *seqs, std::string *tail = nullptr)
{
    size_t i = 0;
    while (i < data.size()) {
        if (data[i] != '$') {
            if (tail && data.compare(i, 8, "RTSP/1.0") == 0) {
                *tail = data.substr(i);
                return true;
            }
            return false;
        }
        if (data.size() - i < 4)
            return false;
        size_t len = ((size_t)(uint8_t)data[i + 2] << 8) | (uint8_t)data[i + 3];
        if (data.size() - i < 4 + len || len < 12)
            return false;
        seqs->push_back((uint16_t)(((uint8_t)data[i + 6] << 8) | (uint8_t)data[i + 7]));
        i += 4 + len;
    }
    return true;
}

class RtpInterfaceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sched = BasicTaskScheduler::createNew(10000);
        env = BasicUsageEnvironment::createNew(*sched);
        owner = new Owner(*env);
        ri = new RTPInterface(owner, nullptr);
        ASSERT_GE(pair.server, 0);
        ri->addStreamSocket(pair.server, 0);
    }
    void TearDown() override
    {
        delete ri;
        Medium::close(owner);
        live_stream_socket_closed(pair.server);
        env->reclaim();
        delete sched;
    }
    void send(uint16_t seq, bool marker, size_t size)
    {
        std::vector<unsigned char> p = rtp_packet(seq, marker, size);
        ri->sendPacket(p.data(), (unsigned)p.size());
    }

    TcpPair pair;
    BasicTaskScheduler *sched = nullptr;
    UsageEnvironment *env = nullptr;
    Owner *owner = nullptr;
    RTPInterface *ri = nullptr;
};

TEST_F(RtpInterfaceTest, ClientThatDoesNotReadNeitherStallsTheSenderNorGetsCutFrames)
{
    auto t0 = std::chrono::steady_clock::now();
    uint16_t seq = 0;
    for (int i = 0; i < 3000; i++, seq++)
        send(seq, i % 4 == 3, 1000 + (size_t)(i % 7) * 50);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(secs, 0.5) << "the sender waited for a full socket";

    // What the client finally reads is whole frames: some missing, none cut.
    std::vector<uint16_t> seqs;
    std::string got = drain(pair.client, 1000);
    ASSERT_TRUE(parse_frames(got, &seqs));
    ASSERT_FALSE(seqs.empty());
    EXPECT_LT(seqs.size(), 3000u) << "a full socket drops packets";
    for (size_t i = 1; i < seqs.size(); i++)
        ASSERT_LT(seqs[i - 1], seqs[i]);

    // Once the client reads again, the stream carries on where it was
    // parseable; the end of a frame held back comes first.
    for (int i = 0; i < 3; i++, seq++)
        send(seq, true, 1200);
    std::string more = drain(pair.client, 1000);
    std::vector<uint16_t> after;
    ASSERT_TRUE(parse_frames(got + more, &after));
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back(), (uint16_t)(seq - 1));
}

// An answer is queued behind the end of a frame the socket took in part,
// without waiting for the client, and leaves after it as the client reads.
TEST_F(RtpInterfaceTest, AnswerIsQueuedBehindTheEndOfAFrameWithoutWaiting)
{
    // Fill the socket so that the last frame is taken only in part.
    for (uint16_t seq = 0; seq < 200; seq++)
        send(seq, true, 1400);
    std::string answer = "RTSP/1.0 200 OK\r\nCSeq: 9\r\n\r\n";
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_GT(live_stream_write(pair.server, answer.data(), answer.size()), 0) << "the full socket took it all";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50)) << "the write waited";
    std::string got;
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        got = drain(pair.client, 2000);
    });
    EXPECT_EQ(drain_queue(pair.server, 2000), 0);
    reader.join();
    std::vector<uint16_t> seqs;
    std::string tail;
    ASSERT_TRUE(parse_frames(got, &seqs, &tail)) << "the answer landed inside a frame";
    EXPECT_EQ(tail, answer);
    EXPECT_FALSE(seqs.empty());
}

// The queue is bounded, and a socket that takes nothing for the stall limit
// is given up: its connection sees its end and closes.
TEST_F(RtpInterfaceTest, QueueOverItsCapOrStalledGivesTheSocketUp)
{
    std::string big(RTPInterface::kQueueMax / 4, 'x');
    long q = 0;
    int writes = 0;
    while ((q = live_stream_write(pair.server, big.data(), big.size())) > 0)
        writes++;
    EXPECT_EQ(q, -1);
    EXPECT_GE(writes, 3);
    EXPECT_LE(writes, 6) << "the queue grew past its cap";
    EXPECT_EQ(live_stream_drain(pair.server), -1);
    char c;
    struct pollfd p = {pair.server, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    EXPECT_LE(recv(pair.server, &c, 1, MSG_DONTWAIT), 0) << "the socket was not shut down";

    // Media to a client that never reads: whole packets are dropped while
    // the socket is full; once it has taken nothing for the stall limit,
    // it is shut down and nothing more is written.
    TcpPair idle;
    ASSERT_GE(idle.server, 0);
    RTPInterface::setStallLimit(300000);
    ri->addStreamSocket(idle.server, 2);
    auto t0 = std::chrono::steady_clock::now();
    bool shut = false;
    for (uint16_t seq = 0; !shut && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(3); seq++) {
        send(seq, true, 1400);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        struct pollfd ip = {idle.server, POLLIN, 0};
        shut = poll(&ip, 1, 0) == 1 && recv(idle.server, &c, 1, MSG_DONTWAIT) <= 0;
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    RTPInterface::setStallLimit(RTPInterface::kStallUs);
    EXPECT_TRUE(shut) << "a client that never reads kept its connection";
    EXPECT_GT(secs, 0.3);
    ri->removeStreamSocket(idle.server, 2);
    live_stream_socket_closed(idle.server);
}

TEST_F(RtpInterfaceTest, StartOfAFrameIsNotHeldBack)
{
    // No marker: more of the frame was announced, and never comes.  The
    // kernel alone would hold it for a few hundred milliseconds, a delay
    // every frame with a lost end would add at the client.
    send(7, false, 600);
    std::string got;
    auto t0 = std::chrono::steady_clock::now();
    double arrived = -1;
    while (got.empty() && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(2)) {
        sched->SingleStep(1000);
        char buf[2048];
        ssize_t n = recv(pair.client, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            got.append(buf, (size_t)n);
            arrived = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        }
    }
    got += drain(pair.client, 100);
    std::vector<uint16_t> seqs;
    ASSERT_TRUE(parse_frames(got, &seqs));
    EXPECT_EQ(seqs, std::vector<uint16_t>{7});
    EXPECT_LT(arrived, 0.1);
}

TEST_F(RtpInterfaceTest, FrameLeavesWholeWithTheOtherTrackInOrder)
{
    // Audio on channel 2 of the same connection, as a client of both
    // tracks has it.
    RTPInterface audio(owner, nullptr);
    audio.addStreamSocket(pair.server, 2);
    for (uint16_t seq = 0; seq < 4; seq++)
        send(seq, false, 800);
    char c;
    EXPECT_LT(recv(pair.client, &c, 1, MSG_DONTWAIT), 0) << "the start of a frame went out alone";
    std::vector<unsigned char> a = rtp_packet(100, true, 200);
    audio.sendPacket(a.data(), (unsigned)a.size());
    send(4, true, 800);
    std::vector<uint16_t> seqs;
    ASSERT_TRUE(parse_frames(drain(pair.client, 1000), &seqs));
    EXPECT_EQ(seqs, (std::vector<uint16_t>{0, 1, 2, 3, 100, 4}));
    audio.removeAllStreamSockets();
}

TEST_F(RtpInterfaceTest, LongFrameIsWrittenBeforeItsEndAndNotCut)
{
    // Far more than is gathered at once, with no end and no event loop to
    // push it: the gathered part must go out on its own.
    for (uint16_t seq = 0; seq < 80; seq++)
        send(seq, false, 1000);
    std::string got;
    std::thread reader([&] { got = drain(pair.client, 1000); });
    EXPECT_EQ(drain_queue(pair.server, 1000), 0);
    reader.join();
    std::vector<uint16_t> seqs;
    ASSERT_TRUE(parse_frames(got, &seqs)) << "a packet was cut";
    ASSERT_FALSE(seqs.empty());
    EXPECT_LT(seqs.size(), 80u);
    for (size_t i = 0; i < seqs.size(); i++)
        ASSERT_EQ(seqs[i], (uint16_t)i);
}

TEST_F(RtpInterfaceTest, ClosedClientIsShutDownAndNoLongerWritten)
{
    close(pair.client);
    pair.client = -1;
    for (uint16_t seq = 0; seq < 50; seq++)
        send(seq, true, 1000);
    // The connection's owner sees its end.
    char c;
    struct pollfd p = {pair.server, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    EXPECT_LE(recv(pair.server, &c, 1, MSG_DONTWAIT), 0);
    EXPECT_EQ(live_stream_drain(pair.server), -1);
    EXPECT_EQ(live_stream_write(pair.server, "x", 1), -1);
}

// Checks interleaved frames byte for byte: each on `channel`, each packet's
// payload the pattern its sequence number gives, sequence numbers rising.
// Returns the packets seen, or -1 on a cut, foreign or garbled frame.
long check_stream(std::string const &data, unsigned char channel)
{
    long count = 0;
    int last = -1;
    size_t i = 0;
    while (i < data.size()) {
        if (data[i] != '$' || data.size() - i < 4 || (unsigned char)data[i + 1] != channel)
            return -1;
        size_t len = ((size_t)(uint8_t)data[i + 2] << 8) | (uint8_t)data[i + 3];
        if (data.size() - i < 4 + len || len < 12)
            return -1;
        const char *p = data.data() + i + 4;
        int seq = ((uint8_t)p[2] << 8) | (uint8_t)p[3];
        if (seq <= last)
            return -1;
        for (size_t k = 12; k < len; k++)
            if ((uint8_t)p[k] != (uint8_t)(seq * 31 + k))
                return -1;
        last = seq;
        count++;
        i += 4 + len;
    }
    return count;
}

// One packet goes to many clients from one shared copy: a client that
// reads and one that does not, on different channels, each get whole,
// untouched packets of their own channel while the shared buffer is
// reused frame after frame and the slow client keeps partial ends.
TEST_F(RtpInterfaceTest, ClientsSharingPacketsEachGetTheirOwnWholeFrames)
{
    TcpPair slow;
    ASSERT_GE(slow.server, 0);
    ri->addStreamSocket(slow.server, 6);
    std::string fast;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            struct pollfd p = {pair.client, POLLIN, 0};
            if (poll(&p, 1, 10) == 1) {
                char buf[65536];
                ssize_t n = recv(pair.client, buf, sizeof buf, 0);
                if (n > 0)
                    fast.append(buf, (size_t)n);
            }
        }
    });
    for (int i = 0; i < 2000; i++) {
        uint16_t seq = (uint16_t)i;
        std::vector<unsigned char> pk = rtp_packet(seq, i % 5 == 4, 300 + (size_t)(i % 9) * 111);
        for (size_t k = 12; k < pk.size(); k++)
            pk[k] = (unsigned char)(seq * 31 + k);
        ri->sendPacket(pk.data(), (unsigned)pk.size());
        if (i % 5 == 4)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // The end of a packet either socket took in part is pushed out as its
    // client reads (the reading one falls behind too on a slow machine).
    EXPECT_EQ(drain_queue(pair.server, 1000), 0);
    std::string slowGot;
    std::thread slowReader([&] { slowGot = drain(slow.client, 1000); });
    EXPECT_EQ(drain_queue(slow.server, 1000), 0);
    slowReader.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
    reader.join();
    long f = check_stream(fast, 0), sl = check_stream(slowGot, 6);
    EXPECT_GT(f, 0) << "the reading client's stream is cut, garbled or empty";
    EXPECT_GT(sl, 0) << "the slow client's stream is cut, garbled or empty";
    EXPECT_GT(f, sl) << "the reading client got no more than the one that did not read";
    ri->removeStreamSocket(slow.server, 6);
    live_stream_socket_closed(slow.server);
}

// Audio and RTCP packets on a connection that also carries video leave
// with the next video write, in their order, and never wait longer than
// the hold time when the video stops; without video they leave at once.
// The writes per client per second are what serving many clients costs.
TEST_F(RtpInterfaceTest, OtherTracksRideAlongWithTheVideoWrites)
{
    delete ri;  // this test's tracks are typed sinks
    ri = nullptr;
    TypedSink *video = new TypedSink(*env, "video");
    TypedSink *audio = new TypedSink(*env, "audio");
    video->iface().addStreamSocket(pair.server, 0);
    audio->iface().addStreamSocket(pair.server, 2);
    auto vsend = [&](uint16_t seq, bool marker) {
        std::vector<unsigned char> p = rtp_packet(seq, marker, 500);
        video->iface().sendPacket(p.data(), (unsigned)p.size());
    };
    auto asend = [&](uint16_t seq) {
        std::vector<unsigned char> p = rtp_packet(seq, true, 200);
        audio->iface().sendPacket(p.data(), (unsigned)p.size());
    };
    char c;
    asend(100);
    asend(101);
    EXPECT_LT(recv(pair.client, &c, 1, MSG_DONTWAIT), 0) << "audio went out on its own beside video";
    vsend(1, false);
    vsend(2, true);
    std::vector<uint16_t> seqs;
    ASSERT_TRUE(parse_frames(drain(pair.client, 1000), &seqs));
    EXPECT_EQ(seqs, (std::vector<uint16_t>{100, 101, 1, 2}));

    // The video stalls: held audio still leaves within the hold time.
    asend(102);
    auto t0 = std::chrono::steady_clock::now();
    std::string got;
    while (got.empty() && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(2)) {
        sched->SingleStep(5000);
        char buf[2048];
        ssize_t n = recv(pair.client, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0)
            got.append(buf, (size_t)n);
    }
    auto waited = std::chrono::steady_clock::now() - t0;
    seqs.clear();
    ASSERT_TRUE(parse_frames(got, &seqs));
    EXPECT_EQ(seqs, std::vector<uint16_t>{102});
    EXPECT_GE(waited, std::chrono::microseconds(RTPInterface::kHoldUs - 5000));

    // Video gone from the connection: audio is written as it comes.
    Medium::close(video);
    asend(103);
    seqs.clear();
    ASSERT_TRUE(parse_frames(drain(pair.client, 1000), &seqs));
    EXPECT_EQ(seqs, std::vector<uint16_t>{103});

    // Held audio is written, not lost, when its sink goes first.
    TypedSink *video2 = new TypedSink(*env, "video");
    video2->iface().addStreamSocket(pair.server, 0);
    asend(104);
    EXPECT_LT(recv(pair.client, &c, 1, MSG_DONTWAIT), 0);
    Medium::close(audio);
    seqs.clear();
    ASSERT_TRUE(parse_frames(drain(pair.client, 1000), &seqs));
    EXPECT_EQ(seqs, std::vector<uint16_t>{104});
    Medium::close(video2);
}

// Once the connection's owner has closed a socket, an interface that still
// lists it writes nothing, even to a new connection given the same number.
TEST_F(RtpInterfaceTest, ClosedNumberReusedByAnotherConnectionIsNotWritten)
{
    int num = pair.server;
    live_stream_socket_closed(num);
    close(pair.server);
    pair.server = -1;
    TcpPair other;
    ASSERT_EQ(dup2(other.server, num), num);  // the new connection takes the number
    close(other.server);
    other.server = num;
    send(1, true, 300);
    char c;
    EXPECT_LT(recv(other.client, &c, 1, MSG_DONTWAIT), 0);
    ri->removeAllStreamSockets();
    live_stream_socket_closed(other.server);
}

// Reads from fd into *got until it holds `packets` whole interleaved
// packets (or 5 s pass): a client that keeps up with the frames sent.
void read_packets(int fd, std::string *got, long packets)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (check_stream(*got, 0) < packets && std::chrono::steady_clock::now() < end) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) != 1)
            continue;
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return;
        got->append(buf, (size_t)n);
    }
}

// The writes of a frame to many clients are shared out to the send lanes:
// every reading client still gets every packet, whole and in order, a
// client that does not read loses whole frames only, and clients that went
// are given up without holding up the others.
TEST_F(RtpInterfaceTest, WritesSharedOutToTheLanesStayWholeAndInOrder)
{
    unsigned helpers = live_send_lanes_set_helpers(LIVE_SEND_LANES_MAX);
    size_t perHelper = live_send_lanes_set_jobs_per_helper(4);
    constexpr int kReading = 40, kSlow = 4, kGone = 4, kFrames = 60, kPackets = 4;
    std::vector<std::unique_ptr<TcpPair>> reading, slow, gone;
    for (int i = 0; i < kReading + kSlow + kGone; i++) {
        auto p = std::make_unique<TcpPair>(i >= kReading && i < kReading + kSlow);
        ASSERT_GE(p->server, 0);
        ri->addStreamSocket(p->server, 0);
        if (i < kReading)
            reading.push_back(std::move(p));
        else if (i < kReading + kSlow)
            slow.push_back(std::move(p));
        else
            gone.push_back(std::move(p));
    }
    for (auto &p : gone) {
        close(p->client);
        p->client = -1;
    }
    unsigned long before = live_send_lanes_parallel_batches();
    std::vector<std::string> got(kReading);
    long sent = 0;
    for (int f = 0; f < kFrames; f++) {
        for (int k = 0; k < kPackets; k++) {
            uint16_t seq = (uint16_t)sent++;
            std::vector<unsigned char> pk = rtp_packet(seq, k == kPackets - 1, 300 + (size_t)((f + k) % 7) * 150);
            for (size_t b = 12; b < pk.size(); b++)
                pk[b] = (unsigned char)(seq * 31 + b);
            ri->sendPacket(pk.data(), (unsigned)pk.size());
        }
        // Each reading client has the whole frame before the next is sent.
        for (int i = 0; i < kReading; i++)
            read_packets(reading[i]->client, &got[i], sent);
    }
    EXPECT_GE(live_send_lanes_parallel_batches() - before, (unsigned long)kFrames) << "the lanes did not write";
    for (int i = 0; i < kReading; i++)
        EXPECT_EQ(check_stream(got[i], 0), sent) << "reading client " << i;
    for (auto &p : slow) {
        std::string rest;
        std::thread reader([&] { rest = drain(p->client, 1000); });
        EXPECT_EQ(drain_queue(p->server, 1000), 0);
        reader.join();
        long n = check_stream(rest, 0);
        EXPECT_GT(n, 0) << "the slow client's stream is cut, garbled or empty";
        EXPECT_LT(n, sent) << "the slow client lost nothing: its buffers never filled";
    }
    for (auto &p : gone)
        EXPECT_EQ(live_stream_drain(p->server), -1) << "a client that went was not given up";
    for (auto *list : {&reading, &slow, &gone})
        for (auto &p : *list) {
            ri->removeStreamSocket(p->server, 0);
            live_stream_socket_closed(p->server);
        }
    live_send_lanes_set_helpers(helpers);
    live_send_lanes_set_jobs_per_helper(perHelper);
}

// One connection that asks for the same track on two channels gets every
// packet on both, in the order sent, also when a frame is larger than one
// write gathers and its writes go in a batch with others.
TEST_F(RtpInterfaceTest, OneConnectionOnTwoChannelsGetsEveryPacketOnBoth)
{
    size_t perHelper = live_send_lanes_set_jobs_per_helper(1);
    TcpPair big(false);
    ASSERT_GE(big.server, 0);
    ri->addStreamSocket(big.server, 0);
    ri->addStreamSocket(big.server, 6);
    std::vector<std::pair<unsigned, uint16_t>> want, got;
    std::string data;
    // Frames of 9 packets: the socket gathers 8 packets on both channels
    // before it is full, so a frame's last packet finds it full.
    for (uint16_t seq = 0; seq < 117; seq++) {
        send(seq, seq % 9 == 8, 4000);
        want.push_back({0, seq});
        want.push_back({6, seq});
        if (seq % 9 == 8) {
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (data.size() < want.size() * 4004 && std::chrono::steady_clock::now() < end) {
                struct pollfd p = {big.client, POLLIN, 0};
                char buf[65536];
                if (poll(&p, 1, 100) == 1) {
                    ssize_t n = recv(big.client, buf, sizeof buf, 0);
                    if (n <= 0)
                        break;
                    data.append(buf, (size_t)n);
                }
            }
        }
    }
    for (size_t i = 0; i + 4 <= data.size();) {
        size_t len = ((size_t)(uint8_t)data[i + 2] << 8) | (uint8_t)data[i + 3];
        ASSERT_EQ(data[i], '$');
        ASSERT_LE(i + 4 + len, data.size());
        got.push_back({(uint8_t)data[i + 1], (uint16_t)(((uint8_t)data[i + 6] << 8) | (uint8_t)data[i + 7])});
        i += 4 + len;
    }
    EXPECT_EQ(got, want);
    ri->removeStreamSocket(big.server, 0xFF);
    live_stream_socket_closed(big.server);
    live_send_lanes_set_jobs_per_helper(perHelper);
}

// The lanes run every job of a batch exactly once, on the caller and on
// helper threads, and the caller returns only when all are done, whatever
// the batch's size.
TEST(SendLanes, EveryJobRunsOnceAndTheCallerWaitsForAll)
{
    unsigned helpers = live_send_lanes_set_helpers(LIVE_SEND_LANES_MAX);
    size_t perHelper = live_send_lanes_set_jobs_per_helper(1);
    struct Batch {
        std::vector<int> runs;
        std::vector<std::thread::id> by;
        std::thread::id caller;
        // The caller's first job waits until a helper ran one, so that the
        // batch is shown to be shared, however late the helpers wake.
        std::mutex lock;
        std::condition_variable cv;
        bool helped = false;
        bool callerWaited = false; // or a batch too small for the lanes
    };
    auto job = [](void *ctx, size_t i) {
        Batch *b = (Batch *)ctx;
        b->by[i] = std::this_thread::get_id();
        std::unique_lock<std::mutex> g(b->lock);
        if (b->by[i] != b->caller) {
            b->helped = true;
            b->cv.notify_all();
            g.unlock();
            std::this_thread::sleep_for(std::chrono::microseconds(200)); // still busy when the caller is done
        } else if (!b->callerWaited) {
            b->callerWaited = true;
            b->cv.wait_for(g, std::chrono::seconds(10), [b] { return b->helped; });
        }
        b->runs[i]++;
    };
    for (size_t n : {0, 1, 2, 3, 7, 64, 1000}) {
        for (int round = 0; round < 20; round++) {
            Batch b;
            b.runs.assign(n, 0);
            b.by.resize(n);
            b.caller = std::this_thread::get_id();
            b.callerWaited = n < 2;
            live_send_lanes_run(n, job, &b);
            for (size_t i = 0; i < n; i++)
                ASSERT_EQ(b.runs[i], 1) << "job " << i << " of " << n;
            if (n >= 2) {
                EXPECT_TRUE(b.helped) << "no helper ran a job of " << n;
            }
        }
    }
    live_send_lanes_set_helpers(helpers);
    live_send_lanes_set_jobs_per_helper(perHelper);
}

// Over UDP the packets of a video frame are gathered and leave together
// (one sendmmsg per receiver) when the packet with the marker comes, to
// every receiver, in order; the start of a frame whose end never comes
// goes out on the next pass of the loop.
TEST(RtpInterfaceUdp, VideoFrameLeavesTogetherToEveryReceiver)
{
    BasicTaskScheduler *sched = BasicTaskScheduler::createNew(10000);
    UsageEnvironment *env = BasicUsageEnvironment::createNew(*sched);
    struct in_addr lo;
    lo.s_addr = htonl(INADDR_LOOPBACK);
    int rx[2];
    Groupsock *gs = new Groupsock(*env, lo, Port(0), 255);
    gs->removeAllDestinations();  // the group address itself, port 0
    for (unsigned i = 0; i < 2; i++) {
        rx[i] = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr = lo;
        ASSERT_EQ(bind(rx[i], (struct sockaddr *)&a, sizeof a), 0);
        socklen_t len = sizeof a;
        getsockname(rx[i], (struct sockaddr *)&a, &len);
        gs->addDestination(lo, Port(ntohs(a.sin_port)), i + 1);
    }
    TypedSink *video = new TypedSink(*env, "video");
    RTPInterface *ri = new RTPInterface(video, gs);
    auto send = [&](uint16_t seq, bool marker) {
        std::vector<unsigned char> p = rtp_packet(seq, marker, 1000);
        EXPECT_TRUE(ri->sendPacket(p.data(), (unsigned)p.size()));
    };
    auto received = [&](int fd, int waitMs) {
        std::vector<uint16_t> seqs;
        for (;;) {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, waitMs) != 1)
                return seqs;
            unsigned char buf[2048];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n >= 12)
                seqs.push_back((uint16_t)(buf[2] << 8 | buf[3]));
            waitMs = 50;
        }
    };
    send(1, true);  // a whole frame in one packet
    for (int fd : rx)
        EXPECT_EQ(received(fd, 1000), std::vector<uint16_t>{1});
    send(2, false);
    send(3, false);
    send(4, false);
    for (int fd : rx)
        EXPECT_TRUE(received(fd, 50).empty()) << "a frame's start left before its end";
    send(5, true);
    for (int fd : rx)
        EXPECT_EQ(received(fd, 1000), (std::vector<uint16_t>{2, 3, 4, 5}));
    // The end never comes: the start goes out anyway.
    send(6, false);
    for (int i = 0; i < 20; i++)
        sched->SingleStep(1000);
    for (int fd : rx)
        EXPECT_EQ(received(fd, 1000), std::vector<uint16_t>{6});

    // A receiver joining in the middle of a frame is sent what it missed of
    // the frame, then becomes a destination: it gets each packet once.
    int late = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in la{};
    la.sin_family = AF_INET;
    la.sin_addr = lo;
    ASSERT_EQ(bind(late, (struct sockaddr *)&la, sizeof la), 0);
    socklen_t llen = sizeof la;
    getsockname(late, (struct sockaddr *)&la, &llen);
    std::vector<unsigned char> p7 = rtp_packet(7, false, 1000), p8 = rtp_packet(8, false, 1000);
    ri->sendPacket(p7.data(), (unsigned)p7.size());
    ri->sendPacket(p8.data(), (unsigned)p8.size());
    ri->sendPacketsTo({std::span<const uint8_t>(p7), std::span<const uint8_t>(p8)}, lo, Port(ntohs(la.sin_port)), -1, 0);
    gs->addDestination(lo, Port(ntohs(la.sin_port)), 3);
    send(9, true);
    EXPECT_EQ(received(late, 1000), (std::vector<uint16_t>{7, 8, 9}));
    for (int fd : rx)
        EXPECT_EQ(received(fd, 1000), (std::vector<uint16_t>{7, 8, 9}));
    close(late);
    delete ri;
    Medium::close(video);
    delete gs;
    for (int fd : rx)
        close(fd);
    env->reclaim();
    delete sched;
}

} // namespace
