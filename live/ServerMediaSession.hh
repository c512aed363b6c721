// ServerMediaSession: one named stream a server offers, made of tracks
// (subsessions).  It writes the session's SDP description (RFC 4566); for
// a source-specific multicast session it adds the RFC 4570 source filter.
//
// ServerMediaSubsession: one track.  The RTSP server drives it through
// getStreamParameters (SETUP), startStream (PLAY), pauseStream (PAUSE) and
// deleteStream (TEARDOWN or a client that went away).
#pragma once

#include <map>
#include <netinet/in.h>
#include <string>
#include <vector>
#include "live/Media.hh"
#include "live/NetAddress.hh"

class ServerMediaSubsession;

class ServerMediaSession : public Medium {
public:
    static ServerMediaSession *createNew(UsageEnvironment &env, char const *streamName = NULL,
                                         char const *info = NULL, char const *description = NULL,
                                         Boolean isSSM = False, char const *miscSDPLines = NULL);

    char const *streamName() const { return fStreamName.c_str(); }
    Boolean isSSM() const { return fIsSSM; }
    Boolean addSubsession(ServerMediaSubsession *subsession);
    unsigned numSubsessions() const { return (unsigned)fSubsessions.size(); }
    ServerMediaSubsession *subsession(unsigned i) const { return i < fSubsessions.size() ? fSubsessions[i] : NULL; }
    ServerMediaSubsession *lookupSubsessionByTrackId(char const *trackId) const;

    // The SDP text; ourAddress is the server's address as the client sees it
    // (the origin, and for SSM the filter's source unless a track names the
    // address its packets leave from).  The caller delete[]s it.  NULL when
    // a track cannot describe itself.
    char *generateSDPDescription(struct in_addr ourAddress);
    char *generateSDPDescription(int addressFamily = 0);

    Boolean isServerMediaSession() const override;
    float duration() const { return 0.0f; }

    // Client sessions using this session (the server closes them before the
    // session itself).
    unsigned referenceCount() const { return fReferenceCount; }
    void incrementReferenceCount() { ++fReferenceCount; }
    void decrementReferenceCount()
    {
        if (fReferenceCount > 0)
            --fReferenceCount;
    }

    // A client joining running tracks starts them together: while one of
    // its tracks waits for a frame a decoder can start at (a video key
    // frame), its other tracks (followers) hold back and start when it
    // does, so that its audio does not begin long before its picture.
    // Per client session id: noteTrackWaiting counts a track that waits,
    // noteTrackStarted one that started (with the presentation time of its
    // first frame) or gave up (NULL); when none waits any more, every
    // follower's join function is called (once), with the time of the last
    // start, and the followers are forgotten.
    typedef void(JoinFunc)(void *trackState, unsigned clientSessionId, struct timeval const *startTime);
    void noteTrackWaiting(unsigned clientSessionId) { ++fJoins[clientSessionId].waiting; }
    void noteTrackStarted(unsigned clientSessionId, struct timeval const *startTime = NULL);
    Boolean tracksWaiting(unsigned clientSessionId) const;
    void addFollower(unsigned clientSessionId, JoinFunc *join, void *trackState);
    void removeFollower(unsigned clientSessionId, void *trackState);

protected:
    ServerMediaSession(UsageEnvironment &env, char const *streamName, char const *info, char const *description,
                       Boolean isSSM, char const *miscSDPLines);
    ~ServerMediaSession() override;

private:
    struct Join {
        unsigned waiting = 0;
        bool started = false;
        struct timeval startTime = {0, 0};
        std::vector<std::pair<JoinFunc *, void *>> followers;
    };
    std::map<unsigned, Join> fJoins;
    std::string fStreamName, fInfo, fDescription, fMiscSDPLines;
    Boolean fIsSSM;
    std::vector<ServerMediaSubsession *> fSubsessions;
    struct timeval fCreationTime;
    unsigned fReferenceCount = 0;
};

class ServerMediaSubsession : public Medium {
public:
    unsigned trackNumber() const { return fTrackNumber; }
    char const *trackId();

    // The media-level SDP lines of this track (with CRLFs), or NULL.
    virtual char const *sdpLines() = 0;
    // The address its packets leave from, when the track sends to a fixed
    // destination (a source-specific session names it); False otherwise.
    virtual Boolean sourceAddress(struct in_addr &address);

    // SETUP.  clientAddress is the RTSP peer's address: media only ever go
    // there.  tcpSocketNum >= 0 asks for interleaving on that connection.
    // On success streamToken is set (or, for a multicast track, isMulticast
    // is set with the group's address, TTL and ports).  streamToken stays
    // NULL on failure and the server refuses the SETUP.
    virtual void getStreamParameters(unsigned clientSessionId, struct in_addr clientAddress,
                                     Port const &clientRTPPort, Port const &clientRTCPPort, int tcpSocketNum,
                                     unsigned char rtpChannelId, unsigned char rtcpChannelId,
                                     struct in_addr &destinationAddress, u_int8_t &destinationTTL,
                                     Boolean &isMulticast, Port &serverRTPPort, Port &serverRTCPPort,
                                     void *&streamToken) = 0;
    // PLAY.  rtcpRRHandler is called when this client's RTCP reports
    // arrive.  True when rtpSeqNum and rtpTimestamp name the first packet
    // the client gets (RTP-Info); False when that packet is not known yet:
    // they hold estimates, and `started` is called with the real numbers
    // before any packet reaches the client (unless it goes first).
    typedef void(TrackStartedFunc)(void *clientData, ServerMediaSubsession *track, unsigned short rtpSeqNum,
                                   unsigned rtpTimestamp);
    virtual Boolean startStream(unsigned clientSessionId, void *streamToken, TaskFunc *rtcpRRHandler,
                                void *rtcpRRHandlerClientData, TrackStartedFunc *started, void *startedData,
                                unsigned short &rtpSeqNum, unsigned &rtpTimestamp) = 0;
    virtual void pauseStream(unsigned clientSessionId, void *streamToken);
    virtual void deleteStream(unsigned clientSessionId, void *&streamToken);

    ServerMediaSession *parentSession() const { return fParentSession; }

protected:
    explicit ServerMediaSubsession(UsageEnvironment &env);
    ~ServerMediaSubsession() override;

    ServerMediaSession *fParentSession = nullptr;
    std::string fTrackId;

private:
    friend class ServerMediaSession;
    unsigned fTrackNumber = 0;
};
