// A small stand-in for the DVR command service: each request datagram is
// decoded and answered by a handler (by default the device's own command
// server), with switches for the faults a client must survive: no answer,
// a 3-byte datagram first, a wrong type byte.
//
// Ports: the service binds a port of its own (the system picks it), unless
// it stands for the service at its fixed port for clients with a device id;
// then dvr_test_claim_offset() first takes a --port-offset whose service and
// client ports no other test holds (the tests' port registry) and sets it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/host.h"
#include "remote/dvr_client.h"
#include "remote/dvr_packet.h"
#include "remote/dvr_server.h"
#include "tests/support/test_ports.h"

// Sets host_options.port_offset to an offset whose service port and the
// client ports of device ids 1..devices are held by this process (the
// tests' port registry).  Once per process; returns it, or -1.
inline int dvr_test_claim_offset(int devices = 3)
{
    static int offset = [devices] {
        int first = test_claim_port(2 + 2 * devices);
        return first < 0 ? -1 : first - DVR_SERVICE_PORT;
    }();
    host_options.port_offset = offset;
    return offset;
}

class FakeDvrService {
public:
    // handler(request at its command byte, reply started): fills the reply.
    using Handler = std::function<void(DvrPacket *req, DvrPacket *rep)>;
    std::atomic<bool> silent{false};
    std::atomic<bool> short_first{false};
    std::atomic<bool> wrong_type{false};
    std::atomic<int> requests{0};
    std::mutex mutex;
    std::vector<uint8_t> commands; // command codes seen

    // port 0: any free port; fixed: the service's own port of the claimed
    // offset (dvr_test_claim_offset).
    enum Port { ANY, FIXED };
    explicit FakeDvrService(Handler h = {}, Port which = ANY) : handler_(std::move(h))
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        bool claimed = which == ANY || dvr_test_claim_offset() > 0;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(which == FIXED ? uint16_t(host_port(DVR_SERVICE_PORT)) : 0);
        ok_ = claimed && bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
        socklen_t len = sizeof sa;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~FakeDvrService()
    {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    bool ok() const { return ok_; }
    int port() const { return port_; }

private:
    void run()
    {
        while (!stop_) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            uint8_t buf[512];
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
            if (n <= 0)
                continue; // the clients' announcements
            DvrPacket req, rep;
            if (dvr_packet_receive(&req, std::span<const uint8_t>(buf, size_t(n))) != 0)
                continue;
            dvr_get_u8(&req);
            {
                std::lock_guard<std::mutex> g(mutex);
                commands.push_back(req.data[1]);
            }
            requests++;
            if (silent)
                continue;
            dvr_packet_reply(&rep);
            if (handler_)
                handler_(&req, &rep);
            else
                dvr_dispatch_command(&req, &rep);
            if (wrong_type)
                rep.data[0] = 0x80;
            dvr_packet_checksum(&rep);
            uint8_t out[300];
            size_t len = dvr_packet_frame(&rep, out, sizeof out);
            if (short_first)
                sendto(fd_, "\x02\x40\x00", 3, 0, reinterpret_cast<sockaddr *>(&from), fl);
            sendto(fd_, out, len, 0, reinterpret_cast<sockaddr *>(&from), fl);
        }
    }
    Handler handler_;
    int fd_ = -1;
    int port_ = 0;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
