// RTSPServer: the RTSP/1.0 server (RFC 2326) over the sessions the
// application adds.  It accepts TCP connections, parses requests with the
// bounded parsers of RTSPCommon, asks Digest credentials when it has a user
// database, and serves OPTIONS, DESCRIBE, SETUP (RTP over UDP, over the RTSP
// connection, or multicast), PLAY, PAUSE, TEARDOWN, GET_PARAMETER and
// SET_PARAMETER, per track or for the whole session (aggregate control).
//
// A client session lives from its first SETUP to TEARDOWN, to the close of
// the connection that carries its media, or to reclamationSeconds without a
// request or an RTCP report from the client.  Connections and sessions are
// capped, below the process's open-file limit too, and running out of
// descriptors pauses accepting instead of spinning; a bad request is answered
// with an error and closes only its own connection.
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

    // The caps in force: the constants below, lowered to three quarters of
    // the open-file limit (RLIMIT_NOFILE) so that the rest of the process
    // keeps descriptors when the server is full.
    unsigned maxConnections() const;
    unsigned maxClientSessions() const;

    static constexpr unsigned kMaxConnections = 1000;
    static constexpr unsigned kMaxClientSessions = 1000;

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
    void closeConnection(RTSPClientConnection *conn);
    void deleteClientSession(RTSPClientSession *session);
    RTSPClientSession *lookupClientSession(std::string const &id) const;

    friend class RTSPClientConnection;
    friend class RTSPClientSession;

    int fServerSocket;
    Port fServerPort;
    UserAuthenticationDatabase *fAuthDB;
    unsigned fReclamationSeconds;
    TaskToken fResumeAcceptTask = NULL;
    LiveNonceStore fNonces;
    std::map<std::string, ServerMediaSession *> fSessions;
    std::map<int, RTSPClientConnection *> fConnections;
    std::map<std::string, RTSPClientSession *> fClientSessions;
};
