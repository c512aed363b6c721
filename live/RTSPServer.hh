// RTSPServer: the RTSP/1.0 server (RFC 2326) over the sessions the
// application adds.  It accepts TCP connections, parses requests with the
// bounded parsers of RTSPCommon, asks Digest credentials when it has a user
// database, and serves OPTIONS, DESCRIBE, SETUP (RTP over UDP, over the RTSP
// connection, or multicast), PLAY, PAUSE, TEARDOWN, GET_PARAMETER and
// SET_PARAMETER, per track or for the whole session (aggregate control).
//
// A client session lives from its first SETUP to TEARDOWN, to the close of
// the connection that carries its media, or to reclamationSeconds without a
// request or an RTCP report from the client.  Its id is 64 random bits, and
// only the connection that made it (or a later one from the same address
// and user) may name it; to anyone else it does not exist (454).
//
// No peer can stall the event loop: answers go through the connection's
// output queue (see live_stream_write), a connection reads no further
// request until its answers are out, and one whose answers are not out
// within the write deadline, or whose request head is not complete within
// the head deadline, is closed.  Connections and sessions are capped in all
// and per client address; at the cap a newcomer takes the place of the
// connection quiet the longest that has no session in play; running out
// of descriptors pauses
// accepting instead of spinning.  A bad request is answered with an error
// and closes only its own connection.  Log-in attempts can be vetted and
// counted by the application through the login hooks.
#pragma once

#include <map>
#include <memory>
#include <string>
#include "live/DigestAuthentication.hh"
#include "live/NetAddress.hh"
#include "live/ServerMediaSession.hh"

struct LiveRtspRequest;

class RTSPServer : public Medium {
public:
    // Listens on ourPort (all addresses).  NULL when the port cannot be
    // bound; the environment's result message says why.  The database is
    // the caller's: the server only reads it.
    static RTSPServer *createNew(UsageEnvironment &env, Port ourPort = 554,
                                 UserAuthenticationDatabase *authDatabase = NULL,
                                 unsigned reclamationSeconds = 65);

    // A session of the same name is replaced (its clients are closed).
    void addServerMediaSession(ServerMediaSession *serverMediaSession);
    ServerMediaSession *lookupServerMediaSession(char const *streamName) const;
    // Closes the session's clients, then the session itself.
    void removeServerMediaSession(ServerMediaSession *serverMediaSession);
    void removeServerMediaSession(char const *streamName);
    void closeAllClientSessionsForServerMediaSession(ServerMediaSession *serverMediaSession);

    // Installs a new user database (NULL: no authentication) and returns the
    // previous one, which the caller may delete.
    UserAuthenticationDatabase *setAuthenticationDatabase(UserAuthenticationDatabase *newDB);

    Port serverPort() const { return fServerPort; }
    unsigned numClientConnections() const { return (unsigned)fConnections.size(); }
    unsigned numClientSessions() const { return (unsigned)fClientSessions.size(); }

    Boolean isRTSPServer() const override;

    // The caps in force.  Connections: the cap set with
    // setConnectionLimits, else the constant below lowered to three
    // quarters of the open-file limit (RLIMIT_NOFILE) so that the rest of
    // the process keeps descriptors when the server is full.  Sessions: the
    // same budget.
    unsigned maxConnections() const;
    unsigned maxClientSessions() const;

    static constexpr unsigned kMaxConnections = 1000;
    static constexpr unsigned kMaxClientSessions = 1000;

    // Policies the application sets.  maxConnections 0 keeps the budget
    // above; perAddress: the connections, and the sessions, one client
    // address may hold (0: no limit).
    void setConnectionLimits(unsigned maxConnections, unsigned perAddress);
    unsigned maxConnectionsPerAddress() const { return fPerAddress; }
    // How long a request head may take from its first byte (a new
    // connection's first request: from the connection), and how long
    // queued answers may wait for a client that does not read.
    void setDeadlines(int64_t requestHeadUs, int64_t writeUs);
    static constexpr int64_t kRequestHeadUs = 10000000;
    static constexpr int64_t kWriteUs = 10000000;
    // A nonce is good for this long after it was issued.
    void setNonceLifetime(int64_t us) { fNonces.setLifetime(us); }

    // Called before the credentials of a request are checked, with the
    // client's address and the user name it gives: the seconds the client
    // must wait before it may try again (0: check now).  A refused attempt
    // is answered 503 with Retry-After, without looking at the password.
    typedef unsigned LoginCheckFunc(void *clientData, struct in_addr client, char const *username);
    // The result of every checked attempt.
    typedef void LoginResultFunc(void *clientData, struct in_addr client, char const *username, Boolean ok);
    void setLoginHooks(LoginCheckFunc *check, LoginResultFunc *result, void *clientData);

    class RTSPClientConnection;
    class RTSPClientSession;

protected:
    RTSPServer(UsageEnvironment &env, int ourSocket, Port ourPort, UserAuthenticationDatabase *authDatabase,
               unsigned reclamationSeconds);
    ~RTSPServer() override;

private:
    static void incomingConnectionHandler(void *clientData, int mask);
    static void resumeAccepting(void *clientData);
    void incomingConnectionHandler1();
    bool refuseConnection(struct sockaddr_in const &peer);
    RTSPClientConnection *evictionCandidate() const;
    void closeConnection(RTSPClientConnection *conn);
    void deleteClientSession(RTSPClientSession *session);
    RTSPClientSession *lookupClientSession(std::string const &id) const;
    unsigned nextNumericSessionId();
    unsigned sessionsOfAddress(struct in_addr a) const;

    friend class RTSPClientConnection;
    friend class RTSPClientSession;

    int fServerSocket;
    Port fServerPort;
    UserAuthenticationDatabase *fAuthDB;
    unsigned fReclamationSeconds;
    TaskToken fResumeAcceptTask = NULL;
    bool fAcceptPaused = false;       // out of descriptors: logged once until an accept succeeds
    int64_t fLastRefusalLogUs = 0;    // refusals are logged at most once a second
    unsigned fRefusedSinceLog = 0;
    unsigned fEvictedSinceLog = 0;
    unsigned fMaxConnections = 0;     // 0: the descriptor budget
    unsigned fPerAddress = 0;         // 0: no limit
    int64_t fRequestHeadUs = kRequestHeadUs;
    int64_t fWriteUs = kWriteUs;
    LoginCheckFunc *fLoginCheck = NULL;
    LoginResultFunc *fLoginResult = NULL;
    void *fLoginClientData = NULL;
    uint64_t fNextConnectionSerial = 1;
    unsigned fNextNumericId = 1;
    LiveNonceStore fNonces;
    std::map<std::string, ServerMediaSession *> fSessions;
    std::map<int, RTSPClientConnection *> fConnections;
    // Connections that have not sent a whole request (or interleaved
    // frame) yet, by serial: in the order they were accepted.
    std::map<uint64_t, RTSPClientConnection *> fFresh;
    std::map<uint32_t, unsigned> fPerAddressCount;  // client address -> connections
    std::map<std::string, RTSPClientSession *> fClientSessions;
};
