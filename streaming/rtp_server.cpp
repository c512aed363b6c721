// The "rtp" thread: the RTSP server, its sessions and the one event loop of
// the streaming library.
//
// rtpThrFxn builds the server on RTSP_Port (shifted by the host port
// offset), a user database from the settings, the fixed unicast sessions,
// the custom session and the two Multicasters, then runs the event loop on
// the quit module's watch byte.  apply_params writes that byte: 1 when the
// users changed (a new database is installed, every session and client
// stays), 2 when an RTSP setting changed (everything is built again, with a
// new user database too, so a user deleted in the same change is gone).
// Every quit request writes 1, so the loop ends within one pass.
//
// The server's policies come from here: its share of the process's
// descriptor budget, a limit per client address, the request-head and write
// deadlines, and the shared log-in throttle, which every checked RTSP log-in
// passes through (failures are logged with the client's address).
#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "core/board.h"
#include "core/fd_budget.h"
#include "core/log.h"
#include "core/login_throttle.h"
#include "core/params.h"
#include "core/quit.h"
#include "core/workers.h"
#include "core/stream_mode.h"
#include "live/liveMedia.hh"
#include "platform/host.h"
#include "streaming/multicast.h"
#include "streaming/rtp.h"
#include "streaming/rtp_subsessions.h"

namespace {

enum TrackKind { TRACK_NONE, TRACK_H264, TRACK_AAC, TRACK_PCM, TRACK_TS };

struct Track {
    TrackKind kind;
    int stream;
    int mode;
};

struct SessionRow {
    const char *name;
    Track tracks[2];
};

const Track kH264A = {TRACK_H264, VIDEO_STREAM1, StreamMode_H264_ES};
const Track kH264B = {TRACK_H264, VIDEO_STREAM2, StreamMode_H264_ES};
const Track kAAC = {TRACK_AAC, AAC_STREAM, StreamMode_Audio_AAC};
const Track kPCM = {TRACK_PCM, PCM_STREAM, StreamMode_Audio_PCM};
const Track kNone = {TRACK_NONE, 0, 0};

const SessionRow kSessions[] = {
    {"streamA.h264", {kH264A, kNone}},
    {"0", {kH264A, kNone}},
    {"1", {kH264A, kNone}}, // "1" is stream A too: older players ask for it
    {"streamB.h264", {kH264B, kNone}},
    {"streamC.aac", {kAAC, kNone}},
    {"streamC.pcm", {kPCM, kNone}},
    {"streamA.h264_aac", {kH264A, kAAC}},
    {"streamB.h264_aac", {kH264B, kAAC}},
    {"streamA.h264_pcm", {kH264A, kPCM}},
    {"streamB.h264_pcm", {kH264B, kPCM}},
    {"streamA.ts", {{TRACK_TS, VIDEO_STREAM1, StreamMode_H264_AAC_TS}, kNone}},
    {"streamB.ts", {{TRACK_TS, VIDEO_STREAM2, StreamMode_H264_AAC_TS}, kNone}},
    {"vstreamA.ts", {{TRACK_TS, VIDEO_STREAM1, StreamMode_H264_TS}, kNone}},
    {"vstreamB.ts", {{TRACK_TS, VIDEO_STREAM2, StreamMode_H264_TS}, kNone}},
};

ServerMediaSubsession *make_track(UsageEnvironment &env, const Track &t)
{
    switch (t.kind) {
    case TRACK_H264:
        return H264VideoFrameServerMediaSubsession::createNew(env, t.stream, t.mode, True);
    case TRACK_AAC:
        return ADTSAudioServerMediaSubsession::createNew(env, t.stream, t.mode, True);
    case TRACK_PCM:
        return PCMAudioServerMediaSubsession::createNew(env, t.stream, t.mode, True);
    case TRACK_TS:
        return MPEG2TransportStreamServerMediaSubsession::createNew(env, t.stream, t.mode, True);
    default:
        return nullptr;
    }
}

void add_session(UsageEnvironment &env, RTSPServer *server, const char *name, const Track *tracks, int count)
{
    ServerMediaSession *sms = ServerMediaSession::createNew(env, name, name, rtp_session_description, False);
    for (int i = 0; i < count; i++)
        if (ServerMediaSubsession *s = make_track(env, tracks[i]))
            sms->addSubsession(s);
    server->addServerMediaSession(sms);
}

// A shutdown that begins without a quit code (failed start-up) writes no
// watch byte; this task turns it into one.
void check_shutdown(void *clientData)
{
    TaskScheduler *sched = static_cast<TaskScheduler *>(clientData);
    if (quit_shutdown_begun() || get_quit_code() != 0)
        *quit_event_byte() = 1;
    sched->scheduleDelayedTask(250000, check_shutdown, sched);
}

bool quitting(void) { return get_quit_code() != 0 || quit_shutdown_begun(); }

// One client host may hold this many RTSP connections: a recorder pulling
// every session with viewers beside it fits; a host opening connections
// without end fills its own share, not the server.
constexpr unsigned kConnectionsPerAddress = 64;
constexpr int64_t kRequestHeadUs = 10000000;
constexpr int64_t kWriteUs = 10000000;

unsigned login_check(void *, struct in_addr client, const char *user)
{
    char addr[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &client, addr, sizeof addr);
    uint32_t ms = login_throttle_check(addr, user, login_throttle_now_ms());
    return (ms + 999) / 1000;
}

void login_result(void *, struct in_addr client, const char *user, Boolean ok)
{
    char addr[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &client, addr, sizeof addr);
    if (ok)
        login_throttle_succeeded(addr, user, login_throttle_now_ms());
    else
        login_throttle_failed("RTSP", addr, user, login_throttle_now_ms());
}

void apply_policies(RTSPServer *server)
{
    unsigned cap = fd_budget_connections(FD_BUDGET_RTSP);
    server->setConnectionLimits(cap, kConnectionsPerAddress < cap ? kConnectionsPerAddress : cap);
    server->setDeadlines(kRequestHeadUs, kWriteUs);
    server->setLoginHooks(login_check, login_result, nullptr);
    // Tests shorten the nonce lifetime to see captured credentials expire.
    if (const char *s = host_option("inject.rtsp_nonce_seconds"))
        if (long secs = strtol(s, nullptr, 10); secs > 0)
            server->setNonceLifetime((int64_t)secs * 1000000);
}

} // namespace

UserAuthenticationDatabase *createUserDatabase(const ParamBlock *p)
{
    if (!p || p->RTSP_DisableAuth)
        return NULL;
    UserAuthenticationDatabase *db = new UserAuthenticationDatabase(NULL, False);
    for (int i = 0; i < PARAM_USER_COUNT; i++) {
        const UserRecord &u = p->User[i];
        size_t nlen = strnlen(u.Name, sizeof u.Name);
        if (nlen == 0 || (int32_t)u.Permission < PERM_STREAM_VIEW)
            continue;
        std::string name(u.Name, nlen);
        std::string password(u.Password, strnlen(u.Password, sizeof u.Password));
        db->addUserRecord(name.c_str(), password.c_str());
    }
    if (db->numUsers() == 0) {
        // No one may stream by name, so nobody is asked for credentials.
        delete db;
        return NULL;
    }
    return db;
}

int rtp_add_sessions(UsageEnvironment &env, RTSPServer *server, const ParamBlock *p)
{
    int added = 0;
    for (const SessionRow &row : kSessions) {
        add_session(env, server, row.name, row.tracks, row.tracks[1].kind == TRACK_NONE ? 1 : 2);
        added++;
    }
    size_t len = strnlen(p->RTSP_CustomStreamName, sizeof p->RTSP_CustomStreamName);
    int mode = p->RTSP_CustomStreamMode;
    if ((mode == 1 || mode == 2) && len > 0) {
        std::string name(p->RTSP_CustomStreamName, len);
        Track t = mode == 1 ? kH264A : kH264B;
        add_session(env, server, name.c_str(), &t, 1);
        added++;
    }
    return added;
}

void *rtpThrFxn(void *arg)
{
    RtpEnv *env = static_cast<RtpEnv *>(arg);
    ParamBlock *p = env->params ? env->params : &board.params;
    rtp_set_params(p);
    myRendezvousInit(env->hRendezvousInit, env->name);
    quit_wait(1000);

    TaskScheduler *scheduler = BasicTaskScheduler::createNew(10000);
    UsageEnvironment *uenv = BasicUsageEnvironment::createNew(*scheduler);
    multicast_service_start(*uenv);
    scheduler->scheduleDelayedTask(250000, check_shutdown, scheduler);
    volatile char *watch = quit_event_byte();
    UserAuthenticationDatabase *db = NULL;

    while (!quitting()) {
        if (p->RTSP_Disable) {
            quit_wait(1000);
            continue;
        }
        *watch = 0;
        // A fresh database for every build: users changed together with an
        // RTSP setting take effect with the new server.
        delete db;
        db = createUserDatabase(p);
        int port = host_port(p->RTSP_Port);
        RTSPServer *server = RTSPServer::createNew(*uenv, Port((portNumBits)port), db, 65);
        if (server == NULL) {
            *uenv << "Failed to create RTSP server: " << uenv->getResultMsg() << "\n";
            log_printf("Failed to create RTSP server: %s\n", uenv->getResultMsg());
            quit_wait(10000);
            continue;
        }
        apply_policies(server);
        *uenv << "RTSP server created on port " << port << "\n";
        log_printf("RTSP server created on port %d\n", port);
        rtp_add_sessions(*uenv, server, p);
        multicast_build(*uenv, server);

        for (;;) {
            if (quitting())
                break;
            scheduler->doEventLoop(watch);
            if (quitting())
                break;
            char w = *watch;
            *watch = 0;
            if (w == 2) {
                log_printf("rtp restart\n");
                break;
            }
            log_printf("rtp reload users\n");
            UserAuthenticationDatabase *fresh = createUserDatabase(p);
            UserAuthenticationDatabase *old = server->setAuthenticationDatabase(fresh);
            if (old != db)
                delete old;
            delete db;
            db = fresh;
        }
        // Running multicasts stop before their Multicasters go, and those
        // before the server that lists their sessions.
        multicast_teardown();
        Medium::close(server);
    }
    multicast_service_stop();
    delete db;
    uenv->reclaim();
    delete scheduler;
    myRendezvousCleanup(env->hRendezvousCleanup, env->name);
    return 0;
}
