// RTSPServer: the listening socket, the limits on connections (in all and
// per client address), the tables of connections, media sessions and
// client sessions.  A connection's own work (reading, answering,
// authentication, dispatch) is in RTSPClientConnection.cpp; per-session
// commands are in RTSPClientSession.cpp.
#include "live/RTSPServerInternal.hh"
#include "live/GroupsockHelper.hh"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

// After accept() fails for want of descriptors the listener stays readable;
// it is left alone this long instead of being polled in a busy loop.
static const int64_t kAcceptPauseUs = 100000;

// Three quarters of the open-file limit, read each time because the process
// may raise it after the server starts.
static unsigned descriptor_budget(unsigned cap)
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
        return cap;
    rlim_t budget = rl.rlim_cur / 4 * 3 + rl.rlim_cur % 4 * 3 / 4;
    return budget < cap ? (unsigned)budget : cap;
}

char const *live_rtsp_reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Stream Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Request Entity Too Large";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Parameter Not Understood";
    case 454: return "Session Not Found";
    case 455: return "Method Not Valid in This State";
    case 459: return "Aggregate Operation Not Allowed";
    case 461: return "Unsupported Transport";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    case 505: return "RTSP Version Not Supported";
    default: return "Error";
    }
}

RTSPServer *RTSPServer::createNew(UsageEnvironment &env, Port ourPort, UserAuthenticationDatabase *authDatabase,
                                  unsigned reclamationSeconds)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) {
        env.setResultErrMsg("unable to create stream socket: ");
        return NULL;
    }
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = ourPort.num();
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(s, (struct sockaddr *)&a, sizeof a) != 0) {
        char msg[100];
        snprintf(msg, sizeof msg, "bind() error (port number: %u): %s", ntohs(ourPort.num()), strerror(errno));
        env.setResultMsg(msg);
        ::close(s);
        return NULL;
    }
    // Room for a burst of connections, so a flood of them does not make
    // normal clients wait for SYN retransmissions while the loop catches up.
    if (listen(s, 256) != 0) {
        env.setResultErrMsg("listen() failed: ");
        ::close(s);
        return NULL;
    }
    socklen_t len = sizeof a;
    getsockname(s, (struct sockaddr *)&a, &len);
    return new RTSPServer(env, s, Port(ntohs(a.sin_port)), authDatabase, reclamationSeconds);
}

RTSPServer::RTSPServer(UsageEnvironment &env, int ourSocket, Port ourPort, UserAuthenticationDatabase *authDatabase,
                       unsigned reclamationSeconds)
    : Medium(env), fServerSocket(ourSocket), fServerPort(ourPort), fAuthDB(authDatabase),
      fReclamationSeconds(reclamationSeconds)
{
    env.taskScheduler().turnOnBackgroundReadHandling(fServerSocket, incomingConnectionHandler, this);
}

RTSPServer::~RTSPServer()
{
    envir().taskScheduler().unscheduleDelayedTask(fResumeAcceptTask);
    envir().taskScheduler().turnOffBackgroundReadHandling(fServerSocket);
    ::close(fServerSocket);
    while (!fClientSessions.empty())
        deleteClientSession(fClientSessions.begin()->second);
    while (!fConnections.empty())
        closeConnection(fConnections.begin()->second);
    for (auto &s : fSessions)
        Medium::close(s.second);
    fSessions.clear();
}

Boolean RTSPServer::isRTSPServer() const { return True; }

void RTSPServer::addServerMediaSession(ServerMediaSession *serverMediaSession)
{
    if (serverMediaSession == NULL)
        return;
    auto it = fSessions.find(serverMediaSession->streamName());
    if (it != fSessions.end() && it->second != serverMediaSession)
        removeServerMediaSession(it->second);
    fSessions[serverMediaSession->streamName()] = serverMediaSession;
}

ServerMediaSession *RTSPServer::lookupServerMediaSession(char const *streamName) const
{
    auto it = fSessions.find(streamName ? streamName : "");
    return it == fSessions.end() ? NULL : it->second;
}

void RTSPServer::closeAllClientSessionsForServerMediaSession(ServerMediaSession *sms)
{
    for (auto it = fClientSessions.begin(); it != fClientSessions.end();) {
        RTSPClientSession *cs = it->second;
        ++it;
        if (cs->sms() == sms)
            deleteClientSession(cs);
    }
}

void RTSPServer::removeServerMediaSession(ServerMediaSession *sms)
{
    if (sms == NULL)
        return;
    closeAllClientSessionsForServerMediaSession(sms);
    auto it = fSessions.find(sms->streamName());
    if (it != fSessions.end() && it->second == sms)
        fSessions.erase(it);
    Medium::close(sms);
}

void RTSPServer::removeServerMediaSession(char const *streamName)
{
    removeServerMediaSession(lookupServerMediaSession(streamName));
}

UserAuthenticationDatabase *RTSPServer::setAuthenticationDatabase(UserAuthenticationDatabase *newDB)
{
    UserAuthenticationDatabase *old = fAuthDB;
    fAuthDB = newDB;
    return old;
}

unsigned RTSPServer::maxConnections() const
{
    return fMaxConnections > 0 ? fMaxConnections : descriptor_budget(kMaxConnections);
}

unsigned RTSPServer::maxClientSessions() const
{
    return fMaxConnections > 0 ? fMaxConnections : descriptor_budget(kMaxClientSessions);
}

void RTSPServer::setConnectionLimits(unsigned maxConnections, unsigned perAddress)
{
    fMaxConnections = maxConnections;
    fPerAddress = perAddress;
}

void RTSPServer::setDeadlines(int64_t requestHeadUs, int64_t writeUs)
{
    fRequestHeadUs = requestHeadUs;
    fWriteUs = writeUs;
}

void RTSPServer::setLoginHooks(LoginCheckFunc *check, LoginResultFunc *result, void *clientData)
{
    fLoginCheck = check;
    fLoginResult = result;
    fLoginClientData = clientData;
}

void RTSPServer::incomingConnectionHandler(void *clientData, int)
{
    ((RTSPServer *)clientData)->incomingConnectionHandler1();
}

void RTSPServer::resumeAccepting(void *clientData)
{
    RTSPServer *server = (RTSPServer *)clientData;
    server->fResumeAcceptTask = NULL;
    server->envir().taskScheduler().turnOnBackgroundReadHandling(server->fServerSocket, incomingConnectionHandler,
                                                                 server);
}

// Whether a new connection from peer is refused: over the limit for its
// address, or at the cap with no connection that may be evicted for it.
// Refusals and evictions are logged at most once a second, with how many
// there were.
bool RTSPServer::refuseConnection(struct sockaddr_in const &peer)
{
    bool overAddress = false;
    if (fPerAddress > 0) {
        auto it = fPerAddressCount.find(peer.sin_addr.s_addr);
        overAddress = it != fPerAddressCount.end() && it->second >= fPerAddress;
    }
    bool atCap = false;
    if (!overAddress && fConnections.size() >= maxConnections()) {
        RTSPClientConnection *victim = evictionCandidate();
        if (victim != NULL) {
            closeConnection(victim);
            fEvictedSinceLog++;
        } else {
            atCap = true;
        }
    }
    if (overAddress || atCap)
        fRefusedSinceLog++;
    int64_t now = live_monotonic_us();
    if ((fRefusedSinceLog > 0 || fEvictedSinceLog > 0) && now - fLastRefusalLogUs >= 1000000) {
        char addr[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr);
        char line[200];
        if (fEvictedSinceLog > 0) {
            snprintf(line, sizeof line,
                     "RTSP server: %u connection(s) without a playing session closed for new ones at the cap of "
                     "%u\n",
                     fEvictedSinceLog, maxConnections());
            envir() << line;
        }
        if (atCap)
            snprintf(line, sizeof line,
                     "RTSP server: %u connection(s) refused, %u connections open (the cap), all playing\n",
                     fRefusedSinceLog, (unsigned)fConnections.size());
        else
            snprintf(line, sizeof line, "RTSP server: %u connection(s) refused, %s holds %u (the limit per address)\n",
                     fRefusedSinceLog, addr, fPerAddress);
        if (fRefusedSinceLog > 0)
            envir() << line;
        fLastRefusalLogUs = now;
        fRefusedSinceLog = 0;
        fEvictedSinceLog = 0;
    }
    return overAddress || atCap;
}

// The connection a newcomer at the cap takes the place of: the oldest one
// that has not sent a whole request yet (it cannot hold a session), else,
// of those that neither made nor carry a session in play and are not
// inside their own handler (a nested pass of the loop), the one whose
// client has been quiet the longest.  Called for every connection accepted
// at the cap, so the usual case (a flood of silent connections) takes no
// walk over all of them.
RTSPServer::RTSPClientConnection *RTSPServer::evictionCandidate() const
{
    for (auto &f : fFresh)
        if (!f.second->busy())
            return f.second;
    std::vector<uint64_t> serials;
    std::vector<int> sockets;
    for (auto &c : fClientSessions)
        if (c.second->playing()) {
            serials.push_back(c.second->ownerSerial());
            c.second->addTcpSockets(&sockets);
        }
    std::sort(serials.begin(), serials.end());
    std::sort(sockets.begin(), sockets.end());
    RTSPClientConnection *best = NULL;
    for (auto &c : fConnections) {
        RTSPClientConnection *conn = c.second;
        if (conn->busy() || conn->answerPending() || (best != NULL && conn->lastActiveUs() >= best->lastActiveUs()))
            continue;
        if (std::binary_search(sockets.begin(), sockets.end(), c.first) ||
            std::binary_search(serials.begin(), serials.end(), conn->serial()))
            continue;
        best = conn;
    }
    return best;
}

void RTSPServer::incomingConnectionHandler1()
{
    for (int i = 0; i < 16; i++) {
        struct sockaddr_in peer;
        socklen_t len = sizeof peer;
        int s = accept4(fServerSocket, (struct sockaddr *)&peer, &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (s < 0) {
            // The pending connection stays queued in the kernel and is
            // taken once descriptors are free again.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                if (!fAcceptPaused) {
                    envir() << "RTSP server: accept() failed: " << strerror(errno)
                            << "; accepting paused until descriptors are free\n";
                    fAcceptPaused = true;
                }
                envir().taskScheduler().turnOffBackgroundReadHandling(fServerSocket);
                envir().taskScheduler().rescheduleDelayedTask(fResumeAcceptTask, kAcceptPauseUs, resumeAccepting,
                                                              this);
            }
            return;
        }
        if (fAcceptPaused) {
            envir() << "RTSP server: accepting again\n";
            fAcceptPaused = false;
        }
        if (peer.sin_family != AF_INET || refuseConnection(peer)) {
            ::close(s);
            continue;
        }
        fPerAddressCount[peer.sin_addr.s_addr]++;
        RTSPClientConnection *conn = new RTSPClientConnection(*this, s, peer, fNextConnectionSerial++);
        fConnections[s] = conn;
        fFresh[conn->serial()] = conn;
    }
}

void RTSPServer::closeConnection(RTSPClientConnection *conn)
{
    int s = conn->socketNum();
    // Sessions whose media run inside this connection die with it.
    for (auto it = fClientSessions.begin(); it != fClientSessions.end();) {
        RTSPClientSession *cs = it->second;
        ++it;
        if (cs->usesSocket(s))
            deleteClientSession(cs);
    }
    auto count = fPerAddressCount.find(conn->peerAddress().s_addr);
    if (count != fPerAddressCount.end() && --count->second == 0)
        fPerAddressCount.erase(count);
    fConnections.erase(s);
    fFresh.erase(conn->serial());
    delete conn;
}

void RTSPServer::deleteClientSession(RTSPClientSession *session)
{
    fClientSessions.erase(session->id());
    delete session;
}

RTSPServer::RTSPClientSession *RTSPServer::lookupClientSession(std::string const &id) const
{
    auto it = fClientSessions.find(id);
    return it == fClientSessions.end() ? NULL : it->second;
}

// Sessions made from one client address.
unsigned RTSPServer::sessionsOfAddress(struct in_addr a) const
{
    unsigned n = 0;
    for (auto &cs : fClientSessions)
        if (cs.second->ownerAddress().s_addr == a.s_addr)
            n++;
    return n;
}

// The subsessions key their clients by a 32-bit number; it is drawn from a
// counter, not from the session id, so no two living sessions share one.
unsigned RTSPServer::nextNumericSessionId()
{
    for (;;) {
        unsigned n = fNextNumericId++;
        if (n == 0)
            continue;
        bool used = false;
        for (auto &cs : fClientSessions)
            if (cs.second->numericId() == n) {
                used = true;
                break;
            }
        if (!used)
            return n;
    }
}
