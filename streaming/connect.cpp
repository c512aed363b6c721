// What network streaming registers with the folders below it: the settings
// rows of the UDP/TCP/multicast senders.
#include "streaming/connect.h"

#include <cstdint>
#include <iterator>

#include "core/params.h"
#include "media/stream.h"
#include "streaming/udp_sender.h"

namespace {

// A sender that stopped itself (its destination did not answer) keeps the
// reason in its text; one stopped from outside says "Stopped".
int udp_status(char *b, size_t n, uint8_t *, int id)
{
    const char *text = udp_get_status(id - 8);
    if (stream_get_state_by_id(id) != 1)
        return param_printf(b, n, "%s", text && *text ? text : "Stopped");
    return param_printf(b, n, "%s", text && *text ? text : "Streaming");
}

const ParamRowHandler kRows[] = {
    {.name = "UDP[0].Status", .format = udp_status, .parse = nullptr},
    {.name = "UDP[0].State", .format = nullptr, .parse = stream_param_run_state},
    {.name = "UDP[1].Status", .format = udp_status, .parse = nullptr},
    {.name = "UDP[1].State", .format = nullptr, .parse = stream_param_run_state},
};

} // namespace

int streaming_connect(void) { return param_register_rows(kRows, std::size(kRows)); }
