// What the remote-control folder registers with the folders below it: the
// settings rows of the serial port, and the events that the DVR status word
// follows.
#include "remote/connect.h"

#include <cstdint>
#include <iterator>

#include "core/net_utils.h"
#include "core/params.h"
#include "core/serial_link.h"
#include "media/capture.h"
#include "media/stream.h"
#include "remote/dvr_server.h"

namespace {

int serial_status(char *b, size_t n, uint8_t *, int id)
{
    return stream_param_status(b, n, id, serial_get_status());
}

const ParamRowHandler kRows[] = {
    {.name = "Serial.Status", .format = serial_status, .parse = nullptr},
    {.name = "Serial.State", .format = nullptr, .parse = stream_param_run_state},
};

} // namespace

int remote_connect(void)
{
    int rc = param_register_rows(kRows, std::size(kRows));
    // The status word's video and Wi-Fi bits follow the capture and the
    // access point.
    if (capture_video_listen(set_video_status) != 0 || wifi_status_listen(set_wifi_status) != 0)
        rc = -1;
    return rc;
}
