// The ARP table seam of the host layer (see host.h): the board asks its
// "eth0" with SIOCGARP; a PC may have no interface of that name, so the
// kernel's table of every interface (/proc/net/arp) answers then.
#include <arpa/inet.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/host.h"

namespace {

std::atomic<host_arp_fn> g_hook{nullptr};

// An entry of /proc/net/arp with the complete flag: 1, else 0.
int proc_arp(uint32_t addr_be, uint8_t mac[6])
{
    FILE *f = fopen("/proc/net/arp", "r");
    if (!f)
        return 0;
    char line[256], ip[64], hw[64];
    unsigned type, flags;
    int found = 0;
    if (fgets(line, sizeof line, f)) { // the column titles
        while (!found && fgets(line, sizeof line, f)) {
            struct in_addr a;
            if (sscanf(line, "%63s 0x%x 0x%x %63s", ip, &type, &flags, hw) != 4 || inet_pton(AF_INET, ip, &a) != 1 ||
                a.s_addr != addr_be || !(flags & ATF_COM))
                continue;
            unsigned m[6];
            if (sscanf(hw, "%x:%x:%x:%x:%x:%x", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]) == 6) {
                for (int i = 0; i < 6; i++)
                    mac[i] = uint8_t(m[i]);
                found = 1;
            }
        }
    }
    fclose(f);
    return found;
}

} // namespace

void host_set_arp_hook(host_arp_fn fn) { g_hook = fn; }

int host_arp_lookup(int sock, uint32_t addr_be, uint8_t mac[6])
{
    if (host_arp_fn fn = g_hook.load())
        return fn(addr_be, mac);
    if ((ntohl(addr_be) >> 24) == 127) {
        memset(mac, 0, 6);
        return 1;
    }
    struct arpreq req{};
    auto *pa = reinterpret_cast<struct sockaddr_in *>(&req.arp_pa);
    pa->sin_family = AF_INET;
    pa->sin_addr.s_addr = addr_be;
    req.arp_ha.sa_family = ARPHRD_ETHER;
    strncpy(req.arp_dev, "eth0", sizeof req.arp_dev - 1);
    if (ioctl(sock, SIOCGARP, &req) != 0) {
        if (errno == ENXIO)
            return 0; // no entry yet: the probe datagram asks for one
        if (errno == ENODEV)
            return proc_arp(addr_be, mac);
        return -1;
    }
    memcpy(mac, req.arp_ha.sa_data, 6);
    static const uint8_t zero[6] = {};
    return (req.arp_flags & ATF_COM) && memcmp(mac, zero, 6) != 0 ? 1 : 0;
}
