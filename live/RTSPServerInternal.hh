// The RTSP server's connection and client-session classes, shared by
// RTSPServer.cpp (accepting, limits), RTSPClientConnection.cpp (reading,
// answering, authentication, request dispatch) and RTSPClientSession.cpp
// (SETUP, PLAY, PAUSE, TEARDOWN and liveness).  Not for use outside the
// library.
#pragma once

#include <memory>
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
    RTSPClientConnection(RTSPServer &server, int sock, struct sockaddr_in const &peer, uint64_t serial);
    ~RTSPClientConnection();

    int socketNum() const { return fSocket; }
    uint64_t serial() const { return fSerial; }
    struct in_addr peerAddress() const { return fPeer.sin_addr; }
    struct in_addr localAddress() const { return fLocal; }
    // Inside its own handler (which may run the event loop again): it
    // must not be deleted now; closeSoon makes the handler close it.
    bool busy() const { return fBusy; }
    void closeSoon() { fCloseSoon = true; }
    // Closes now, or when its handler returns if it is inside it.
    void closeOrDefer();
    // A PLAY whose answer waits for its tracks' first packets: the
    // connection takes no further request meanwhile (answers keep their
    // order).  sendDeferredResponse writes the answer and resumes.
    void deferAnswer() { fAnswerPending = true; }
    bool answerPending() const { return fAnswerPending; }
    // When the client last sent anything: the server's choice of whom to
    // evict.
    int64_t lastActiveUs() const { return fLastActiveUs; }
    void sendDeferredResponse(std::string const &cseq, LiveRtspResponse const &resp);

private:
    static void incomingRequestHandler(void *clientData, int mask);
    static void idleTimeout(void *clientData);
    static void requestHeadTimeout(void *clientData);
    static void writeTimeout(void *clientData);
    static void nextTurn(void *clientData);
    void noteActivity();
    // A whole request or interleaved frame came.
    void noteWholeMessage();
    // Returns false when the connection must close.
    bool readAndProcess();
    bool processBuffer();
    // Watches for what the connection waits for: room for its queued
    // answers, else the next request; arms the matching deadline.
    void updateHandling();
    bool outputWaiting() const { return fQueued > 0; }
    void handleRequest(LiveRtspRequest const &req);
    void sendResponse(LiveRtspRequest const *req, LiveRtspResponse const &resp);
    void sendResponse(std::string const &cseq, LiveRtspResponse const &resp);
    bool authenticationOK(LiveRtspRequest const &req, LiveRtspResponse &resp);

    void handleOPTIONS(LiveRtspRequest const &req, LiveRtspResponse &resp);
    void handleDESCRIBE(LiveRtspRequest const &req, LiveRtspResponse &resp);

    RTSPServer &fServer;
    int fSocket;
    uint64_t fSerial;         // never reused, unlike the socket number
    struct sockaddr_in fPeer;
    struct in_addr fLocal;
    std::vector<uint8_t> fIn;
    size_t fSkip = 0;         // bytes of an oversized interleaved frame still to drop
    long fQueued = 0;         // answer bytes (and a frame's end) the socket has not taken
    bool fFailed = false;     // a write failed or a request was bad: close
    bool fCloseWhenOut = false;  // close once the queued answer is out
    bool fBusy = false;       // inside its own handler (which may nest the loop)
    bool fCloseSoon = false;  // a deadline passed while busy
    bool fHadRequest = false; // a whole request (or interleaved frame) has come
    bool fAnswerPending = false; // a PLAY answer waits for its tracks
    int64_t fLastActiveUs = 0;   // the accept, or the client's latest bytes
    std::string fUser;        // the user the current request authenticated as
    TaskToken fIdleTask = NULL;
    TaskToken fHeadTask = NULL;
    TaskToken fWriteTask = NULL;
    TaskToken fNextTurnTask = NULL;
    unsigned fTurnLeft = 1;   // messages the current turn may still handle (0: it ended early)
    int64_t fTurnStartUs = 0;
};

class RTSPServer::RTSPClientSession {
public:
    RTSPClientSession(RTSPServer &server, std::string const &id, unsigned numericId, ServerMediaSession *sms,
                      RTSPClientConnection const &owner, std::string const &user);
    ~RTSPClientSession();

    std::string const &id() const { return fId; }
    ServerMediaSession *sms() const { return fSMS; }
    bool usesSocket(int sock) const;
    // Appends the connections that carry its media.
    void addTcpSockets(std::vector<int> *out) const;
    uint64_t ownerSerial() const { return fOwnerSerial; }
    struct in_addr ownerAddress() const { return fOwnerAddress; }
    // Whether a request on conn, authenticated as user, may name it: the
    // connection that made it, or one from the same address and user.
    bool mayBeUsedBy(RTSPClientConnection const &conn, std::string const &user) const;
    void noteLiveness();
    static void noteClientLiveness(void *clientData);

    void handleSETUP(RTSPClientConnection &conn, LiveRtspRequest const &req, std::string const &trackId,
                     LiveRtspResponse &resp);
    // subsession NULL: the whole session.  Returns true when the answer
    // waits for a track's first packet (a key frame): it is then sent to
    // the connection later, with RTP-Info naming the packets each track
    // really starts with, before any of them goes out; at the latest
    // kPlayAnswerUs after the request, with estimates.
    bool handlePLAY(RTSPClientConnection &conn, LiveRtspRequest const &req, ServerMediaSubsession *subsession,
                    std::string const &sessionLine, LiveRtspResponse &resp);
    static constexpr int64_t kPlayAnswerUs = 3000000;
    void handlePAUSE(ServerMediaSubsession *subsession, LiveRtspResponse &resp);
    // Returns true when no track is left (the caller deletes the session).
    bool handleTEARDOWN(ServerMediaSubsession *subsession);
    unsigned numTracks() const { return (unsigned)fTracks.size(); }
    unsigned numericId() const { return fNumericId; }
    // From a PLAY until a PAUSE: its connections are never evicted.
    bool playing() const { return fPlaying; }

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
    struct PlayInfo {
        ServerMediaSubsession *subsession;
        std::string url;
        unsigned short seq;
        unsigned rtptime;
        bool known;
    };
    struct PendingPlay {
        uint64_t connSerial;
        std::string cseq, sessionLine;
        std::vector<PlayInfo> tracks;
        TaskToken timeout = NULL;
    };
    static void trackStarted(void *clientData, ServerMediaSubsession *track, unsigned short seq, unsigned rtptime);
    static void playAnswerTimeout(void *clientData);
    static void playAnswer(std::vector<PlayInfo> const &tracks, LiveRtspResponse &resp);
    // Sends the pending PLAY answer (status 200 with what is known, or the
    // given status) to its connection, if that is still open.
    void answerPendingPlay(int status = 200);

    RTSPServer &fServer;
    std::string fId;
    unsigned fNumericId;  // the subsessions' key for this client, unique while it lives
    ServerMediaSession *fSMS;
    uint64_t fOwnerSerial;  // the connection that made it
    struct in_addr fOwnerAddress;
    std::string fOwnerUser;
    std::vector<Track> fTracks;
    TaskToken fLivenessTask = NULL;
    std::unique_ptr<PendingPlay> fPendingPlay;
    bool fPlaying = false;
};
