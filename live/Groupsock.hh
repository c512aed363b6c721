// Groupsock: one UDP socket with a list of destinations.  A socket made on a
// multicast group joins it and sends to it with the given TTL; a socket made
// on address 0.0.0.0 starts with no destination and is given one per client
// with addDestination.  Only IPv4.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <vector>
#include "live/NetAddress.hh"
#include "live/UsageEnvironment.hh"

class Groupsock {
public:
    // Binds the port (0: any free port).  On failure socketNum() is -1 and the
    // environment's result message says why.
    Groupsock(UsageEnvironment &env, struct in_addr const &groupAddr, Port port, u_int8_t ttl);
    Groupsock(UsageEnvironment &env, struct sockaddr_storage const &groupAddr, Port port, u_int8_t ttl);
    virtual ~Groupsock();

    // Moves the first destination: an address of 0 keeps the address, a port
    // of 0 keeps the port, a TTL of -1 (or any negative) keeps the TTL.  A
    // multicast socket leaves its old group and joins the new one.
    void changeDestinationParameters(struct in_addr const &newDestAddr, Port newDestPort, int newDestTTL);
    void changeDestinationParameters(struct sockaddr_storage const &newDestAddr, Port newDestPort, int newDestTTL);
    void addDestination(struct in_addr const &addr, Port const &port, unsigned sessionId);
    void removeDestination(unsigned sessionId);
    void removeAllDestinations();
    unsigned numDestinations() const { return (unsigned)fDests.size(); }

    struct in_addr const &groupAddress() const { return fGroupAddr; }
    Boolean isMulticast() const { return IN_MULTICAST(ntohl(fGroupAddr.s_addr)); }
    u_int8_t ttl() const { return fTTL; }
    int socketNum() const { return fSocket; }
    Port port() const { return fPort; }          // the bound (source) port
    Port destPort() const;                       // the first destination's port

    // Sends one datagram to every destination.  False when any send failed.
    Boolean output(UsageEnvironment &env, unsigned char *buffer, unsigned bufferSize);
    // Sends packets to every destination, one system call per destination:
    // packet i is bytes [ends[i-1], ends[i]) of buf (at most kMaxBatch).
    Boolean outputPackets(UsageEnvironment &env, unsigned char const *buf, size_t const *ends, size_t count);
    static constexpr size_t kMaxBatch = 64;
    // Reads one datagram (non-blocking).  False on error; bytesRead 0 when
    // there was nothing to read.
    Boolean handleRead(unsigned char *buffer, unsigned bufferMaxSize, unsigned &bytesRead,
                       struct sockaddr_in &fromAddressAndPort);

    UsageEnvironment &env() const { return fEnv; }

private:
    struct Destination {
        struct in_addr addr;
        Port port;
        unsigned sessionId;
    };
    void setup(struct in_addr const &groupAddr, Port port, u_int8_t ttl);
    void joinGroup(struct in_addr const &group, Boolean join);

    UsageEnvironment &fEnv;
    int fSocket = -1;
    struct in_addr fGroupAddr;
    Port fPort;
    u_int8_t fTTL;
    Boolean fJoined = False;
    std::vector<Destination> fDests;
};
