// One RTSP client connection: reading and parsing requests, writing
// answers through the socket's output queue, Digest authentication, and
// dispatching to the client sessions (RTSPClientSession.cpp).
//
// Nothing here waits for the peer.  An answer the socket does not take at
// once stays queued; the connection then watches for room instead of for
// requests, so a client that pipelines requests and never reads costs one
// queued answer, and is closed when that answer is not out within the write
// deadline.  A request head must be complete within the head deadline of
// its first byte (a new connection's first request: of the accept), so
// silent and trickling connections give their slots back.
//
// One turn of a connection handles at most kMessagesPerTurn messages, and
// takes no new one once it has run kTurnUs; what else it has waiting (read or still in the socket) is taken in its next
// turn, which comes after the loop has served everyone else.  A client that
// pipelines a flood of requests thus costs the loop one short turn per
// pass, however much it sends, and never holds up another client's media.
//
// A connection drops its socket handler while it runs its own handler: a
// request may run the event loop again (a subsession learning its SDP
// line), and the same connection must not be entered twice.  Deadlines
// that pass meanwhile close it when its handler returns.
#include "live/RTSPServerInternal.hh"
#include "live/GroupsockHelper.hh"
#include "live/RTPInterface.hh"
#include "platform/bytes.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

static const unsigned kMaxKeptInterleavedPayload = 2048;
static const unsigned kMessagesPerTurn = 8;
static const int64_t kTurnUs = 2000;

RTSPServer::RTSPClientConnection::RTSPClientConnection(RTSPServer &server, int sock, struct sockaddr_in const &peer,
                                                       uint64_t serial)
    : fServer(server), fSocket(sock), fSerial(serial), fPeer(peer)
{
    fLocal = live_local_address(sock);
    noteActivity();
    updateHandling();
}

RTSPServer::RTSPClientConnection::~RTSPClientConnection()
{
    TaskScheduler &ts = fServer.envir().taskScheduler();
    ts.unscheduleDelayedTask(fIdleTask);
    ts.unscheduleDelayedTask(fHeadTask);
    ts.unscheduleDelayedTask(fWriteTask);
    ts.unscheduleDelayedTask(fNextTurnTask);
    ts.disableBackgroundHandling(fSocket);
    live_stream_socket_closed(fSocket);
    ::close(fSocket);
}

// A connection that says nothing for the reclamation time and made no
// session is closed, so idle connections cannot hold every slot.
void RTSPServer::RTSPClientConnection::noteActivity()
{
    fLastActiveUs = live_monotonic_us();
    if (fServer.fReclamationSeconds == 0)
        return;
    fServer.envir().taskScheduler().rescheduleDelayedTask(fIdleTask, (int64_t)fServer.fReclamationSeconds * 1000000,
                                                          idleTimeout, this);
}

void RTSPServer::RTSPClientConnection::noteWholeMessage()
{
    if (!fHadRequest) {
        fHadRequest = true;
        fServer.fFresh.erase(fSerial);
    }
}

void RTSPServer::RTSPClientConnection::idleTimeout(void *clientData)
{
    RTSPClientConnection *c = (RTSPClientConnection *)clientData;
    c->fIdleTask = NULL;
    bool owns = c->fBusy;
    for (auto &cs : c->fServer.fClientSessions)
        if (cs.second->ownerSerial() == c->fSerial)
            owns = true;
    if (owns)
        c->noteActivity();
    else
        c->fServer.closeConnection(c);
}

void RTSPServer::RTSPClientConnection::requestHeadTimeout(void *clientData)
{
    RTSPClientConnection *c = (RTSPClientConnection *)clientData;
    c->fHeadTask = NULL;
    c->closeOrDefer();
}

void RTSPServer::RTSPClientConnection::writeTimeout(void *clientData)
{
    RTSPClientConnection *c = (RTSPClientConnection *)clientData;
    c->fWriteTask = NULL;
    c->closeOrDefer();
}

void RTSPServer::RTSPClientConnection::nextTurn(void *clientData)
{
    RTSPClientConnection *c = (RTSPClientConnection *)clientData;
    c->fNextTurnTask = NULL;
    incomingRequestHandler(c, SOCKET_READABLE);
}

void RTSPServer::RTSPClientConnection::closeOrDefer()
{
    if (fBusy)
        fCloseSoon = true;
    else
        fServer.closeConnection(this);
}

void RTSPServer::RTSPClientConnection::updateHandling()
{
    TaskScheduler &ts = fServer.envir().taskScheduler();
    if (outputWaiting()) {
        ts.setBackgroundHandling(fSocket, SOCKET_WRITABLE, incomingRequestHandler, this);
        ts.unscheduleDelayedTask(fHeadTask);
        if (fWriteTask == NULL && fServer.fWriteUs > 0)
            fWriteTask = ts.scheduleDelayedTask(fServer.fWriteUs, writeTimeout, this);
        return;
    }
    ts.unscheduleDelayedTask(fWriteTask);
    if (fAnswerPending) {
        // Nothing is read until the answer is out; its own deadline
        // bounds the wait.
        ts.disableBackgroundHandling(fSocket);
        ts.unscheduleDelayedTask(fHeadTask);
        return;
    }
    if (fTurnLeft == 0) {
        // The turn ended with more perhaps waiting: the next one comes from
        // a task of the next pass, whether or not the socket has new bytes.
        ts.disableBackgroundHandling(fSocket);
        if (fNextTurnTask == NULL)
            fNextTurnTask = ts.scheduleDelayedTask(0, nextTurn, this);
        return;
    }
    ts.setBackgroundHandling(fSocket, SOCKET_READABLE, incomingRequestHandler, this);
    // Waiting for the rest of a message, or for a new connection's first:
    // the deadline runs from when the wait began and is not moved by
    // further bytes.
    bool partial = !fIn.empty() || fSkip > 0 || !fHadRequest;
    if (!partial)
        ts.unscheduleDelayedTask(fHeadTask);
    else if (fHeadTask == NULL && fServer.fRequestHeadUs > 0)
        fHeadTask = ts.scheduleDelayedTask(fServer.fRequestHeadUs, requestHeadTimeout, this);
}

void RTSPServer::RTSPClientConnection::incomingRequestHandler(void *clientData, int mask)
{
    RTSPClientConnection *c = (RTSPClientConnection *)clientData;
    c->fServer.envir().taskScheduler().disableBackgroundHandling(c->fSocket);
    c->fBusy = true;
    c->fTurnLeft = kMessagesPerTurn;
    c->fTurnStartUs = live_monotonic_us();
    bool ok = true;
    if (c->outputWaiting()) {
        c->fQueued = live_stream_drain(c->fSocket);
        ok = c->fQueued >= 0;
    }
    if (ok && !c->outputWaiting() && !c->fCloseWhenOut && !c->fAnswerPending) {
        // Requests read before the wait go first, then new bytes.
        if (!c->fIn.empty())
            ok = c->processBuffer();
        if (ok && !c->outputWaiting() && !c->fCloseWhenOut && !c->fAnswerPending && (mask & SOCKET_READABLE)) {
            c->noteActivity();
            ok = c->readAndProcess();
        }
    }
    c->fBusy = false;
    if (!ok || c->fFailed || c->fCloseSoon || (c->fCloseWhenOut && !c->outputWaiting())) {
        c->fServer.closeConnection(c);
        return;
    }
    c->updateHandling();
}

bool RTSPServer::RTSPClientConnection::readAndProcess()
{
    uint8_t buf[4096];
    for (int i = 0; i < 16 && fTurnLeft > 0 && !outputWaiting() && !fCloseWhenOut && !fAnswerPending; i++) {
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

// Takes whole messages off the front of the input until one is incomplete
// or an answer is left waiting for room.  False when the connection must
// close now.
bool RTSPServer::RTSPClientConnection::processBuffer()
{
    TaskScheduler &ts = fServer.envir().taskScheduler();
    size_t off = 0;
    while (off < fIn.size() && fTurnLeft > 0 && !outputWaiting() && !fCloseWhenOut && !fFailed &&
           !fAnswerPending) {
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
            size_t len = bytes_rb16(&rest[2]);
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
            fTurnLeft--;
            noteWholeMessage();
            ts.unscheduleDelayedTask(fHeadTask);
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
            // The stream cannot be followed past a bad request: answer it,
            // read no more, close once the answer is out.
            LiveRtspResponse resp;
            resp.status = status;
            sendResponse(NULL, resp);
            fCloseWhenOut = true;
            off = fIn.size();
            break;
        }
        off += (size_t)n;
        noteWholeMessage();
        ts.unscheduleDelayedTask(fHeadTask);
        fTurnLeft--;
        handleRequest(req);
        if (live_monotonic_us() - fTurnStartUs >= kTurnUs)
            fTurnLeft = 0;
    }
    fIn.erase(fIn.begin(), fIn.begin() + (long)off);
    return !fFailed;
}

void RTSPServer::RTSPClientConnection::sendResponse(LiveRtspRequest const *req, LiveRtspResponse const &resp)
{
    sendResponse(req != NULL ? req->cseq : std::string(), resp);
}

void RTSPServer::RTSPClientConnection::sendDeferredResponse(std::string const &cseq, LiveRtspResponse const &resp)
{
    fAnswerPending = false;
    sendResponse(cseq, resp);
    // Called from the media side (a sink about to send): the connection
    // goes on, or closes on a failed write, from a turn of its own.
    if (!fBusy && fNextTurnTask == NULL)
        fNextTurnTask = fServer.envir().taskScheduler().scheduleDelayedTask(0, nextTurn, this);
}

void RTSPServer::RTSPClientConnection::sendResponse(std::string const &cseq, LiveRtspResponse const &resp)
{
    char line[128];
    snprintf(line, sizeof line, "RTSP/1.0 %d %s\r\n", resp.status, live_rtsp_reason(resp.status));
    std::string out = line;
    if (!cseq.empty())
        out += "CSeq: " + cseq + "\r\n";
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
    fQueued = live_stream_write(fSocket, out.data(), out.size());
    if (fQueued < 0)
        fFailed = true;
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

// Digest without qop (RFC 2617 section 3.2.2): the response must be over
// this request's method and URL, with a nonce this server gave this address
// within the nonce lifetime.  A right response over an expired nonce gets a
// new one with stale=TRUE (the client retries without asking its user); a
// wrong one counts as a failed log-in.
bool RTSPServer::RTSPClientConnection::authenticationOK(LiveRtspRequest const &req, LiveRtspResponse &resp)
{
    fUser.clear();
    UserAuthenticationDatabase *db = fServer.fAuthDB;
    if (db == NULL)
        return true;
    int64_t now = live_monotonic_us();
    bool stale = false;
    DigestCredentials p;
    const std::string *h = req.header("Authorization");
    if (h != NULL && digest_credentials_parse(*h, LIVE_DIGEST_VALUE_MAX, &p) == 0 && p.realm == db->realm()) {
        if (fServer.fLoginCheck != NULL) {
            unsigned wait = fServer.fLoginCheck(fServer.fLoginClientData, peerAddress(), p.username.c_str());
            if (wait > 0) {
                resp.status = 503;
                resp.headers += "Retry-After: " + std::to_string(wait) + "\r\n";
                return false;
            }
        }
        char const *password = db->lookupPassword(p.username.c_str());
        bool right = false;
        if (password != NULL && live_digest_uri_matches(p.uri, req.url)) {
            std::string expected = live_digest_response(p.username, db->realm(), password, db->passwordsAreMD5(),
                                                        p.nonce, req.method, p.uri);
            right = digest_response_equal(expected, p.response);
        }
        if (right && fServer.fNonces.check(p.nonce, now, peerAddress().s_addr)) {
            if (fServer.fLoginResult != NULL)
                fServer.fLoginResult(fServer.fLoginClientData, peerAddress(), p.username.c_str(), True);
            fUser = p.username;
            return true;
        }
        if (right)
            stale = true;
        else if (fServer.fLoginResult != NULL)
            fServer.fLoginResult(fServer.fLoginClientData, peerAddress(), p.username.c_str(), False);
    }
    std::string nonce = fServer.fNonces.issue(now, peerAddress().s_addr);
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

// 64 random bits as 16 hex digits: a session id cannot be guessed, and
// would be of no use to another client if it were.
static bool new_session_id(std::string *id)
{
    uint64_t v = 0;
    if (getrandom(&v, sizeof v, 0) != (ssize_t)sizeof v || v == 0)
        return false;
    char buf[20];
    snprintf(buf, sizeof buf, "%016" PRIX64, v);
    *id = buf;
    return true;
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
    // A session another client made is answered as one that does not
    // exist, so ids cannot be probed either.
    const std::string *sh = req.header("Session");
    std::string sessionId = sh ? live_rtsp_session_id(*sh) : std::string();
    RTSPClientSession *cs = sessionId.empty() ? NULL : fServer.lookupClientSession(sessionId);
    if (cs != NULL && !cs->mayBeUsedBy(*this, fUser))
        cs = NULL;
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
                std::string id;
                if (fServer.fClientSessions.size() >= fServer.maxClientSessions() ||
                    (fServer.fPerAddress > 0 && fServer.sessionsOfAddress(peerAddress()) >= fServer.fPerAddress)) {
                    resp.status = 503;
                    sendResponse(&req, resp);
                    return;
                }
                do {
                    if (!new_session_id(&id)) {
                        resp.status = 500;
                        sendResponse(&req, resp);
                        return;
                    }
                } while (fServer.fClientSessions.count(id));
                cs = new RTSPClientSession(fServer, id, fServer.nextNumericSessionId(), sms, *this, fUser);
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
        if (cs->handlePLAY(*this, req, sub, sessionLine, resp))
            return;  // answered when the tracks' first packets are known
        if (resp.status != 200)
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
