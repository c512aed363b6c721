// The RTSP server's client sessions: who may use one, track set-up with the
// Transport header, play/pause/teardown with aggregate control, and the
// liveness timer that reclaims sessions of clients that went away.
#include "live/RTSPServerInternal.hh"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>

RTSPServer::RTSPClientSession::RTSPClientSession(RTSPServer &server, std::string const &id, unsigned numericId,
                                                 ServerMediaSession *sms, RTSPClientConnection const &owner,
                                                 std::string const &user)
    : fServer(server), fId(id), fNumericId(numericId), fSMS(sms), fOwnerSerial(owner.serial()),
      fOwnerAddress(owner.peerAddress()), fOwnerUser(user)
{
    // The reference taken here is given back in the destructor, after every track's stream has
    // been deleted, so the server media session stays referenced for as long as this session
    // exists.
    fSMS->incrementReferenceCount();
    // The liveness timer starts at creation, so a session whose client never plays or says
    // anything more is still reclaimed after the reclamation time.
    noteLiveness();
}

RTSPServer::RTSPClientSession::~RTSPClientSession()
{
    // The timer goes first so that livenessTimeout cannot fire for a session being destroyed.
    fServer.envir().taskScheduler().unscheduleDelayedTask(fLivenessTask);
    // A connection waiting to answer our PLAY must not wait for ever.
    answerPendingPlay(454);
    // Deleting the last track each time means deleteTrack's erase never shifts the other entries.
    while (!fTracks.empty())
        deleteTrack(fTracks.size() - 1);
    fSMS->decrementReferenceCount();
}

// True when a TCP track interleaves its media on this socket; livenessTimeout uses this to find
// the connections that carry the session.
bool RTSPServer::RTSPClientSession::usesSocket(int sock) const
{
    for (auto &t : fTracks)
        if (t.tcp && t.tcpSocket == sock)
            return true;
    return false;
}

// Appends without clearing; a socket shared by several TCP tracks is added once per track.
void RTSPServer::RTSPClientSession::addTcpSockets(std::vector<int> *out) const
{
    for (auto &t : fTracks)
        if (t.tcp)
            out->push_back(t.tcpSocket);
}

// The connection that made the session, or a later one of the same client:
// players may send TEARDOWN or keep-alives on a new connection (the UDP
// media of a session outlive the connection that set it up).
bool RTSPServer::RTSPClientSession::mayBeUsedBy(RTSPClientConnection const &conn, std::string const &user) const
{
    // The creating connection is matched by serial, not by socket number.
    if (conn.serial() == fOwnerSerial)
        return true;
    // Any other connection must come from the owner's IPv4 address and carry the same
    // authenticated user; a different address, or the same address with another user, is refused.
    return conn.peerAddress().s_addr == fOwnerAddress.s_addr && user == fOwnerUser;
}

// Each call moves the deadline a full reclamation time ahead; with a reclamation time of zero, no
// task is scheduled and sessions are never reclaimed this way.
void RTSPServer::RTSPClientSession::noteLiveness()
{
    if (fServer.fReclamationSeconds == 0)
        return;
    fServer.envir().taskScheduler().rescheduleDelayedTask(
        fLivenessTask, (int64_t)fServer.fReclamationSeconds * 1000000, livenessTimeout, this);
}

// A static entry point passed to startStream, so activity that a subsession reports keeps the
// session alive the way a request does.
void RTSPServer::RTSPClientSession::noteClientLiveness(void *clientData)
{
    ((RTSPClientSession *)clientData)->noteLiveness();
}

// A session whose client said nothing for the reclamation time goes, and
// with it the connections that made it or carry its media, unless they
// still serve another session: the client is gone, or no longer knows the
// session, and its connection would only hold a slot.
void RTSPServer::RTSPClientSession::livenessTimeout(void *clientData)
{
    RTSPClientSession *cs = (RTSPClientSession *)clientData;
    cs->fLivenessTask = NULL;
    RTSPServer &server = cs->fServer;
    // The connections are collected before deleteClientSession, because usesSocket needs this
    // session's tracks and cs is not used after that call.
    std::vector<RTSPClientConnection *> conns;
    for (auto &c : server.fConnections)
        if (c.second->serial() == cs->fOwnerSerial || cs->usesSocket(c.first))
            conns.push_back(c.second);
    server.deleteClientSession(cs);
    // A connection is closed only if no remaining session was made by it or carries TCP media on
    // it; closeOrDefer delays the close while the connection runs its own handler.
    for (RTSPClientConnection *conn : conns) {
        bool serves = false;
        for (auto &other : server.fClientSessions)
            serves = serves || other.second->ownerSerial() == conn->serial() ||
                     other.second->usesSocket(conn->socketNum());
        if (!serves)
            conn->closeOrDefer();
    }
}

// The entry is copied and erased first, so deleteStream runs after the track has already left
// fTracks.
void RTSPServer::RTSPClientSession::deleteTrack(size_t i)
{
    Track t = fTracks[i];
    fTracks.erase(fTracks.begin() + (long)i);
    t.subsession->deleteStream(fNumericId, t.streamToken);
}

static std::string addr_text(struct in_addr a)
{
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

// On any failure resp.status is set and no Transport or Session header is added; a track this
// SETUP replaced has then already been deleted.
void RTSPServer::RTSPClientSession::handleSETUP(RTSPClientConnection &conn, LiveRtspRequest const &req,
                                                std::string const &trackId, LiveRtspResponse &resp)
{
    ServerMediaSubsession *sub = NULL;
    // An empty trackId means the URL named the session itself.
    if (trackId.empty()) {
        // The session URL names a track only when there is just one.
        if (fSMS->numSubsessions() != 1) {
            resp.status = 459;
            return;
        }
        sub = fSMS->subsession(0);
    } else {
        sub = fSMS->lookupSubsessionByTrackId(trackId.c_str());
    }
    if (sub == NULL) {
        resp.status = 404;
        return;
    }
    const std::string *th = req.header("Transport");
    LiveRtspTransport t;
    if (th == NULL || live_parse_transport(*th, &t) != 0) {
        resp.status = 461;
        return;
    }
    // A repeated SETUP of the same subsession replaces its track: the old stream is deleted before
    // the new one is requested.
    for (size_t i = 0; i < fTracks.size(); i++)
        if (fTracks[i].subsession == sub) {
            deleteTrack(i);
            break;
        }

    unsigned char rtpChannel = t.rtpChannel, rtcpChannel = t.rtcpChannel;
    // Without interleaved channels from the client, track n gets channels 2(n-1) and 2(n-1)+1, so
    // track 2 uses channels 2 and 3.
    if (t.tcp && !t.haveChannels) {
        rtpChannel = (unsigned char)(2 * (sub->trackNumber() - 1));
        rtcpChannel = (unsigned char)(rtpChannel + 1);
    }
    // A TCP track sends its media over this request's connection; -1 marks UDP.
    int tcpSocket = t.tcp ? conn.socketNum() : -1;
    struct in_addr dest;
    u_int8_t ttl = 255;
    Boolean isMulticast = False;
    Port serverRTPPort(0), serverRTCPPort(0);
    void *token = NULL;
    // Media go to the address the request came from, whatever the client
    // wrote in its Transport header.
    sub->getStreamParameters(fNumericId, conn.peerAddress(), Port(t.clientRtpPort), Port(t.clientRtcpPort),
                             tcpSocket, rtpChannel, rtcpChannel, dest, ttl, isMulticast, serverRTPPort,
                             serverRTCPPort, token);
    // No token means the subsession made no stream: 461 for a TCP request, 500 for UDP.
    if (token == NULL) {
        resp.status = t.tcp ? 461 : 500;
        return;
    }
    // A client that asked for multicast, got unicast and gave no client ports would have nowhere
    // to receive, so the stream is dropped and 461 returned.
    if (t.multicast && !isMulticast && !t.haveClientPorts) {
        sub->deleteStream(fNumericId, token);
        resp.status = 461;
        return;
    }
    // A track counts as TCP only when the subsession chose unicast; a multicast answer overrides a
    // TCP request.
    fTracks.push_back(Track{sub, token, !isMulticast && t.tcp, tcpSocket, rtpChannel, rtcpChannel});

    char buf[300];
    std::string src = addr_text(conn.localAddress());
    // The server ports are held in network byte order, hence ntohs.
    if (isMulticast) {
        snprintf(buf, sizeof buf, "Transport: RTP/AVP;multicast;destination=%s;source=%s;port=%u-%u;ttl=%u\r\n",
                 addr_text(dest).c_str(), src.c_str(), ntohs(serverRTPPort.num()), ntohs(serverRTCPPort.num()),
                 ttl);
    } else if (t.tcp) {
        snprintf(buf, sizeof buf, "Transport: RTP/AVP/TCP;unicast;destination=%s;source=%s;interleaved=%u-%u\r\n",
                 addr_text(conn.peerAddress()).c_str(), src.c_str(), rtpChannel, rtcpChannel);
    } else {
        snprintf(buf, sizeof buf,
                 "Transport: RTP/AVP;unicast;destination=%s;source=%s;client_port=%u-%u;server_port=%u-%u\r\n",
                 addr_text(conn.peerAddress()).c_str(), src.c_str(), t.clientRtpPort, t.clientRtcpPort,
                 ntohs(serverRTPPort.num()), ntohs(serverRTCPPort.num()));
    }
    resp.headers += buf;
    // The timeout parameter tells the client how long the session survives without a request, so
    // it knows how often to send keep-alives.
    if (fServer.fReclamationSeconds > 0)
        snprintf(buf, sizeof buf, "Session: %s;timeout=%u\r\n", fId.c_str(), fServer.fReclamationSeconds);
    else
        snprintf(buf, sizeof buf, "Session: %s\r\n", fId.c_str());
    resp.headers += buf;
    noteLiveness();
}

// Returns true when the answer is deferred: the connection is told to wait, and answerPendingPlay
// sends the answer later. False means resp is ready to send now.
bool RTSPServer::RTSPClientSession::handlePLAY(RTSPClientConnection &conn, LiveRtspRequest const &req,
                                               ServerMediaSubsession *subsession, std::string const &sessionLine,
                                               LiveRtspResponse &resp)
{
    std::string base = req.url;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    // A PLAY of another connection still waiting is answered with what it has.
    answerPendingPlay();
    fPendingPlay = std::make_unique<PendingPlay>();
    bool waiting = false;
    // A non-null subsession restricts PLAY to that one track, whose URL is then the request URL
    // itself.
    for (auto &t : fTracks) {
        if (subsession != NULL && t.subsession != subsession)
            continue;
        std::string url = subsession != NULL ? base : base + "/" + t.subsession->trackId();
        // The entry exists before the track may call back.
        fPendingPlay->tracks.push_back(PlayInfo{t.subsession, url, 0, 0, false});
        size_t i = fPendingPlay->tracks.size() - 1;
        unsigned short seq = 0;
        unsigned rtptime = 0;
        Boolean known = t.subsession->startStream(fNumericId, t.streamToken, noteClientLiveness, this, trackStarted,
                                                  this, seq, rtptime);
        // If trackStarted already filled the entry during startStream, those values stay;
        // otherwise startStream's outputs are used, and known says whether they are final.
        PlayInfo &info = fPendingPlay->tracks[i];
        if (!info.known) {
            info.seq = seq;
            info.rtptime = rtptime;
            info.known = known;
        }
        waiting = waiting || !info.known;
    }
    // No track matched (none is set up, or not the one named), so the answer is 455.
    if (fPendingPlay->tracks.empty()) {
        fPendingPlay.reset();
        resp.status = 455;
        return false;
    }
    fPlaying = true;
    // Every track is known already, so the answer is built now, with the Session line added here.
    if (!waiting) {
        resp.headers += sessionLine;
        playAnswer(fPendingPlay->tracks, resp);
        fPendingPlay.reset();
        return false;
    }
    // The waiting connection is recorded by serial, not by pointer, so a connection that has since
    // closed is simply not found.
    fPendingPlay->connSerial = conn.serial();
    fPendingPlay->cseq = req.cseq;
    fPendingPlay->sessionLine = sessionLine;
    // kPlayAnswerUs bounds the wait; at timeout, tracks still unknown are answered with seq and
    // rtptime zero.
    fPendingPlay->timeout =
        fServer.envir().taskScheduler().scheduleDelayedTask(kPlayAnswerUs, playAnswerTimeout, this);
    conn.deferAnswer();
    return true;
}

void RTSPServer::RTSPClientSession::playAnswer(std::vector<PlayInfo> const &tracks, LiveRtspResponse &resp)
{
    std::string rtpInfo;
    for (auto const &t : tracks) {
        char buf[64];
        snprintf(buf, sizeof buf, ";seq=%u;rtptime=%u", t.seq, t.rtptime);
        rtpInfo += (rtpInfo.empty() ? "" : ",") + std::string("url=") + t.url + buf;
    }
    resp.headers += "Range: npt=0.000-\r\n";
    resp.headers += "RTP-Info: " + rtpInfo + "\r\n";
}

void RTSPServer::RTSPClientSession::trackStarted(void *clientData, ServerMediaSubsession *track,
                                                 unsigned short seq, unsigned rtptime)
{
    RTSPClientSession *cs = (RTSPClientSession *)clientData;
    if (!cs->fPendingPlay)
        return;  // answered already (its time ran out)
    bool all = true;
    for (auto &t : cs->fPendingPlay->tracks) {
        // Only the first report for a track counts; later reports of the same track change
        // nothing.
        if (t.subsession == track && !t.known) {
            t.seq = seq;
            t.rtptime = rtptime;
            t.known = true;
        }
        all = all && t.known;
    }
    // While handlePLAY still runs (no deadline yet) it answers itself.
    if (all && cs->fPendingPlay->timeout != NULL)
        cs->answerPendingPlay();
}

void RTSPServer::RTSPClientSession::playAnswerTimeout(void *clientData)
{
    RTSPClientSession *cs = (RTSPClientSession *)clientData;
    // The timeout is cleared first so that answerPendingPlay does not unschedule a task that is
    // already running.
    if (cs->fPendingPlay)
        cs->fPendingPlay->timeout = NULL;
    cs->answerPendingPlay();
}

void RTSPServer::RTSPClientSession::answerPendingPlay(int status)
{
    if (!fPendingPlay)
        return;
    // The record is moved out first, so a re-entry from the destructor, a new PLAY or trackStarted
    // finds none, and the PLAY is answered only once.
    std::unique_ptr<PendingPlay> p = std::move(fPendingPlay);
    fServer.envir().taskScheduler().unscheduleDelayedTask(p->timeout);
    // Only the recorded connection, and only while it still waits for an answer; if it is gone,
    // the answer is dropped.
    for (auto &c : fServer.fConnections) {
        RTSPClientConnection *conn = c.second;
        if (conn->serial() != p->connSerial || !conn->answerPending())
            continue;
        LiveRtspResponse resp;
        resp.status = status;
        resp.headers = p->sessionLine;
        if (status == 200)
            playAnswer(p->tracks, resp);
        conn->sendDeferredResponse(p->cseq, resp);
        break;
    }
}

// Pausing a track that is not set up gives 455; fPlaying is cleared only when the whole session,
// or its only track, is paused.
void RTSPServer::RTSPClientSession::handlePAUSE(ServerMediaSubsession *subsession, LiveRtspResponse &resp)
{
    bool any = false;
    for (auto &t : fTracks) {
        if (subsession != NULL && t.subsession != subsession)
            continue;
        t.subsession->pauseStream(fNumericId, t.streamToken);
        any = true;
    }
    if (!any)
        resp.status = 455;
    else if (subsession == NULL || fTracks.size() == 1)
        fPlaying = false;
}

// Walks backward so erasing by index skips nothing; true when no track remains, and handleRequest
// then deletes the session.
bool RTSPServer::RTSPClientSession::handleTEARDOWN(ServerMediaSubsession *subsession)
{
    for (size_t i = fTracks.size(); i-- > 0;)
        if (subsession == NULL || fTracks[i].subsession == subsession)
            deleteTrack(i);
    return fTracks.empty();
}
