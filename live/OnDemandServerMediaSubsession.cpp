// OnDemandServerMediaSubsession and its per-stream state.  A stream state
// owns the source, the sink, the RTCP instance and the two groupsocks of one
// running stream; it is shared by the clients of a reused source and freed
// when its reference count returns to 0.
//
// A client that joins a stream already running for others gets its RTP from
// the next frame a decoder can start at (the sink's sync point), never from
// the middle of a group of pictures; the source is asked for such a frame
// at once.  Its RTCP starts at once, so that sender reports reach it.
#include "live/OnDemandServerMediaSubsession.hh"
#include "live/MultiFramedRTPSink.hh"

#include <cstdio>
#include <unistd.h>
#include <vector>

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

    // The stream runs (or is about to) for clients already there.
    Boolean isRunning() const { return fAreCurrentlyPlaying || fStartTask != NULL; }

    void addDestination(unsigned clientSessionId, OnDemandServerMediaSubsession::Destinations const &d,
                        TaskFunc *rrHandler, void *rrClientData)
    {
        if (fRTCPInstance == NULL && fMediaSource != NULL) {
            fRTCPInstance = fMaster.createRTCP(fRTCPgs, fTotalBW, (unsigned char const *)fMaster.fCNAME.c_str(),
                                               fRTPSink);
        }
        if (d.tcp) {
            if (fRTCPInstance) {
                fRTCPInstance->addStreamSocket(d.tcpSocketNum, d.rtcpChannelId);
                fRTCPInstance->setSpecificRRHandler(d.tcpSocketNum, d.rtcpChannelId, rrHandler, rrClientData);
            }
        } else {
            fRTCPgs->addDestination(d.addr, d.rtcpPort, clientSessionId);
            if (fRTCPInstance)
                fRTCPInstance->setSpecificRRHandler(d.addr, d.rtcpPort, rrHandler, rrClientData);
        }
        MultiFramedRTPSink *packer = dynamic_cast<MultiFramedRTPSink *>(fRTPSink);
        if (!isRunning() || fMediaSource == NULL || packer == NULL) {
            addRTPDestination(clientSessionId, d);
            return;
        }
        fWaiting.push_back({clientSessionId, d});
        packer->setSyncPointFunc(atSyncPoint, this);
        fMediaSource->requestKeyFrame();
    }

    void stopWaiting()
    {
        if (MultiFramedRTPSink *packer = dynamic_cast<MultiFramedRTPSink *>(fRTPSink))
            packer->setSyncPointFunc(NULL, NULL);
    }

    void addRTPDestination(unsigned clientSessionId, OnDemandServerMediaSubsession::Destinations const &d)
    {
        if (d.tcp)
            fRTPSink->addStreamSocket(d.tcpSocketNum, d.rtpChannelId);
        else
            fRTPgs->addDestination(d.addr, d.rtpPort, clientSessionId);
    }

    // The sink is about to send a frame a decoder can start at: the waiting
    // clients get it.
    static void atSyncPoint(void *clientData)
    {
        OnDemandStreamState *s = (OnDemandStreamState *)clientData;
        for (Waiting const &w : s->fWaiting)
            s->addRTPDestination(w.clientSessionId, w.d);
        s->fWaiting.clear();
        s->stopWaiting();
    }

    void removeDestination(unsigned clientSessionId, OnDemandServerMediaSubsession::Destinations const &d)
    {
        for (size_t i = 0; i < fWaiting.size(); i++) {
            if (fWaiting[i].clientSessionId == clientSessionId) {
                // Never added to the sink: only its RTCP goes.
                fWaiting.erase(fWaiting.begin() + (long)i);
                if (fWaiting.empty())
                    stopWaiting();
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
        stopWaiting();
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
    struct Waiting {
        unsigned clientSessionId;
        OnDemandServerMediaSubsession::Destinations d;
    };
    std::vector<Waiting> fWaiting;  // joined, RTP held back until a sync point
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

void OnDemandServerMediaSubsession::startStream(unsigned clientSessionId, void *streamToken, TaskFunc *rtcpRRHandler,
                                                void *rtcpRRHandlerClientData, unsigned short &rtpSeqNum,
                                                unsigned &rtpTimestamp)
{
    OnDemandStreamState *state = (OnDemandStreamState *)streamToken;
    auto it = fDestinations.find(clientSessionId);
    if (state == NULL || it == fDestinations.end())
        return;
    // A client joining a running stream must not move its timestamps: it is
    // told the timestamp of now on the stream's clock.
    Boolean joining = state->isRunning();
    state->addDestination(clientSessionId, it->second, rtcpRRHandler, rtcpRRHandlerClientData);
    // Read the numbers before the sink may send anything, so that RTP-Info
    // names the very next packet.
    rtpSeqNum = state->fRTPSink->currentSeqNo();
    if (joining) {
        struct timeval now;
        live_gettimeofday(&now);
        rtpTimestamp = state->fRTPSink->rtpTimestampAt(now);
    } else {
        rtpTimestamp = state->fRTPSink->presetNextTimestamp();
    }
    state->startPlaying();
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
