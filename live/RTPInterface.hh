// RTPInterface: where an RTP or RTCP packet goes.  Packets go to the
// groupsock's destinations and, for clients that asked for RTP over their
// RTSP connection, into that TCP connection as interleaved frames
// ('$', channel, 16-bit length, packet; RFC 2326 section 10.12).
//
// Incoming interleaved frames are cut out of the RTSP byte stream by the
// server's connection and handed over with live_interleaved_deliver to the
// interface registered for that (socket, channel).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <netinet/in.h>
#include <span>
#include <vector>
#include "live/Groupsock.hh"
#include "live/Media.hh"

// Splits one interleaved frame off the front of a TCP byte stream.
// Returns the bytes the frame takes (4 + payload length) with *channel and
// *payload set; 0 when more bytes are needed; -1 when the data does not
// start with '$' (an RTSP message).
long live_parse_interleaved(std::span<const uint8_t> data, unsigned char *channel,
                            std::span<const uint8_t> *payload);

struct LiveStreamSocket;

// A run of interleaved frames ('$', channel, length, packet) inside a
// sending interface's wire buffer.
struct LiveWireRange {
    std::shared_ptr<std::vector<uint8_t>> buf;
    size_t off;
    size_t len;
};

class RTPInterface {
public:
    RTPInterface(Medium *owner, Groupsock *gs);
    virtual ~RTPInterface();

    Groupsock *gs() const { return fGS; }
    void forgetOurGroupsock() { fGS = NULL; }

    void setStreamSocket(int sockNum, unsigned char streamChannelId);
    void addStreamSocket(int sockNum, unsigned char streamChannelId);
    void removeStreamSocket(int sockNum, unsigned char streamChannelId);
    void removeAllStreamSockets();
    unsigned numStreamSockets() const { return (unsigned)fStreams.size(); }

    // Sends to the groupsock and every stream socket.  False when nothing
    // could be sent anywhere.  The packets of one frame are gathered (up to
    // kGatherMax bytes) and written together when the packet with the
    // marker bit comes: one system call per client per frame, sendmmsg to
    // each of the groupsock's destinations, one write to each stream
    // socket; whatever is still gathered kUncorkUs later is written then.  On a socket that a video
    // interface also writes to, the whole packets of other interfaces
    // (audio, RTCP) wait for the next video write, or kHoldUs at most.
    Boolean sendPacket(unsigned char *packet, unsigned packetSize);
    // Sends packets to one receiver that is not among the destinations (a
    // start in the recent past): a UDP address and port, or (sock >= 0) a
    // channel of an interleaving connection, in one write.
    void sendPacketsTo(std::vector<std::span<const uint8_t>> const &packets, struct in_addr addr, Port port,
                       int sock, unsigned char channel);
    static constexpr int64_t kUncorkUs = 2000;
    static constexpr int64_t kHoldUs = 45000;
    static constexpr size_t kGatherMax = 64 * 1024;
    static constexpr size_t kGatherRanges = 64;
    static constexpr size_t kWireMax = 1024 * 1024;
    // A stream socket's output queue holds at most this much (one frame's
    // end and an answer fit many times over); a socket that takes no byte
    // for kStallUs while it has something to write is given up.
    static constexpr size_t kQueueMax = 256 * 1024;
    static constexpr int64_t kStallUs = 10000000;
    // Tests shorten the stall limit (process-wide).
    static void setStallLimit(int64_t us);

    // Calls handlerProc(owner, SOCKET_READABLE) whenever a packet arrives on
    // the groupsock or on one of the stream sockets; the owner then takes it
    // with handleRead.
    void startNetworkReading(TaskScheduler::BackgroundHandlerProc *handlerProc);
    void stopNetworkReading();
    Boolean handleRead(unsigned char *buffer, unsigned bufferMaxSize, unsigned &bytesRead,
                       struct sockaddr_in &fromAddress, int &tcpSocketNum, unsigned char &tcpStreamChannelId,
                       Boolean &packetReadWasIncomplete);

    UsageEnvironment &envir() const { return fOwner->envir(); }

private:
    friend void live_interleaved_deliver(int sock, unsigned char channel, std::span<const uint8_t> payload);
    struct Stream {
        int sock;
        unsigned char channel;
        std::shared_ptr<LiveStreamSocket> st;
    };

    Medium *fOwner;
    Groupsock *fGS;
    std::vector<Stream> fStreams;
    TaskScheduler::BackgroundHandlerProc *fReadHandler = nullptr;
    // One interleaved packet waiting for handleRead.
    std::vector<uint8_t> fTcpPacket;
    int fTcpPacketSock = -1;
    unsigned char fTcpPacketChannel = 0;
    Boolean fHaveTcpPacket = False;
    // Held data: the socket, its write count when held (a write since has
    // taken it along), and for whole packets held for a video write, when
    // to write them regardless.
    struct Held {
        std::shared_ptr<LiveStreamSocket> st;
        uint64_t writes;
        int64_t due;
    };
    // Sockets holding the gathered start of a frame, and the task that
    // writes it if its end does not follow.
    std::vector<Held> fCorked;
    TaskToken fUncorkTask = NULL;
    static void uncorkTask(void *clientData);
    void uncork(int sock);
    std::vector<Held> fHeld;
    TaskToken fHoldTask = NULL;
    // The current frame's packets for the groupsock's destinations, each
    // ending at fUdpEnds[i] in fUdpBuf.
    std::vector<unsigned char> fUdpBuf;
    std::vector<size_t> fUdpEnds;
    bool fMarksFrames = false;  // a packet with the marker bit was sent
    Boolean flushUdp();
    static void holdTask(void *clientData);
    // Each stream channel's wire buffer, and the packet being sent as
    // framed for each channel (made once, shared by every client).
    std::vector<std::pair<unsigned char, std::shared_ptr<std::vector<uint8_t>>>> fWire;
    std::vector<std::pair<unsigned char, LiveWireRange>> fWireThisPacket;
    // The packet as framed for the channel; valid until the next call.
    LiveWireRange const &wireFrame(unsigned char channel, unsigned char const *packet, unsigned packetSize);
    // 1 when the owner is a video sink, 0 when not, -1 not yet known.
    int fLead = -1;
    bool leadsWrites();
};

// Called by the RTSP connection for each interleaved frame it reads.
void live_interleaved_deliver(int sock, unsigned char channel, std::span<const uint8_t> payload);
// The output queue of a stream socket (an RTSP connection): the end of a
// media frame the socket took only in part, then RTSP answers, in order, so
// an answer never lands inside a frame.  Nothing here waits for the peer.
//
// Queues len bytes behind what the socket still has to write and writes
// what it takes now.  Returns the bytes still queued (0: all written), or -1
// when the socket is dead or the queue would pass RTPInterface::kQueueMax;
// the caller then closes the connection.
long live_stream_write(int sock, const void *data, size_t len);
// Writes what the socket takes of its queue now.  Returns the bytes still
// queued, or -1 when the socket is dead.
long live_stream_drain(int sock);
// Called when a TCP connection closes: no interface may write to it again.
void live_stream_socket_closed(int sock);
