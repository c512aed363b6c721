// What the remote-control folder registers with the folders below it: the
// settings rows of the serial port.
#include "remote/connect.h"

#include <cstdint>
#include <iterator>

#include "core/params.h"
#include "core/serial_link.h"
#include "media/stream.h"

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

int remote_connect(void) { return param_register_rows(kRows, std::size(kRows)); }
