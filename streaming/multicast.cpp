// Multicaster and the hand-over between the UDP sender threads and the
// "rtp" thread; see multicast.h.
#include "streaming/multicast.h"

#include <arpa/inet.h>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "core/log.h"
#include "core/params.h"
#include "core/quit.h"
#include "media/stream.h"
#include "streaming/rtp.h"

namespace {

// What the senders want and what the "rtp" thread has made of it.  The
// scheduler pointer is set only while the "rtp" thread runs its loop; it
// is read and the trigger fired under the mutex, so the scheduler cannot
// go away under a sender.
struct MulticastService {
    std::mutex mutex;
    std::condition_variable cond;
    TaskScheduler *scheduler = nullptr;
    EventTriggerId trigger = 0;
    bool want[2] = {false, false};
    bool playing[2] = {false, false};
    Multicaster *mc[2] = {nullptr, nullptr};
};
MulticastService g_service;

void fire_locked(void)
{
    if (g_service.scheduler && g_service.trigger)
        g_service.scheduler->triggerEvent(g_service.trigger, &g_service);
}

// "rtp" thread: bring every Multicaster to what its sender wants.
void reconcile(void *)
{
    for (int n = 0; n < 2; n++) {
        bool want;
        Multicaster *m;
        {
            std::lock_guard<std::mutex> g(g_service.mutex);
            want = g_service.want[n];
            m = g_service.mc[n];
        }
        if (m && want && !m->isPlaying())
            m->startPlaying();
        else if (m && !want && m->isPlaying())
            m->stopPlaying();
        std::lock_guard<std::mutex> g(g_service.mutex);
        g_service.playing[n] = m && m->isPlaying();
    }
    g_service.cond.notify_all();
}

struct in_addr udp_dest(const ParamBlock *p, int n)
{
    struct in_addr a;
    memcpy(&a.s_addr, p->UDP[n].Addr, 4); // stored in network order
    return a;
}

// A socket sending to dest:port.  A multicast group's port is shared by
// every member; a unicast destination's port may be taken here (the other
// output's ports overlap, or another program holds it), and then the
// packets go out from any free port: the receiver only needs the
// destination port.
Groupsock *make_groupsock(UsageEnvironment &env, struct in_addr dest, unsigned port)
{
    Groupsock *g = new Groupsock(env, dest, Port((portNumBits)port), 255);
    if (g->socketNum() >= 0 || IN_MULTICAST(ntohl(dest.s_addr)))
        return g;
    delete g;
    g = new Groupsock(env, dest, Port(0), 255);
    if (g->socketNum() >= 0)
        g->changeDestinationParameters(dest, Port((portNumBits)port), 255);
    return g;
}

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

Multicaster *Multicaster::createNew(UsageEnvironment &env, RTSPServer *server, int n)
{
    if (n < 0 || n > 1 || !server)
        return NULL;
    Multicaster *m = new Multicaster(env, server, n);
    if (m->init() < 0) {
        destroy(m);
        return NULL;
    }
    return m;
}

int Multicaster::init()
{
    const ParamBlock *p = rtp_params();
    unsigned port = p->UDP[fIndex].Port;
    // Four consecutive ports from Port: a base of 0 or above 65532 has none.
    if (port == 0 || port > 65532) {
        log_printf("Multicaster %d: port %u refused\n", fIndex, port);
        return -1;
    }
    fPort = (unsigned short)port;
    fDest = udp_dest(p, fIndex);
    fVideoRTP = make_groupsock(fEnv, fDest, fPort);
    fVideoRTCP = make_groupsock(fEnv, fDest, fPort + 1u);
    fAudioRTP = make_groupsock(fEnv, fDest, fPort + 2u);
    fAudioRTCP = make_groupsock(fEnv, fDest, fPort + 3u);
    if (fVideoRTP->socketNum() < 0 || fVideoRTCP->socketNum() < 0 || fAudioRTP->socketNum() < 0 ||
        fAudioRTCP->socketNum() < 0) {
        log_printf("Multicaster %d: no sockets on ports %u..%u: %s\n", fIndex, port, port + 3,
                   fEnv.getResultMsg());
        return -1;
    }
    OutPacketBuffer::maxSize = 1000000;
    fVideoSink = H264VideoRTPSink::createNew(fEnv, fVideoRTP, 96);
    rtp_apply_packet_size(fVideoSink, 3);
    fAudioSink = createAACRTPSink(fEnv, fAudioRTP, 111);
    if (!fVideoSink || !fAudioSink)
        return -1;

    std::string cname(p->NetworkHostname, strnlen(p->NetworkHostname, sizeof p->NetworkHostname));
    int vbw = get_stream_bitrate_estimate(fIndex + 1, StreamMode_H264_ES);
    int abw = get_stream_bitrate_estimate(AAC_STREAM, StreamMode_Audio_AAC);
    fVideoRTCPInstance = RTCPInstance::createNew(fEnv, fVideoRTCP, vbw > 0 ? (unsigned)vbw / 1000 : 0,
                                                 (unsigned char const *)cname.c_str(), fVideoSink, NULL, False);
    fAudioRTCPInstance = RTCPInstance::createNew(fEnv, fAudioRTCP, abw > 0 ? (unsigned)abw / 1000 : 0,
                                                 (unsigned char const *)cname.c_str(), fAudioSink, NULL, False);

    fName = multicast_session_name(p, fIndex);
    fSession = ServerMediaSession::createNew(fEnv, fName.c_str(), "test.264", rtp_session_description, True);
    fSession->addSubsession(PassiveServerMediaSubsession::createNew(*fVideoSink, fVideoRTCPInstance));
    fServer->addServerMediaSession(fSession);
    std::string aac = fName + "_aac";
    fSessionAAC = ServerMediaSession::createNew(fEnv, aac.c_str(), "test.264", rtp_session_description, True);
    fSessionAAC->addSubsession(PassiveServerMediaSubsession::createNew(*fVideoSink, fVideoRTCPInstance));
    fSessionAAC->addSubsession(PassiveServerMediaSubsession::createNew(*fAudioSink, fAudioRTCPInstance));
    fServer->addServerMediaSession(fSessionAAC);
    return 0;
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
    for (int n = 0; n < 2; n++)
        made[n] = Multicaster::createNew(env, server, n);
    {
        std::lock_guard<std::mutex> g(g_service.mutex);
        g_service.mc[0] = made[0];
        g_service.mc[1] = made[1];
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

Multicaster *multicast_get(int n)
{
    if (n < 0 || n > 1)
        return nullptr;
    std::lock_guard<std::mutex> g(g_service.mutex);
    return g_service.mc[n];
}

bool multicast_is_playing(int n)
{
    if (n < 0 || n > 1)
        return false;
    std::lock_guard<std::mutex> g(g_service.mutex);
    return g_service.playing[n];
}

// ---- the sender's side --------------------------------------------------------

int multicast_run(int n, ParamBlock *params, StreamRunState *state)
{
    if (n < 0 || n > 1)
        return -1;
    (void)params; // the Multicaster reads the module's settings block
    {
        std::lock_guard<std::mutex> g(g_service.mutex);
        g_service.want[n] = true;
        fire_locked();
    }
    bool started = false;
    // The run state decides alone: a sender stops even while the RTSP
    // server is disabled, failing or being rebuilt.
    while (!stream_is_stopping(state) && get_quit_code() == 0 && !quit_shutdown_begun()) {
        bool playing = multicast_is_playing(n);
        if (playing && !started) {
            started = true;
            log_printf("multicast rstp streaming %d started\n", n);
        } else if (!playing) {
            std::lock_guard<std::mutex> g(g_service.mutex);
            fire_locked(); // retry: the server may have been rebuilt or the stream come back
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
