// End to end: a small RTSP server built only on the streaming library serves
// H.264 and AAC elementary streams made by ffmpeg, and real clients (ffmpeg,
// ffprobe, GStreamer when installed) play them over UDP, over interleaved
// TCP and from a multicast group; a plain-socket client checks the
// protocol's answers to good and hostile requests, and Digest
// authentication.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <algorithm>
#include <mutex>
#include <optional>
#include <atomic>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "live/liveMedia.hh"
#include "tests/support/test_ports.h"
#include "tests/support/wait_until.h"

namespace {

// ---- media files ----------------------------------------------------------

struct Unit {
    size_t offset, size;
    bool endsTick;  // ends a picture or an audio frame
};

struct MediaFile {
    std::vector<uint8_t> bytes;
    std::vector<Unit> units;
    unsigned tickUs = 0;
};

bool read_file(std::string const &path, std::vector<uint8_t> *out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !out->empty();
}

bool load_h264(std::string const &path, MediaFile *f)
{
    if (!read_file(path, &f->bytes))
        return false;
    auto &b = f->bytes;
    std::vector<size_t> starts;  // offsets of NAL units (after start codes)
    for (size_t i = 0; i + 3 <= b.size(); i++)
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 2;
        }
    for (size_t k = 0; k < starts.size(); k++) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : b.size();
        while (end > starts[k] && b[end - 1] == 0)  // the 4-byte start code's zero
            end--;
        unsigned type = b[starts[k]] & 0x1F;
        f->units.push_back({starts[k], end - starts[k], type >= 1 && type <= 5});
    }
    f->tickUs = 1000000 / 30;
    return !f->units.empty();
}

bool load_adts(std::string const &path, MediaFile *f)
{
    if (!read_file(path, &f->bytes))
        return false;
    auto &b = f->bytes;
    size_t i = 0;
    while (i + 7 <= b.size()) {
        if (b[i] != 0xFF || (b[i + 1] & 0xF0) != 0xF0)
            return false;
        size_t hdr = (b[i + 1] & 1) ? 7 : 9;
        size_t len = ((size_t)(b[i + 3] & 3) << 11) | ((size_t)b[i + 4] << 3) | (b[i + 5] >> 5);
        if (len < hdr || i + len > b.size())
            break;
        f->units.push_back({i + hdr, len - hdr, true});
        i += len;
    }
    f->tickUs = 0;  // exact per-frame time computed from 1024/48000
    return !f->units.empty();
}

// Delivers a file's units paced by the wall clock, looping at its end;
// each lagUs after its presentation time (a source whose frames take that
// long from capture to the sink, as an encoder's pictures do).
class PacedUnitSource : public FramedSource {
public:
    static PacedUnitSource *createNew(UsageEnvironment &env, MediaFile const *file, unsigned lagUs = 0)
    {
        return new PacedUnitSource(env, file, lagUs);
    }

protected:
    PacedUnitSource(UsageEnvironment &env, MediaFile const *file, unsigned lagUs)
        : FramedSource(env), fFile(file), fLagUs(lagUs)
    {
        sLive++;
    }
    ~PacedUnitSource() override { sLive--; }

public:
    static inline int sLive = 0;  // sources in existence (loop thread only)

protected:

    struct timeval timeOfTick(uint64_t tick) const
    {
        uint64_t us = fFile->tickUs ? tick * fFile->tickUs : tick * 1024 * 1000000 / 48000;
        struct timeval t = fStart;
        us += (uint64_t)t.tv_usec;
        t.tv_sec += (time_t)(us / 1000000);
        t.tv_usec = (suseconds_t)(us % 1000000);
        return t;
    }

    void doGetNextFrame() override
    {
        if (fStart.tv_sec == 0)
            live_gettimeofday(&fStart);
        struct timeval due = timeOfTick(fTicks), now;
        live_gettimeofday(&now);
        int64_t wait = ((int64_t)due.tv_sec - now.tv_sec) * 1000000 + (due.tv_usec - now.tv_usec) + fLagUs;
        if (wait > 0)
            nextTask() = envir().taskScheduler().scheduleDelayedTask(wait, deliver, this);
        else
            deliver(this);
    }

private:
    static void deliver(void *cd)
    {
        PacedUnitSource *s = (PacedUnitSource *)cd;
        Unit const &u = s->fFile->units[s->fNext];
        unsigned n = (unsigned)u.size;
        s->fNumTruncatedBytes = 0;
        if (n > s->fMaxSize) {
            s->fNumTruncatedBytes = n - s->fMaxSize;
            n = s->fMaxSize;
        }
        memcpy(s->fTo, s->fFile->bytes.data() + u.offset, n);
        s->fFrameSize = n;
        s->fPresentationTime = s->timeOfTick(s->fTicks);
        s->fDurationInMicroseconds = 0;
        if (u.endsTick)
            s->fTicks++;
        s->fNext = (s->fNext + 1) % s->fFile->units.size();
        FramedSource::afterGetting(s);
    }

    MediaFile const *fFile;
    unsigned fLagUs;
    size_t fNext = 0;
    uint64_t fTicks = 0;
    struct timeval fStart = {0, 0};
};

// The H.264 track learns its fmtp line the usual way: it plays the sink
// into a nested event loop until the framer has seen SPS and PPS.
class H264FileSubsession : public OnDemandServerMediaSubsession {
public:
    static H264FileSubsession *createNew(UsageEnvironment &env, MediaFile const *file, unsigned lagUs = 0)
    {
        return new H264FileSubsession(env, file, lagUs);
    }

protected:
    H264FileSubsession(UsageEnvironment &env, MediaFile const *file, unsigned lagUs)
        : OnDemandServerMediaSubsession(env, True), fFile(file), fLagUs(lagUs)
    {
    }

    char const *getAuxSDPLine(RTPSink *rtpSink, FramedSource *inputSource) override
    {
        if (!fAuxSDPLine.empty())
            return fAuxSDPLine.c_str();
        // Another client's DESCRIBE may arrive inside the nested loop; only
        // the first one plays a dummy sink, the others wait for its result.
        if (fDummySink == nullptr) {
            fDoneFlag = 0;
            fDummySink = rtpSink;
            rtpSink->startPlaying(*inputSource, afterPlayingDummy, this);
            checkForAuxSDPLine(this);
            envir().taskScheduler().doEventLoop(&fDoneFlag);
            rtpSink->stopPlaying();
            fDummySink = nullptr;
        } else {
            envir().taskScheduler().doEventLoop(&fDoneFlag);
        }
        return fAuxSDPLine.empty() ? NULL : fAuxSDPLine.c_str();
    }

    FramedSource *createNewStreamSource(unsigned, unsigned &estBitrate) override
    {
        estBitrate = 500;
        return H264VideoStreamDiscreteFramer::createNew(envir(), PacedUnitSource::createNew(envir(), fFile, fLagUs));
    }

    RTPSink *createNewRTPSink(Groupsock *gs, unsigned char pt, FramedSource *) override
    {
        OutPacketBuffer::maxSize = 1000000;
        return H264VideoRTPSink::createNew(envir(), gs, pt);
    }

private:
    static void checkForAuxSDPLine(void *cd)
    {
        H264FileSubsession *s = (H264FileSubsession *)cd;
        s->nextTask() = NULL;
        char const *line = s->fDummySink ? s->fDummySink->auxSDPLine() : NULL;
        if (line != NULL) {
            s->fAuxSDPLine = line;
            s->fDoneFlag = 1;
        } else if (!s->fDoneFlag) {
            s->nextTask() = s->envir().taskScheduler().scheduleDelayedTask(100000, checkForAuxSDPLine, s);
        }
    }
    static void afterPlayingDummy(void *cd)
    {
        H264FileSubsession *s = (H264FileSubsession *)cd;
        s->envir().taskScheduler().unscheduleDelayedTask(s->nextTask());
        s->fDoneFlag = 1;
    }

    MediaFile const *fFile;
    unsigned fLagUs;
    std::string fAuxSDPLine;
    char fDoneFlag = 0;
    RTPSink *fDummySink = nullptr;
};

class AACFileSubsession : public OnDemandServerMediaSubsession {
public:
    static AACFileSubsession *createNew(UsageEnvironment &env, MediaFile const *file)
    {
        return new AACFileSubsession(env, file);
    }

protected:
    AACFileSubsession(UsageEnvironment &env, MediaFile const *file)
        : OnDemandServerMediaSubsession(env, True), fFile(file)
    {
    }
    FramedSource *createNewStreamSource(unsigned, unsigned &estBitrate) override
    {
        estBitrate = 128;
        return PacedUnitSource::createNew(envir(), fFile);
    }
    RTPSink *createNewRTPSink(Groupsock *gs, unsigned char pt, FramedSource *) override
    {
        // AAC-LC, 48000 Hz (index 3), 2 channels.
        return MPEG4GenericRTPSink::createNew(envir(), gs, pt, 48000, "audio", "AAC-hbr", "1190", 2);
    }

private:
    MediaFile const *fFile;
};

// L16 and MP2T: the source's units go to a SimpleRTPSink as they are.
class SimpleFileSubsession : public OnDemandServerMediaSubsession {
public:
    struct Format {
        unsigned char payloadType;  // 0: the dynamic one offered
        unsigned frequency;
        char const *media, *name;
        unsigned channels;
        unsigned kbps;
    };
    static SimpleFileSubsession *createNew(UsageEnvironment &env, MediaFile const *file, Format format)
    {
        return new SimpleFileSubsession(env, file, format);
    }

protected:
    SimpleFileSubsession(UsageEnvironment &env, MediaFile const *file, Format format)
        : OnDemandServerMediaSubsession(env, True), fFile(file), fFormat(format)
    {
    }
    FramedSource *createNewStreamSource(unsigned, unsigned &estBitrate) override
    {
        estBitrate = fFormat.kbps;
        return PacedUnitSource::createNew(envir(), fFile);
    }
    RTPSink *createNewRTPSink(Groupsock *gs, unsigned char pt, FramedSource *) override
    {
        return SimpleRTPSink::createNew(envir(), gs, fFormat.payloadType ? fFormat.payloadType : pt,
                                        fFormat.frequency, fFormat.media, fFormat.name, fFormat.channels);
    }

private:
    MediaFile const *fFile;
    Format fFormat;
};

// 10 s of a 440 Hz tone, 48000 Hz stereo, network-order 16-bit samples, in
// frames of 1024 samples (larger than a packet, so they are fragmented).
void make_pcm(MediaFile *f)
{
    const unsigned rate = 48000, frames = rate * 10 / 1024;
    for (unsigned i = 0; i < frames * 1024; i++) {
        int16_t v = (int16_t)(8000 * sin(2 * M_PI * 440 * i / rate));
        for (int ch = 0; ch < 2; ch++) {
            f->bytes.push_back((uint8_t)((uint16_t)v >> 8));
            f->bytes.push_back((uint8_t)v);
        }
    }
    for (unsigned k = 0; k < frames; k++)
        f->units.push_back({(size_t)k * 4096, 4096, true});
    f->tickUs = 0;
}

// A transport stream in 7-packet units, paced at the file's own rate.
bool load_ts(std::string const &path, double seconds, MediaFile *f)
{
    if (!read_file(path, &f->bytes))
        return false;
    size_t n = f->bytes.size() / 1316;
    for (size_t k = 0; k < n; k++)
        f->units.push_back({k * 1316, 1316, true});
    f->tickUs = n ? (unsigned)(seconds * 1000000 / (double)n) : 0;
    return n > 0 && f->bytes[0] == 0x47;
}

// ---- server thread and plain client --------------------------------------

class ServerThread {
public:
    using Fn = std::function<void(UsageEnvironment &, RTSPServer &)>;

    bool start(Fn build, std::function<UserAuthenticationDatabase *()> makeDb = nullptr,
               unsigned reclamationSeconds = 65)
    {
        std::promise<int> portPromise;
        auto portFuture = portPromise.get_future();
        fThread = std::thread([this, build, makeDb, reclamationSeconds, &portPromise] {
            fSched = BasicTaskScheduler::createNew(10000);
            fEnv = BasicUsageEnvironment::createNew(*fSched);
            UserAuthenticationDatabase *db = makeDb ? makeDb() : nullptr;
            fServer = RTSPServer::createNew(*fEnv, Port(0), db, reclamationSeconds);
            if (fServer == NULL) {
                portPromise.set_value(-1);
                return;
            }
            build(*fEnv, *fServer);
            fTrigger = fSched->createEventTrigger(runQueued);
            portPromise.set_value(ntohs(fServer->serverPort().num()));
            fSched->doEventLoop(&fStop);
            // The database may have been replaced while running.
            delete fServer->setAuthenticationDatabase(NULL);
            Medium::close(fServer);
            fEnv->reclaim();
            delete fSched;
        });
        fPort = portFuture.get();
        return fPort > 0;
    }

    // Runs fn on the loop thread and waits for it to finish.
    void run(Fn fn)
    {
        std::promise<void> done;
        Job job{this, std::move(fn), &done};
        fSched->triggerEvent(fTrigger, &job);
        done.get_future().get();
    }

    void stop()
    {
        if (!fThread.joinable())
            return;
        __atomic_store_n(&fStop, 1, __ATOMIC_RELEASE);
        fThread.join();
    }
    ~ServerThread() { stop(); }
    int port() const { return fPort; }
    std::string url(std::string const &name, std::string const &cred = "") const
    {
        return "rtsp://" + cred + (cred.empty() ? "" : "@") + "127.0.0.1:" + std::to_string(fPort) + "/" + name;
    }

private:
    struct Job {
        ServerThread *self;
        Fn fn;
        std::promise<void> *done;
    };
    static void runQueued(void *cd)
    {
        Job *j = (Job *)cd;
        j->fn(*j->self->fEnv, *j->self->fServer);
        j->done->set_value();
    }

    std::thread fThread;
    char volatile fStop = 0;
    int fPort = 0;
    BasicTaskScheduler *fSched = nullptr;
    UsageEnvironment *fEnv = nullptr;
    RTSPServer *fServer = nullptr;
    EventTriggerId fTrigger = 0;
};

class RawClient {
public:
    // from: the local address to connect from (any 127.x.y.z is this
    // host), so that tests can be several clients; rcvbuf: a small
    // receive buffer, for clients that do not read.
    explicit RawClient(int port, char const *from = nullptr, int rcvbuf = 0)
    {
        fSock = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        if (from != nullptr) {
            inet_pton(AF_INET, from, &a.sin_addr);
            if (bind(fSock, (struct sockaddr *)&a, sizeof a) != 0) {
                close(fSock);
                fSock = -1;
                return;
            }
        }
        if (rcvbuf > 0)
            setsockopt(fSock, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fSock, (struct sockaddr *)&a, sizeof a) != 0) {
            close(fSock);
            fSock = -1;
        }
    }
    ~RawClient()
    {
        if (fSock >= 0)
            close(fSock);
    }

    bool connected() const { return fSock >= 0; }

    void send(std::string const &text)
    {
        ssize_t r = ::send(fSock, text.data(), text.size(), MSG_NOSIGNAL);
        (void)r;
    }
    // Sends what the socket takes without waiting; false once it is full
    // or closed.
    bool sendSome(std::string const &text)
    {
        return ::send(fSock, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0;
    }
    int fd() const { return fSock; }

    // Reads one response (head and body); "" on timeout or close.
    std::string read(int timeoutMs = 3000)
    {
        for (;;) {
            // Interleaved media frames between responses are skipped.
            while (fPending.size() >= 4 && fPending[0] == '$') {
                size_t len = (size_t)(uint8_t)fPending[2] << 8 | (uint8_t)fPending[3];
                if (fPending.size() < 4 + len)
                    break;
                fPending.erase(0, 4 + len);
            }
            size_t end = fPending[0] == '$' ? std::string::npos : fPending.find("\r\n\r\n");
            if (end != std::string::npos) {
                size_t len = 0;
                size_t cl = fPending.find("Content-Length: ");
                if (cl != std::string::npos && cl < end)
                    len = strtoul(fPending.c_str() + cl + 16, NULL, 10);
                if (fPending.size() >= end + 4 + len) {
                    std::string r = fPending.substr(0, end + 4 + len);
                    fPending.erase(0, end + 4 + len);
                    return r;
                }
            }
            struct pollfd p = {fSock, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) != 1)
                return "";
            char buf[4096];
            ssize_t n = recv(fSock, buf, sizeof buf, 0);
            if (n <= 0)
                return "";
            fPending.append(buf, (size_t)n);
        }
    }

    std::string request(std::string const &text)
    {
        send(text);
        return read();
    }

    // Whether the server closed the connection, though this client has
    // left what it was sent unread: the kernel's view of the connection.
    bool peerGone(int timeoutMs)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            struct tcp_info ti;
            socklen_t len = sizeof ti;
            if (getsockopt(fSock, IPPROTO_TCP, TCP_INFO, &ti, &len) == 0 && ti.tcpi_state != TCP_ESTABLISHED)
                return true;
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    bool closedByPeer(int timeoutMs = 2000)
    {
        struct pollfd p = {fSock, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1)
            return false;
        char c;
        // A reset (the server closed with our bytes unread) counts too.
        return recv(fSock, &c, 1, MSG_PEEK) <= 0;
    }

private:
    int fSock = -1;
    std::string fPending;
};

int status_of(std::string const &r)
{
    if (r.compare(0, 9, "RTSP/1.0 ") != 0)
        return -1;
    return atoi(r.c_str() + 9);
}

std::string header_of(std::string const &r, std::string const &name)
{
    size_t p = r.find("\r\n" + name + ": ");
    if (p == std::string::npos)
        return "";
    p += name.size() + 4;
    return r.substr(p, r.find("\r\n", p) - p);
}

// The nonce of a 401 answer's WWW-Authenticate header.
std::string nonce_of(std::string const &answer)
{
    std::string h = header_of(answer, "WWW-Authenticate");
    size_t p = h.find("nonce=\"");
    if (p == std::string::npos)
        return "";
    p += 7;
    return h.substr(p, h.find('"', p) - p);
}

// An Authorization header for method and url.
std::string digest_header(std::string const &user, std::string const &pass, std::string const &realm,
                          std::string const &nonce, std::string const &method, std::string const &url)
{
    return "Authorization: Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce +
           "\", uri=\"" + url + "\", response=\"" +
           live_digest_response(user, realm, pass, false, nonce, method, url) + "\"\r\n";
}

bool have_program(char const *name)
{
    std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

// Runs a shell command; returns its exit status, with stdout and stderr.
int run_command(std::string const &cmd, std::string *out, std::string *err)
{
    char outName[] = "/tmp/live_rtsp_outXXXXXX";
    char errName[] = "/tmp/live_rtsp_errXXXXXX";
    int fo = mkstemp(outName), fe = mkstemp(errName);
    close(fo);
    close(fe);
    std::string full = cmd + " >" + outName + " 2>" + errName;
    int st = system(full.c_str());
    std::vector<uint8_t> b;
    if (out)
        *out = read_file(outName, &b) ? std::string(b.begin(), b.end()) : "";
    if (err)
        *err = read_file(errName, &b) ? std::string(b.begin(), b.end()) : "";
    unlink(outName);
    unlink(errName);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(RtspServer, ABusyPortIsReportedWithTheReason)
{
    BasicTaskScheduler *sched = BasicTaskScheduler::createNew();
    UsageEnvironment *env = BasicUsageEnvironment::createNew(*sched);
    RTSPServer *first = RTSPServer::createNew(*env, Port(0));
    ASSERT_NE(first, nullptr);
    RTSPServer *second = RTSPServer::createNew(*env, first->serverPort());
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(std::string(env->getResultMsg()).find("Address already in use"), std::string::npos)
        << env->getResultMsg();
    Port port = first->serverPort();
    Medium::close(first);
    // The port is free again at once for a rebuilt server.
    RTSPServer *again = RTSPServer::createNew(*env, Port(ntohs(port.num())));
    EXPECT_NE(again, nullptr);
    Medium::close(again);
    env->reclaim();
    delete sched;
}

// ---- fixture --------------------------------------------------------------

class RtspServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!have_program("ffmpeg") || !have_program("ffprobe"))
            return;
        char dir[] = "/tmp/live_rtsp_mediaXXXXXX";
        if (mkdtemp(dir) == NULL)
            return;
        sDir = dir;
        std::string gen =
            "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=30 -t 10 -c:v libx264 -g 30 -bf 0 "
            "-bsf:v h264_mp4toannexb -f h264 " + sDir + "/x.h264 && "
            "ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000 -ac 2 -t 10 -c:a aac "
            "-f adts " + sDir + "/x.aac && "
            "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=30 -f lavfi -i sine=sample_rate=48000 "
            "-t 10 -c:v libx264 -g 30 -bf 0 -c:a aac -f mpegts " + sDir + "/x.ts";
        std::string err;
        if (run_command(gen, nullptr, &err) != 0)
            return;
        sVideo = new MediaFile;
        sAudio = new MediaFile;
        sPcm = new MediaFile;
        sTs = new MediaFile;
        make_pcm(sPcm);
        sReady = load_h264(sDir + "/x.h264", sVideo) && load_adts(sDir + "/x.aac", sAudio) &&
                 load_ts(sDir + "/x.ts", 10.0, sTs);
    }
    static void TearDownTestSuite()
    {
        if (!sDir.empty()) {
            std::string cmd = "rm -rf " + sDir;
            int r = system(cmd.c_str());
            (void)r;
        }
        delete sVideo;
        delete sAudio;
        delete sPcm;
        delete sTs;
    }
    void SetUp() override
    {
        if (!sReady)
            GTEST_SKIP() << "ffmpeg/ffprobe with libx264 and aac are needed to make the test streams";
    }

    static void addSessions(UsageEnvironment &env, RTSPServer &server)
    {
        ServerMediaSession *av = ServerMediaSession::createNew(env, "av", "av", "test");
        av->addSubsession(H264FileSubsession::createNew(env, sVideo));
        av->addSubsession(AACFileSubsession::createNew(env, sAudio));
        server.addServerMediaSession(av);
        // Pictures that reach the sink 150 ms after their capture, sound at once.
        ServerMediaSession *late = ServerMediaSession::createNew(env, "avlate", "avlate", "test");
        late->addSubsession(H264FileSubsession::createNew(env, sVideo, 150000));
        late->addSubsession(AACFileSubsession::createNew(env, sAudio));
        server.addServerMediaSession(late);
        ServerMediaSession *v = ServerMediaSession::createNew(env, "video.h264", NULL, "test");
        v->addSubsession(H264FileSubsession::createNew(env, sVideo));
        server.addServerMediaSession(v);
        ServerMediaSession *pcm = ServerMediaSession::createNew(env, "pcm", NULL, "test");
        pcm->addSubsession(SimpleFileSubsession::createNew(env, sPcm, {96, 48000, "audio", "L16", 2, 1536}));
        server.addServerMediaSession(pcm);
        ServerMediaSession *ts = ServerMediaSession::createNew(env, "ts", NULL, "test");
        ts->addSubsession(SimpleFileSubsession::createNew(env, sTs, {33, 90000, "video", "MP2T", 1, 800}));
        server.addServerMediaSession(ts);
    }

    static std::string sDir;
    static bool sReady;
    static MediaFile *sVideo, *sAudio, *sPcm, *sTs;
};
std::string RtspServerTest::sDir;
bool RtspServerTest::sReady = false;
MediaFile *RtspServerTest::sVideo = nullptr;
MediaFile *RtspServerTest::sAudio = nullptr;
MediaFile *RtspServerTest::sPcm = nullptr;
MediaFile *RtspServerTest::sTs = nullptr;

TEST_F(RtspServerTest, FfmpegPlaysEveryPayloadOverUdpAndTcp)
{
    ServerThread srv;
    ASSERT_TRUE(srv.start(addSessions));
    // All at once: the two "av" clients share one source.
    struct Run {
        std::string session, transport;
        int status = -1;
        std::string err;
    } runs[] = {{"av", "udp"}, {"av", "tcp"}, {"pcm", "udp"}, {"ts", "tcp"}};
    std::vector<std::thread> threads;
    for (auto &r : runs)
        threads.emplace_back([&srv, &r] {
            r.status = run_command("timeout 30 ffmpeg -nostdin -v error -rtsp_transport " + r.transport + " -i " +
                                       srv.url(r.session) + " -t 3 -f null -",
                                   nullptr, &r.err);
        });
    for (auto &t : threads)
        t.join();
    for (auto &r : runs) {
        EXPECT_EQ(r.status, 0) << r.session << " " << r.transport << ": " << r.err;
        EXPECT_EQ(r.err, "") << r.session << " " << r.transport;
    }
}

// Packet times as ffprobe reports them, by stream index.
static std::map<int, std::vector<double>> probe_packet_times(std::string const &url, std::string const &transport,
                                                             std::string *streams, std::string *err)
{
    std::string out;
    run_command("timeout 30 ffprobe -v error -rtsp_transport " + transport + " -i " + url +
                    " -read_intervals %+3 -show_entries stream=codec_name,width,height,sample_rate,channels"
                    " -show_entries packet=stream_index,pts_time -of compact=p=0:nk=0",
                &out, err);
    std::map<int, std::vector<double>> times;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("stream_index=", 0) == 0) {
            int idx = atoi(line.c_str() + 13);
            size_t p = line.find("pts_time=");
            if (p != std::string::npos && line.compare(p + 9, 3, "N/A") != 0)
                times[idx].push_back(atof(line.c_str() + p + 9));
        } else {
            *streams += line + "\n";
        }
    }
    return times;
}

TEST_F(RtspServerTest, FfprobeSeesBothStreamsWithSteadyTiming)
{
    ServerThread srv;
    ASSERT_TRUE(srv.start(addSessions));
    for (std::string transport : {"udp", "tcp"}) {
        std::string streams, err;
        auto times = probe_packet_times(srv.url("av"), transport, &streams, &err);
        EXPECT_EQ(err, "") << transport;
        EXPECT_NE(streams.find("codec_name=h264|width=320|height=240"), std::string::npos) << streams;
        EXPECT_NE(streams.find("codec_name=aac|sample_rate=48000|channels=2"), std::string::npos) << streams;
        // Expected step between packets: a picture at 30/s, an AAC frame of
        // 1024 samples at 48000 Hz.
        struct {
            int stream;
            double step;
        } rows[] = {{0, 1.0 / 30}, {1, 1024.0 / 48000}};
        for (auto &row : rows) {
            auto &t = times[row.stream];
            ASSERT_GT(t.size(), 20u) << transport << " stream " << row.stream;
            double span = t.back() - t.front();
            double mean = span / (double)(t.size() - 1);
            EXPECT_NEAR(mean, row.step, row.step * 0.05) << transport << " stream " << row.stream;
            for (size_t i = 1; i < t.size(); i++)
                EXPECT_GT(t[i], t[i - 1] - 1e-6) << transport << " stream " << row.stream << " packet " << i;
        }
    }
}

TEST_F(RtspServerTest, GstreamerReadsTheStream)
{
    if (!have_program("gst-launch-1.0"))
        GTEST_SKIP() << "gst-launch-1.0 is not installed (Debian: gstreamer1.0-tools and gstreamer1.0-plugins-good)";
    ServerThread srv;
    ASSERT_TRUE(srv.start(addSessions));
    // fakesink prints a "chain" line per buffer it takes.  After the 60th,
    // gst-launch sets the pipeline to NULL: rtspsrc queues PAUSE and, a
    // moment later, CLOSE, which flushes its own connection; when the flush
    // catches the PAUSE on its way out, rtspsrc reports "Could not send
    // message. (Received end-of-file)" although the connection is fine (its
    // TEARDOWN goes out on it right after).  That client-side race is
    // tolerated once the stream has been read; any other failure is not.
    std::string out, err;
    int st = run_command("timeout 20 gst-launch-1.0 -v rtspsrc location=" + srv.url("video.h264") +
                             " ! rtph264depay ! fakesink silent=false num-buffers=60",
                         &out, &err);
    size_t chains = 0;
    for (size_t p = out.find("last-message = chain"); p != std::string::npos;
         p = out.find("last-message = chain", p + 1))
        chains++;
    EXPECT_GE(chains, 60u) << out << err;
    std::string all = out + err;
    bool shutdownRace = all.find("gst_rtspsrc_pause") != std::string::npos &&
                        all.find("Could not send message. (Received end-of-file)") != std::string::npos;
    EXPECT_TRUE(st == 0 || shutdownRace) << st << "\n" << out << err;
}

TEST_F(RtspServerTest, DigestAuthenticationAcceptsOnlyTheRightCredentials)
{
    ServerThread srv;
    ASSERT_TRUE(srv.start(addSessions, [] {
        auto *db = new UserAuthenticationDatabase("test realm");
        db->addUserRecord("admin", "secret");
        db->addUserRecord("viewer", "pa ss");
        return db;
    }));
    struct {
        std::string cred;
        bool plays;
    } rows[] = {
        {"admin:secret", true},
        {"admin:wrong", false},
        {"nobody:secret", false},
        {"", false},
    };
    for (auto &r : rows) {
        std::string err;
        int st = run_command("timeout 30 ffmpeg -nostdin -v error -rtsp_transport tcp -i " +
                                 srv.url("video.h264", r.cred) + " -t 1 -f null -",
                             nullptr, &err);
        if (r.plays) {
            EXPECT_EQ(st, 0) << r.cred << ": " << err;
        } else {
            EXPECT_NE(st, 0) << r.cred;
            EXPECT_NE(err.find("401"), std::string::npos) << r.cred << ": " << err;
        }
    }

    // The same by hand: a fresh random nonce each time, a response computed
    // over an issued nonce is accepted, one over a made-up nonce is not.
    RawClient c(srv.port());
    std::string url = srv.url("video.h264");
    std::string r1 = c.request("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    std::string r2 = c.request("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 2\r\n\r\n");
    ASSERT_EQ(status_of(r1), 401);
    std::string h1 = header_of(r1, "WWW-Authenticate"), h2 = header_of(r2, "WWW-Authenticate");
    ASSERT_EQ(h1.rfind("Digest realm=\"test realm\", nonce=\"", 0), 0u) << h1;
    std::string nonce = nonce_of(r1);
    EXPECT_NE(h1, h2);
    auto authorized = [&](std::string const &user, std::string const &pass, std::string const &n, int cseq) {
        std::string resp = live_digest_response(user, "test realm", pass, false, n, "DESCRIBE", url);
        return c.request("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) +
                         "\r\nAuthorization: Digest username=\"" + user + "\", realm=\"test realm\", nonce=\"" + n +
                         "\", uri=\"" + url + "\", response=\"" + resp + "\"\r\n\r\n");
    };
    EXPECT_EQ(status_of(authorized("viewer", "pa ss", nonce, 3)), 200);
    std::string madeUp(32, 'a');
    std::string r4 = authorized("viewer", "pa ss", madeUp, 4);
    EXPECT_EQ(status_of(r4), 401);
    EXPECT_NE(header_of(r4, "WWW-Authenticate").find("stale=TRUE"), std::string::npos);
    EXPECT_EQ(status_of(authorized("viewer", "wrong", nonce, 5)), 401);
    // OPTIONS needs no credentials.
    EXPECT_EQ(status_of(c.request("OPTIONS " + url + " RTSP/1.0\r\nCSeq: 6\r\n\r\n")), 200);

    // Reloading users keeps the server: the old password stops working.
    srv.run([](UsageEnvironment &, RTSPServer &server) {
        auto *db = new UserAuthenticationDatabase("test realm");
        db->addUserRecord("viewer", "new");
        delete server.setAuthenticationDatabase(db);
    });
    r1 = c.request("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 7\r\n\r\n");
    h1 = header_of(r1, "WWW-Authenticate");
    nonce = nonce_of(r1);
    EXPECT_EQ(status_of(authorized("viewer", "pa ss", nonce, 8)), 401);
    EXPECT_EQ(status_of(authorized("viewer", "new", nonce, 9)), 200);
}

TEST_F(RtspServerTest, HostileRequestsGetAnErrorAndCloseOnlyTheirConnection)
{
    ServerThread srv;
    ASSERT_TRUE(srv.start(addSessions));
    std::string url = srv.url("video.h264");
    struct Row {
        std::string name;
        std::string request;
        int status;
        bool closes;
    } rows[] = {
        {"garbage", "HELLO\r\n\r\n", 400, true},
        {"binary", "DESCRIBE \x01\x02 RTSP/1.0\r\n\r\n", 400, true},
        {"version", "OPTIONS * RTSP/2.0\r\nCSeq: 1\r\n\r\n", 505, true},
        {"endless head", "OPTIONS * RTSP/1.0\r\nX: " + std::string(9000, 'a'), 431, true},
        {"too many headers", "OPTIONS * RTSP/1.0\r\n" + [] {
             std::string h;
             for (int i = 0; i < 60; i++)
                 h += "X" + std::to_string(i) + ": y\r\n";
             return h;
         }() + "\r\n", 431, true},
        {"huge body", "SET_PARAMETER * RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 99999999\r\n\r\n", 413, true},
        {"bad length", "SET_PARAMETER * RTSP/1.0\r\nCSeq: 1\r\nContent-Length: -1\r\n\r\n", 400, true},
        {"unknown method", "RECORD " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n", 405, false},
        {"unknown stream", "DESCRIBE " + srv.url("nope") + " RTSP/1.0\r\nCSeq: 1\r\n\r\n", 404, false},
        {"play without session", "PLAY " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n", 454, false},
        {"unknown session", "PLAY " + url + " RTSP/1.0\r\nCSeq: 1\r\nSession: 12345678\r\n\r\n", 454, false},
        {"no client ports",
         "SETUP " + url + "/track1 RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP;unicast\r\n\r\n", 461, false},
        {"record mode",
         "SETUP " + url + "/track1 RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP;unicast;client_port=5000-5001;"
         "mode=record\r\n\r\n", 461, false},
        {"unknown track",
         "SETUP " + url + "/track9 RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP;unicast;client_port=5000-5001\r\n\r\n",
         404, false},
        {"aggregate setup of two tracks",
         "SETUP " + srv.url("av") + " RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP;unicast;client_port=5000-5001\r\n\r\n",
         459, false},
    };
    for (auto &r : rows) {
        RawClient c(srv.port());
        ASSERT_TRUE(c.connected());
        std::string resp = c.request(r.request);
        EXPECT_EQ(status_of(resp), r.status) << r.name << ": " << resp;
        if (r.closes)
            EXPECT_TRUE(c.closedByPeer()) << r.name;
        else
            EXPECT_EQ(status_of(c.request("OPTIONS * RTSP/1.0\r\nCSeq: 9\r\n\r\n")), 200) << r.name;
    }
    // The server still serves a well-behaved client afterwards.
    RawClient ok(srv.port());
    EXPECT_EQ(status_of(ok.request("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n")), 200);
}

TEST_F(RtspServerTest, RandomBytesOnManyConnectionsLeaveTheServerServing)
{
    ServerThread srv;
    ASSERT_TRUE(srv.start(addSessions));
    std::string url = srv.url("av");
    // Valid requests with bytes flipped, and plain noise, each on its own
    // connection; interleaved frames in between.
    std::string base = "SETUP " + url + "/track1 RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP;unicast;"
                       "interleaved=0-1\r\n\r\n$\x01\x00\x08\x80\xc9\x00\x01\x01\x02\x03\x04"
                       "PLAY " + url + " RTSP/1.0\r\nCSeq: 2\r\n\r\n";
    uint32_t rng = 12345;
    auto next = [&] {
        rng = rng * 1103515245 + 12345;
        return rng >> 16;
    };
    for (int i = 0; i < 200; i++) {
        std::string msg = base;
        if (i % 4 == 3) {
            msg.assign(200 + next() % 3000, '\0');
            for (auto &ch : msg)
                ch = (char)next();
        } else {
            for (int k = 0; k < 1 + i % 5; k++)
                msg[next() % msg.size()] = (char)next();
        }
        RawClient c(srv.port());
        c.send(msg);
        c.read(50);
    }
    RawClient ok(srv.port());
    EXPECT_EQ(status_of(ok.request("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n")), 200);
}

TEST_F(RtspServerTest, SetupSendsMediaOnlyToTheRequesterAndAnswersRtpInfo)
{
    ServerThread srv;
    ASSERT_TRUE(srv.start(addSessions));
    RawClient c(srv.port());
    std::string url = srv.url("av");
    std::string sdp = c.request("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    ASSERT_EQ(status_of(sdp), 200);
    EXPECT_EQ(header_of(sdp, "Content-Base"), url + "/");
    // Session and media lines of RFC 4566, H.264 and AAC parameters.
    for (char const *line : {"\r\nv=0\r\n", "\r\ns=test\r\n", "\r\nt=0 0\r\n", "\r\na=control:*\r\n",
                             "\r\nm=video 0 RTP/AVP 96\r\n", "\r\na=rtpmap:96 H264/90000\r\n",
                             "packetization-mode=1;profile-level-id=", ";sprop-parameter-sets=",
                             "\r\nm=audio 0 RTP/AVP 97\r\n", "\r\na=rtpmap:97 MPEG4-GENERIC/48000/2\r\n",
                             "mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;config=1190",
                             "\r\na=control:track2\r\n"})
        EXPECT_NE(sdp.find(line), std::string::npos) << line << "\n" << sdp;

    // A client-chosen destination is ignored: media go to the requester.
    int rtp = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(rtp, (struct sockaddr *)&a, sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(rtp, (struct sockaddr *)&a, &len);
    unsigned port = ntohs(a.sin_port);
    std::string setup = c.request("SETUP " + url + "/track1 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP;unicast;"
                                  "destination=10.9.8.7;client_port=" + std::to_string(port) + "-" +
                                  std::to_string(port + 1) + "\r\n\r\n");
    ASSERT_EQ(status_of(setup), 200) << setup;
    std::string transport = header_of(setup, "Transport");
    EXPECT_NE(transport.find("destination=127.0.0.1;"), std::string::npos) << transport;
    EXPECT_EQ(transport.find("10.9.8.7"), std::string::npos) << transport;
    size_t sp = transport.find("server_port=");
    ASSERT_NE(sp, std::string::npos);
    unsigned serverRtp = (unsigned)atoi(transport.c_str() + sp + 12);
    EXPECT_EQ(serverRtp % 2, 0u);
    EXPECT_GE(serverRtp, 6970u);
    std::string session = header_of(setup, "Session");
    std::string id = session.substr(0, session.find(';'));
    EXPECT_EQ(session, id + ";timeout=65");

    std::string play = c.request("PLAY " + url + "/ RTSP/1.0\r\nCSeq: 3\r\nSession: " + id + "\r\n\r\n");
    ASSERT_EQ(status_of(play), 200) << play;
    std::string info = header_of(play, "RTP-Info");
    unsigned seq = 0, rtptime = 0;
    ASSERT_EQ(sscanf(info.c_str(), ("url=" + url + "/track1;seq=%u;rtptime=%u").c_str(), &seq, &rtptime), 2) << info;

    // The first packet is the one RTP-Info named.
    struct pollfd p = {rtp, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 3000), 1);
    uint8_t pkt[2000];
    ssize_t n = recv(rtp, pkt, sizeof pkt, 0);
    ASSERT_GE(n, 13);
    EXPECT_EQ(pkt[0], 0x80);
    EXPECT_EQ(pkt[1] & 0x7F, 96);
    EXPECT_EQ((unsigned)(pkt[2] << 8 | pkt[3]), seq);
    unsigned ts = (unsigned)pkt[4] << 24 | (unsigned)pkt[5] << 16 | (unsigned)pkt[6] << 8 | pkt[7];
    EXPECT_EQ(ts, rtptime);

    EXPECT_EQ(status_of(c.request("PAUSE " + url + " RTSP/1.0\r\nCSeq: 4\r\nSession: " + id + "\r\n\r\n")), 200);
    EXPECT_EQ(status_of(c.request("GET_PARAMETER " + url + " RTSP/1.0\r\nCSeq: 5\r\nSession: " + id + "\r\n\r\n")),
              200);
    EXPECT_EQ(status_of(c.request("TEARDOWN " + url + " RTSP/1.0\r\nCSeq: 6\r\nSession: " + id + "\r\n\r\n")), 200);
    EXPECT_EQ(status_of(c.request("PLAY " + url + " RTSP/1.0\r\nCSeq: 7\r\nSession: " + id + "\r\n\r\n")), 454);
    close(rtp);
}

// A client of both tracks of "av" over its RTSP connection: what came in
// order, the PLAY answer and the packets after it with their arrival.
struct PlayCapture {
    struct Packet {
        unsigned channel;
        std::vector<uint8_t> data;
        double arrival;  // seconds since PLAY was sent
    };
    int status = 0;
    int framesBeforeAnswer = 0;
    double answerAfter = 0;
    std::string rtpInfo;
    std::vector<Packet> packets;
};

PlayCapture play_both_tracks(int port, std::string const &url, double seconds, bool closeAtOnce = false)
{
    PlayCapture cap;
    RawClient c(port);
    std::string s1 = c.request("SETUP " + url + "/track1 RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP;unicast;"
                               "interleaved=0-1\r\n\r\n");
    std::string id = header_of(s1, "Session");
    id = id.substr(0, id.find(';'));
    std::string s2 = c.request("SETUP " + url + "/track2 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;"
                               "interleaved=2-3\r\nSession: " + id + "\r\n\r\n");
    if (status_of(s1) != 200 || status_of(s2) != 200)
        return cap;
    auto t0 = std::chrono::steady_clock::now();
    c.send("PLAY " + url + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + id + "\r\n\r\n");
    if (closeAtOnce)
        return cap;
    std::string buf;
    bool answered = false;
    auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
    while (since() < seconds) {
        struct pollfd p = {c.fd(), POLLIN, 0};
        if (poll(&p, 1, 50) != 1)
            continue;
        char chunk[65536];
        ssize_t n = recv(c.fd(), chunk, sizeof chunk, 0);
        if (n <= 0)
            break;
        buf.append(chunk, (size_t)n);
        for (;;) {
            if (buf.size() >= 4 && buf[0] == '$') {
                size_t len = (size_t)(uint8_t)buf[2] << 8 | (uint8_t)buf[3];
                if (buf.size() < 4 + len)
                    break;
                if (!answered)
                    cap.framesBeforeAnswer++;
                else
                    cap.packets.push_back({(uint8_t)buf[1], std::vector<uint8_t>(buf.begin() + 4, buf.begin() + 4 + (long)len),
                                           since()});
                buf.erase(0, 4 + len);
            } else if (!buf.empty() && buf[0] != '$') {
                size_t end = buf.find("\r\n\r\n");
                if (end == std::string::npos)
                    break;
                std::string answer = buf.substr(0, end + 4);
                buf.erase(0, end + 4);
                answered = true;
                cap.status = status_of(answer);
                cap.answerAfter = since();
                cap.rtpInfo = header_of(answer, "RTP-Info");
            } else {
                break;
            }
        }
    }
    return cap;
}

// Clients that join a running stream of video and audio, whenever they
// come: each track's first packet is the one RTP-Info names, a sender
// report of the track comes before it, the picture starts at a key frame
// and the sound starts with it (on the clock the reports give), and no
// media reach the client before the PLAY answer.  Also when the pictures
// reach the sink later than the sound of the same instant: the client is
// sent that sound from the past.  A client that goes while its answer
// waits disturbs nobody.
TEST_F(RtspServerTest, EveryClientStartsBothTracksTogetherWhereRtpInfoSays)
{
    ServerThread srv;
    ASSERT_TRUE(srv.start(addSessions));
    std::vector<std::pair<std::string, std::future<PlayCapture>>> clients;
    for (std::string url : {srv.url("av"), srv.url("avlate")})
        clients.emplace_back(url, std::async(std::launch::async, [&srv, url] {
                                 return play_both_tracks(srv.port(), url, 4.0);
                             }));
    for (int delayMs : {0, 5, 150, 420, 730}) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        for (std::string url : {srv.url("av"), srv.url("avlate")}) {
            if (delayMs == 420)
                play_both_tracks(srv.port(), url, 0, true);
            clients.emplace_back(url, std::async(std::launch::async, [&srv, url] {
                                     return play_both_tracks(srv.port(), url, 2.5);
                                 }));
        }
    }
    int n = 0;
    for (auto &c : clients) {
        std::string const &url = c.first;
        PlayCapture cap = c.second.get();
        SCOPED_TRACE(url + " client " + std::to_string(n++));
        ASSERT_EQ(cap.status, 200);
        EXPECT_EQ(cap.framesBeforeAnswer, 0);
        EXPECT_LT(cap.answerAfter, 1.5) << "a key frame comes every second";
        unsigned seq[2], rtptime[2];
        ASSERT_EQ(sscanf(cap.rtpInfo.c_str(),
                         (std::string("url=") + url + "/track1;seq=%u;rtptime=%u,url=" + url + "/track2;seq=%u;rtptime=%u")
                             .c_str(),
                         &seq[0], &rtptime[0], &seq[1], &rtptime[1]),
                  4)
            << cap.rtpInfo;
        double start[2] = {0, 0};
        for (int track = 0; track < 2; track++) {
            bool report = false;
            double srWall = 0;
            uint32_t srRtp = 0;
            for (auto const &p : cap.packets) {
                if (p.channel == 2u * track + 1 && p.data.size() >= 28 && p.data[1] == 200 && !report) {
                    report = true;
                    uint32_t sec = (uint32_t)p.data[8] << 24 | (uint32_t)p.data[9] << 16 | p.data[10] << 8 | p.data[11];
                    uint32_t frac = (uint32_t)p.data[12] << 24 | (uint32_t)p.data[13] << 16 | p.data[14] << 8 | p.data[15];
                    srWall = sec + frac / 4294967296.0;
                    srRtp = (uint32_t)p.data[16] << 24 | (uint32_t)p.data[17] << 16 | p.data[18] << 8 | p.data[19];
                }
                if (p.channel != 2u * track || p.data.size() < 13)
                    continue;
                EXPECT_TRUE(report) << "track " << track + 1 << ": first packet before any sender report";
                EXPECT_EQ((unsigned)(p.data[2] << 8 | p.data[3]), seq[track]) << "track " << track + 1;
                uint32_t ts = (uint32_t)p.data[4] << 24 | (uint32_t)p.data[5] << 16 | p.data[6] << 8 | p.data[7];
                EXPECT_EQ(ts, rtptime[track]) << "track " << track + 1;
                if (track == 0) {
                    unsigned type = p.data[12] & 0x1F;
                    if (type == 28)
                        type = p.data[13] & 0x1F;
                    EXPECT_TRUE(type == 7 || type == 5) << "first NAL unit type " << type;
                }
                start[track] = srWall + (double)(int32_t)(ts - srRtp) / (track == 0 ? 90000.0 : 48000.0);
                break;
            }
            ASSERT_NE(start[track], 0) << "track " << track + 1 << " never started";
        }
        // Within one AAC frame (21.3 ms) and the clock's rounding.
        EXPECT_LT(std::fabs(start[0] - start[1]), 0.03) << "video starts at " << start[0] << ", audio at " << start[1];
    }
}

// Two clients share one source; the stream runs until the last one leaves.
// The second one's packets start at a keyframe.
TEST_F(RtspServerTest, SharedStreamEndsWithItsLastClient)
{
    ServerThread srv;
    ASSERT_TRUE(srv.start(addSessions));
    std::string url = srv.url("video.h264");
    struct Client {
        std::unique_ptr<RawClient> rtsp;
        int rtp = -1;
        std::string id;
        unsigned serverPort = 0;
    } clients[2];
    for (auto &c : clients) {
        c.rtsp.reset(new RawClient(srv.port()));
        c.rtp = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(c.rtp, (struct sockaddr *)&a, sizeof a), 0);
        socklen_t len = sizeof a;
        getsockname(c.rtp, (struct sockaddr *)&a, &len);
        unsigned port = ntohs(a.sin_port);
        std::string setup = c.rtsp->request("SETUP " + url + " RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP;unicast;"
                                            "client_port=" + std::to_string(port) + "-" + std::to_string(port + 1) +
                                            "\r\n\r\n");
        ASSERT_EQ(status_of(setup), 200) << setup;
        std::string t = header_of(setup, "Transport");
        c.serverPort = (unsigned)atoi(t.c_str() + t.find("server_port=") + 12);
        c.id = header_of(setup, "Session");
        c.id = c.id.substr(0, c.id.find(';'));
        ASSERT_EQ(status_of(c.rtsp->request("PLAY " + url + " RTSP/1.0\r\nCSeq: 2\r\nSession: " + c.id +
                                            "\r\n\r\n")),
                  200);
    }
    EXPECT_EQ(clients[0].serverPort, clients[1].serverPort) << "one shared stream";
    // The second client joined a running stream: its RTP starts where a
    // decoder can, at the SPS or the IDR of the next keyframe (a GOP of
    // this file is 1 s), not in the middle of a group of pictures.
    {
        struct pollfd p = {clients[1].rtp, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 3000), 1);
        uint8_t first[2000];
        ASSERT_GE(recv(clients[1].rtp, first, sizeof first, 0), 14);
        unsigned type = first[12] & 0x1F;
        if (type == 28)
            type = first[13] & 0x1F;
        EXPECT_TRUE(type == 7 || type == 5) << "first NAL unit type " << type;
    }
    // Packets go out on the server's loop thread, which answers the TEARDOWN
    // after it stopped the client's stream; a datagram on loopback is in the
    // receiver's queue when its send returns.  So once the answer is read,
    // draining the queue leaves only what was sent after the TEARDOWN.
    auto receives = [](int sock) {
        uint8_t buf[2000];
        while (recv(sock, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
        struct pollfd p = {sock, POLLIN, 0};
        return poll(&p, 1, 500) == 1;
    };
    auto sources = [&] {
        int n = -1;
        srv.run([&](UsageEnvironment &, RTSPServer &) { n = PacedUnitSource::sLive; });
        return n;
    };
    EXPECT_TRUE(receives(clients[0].rtp));
    EXPECT_TRUE(receives(clients[1].rtp));
    EXPECT_EQ(sources(), 1);
    EXPECT_EQ(status_of(clients[0].rtsp->request("TEARDOWN " + url + " RTSP/1.0\r\nCSeq: 3\r\nSession: " +
                                                 clients[0].id + "\r\n\r\n")),
              200);
    EXPECT_FALSE(receives(clients[0].rtp));
    EXPECT_TRUE(receives(clients[1].rtp));
    EXPECT_EQ(sources(), 1);
    EXPECT_EQ(status_of(clients[1].rtsp->request("TEARDOWN " + url + " RTSP/1.0\r\nCSeq: 3\r\nSession: " +
                                                 clients[1].id + "\r\n\r\n")),
              200);
    EXPECT_EQ(sources(), 0);
    EXPECT_FALSE(receives(clients[1].rtp));
    for (auto &c : clients)
        close(c.rtp);
}

TEST_F(RtspServerTest, SilentClientIsReclaimedAfterTheTimeout)
{
    ServerThread srv;
    ASSERT_TRUE(srv.start(addSessions, nullptr, 1));
    RawClient c(srv.port());
    std::string url = srv.url("video.h264");
    int rtpPort = test_claim_port(2, 2); // nobody listens: a client gone silent
    ASSERT_GT(rtpPort, 0);
    std::string setup = c.request("SETUP " + url + " RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP;unicast;"
                                  "client_port=" + std::to_string(rtpPort) + "-" + std::to_string(rtpPort + 1) +
                                  "\r\n\r\n");
    ASSERT_EQ(status_of(setup), 200) << setup;
    std::string id = header_of(setup, "Session");
    id = id.substr(0, id.find(';'));
    EXPECT_EQ(status_of(c.request("PLAY " + url + " RTSP/1.0\r\nCSeq: 2\r\nSession: " + id + "\r\n\r\n")), 200);
    auto sessions = [&] {
        unsigned n = 99;
        srv.run([&](UsageEnvironment &, RTSPServer &s) { n = s.numClientSessions(); });
        return n;
    };
    // A second's time-out; reclaimed by the server's next check after it.
    EXPECT_TRUE(wait_until([&] { return sessions() == 0; }, std::chrono::seconds(10)))
        << "the silent session was never reclaimed";
    // The connection went idle after its session went, so ask on a new one.
    RawClient again(srv.port());
    EXPECT_EQ(status_of(again.request("PLAY " + url + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + id + "\r\n\r\n")),
              454);
}

// A session timed out takes the connection that made it along; one that
// still serves another session stays.
TEST_F(RtspServerTest, TimingASessionOutClosesItsConnection)
{
    ServerThread srv;
    ASSERT_TRUE(srv.start(addSessions, nullptr, 1));
    std::string url = srv.url("video.h264");
    int rtpPort = test_claim_port(2, 2); // nobody listens: a client gone silent
    ASSERT_GT(rtpPort, 0);
    for (bool tcp : {false, true}) {
        RawClient c(srv.port());
        std::string setup = c.request("SETUP " + url + " RTSP/1.0\r\nCSeq: 1\r\nTransport: " +
                                      (tcp ? "RTP/AVP/TCP;unicast;interleaved=0-1"
                                           : "RTP/AVP;unicast;client_port=" + std::to_string(rtpPort) + "-" +
                                                 std::to_string(rtpPort + 1)) +
                                      "\r\n\r\n");
        ASSERT_EQ(status_of(setup), 200) << setup;
        std::string id = header_of(setup, "Session");
        id = id.substr(0, id.find(';'));
        c.send("PLAY " + url + " RTSP/1.0\r\nCSeq: 2\r\nSession: " + id + "\r\n\r\n");
        // Requests that name no session keep the connection busy, not the
        // session alive.
        bool closed = false;
        for (int i = 0; i < 12 && !closed; i++) {
            c.send("OPTIONS * RTSP/1.0\r\nCSeq: 3\r\n\r\n");
            closed = c.peerGone(250);
        }
        EXPECT_TRUE(closed) << (tcp ? "tcp" : "udp") << ": the connection outlived its session";
    }
    // Two sessions on one connection, only one kept alive.
    RawClient c(srv.port());
    std::string ids[2];
    for (auto &id : ids) {
        std::string setup = c.request("SETUP " + url + " RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP;unicast\r\n\r\n");
        ASSERT_EQ(status_of(setup), 200) << setup;
        id = header_of(setup, "Session");
        id = id.substr(0, id.find(';'));
    }
    for (int i = 0; i < 8; i++) {
        std::string r = c.request("GET_PARAMETER " + url + " RTSP/1.0\r\nCSeq: 2\r\nSession: " + ids[0] + "\r\n\r\n");
        ASSERT_EQ(status_of(r), 200) << "the connection went with the other session";
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_EQ(status_of(c.request("GET_PARAMETER " + url + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + ids[1] + "\r\n\r\n")),
              454);
}

TEST_F(RtspServerTest, ReceiverReportsAloneKeepAClientAlive)
{
    ServerThread srv;
    ASSERT_TRUE(srv.start(addSessions, nullptr, 1));
    std::string url = srv.url("video.h264");
    // The client's RTP/RTCP pair: ports no other test is given.
    int rtp_port = test_claim_port(2, 2);
    ASSERT_GT(rtp_port, 0);
    for (bool tcp : {false, true}) {
        int rtcp = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((uint16_t)(rtp_port + 1));
        ASSERT_EQ(bind(rtcp, (struct sockaddr *)&a, sizeof a), 0);
        RawClient c(srv.port());
        std::string setup = c.request("SETUP " + url + " RTSP/1.0\r\nCSeq: 1\r\nTransport: " +
                                      (tcp ? "RTP/AVP/TCP;unicast;interleaved=0-1" : "RTP/AVP;unicast;client_port=" + std::to_string(rtp_port) + "-" + std::to_string(rtp_port + 1)) +
                                      "\r\n\r\n");
        ASSERT_EQ(status_of(setup), 200) << setup;
        std::string transport = header_of(setup, "Transport");
        std::string id = header_of(setup, "Session");
        id = id.substr(0, id.find(';'));
        ASSERT_EQ(status_of(c.request("PLAY " + url + " RTSP/1.0\r\nCSeq: 2\r\nSession: " + id + "\r\n\r\n")), 200);
        // An empty receiver report every 300 ms for 2.4 s, no RTSP request.
        uint8_t rr[8] = {0x80, 201, 0, 1, 9, 9, 9, 9};
        for (int i = 0; i < 8; i++) {
            if (tcp) {
                c.send(std::string("$\x01\x00\x08", 4) + std::string((char *)rr, 8));
                c.read(1);  // drains media
            } else {
                struct sockaddr_in to = a;
                to.sin_port = htons((uint16_t)(atoi(transport.c_str() + transport.find("server_port=") + 12) + 1));
                sendto(rtcp, rr, sizeof rr, 0, (struct sockaddr *)&to, sizeof to);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        std::string r = c.request("GET_PARAMETER " + url + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + id + "\r\n\r\n");
        EXPECT_EQ(status_of(r), 200) << (tcp ? "tcp" : "udp");
        close(rtcp);
    }
}

// Sets the soft open-file limit for one test and puts the old one back.
class SoftFileLimit {
public:
    explicit SoftFileLimit(rlim_t soft)
    {
        getrlimit(RLIMIT_NOFILE, &fOld);
        struct rlimit rl = fOld;
        rl.rlim_cur = std::min(soft, fOld.rlim_max);
        fOk = setrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur == soft;
    }
    ~SoftFileLimit() { setrlimit(RLIMIT_NOFILE, &fOld); }
    bool ok() const { return fOk; }

private:
    struct rlimit fOld;
    bool fOk = false;
};

TEST_F(RtspServerTest, ConnectionsAndSessionsAreCapped)
{
    // Both ends of every connection live in this process.
    SoftFileLimit limit(2 * RTSPServer::kMaxConnections + 256);
    if (!limit.ok())
        GTEST_SKIP() << "the hard open-file limit is too low for the full cap";
    ServerThread srv;
    ASSERT_TRUE(srv.start(addSessions));
    unsigned maxConn = 0, maxSessions = 0;
    srv.run([&](UsageEnvironment &, RTSPServer &s) {
        maxConn = s.maxConnections();
        maxSessions = s.maxClientSessions();
    });
    ASSERT_EQ(maxConn, RTSPServer::kMaxConnections);
    ASSERT_EQ(maxSessions, RTSPServer::kMaxClientSessions);
    std::string url = srv.url("video.h264");
    std::vector<std::unique_ptr<RawClient>> clients;
    for (unsigned i = 0; i < maxConn; i++) {
        clients.emplace_back(new RawClient(srv.port()));
        ASSERT_EQ(status_of(clients.back()->request("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n")), 200) << i;
    }
    // At the cap a newcomer takes the place of the quietest connection.
    RawClient extra(srv.port());
    EXPECT_EQ(status_of(extra.request("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n")), 200) << "newcomer at the cap";
    EXPECT_TRUE(clients.front()->closedByPeer()) << "the quietest connection made room";
    clients.erase(clients.begin());
    clients.pop_back();  // room for one more
    auto connections = [&] {
        unsigned n = 0;
        srv.run([&](UsageEnvironment &, RTSPServer &s) { n = s.numClientConnections(); });
        return n;
    };
    ASSERT_TRUE(wait_until([&] { return connections() < maxConn; }, std::chrono::seconds(10)))
        << "the server never saw a connection close";

    // Sessions: one per SETUP without a Session header, all on one connection.
    RawClient c(srv.port());
    int lastStatus = 0;
    unsigned made = 0;
    for (unsigned i = 0; i <= maxSessions; i++) {
        std::string r = c.request("SETUP " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(i) +
                                  "\r\nTransport: RTP/AVP/TCP;unicast\r\n\r\n");
        lastStatus = status_of(r);
        if (lastStatus == 200)
            made++;
    }
    EXPECT_EQ(made, maxSessions);
    EXPECT_EQ(lastStatus, 503);
}

TEST_F(RtspServerTest, CapsStayBelowTheOpenFileLimit)
{
    ServerThread srv;
    ASSERT_TRUE(srv.start(addSessions));
    // soft limit -> cap in force
    const struct {
        rlim_t soft;
        unsigned cap;
    } cases[] = {{400, 300}, {1024, 768}, {1333, 999}, {1334, 1000}, {20000, 1000}};
    for (auto const &c : cases) {
        SoftFileLimit limit(c.soft);
        if (!limit.ok())
            continue;
        unsigned maxConn = 0, maxSessions = 0;
        srv.run([&](UsageEnvironment &, RTSPServer &s) {
            maxConn = s.maxConnections();
            maxSessions = s.maxClientSessions();
        });
        EXPECT_EQ(maxConn, c.cap) << c.soft;
        EXPECT_EQ(maxSessions, c.cap) << c.soft;
    }
}

// With every descriptor taken the listener stays readable; the server must
// wait instead of spinning on accept(), and serve the waiting client once
// descriptors are free again.
TEST_F(RtspServerTest, RunningOutOfDescriptorsPausesAccepting)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizer runtimes open pipes to check memory before they report;
    // with every descriptor taken they report objects as unreadable.
    GTEST_SKIP() << "needs every file descriptor, which the sanitizer runtime uses too";
#endif
    ServerThread srv;
    ASSERT_TRUE(srv.start(addSessions));
    // The server's log (stderr) goes to a file for the while.
    char logName[] = "/tmp/live_rtsp_logXXXXXX";
    int logFd = mkstemp(logName);
    ASSERT_GE(logFd, 0);
    fflush(stderr);
    int savedErr = dup(2);
    dup2(logFd, 2);
    std::vector<int> hogs;
    std::optional<RawClient> waiting;
    {
        SoftFileLimit limit(256);
        ASSERT_TRUE(limit.ok());
        for (int fd; (fd = dup(0)) >= 0;)
            hogs.push_back(fd);
        ASSERT_EQ(errno, EMFILE);
        // One descriptor for the client's end; the server's end finds none.
        close(hogs.back());
        hogs.pop_back();
        waiting.emplace(srv.port());
        ASSERT_TRUE(waiting->connected());
        waiting->send("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n");
        struct rusage r0, r1;
        getrusage(RUSAGE_SELF, &r0);
        auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        getrusage(RUSAGE_SELF, &r1);
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        auto secs = [](struct timeval const &t) { return (double)t.tv_sec + (double)t.tv_usec / 1e6; };
        double cpu = secs(r1.ru_utime) + secs(r1.ru_stime) - secs(r0.ru_utime) - secs(r0.ru_stime);
        EXPECT_LT(cpu, wall / 2) << "the event loop spins on the listening socket";
        for (int fd : hogs)
            close(fd);
    }
    EXPECT_EQ(status_of(waiting->read()), 200);
    fflush(stderr);
    dup2(savedErr, 2);
    close(savedErr);
    close(logFd);
    std::vector<uint8_t> b;
    std::string log = read_file(logName, &b) ? std::string(b.begin(), b.end()) : "";
    unlink(logName);
    auto count = [&](std::string const &text) {
        size_t n = 0;
        for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1))
            n++;
        return n;
    };
    // Retried every 100 ms for half a second, reported once.
    EXPECT_EQ(count("accepting paused"), 1u) << log;
    EXPECT_EQ(count("accepting again"), 1u) << log;
}

TEST_F(RtspServerTest, IdleConnectionsWithoutSessionsAreClosed)
{
    ServerThread srv;
    ASSERT_TRUE(srv.start(addSessions, nullptr, 1));
    RawClient idle(srv.port());
    RawClient owner(srv.port());
    std::string url = srv.url("video.h264");
    std::string setup = owner.request("SETUP " + url + " RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP;unicast\r\n\r\n");
    ASSERT_EQ(status_of(setup), 200);
    std::string id = header_of(setup, "Session");
    id = id.substr(0, id.find(';'));
    // The owner keeps its session alive with requests and keeps its
    // connection; the idle one is closed meanwhile.
    for (int i = 0; i < 5; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::string r = owner.request("GET_PARAMETER " + url + " RTSP/1.0\r\nCSeq: 2\r\nSession: " + id + "\r\n\r\n");
        EXPECT_EQ(status_of(r), 200) << r;
    }
    EXPECT_TRUE(idle.closedByPeer(100));
}

TEST_F(RtspServerTest, ClosingTheConnectionEndsItsInterleavedSessions)
{
    ServerThread srv;
    ASSERT_TRUE(srv.start(addSessions));
    std::string url = srv.url("video.h264");
    {
        RawClient c(srv.port());
        std::string setup = c.request("SETUP " + url + " RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP;unicast;"
                                      "interleaved=0-1\r\n\r\n");
        ASSERT_EQ(status_of(setup), 200) << setup;
        EXPECT_NE(header_of(setup, "Transport").find("interleaved=0-1"), std::string::npos);
        std::string id = header_of(setup, "Session");
        id = id.substr(0, id.find(';'));
        c.send("PLAY " + url + " RTSP/1.0\r\nCSeq: 2\r\nSession: " + id + "\r\n\r\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    unsigned sessions = 99, connections = 99;
    wait_until([&] {
        srv.run([&](UsageEnvironment &, RTSPServer &s) {
            sessions = s.numClientSessions();
            connections = s.numClientConnections();
        });
        return sessions == 0 && connections == 0;
    }, std::chrono::seconds(10));
    EXPECT_EQ(sessions, 0u);
    EXPECT_EQ(connections, 0u);
}

// A player of one session over interleaved TCP that reads all the time and
// notes when each picture's last packet came: the longest gap between
// pictures is what a viewer would see as a freeze.
class Viewer {
public:
    Viewer(int port, std::string const &url, char const *from = nullptr) : fClient(port, from)
    {
        std::string setup = fClient.request("SETUP " + url + " RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP;"
                                            "unicast;interleaved=0-1\r\n\r\n");
        fId = header_of(setup, "Session");
        fId = fId.substr(0, fId.find(';'));
        if (status_of(setup) != 200 ||
            status_of(fClient.request("PLAY " + url + " RTSP/1.0\r\nCSeq: 2\r\nSession: " + fId + "\r\n\r\n")) != 200)
            return;
        fThread = std::thread([this] { run(); });
    }
    ~Viewer()
    {
        fStop = true;
        if (fThread.joinable())
            fThread.join();
    }
    bool playing() const { return fThread.joinable(); }
    std::string const &sessionId() const { return fId; }
    // Pictures seen, and the longest gap between two (or since the last
    // one), since the last call.
    std::pair<int, double> take()
    {
        std::lock_guard<std::mutex> g(fLock);
        double since = std::chrono::duration<double>(std::chrono::steady_clock::now() - fLast).count();
        auto r = std::make_pair(fPictures, std::max(fMaxGap, since));
        fPictures = 0;
        fMaxGap = 0;
        return r;
    }

private:
    void run()
    {
        std::string buf;
        while (!fStop) {
            struct pollfd p = {fClient.fd(), POLLIN, 0};
            if (poll(&p, 1, 20) != 1)
                continue;
            char chunk[65536];
            ssize_t n = recv(fClient.fd(), chunk, sizeof chunk, 0);
            if (n <= 0)
                return;
            buf.append(chunk, (size_t)n);
            size_t i = 0;
            while (buf.size() - i >= 4 && buf[i] == '$') {
                size_t len = (size_t)(uint8_t)buf[i + 2] << 8 | (uint8_t)buf[i + 3];
                if (buf.size() - i < 4 + len)
                    break;
                if (buf[i + 1] == 0 && len >= 12 && ((uint8_t)buf[i + 5] & 0x80)) {
                    auto now = std::chrono::steady_clock::now();
                    std::lock_guard<std::mutex> g(fLock);
                    fPictures++;
                    fMaxGap = std::max(fMaxGap, std::chrono::duration<double>(now - fLast).count());
                    fLast = now;
                }
                i += 4 + len;
            }
            buf.erase(0, i);
            if (!buf.empty() && buf[0] != '$')
                buf.clear();  // an answer to a keep-alive we never send
        }
    }

    RawClient fClient;
    std::string fId;
    std::thread fThread;
    std::atomic<bool> fStop{false};
    std::mutex fLock;
    int fPictures = 0;
    double fMaxGap = 0;
    std::chrono::steady_clock::time_point fLast = std::chrono::steady_clock::now();
};

// At the cap a newcomer is served in the place of another connection:
// first one that has not sent a whole request, then the one quiet the
// longest; never one that made or carries a session in play.  When every
// connection plays, the newcomer is refused.
TEST_F(RtspServerTest, NewcomersAtTheCapEvictTheQuietestConnectionNotPlaying)
{
    ServerThread srv;
    ASSERT_TRUE(srv.start([](UsageEnvironment &env, RTSPServer &server) {
        addSessions(env, server);
        server.setConnectionLimits(5, 0);
    }));
    std::string url = srv.url("video.h264");
    std::string options = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    auto wait = [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };
    // The oldest: a viewer over its connection, and one whose media go by UDP.
    Viewer tcpViewer(srv.port(), url);
    ASSERT_TRUE(tcpViewer.playing());
    int rtpPort = test_claim_port(2, 2);
    ASSERT_GT(rtpPort, 0);
    auto udpViewer = std::make_unique<RawClient>(srv.port());
    std::string setup = udpViewer->request("SETUP " + url + " RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP;unicast;"
                                           "client_port=" + std::to_string(rtpPort) + "-" +
                                           std::to_string(rtpPort + 1) + "\r\n\r\n");
    ASSERT_EQ(status_of(setup), 200) << setup;
    std::string id = header_of(setup, "Session");
    id = id.substr(0, id.find(';'));
    ASSERT_EQ(status_of(udpViewer->request("PLAY " + url + " RTSP/1.0\r\nCSeq: 2\r\nSession: " + id + "\r\n\r\n")),
              200);
    wait();
    RawClient quietOld(srv.port());
    ASSERT_EQ(status_of(quietOld.request(options)), 200);
    wait();
    RawClient silent(srv.port());
    wait();
    RawClient quietNew(srv.port());
    ASSERT_EQ(status_of(quietNew.request(options)), 200);
    wait();

    struct Step {
        RawClient *evicted;
        char const *what;
    } steps[] = {
        {&silent, "the connection without a whole request"},
        {&quietOld, "the quietest connection"},
        {&quietNew, "the next quietest connection"},
    };
    std::vector<std::unique_ptr<RawClient>> newcomers;
    for (auto const &step : steps) {
        newcomers.emplace_back(new RawClient(srv.port()));
        EXPECT_EQ(status_of(newcomers.back()->request(options)), 200) << "newcomer in place of " << step.what;
        EXPECT_TRUE(step.evicted->peerGone(1000)) << step.what << " was kept";
        wait();
    }
    EXPECT_FALSE(udpViewer->peerGone(0)) << "the connection of a session in play by UDP was evicted";
    newcomers.emplace_back(new RawClient(srv.port()));
    EXPECT_EQ(status_of(newcomers.back()->request(options)), 200);
    EXPECT_TRUE(newcomers.front()->peerGone(1000)) << "the quietest newcomer was kept";

    // Only the players left, and they fill the cap: a newcomer is refused.
    newcomers.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    srv.run([](UsageEnvironment &, RTSPServer &s) { s.setConnectionLimits(2, 0); });
    tcpViewer.take();
    RawClient refused(srv.port());
    EXPECT_TRUE(refused.closedByPeer()) << "a newcomer took a player's place";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto [pictures, gap] = tcpViewer.take();
    EXPECT_GT(pictures, 5) << "the viewer lost its stream";
    EXPECT_LT(gap, 0.5);
    EXPECT_FALSE(udpViewer->peerGone(0)) << "the connection of a session in play by UDP was evicted";
    unsigned sessions = 0;
    srv.run([&](UsageEnvironment &, RTSPServer &s) { sessions = s.numClientSessions(); });
    EXPECT_EQ(sessions, 2u);
}

// Clients with tiny receive buffers pipeline DESCRIBEs and never read:
// their answers wait in their own queues, they read no more requests, and
// they are closed at the write deadline, while a viewer keeps every picture.
TEST_F(RtspServerTest, ClientsThatDoNotReadStallNobodyAndAreClosed)
{
    ServerThread srv;
    ASSERT_TRUE(srv.start([](UsageEnvironment &env, RTSPServer &server) {
        addSessions(env, server);
        server.setDeadlines(RTSPServer::kRequestHeadUs, 1000000);
    }));
    Viewer viewer(srv.port(), srv.url("video.h264"));
    ASSERT_TRUE(viewer.playing());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    viewer.take();

    std::string describe = "DESCRIBE " + srv.url("av") + " RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    std::string burst;
    for (int i = 0; i < 50; i++)
        burst += describe;
    std::vector<std::unique_ptr<RawClient>> hogs;
    for (int i = 0; i < 8; i++) {
        hogs.emplace_back(new RawClient(srv.port(), "127.0.0.2", 1024));
        ASSERT_TRUE(hogs.back()->connected());
    }
    auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(3000)) {
        for (auto &h : hogs)
            h->sendSome(burst);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto [pictures, gap] = viewer.take();
    EXPECT_GT(pictures, 60) << "the viewer lost its stream";
    EXPECT_LT(gap, 0.5) << "a client that does not read froze the viewer";
    for (auto &h : hogs)
        EXPECT_TRUE(h->peerGone(3000)) << "a client that never reads kept its connection";
    unsigned connections = 0;
    srv.run([&](UsageEnvironment &, RTSPServer &s) { connections = s.numClientConnections(); });
    EXPECT_EQ(connections, 1u);
}

// A track whose description costs the loop 1 ms, as every request does on
// a slow or busy host.
class SlowDescribeSubsession : public AACFileSubsession {
public:
    static SlowDescribeSubsession *createNew(UsageEnvironment &env, MediaFile const *file)
    {
        return new SlowDescribeSubsession(env, file);
    }

protected:
    SlowDescribeSubsession(UsageEnvironment &env, MediaFile const *file) : AACFileSubsession(env, file) {}
    char const *sdpLines() override
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return AACFileSubsession::sdpLines();
    }
};

// Clients that pipeline hundreds of costly requests at once, and read every
// answer: the loop takes a few of a client's requests per pass, so a viewer
// keeps its pictures (each one's packets sent together, not one per pass)
// while the flood is answered in full and in order.
TEST_F(RtspServerTest, PipelinedFloodsAreTakenAFewRequestsAtATime)
{
    ServerThread srv;
    ASSERT_TRUE(srv.start([](UsageEnvironment &env, RTSPServer &server) {
        addSessions(env, server);
        ServerMediaSession *slow = ServerMediaSession::createNew(env, "slow", NULL, "test");
        slow->addSubsession(SlowDescribeSubsession::createNew(env, sAudio));
        server.addServerMediaSession(slow);
    }));
    Viewer viewer(srv.port(), srv.url("video.h264"));
    ASSERT_TRUE(viewer.playing());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    viewer.take();

    // 4 x 300 requests of 1 ms: 1.2 s of work, sent in one go.
    const int kHogs = 4, kRequests = 300;
    std::vector<std::unique_ptr<RawClient>> hogs;
    std::vector<std::thread> readers;
    std::vector<int> answered(kHogs, 0);
    for (int i = 0; i < kHogs; i++) {
        hogs.emplace_back(new RawClient(srv.port(), "127.0.0.2"));
        ASSERT_TRUE(hogs.back()->connected());
    }
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kHogs; i++) {
        std::string flood;
        for (int k = 0; k < kRequests; k++)
            flood += "DESCRIBE " + srv.url("slow") + " RTSP/1.0\r\nCSeq: " + std::to_string(k) + "\r\n\r\n";
        hogs[i]->send(flood);
    }
    for (int i = 0; i < kHogs; i++)
        readers.emplace_back([&, i] {
            for (int k = 0; k < kRequests; k++) {
                std::string a = hogs[i]->read(20000);
                if (status_of(a) != 200 || header_of(a, "CSeq") != std::to_string(k))
                    return;
                answered[i]++;
            }
        });
    for (auto &t : readers)
        t.join();
    auto [pictures, gap] = viewer.take();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (int i = 0; i < kHogs; i++)
        EXPECT_EQ(answered[i], kRequests) << "client " << i << " lost answers";
    EXPECT_GT(pictures, 15 * secs) << "the viewer lost half its pictures or more in " << secs << " s";
    EXPECT_LT(gap, 0.3) << "a flood of pipelined requests froze the viewer";
}

// A request head must be complete within the deadline of its first byte,
// silent or trickling; one client address holds only so many connections
// and sessions.
TEST_F(RtspServerTest, RequestHeadsHaveADeadlineAndAddressesALimit)
{
    ServerThread srv;
    ASSERT_TRUE(srv.start([](UsageEnvironment &env, RTSPServer &server) {
        addSessions(env, server);
        server.setDeadlines(600000, RTSPServer::kWriteUs);
        server.setConnectionLimits(0, 3);
    }));
    RawClient silent(srv.port(), "127.0.0.2");
    RawClient trickle(srv.port(), "127.0.0.3");
    trickle.send("OPTIONS * RTSP/1.0\r\n");
    auto t0 = std::chrono::steady_clock::now();
    bool trickleClosed = false;
    for (int i = 0; i < 20 && !trickleClosed; i++) {
        trickle.send("X-Slow: " + std::to_string(i) + "\r\n");
        trickleClosed = trickle.closedByPeer(150);
    }
    EXPECT_TRUE(trickleClosed) << "a head trickling in kept its connection";
    EXPECT_GT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    EXPECT_TRUE(silent.closedByPeer(3000)) << "a silent connection was kept";
    // Whole requests with pauses between them are no slow head.
    RawClient talker(srv.port(), "127.0.0.4");
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(status_of(talker.request("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n")), 200) << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }

    std::vector<std::unique_ptr<RawClient>> same;
    for (int i = 0; i < 3; i++) {
        same.emplace_back(new RawClient(srv.port(), "127.0.0.5"));
        EXPECT_EQ(status_of(same.back()->request("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n")), 200) << i;
    }
    RawClient fourth(srv.port(), "127.0.0.5");
    EXPECT_TRUE(fourth.closedByPeer()) << "over the limit of its address";
    RawClient other(srv.port(), "127.0.0.6");
    EXPECT_EQ(status_of(other.request("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n")), 200);
    same.pop_back();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    RawClient again(srv.port(), "127.0.0.5");
    EXPECT_EQ(status_of(again.request("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n")), 200) << "a freed slot";

    // Sessions too: one host cannot take the whole session table.
    std::string setup = "SETUP " + srv.url("video.h264") + " RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP;unicast\r\n\r\n";
    RawClient hoarder(srv.port(), "127.0.0.7");
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(status_of(hoarder.request(setup)), 200) << i;
    EXPECT_EQ(status_of(hoarder.request(setup)), 503);
    EXPECT_EQ(status_of(other.request(setup)), 200);
}

// A client of a server with users: asks, answers the challenge, and keeps
// the nonce for later requests (a new one when the server says stale).
class DigestClient {
public:
    DigestClient(int port, char const *from, std::string user, std::string pass)
        : fClient(port, from), fUser(std::move(user)), fPass(std::move(pass))
    {
    }
    std::string request(std::string const &method, std::string const &url, std::string const &headers = "")
    {
        for (int attempt = 0; attempt < 2; attempt++) {
            std::string auth = fNonce.empty() ? "" : digest_header(fUser, fPass, "r", fNonce, method, url);
            std::string r = fClient.request(method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++fCSeq) +
                                            "\r\n" + auth + headers + "\r\n");
            if (status_of(r) != 401)
                return r;
            fNonce = nonce_of(r);
        }
        return "";
    }
    RawClient &raw() { return fClient; }

private:
    RawClient fClient;
    std::string fUser, fPass, fNonce;
    int fCSeq = 0;
};

// A session is its maker's: other clients naming it, by another address or
// as another user, are told it does not exist and change nothing; the same
// client may come back on a new connection.  Ids are 64 random bits.
TEST_F(RtspServerTest, SessionsBelongToTheClientThatMadeThem)
{
    ServerThread srv;
    ASSERT_TRUE(srv.start(addSessions, [] {
        auto *db = new UserAuthenticationDatabase("r");
        db->addUserRecord("alice", "a");
        db->addUserRecord("bob", "b");
        return db;
    }));
    std::string url = srv.url("video.h264");
    DigestClient owner(srv.port(), "127.0.0.1", "alice", "a");
    std::string setup = owner.request("SETUP", url, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
    ASSERT_EQ(status_of(setup), 200) << setup;
    std::string id = header_of(setup, "Session");
    id = id.substr(0, id.find(';'));
    EXPECT_EQ(id.size(), 16u) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << id;
    ASSERT_EQ(status_of(owner.request("PLAY", url, "Session: " + id + "\r\n")), 200);

    struct {
        char const *from, *user, *pass;
    } others[] = {{"127.0.0.2", "bob", "b"}, {"127.0.0.1", "bob", "b"}, {"127.0.0.2", "alice", "a"}};
    for (auto &o : others) {
        DigestClient thief(srv.port(), o.from, o.user, o.pass);
        for (char const *m : {"PAUSE", "PLAY", "GET_PARAMETER", "TEARDOWN"})
            EXPECT_EQ(status_of(thief.request(m, url, "Session: " + id + "\r\n")), 454) << m << " " << o.from
                                                                                        << " " << o.user;
        std::string s = thief.request("SETUP", url, "Session: " + id + "\r\nTransport: RTP/AVP/TCP;unicast\r\n");
        EXPECT_EQ(status_of(s), 454) << "SETUP into the session from " << o.from << " " << o.user;
    }
    // The owner's media never moved: pictures keep coming on its connection.
    std::string media;
    auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(1000)) {
        struct pollfd p = {owner.raw().fd(), POLLIN, 0};
        if (poll(&p, 1, 100) == 1) {
            char buf[65536];
            ssize_t n = recv(owner.raw().fd(), buf, sizeof buf, 0);
            if (n <= 0)
                break;
            media.append(buf, (size_t)n);
        }
    }
    int pictures = 0;
    for (size_t i = 0; i + 4 <= media.size() && media[i] == '$';) {
        size_t len = (size_t)(uint8_t)media[i + 2] << 8 | (uint8_t)media[i + 3];
        if (i + 4 + len > media.size())
            break;
        if (media[i + 1] == 0 && len >= 12 && ((uint8_t)media[i + 5] & 0x80))
            pictures++;
        i += 4 + len;
    }
    EXPECT_GE(pictures, 15) << "the owner's stream stopped";
    unsigned sessions = 0;
    srv.run([&](UsageEnvironment &, RTSPServer &s) { sessions = s.numClientSessions(); });
    EXPECT_EQ(sessions, 1u);

    // The same address and user on a new connection is the same client.
    DigestClient back(srv.port(), "127.0.0.1", "alice", "a");
    EXPECT_EQ(status_of(back.request("TEARDOWN", url, "Session: " + id + "\r\n")), 200);
    srv.run([&](UsageEnvironment &, RTSPServer &s) { sessions = s.numClientSessions(); });
    EXPECT_EQ(sessions, 0u);
}

struct LoginLog {
    std::mutex lock;
    std::vector<std::pair<std::string, bool>> results;  // "address user", ok
    std::string throttled;                              // this user is told to wait
    int checks = 0;
};

// Captured credentials are good only for the request they were made for,
// from the address that got the nonce, and only for the nonce's lifetime
// however often they are used; a flood of unauthenticated requests does not
// push out the nonce of a playing client.  Every checked attempt goes to
// the login hooks, and an attempt they refuse is not checked at all.
TEST_F(RtspServerTest, DigestCredentialsCannotBeReplayedOrOutlived)
{
    static LoginLog log;
    ServerThread srv;
    ASSERT_TRUE(srv.start(
        [](UsageEnvironment &env, RTSPServer &server) {
            addSessions(env, server);
            server.setNonceLifetime(1500000);
            server.setLoginHooks(
                [](void *, struct in_addr a, char const *user) -> unsigned {
                    std::lock_guard<std::mutex> g(log.lock);
                    log.checks++;
                    return log.throttled == user ? 7 : 0;
                },
                [](void *, struct in_addr a, char const *user, Boolean ok) {
                    char addr[INET_ADDRSTRLEN];
                    inet_ntop(AF_INET, &a, addr, sizeof addr);
                    std::lock_guard<std::mutex> g(log.lock);
                    log.results.emplace_back(std::string(addr) + " " + user, ok);
                },
                nullptr);
        },
        [] {
            auto *db = new UserAuthenticationDatabase("r");
            db->addUserRecord("viewer", "v");
            db->addUserRecord("mallory", "m");
            return db;
        }));
    auto results = [] {
        std::lock_guard<std::mutex> g(log.lock);
        auto r = log.results;
        log.results.clear();
        return r;
    };
    using R = std::vector<std::pair<std::string, bool>>;
    std::string a = srv.url("video.h264"), b = srv.url("av");
    RawClient victim(srv.port(), "127.0.0.1");
    std::string nonce = nonce_of(victim.request("DESCRIBE " + a + " RTSP/1.0\r\nCSeq: 1\r\n\r\n"));
    // The nonce was made before this point: its lifetime ends at least
    // 1.5 s from here, however long the steps below take on a busy host.
    auto issued = std::chrono::steady_clock::now();
    ASSERT_FALSE(nonce.empty());
    std::string captured = digest_header("viewer", "v", "r", nonce, "DESCRIBE", a);
    EXPECT_EQ(status_of(victim.request("DESCRIBE " + a + " RTSP/1.0\r\nCSeq: 2\r\n" + captured + "\r\n")), 200);
    EXPECT_EQ(results(), (R{{"127.0.0.1 viewer", true}}));

    // Replayed for another stream: a failed log-in.  From another address:
    // the nonce is not theirs (stale, not counted).
    RawClient thief(srv.port(), "127.0.0.9");
    std::string r = thief.request("DESCRIBE " + b + " RTSP/1.0\r\nCSeq: 1\r\n" + captured + "\r\n");
    EXPECT_EQ(status_of(r), 401);
    EXPECT_EQ(header_of(r, "WWW-Authenticate").find("stale"), std::string::npos);
    r = thief.request("DESCRIBE " + a + " RTSP/1.0\r\nCSeq: 2\r\n" + captured + "\r\n");
    EXPECT_EQ(status_of(r), 401);
    EXPECT_EQ(results(), (R{{"127.0.0.9 viewer", false}}));

    // Hundreds of unauthenticated requests from elsewhere, then the
    // victim's nonce still works.
    RawClient flood(srv.port(), "127.0.0.10");
    for (int i = 0; i < 300; i++)
        ASSERT_EQ(status_of(flood.request("DESCRIBE " + a + " RTSP/1.0\r\nCSeq: 1\r\n\r\n")), 401);
    // Used again and again, it still ends with its lifetime.
    auto t0 = std::chrono::steady_clock::now();
    int good = 0;
    for (int i = 3;; i++) {
        r = victim.request("DESCRIBE " + a + " RTSP/1.0\r\nCSeq: " + std::to_string(i) + "\r\n" + captured + "\r\n");
        if (status_of(r) != 200)
            break;
        good++;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10)) << "the nonce never expired";
    }
    EXPECT_GE(good, 1);
    EXPECT_EQ(status_of(r), 401);
    EXPECT_NE(header_of(r, "WWW-Authenticate").find("stale=TRUE"), std::string::npos) << r;
    EXPECT_GE(std::chrono::steady_clock::now() - issued, std::chrono::milliseconds(1400));
    results();

    // A refused attempt is answered 503 with the wait and never checked;
    // the hooks are not asked about requests without credentials.
    {
        std::lock_guard<std::mutex> g(log.lock);
        log.throttled = "mallory";
        log.checks = 0;
    }
    std::string n2 = nonce_of(r);
    r = victim.request("DESCRIBE " + a + " RTSP/1.0\r\nCSeq: 90\r\n" +
                       digest_header("mallory", "m", "r", n2, "DESCRIBE", a) + "\r\n");
    EXPECT_EQ(status_of(r), 503);
    EXPECT_EQ(header_of(r, "Retry-After"), "7");
    EXPECT_TRUE(results().empty());
    victim.request("DESCRIBE " + a + " RTSP/1.0\r\nCSeq: 91\r\n\r\n");
    std::lock_guard<std::mutex> g(log.lock);
    EXPECT_EQ(log.checks, 1);
}

// Multicast needs a network of its own with a multicast route; the child
// process makes one and reports 0 (played), 77 (cannot make one) or a
// failure code.
TEST_F(RtspServerTest, MulticastSessionWithSourceFilterPlaysInsideANetworkNamespace)
{
    if (!have_program("ip"))
        GTEST_SKIP() << "the ip program is needed to set up the test network";
    char errName[] = "/tmp/live_rtsp_mcXXXXXX";
    int ef = mkstemp(errName);
    close(ef);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (unshare(CLONE_NEWNET) != 0)
            _exit(77);
        if (system("ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo") != 0)
            _exit(77);
        int code = 0;
        std::string log;
        {
            ServerThread srv;
            bool ok = srv.start([](UsageEnvironment &env, RTSPServer &server) {
                struct in_addr group;
                inet_pton(AF_INET, "232.1.2.3", &group);
                auto *rtpGs = new Groupsock(env, group, Port(5000), 255);
                auto *rtcpGs = new Groupsock(env, group, Port(5001), 255);
                OutPacketBuffer::maxSize = 1000000;
                auto *sink = H264VideoRTPSink::createNew(env, rtpGs, 96);
                auto *rtcp = RTCPInstance::createNew(env, rtcpGs, 500, (unsigned char const *)"test", sink, NULL);
                auto *sms = ServerMediaSession::createNew(env, "mc", "test.264", "test", True);
                sms->addSubsession(PassiveServerMediaSubsession::createNew(*sink, rtcp));
                server.addServerMediaSession(sms);
                auto *src = H264VideoStreamDiscreteFramer::createNew(env, PacedUnitSource::createNew(env, sVideo));
                sink->startPlaying(*src, NULL, NULL);
                // Owned by the test process, which ends right after.
            });
            if (!ok)
                _exit(3);
            RawClient c(srv.port());
            std::string sdp = c.request("DESCRIBE " + srv.url("mc") + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
            if (sdp.find("a=source-filter: incl IN IP4 * 127.0.0.1\r\n") == std::string::npos ||
                sdp.find("m=video 5000 RTP/AVP 96\r\n") == std::string::npos ||
                sdp.find("c=IN IP4 232.1.2.3/255\r\n") == std::string::npos) {
                log = "bad SDP:\n" + sdp;
                code = 4;
            } else {
                std::string err;
                int st = run_command("timeout 30 ffmpeg -nostdin -v error -rtsp_transport udp_multicast -i " +
                                         srv.url("mc") + " -t 2 -f null -",
                                     nullptr, &err);
                if (st != 0 || !err.empty()) {
                    log = "ffmpeg: " + std::to_string(st) + "\n" + err;
                    code = 5;
                }
            }
        }
        std::ofstream(errName) << log;
        _exit(code);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    std::vector<uint8_t> b;
    std::string log = read_file(errName, &b) ? std::string(b.begin(), b.end()) : "";
    unlink(errName);
    ASSERT_TRUE(WIFEXITED(st));
    if (WEXITSTATUS(st) == 77)
        GTEST_SKIP() << "this machine cannot make a network namespace";
    EXPECT_EQ(WEXITSTATUS(st), 0) << log;
}

}  // namespace
