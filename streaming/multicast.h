// Multicaster: the multicast RTP sessions of one UDP output (index n, 0 or
// 1): H.264 of stream A or B and the AAC audio sent to UDP[n].Addr on
// UDP[n].Port .. Port + 3 (moved by --port-offset as every port of the
// system) with RTCP, announced as two source-specific
// multicast RTSP sessions ("multicastA.h264" and "multicastA.h264_aac", or
// the custom name) so that players can fetch the SDP.
//
// Every Multicaster lives in the "rtp" thread: it is built and destroyed
// there (multicast_build, multicast_teardown) and started and stopped there
// too.  A UDP sender thread only states what it wants through multicast_run
// (rtp.h); the "rtp" thread carries it out from an event trigger, so the
// library is never entered from two threads.  A multicast that is running
// when the server is rebuilt is stopped before its Multicaster is deleted
// and started again on the new one.  A sender started after its port
// changed gets a new Multicaster on the new ports.  One that could not be
// made (its ports held by another program) is tried again at the sender's
// next start and every UDP[n].RetryTimeout seconds while it is started;
// the sender's status says why it does not run meanwhile.
#pragma once

#include <netinet/in.h>
#include <string>

#include "live/liveMedia.hh"
#include "core/param_block.h"
#include "core/stream_mode.h"
#include "streaming/stream_device_source.h"

class Multicaster {
public:
    // NULL (logged) when UDP[n].Port is 0 or above 65532, or a socket cannot
    // be made; then *why (when given) says so in a few words.
    static Multicaster *createNew(UsageEnvironment &env, RTSPServer *server, int n, std::string *why = nullptr);
    // Stops, removes the two sessions from the server and frees everything.
    static void destroy(Multicaster *m);

    int startPlaying();
    void stopPlaying();
    bool isPlaying() const { return fPlaying; }
    // Whether UDP[n]'s settings ask for other sockets than it has (another
    // port, or a group instead of a unicast destination or the reverse).
    bool outdated() const;
    std::string const &sessionName() const { return fName; }
    unsigned short basePort() const { return fPort; }

private:
    Multicaster(UsageEnvironment &env, RTSPServer *server, int n);
    ~Multicaster();
    int init(std::string *why);
    void noteBitrates();

    UsageEnvironment &fEnv;
    RTSPServer *fServer;
    int fIndex;
    unsigned short fPort = 0;
    struct in_addr fDest {};
    bool fGroup = false; // fDest is a multicast group
    Groupsock *fVideoRTP = nullptr, *fVideoRTCP = nullptr, *fAudioRTP = nullptr, *fAudioRTCP = nullptr;
    H264VideoRTPSink *fVideoSink = nullptr;
    RTPSink *fAudioSink = nullptr;
    StreamDeviceSource *fVideoSource = nullptr;
    H264VideoStreamDiscreteFramer *fFramer = nullptr;
    StreamDeviceSource *fAudioSource = nullptr;
    RTCPInstance *fVideoRTCPInstance = nullptr, *fAudioRTCPInstance = nullptr;
    ServerMediaSession *fSession = nullptr, *fSessionAAC = nullptr;
    std::string fName;
    bool fPlaying = false;
};

// The session name of index n: the custom name when RTSP_CustomStreamMode
// is n + 3 and the name is set, else "multicastA.h264" / "multicastB.h264".
std::string multicast_session_name(const ParamBlock *params, int n);

// "rtp" thread only.  multicast_service_start makes the hand-over trigger on
// the scheduler; multicast_build makes both Multicasters on a new server
// and starts those a sender wants running; multicast_teardown stops and
// deletes them (before the server is closed); multicast_service_stop ends
// the hand-over (the thread is ending).
int multicast_service_start(UsageEnvironment &env);
void multicast_build(UsageEnvironment &env, RTSPServer *server);
void multicast_teardown(void);
void multicast_service_stop(void);
// Whether the multicast of index n is running (any thread).
bool multicast_is_playing(int n);
