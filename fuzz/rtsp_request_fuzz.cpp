// Fuzzes the RTSP request parser as a connection feeds it: requests one
// after another from a byte stream, then the Transport, URL and Session
// parsers over whatever headers a request carried.
#include <cstddef>
#include <cstdint>
#include <span>

#include "live/RTSPCommon.hh"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::span<const uint8_t> rest(data, size);
    for (int i = 0; i < 64 && !rest.empty(); i++) {
        LiveRtspRequest req;
        int status = 0;
        long n = live_parse_rtsp_request(rest, &req, &status);
        if (n <= 0)
            break;
        if ((size_t)n > rest.size())
            __builtin_trap();  // a parser may never claim bytes it was not given
        std::string path;
        live_rtsp_url_path(req.url, &path);
        if (const std::string *t = req.header("Transport")) {
            LiveRtspTransport tr;
            if (live_parse_transport(*t, &tr) == 0 && !tr.tcp && !tr.multicast && !tr.haveClientPorts)
                __builtin_trap();  // UDP unicast is only accepted with client ports
        }
        if (const std::string *s = req.header("Session"))
            live_rtsp_session_id(*s);
        rest = rest.subspan((size_t)n);
    }
    return 0;
}
