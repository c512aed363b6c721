// Port: a UDP or TCP port number kept in network byte order, as the socket
// calls want it; num() returns it in that order.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include "live/Boolean.hh"

class Port {
public:
    Port(portNumBits num = 0) : fPortNum(htons(num)) {}  // host byte order in
    portNumBits num() const { return fPortNum; }         // network byte order out

private:
    portNumBits fPortNum;
};
