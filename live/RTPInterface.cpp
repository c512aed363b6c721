// RTPInterface: sending to UDP destinations and TCP stream sockets, and the
// process-wide table that routes incoming interleaved frames to the interface
// that reads them.  The table is guarded by a mutex only because tests run
// several event loops in one process; each loop uses it from its own thread.
#include "live/RTPInterface.hh"
#include "live/GroupsockHelper.hh"

#include <cstring>
#include <map>
#include <mutex>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <sys/uio.h>

namespace {
std::mutex g_lock;
// (socket, channel) -> interface that reads it.
std::map<std::pair<int, unsigned char>, RTPInterface *> g_readers;
// Stream sockets known to be closed or stuck: writes to them are dropped
// until the connection is gone, so a dead client cannot stall the loop.
std::set<int> g_dead;
}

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
    stopNetworkReading();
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
    fStreams.push_back(Stream{sockNum, streamChannelId});
    if (fReadHandler) {
        std::lock_guard<std::mutex> g(g_lock);
        g_readers[{sockNum, streamChannelId}] = this;
    }
}

void RTPInterface::removeStreamSocket(int sockNum, unsigned char streamChannelId)
{
    std::lock_guard<std::mutex> g(g_lock);
    for (size_t i = 0; i < fStreams.size();) {
        // Channel 0xFF removes every channel of that socket.
        if (fStreams[i].sock == sockNum && (streamChannelId == 0xFF || fStreams[i].channel == streamChannelId)) {
            auto it = g_readers.find({fStreams[i].sock, fStreams[i].channel});
            if (it != g_readers.end() && it->second == this)
                g_readers.erase(it);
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

Boolean RTPInterface::sendPacket(unsigned char *packet, unsigned packetSize)
{
    Boolean ok = False;
    Boolean any = False;
    if (fGS && fGS->numDestinations() > 0) {
        any = True;
        ok = fGS->output(envir(), packet, packetSize);
    }
    if (packetSize > 0xFFFF)
        return ok;
    for (auto &s : fStreams) {
        any = True;
        {
            std::lock_guard<std::mutex> g(g_lock);
            if (g_dead.count(s.sock))
                continue;
        }
        // A frame must go out whole or not at all: a half-written frame would
        // desynchronise the client's parser for good.  When the socket has no
        // room right now, the packet is dropped as UDP would drop it.
        struct pollfd pfd = {s.sock, POLLOUT, 0};
        if (poll(&pfd, 1, 0) != 1 || !(pfd.revents & POLLOUT))
            continue;
        unsigned char hdr[4] = {'$', s.channel, (unsigned char)(packetSize >> 8), (unsigned char)packetSize};
        struct iovec iov[2] = {{hdr, 4}, {packet, packetSize}};
        struct msghdr msg;
        memset(&msg, 0, sizeof msg);
        msg.msg_iov = iov;
        msg.msg_iovlen = 2;
        ssize_t n = sendmsg(s.sock, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0)
            n = 0;
        // The rest of a frame the socket took only in part must follow.
        int r = 0;
        if ((size_t)n < 4)
            r = live_send_all(s.sock, hdr + n, 4 - (size_t)n, 1000) ||
                live_send_all(s.sock, packet, packetSize, 1000);
        else if ((size_t)n < 4 + (size_t)packetSize)
            r = live_send_all(s.sock, packet + (n - 4), packetSize - (size_t)(n - 4), 1000);
        if (r == 0) {
            ok = True;
        } else {
            // Part of a frame may have gone out: the stream can no longer be
            // parsed by the client.  Shutting the socket down (without
            // closing it, which the connection's owner does) makes the RTSP
            // connection see its end and release its sessions.
            shutdown(s.sock, SHUT_RDWR);
            std::lock_guard<std::mutex> g(g_lock);
            g_dead.insert(s.sock);
        }
    }
    return any ? ok : True;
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

void live_stream_socket_closed(int sock)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_dead.erase(sock);
    for (auto it = g_readers.begin(); it != g_readers.end();) {
        if (it->first.first == sock)
            it = g_readers.erase(it);
        else
            ++it;
    }
}
