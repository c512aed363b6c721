// The live media rows against a stream the test publishes into: single
// pictures, MJPEG parts that match the published frames, still pictures
// passed over, a reader that fell behind resuming on a whole frame, answers
// ending when the stream stops delivering, clients that never read beside
// normal ones, and the playlist text.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/hw.h"
#include "core/log.h"
#include "core/stream_mode.h"
#include "tests/media/stream_fixture.h"
#include "tests/support/threads.h"
#include "tests/web/http_fixture.h"
#include "web/http_conn.h"
#include "web/http_stream.h"
#include "web/http_stream_feed.h"

namespace {

using namespace std::chrono_literals;

// A raw client of one streaming answer.
struct StreamClient {
    int fd = -1;
    std::string data;

    StreamClient(int port, const std::string &path, int rcvbuf = 0, const std::string &method = "GET")
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        if (rcvbuf)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        // HTTP/1.0: the body comes without chunk framing, ended by the close.
        std::string req = method + " " + path + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
        EXPECT_EQ(send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    }
    ~StreamClient() { close(fd); }

    // Reads until `until` is in the data (from `from` on) or the answer
    // ends; false on time-out.
    bool read_until(const std::string &until, size_t from = 0, int ms = 10000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (data.find(until, from) == std::string::npos) {
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            end - std::chrono::steady_clock::now())
                                            .count());
            if (left <= 0)
                return false;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, left) <= 0)
                continue;
            char buf[65536];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                return false;
            data.append(buf, static_cast<size_t>(n));
        }
        return true;
    }
    // True when the server closed (or ended) the answer within ms.
    bool ends(int ms)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char buf[65536];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                return true;
            data.append(buf, static_cast<size_t>(n));
        }
        return false;
    }
};

// The MJPEG parts of an answer (headers, then the body): the bytes of each
// complete part.
std::vector<std::string> parts_of(const std::string &raw)
{
    std::string body = raw.substr(raw.find("\r\n\r\n") + 4);
    std::vector<std::string> parts;
    const std::string delim = "----multipart_boundary\r\n";
    for (size_t p = body.find(delim); p != std::string::npos;) {
        size_t len_at = body.find("Content-Length: ", p);
        size_t head_end = body.find("\r\n\r\n", p);
        if (len_at == std::string::npos || head_end == std::string::npos)
            break;
        size_t n = std::stoul(body.substr(len_at + 16));
        if (head_end + 4 + n > body.size())
            break;
        parts.push_back(body.substr(head_end + 4, n));
        p = body.find(delim, head_end + 4 + n);
    }
    return parts;
}

bool uniform(const std::string &s)
{
    return !s.empty() && s.find_first_not_of(s[0]) == std::string::npos;
}

class HttpStreamTest : public HttpFixture {
protected:
    // Picture B's queue, in JPEG mode: 16 entries of a small buffer.
    TestStream pictures{VIDEO_STREAM2, 1 << 20, 16};
    uint32_t ts = 0;

    std::set<std::string> threads_before;

    void SetUp() override
    {
        threads_before = process_threads();
        HttpFixture::SetUp();
        block.Video[0].StreamMode = StreamMode_H264_AAC_TS;
        block.Video[1].StreamMode = StreamMode_JPEG;
    }
    void TearDown() override
    {
        httpd_stop();
        // Every answer's release ran: nothing stays attached.
        EXPECT_EQ(http_stream_open_count(), 0u);
        EXPECT_EQ(streamQueue_attach_count(&pictures.q), 0);
        // The daemon, the sending thread and the watchdog are joined.
        EXPECT_TRUE(threads_left_since(threads_before).empty());
        HttpFixture::TearDown();
    }
    uint32_t picture(uint32_t len, int fill, uint32_t flags = STREAM_FLAG_KEYFRAME)
    {
        ts = get_hw_timestamp();
        return pictures.publish(len, ts, flags, fill);
    }
    // n answers open; the clients of one row share one attachment.
    void wait_attached(int n)
    {
        int want = n > 0 ? 1 : 0;
        for (int i = 0; i < 500 && (streamQueue_attach_count(&pictures.q) != want ||
                                    http_stream_open_count() != static_cast<unsigned>(n));
             i++)
            std::this_thread::sleep_for(10ms);
        ASSERT_EQ(streamQueue_attach_count(&pictures.q), want);
        ASSERT_EQ(http_stream_open_count(), static_cast<unsigned>(n));
    }
};

TEST(HttpStreamText, PlaylistListsWhatTheRingHolds)
{
    struct Case {
        std::vector<HlsSegmentInfo> listed;
        uint32_t max_duration;
        const char *want;
    } cases[] = {
        {{}, 0,
         "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n"},
        {{{7, 180180, 2}, {8, 90090, 3}, {9, 135000, 4}}, 0,
         "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:3\n#EXT-X-MEDIA-SEQUENCE:7\n"
         "#EXTINF:2.002,\nstreamB2.ts\n#EXTINF:1.001,\nstreamB3.ts\n#EXTINF:1.500,\nstreamB4.ts\n"},
        // A longer segment earlier in the run keeps the target duration.
        {{{12, 90000, 2}}, 450000,
         "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:5\n#EXT-X-MEDIA-SEQUENCE:12\n"
         "#EXTINF:1.000,\nstreamB2.ts\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(hls_playlist_text('B', c.listed, c.max_duration), c.want);
}

TEST(HttpStreamText, PartHeadersDelimitByTheAnnouncedBoundary)
{
    // The answer announces boundary=--multipart_boundary: a delimiter line is
    // "--" followed by it, and every part after the first starts on a new line.
    EXPECT_EQ(http_stream_part_header(0, "image/jpeg", 12),
              "----multipart_boundary\r\nContent-Type: image/jpeg\r\nContent-Length: 12\r\n\r\n");
    EXPECT_EQ(http_stream_part_header(3, "image/jpeg", 5),
              "\r\n----multipart_boundary\r\nContent-Type: image/jpeg\r\nContent-Length: 5\r\n\r\n");
}

TEST(HttpStreamFeed, RingPlacementGivesUpOnlyWhatTheNewChunkCovers)
{
    // A ring of 100: where a chunk goes, and which held chunks it takes.
    EXPECT_EQ(http_feed_place(0, 40, 100), 0u);
    EXPECT_EQ(http_feed_place(60, 40, 100), 60u);
    EXPECT_EQ(http_feed_place(61, 40, 100), 0u); // no room at the end: wraps
    struct Case {
        uint32_t write, at, n, offset, length;
        bool overwritten;
    } cases[] = {
        {60, 60, 40, 0, 60, false},  // the newest chunk, just before
        {30, 30, 20, 50, 30, false}, // after the new chunk
        {30, 30, 20, 45, 10, true},  // overlaps its end
        {30, 30, 20, 30, 5, true},   // at its start
        {80, 0, 30, 80, 20, true},   // wrapped: the tail is given up
        {80, 0, 30, 30, 50, false},  // wrapped: newer chunks after it stay
        {80, 0, 30, 10, 10, true},   // wrapped: covered at the front
    };
    for (const Case &c : cases)
        EXPECT_EQ(http_feed_overwrites(c.write, c.at, c.n, c.offset, c.length), c.overwritten)
            << c.write << " " << c.at << " " << c.n << " " << c.offset << " " << c.length;
}

TEST_F(HttpStreamTest, SinglePictureIsTheNewestWhole)
{
    picture(1000, 0x11);
    picture(2000, 0x22);
    HttpReply r = http_get(port, "/streamB.jpg");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "image/jpeg");
    EXPECT_EQ(r.body, std::string(2000, '\x22'));
}

TEST_F(HttpStreamTest, SinglePictureThatComesLaterEndsTheAnswer)
{
    // No picture at hand: the answer waits for the next one and ends with it.
    std::thread later([this] {
        std::this_thread::sleep_for(300ms);
        picture(150000, 0x5A);
        std::this_thread::sleep_for(300ms);
        picture(150000, 0x5B);
    });
    StreamClient c(port, "/streamB.jpg");
    EXPECT_TRUE(c.ends(5000));
    later.join();
    EXPECT_EQ(c.data.substr(9, 3), "200");
    EXPECT_EQ(c.data.substr(c.data.find("\r\n\r\n") + 4), std::string(150000, '\x5A'));
}

TEST_F(HttpStreamTest, RefusalsByLevelAndMode)
{
    picture(100, 1);
    EXPECT_EQ(http_get(port, "/streamA.jpg").status, 404) << "picture A is H.264";
    HttpReply r = http_get(port, "/streamB.ts");
    EXPECT_EQ(r.status, 404);
    EXPECT_NE(r.body.find("Stream B is not set to"), std::string::npos);
    EXPECT_EQ(http_get(port, "/streamB.m3u8").status, 404);
    EXPECT_EQ(http_get(port, "/streamB9.ts").status, 404);
    block.GuestPermission = 0;
    for (const char *path : {"/streamB.jpg", "/streamB.mjpg", "/streamA.ts", "/streamA.m3u8",
                             "/streamA0.ts"})
        EXPECT_EQ(http_get(port, path).status, 401) << path;
}

TEST_F(HttpStreamTest, MjpegPartsAreThePublishedPicturesStillsPassedOver)
{
    StreamClient c(port, "/streamB.mjpg?multipart=true");
    wait_attached(1);
    ASSERT_TRUE(c.read_until("\r\n\r\n"));
    EXPECT_NE(c.data.find("multipart/x-mixed-replace; boundary=--multipart_boundary"),
              std::string::npos);
    // Each picture is published only once the client waits for it: every one
    // must come, the still in the middle must not.
    const int fills[] = {0x31, 0x32, 0x33, 0x34};
    for (int i = 0; i < 4; i++) {
        if (i == 2)
            picture(700, 0x77, STREAM_FLAG_KEYFRAME | STREAM_FLAG_STILL);
        picture(3000 + 100 * i, fills[i]);
        std::string want(3000 + 100 * i, static_cast<char>(fills[i]));
        ASSERT_TRUE(c.read_until(want)) << "picture " << i;
    }
    std::vector<std::string> parts = parts_of(c.data);
    ASSERT_EQ(parts.size(), 4u);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(parts[i], std::string(3000 + 100 * i, static_cast<char>(fills[i])));
}

TEST_F(HttpStreamTest, ClientsOfOneRowShareOneFeedAndJoinAtTheNewestPicture)
{
    StreamClient first(port, "/streamB.mjpg?multipart=true");
    wait_attached(1);
    picture(2000, 0x41);
    ASSERT_TRUE(first.read_until(std::string(2000, '\x41')));
    // A second client starts at the newest picture, with the first part's
    // header (no leading line break), and both get what follows.
    StreamClient second(port, "/streamB.mjpg?multipart=true");
    wait_attached(2);
    EXPECT_EQ(http_feed_count(), 1u);
    picture(2100, 0x42);
    ASSERT_TRUE(first.read_until(std::string(2100, '\x42')));
    ASSERT_TRUE(second.read_until(std::string(2100, '\x42')));
    std::vector<std::string> parts = parts_of(second.data);
    ASSERT_FALSE(parts.empty());
    EXPECT_EQ(parts.back(), std::string(2100, '\x42'));
    std::string body = second.data.substr(second.data.find("\r\n\r\n") + 4);
    EXPECT_EQ(body.rfind("----multipart_boundary\r\n", 0), 0u);
}

TEST_F(HttpStreamTest, AnswerHeaderThenTheBodyOrForHeadTheHeaderAlone)
{
    struct Case {
        const char *method;
        const char *path;
        const char *type;
        bool no_cache;
    } cases[] = {
        {"GET", "/streamB.mjpg", "Content-Type: image/jpeg\r\n", true},
        {"GET", "/streamB.jpg?multipart=true",
         "Content-Type: multipart/x-mixed-replace; boundary=--multipart_boundary\r\n", false},
        {"HEAD", "/streamB.mjpg", "Content-Type: image/jpeg\r\n", true},
        {"HEAD", "/streamB.jpg?multipart=true",
         "Content-Type: multipart/x-mixed-replace; boundary=--multipart_boundary\r\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        StreamClient client(port, c.path, 0, c.method);
        bool head = !std::strcmp(c.method, "HEAD");
        if (head) {
            ASSERT_TRUE(client.ends(5000)) << "a HEAD answer ends after its header";
        } else {
            // Until it joined (the last case's client may still be noticed
            // going) and had a picture.
            bool got = false;
            for (int i = 0; i < 100 && !got; i++) {
                picture(3000, 0x66);
                got = client.read_until(std::string(3000, '\x66'), 0, 100);
            }
            ASSERT_TRUE(got);
        }
        size_t end = client.data.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos);
        std::string header = client.data.substr(0, end + 2);
        EXPECT_EQ(header.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << header;
        EXPECT_NE(header.find("\r\nDate: "), std::string::npos) << header;
        EXPECT_NE(header.find("\r\nConnection: close\r\n"), std::string::npos) << header;
        EXPECT_NE(header.find(c.type), std::string::npos) << header;
        EXPECT_EQ(header.find("Cache-Control: no-cache") != std::string::npos, c.no_cache) << header;
        if (head)
            EXPECT_EQ(client.data.size(), end + 4) << "no body after a HEAD answer's header";
    }
}

TEST_F(HttpStreamTest, ReaderBehindTheRingSendsOnlyWholePictures)
{
    // A small receive buffer and no reading while the picture queue and the
    // row's ring turn over: what arrives afterwards is whole pictures, each
    // of one fill, and not all of them.
    StreamClient slow(port, "/streamB.mjpg?multipart=true", 4096);
    wait_attached(1);
    for (int i = 0; i < 400; i++)
        picture(20000, 1 + i % 200);
    std::this_thread::sleep_for(200ms);
    for (int i = 0; i < 5; i++)
        picture(20000, 0xF0 + i);
    ASSERT_TRUE(slow.read_until(std::string(20000, '\xF4')));
    std::vector<std::string> parts = parts_of(slow.data);
    ASSERT_FALSE(parts.empty());
    EXPECT_LT(parts.size(), 400u) << "pictures the ring no longer held were passed over";
    for (size_t i = 0; i < parts.size(); i++)
        EXPECT_TRUE(uniform(parts[i]) && parts[i].size() == 20000) << "part " << i;
}

TEST_F(HttpStreamTest, ClientBehindTheSharedRingResumesWholeAtAKeyframe)
{
    // Raw H.264 of picture A: a keyframe every 10 frames, each frame of its
    // own fill.  A fast client keeps the row's feed taking frames while a
    // slow one, not reading, falls many megabytes behind its ring.  What
    // the server's socket of the slow client still holds was sent from the
    // ring's pages before the ring turned over them: it must arrive as it
    // was sent.
    TestStream video{VIDEO_STREAM1, 1 << 20, 16};
    constexpr uint32_t kFrame = 60000;
    constexpr int kFrames = 240; // a whole number of wake-ups
    auto fast_client = std::make_unique<StreamClient>(port, "/streamA.h264");
    auto slow_client = std::make_unique<StreamClient>(port, "/streamA.h264", 4096);
    StreamClient &fast = *fast_client, &slow = *slow_client;
    for (int i = 0; i < 500 && streamQueue_attach_count(&video.q) != 1; i++)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(streamQueue_attach_count(&video.q), 1) << "both clients share one attachment";
    for (int i = 0; i < kFrames; i++) {
        video.publish(kFrame, get_hw_timestamp(), i % 10 == 0 ? STREAM_FLAG_KEYFRAME : 0, 1 + i);
        if ((i + 1) % HTTP_STREAM_BATCH)
            continue;
        // The fast client takes each wake-up's frames before more come.
        ASSERT_TRUE(fast.read_until(std::string(kFrame, static_cast<char>(1 + i)), 0, 10000)) << "frame " << i;
        fast.data.erase(0, fast.data.size() - std::min<size_t>(fast.data.size(), kFrame));
    }
    ASSERT_TRUE(slow.read_until(std::string(kFrame, static_cast<char>(kFrames))));
    // What the slow client got: whole frames; after a gap, a keyframe.
    std::string body = slow.data.substr(slow.data.find("\r\n\r\n") + 4);
    int previous = 0, gaps = 0;
    for (size_t at = 0; at < body.size();) {
        size_t end = body.find_first_not_of(body[at], at);
        if (end == std::string::npos)
            end = body.size();
        int fill = static_cast<unsigned char>(body[at]);
        EXPECT_EQ(end - at, kFrame) << "frame of fill " << fill << " cut";
        if (previous && fill != previous + 1) {
            gaps++;
            EXPECT_EQ((fill - 1) % 10, 0) << "resumed at frame " << fill - 1 << ", not a keyframe";
        }
        previous = fill;
        at = end;
    }
    EXPECT_GT(gaps, 0) << "the slow client never fell behind";
    EXPECT_EQ((static_cast<unsigned char>(body[0]) - 1) % 10, 0) << "started on a keyframe";
    // The queue outlives the feed's attachment: the clients go, and the
    // next frames let the server notice.
    fast_client.reset();
    slow_client.reset();
    for (int i = 0; i < 500 && streamQueue_attach_count(&video.q) != 0; i++) {
        video.publish(100, get_hw_timestamp(), STREAM_FLAG_KEYFRAME, 0x7F);
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(streamQueue_attach_count(&video.q), 0);
}

TEST_F(HttpStreamTest, FramesHeldBackGoOutWhenTheStreamPauses)
{
    // Raw H.264 of picture A: a keyframe wakes the client; the frames right
    // after it, fewer than a batch and within the wake interval, are held
    // back, and then the stream pauses.  They go out without a later frame
    // to wake the client, well before the answer's stall time.
    TestStream video{VIDEO_STREAM1, 1 << 20, 16};
    StreamClient c(port, "/streamA.h264");
    for (int i = 0; i < 500 && streamQueue_attach_count(&video.q) != 1; i++)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(streamQueue_attach_count(&video.q), 1);
    video.publish(1000, get_hw_timestamp(), STREAM_FLAG_KEYFRAME, 0x31);
    ASSERT_TRUE(c.read_until(std::string(1000, '\x31')));
    for (int i = 0; i < 3; i++)
        video.publish(1000, get_hw_timestamp(), 0, 0x32 + i);
    EXPECT_TRUE(c.read_until(std::string(1000, '\x34'), 0, HTTP_STREAM_STALL_MS / 2));
    // The answer ends with the pause, and the feed lets go of the queue
    // before the queue goes.
    EXPECT_TRUE(c.ends(HTTP_STREAM_STALL_MS + 5000));
    for (int i = 0; i < 500 && streamQueue_attach_count(&video.q) != 0; i++)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(streamQueue_attach_count(&video.q), 0);
}

TEST_F(HttpStreamTest, ClientsThatNeverReadLeaveOthersServed)
{
    std::vector<std::unique_ptr<StreamClient>> stuck;
    for (int i = 0; i < 8; i++)
        stuck.push_back(std::make_unique<StreamClient>(port, "/streamB.mjpg", 4096));
    StreamClient reader(port, "/streamB.mjpg?multipart=true");
    wait_attached(9);
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        for (int i = 0; !stop.load(); i++) {
            picture(60000, 0x40 + i % 64);
            std::this_thread::sleep_for(5ms);
        }
    });
    // The reader keeps getting pictures and the pages keep answering.
    size_t from = 0;
    for (int round = 0; round < 5; round++) {
        ASSERT_TRUE(reader.read_until("----multipart_boundary", from)) << "round " << round;
        from = reader.data.size();
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(http_get(port, "/Video[0].BitRate").status, 200);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    }
    stop = true;
    producer.join();
}

TEST_F(HttpStreamTest, AnswerEndsWhenTheStreamStopsDelivering)
{
    StreamClient c(port, "/streamB.mjpg?multipart=true");
    wait_attached(1);
    picture(500, 0x55);
    ASSERT_TRUE(c.read_until(std::string(500, '\x55')));
    // Nothing more: the answer ends after the stall time and detaches.
    EXPECT_TRUE(c.ends(HTTP_STREAM_STALL_MS + 5000));
    wait_attached(0);
}

TEST_F(HttpStreamTest, ClientsGoingAwayDetach)
{
    log_ring_reset();
    {
        std::vector<std::unique_ptr<StreamClient>> clients;
        for (int i = 0; i < 20; i++)
            clients.push_back(std::make_unique<StreamClient>(port, "/streamB.mjpg?multipart=true"));
        wait_attached(20);
        picture(1000, 0x21);
    }
    // Gone clients are noticed at the next pictures.
    for (int i = 0; i < 300 && streamQueue_attach_count(&pictures.q) != 0; i++) {
        picture(1000, 0x22);
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(streamQueue_attach_count(&pictures.q), 0);
    // The library closes the connections handed back to it; a client that
    // left is logged as the answer's end, not as an error of the server.
    for (int i = 0; i < 300 && http_conn_stats().open != 0; i++)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(http_conn_stats().open, 0u);
    std::string text(LOG_RING_SIZE, '\0');
    text.resize(log_ring_copy(0, text.data(), text.size()));
    EXPECT_NE(text.find("answer ends"), std::string::npos) << text;
    EXPECT_EQ(text.find("internal error"), std::string::npos) << text;
}

} // namespace
