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
    fSMS->incrementReferenceCount();
    noteLiveness();
}

RTSPServer::RTSPClientSession::~RTSPClientSession()
{
    fServer.envir().taskScheduler().unscheduleDelayedTask(fLivenessTask);
    while (!fTracks.empty())
        deleteTrack(fTracks.size() - 1);
    fSMS->decrementReferenceCount();
}

bool RTSPServer::RTSPClientSession::usesSocket(int sock) const
{
    for (auto &t : fTracks)
        if (t.tcp && t.tcpSocket == sock)
            return true;
    return false;
}

// The connection that made the session, or a later one of the same client:
// players may send TEARDOWN or keep-alives on a new connection (the UDP
// media of a session outlive the connection that set it up).
bool RTSPServer::RTSPClientSession::mayBeUsedBy(RTSPClientConnection const &conn, std::string const &user) const
{
    if (conn.serial() == fOwnerSerial)
        return true;
    return conn.peerAddress().s_addr == fOwnerAddress.s_addr && user == fOwnerUser;
}

void RTSPServer::RTSPClientSession::noteLiveness()
{
    if (fServer.fReclamationSeconds == 0)
        return;
    fServer.envir().taskScheduler().rescheduleDelayedTask(
        fLivenessTask, (int64_t)fServer.fReclamationSeconds * 1000000, livenessTimeout, this);
}

void RTSPServer::RTSPClientSession::noteClientLiveness(void *clientData)
{
    ((RTSPClientSession *)clientData)->noteLiveness();
}

void RTSPServer::RTSPClientSession::livenessTimeout(void *clientData)
{
    RTSPClientSession *cs = (RTSPClientSession *)clientData;
    cs->fLivenessTask = NULL;
    cs->fServer.deleteClientSession(cs);
}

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

void RTSPServer::RTSPClientSession::handleSETUP(RTSPClientConnection &conn, LiveRtspRequest const &req,
                                                std::string const &trackId, LiveRtspResponse &resp)
{
    ServerMediaSubsession *sub = NULL;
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
    for (size_t i = 0; i < fTracks.size(); i++)
        if (fTracks[i].subsession == sub) {
            deleteTrack(i);
            break;
        }

    unsigned char rtpChannel = t.rtpChannel, rtcpChannel = t.rtcpChannel;
    if (t.tcp && !t.haveChannels) {
        rtpChannel = (unsigned char)(2 * (sub->trackNumber() - 1));
        rtcpChannel = (unsigned char)(rtpChannel + 1);
    }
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
    if (token == NULL) {
        resp.status = t.tcp ? 461 : 500;
        return;
    }
    if (t.multicast && !isMulticast && !t.haveClientPorts) {
        sub->deleteStream(fNumericId, token);
        resp.status = 461;
        return;
    }
    fTracks.push_back(Track{sub, token, !isMulticast && t.tcp, tcpSocket, rtpChannel, rtcpChannel});

    char buf[300];
    std::string src = addr_text(conn.localAddress());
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
    if (fServer.fReclamationSeconds > 0)
        snprintf(buf, sizeof buf, "Session: %s;timeout=%u\r\n", fId.c_str(), fServer.fReclamationSeconds);
    else
        snprintf(buf, sizeof buf, "Session: %s\r\n", fId.c_str());
    resp.headers += buf;
    noteLiveness();
}

void RTSPServer::RTSPClientSession::handlePLAY(RTSPClientConnection &, LiveRtspRequest const &req,
                                               ServerMediaSubsession *subsession, LiveRtspResponse &resp)
{
    std::string base = req.url;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    std::string rtpInfo;
    bool any = false;
    for (auto &t : fTracks) {
        if (subsession != NULL && t.subsession != subsession)
            continue;
        unsigned short seq = 0;
        unsigned rtptime = 0;
        t.subsession->startStream(fNumericId, t.streamToken, noteClientLiveness, this, seq, rtptime);
        std::string url = subsession != NULL ? base : base + "/" + t.subsession->trackId();
        char buf[64];
        snprintf(buf, sizeof buf, ";seq=%u;rtptime=%u", seq, rtptime);
        rtpInfo += (any ? "," : "") + std::string("url=") + url + buf;
        any = true;
    }
    if (!any) {
        resp.status = 455;
        return;
    }
    resp.headers += "Range: npt=0.000-\r\n";
    resp.headers += "RTP-Info: " + rtpInfo + "\r\n";
}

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
}

bool RTSPServer::RTSPClientSession::handleTEARDOWN(ServerMediaSubsession *subsession)
{
    for (size_t i = fTracks.size(); i-- > 0;)
        if (subsession == NULL || fTracks[i].subsession == subsession)
            deleteTrack(i);
    return fTracks.empty();
}
