// RTPInterface: sending to UDP destinations and TCP stream sockets, and the
// process-wide tables that route incoming interleaved frames to the
// interface that reads them and keep each stream socket's write state.  The
// tables are guarded by a mutex only because tests run several event loops
// in one process; each loop uses them from its own thread.
#include "live/RTPInterface.hh"
#include "live/GroupsockHelper.hh"
#include "live/RTPSink.hh"
#include "live/SendLanes.hh"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unordered_map>
#include <sys/socket.h>
#include <sys/uio.h>

// What is known of each stream socket written to.  Kept per socket, not per
// interface, because the video and audio tracks of one client share it; the
// interfaces writing to a socket hold it, so a closed connection's state
// stays dead for them even when its number is reused.
struct LiveStreamSocket {
    int sock = -1;
    // Closed or failed: writes are dropped until the connection is gone.
    bool dead = false;
    // TCP_NODELAY set: a frame leaves in one write, so Nagle would only
    // delay the small packets (audio) behind it until an ACK.
    bool nodelay = false;
    // Some interface has the gathered start of a frame in its corked list.
    bool corked = false;
    // Bytes the socket has not taken yet, written before anything else:
    // the end of a frame it took only in part (at most one frame), then
    // the RTSP answers queued behind it.  Never waited for: a full socket
    // drops whole media packets, so a slow client cannot stall the others,
    // and its connection stops reading requests until its answers are out.
    std::vector<uint8_t> out;
    size_t outHead = 0;
    // When the socket began refusing every byte (0: it takes what it is
    // given).  A socket that takes nothing for RTPInterface::kStallUs is
    // given up, so a client that never reads cannot hold its session.
    int64_t stallStart = 0;
    // Interleaved packets gathered until the end of their frame, to leave
    // in one write (a syscall per packet per client is most of the cost
    // of serving many clients): ranges of the sending interfaces' wire
    // buffers, which every client of a track shares, so a packet is copied
    // once for all clients and stays in cache for their writes.  ends[i]
    // is where packet i stops in the gathered bytes.  Shared by the tracks
    // of one client, so their order is kept.
    std::vector<LiveWireRange> pending;
    size_t pendingBytes = 0;
    std::vector<size_t> ends;
    // Video interfaces writing to this socket.  While there is one, the
    // other tracks' packets (audio, RTCP) wait in pending for the next
    // video write instead of costing a write of their own; see sendPacket.
    int leads = 0;
    // Writes made: a held packet whose socket was written since is out.
    uint64_t writes = 0;
    // Its write is begun in a WriteBatch that has not run yet.
    bool inBatch = false;
    // The write count at which some interface last set a hold deadline:
    // one deadline per socket covers everything held until the next write.
    uint64_t holdMark = UINT64_MAX;
};

namespace {
std::mutex g_lock;
std::atomic<int64_t> g_stallUs{RTPInterface::kStallUs};
// (socket, channel) -> interface that reads it.
std::map<std::pair<int, unsigned char>, RTPInterface *> g_readers;
// Open stream sockets by number.
std::unordered_map<int, std::shared_ptr<LiveStreamSocket>> g_socks;

// The state of an open socket, made on first use (g_lock held).
std::shared_ptr<LiveStreamSocket> socket_state(int sock)
{
    std::shared_ptr<LiveStreamSocket> &st = g_socks[sock];
    if (!st) {
        st = std::make_shared<LiveStreamSocket>();
        st->sock = sock;
    }
    return st;
}

void mark_dead(LiveStreamSocket &st)
{
    // Shutting the socket down (without closing it, which the connection's
    // owner does) makes the RTSP connection see its end and release its
    // sessions.
    shutdown(st.sock, SHUT_RDWR);
    st.dead = true;
    st.out.clear();
    st.outHead = 0;
}

size_t queued(LiveStreamSocket const &st) { return st.out.size() - st.outHead; }

// Advances the socket's queue past what it took.
void out_taken(LiveStreamSocket &st, size_t took)
{
    st.outHead += took;
    if (st.outHead == st.out.size()) {
        st.out.clear();
        st.outHead = 0;
    } else if (st.outHead >= 65536) {
        st.out.erase(st.out.begin(), st.out.begin() + (long)st.outHead);
        st.outHead = 0;
    }
}

// Sends what the socket takes of its queue.  Returns the bytes sent, or -1
// when the socket failed (it is then dead).
ssize_t flush_out(LiveStreamSocket &st)
{
    ssize_t took = 0;
    while (st.outHead < st.out.size()) {
        ssize_t n = send(st.sock, st.out.data() + st.outHead, st.out.size() - st.outHead,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            out_taken(st, (size_t)n);
            took += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            mark_dead(st);
            return -1;
        }
        break;
    }
    return took;
}

// After a write attempt that had bytes to write: took is what the socket
// accepted, all whether it accepted everything.  A socket that accepts
// nothing for kStallUs is dead to us.
void note_write(LiveStreamSocket &st, size_t took, bool all)
{
    if (st.dead)
        return;
    if (all || took > 0) {
        st.stallStart = 0;
        return;
    }
    int64_t now = live_monotonic_us();
    if (st.stallStart == 0)
        st.stallStart = now;
    else if (now - st.stallStart > g_stallUs.load(std::memory_order_relaxed))
        mark_dead(st);
}

// A write of a socket's gathered packets, in three steps so that the
// system calls of many sockets can be shared out to the send lanes
// (SendLanes.hh): write_begin and write_finish run on the event loop's
// thread with g_lock held; write_exec runs wherever the batch puts it and
// changes nothing but its job, reading the socket's queue and gathered
// ranges, which nobody changes until the batch is finished.
//
// Whole packets the socket has no room for are dropped, as UDP would drop
// them; the end of the one it took in part is kept for the next write.
struct WriteJob {
    LiveStreamSocket *st;
    size_t outTook = 0;     // bytes of the socket's queue it took
    bool outFailed = false; // the socket failed while its queue was written
    bool tried = false;     // sendmsg of the gathered bytes was made
    ssize_t sent = 0;       // what it took of them (-1: failed, errno in err)
    int err = 0;
};

// Whether the socket has gathered bytes to write; counts the write.
bool write_begin(LiveStreamSocket &st)
{
    st.corked = false;
    if (st.pending.empty())
        return false;
    st.writes++;
    if (!st.dead && !st.nodelay) {
        int one = 1;
        setsockopt(st.sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        st.nodelay = true;
    }
    return true;
}

void write_exec(WriteJob &j)
{
    LiveStreamSocket const &st = *j.st;
    if (st.dead)
        return;
    // What the socket owes from before (the end of a frame it took in
    // part, answers) goes first; the gathered packets only behind all of it.
    size_t at = st.outHead;
    while (at < st.out.size()) {
        ssize_t n = send(st.sock, st.out.data() + at, st.out.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            at += (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            j.outFailed = true;
        break;
    }
    j.outTook = at - st.outHead;
    if (j.outFailed || at < st.out.size())
        return;
    // Contiguous ranges of one buffer are one piece already; sendPacket
    // writes before a socket gathers more than kGatherRanges.
    struct iovec iov[RTPInterface::kGatherRanges];
    size_t niov = 0;
    for (const LiveWireRange &r : st.pending) {
        if (niov == RTPInterface::kGatherRanges)
            break;
        iov[niov].iov_base = r.buf->data() + r.off;
        iov[niov].iov_len = r.len;
        niov++;
    }
    struct msghdr msg = {};
    msg.msg_iov = iov;
    msg.msg_iovlen = niov;
    ssize_t n;
    do
        n = sendmsg(st.sock, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    j.tried = true;
    j.sent = n;
    j.err = n < 0 ? errno : 0;
}

void write_finish(WriteJob const &j)
{
    LiveStreamSocket &st = *j.st;
    size_t took = 0;
    bool all = false;
    if (!st.dead) {
        out_taken(st, j.outTook);
        took = j.outTook;
        if (j.outFailed)
            mark_dead(st);
    }
    if (!st.dead && j.tried) {
        if (j.sent > 0)
            took += (size_t)j.sent;
        if (j.sent < 0) {
            if (j.err != EAGAIN && j.err != EWOULDBLOCK)
                mark_dead(st);
        } else if ((size_t)j.sent == st.pendingBytes) {
            all = true;
        } else {
            size_t n = (size_t)j.sent;
            auto end = std::upper_bound(st.ends.begin(), st.ends.end(), n);
            size_t start = end == st.ends.begin() ? 0 : *(end - 1);
            if (end != st.ends.end() && start != n) {
                // Keep bytes [n, *end) of the gathered stream.
                size_t at = 0, from = n, to = *end;
                for (const LiveWireRange &r : st.pending) {
                    size_t lo = std::max(at, from), hi = std::min(at + r.len, to);
                    if (lo < hi) {
                        const uint8_t *p = r.buf->data() + r.off + (lo - at);
                        st.out.insert(st.out.end(), p, p + (hi - lo));
                    }
                    at += r.len;
                    if (at >= to)
                        break;
                }
            }
        }
    }
    note_write(st, took, all);
    st.pending.clear();
    st.pendingBytes = 0;
    st.ends.clear();
}

// Writes the gathered packets of one socket now (g_lock held).
void write_pending(LiveStreamSocket &st)
{
    if (!write_begin(st))
        return;
    WriteJob j{&st};
    write_exec(j);
    write_finish(j);
}

// The writes of one pass over many sockets (g_lock held): each begun when
// added, their system calls made together, on the send lanes when there
// are many, then finished in the order they were added.  A socket added a
// second time (two channels of one connection) has its first write made
// before the second is begun.
class WriteBatch {
public:
    void add(LiveStreamSocket &st)
    {
        if (st.inBatch)
            run();
        if (!write_begin(st))
            return;
        st.inBatch = true;
        fJobs.push_back(WriteJob{&st});
    }
    void run()
    {
        if (fJobs.empty())
            return;
        live_send_lanes_run(fJobs.size(), exec, this);
        for (WriteJob const &j : fJobs) {
            j.st->inBatch = false;
            write_finish(j);
        }
        fJobs.clear();
    }
    ~WriteBatch() { run(); }

private:
    static void exec(void *ctx, size_t i) { write_exec(((WriteBatch *)ctx)->fJobs[i]); }
    std::vector<WriteJob> fJobs;
};
}

void RTPInterface::setStallLimit(int64_t us) { g_stallUs.store(us); }

long live_parse_interleaved(std::span<const uint8_t> data, unsigned char *channel, std::span<const uint8_t> *payload)
{
    if (data.empty())
        return 0;
    if (data[0] != '$')
        return -1;
    if (data.size() < 4)
        return 0;
    size_t len = ((size_t)data[2] << 8) | data[3];
    if (data.size() < 4 + len)
        return 0;
    *channel = data[1];
    *payload = data.subspan(4, len);
    return (long)(4 + len);
}

RTPInterface::RTPInterface(Medium *owner, Groupsock *gs) : fOwner(owner), fGS(gs) {}

RTPInterface::~RTPInterface()
{
    // What is gathered for UDP is dropped: the groupsock may be gone.
    stopNetworkReading();
    envir().taskScheduler().unscheduleDelayedTask(fUncorkTask);
    envir().taskScheduler().unscheduleDelayedTask(fHoldTask);
    // Removing a socket writes what this interface gathered or held on it.
    removeAllStreamSockets();
}

bool RTPInterface::leadsWrites()
{
    // Decided on first use: the owner is fully built by the time it gets
    // a stream socket.
    if (fLead < 0) {
        fLead = 0;
        if (fOwner && fOwner->isSink() && static_cast<MediaSink *>(fOwner)->isRTPSink() &&
            strcmp(static_cast<RTPSink *>(fOwner)->sdpMediaType(), "video") == 0)
            fLead = 1;
    }
    return fLead == 1;
}

void RTPInterface::uncork(int sock)
{
    // Pushed now: the socket may be closed and its number reused before
    // the tasks run.
    std::lock_guard<std::mutex> g(g_lock);
    std::shared_ptr<LiveStreamSocket> st;
    auto ours = [&](Held const &h) {
        if (h.st->sock != sock)
            return false;
        st = h.st;
        return true;
    };
    std::erase_if(fCorked, ours);
    std::erase_if(fHeld, ours);
    if (st)
        write_pending(*st);
}

void RTPInterface::holdTask(void *clientData)
{
    // Writes what is still held kHoldUs after it was gathered (the video
    // stalled or ended); held packets a video write took along are done.
    RTPInterface *ri = (RTPInterface *)clientData;
    ri->fHoldTask = NULL;
    int64_t now = live_monotonic_us();
    int64_t next = -1;
    std::vector<Held> keep;
    {
        std::lock_guard<std::mutex> g(g_lock);
        WriteBatch batch;
        for (Held &h : ri->fHeld) {
            if (h.st->writes != h.writes)
                continue;
            if (h.due <= now) {
                batch.add(*h.st);
                continue;
            }
            if (next < 0 || h.due < next)
                next = h.due;
            keep.push_back(h);
        }
        batch.run();
    }
    ri->fHeld.swap(keep);
    if (next >= 0)
        ri->fHoldTask = ri->envir().taskScheduler().scheduleDelayedTask(next - now, holdTask, ri);
}

void RTPInterface::uncorkTask(void *clientData)
{
    RTPInterface *ri = (RTPInterface *)clientData;
    ri->fUncorkTask = NULL;
    ri->flushUdp();
    // A frame whose end was written since (the usual case) is done; only
    // a start still waiting for its end goes now.
    std::lock_guard<std::mutex> g(g_lock);
    WriteBatch batch;
    for (Held &h : ri->fCorked)
        if (h.st->writes == h.writes)
            batch.add(*h.st);
    batch.run();
    ri->fCorked.clear();
}

void RTPInterface::setStreamSocket(int sockNum, unsigned char streamChannelId)
{
    removeAllStreamSockets();
    addStreamSocket(sockNum, streamChannelId);
}

void RTPInterface::addStreamSocket(int sockNum, unsigned char streamChannelId)
{
    if (sockNum < 0)
        return;
    for (auto &s : fStreams)
        if (s.sock == sockNum && s.channel == streamChannelId)
            return;
    bool lead = leadsWrites();
    std::lock_guard<std::mutex> g(g_lock);
    std::shared_ptr<LiveStreamSocket> st = socket_state(sockNum);
    fStreams.push_back(Stream{sockNum, streamChannelId, st});
    if (fReadHandler)
        g_readers[{sockNum, streamChannelId}] = this;
    if (lead)
        st->leads++;
}

void RTPInterface::removeStreamSocket(int sockNum, unsigned char streamChannelId)
{
    uncork(sockNum);
    std::lock_guard<std::mutex> g(g_lock);
    for (size_t i = 0; i < fStreams.size();) {
        // Channel 0xFF removes every channel of that socket.
        if (fStreams[i].sock == sockNum && (streamChannelId == 0xFF || fStreams[i].channel == streamChannelId)) {
            auto it = g_readers.find({fStreams[i].sock, fStreams[i].channel});
            if (it != g_readers.end() && it->second == this)
                g_readers.erase(it);
            if (fLead == 1 && fStreams[i].st->leads > 0)
                fStreams[i].st->leads--;
            fStreams.erase(fStreams.begin() + (long)i);
        } else {
            i++;
        }
    }
}

void RTPInterface::removeAllStreamSockets()
{
    while (!fStreams.empty())
        removeStreamSocket(fStreams[0].sock, 0xFF);
}

LiveWireRange const &RTPInterface::wireFrame(unsigned char channel, unsigned char const *packet,
                                             unsigned packetSize)
{
    // Once per channel per packet, whatever the number of clients.
    for (auto &w : fWireThisPacket)
        if (w.first == channel)
            return w.second;
    std::shared_ptr<std::vector<uint8_t>> *buf = nullptr;
    for (auto &w : fWire)
        if (w.first == channel)
            buf = &w.second;
    if (buf == nullptr) {
        fWire.emplace_back(channel, std::make_shared<std::vector<uint8_t>>());
        buf = &fWire.back().second;
    }
    // Reused from its start once no client holds a range of it (every
    // client wrote the last frame): it stays in cache.  A buffer some
    // client still holds is appended to, ranges being offsets; one that
    // grew large is left to its holders.
    if (buf->use_count() == 1)
        (*buf)->clear();
    else if ((*buf)->size() > kWireMax)
        *buf = std::make_shared<std::vector<uint8_t>>();
    std::vector<uint8_t> &v = **buf;
    LiveWireRange r{*buf, v.size(), 4 + (size_t)packetSize};
    unsigned char hdr[4] = {'$', channel, (unsigned char)(packetSize >> 8), (unsigned char)packetSize};
    v.insert(v.end(), hdr, hdr + 4);
    v.insert(v.end(), packet, packet + packetSize);
    fWireThisPacket.emplace_back(channel, r);
    return fWireThisPacket.back().second;
}

Boolean RTPInterface::flushUdp()
{
    if (fUdpEnds.empty())
        return True;
    Boolean ok = True;
    if (fGS && fGS->numDestinations() > 0)
        ok = fGS->outputPackets(envir(), fUdpBuf.data(), fUdpEnds.data(), fUdpEnds.size());
    fUdpBuf.clear();
    fUdpEnds.clear();
    return ok;
}

Boolean RTPInterface::sendPacket(unsigned char *packet, unsigned packetSize)
{
    Boolean ok = False;
    Boolean any = False;
    // RTP version 2 without the marker bit: more of the same frame
    // follows.  RTCP packet types all have the bit's position set.
    bool more = packetSize >= 12 && (packet[0] >> 6) == 2 && !(packet[1] & 0x80);
    if (fGS && fGS->numDestinations() > 0) {
        any = True;
        ok = True;
        // Only a video stream that marks the ends of its frames is gathered
        // (a transport stream has no marks; a sound packet is one frame).
        if (packetSize >= 12 && (packet[0] >> 6) == 2 && (packet[1] & 0x80))
            fMarksFrames = true;
        fUdpBuf.insert(fUdpBuf.end(), packet, packet + packetSize);
        fUdpEnds.push_back(fUdpBuf.size());
        if (!more || !fMarksFrames || !leadsWrites() || fUdpEnds.size() >= Groupsock::kMaxBatch ||
            fUdpBuf.size() >= kGatherMax)
            ok = flushUdp();
        else if (fUncorkTask == NULL)
            fUncorkTask = envir().taskScheduler().scheduleDelayedTask(kUncorkUs, uncorkTask, this);
    } else if (!fUdpEnds.empty()) {
        flushUdp();  // the destinations went: nothing to send them
    }
    if (fStreams.empty())
        return any ? ok : True;
    if (packetSize > 0xFFFF)
        return ok;  // no interleaved frame can carry it
    bool lead = leadsWrites();
    int64_t now = 0;
    fWireThisPacket.clear();
    std::lock_guard<std::mutex> g(g_lock);
    WriteBatch batch;
    auto full = [packetSize](LiveStreamSocket const &st) {
        return st.pendingBytes + 4 + packetSize > kGatherMax || st.pending.size() >= kGatherRanges;
    };
    // Gathers the packet on one socket, and writes, corks or holds it.
    auto gather = [&](Stream &s) {
        LiveStreamSocket &st = *s.st;
        LiveWireRange const &r = wireFrame(s.channel, packet, packetSize);
        if (!st.pending.empty() && st.pending.back().buf == r.buf &&
            st.pending.back().off + st.pending.back().len == r.off)
            st.pending.back().len += r.len;  // the next packet of the same frame
        else
            st.pending.push_back(r);
        st.pendingBytes += 4 + packetSize;
        st.ends.push_back(st.pendingBytes);
        if (!more && !lead && st.leads > 0) {
            // A whole audio or RTCP packet on a socket that also carries
            // video: it leaves with the next video write (at most a frame
            // period away), halving the writes per client.  Players line
            // audio up with video anyway, so it arrives in time.
            if (st.holdMark != st.writes) {
                if (now == 0)
                    now = live_monotonic_us();
                st.holdMark = st.writes;
                fHeld.push_back(Held{s.st, st.writes, now + kHoldUs});
            }
        } else if (!more) {
            batch.add(st);
        } else if (!st.corked) {
            st.corked = true;
            fCorked.push_back(Held{s.st, st.writes, 0});
        }
    };
    // Sockets this packet would take past what one write gathers write
    // what they hold first (every client at once, in a large key frame),
    // in the same batch as the others' ends of frames; the packet is
    // gathered on them after it.
    std::vector<Stream *> after;
    auto settle = [&] {
        batch.run();
        for (Stream *s : after)
            if (!s->st->dead)
                gather(*s);
        after.clear();
    };
    for (auto &s : fStreams) {
        LiveStreamSocket &st = *s.st;
        if (st.dead)
            continue;
        ok = True;
        while (st.inBatch)
            settle(); // a second channel of the same connection
        if (full(st)) {
            batch.add(st);
            after.push_back(&s);
            continue;
        }
        gather(s);
    }
    settle();
    batch.run();
    if (!fCorked.empty() && fUncorkTask == NULL)
        fUncorkTask = envir().taskScheduler().scheduleDelayedTask(kUncorkUs, uncorkTask, this);
    if (!fHeld.empty() && fHoldTask == NULL)
        fHoldTask = envir().taskScheduler().scheduleDelayedTask(kHoldUs, holdTask, this);
    return ok;
}

void RTPInterface::sendPacketsTo(std::vector<std::span<const uint8_t>> const &packets, struct in_addr addr,
                                 Port port, int sock, unsigned char channel)
{
    if (sock < 0) {
        // What is gathered goes to the destinations now, before the new
        // receiver is one: it has those packets from these.
        flushUdp();
        if (fGS == NULL || fGS->socketNum() < 0)
            return;
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr = addr;
        a.sin_port = port.num();
        for (auto const &p : packets)
            sendto(fGS->socketNum(), p.data(), p.size(), MSG_NOSIGNAL | MSG_DONTWAIT, (struct sockaddr *)&a, sizeof a);
        return;
    }
    auto buf = std::make_shared<std::vector<uint8_t>>();
    std::vector<size_t> ends;
    for (auto const &p : packets) {
        if (p.size() > 0xFFFF)
            continue;
        unsigned char hdr[4] = {'$', channel, (unsigned char)(p.size() >> 8), (unsigned char)p.size()};
        buf->insert(buf->end(), hdr, hdr + 4);
        buf->insert(buf->end(), p.begin(), p.end());
        ends.push_back(buf->size());
    }
    if (buf->empty())
        return;
    std::lock_guard<std::mutex> g(g_lock);
    std::shared_ptr<LiveStreamSocket> st = socket_state(sock);
    if (st->dead)
        return;
    // Behind what the socket gathered already, which keeps its order.
    size_t base = st->pendingBytes;
    st->pending.push_back(LiveWireRange{buf, 0, buf->size()});
    st->pendingBytes += buf->size();
    for (size_t e : ends)
        st->ends.push_back(base + e);
    write_pending(*st);
}

void RTPInterface::startNetworkReading(TaskScheduler::BackgroundHandlerProc *handlerProc)
{
    fReadHandler = handlerProc;
    if (fGS && fGS->socketNum() >= 0)
        envir().taskScheduler().turnOnBackgroundReadHandling(fGS->socketNum(), handlerProc, fOwner);
    std::lock_guard<std::mutex> g(g_lock);
    for (auto &s : fStreams)
        g_readers[{s.sock, s.channel}] = this;
}

void RTPInterface::stopNetworkReading()
{
    if (fGS && fGS->socketNum() >= 0 && fReadHandler)
        envir().taskScheduler().turnOffBackgroundReadHandling(fGS->socketNum());
    fReadHandler = nullptr;
    std::lock_guard<std::mutex> g(g_lock);
    for (auto it = g_readers.begin(); it != g_readers.end();) {
        if (it->second == this)
            it = g_readers.erase(it);
        else
            ++it;
    }
}

Boolean RTPInterface::handleRead(unsigned char *buffer, unsigned bufferMaxSize, unsigned &bytesRead,
                                 struct sockaddr_in &fromAddress, int &tcpSocketNum,
                                 unsigned char &tcpStreamChannelId, Boolean &packetReadWasIncomplete)
{
    packetReadWasIncomplete = False;
    bytesRead = 0;
    if (fHaveTcpPacket) {
        fHaveTcpPacket = False;
        size_t n = fTcpPacket.size() < bufferMaxSize ? fTcpPacket.size() : bufferMaxSize;
        memcpy(buffer, fTcpPacket.data(), n);
        bytesRead = (unsigned)n;
        tcpSocketNum = fTcpPacketSock;
        tcpStreamChannelId = fTcpPacketChannel;
        memset(&fromAddress, 0, sizeof fromAddress);
        return True;
    }
    tcpSocketNum = -1;
    if (!fGS)
        return False;
    return fGS->handleRead(buffer, bufferMaxSize, bytesRead, fromAddress);
}

void live_interleaved_deliver(int sock, unsigned char channel, std::span<const uint8_t> payload)
{
    RTPInterface *ri;
    {
        std::lock_guard<std::mutex> g(g_lock);
        auto it = g_readers.find({sock, channel});
        if (it == g_readers.end())
            return;
        ri = it->second;
    }
    if (!ri->fReadHandler)
        return;
    ri->fTcpPacket.assign(payload.begin(), payload.end());
    ri->fTcpPacketSock = sock;
    ri->fTcpPacketChannel = channel;
    ri->fHaveTcpPacket = True;
    ri->fReadHandler(ri->fOwner, SOCKET_READABLE);
    ri->fHaveTcpPacket = False;
}

long live_stream_write(int sock, const void *data, size_t len)
{
    std::lock_guard<std::mutex> g(g_lock);
    std::shared_ptr<LiveStreamSocket> st = socket_state(sock);
    if (st->dead)
        return -1;
    if (queued(*st) + len > RTPInterface::kQueueMax) {
        mark_dead(*st);
        return -1;
    }
    const uint8_t *p = (const uint8_t *)data;
    st->out.insert(st->out.end(), p, p + len);
    ssize_t took = flush_out(*st);
    if (took < 0)
        return -1;
    note_write(*st, (size_t)took, queued(*st) == 0);
    return st->dead ? -1 : (long)queued(*st);
}

long live_stream_drain(int sock)
{
    std::lock_guard<std::mutex> g(g_lock);
    auto it = g_socks.find(sock);
    if (it == g_socks.end())
        return 0;
    LiveStreamSocket &st = *it->second;
    if (st.dead)
        return -1;
    if (queued(st) == 0)
        return 0;
    ssize_t took = flush_out(st);
    if (took < 0)
        return -1;
    note_write(st, (size_t)took, queued(st) == 0);
    return st.dead ? -1 : (long)queued(st);
}

void live_stream_socket_closed(int sock)
{
    std::lock_guard<std::mutex> g(g_lock);
    auto st = g_socks.find(sock);
    if (st != g_socks.end()) {
        // Interfaces still holding it drop their writes from now on.
        st->second->dead = true;
        st->second->out.clear();
        st->second->outHead = 0;
        st->second->pending.clear();
        st->second->pendingBytes = 0;
        st->second->ends.clear();
        g_socks.erase(st);
    }
    for (auto it = g_readers.begin(); it != g_readers.end();) {
        if (it->first.first == sock)
            it = g_readers.erase(it);
        else
            ++it;
    }
}
