// The RTSP/RTP side of the appliance: what the "rtp" thread, its sessions,
// the multicast senders and the tests share.
//
// The "rtp" thread (rtp_server.cpp) owns the streaming library's scheduler,
// environment, RTSP server and every session; no other thread calls into
// them.  The settings pointer it was started with is kept here so that every
// class of this module reads the same block (packet size, custom name,
// users).  The UDP sender threads reach a Multicaster only through
// multicast_run (multicast.cpp), which hands the work to the "rtp" thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/param_block.h"

class UsageEnvironment;
class Groupsock;
class RTPSink;
class MultiFramedRTPSink;
class UserAuthenticationDatabase;
class RTSPServer;
struct StreamRunState;

// The settings block of this module (board.params until rtpThrFxn sets it).
ParamBlock *rtp_params(void);
void rtp_set_params(ParamBlock *params);

// Users from the settings: NULL when authentication is off or no user may
// stream (then the server asks nobody for credentials).
UserAuthenticationDatabase *createUserDatabase(const ParamBlock *params);

// The packet-size rule of every RTP sink: UDPPacketSize less the IP and UDP
// headers becomes the sink's preferred and largest packet.  A size of 0 or
// less leaves the sink as it is; a size that could not carry one whole unit
// of the payload (min_payload bytes after the RTP header) is raised to it so
// that transport packets and sample frames are never split.  Returns the
// packet size applied, 0 when none.
unsigned rtp_packet_size_for(uint32_t udp_packet_size, unsigned min_payload);
unsigned rtp_apply_packet_size(MultiFramedRTPSink *sink, unsigned min_payload);

// The AAC-LC AudioSpecificConfig text ("1190" for 48000 Hz stereo), or an
// empty string when the rate has no sampling-frequency index.
std::string rtp_aac_config(int sample_rate, int channels);
// The sample rate and channel count the sound thread encodes at.
int rtp_audio_rate(const ParamBlock *params);
int rtp_aac_channels(const ParamBlock *params);
// An MPEG-4 generic (AAC-hbr) sink for the live AAC stream; NULL when the
// rate is not an MPEG-4 rate.
RTPSink *createAACRTPSink(UsageEnvironment &env, Groupsock *rtpGroupsock, unsigned char payloadType);

// Adds the fixed unicast sessions and, when RTSP_CustomStreamMode is 1 or 2
// with a name, the custom one.  Returns the number of sessions added.
int rtp_add_sessions(UsageEnvironment &env, RTSPServer *server, const ParamBlock *params);

// The session description text of every session.
extern const char rtp_session_description[];

// Multicast sessions of the two UDP outputs (sender index 0 and 1).  Called
// by the UDP sender thread in mode 3: starts the Multicaster of index n,
// keeps it running (also across RTSP server rebuilds) until the run state
// is stopping or quit is asked, then stops it.  A Multicaster that cannot
// be made is tried again every UDP[n].RetryTimeout seconds (never with 0:
// then only the next start tries).  `report` (may be NULL) is called from
// the sender's thread at the start and whenever the multicast starts or
// stops running or its reason for not running changes: `failure` is "" while
// it runs or nothing failed yet.  Returns 0, or -1 when it never ran (bad
// index or no settings).
typedef void (*MulticastReportFn)(void *ctx, bool playing, const char *failure);
int multicast_run(int n, ParamBlock *params, StreamRunState *state, MulticastReportFn report = nullptr,
                  void *ctx = nullptr);
