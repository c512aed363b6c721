// OnDemandServerMediaSubsession and its per-stream state.  A stream state
// owns the source, the sink, the RTCP instance and the two groupsocks of one
// running stream; it is shared by the clients of a reused source and freed
// when its reference count returns to 0.
#include "live/OnDemandServerMediaSubsession.hh"

#include <cstdio>
#include <unistd.h>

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

    void addDestination(unsigned clientSessionId, OnDemandServerMediaSubsession::Destinations const &d,
                        TaskFunc *rrHandler, void *rrClientData)
    {
        if (fRTCPInstance == NULL && fMediaSource != NULL) {
            fRTCPInstance = fMaster.createRTCP(fRTCPgs, fTotalBW, (unsigned char const *)fMaster.fCNAME.c_str(),
                                               fRTPSink);
        }
        if (d.tcp) {
            fRTPSink->addStreamSocket(d.tcpSocketNum, d.rtpChannelId);
            if (fRTCPInstance) {
                fRTCPInstance->addStreamSocket(d.tcpSocketNum, d.rtcpChannelId);
                fRTCPInstance->setSpecificRRHandler(d.tcpSocketNum, d.rtcpChannelId, rrHandler, rrClientData);
            }
        } else {
            fRTPgs->addDestination(d.addr, d.rtpPort, clientSessionId);
            fRTCPgs->addDestination(d.addr, d.rtcpPort, clientSessionId);
            if (fRTCPInstance)
                fRTCPInstance->setSpecificRRHandler(d.addr, d.rtcpPort, rrHandler, rrClientData);
        }
    }

    void removeDestination(unsigned clientSessionId, OnDemandServerMediaSubsession::Destinations const &d)
    {
        if (d.tcp) {
            fRTPSink->removeStreamSocket(d.tcpSocketNum, d.rtpChannelId);
            if (fRTCPInstance) {
                fRTCPInstance->removeStreamSocket(d.tcpSocketNum, d.rtcpChannelId);
                fRTCPInstance->unsetSpecificRRHandler(d.tcpSocketNum, d.rtcpChannelId);
            }
        } else {
            fRTPgs->removeDestination(clientSessionId);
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

OnDemandServerMediaSubsession::~OnDemandServerMediaSubsession() {}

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

char const *OnDemandServerMediaSubsession::sdpLines()
{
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
    state->addDestination(clientSessionId, it->second, rtcpRRHandler, rtcpRRHandlerClientData);
    // Read the numbers before the sink may send anything, so that RTP-Info
    // names the very next packet.
    rtpSeqNum = state->fRTPSink->currentSeqNo();
    rtpTimestamp = state->fRTPSink->presetNextTimestamp();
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
