// RTSPServer: the listening socket, client connections, request dispatch
// and Digest authentication.  Per-session commands are in
// RTSPClientSession.cpp.
//
// A connection turns its read handler off while it handles a request: a
// handler may run the event loop again (a subsession learning its SDP line),
// and the same connection must not be entered twice.
#include "live/RTSPServerInternal.hh"
#include "live/GroupsockHelper.hh"
#include "live/RTPInterface.hh"
#include "live/RTPSink.hh"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

static const unsigned kMaxKeptInterleavedPayload = 2048;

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
    if (listen(s, 20) != 0) {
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

void RTSPServer::incomingConnectionHandler(void *clientData, int)
{
    ((RTSPServer *)clientData)->incomingConnectionHandler1();
}

unsigned RTSPServer::maxConnections() const { return descriptor_budget(kMaxConnections); }

unsigned RTSPServer::maxClientSessions() const { return descriptor_budget(kMaxClientSessions); }

void RTSPServer::resumeAccepting(void *clientData)
{
    RTSPServer *server = (RTSPServer *)clientData;
    server->fResumeAcceptTask = NULL;
    server->envir().taskScheduler().turnOnBackgroundReadHandling(server->fServerSocket, incomingConnectionHandler,
                                                                 server);
}

void RTSPServer::incomingConnectionHandler1()
{
    unsigned cap = maxConnections();
    for (int i = 0; i < 16; i++) {
        struct sockaddr_in peer;
        socklen_t len = sizeof peer;
        int s = accept4(fServerSocket, (struct sockaddr *)&peer, &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (s < 0) {
            // The pending connection stays queued in the kernel and is
            // taken once descriptors are free again.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                envir().taskScheduler().turnOffBackgroundReadHandling(fServerSocket);
                envir().taskScheduler().rescheduleDelayedTask(fResumeAcceptTask, kAcceptPauseUs, resumeAccepting,
                                                              this);
            }
            return;
        }
        if (fConnections.size() >= cap || peer.sin_family != AF_INET) {
            ::close(s);
            continue;
        }
        fConnections[s] = new RTSPClientConnection(*this, s, peer);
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
    fConnections.erase(s);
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

RTSPServer::RTSPClientConnection::RTSPClientConnection(RTSPServer &server, int sock, struct sockaddr_in const &peer)
    : fServer(server), fSocket(sock), fPeer(peer)
{
    fLocal = live_local_address(sock);
    fServer.envir().taskScheduler().turnOnBackgroundReadHandling(fSocket, incomingRequestHandler, this);
    noteActivity();
}

// A connection that says nothing for the reclamation time and made no
// session is closed, so idle connections cannot hold every slot.
void RTSPServer::RTSPClientConnection::noteActivity()
{
    if (fServer.fReclamationSeconds == 0)
        return;
    fServer.envir().taskScheduler().rescheduleDelayedTask(fIdleTask, (int64_t)fServer.fReclamationSeconds * 1000000,
                                                          idleTimeout, this);
}

void RTSPServer::RTSPClientConnection::idleTimeout(void *clientData)
{
    RTSPClientConnection *c = (RTSPClientConnection *)clientData;
    c->fIdleTask = NULL;
    bool owns = c->fBusy;
    for (auto &cs : c->fServer.fClientSessions)
        if (cs.second->ownerSocket() == c->fSocket)
            owns = true;
    if (owns)
        c->noteActivity();
    else
        c->fServer.closeConnection(c);
}

RTSPServer::RTSPClientConnection::~RTSPClientConnection()
{
    fServer.envir().taskScheduler().unscheduleDelayedTask(fIdleTask);
    fServer.envir().taskScheduler().disableBackgroundHandling(fSocket);
    live_stream_socket_closed(fSocket);
    ::close(fSocket);
}

void RTSPServer::RTSPClientConnection::incomingRequestHandler(void *clientData, int)
{
    RTSPClientConnection *c = (RTSPClientConnection *)clientData;
    TaskScheduler &ts = c->fServer.envir().taskScheduler();
    ts.turnOffBackgroundReadHandling(c->fSocket);
    c->fBusy = true;
    c->noteActivity();
    bool ok = c->readAndProcess();
    c->fBusy = false;
    if (!ok) {
        c->fServer.closeConnection(c);
        return;
    }
    ts.turnOnBackgroundReadHandling(c->fSocket, incomingRequestHandler, c);
}

bool RTSPServer::RTSPClientConnection::readAndProcess()
{
    uint8_t buf[4096];
    for (int i = 0; i < 16; i++) {
        ssize_t n = recv(fSocket, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0)
            return false;
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                break;
            return false;
        }
        fIn.insert(fIn.end(), buf, buf + n);
        if (!processBuffer())
            return false;
        if ((size_t)n < sizeof buf)
            break;
    }
    return !fFailed;
}

bool RTSPServer::RTSPClientConnection::processBuffer()
{
    size_t off = 0;
    bool ok = true;
    while (off < fIn.size()) {
        std::span<const uint8_t> rest(fIn.data() + off, fIn.size() - off);
        if (fSkip > 0) {
            size_t n = fSkip < rest.size() ? fSkip : rest.size();
            fSkip -= n;
            off += n;
            continue;
        }
        if (rest[0] == '$') {
            if (rest.size() < 4)
                break;
            size_t len = (size_t)rest[2] << 8 | rest[3];
            if (len > kMaxKeptInterleavedPayload) {
                // Nothing a client may send us is this big; drop it unread.
                fSkip = 4 + len;
                continue;
            }
            unsigned char channel;
            std::span<const uint8_t> payload;
            long n = live_parse_interleaved(rest, &channel, &payload);
            if (n <= 0)
                break;
            live_interleaved_deliver(fSocket, channel, payload);
            off += (size_t)n;
            continue;
        }
        if (rest[0] == '\r' || rest[0] == '\n') {
            off++;
            continue;
        }
        LiveRtspRequest req;
        int status;
        long n = live_parse_rtsp_request(rest, &req, &status);
        if (n == 0)
            break;
        if (n < 0) {
            LiveRtspResponse resp;
            resp.status = status;
            sendResponse(NULL, resp);
            ok = false;
            break;
        }
        off += (size_t)n;
        handleRequest(req);
        if (fFailed) {
            ok = false;
            break;
        }
    }
    fIn.erase(fIn.begin(), fIn.begin() + (long)off);
    return ok;
}

void RTSPServer::RTSPClientConnection::sendResponse(LiveRtspRequest const *req, LiveRtspResponse const &resp)
{
    char line[128];
    snprintf(line, sizeof line, "RTSP/1.0 %d %s\r\n", resp.status, live_rtsp_reason(resp.status));
    std::string out = line;
    if (req != NULL && !req->cseq.empty())
        out += "CSeq: " + req->cseq + "\r\n";
    struct timeval tv;
    live_gettimeofday(&tv);
    time_t t = tv.tv_sec;
    struct tm tm;
    gmtime_r(&t, &tm);
    char date[64];
    strftime(date, sizeof date, "Date: %a, %b %d %Y %H:%M:%S GMT\r\n", &tm);
    out += date;
    out += resp.headers;
    if (!resp.body.empty()) {
        snprintf(line, sizeof line, "Content-Length: %zu\r\n", resp.body.size());
        out += line;
    }
    out += "\r\n";
    out += resp.body;
    if (live_stream_flush(fSocket, 1000) != 0 || live_send_all(fSocket, out.data(), out.size(), 1000) != 0)
        fFailed = true;
}

static bool equal_ci_const_time(std::string const &a, std::string const &b)
{
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); i++)
        diff |= (unsigned char)(tolower((unsigned char)a[i]) ^ tolower((unsigned char)b[i]));
    return diff == 0;
}

static std::string quoted(std::string const &s)
{
    std::string r;
    for (char c : s) {
        if (c == '"' || c == '\\')
            r += '\\';
        r += c;
    }
    return r;
}

bool RTSPServer::RTSPClientConnection::authenticationOK(LiveRtspRequest const &req, LiveRtspResponse &resp)
{
    UserAuthenticationDatabase *db = fServer.fAuthDB;
    if (db == NULL)
        return true;
    int64_t now = live_monotonic_us();
    bool stale = false;
    LiveDigestParams p;
    const std::string *h = req.header("Authorization");
    if (h != NULL && live_parse_digest_authorization(*h, &p) == 0 && p.realm == db->realm()) {
        char const *password = db->lookupPassword(p.username.c_str());
        if (password != NULL) {
            std::string expected = live_digest_response(p.username, db->realm(), password, db->passwordsAreMD5(),
                                                        p.nonce, req.method, p.uri);
            if (equal_ci_const_time(expected, p.response)) {
                if (fServer.fNonces.check(p.nonce, now))
                    return true;
                // Right credentials on a nonce we no longer know: tell the
                // client to retry with the new one, without a password prompt.
                stale = true;
            }
        }
    }
    std::string nonce = fServer.fNonces.issue(now);
    resp.status = 401;
    resp.headers += "WWW-Authenticate: Digest realm=\"" + quoted(db->realm()) + "\", nonce=\"" + nonce + "\"";
    if (stale)
        resp.headers += ", stale=TRUE";
    resp.headers += "\r\n";
    return false;
}

void RTSPServer::RTSPClientConnection::handleOPTIONS(LiveRtspRequest const &, LiveRtspResponse &resp)
{
    resp.headers += "Public: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE, GET_PARAMETER, SET_PARAMETER\r\n";
}

void RTSPServer::RTSPClientConnection::handleDESCRIBE(LiveRtspRequest const &req, LiveRtspResponse &resp)
{
    std::string path;
    if (live_rtsp_url_path(req.url, &path) != 0) {
        resp.status = 400;
        return;
    }
    ServerMediaSession *sms = fServer.lookupServerMediaSession(path.c_str());
    if (sms == NULL) {
        resp.status = 404;
        return;
    }
    char *sdp = sms->generateSDPDescription(fLocal);
    if (sdp == NULL) {
        resp.status = 404;
        return;
    }
    std::string base = req.url;
    if (base.empty() || base.back() != '/')
        base += '/';
    resp.headers += "Content-Base: " + base + "\r\n";
    resp.headers += "Content-Type: application/sdp\r\n";
    resp.body = sdp;
    delete[] sdp;
}

// Finds the session and track a URL names: the whole path is a session
// name, or the part before the last '/' is and the rest is a track id.
static ServerMediaSession *resolve(RTSPServer &server, std::string const &path, std::string *trackId)
{
    trackId->clear();
    ServerMediaSession *sms = server.lookupServerMediaSession(path.c_str());
    if (sms != NULL)
        return sms;
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return NULL;
    *trackId = path.substr(slash + 1);
    return server.lookupServerMediaSession(path.substr(0, slash).c_str());
}

void RTSPServer::RTSPClientConnection::handleRequest(LiveRtspRequest const &req)
{
    LiveRtspResponse resp;
    std::string const &m = req.method;
    bool known = m == "OPTIONS" || m == "DESCRIBE" || m == "SETUP" || m == "PLAY" || m == "PAUSE" ||
                 m == "TEARDOWN" || m == "GET_PARAMETER" || m == "SET_PARAMETER";
    if (!known) {
        resp.status = 405;
        resp.headers += "Allow: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE, GET_PARAMETER, SET_PARAMETER\r\n";
        sendResponse(&req, resp);
        return;
    }
    if (m == "OPTIONS") {
        handleOPTIONS(req, resp);
        sendResponse(&req, resp);
        return;
    }
    if (!authenticationOK(req, resp)) {
        sendResponse(&req, resp);
        return;
    }
    if (m == "DESCRIBE") {
        handleDESCRIBE(req, resp);
        sendResponse(&req, resp);
        return;
    }

    std::string path, trackId;
    if (req.url != "*" && live_rtsp_url_path(req.url, &path) != 0) {
        resp.status = 400;
        sendResponse(&req, resp);
        return;
    }
    const std::string *sh = req.header("Session");
    std::string sessionId = sh ? live_rtsp_session_id(*sh) : std::string();
    RTSPClientSession *cs = sessionId.empty() ? NULL : fServer.lookupClientSession(sessionId);
    if (!sessionId.empty() && cs == NULL) {
        resp.status = 454;
        sendResponse(&req, resp);
        return;
    }

    if (m == "SETUP") {
        ServerMediaSession *sms = resolve(fServer, path, &trackId);
        if (sms == NULL) {
            resp.status = 404;
        } else if (cs != NULL && cs->sms() != sms) {
            resp.status = 459;
        } else {
            bool created = false;
            if (cs == NULL) {
                if (fServer.fClientSessions.size() >= fServer.maxClientSessions()) {
                    resp.status = 503;
                    sendResponse(&req, resp);
                    return;
                }
                std::string id;
                do {
                    char idbuf[16];
                    snprintf(idbuf, sizeof idbuf, "%08X", live_random32());
                    id = idbuf;
                } while (id == "00000000" || fServer.fClientSessions.count(id));
                cs = new RTSPClientSession(fServer, id, sms, fSocket);
                fServer.fClientSessions[id] = cs;
                created = true;
            }
            cs->handleSETUP(*this, req, trackId, resp);
            if (resp.status != 200 && created && cs->numTracks() == 0) {
                fServer.deleteClientSession(cs);
                cs = NULL;
            }
        }
        sendResponse(&req, resp);
        return;
    }

    if (cs == NULL) {
        // Keep-alives without a session are harmless; the rest need one.
        if (m == "GET_PARAMETER" || m == "SET_PARAMETER")
            resp.status = req.body.empty() ? 200 : 451;
        else
            resp.status = 454;
        sendResponse(&req, resp);
        return;
    }
    cs->noteLiveness();
    ServerMediaSubsession *sub = NULL;
    if (req.url != "*" && path != cs->sms()->streamName()) {
        ServerMediaSession *sms = resolve(fServer, path, &trackId);
        if (sms != cs->sms() || (sub = sms->lookupSubsessionByTrackId(trackId.c_str())) == NULL) {
            resp.status = 404;
            sendResponse(&req, resp);
            return;
        }
    }
    char sessionLine[96];
    if (fServer.fReclamationSeconds > 0)
        snprintf(sessionLine, sizeof sessionLine, "Session: %s;timeout=%u\r\n", cs->id().c_str(),
                 fServer.fReclamationSeconds);
    else
        snprintf(sessionLine, sizeof sessionLine, "Session: %s\r\n", cs->id().c_str());

    if (m == "PLAY") {
        cs->handlePLAY(*this, req, sub, resp);
        resp.headers = sessionLine + resp.headers;
        sendResponse(&req, resp);
    } else if (m == "PAUSE") {
        cs->handlePAUSE(sub, resp);
        resp.headers = sessionLine + resp.headers;
        sendResponse(&req, resp);
    } else if (m == "TEARDOWN") {
        bool gone = cs->handleTEARDOWN(sub);
        resp.headers = sessionLine;
        sendResponse(&req, resp);
        if (gone)
            fServer.deleteClientSession(cs);
    } else {
        // GET_PARAMETER answers keep-alives; no parameter is settable.
        if (m == "SET_PARAMETER" && !req.body.empty())
            resp.status = 451;
        resp.headers = sessionLine;
        sendResponse(&req, resp);
    }
}
