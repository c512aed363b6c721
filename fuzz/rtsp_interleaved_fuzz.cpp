// Fuzzes what arrives on an RTSP connection besides requests: interleaved
// frames ('$', channel, length, payload) split off the byte stream, and the
// RTCP compound packets they (and UDP datagrams) carry.
#include <cstddef>
#include <cstdint>
#include <span>

#include "live/RTCP.hh"
#include "live/RTPInterface.hh"

static void parse_rtcp(std::span<const uint8_t> pkt)
{
    size_t total = 0;
    int n = live_parse_rtcp(pkt, [&](LiveRtcpPacket const &p) {
        total += 4 + p.body.size();
        if (p.body.data() < pkt.data() || p.body.data() + p.body.size() > pkt.data() + pkt.size())
            __builtin_trap();
    });
    // A valid compound packet is tiled exactly by its packets.
    if (n >= 0 && total != pkt.size())
        __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::span<const uint8_t> all(data, size);
    parse_rtcp(all);
    std::span<const uint8_t> rest = all;
    while (!rest.empty()) {
        unsigned char channel;
        std::span<const uint8_t> payload;
        long n = live_parse_interleaved(rest, &channel, &payload);
        if (n < 0) {
            rest = rest.subspan(1);  // not a frame: the server would parse a request
            continue;
        }
        if (n == 0)
            break;
        if ((size_t)n > rest.size() || payload.size() + 4 != (size_t)n)
            __builtin_trap();
        parse_rtcp(payload);
        rest = rest.subspan((size_t)n);
    }
    return 0;
}
