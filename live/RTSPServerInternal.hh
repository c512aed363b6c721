// The RTSP server's connection and client-session classes, shared by
// RTSPServer.cpp (connections, requests, authentication) and
// RTSPClientSession.cpp (SETUP, PLAY, PAUSE, TEARDOWN and liveness).
// Not for use outside the library.
#pragma once

#include <netinet/in.h>
#include <string>
#include <vector>
#include "live/RTSPCommon.hh"
#include "live/RTSPServer.hh"

// One answer being written: status line, headers and an optional body.
struct LiveRtspResponse {
    int status = 200;
    std::string headers;  // each "Name: value\r\n"
    std::string body;
};

char const *live_rtsp_reason(int status);

class RTSPServer::RTSPClientConnection {
public:
    RTSPClientConnection(RTSPServer &server, int sock, struct sockaddr_in const &peer);
    ~RTSPClientConnection();

    int socketNum() const { return fSocket; }
    struct in_addr peerAddress() const { return fPeer.sin_addr; }
    struct in_addr localAddress() const { return fLocal; }

private:
    static void incomingRequestHandler(void *clientData, int mask);
    static void idleTimeout(void *clientData);
    void noteActivity();
    // Returns false when the connection must close.
    bool readAndProcess();
    bool processBuffer();
    void handleRequest(LiveRtspRequest const &req);
    void sendResponse(LiveRtspRequest const *req, LiveRtspResponse const &resp);
    bool authenticationOK(LiveRtspRequest const &req, LiveRtspResponse &resp);

    void handleOPTIONS(LiveRtspRequest const &req, LiveRtspResponse &resp);
    void handleDESCRIBE(LiveRtspRequest const &req, LiveRtspResponse &resp);

    RTSPServer &fServer;
    int fSocket;
    struct sockaddr_in fPeer;
    struct in_addr fLocal;
    std::vector<uint8_t> fIn;
    size_t fSkip = 0;        // bytes of an oversized interleaved frame still to drop
    bool fFailed = false;    // a write failed: close after this pass
    bool fBusy = false;      // inside its own handler (which may nest the loop)
    TaskToken fIdleTask = NULL;
};

class RTSPServer::RTSPClientSession {
public:
    RTSPClientSession(RTSPServer &server, std::string const &id, ServerMediaSession *sms, int ownerSocket);
    ~RTSPClientSession();

    std::string const &id() const { return fId; }
    ServerMediaSession *sms() const { return fSMS; }
    bool usesSocket(int sock) const;
    int ownerSocket() const { return fOwnerSocket; }
    void noteLiveness();
    static void noteClientLiveness(void *clientData);

    void handleSETUP(RTSPClientConnection &conn, LiveRtspRequest const &req, std::string const &trackId,
                     LiveRtspResponse &resp);
    // subsession NULL: the whole session.
    void handlePLAY(RTSPClientConnection &conn, LiveRtspRequest const &req, ServerMediaSubsession *subsession,
                    LiveRtspResponse &resp);
    void handlePAUSE(ServerMediaSubsession *subsession, LiveRtspResponse &resp);
    // Returns true when no track is left (the caller deletes the session).
    bool handleTEARDOWN(ServerMediaSubsession *subsession);
    unsigned numTracks() const { return (unsigned)fTracks.size(); }

private:
    struct Track {
        ServerMediaSubsession *subsession;
        void *streamToken;
        bool tcp;
        int tcpSocket;
        unsigned char rtpChannel, rtcpChannel;
    };
    static void livenessTimeout(void *clientData);
    void deleteTrack(size_t i);

    RTSPServer &fServer;
    std::string fId;
    unsigned fNumericId;
    ServerMediaSession *fSMS;
    int fOwnerSocket;  // the connection that made it
    std::vector<Track> fTracks;
    TaskToken fLivenessTask = NULL;
};
