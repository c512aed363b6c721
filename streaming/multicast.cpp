// Multicaster and the hand-over between the UDP sender threads and the
// "rtp" thread; see multicast.h.
#include "streaming/multicast.h"

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "core/log.h"
#include "core/params.h"
#include "core/quit.h"
#include "media/stream.h"
#include "platform/host.h"
#include "streaming/rtp.h"
#include "streaming/rtp_subsessions.h"

namespace {

// What the senders want and what the "rtp" thread has made of it.  The
// scheduler pointer is set only while the "rtp" thread runs its loop; it
// is read and the trigger fired under the mutex, so the scheduler cannot
// go away under a sender.
struct MulticastService {
    std::mutex mutex;
    std::condition_variable cond;
    UsageEnvironment *environment = nullptr; // "rtp" thread only, as the server
    RTSPServer *server = nullptr;
    UsageEnvironment &env() { return *environment; }
    TaskScheduler *scheduler = nullptr;
    EventTriggerId trigger = 0;
    bool want[2] = {false, false};
    bool playing[2] = {false, false};
    // A sender's start, or its retry, asks for a Multicaster that could not
    // be made to be tried again (a port held by another program may be free
    // now); otherwise one is tried again only when its settings change.
    bool retry[2] = {false, false};
    // Why the multicast of an index that is wanted does not run ("" while it
    // runs or nothing is known yet); the sender shows it in its status.
    std::string failure[2];
    Multicaster *mc[2] = {nullptr, nullptr};
};
MulticastService g_service;

// The settings a Multicaster that could not be made was tried with: it is
// tried again only when they change.
struct Tried {
    uint16_t port;
    uint8_t addr[4];
};
Tried g_tried[2];

void note_made(int n, Multicaster *m)
{
    const ParamBlock *p = rtp_params();
    g_tried[n].port = m ? 0 : p->UDP[n].Port;
    memcpy(g_tried[n].addr, p->UDP[n].Addr, 4);
}

bool settings_moved(int n)
{
    const ParamBlock *p = rtp_params();
    return p->UDP[n].Port != g_tried[n].port || memcmp(p->UDP[n].Addr, g_tried[n].addr, 4) != 0;
}

void fire_locked(void)
{
    if (g_service.scheduler && g_service.trigger)
        g_service.scheduler->triggerEvent(g_service.trigger, &g_service);
}

// "rtp" thread: bring every Multicaster to what its sender wants.
void reconcile(void *)
{
    for (int n = 0; n < 2; n++) {
        bool want, retry;
        Multicaster *m;
        {
            std::lock_guard<std::mutex> g(g_service.mutex);
            want = g_service.want[n];
            retry = g_service.retry[n];
            g_service.retry[n] = false;
            m = g_service.mc[n];
        }
        std::string failure;
        if (want && g_service.server && (m ? !m->isPlaying() && m->outdated() : settings_moved(n) || retry)) {
            // Its ports are fixed when it is made: the sessions are made
            // again on the new ones (their clients are closed).  A retry is
            // not logged: the sender logs each new reason once.
            if (m || !retry)
                log_printf("multicast %d: settings changed, sessions made again\n", n);
            Multicaster::destroy(m);
            m = Multicaster::createNew(g_service.env(), g_service.server, n, &failure);
            note_made(n, m);
            std::lock_guard<std::mutex> g(g_service.mutex);
            g_service.mc[n] = m;
        }
        if (m && want && !m->isPlaying()) {
            if (m->startPlaying() != 0)
                failure = "no stream to send";
        } else if (m && !want && m->isPlaying()) {
            m->stopPlaying();
        }
        std::lock_guard<std::mutex> g(g_service.mutex);
        g_service.playing[n] = m && m->isPlaying();
        if (!want || g_service.playing[n])
            g_service.failure[n].clear();
        else if (!g_service.server)
            g_service.failure[n] = "no RTSP server";
        else if (!failure.empty())
            g_service.failure[n] = failure;
        // else: the reason found by the last attempt stands
    }
    g_service.cond.notify_all();
}

struct in_addr udp_dest(const ParamBlock *p, int n)
{
    struct in_addr a;
    memcpy(&a.s_addr, p->UDP[n].Addr, 4); // stored in network order
    return a;
}

// The host port of UDP[n].Port: --port-offset moves every port of the
// system, so that instances on one machine each have their own.
int udp_host_port(const ParamBlock *p, int n) { return host_port(p->UDP[n].Port); }

// The sockets of one RTP stream and its RTCP.  A multicast group's ports
// are shared by every member, the sender too (it hears the receivers'
// reports there).  A unicast destination's ports belong to the receiver,
// which may be on this host: the packets go out from a pair of ports of
// our own, the RTP one even and RTCP the one above (RFC 3550 section 11),
// found as the unicast sessions find theirs.
int make_pair(UsageEnvironment &env, struct in_addr dest, unsigned port, Groupsock **rtp, Groupsock **rtcp)
{
    *rtp = *rtcp = nullptr;
    if (IN_MULTICAST(ntohl(dest.s_addr))) {
        *rtp = new Groupsock(env, dest, Port((portNumBits)port), 255);
        *rtcp = new Groupsock(env, dest, Port((portNumBits)(port + 1)), 255);
        return (*rtp)->socketNum() >= 0 && (*rtcp)->socketNum() >= 0 ? 0 : -1;
    }
    for (unsigned own = RTP_INITIAL_SERVER_PORT; own + 1 <= 65535; own += 2) {
        Groupsock *a = new Groupsock(env, dest, Port((portNumBits)own), 255);
        if (a->socketNum() < 0) {
            delete a;
            continue;
        }
        Groupsock *b = new Groupsock(env, dest, Port((portNumBits)(own + 1)), 255);
        if (b->socketNum() < 0) {
            delete a;
            delete b;
            continue;
        }
        a->changeDestinationParameters(dest, Port((portNumBits)port), 255);
        b->changeDestinationParameters(dest, Port((portNumBits)(port + 1)), 255);
        *rtp = a;
        *rtcp = b;
        return 0;
    }
    return -1;
}

unsigned kbps(int bps) { return bps > 0 ? (unsigned)bps / 1000 : 0; }

} // namespace

std::string multicast_session_name(const ParamBlock *p, int n)
{
    size_t len = strnlen(p->RTSP_CustomStreamName, sizeof p->RTSP_CustomStreamName);
    if (p->RTSP_CustomStreamMode == n + 3 && len > 0)
        return std::string(p->RTSP_CustomStreamName, len);
    std::string name = "multicast";
    name += (char)('A' + n);
    name += ".h264";
    return name;
}

// ---- Multicaster --------------------------------------------------------------

Multicaster::Multicaster(UsageEnvironment &env, RTSPServer *server, int n) : fEnv(env), fServer(server), fIndex(n) {}

Multicaster *Multicaster::createNew(UsageEnvironment &env, RTSPServer *server, int n, std::string *why)
{
    if (n < 0 || n > 1 || !server) {
        if (why)
            *why = "no RTSP server";
        return NULL;
    }
    Multicaster *m = new Multicaster(env, server, n);
    std::string reason;
    if (m->init(&reason) < 0) {
        if (why)
            *why = reason;
        destroy(m);
        return NULL;
    }
    return m;
}

int Multicaster::init(std::string *why)
{
    const ParamBlock *p = rtp_params();
    int port = udp_host_port(p, fIndex);
    char text[160];
    // Four consecutive ports from Port: a base of 0 or above 65532 has none.
    if (p->UDP[fIndex].Port == 0 || port <= 0 || port > 65532) {
        log_printf("Multicaster %d: port %d refused\n", fIndex, port);
        snprintf(text, sizeof text, "port %d refused", port);
        *why = text;
        return -1;
    }
    fPort = (unsigned short)port;
    fDest = udp_dest(p, fIndex);
    fGroup = IN_MULTICAST(ntohl(fDest.s_addr));
    if (make_pair(fEnv, fDest, fPort, &fVideoRTP, &fVideoRTCP) != 0 ||
        make_pair(fEnv, fDest, fPort + 2u, &fAudioRTP, &fAudioRTCP) != 0) {
        log_printf("Multicaster %d: no sockets for ports %d..%d: %s\n", fIndex, port, port + 3, fEnv.getResultMsg());
        // The system's reason without the call that gave it.
        const char *msg = fEnv.getResultMsg();
        const char *colon = strrchr(msg, ':');
        snprintf(text, sizeof text, "ports %d..%d: %s", port, port + 3, colon ? colon + 2 : msg);
        *why = text;
        return -1;
    }
    OutPacketBuffer::maxSize = 1000000;
    fVideoSink = H264VideoRTPSink::createNew(fEnv, fVideoRTP, 96);
    rtp_apply_packet_size(fVideoSink, 3);
    fAudioSink = createAACRTPSink(fEnv, fAudioRTP, 111);
    if (!fVideoSink || !fAudioSink) {
        *why = "no RTP sinks for the streams";
        return -1;
    }
    noteBitrates();

    std::string cname(p->NetworkHostname, strnlen(p->NetworkHostname, sizeof p->NetworkHostname));
    int vbw = get_stream_bitrate_estimate(fIndex + 1, StreamMode_H264_ES);
    int abw = get_stream_bitrate_estimate(AAC_STREAM, StreamMode_Audio_AAC);
    fVideoRTCPInstance = RTCPInstance::createNew(fEnv, fVideoRTCP, kbps(vbw), (unsigned char const *)cname.c_str(),
                                                 fVideoSink, NULL, False);
    fAudioRTCPInstance = RTCPInstance::createNew(fEnv, fAudioRTCP, kbps(abw), (unsigned char const *)cname.c_str(),
                                                 fAudioSink, NULL, False);

    // Each session describes itself by its own name (SDP "i=").
    fName = multicast_session_name(p, fIndex);
    fSession = ServerMediaSession::createNew(fEnv, fName.c_str(), fName.c_str(), rtp_session_description, True);
    fSession->addSubsession(PassiveServerMediaSubsession::createNew(*fVideoSink, fVideoRTCPInstance));
    fServer->addServerMediaSession(fSession);
    std::string aac = fName + "_aac";
    fSessionAAC = ServerMediaSession::createNew(fEnv, aac.c_str(), aac.c_str(), rtp_session_description, True);
    fSessionAAC->addSubsession(PassiveServerMediaSubsession::createNew(*fVideoSink, fVideoRTCPInstance));
    fSessionAAC->addSubsession(PassiveServerMediaSubsession::createNew(*fAudioSink, fAudioRTCPInstance));
    fServer->addServerMediaSession(fSessionAAC);
    return 0;
}

// The descriptions give the configured bit rates (SDP "b=AS").
void Multicaster::noteBitrates()
{
    const ParamBlock *p = rtp_params();
    fVideoSink->estimatedBitrate() = kbps((int)p->Video[fIndex].BitRate);
    fAudioSink->estimatedBitrate() = kbps((int)p->Audio.BitRate);
}

bool Multicaster::outdated() const
{
    const ParamBlock *p = rtp_params();
    struct in_addr dest = udp_dest(p, fIndex);
    // A new group keeps the sockets (they move to it); a new port, or a
    // move between a group and a unicast destination, needs other ones.
    return udp_host_port(p, fIndex) != (int)fPort || IN_MULTICAST(ntohl(dest.s_addr)) != fGroup;
}

void Multicaster::destroy(Multicaster *m)
{
    if (!m)
        return;
    if (m->fPlaying)
        m->stopPlaying(); // never delete a running multicast's sinks
    // The sessions refer to the sinks: they go first.
    if (m->fSession)
        m->fServer->removeServerMediaSession(m->fSession);
    if (m->fSessionAAC)
        m->fServer->removeServerMediaSession(m->fSessionAAC);
    delete m;
}

Multicaster::~Multicaster()
{
    Medium::close(fVideoRTCPInstance);
    Medium::close(fAudioRTCPInstance);
    Medium::close(fVideoSink);
    Medium::close(fAudioSink);
    delete fVideoRTP;
    delete fVideoRTCP;
    delete fAudioRTP;
    delete fAudioRTCP;
}

int Multicaster::startPlaying()
{
    log_printf("%s: idx=%d\n", "startPlaying", fIndex);
    if (fPlaying)
        return 0;
    // The group may have changed since the sessions were built.
    fDest = udp_dest(rtp_params(), fIndex);
    fVideoRTP->changeDestinationParameters(fDest, Port(fPort), 255);
    fVideoRTCP->changeDestinationParameters(fDest, Port(fPort + 1), 255);
    fAudioRTP->changeDestinationParameters(fDest, Port(fPort + 2), 255);
    fAudioRTCP->changeDestinationParameters(fDest, Port(fPort + 3), 255);
    rtp_apply_packet_size(fVideoSink, 3);
    noteBitrates();
    log_printf("setup %d destination %08x, ports %d %d %d %d, ssm %d %d %d %d\n", fIndex,
               (unsigned)ntohl(fDest.s_addr), fPort, fPort + 1, fPort + 2, fPort + 3, 1, 1, 1, 1);

    fVideoSource = StreamDeviceSource::createNew(fEnv, fIndex + 1, StreamMode_H264_ES, rtp_video_h264);
    if (fVideoSource)
        fFramer = H264VideoStreamDiscreteFramer::createNew(fEnv, fVideoSource, False, False);
    fAudioSource = StreamDeviceSource::createNew(fEnv, AAC_STREAM, StreamMode_Audio_AAC, rtp_audio_aac);
    if (!fFramer || !fAudioSource) {
        log_printf("%s: idx=%d: no stream\n", "startPlaying", fIndex);
        if (fFramer)
            Medium::close(fFramer);
        else
            Medium::close(fVideoSource);
        Medium::close(fAudioSource);
        fFramer = nullptr;
        fVideoSource = nullptr;
        fAudioSource = nullptr;
        return -1;
    }
    fVideoSink->presetNextTimestamp();
    fAudioSink->presetNextTimestamp();
    fVideoSink->startPlaying(*fFramer, NULL, NULL);
    fAudioSink->startPlaying(*fAudioSource, NULL, NULL);
    fPlaying = true;
    log_printf("%s: done\n", "startPlaying");
    return 0;
}

void Multicaster::stopPlaying()
{
    log_printf("%s: idx=%d\n", "stopPlaying", fIndex);
    if (!fPlaying)
        return;
    fVideoSink->stopPlaying();
    fAudioSink->stopPlaying();
    Medium::close(fFramer); // closes the video source too
    Medium::close(fAudioSource);
    fFramer = nullptr;
    fVideoSource = nullptr;
    fAudioSource = nullptr;
    fPlaying = false;
    log_printf("%s: done\n", "stopPlaying");
}

// ---- the "rtp" thread's side --------------------------------------------------

int multicast_service_start(UsageEnvironment &env)
{
    EventTriggerId t = env.taskScheduler().createEventTrigger(reconcile);
    if (t == 0) {
        log_printf("multicast: no event trigger\n");
        return -1;
    }
    std::lock_guard<std::mutex> g(g_service.mutex);
    g_service.scheduler = &env.taskScheduler();
    g_service.trigger = t;
    return 0;
}

void multicast_build(UsageEnvironment &env, RTSPServer *server)
{
    Multicaster *made[2];
    std::string why[2];
    for (int n = 0; n < 2; n++) {
        made[n] = Multicaster::createNew(env, server, n, &why[n]);
        note_made(n, made[n]);
    }
    {
        std::lock_guard<std::mutex> g(g_service.mutex);
        g_service.environment = &env;
        g_service.server = server;
        g_service.mc[0] = made[0];
        g_service.mc[1] = made[1];
        for (int n = 0; n < 2; n++)
            if (!made[n] && g_service.want[n])
                g_service.failure[n] = why[n];
    }
    reconcile(nullptr); // a sender that is already waiting starts now
}

void multicast_teardown(void)
{
    Multicaster *old[2];
    {
        std::lock_guard<std::mutex> g(g_service.mutex);
        old[0] = g_service.mc[0];
        old[1] = g_service.mc[1];
        g_service.mc[0] = g_service.mc[1] = nullptr;
        g_service.server = nullptr;
        g_service.playing[0] = g_service.playing[1] = false;
    }
    Multicaster::destroy(old[0]);
    Multicaster::destroy(old[1]);
    g_service.cond.notify_all();
}

void multicast_service_stop(void)
{
    multicast_teardown();
    std::lock_guard<std::mutex> g(g_service.mutex);
    if (g_service.scheduler && g_service.trigger)
        g_service.scheduler->deleteEventTrigger(g_service.trigger);
    g_service.scheduler = nullptr;
    g_service.trigger = 0;
    g_service.cond.notify_all();
}

bool multicast_is_playing(int n)
{
    if (n < 0 || n > 1)
        return false;
    std::lock_guard<std::mutex> g(g_service.mutex);
    return g_service.playing[n];
}

// ---- the sender's side --------------------------------------------------------

int multicast_run(int n, ParamBlock *params, StreamRunState *state, MulticastReportFn report, void *ctx)
{
    if (n < 0 || n > 1 || !params)
        return -1;
    // The Multicaster reads the module's settings block; the sender's own
    // block gives the retry time.
    {
        std::lock_guard<std::mutex> g(g_service.mutex);
        g_service.want[n] = true;
        g_service.retry[n] = true; // a start tries a failed Multicaster again
        g_service.failure[n].clear();
        fire_locked();
    }
    bool started = false, reported = false, shown_playing = false;
    std::string shown_failure;
    auto next_retry = std::chrono::steady_clock::now();
    // The run state decides alone: a sender stops even while the RTSP
    // server is disabled, failing or being rebuilt.
    while (!stream_is_stopping(state) && get_quit_code() == 0 && !quit_shutdown_begun()) {
        bool playing;
        std::string failure;
        {
            std::lock_guard<std::mutex> g(g_service.mutex);
            playing = g_service.playing[n];
            failure = g_service.failure[n];
            // No server is being run (RTSP disabled, or it could not be
            // made): its loop, which would say so, does not turn either.
            if (!playing && failure.empty() && !g_service.server)
                failure = "no RTSP server";
        }
        if (report && (!reported || playing != shown_playing || failure != shown_failure))
            report(ctx, playing, failure.c_str());
        if (failure != shown_failure && !failure.empty()) {
            log_printf("multicast %d: %s\n", n, failure.c_str());
            next_retry = std::chrono::steady_clock::now() + std::chrono::seconds(params->UDP[n].RetryTimeout);
        }
        reported = true;
        shown_playing = playing;
        shown_failure = failure;
        if (playing && !started) {
            started = true;
            log_printf("multicast rstp streaming %d started\n", n);
        } else if (!playing) {
            std::lock_guard<std::mutex> g(g_service.mutex);
            // Every RetryTimeout seconds a failed Multicaster is made again
            // (with 0, only the next start tries); a made one is started
            // again on every wake: the server may have been rebuilt or the
            // stream come back.
            auto now = std::chrono::steady_clock::now();
            unsigned retry_s = params->UDP[n].RetryTimeout;
            if (!failure.empty() && retry_s > 0 && now >= next_retry) {
                g_service.retry[n] = true;
                next_retry = now + std::chrono::seconds(retry_s);
            }
            fire_locked();
        }
        stream_wait_state(state);
    }
    std::unique_lock<std::mutex> lk(g_service.mutex);
    g_service.want[n] = false;
    fire_locked();
    g_service.cond.wait_for(lk, std::chrono::seconds(3),
                            [n] { return !g_service.playing[n] || g_service.scheduler == nullptr; });
    lk.unlock();
    log_printf("multicast rstp streaming %d finished\n", n);
    return 0;
}
