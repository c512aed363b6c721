// ServerMediaSession: track numbering and the session-level SDP (RFC 4566
// section 5; RFC 4570 for the source filter of an SSM session).
#include "live/ServerMediaSession.hh"
#include "live/RTPSink.hh"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

ServerMediaSession *ServerMediaSession::createNew(UsageEnvironment &env, char const *streamName, char const *info,
                                                  char const *description, Boolean isSSM, char const *miscSDPLines)
{
    return new ServerMediaSession(env, streamName, info, description, isSSM, miscSDPLines);
}

// SDP fields are one line each: a CR or LF in a name or description would
// let it inject lines of its own.
static std::string one_line(char const *s)
{
    // A NULL text becomes empty, and each CR or LF becomes a space, so "a\r\nb" comes back as "a
    // b", still one line and the same length.
    std::string r = s ? s : "";
    for (auto &c : r)
        if (c == '\r' || c == '\n')
            c = ' ';
    return r;
}

// A NULL info falls back to the stream name, and a NULL description to a fixed phrase; both then
// go through one_line like the name itself.
ServerMediaSession::ServerMediaSession(UsageEnvironment &env, char const *streamName, char const *info,
                                       char const *description, Boolean isSSM, char const *miscSDPLines)
    : Medium(env), fStreamName(one_line(streamName)), fInfo(one_line(info ? info : streamName)),
      fDescription(one_line(description ? description : "Session streamed")),
      fMiscSDPLines(miscSDPLines ? miscSDPLines : ""), fIsSSM(isSSM)
{
    // The creation time becomes the SDP origin's session id in generateSDPDescription.
    live_gettimeofday(&fCreationTime);
}

ServerMediaSession::~ServerMediaSession()
{
    for (auto *s : fSubsessions)
        Medium::close(s);
}

Boolean ServerMediaSession::isServerMediaSession() const { return True; }

Boolean ServerMediaSession::addSubsession(ServerMediaSubsession *subsession)
{
    // Refusing a subsession that already has a parent keeps its track number fixed; numbers start
    // at 1 in the order of adding, so the third one added is "track3".
    if (subsession == NULL || subsession->fParentSession != NULL)
        return False;
    subsession->fParentSession = this;
    subsession->fTrackNumber = (unsigned)fSubsessions.size() + 1;
    fSubsessions.push_back(subsession);
    return True;
}

void ServerMediaSession::noteTrackStarted(unsigned clientSessionId, struct timeval const *startTime)
{
    auto it = fJoins.find(clientSessionId);
    // An unknown id, or one with no track waiting, is ignored, so an extra or late start cannot
    // drive the count below zero.
    if (it == fJoins.end() || it->second.waiting == 0)
        return;
    // A NULL start (a track that gave up) keeps any time an earlier track stored; the followers
    // get the time of the last track that really started.
    if (startTime != NULL) {
        it->second.started = true;
        it->second.startTime = *startTime;
    }
    // With two tracks waiting, the first call takes the count from 2 to 1 and returns; the second
    // reaches 0 and goes on to call the followers.
    if (--it->second.waiting > 0)
        return;
    // Forgotten before the calls: a follower's start may reach us again.
    std::vector<std::pair<JoinFunc *, void *>> followers;
    followers.swap(it->second.followers);
    struct timeval t = it->second.startTime;
    bool started = it->second.started;
    fJoins.erase(it);
    for (auto const &f : followers)
        f.first(f.second, clientSessionId, started ? &t : NULL);
}

Boolean ServerMediaSession::tracksWaiting(unsigned clientSessionId) const
{
    auto it = fJoins.find(clientSessionId);
    return it != fJoins.end() && it->second.waiting > 0;
}

void ServerMediaSession::addFollower(unsigned clientSessionId, JoinFunc *join, void *trackState)
{
    // operator[] makes the entry when none exists, so followers may be added before any track
    // waits; they are called only after some track waits and then starts.
    fJoins[clientSessionId].followers.emplace_back(join, trackState);
}

void ServerMediaSession::removeFollower(unsigned clientSessionId, void *trackState)
{
    auto it = fJoins.find(clientSessionId);
    if (it == fJoins.end())
        return;
    auto &v = it->second.followers;
    for (size_t i = 0; i < v.size(); i++)
        if (v[i].second == trackState) {
            v.erase(v.begin() + (long)i);
            break;
        }
    // The entry goes once nothing waits and no follower is left, so ids of clients that have gone
    // do not pile up.
    if (it->second.waiting == 0 && v.empty())
        fJoins.erase(it);
}

ServerMediaSubsession *ServerMediaSession::lookupSubsessionByTrackId(char const *trackId) const
{
    for (auto *s : fSubsessions)
        if (strcmp(s->trackId(), trackId) == 0)
            return s;
    return NULL;
}

char *ServerMediaSession::generateSDPDescription(int)
{
    struct in_addr any;
    any.s_addr = 0;
    // The int overload ignores its argument and describes the session from address 0.0.0.0.
    return generateSDPDescription(any);
}

char *ServerMediaSession::generateSDPDescription(struct in_addr ourAddress)
{
    char addr[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &ourAddress, addr, sizeof addr);
    std::string sdp;
    char buf[512];
    // The session id is the seconds followed by six digits of microseconds: 1700 s and 42 us give
    // "1700000042".
    snprintf(buf, sizeof buf, "v=0\r\no=- %ld%06ld 1 IN IP4 %s\r\n", (long)fCreationTime.tv_sec,
             (long)fCreationTime.tv_usec, addr);
    sdp += buf;
    sdp += "s=" + fDescription + "\r\n";
    sdp += "i=" + fInfo + "\r\n";
    sdp += "t=0 0\r\n";
    sdp += "a=type:broadcast\r\n";
    sdp += "a=control:*\r\n";
    if (fIsSSM) {
        // RFC 4570: only packets from the address they leave from belong to
        // the session; a player filters the rest out.
        char source[INET_ADDRSTRLEN];
        struct in_addr from = ourAddress;
        // The first track that names a source address wins; with none, the filter names
        // ourAddress.
        for (auto *s : fSubsessions)
            if (s->sourceAddress(from))
                break;
        inet_ntop(AF_INET, &from, source, sizeof source);
        snprintf(buf, sizeof buf, "a=source-filter: incl IN IP4 * %s\r\na=rtcp-unicast: reflection\r\n", source);
        sdp += buf;
    }
    sdp += "a=range:npt=0-\r\n";
    sdp += fMiscSDPLines;
    for (auto *s : fSubsessions) {
        char const *lines = s->sdpLines();
        // One track without SDP lines fails the whole description, and the text built so far is
        // dropped.
        if (lines == NULL)
            return NULL;
        sdp += lines;
    }
    // Copied into a new[] buffer with its terminating NUL, for the caller to delete[].
    char *r = new char[sdp.size() + 1];
    memcpy(r, sdp.c_str(), sdp.size() + 1);
    return r;
}

ServerMediaSubsession::ServerMediaSubsession(UsageEnvironment &env) : Medium(env) {}
ServerMediaSubsession::~ServerMediaSubsession() {}

char const *ServerMediaSubsession::trackId()
{
    // Built on first use from the track number and then kept: a subsession not yet added to a
    // session has number 0 and gets "track0".
    if (fTrackId.empty()) {
        char buf[32];
        snprintf(buf, sizeof buf, "track%u", fTrackNumber);
        fTrackId = buf;
    }
    return fTrackId.c_str();
}

// By default a track names no fixed source, pausing does nothing, and deleting only clears the
// token.
Boolean ServerMediaSubsession::sourceAddress(struct in_addr &) { return False; }
void ServerMediaSubsession::pauseStream(unsigned, void *) {}
void ServerMediaSubsession::deleteStream(unsigned, void *&streamToken)
{
    streamToken = NULL;
}
