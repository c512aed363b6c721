// OnDemandServerMediaSubsession and its per-stream state.  A stream state
// owns the source, the sink, the RTCP instance and the two groupsocks of one
// running stream; it is shared by the clients of a reused source and freed
// when its reference count returns to 0.
//
// A client's video starts at the next frame a decoder can start at (the
// sink's sync point), never in the middle of a group of pictures; a running
// source is asked for such a frame at once.  The client's other tracks
// start with it, so that its sound does not begin long before its picture.
// Its RTCP starts with its RTP, and a sender report goes out right before
// the first packet it gets, so it can place that packet on the common
// clock.  RTP-Info names the packets each track starts with: when they are
// known only at the key frame, the RTSP server answers PLAY then.
#include "live/OnDemandServerMediaSubsession.hh"
#include "live/MultiFramedRTPSink.hh"

#include <cstdio>
#include <span>
#include <unistd.h>
#include <vector>

static const int64_t kFollowerHistoryUs = 1000000;
static const size_t kFollowerHistoryBytes = 512 * 1024;

class OnDemandStreamState {
public:
    OnDemandStreamState(OnDemandServerMediaSubsession &master, Port serverRTPPort, Port serverRTCPPort,
                        RTPSink *rtpSink, unsigned totalBW, FramedSource *mediaSource, Groupsock *rtpGS,
                        Groupsock *rtcpGS)
        : fMaster(master), fServerRTPPort(serverRTPPort), fServerRTCPPort(serverRTCPPort), fRTPSink(rtpSink),
          fTotalBW(totalBW), fMediaSource(mediaSource), fRTPgs(rtpGS), fRTCPgs(rtcpGS)
    {
    }
    ~OnDemandStreamState()
    {
        endSource();
        Medium::close(fRTPSink);
        delete fRTPgs;
        delete fRTCPgs;
    }

    typedef OnDemandServerMediaSubsession::Destinations Destinations;
    struct Waiting {
        unsigned clientSessionId;
        Destinations d;
        bool leads;  // waits for a sync point; the client's other tracks wait for it
        ServerMediaSubsession::TrackStartedFunc *started;
        void *startedData;
        TaskFunc *rrHandler;
        void *rrClientData;
    };

    // The stream runs (or is about to) for clients already there.
    Boolean isRunning() const { return fAreCurrentlyPlaying || fStartTask != NULL; }

    // Adds a client that PLAYs.  Video (whose frames a decoder can start
    // at are few) starts at its next key frame, and the client's other
    // tracks wait for it and start at that frame too; a track without such
    // a leader (audio alone) starts with its next packet.  A stream that
    // is not running yet gives its first packet the timestamp of now.
    // Returns whether the client's first packet is known now: then seq and
    // ts name it; else `started` is called with them right before that
    // packet is built (and before any other packet of the client's session
    // goes out), and seq and ts hold estimates.
    Boolean addDestination(unsigned clientSessionId, OnDemandServerMediaSubsession::Destinations const &d,
                           TaskFunc *rrHandler, void *rrClientData, ServerMediaSubsession::TrackStartedFunc *started,
                           void *startedData, unsigned short &seq, u_int32_t &ts)
    {
        if (fRTCPInstance == NULL && fMediaSource != NULL) {
            fRTCPInstance = fMaster.createRTCP(fRTCPgs, fTotalBW, (unsigned char const *)fMaster.fCNAME.c_str(),
                                               fRTPSink);
        }
        MultiFramedRTPSink *packer = dynamic_cast<MultiFramedRTPSink *>(fRTPSink);
        ServerMediaSession *session = fMaster.parentSession();
        bool follows = session != NULL && session->tracksWaiting(clientSessionId) && fMediaSource != NULL;
        bool leads = !follows && fMediaSource != NULL && packer != NULL && packer->syncPointsAreSparse() &&
                     session != NULL;
        Boolean fresh = !isRunning();
        Waiting w{clientSessionId, d, leads, started, startedData, rrHandler, rrClientData};
        seq = fRTPSink->currentSeqNo();
        ts = fresh ? fRTPSink->presetNextTimestamp() : nowTimestamp();
        if (!follows && !leads) {
            addRTPDestination(w);
            if (!fresh && packer != NULL)
                packer->nextPacketStart(seq, ts);
            return True;
        }
        fWaiting.push_back(w);
        if (follows) {
            session->addFollower(clientSessionId, joinFollower, this);
            return False;
        }
        session->noteTrackWaiting(clientSessionId);
        packer->setSyncPointFunc(atSyncPoint, this);
        if (!fresh)
            fMediaSource->requestKeyFrame();  // a new source asks for its own
        return False;
    }

    u_int32_t nowTimestamp() const
    {
        struct timeval now;
        live_gettimeofday(&now);
        return fRTPSink->rtpTimestampAt(now);
    }

    void stopWaiting()
    {
        if (MultiFramedRTPSink *packer = dynamic_cast<MultiFramedRTPSink *>(fRTPSink))
            packer->setSyncPointFunc(NULL, NULL);
    }

    // A waiting receiver leaves the list without starting (it went, or the
    // stream ended).
    void releaseWaiting(Waiting const &w)
    {
        ServerMediaSession *session = fMaster.parentSession();
        if (session == NULL)
            return;
        if (w.leads)
            session->noteTrackStarted(w.clientSessionId);
        else
            session->removeFollower(w.clientSessionId, this);
    }

    // The client starts: its RTCP, then its RTP, and a sender report
    // right before its first packet.  Nothing reaches a waiting client (an
    // interleaving one still waits for its PLAY answer).
    void addRTPDestination(Waiting const &w)
    {
        addRTCPDestination(w);
        addRTPOnly(w);
        if (fRTCPInstance)
            fRTCPInstance->sendReportBeforeNextPacket();
    }

    void addRTCPDestination(Waiting const &w)
    {
        Destinations const &d = w.d;
        if (d.tcp) {
            if (fRTCPInstance) {
                fRTCPInstance->addStreamSocket(d.tcpSocketNum, d.rtcpChannelId);
                fRTCPInstance->setSpecificRRHandler(d.tcpSocketNum, d.rtcpChannelId, w.rrHandler, w.rrClientData);
            }
        } else {
            fRTCPgs->addDestination(d.addr, d.rtcpPort, w.clientSessionId);
            if (fRTCPInstance)
                fRTCPInstance->setSpecificRRHandler(d.addr, d.rtcpPort, w.rrHandler, w.rrClientData);
        }
    }

    void addRTPOnly(Waiting const &w)
    {
        if (w.d.tcp)
            fRTPSink->addStreamSocket(w.d.tcpSocketNum, w.d.rtpChannelId);
        else
            fRTPgs->addDestination(w.d.addr, w.d.rtpPort, w.clientSessionId);
    }

    // The sink is about to send a frame a decoder can start at, presented
    // at pt: the waiting clients get it.  Their other tracks start first,
    // then each is told where it starts.
    static void atSyncPoint(void *clientData, struct timeval pt)
    {
        OnDemandStreamState *s = (OnDemandStreamState *)clientData;
        std::vector<Waiting> ready, rest;
        for (Waiting const &w : s->fWaiting)
            (w.leads ? ready : rest).push_back(w);
        s->fWaiting.swap(rest);
        s->stopWaiting();
        ServerMediaSession *session = s->fMaster.parentSession();
        for (Waiting const &w : ready) {
            s->addRTPDestination(w);
            session->noteTrackStarted(w.clientSessionId, &pt);
            if (w.started != NULL)
                w.started(w.startedData, &s->fMaster, s->fRTPSink->currentSeqNo(),
                          s->fRTPSink->timestampForPresentationTime(pt));
        }
    }

    // The client's track that waited for a key frame got one, presented
    // at startTime (NULL: it gave up): this track starts with the packet
    // that holds that instant.  That packet may have gone out to others
    // already (video takes longer from capture to its sink than sound):
    // then the client is sent it, and those after it, from the sink's
    // history, right after its PLAY answer.
    static void joinFollower(void *trackState, unsigned clientSessionId, struct timeval const *startTime)
    {
        OnDemandStreamState *s = (OnDemandStreamState *)trackState;
        for (size_t i = 0; i < s->fWaiting.size(); i++) {
            Waiting w = s->fWaiting[i];
            if (w.clientSessionId != clientSessionId || w.leads)
                continue;
            s->fWaiting.erase(s->fWaiting.begin() + (long)i);
            unsigned short seq = s->fRTPSink->currentSeqNo();
            u_int32_t ts = s->nowTimestamp();
            MultiFramedRTPSink *packer = dynamic_cast<MultiFramedRTPSink *>(s->fRTPSink);
            long from = startTime != NULL && packer != NULL ? s->pastStart(*packer, *startTime) : -1;
            if (from >= 0) {
                auto const &p = packer->history()[(size_t)from];
                seq = p.seq;
                ts = p.timestamp;
                s->fReplays.push_back(Replay{w, p.seq});
                if (s->fReplayTask == NULL)
                    s->fReplayTask = s->fMaster.envir().taskScheduler().scheduleDelayedTask(0, replayNow, s);
            } else {
                s->addRTPDestination(w);
                if (packer != NULL)
                    packer->nextPacketStart(seq, ts);
            }
            if (w.started != NULL)
                w.started(w.startedData, &s->fMaster, seq, ts);
            return;
        }
    }

    // The index in the sink's history of the packet holding instant t, or
    // -1 when the next packet is the one (t is not past yet).  When the
    // history is too short, its oldest packet.
    long pastStart(MultiFramedRTPSink const &packer, struct timeval const &t) const
    {
        auto const &h = packer.history();
        if (h.empty())
            return -1;
        u_int32_t target = fRTPSink->rtpTimestampFor(t);
        for (size_t i = h.size(); i-- > 0;) {
            if ((int32_t)(h[i].timestamp - target) > 0)
                continue;
            // The last packet sent may end before t: then t is yet to come.
            if (i + 1 == h.size() && i > 0 &&
                (int32_t)(target - h[i].timestamp) >= (int32_t)(h[i].timestamp - h[i - 1].timestamp))
                return -1;
            return (long)i;
        }
        return 0;
    }

    static void replayNow(void *clientData)
    {
        OnDemandStreamState *s = (OnDemandStreamState *)clientData;
        s->fReplayTask = NULL;
        std::vector<Replay> replays;
        replays.swap(s->fReplays);
        MultiFramedRTPSink *packer = dynamic_cast<MultiFramedRTPSink *>(s->fRTPSink);
        for (Replay const &r : replays) {
            s->addRTCPDestination(r.w);
            // The report first, as for any first packet.
            if (s->fRTCPInstance)
                s->fRTCPInstance->sendReport(True);
            std::vector<std::span<const uint8_t>> packets;
            if (packer != NULL)
                for (auto const &p : packer->history())
                    if ((int16_t)(p.seq - r.fromSeq) >= 0)
                        packets.emplace_back(p.bytes.data(), p.bytes.size());
            Destinations const &d = r.w.d;
            s->fRTPSink->sendPacketsTo(packets, d.addr, d.rtpPort, d.tcp ? d.tcpSocketNum : -1, d.rtpChannelId);
            s->addRTPOnly(r.w);
        }
    }

    void removeDestination(unsigned clientSessionId, OnDemandServerMediaSubsession::Destinations const &d)
    {
        for (size_t i = 0; i < fReplays.size(); i++)
            if (fReplays[i].w.clientSessionId == clientSessionId) {
                fReplays.erase(fReplays.begin() + (long)i);  // nothing of it was added yet
                return;
            }
        for (size_t i = 0; i < fWaiting.size(); i++) {
            if (fWaiting[i].clientSessionId == clientSessionId) {
                // Never added to the sink: only its RTCP goes.
                Waiting w = fWaiting[i];
                fWaiting.erase(fWaiting.begin() + (long)i);
                bool leadersLeft = false;
                for (Waiting const &o : fWaiting)
                    leadersLeft = leadersLeft || o.leads;
                if (!leadersLeft)
                    stopWaiting();
                releaseWaiting(w);
                removeRTCPDestination(clientSessionId, d);
                return;
            }
        }
        if (d.tcp)
            fRTPSink->removeStreamSocket(d.tcpSocketNum, d.rtpChannelId);
        else
            fRTPgs->removeDestination(clientSessionId);
        removeRTCPDestination(clientSessionId, d);
    }

    void removeRTCPDestination(unsigned clientSessionId, OnDemandServerMediaSubsession::Destinations const &d)
    {
        if (d.tcp) {
            if (fRTCPInstance) {
                fRTCPInstance->removeStreamSocket(d.tcpSocketNum, d.rtcpChannelId);
                fRTCPInstance->unsetSpecificRRHandler(d.tcpSocketNum, d.rtcpChannelId);
            }
        } else {
            fRTCPgs->removeDestination(clientSessionId);
            if (fRTCPInstance)
                fRTCPInstance->unsetSpecificRRHandler(d.addr, d.rtcpPort);
        }
    }

    // The sink starts from the event loop, after the PLAY response has gone
    // out: a packet written into an interleaving client's connection before
    // that response is thrown away by clients still waiting for it, and the
    // first packets carry what a decoder needs most (parameter sets, tables).
    void startPlaying()
    {
        if (fAreCurrentlyPlaying || fMediaSource == NULL || fStartTask != NULL)
            return;
        fStartTask = fMaster.envir().taskScheduler().scheduleDelayedTask(0, startNow, this);
    }

    static void startNow(void *clientData)
    {
        OnDemandStreamState *s = (OnDemandStreamState *)clientData;
        s->fStartTask = NULL;
        if (s->fAreCurrentlyPlaying || s->fMediaSource == NULL)
            return;
        s->fAreCurrentlyPlaying = s->fRTPSink->startPlaying(*s->fMediaSource, afterPlaying, s);
    }

    void pause()
    {
        fMaster.envir().taskScheduler().unscheduleDelayedTask(fStartTask);
        if (fAreCurrentlyPlaying)
            fRTPSink->stopPlaying();
        fAreCurrentlyPlaying = False;
    }

    // The source ended: stop, say BYE to every client, and let no new client
    // join this dead stream.
    static void afterPlaying(void *clientData)
    {
        OnDemandStreamState *s = (OnDemandStreamState *)clientData;
        s->fAreCurrentlyPlaying = False;
        s->fRTPSink->stopPlaying();
        s->endSource();
        if (s->fMaster.fLastStreamToken == s)
            s->fMaster.fLastStreamToken = NULL;
    }

    void endSource()
    {
        fMaster.envir().taskScheduler().unscheduleDelayedTask(fStartTask);
        fMaster.envir().taskScheduler().unscheduleDelayedTask(fReplayTask);
        fReplays.clear();
        stopWaiting();
        std::vector<Waiting> waiting;
        waiting.swap(fWaiting);
        for (Waiting const &w : waiting)
            releaseWaiting(w);
        Medium::close(fRTCPInstance);  // sends BYE
        fRTCPInstance = NULL;
        if (fMediaSource != NULL) {
            fRTPSink->stopPlaying();
            fMaster.closeStreamSource(fMediaSource);
            fMediaSource = NULL;
        }
    }

    OnDemandServerMediaSubsession &fMaster;
    Port fServerRTPPort, fServerRTCPPort;
    RTPSink *fRTPSink;
    unsigned fTotalBW;
    FramedSource *fMediaSource;
    Groupsock *fRTPgs, *fRTCPgs;
    RTCPInstance *fRTCPInstance = nullptr;
    Boolean fAreCurrentlyPlaying = False;
    TaskToken fStartTask = NULL;
    unsigned fReferenceCount = 0;
    std::vector<Waiting> fWaiting;  // played, RTP held back until a sync point
    struct Replay {
        Waiting w;
        u_int16_t fromSeq;
    };
    std::vector<Replay> fReplays;  // started in the past, sent from the history next
    TaskToken fReplayTask = NULL;
};

OnDemandServerMediaSubsession::OnDemandServerMediaSubsession(UsageEnvironment &env, Boolean reuseFirstSource,
                                                             portNumBits initialPortNum,
                                                             Boolean multiplexRTCPWithRTP)
    : ServerMediaSubsession(env), fReuseFirstSource(reuseFirstSource),
      fInitialPortNum(initialPortNum & ~1), fMultiplexRTCPWithRTP(multiplexRTCPWithRTP)
{
    char host[256];
    if (gethostname(host, sizeof host - 1) != 0)
        host[0] = '\0';
    host[sizeof host - 1] = '\0';
    fCNAME = host;
}

OnDemandServerMediaSubsession::~OnDemandServerMediaSubsession()
{
    if (fDescribeSink != NULL)
        Medium::close(fDescribeSink);
    delete fDescribeGroupsock;
}

char const *OnDemandServerMediaSubsession::getAuxSDPLine(RTPSink *rtpSink, FramedSource *)
{
    return rtpSink == NULL ? NULL : rtpSink->auxSDPLine();
}

void OnDemandServerMediaSubsession::closeStreamSource(FramedSource *inputSource)
{
    Medium::close(inputSource);
}

RTCPInstance *OnDemandServerMediaSubsession::createRTCP(Groupsock *RTCPgs, unsigned totSessionBW,
                                                        unsigned char const *cname, RTPSink *sink)
{
    return RTCPInstance::createNew(envir(), RTCPgs, totSessionBW, cname, sink, NULL);
}

Boolean OnDemandServerMediaSubsession::describesWithoutSource(unsigned &) { return False; }

char const *OnDemandServerMediaSubsession::sdpLines()
{
    unsigned describedBitrate = 0;
    if (describesWithoutSource(describedBitrate)) {
        // One sink, made at the first description and kept: a flood of
        // DESCRIBEs costs no socket or packet buffer each.
        if (fDescribeSink == NULL) {
            struct in_addr any;
            any.s_addr = 0;
            if (fDescribeGroupsock == NULL)
                fDescribeGroupsock = new Groupsock(envir(), any, Port(0), 255);
            unsigned char pt = (unsigned char)(96 + trackNumber() - 1);
            fDescribeSink = createNewRTPSink(fDescribeGroupsock, pt, NULL);
            if (fDescribeSink == NULL)
                return NULL;
        }
        if (fDescribeSink->estimatedBitrate() > 0)
            describedBitrate = fDescribeSink->estimatedBitrate();
        fTransientSDPLines = sdpLinesFor(fDescribeSink, describedBitrate, getAuxSDPLine(fDescribeSink, NULL));
        return fTransientSDPLines.c_str();
    }
    if (!fSDPLines.empty())
        return fSDPLines.c_str();
    OnDemandStreamState *running = (OnDemandStreamState *)fLastStreamToken;
    if (running != NULL && running->fMediaSource != NULL) {
        // A stream is running: describe its own sink rather than start a
        // second source of the same media, and ask the playing sink
        // directly (it needs no dummy playing).  Until it knows its fmtp
        // line the answer is given without one and not kept.
        char const *aux = running->fRTPSink->auxSDPLine();
        fTransientSDPLines = sdpLinesFor(running->fRTPSink, running->fTotalBW, aux);
        if (aux != NULL)
            fSDPLines = fTransientSDPLines;
        return fTransientSDPLines.c_str();
    } else {
        unsigned estBitrate = 0;
        FramedSource *inputSource = createNewStreamSource(0, estBitrate);
        if (inputSource == NULL)
            return NULL;
        struct in_addr any;
        any.s_addr = 0;
        Groupsock dummyGroupsock(envir(), any, Port(0), 255);
        unsigned char pt = (unsigned char)(96 + trackNumber() - 1);
        RTPSink *dummyRTPSink = createNewRTPSink(&dummyGroupsock, pt, inputSource);
        if (dummyRTPSink != NULL) {
            if (dummyRTPSink->estimatedBitrate() > 0)
                estBitrate = dummyRTPSink->estimatedBitrate();
            fSDPLines = sdpLinesFor(dummyRTPSink, estBitrate, getAuxSDPLine(dummyRTPSink, inputSource));
            Medium::close(dummyRTPSink);
        }
        closeStreamSource(inputSource);
    }
    return fSDPLines.empty() ? NULL : fSDPLines.c_str();
}

std::string OnDemandServerMediaSubsession::sdpLinesFor(RTPSink *rtpSink, unsigned estBitrate, char const *aux)
{
    char *rtpmap = rtpSink->rtpmapLine();
    char buf[256];
    snprintf(buf, sizeof buf, "m=%s 0 RTP/AVP %d\r\nc=IN IP4 0.0.0.0\r\nb=AS:%u\r\n", rtpSink->sdpMediaType(),
             rtpSink->rtpPayloadType(), estBitrate);
    std::string lines = buf;
    lines += rtpmap;
    delete[] rtpmap;
    if (aux != NULL)
        lines += aux;
    lines += "a=control:";
    lines += trackId();
    lines += "\r\n";
    return lines;
}

void OnDemandServerMediaSubsession::getStreamParameters(unsigned clientSessionId, struct in_addr clientAddress,
                                                        Port const &clientRTPPort, Port const &clientRTCPPort,
                                                        int tcpSocketNum, unsigned char rtpChannelId,
                                                        unsigned char rtcpChannelId,
                                                        struct in_addr &destinationAddress, u_int8_t &destinationTTL,
                                                        Boolean &isMulticast, Port &serverRTPPort,
                                                        Port &serverRTCPPort, void *&streamToken)
{
    streamToken = NULL;
    isMulticast = False;
    destinationAddress = clientAddress;
    destinationTTL = 255;
    OnDemandStreamState *state = NULL;
    if (fReuseFirstSource && fLastStreamToken != NULL) {
        state = (OnDemandStreamState *)fLastStreamToken;
    } else {
        unsigned estBitrate = 0;
        FramedSource *source = createNewStreamSource(clientSessionId, estBitrate);
        if (source == NULL)
            return;
        struct in_addr any;
        any.s_addr = 0;
        Groupsock *rtpGS = NULL, *rtcpGS = NULL;
        // An even RTP port and the odd port above it (RFC 3550 section 11).
        for (unsigned port = fInitialPortNum ? fInitialPortNum : 6970; port + 1 <= 65535; port += 2) {
            rtpGS = new Groupsock(envir(), any, Port((portNumBits)port), 255);
            if (rtpGS->socketNum() < 0) {
                delete rtpGS;
                rtpGS = NULL;
                continue;
            }
            rtcpGS = new Groupsock(envir(), any, Port((portNumBits)(port + 1)), 255);
            if (rtcpGS->socketNum() < 0) {
                delete rtcpGS;
                delete rtpGS;
                rtpGS = rtcpGS = NULL;
                continue;
            }
            break;
        }
        if (rtpGS == NULL) {
            closeStreamSource(source);
            return;
        }
        unsigned char pt = (unsigned char)(96 + trackNumber() - 1);
        RTPSink *sink = createNewRTPSink(rtpGS, pt, source);
        if (sink == NULL) {
            closeStreamSource(source);
            delete rtpGS;
            delete rtcpGS;
            return;
        }
        if (sink->estimatedBitrate() > 0)
            estBitrate = sink->estimatedBitrate();
        // A track that follows another's key frame may start up to this
        // far in the past (the difference of the two tracks' delays).
        MultiFramedRTPSink *packer = dynamic_cast<MultiFramedRTPSink *>(sink);
        if (packer != NULL && !packer->syncPointsAreSparse())
            packer->keepHistory(kFollowerHistoryUs, kFollowerHistoryBytes);
        state = new OnDemandStreamState(*this, rtpGS->port(), rtcpGS->port(), sink, estBitrate, source, rtpGS,
                                        rtcpGS);
        fLastStreamToken = state;
    }
    state->fReferenceCount++;
    serverRTPPort = state->fServerRTPPort;
    serverRTCPPort = state->fServerRTCPPort;
    Destinations d;
    d.tcp = tcpSocketNum >= 0;
    d.addr = clientAddress;
    d.rtpPort = clientRTPPort;
    d.rtcpPort = clientRTCPPort;
    d.tcpSocketNum = tcpSocketNum;
    d.rtpChannelId = rtpChannelId;
    d.rtcpChannelId = rtcpChannelId;
    fDestinations[clientSessionId] = d;
    streamToken = state;
}

Boolean OnDemandServerMediaSubsession::startStream(unsigned clientSessionId, void *streamToken,
                                                   TaskFunc *rtcpRRHandler, void *rtcpRRHandlerClientData,
                                                   TrackStartedFunc *started, void *startedData,
                                                   unsigned short &rtpSeqNum, unsigned &rtpTimestamp)
{
    OnDemandStreamState *state = (OnDemandStreamState *)streamToken;
    auto it = fDestinations.find(clientSessionId);
    if (state == NULL || it == fDestinations.end())
        return True;
    // The numbers are read before the sink may send anything, so that
    // RTP-Info names the very packet the client gets first.  A client
    // joining a running stream does not move its timestamps.
    u_int32_t ts = 0;
    Boolean known = state->addDestination(clientSessionId, it->second, rtcpRRHandler, rtcpRRHandlerClientData,
                                          started, startedData, rtpSeqNum, ts);
    rtpTimestamp = ts;
    state->startPlaying();
    return known;
}

void OnDemandServerMediaSubsession::pauseStream(unsigned, void *streamToken)
{
    // A shared stream keeps running for the other clients.
    if (fReuseFirstSource)
        return;
    OnDemandStreamState *state = (OnDemandStreamState *)streamToken;
    if (state != NULL)
        state->pause();
}

void OnDemandServerMediaSubsession::deleteStream(unsigned clientSessionId, void *&streamToken)
{
    OnDemandStreamState *state = (OnDemandStreamState *)streamToken;
    streamToken = NULL;
    auto it = fDestinations.find(clientSessionId);
    if (it != fDestinations.end()) {
        if (state != NULL)
            state->removeDestination(clientSessionId, it->second);
        fDestinations.erase(it);
    }
    if (state == NULL)
        return;
    if (state->fReferenceCount > 0)
        state->fReferenceCount--;
    if (state->fReferenceCount == 0) {
        if (fLastStreamToken == state)
            fLastStreamToken = NULL;
        delete state;
    }
}
