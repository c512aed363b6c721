// Groupsock and the socket helpers.  Sockets are non-blocking: the event loop
// must never stall on a full send buffer or an empty receive queue.
#include "live/Groupsock.hh"
#include <sys/uio.h>
#include <sys/socket.h>
#include "live/GroupsockHelper.hh"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/ip.h>
#include <unistd.h>

int live_set_nonblocking(int sock)
{
    int fl = fcntl(sock, F_GETFL, 0);
    if (fl < 0 || fcntl(sock, F_SETFL, fl | O_NONBLOCK) < 0)
        return -1;
    // A failure to set close-on-exec is ignored; only the O_NONBLOCK result decides the return
    // value.
    fcntl(sock, F_SETFD, FD_CLOEXEC);
    return 0;
}

struct in_addr live_local_address(int sock)
{
    struct sockaddr_in a;
    socklen_t len = sizeof a;
    memset(&a, 0, sizeof a);
    // A failed lookup or a non-IPv4 socket gives 0.0.0.0.
    if (getsockname(sock, (struct sockaddr *)&a, &len) != 0 || a.sin_family != AF_INET)
        a.sin_addr.s_addr = 0;
    return a.sin_addr;
}

struct in_addr live_source_address_toward(struct in_addr dest)
{
    struct in_addr none;
    none.s_addr = 0;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return none;
    // A datagram socket's connect only asks the routing table; nothing is sent.
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr = dest;
    // The port only completes the address, since nothing is sent to it.
    a.sin_port = htons(9);
    struct in_addr r = none;
    if (connect(s, (struct sockaddr *)&a, sizeof a) == 0)
        r = live_local_address(s);
    close(s);
    return r;
}

// The IPv4 socket address of a destination.
static struct sockaddr_in sockaddr_of(struct in_addr addr, Port port)
{
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr = addr;
    // port.num() is already in network byte order, as the ntohs calls elsewhere in this file show,
    // so it is copied without conversion.
    a.sin_port = port.num();
    return a;
}

static struct in_addr v4_of(struct sockaddr_storage const &ss)
{
    struct in_addr a;
    a.s_addr = 0;
    if (ss.ss_family == AF_INET)
        a = ((struct sockaddr_in const *)&ss)->sin_addr;
    return a;
}

Groupsock::Groupsock(UsageEnvironment &env, struct in_addr const &groupAddr, Port port, u_int8_t ttl) : fEnv(env)
{
    setup(groupAddr, port, ttl);
}

Groupsock::Groupsock(UsageEnvironment &env, struct sockaddr_storage const &groupAddr, Port port, u_int8_t ttl)
    : fEnv(env)
{
    setup(v4_of(groupAddr), port, ttl);
}

void Groupsock::setup(struct in_addr const &groupAddr, Port port, u_int8_t ttl)
{
    fGroupAddr = groupAddr;
    fTTL = ttl;
    fPort = port;
    fSocket = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fSocket < 0) {
        // fSocket stays -1, and every later method that checks for this does nothing.
        fEnv.setResultErrMsg("unable to create datagram socket: ");
        return;
    }
    if (isMulticast()) {
        // Several receivers of one group share its port; a unicast port is
        // never shared, or two sessions would split each other's traffic.
        int one = 1;
        setsockopt(fSocket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = port.num();
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    // Binding to any local interface on the port lets the socket receive both unicast traffic and
    // traffic for a group it joins.
    if (bind(fSocket, (struct sockaddr *)&a, sizeof a) != 0) {
        char msg[80];
        snprintf(msg, sizeof msg, "bind() error (port number: %u): %s", ntohs(port.num()), strerror(errno));
        fEnv.setResultMsg(msg);
        close(fSocket);
        fSocket = -1;
        return;
    }
    // For port 0 the kernel picks a free port, and fPort records the number actually bound so that
    // port() reports it.
    if (port.num() == 0) {
        socklen_t len = sizeof a;
        if (getsockname(fSocket, (struct sockaddr *)&a, &len) == 0)
            fPort = Port(ntohs(a.sin_port));
    }
    // The multicast TTL is always set, but the unicast TTL only when nonzero, so a ttl of 0 keeps
    // the system's default unicast TTL.
    unsigned char t = ttl;
    setsockopt(fSocket, IPPROTO_IP, IP_MULTICAST_TTL, &t, sizeof t);
    int ittl = ttl;
    if (ittl > 0)
        setsockopt(fSocket, IPPROTO_IP, IP_TTL, &ittl, sizeof ittl);
    if (isMulticast())
        joinGroup(fGroupAddr, True);
    if (fGroupAddr.s_addr != 0)
        fDests.push_back(Destination{fGroupAddr, port, 0});
}

Groupsock::~Groupsock()
{
    if (fSocket >= 0) {
        // Background handling is dropped before the close so the scheduler holds no handler for a
        // closed socket.
        fEnv.taskScheduler().disableBackgroundHandling(fSocket);
        // The group is left only if the join succeeded.
        if (fJoined)
            joinGroup(fGroupAddr, False);
        close(fSocket);
    }
}

void Groupsock::joinGroup(struct in_addr const &group, Boolean join)
{
    struct ip_mreq m;
    m.imr_multiaddr = group;
    m.imr_interface.s_addr = htonl(INADDR_ANY);
    int r = setsockopt(fSocket, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &m, sizeof m);
    // A sender need not be a member: a host without a multicast route can
    // still send to the group, so a failed join is not fatal.
    fJoined = join && r == 0;
}

void Groupsock::changeDestinationParameters(struct in_addr const &newDestAddr, Port newDestPort, int newDestTTL)
{
    if (fSocket < 0)
        return;
    struct in_addr addr = newDestAddr.s_addr != 0 ? newDestAddr : fGroupAddr;
    if (addr.s_addr != fGroupAddr.s_addr) {
        // On an address change the old group is left, and the new address is joined only if it is
        // multicast.
        if (fJoined)
            joinGroup(fGroupAddr, False);
        fGroupAddr = addr;
        if (isMulticast())
            joinGroup(fGroupAddr, True);
    }
    // An out-of-range TTL such as -1 or 300 keeps the current one; only the multicast TTL is
    // updated, not IP_TTL.
    if (newDestTTL >= 0 && newDestTTL <= 255) {
        fTTL = (u_int8_t)newDestTTL;
        unsigned char t = fTTL;
        setsockopt(fSocket, IPPROTO_IP, IP_MULTICAST_TTL, &t, sizeof t);
    }
    // A port of 0 keeps destination 0's port, or the bound port when there are no destinations.
    Port port = newDestPort.num() != 0 ? newDestPort : destPort();
    // Only destination 0 changes, and any destinations added later are kept.
    if (fDests.empty())
        fDests.push_back(Destination{addr, port, 0});
    else {
        fDests[0].addr = addr;
        fDests[0].port = port;
    }
}

void Groupsock::changeDestinationParameters(struct sockaddr_storage const &newDestAddr, Port newDestPort,
                                            int newDestTTL)
{
    changeDestinationParameters(v4_of(newDestAddr), newDestPort, newDestTTL);
}

Port Groupsock::destPort() const
{
    return fDests.empty() ? fPort : fDests[0].port;
}

void Groupsock::addDestination(struct in_addr const &addr, Port const &port, unsigned sessionId)
{
    // A repeated address and port gets no second entry: the later session id takes over the
    // existing one, so removing the earlier session no longer removes it.
    for (auto &d : fDests)
        if (d.addr.s_addr == addr.s_addr && d.port.num() == port.num()) {
            d.sessionId = sessionId;
            return;
        }
    fDests.push_back(Destination{addr, port, sessionId});
}

void Groupsock::removeDestination(unsigned sessionId)
{
    for (size_t i = 0; i < fDests.size();) {
        // The index advances only when nothing was erased, because an erase shifts the next entry
        // into slot i.
        if (fDests[i].sessionId == sessionId)
            fDests.erase(fDests.begin() + (long)i);
        else
            i++;
    }
}

void Groupsock::removeAllDestinations()
{
    fDests.clear();
}

Boolean Groupsock::output(UsageEnvironment &env, unsigned char *buffer, unsigned bufferSize)
{
    if (fSocket < 0)
        return False;
    Boolean ok = True;
    // Each destination is tried even after another one fails; a short send counts as a failure.
    for (auto &d : fDests) {
        struct sockaddr_in a = sockaddr_of(d.addr, d.port);
        ssize_t n = sendto(fSocket, buffer, bufferSize, MSG_NOSIGNAL, (struct sockaddr *)&a, sizeof a);
        if (n != (ssize_t)bufferSize) {
            // A full socket buffer loses this datagram only; RTP copes.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                continue;
            env.setResultErrMsg("sendto() failed: ");
            ok = False;
        }
    }
    return ok;
}

Boolean Groupsock::outputPackets(UsageEnvironment &env, unsigned char const *buf, size_t const *ends, size_t count)
{
    if (fSocket < 0)
        return False;
    // Packets past kMaxBatch are not sent, and the return value does not show this.
    if (count > kMaxBatch)
        count = kMaxBatch;
    struct iovec iov[kMaxBatch];
    struct mmsghdr msgs[kMaxBatch];
    size_t start = 0;
    // Each packet starts where the previous one ended; for example, ends {100, 250, 300} gives
    // packets of 100, 150 and 50 bytes at offsets 0, 100 and 250.
    for (size_t i = 0; i < count; i++) {
        iov[i].iov_base = (void *)(buf + start);
        iov[i].iov_len = ends[i] - start;
        start = ends[i];
    }
    Boolean ok = True;
    for (auto &d : fDests) {
        struct sockaddr_in a = sockaddr_of(d.addr, d.port);
        // The headers are rebuilt for each destination because msg_name points at that
        // destination's address; the iovecs are shared.
        memset(msgs, 0, sizeof(struct mmsghdr) * count);
        for (size_t i = 0; i < count; i++) {
            msgs[i].msg_hdr.msg_name = &a;
            msgs[i].msg_hdr.msg_namelen = sizeof a;
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        size_t sent = 0;
        while (sent < count) {
            // sendmmsg may send fewer packets than asked, so the loop resumes at the first unsent
            // one.
            int n = sendmmsg(fSocket, msgs + sent, (unsigned)(count - sent), MSG_NOSIGNAL);
            if (n > 0) {
                sent += (size_t)n;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            // A full socket buffer loses the rest of these datagrams; RTP copes.
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                env.setResultErrMsg("sendmmsg() failed: ");
                ok = False;
            }
            // Any stop, including a return of 0, gives up on the rest of the packets for this
            // destination only; the next destination is still tried.
            break;
        }
    }
    return ok;
}

Boolean Groupsock::handleRead(unsigned char *buffer, unsigned bufferMaxSize, unsigned &bytesRead,
                              struct sockaddr_in &fromAddressAndPort)
{
    bytesRead = 0;
    if (fSocket < 0)
        return False;
    socklen_t len = sizeof fromAddressAndPort;
    ssize_t n = recvfrom(fSocket, buffer, bufferMaxSize, MSG_DONTWAIT, (struct sockaddr *)&fromAddressAndPort, &len);
    if (n < 0) {
        // These errors mean there is no datagram to deliver (ECONNREFUSED reports an earlier
        // send's rejection), so they return success with bytesRead 0.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNREFUSED)
            return True;
        fEnv.setResultErrMsg("recvfrom() error: ");
        return False;
    }
    // A datagram longer than bufferMaxSize is cut short by recvfrom, its excess is lost, and
    // bytesRead equals bufferMaxSize.
    bytesRead = (unsigned)n;
    return True;
}
