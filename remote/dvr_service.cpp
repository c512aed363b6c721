// The DVR command service on UDP (see dvr_service.h).
//
// One thread, dvrServiceThrFxn, owns the socket and answers the datagrams
// one at a time, as the serial link answers its frames; the command server
// runs one command at a time whichever link it came from.  A command that
// waits (a recording's file name, a menu to close) holds up the next
// datagram, not the process.  The thread also looks at the decoder's lock
// input a few times a second, so that the status word's video bit and its
// events follow the input even while the capture keeps delivering pictures.
#include "remote/dvr_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "platform/host.h"
#include "remote/dvr_client.h"
#include "remote/dvr_packet.h"
#include "remote/dvr_server.h"

namespace {

// How long the thread sleeps in poll: the lock input's sampling period and
// the longest a stop waits for it.
constexpr int kTickMs = 200;

struct Service {
    std::mutex mutex; // start and stop
    std::thread thread;
    std::atomic<bool> stop{false};
    int fd = -1;
    std::atomic<int> port{-1};
};
// Never destroyed: a process that exits without dvr_service_stop must not
// meet a joinable thread in a destructor (std::terminate).
Service &g_service = *new Service;

bool loopback(uint32_t addr) { return (addr >> 24) == 127; }

void dvrServiceThrFxn(int fd)
{
    log_printf("%s: answering on 127.0.0.1:%d\n", "dvr_service", g_service.port.load());
    while (!g_service.stop.load()) {
        struct pollfd p = {fd, POLLIN, 0};
        int n = poll(&p, 1, kTickMs);
        dvr_refresh_video_status();
        if (n <= 0 || !(p.revents & POLLIN))
            continue;
        // One byte more than a frame may hold: a longer datagram shows as
        // too long instead of being cut to a frame that looks whole.
        uint8_t in[DVR_FRAME_MAX + 1];
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t r = recvfrom(fd, in, sizeof in, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &fl);
        if (r < 0 || fl != sizeof from || from.sin_family != AF_INET)
            continue;
        uint8_t out[DVR_FRAME_MAX + 1];
        size_t len = dvr_service_answer(std::span<const uint8_t>(in, size_t(r)), ntohl(from.sin_addr.s_addr), out,
                                        sizeof out);
        if (len && sendto(fd, out, len, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), fl) < 0)
            log_printf("%s: reply to port %d: %s\n", "dvr_service", ntohs(from.sin_port), strerror(errno));
    }
    log_printf("%s: stopped\n", "dvr_service");
}

} // namespace

size_t dvr_service_answer(std::span<const uint8_t> datagram, uint32_t from, uint8_t *out, size_t cap)
{
    if (!loopback(from) || datagram.empty() || datagram.size() > DVR_FRAME_MAX)
        return 0;
    return dvr_answer_frame(datagram, out, cap);
}

int dvr_service_start(void)
{
    std::lock_guard<std::mutex> g(g_service.mutex);
    if (g_service.fd >= 0)
        return 0;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log_printf("%s: socket: %s\n", "dvr_service", strerror(errno));
        return -1;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(uint16_t(host_port(DVR_SERVICE_PORT)));
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        log_printf("%s: bind 127.0.0.1:%d: %s\n", "dvr_service", host_port(DVR_SERVICE_PORT), strerror(errno));
        close(fd);
        return -1;
    }
    g_service.fd = fd;
    g_service.port = host_port(DVR_SERVICE_PORT);
    g_service.stop = false;
    dvr_server_set_event_socket(fd);
    g_service.thread = std::thread(dvrServiceThrFxn, fd);
    return 0;
}

void dvr_service_stop(void)
{
    std::lock_guard<std::mutex> g(g_service.mutex);
    if (g_service.fd < 0)
        return;
    g_service.stop = true;
    g_service.thread.join();
    dvr_server_set_event_socket(-1);
    close(g_service.fd);
    g_service.fd = -1;
    g_service.port = -1;
}

int dvr_service_port(void) { return g_service.port.load(); }
