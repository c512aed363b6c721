// What recording and storage register with the folders below them: the
// settings rows of the recorder, the drives and the firmware update.
#include "recording/connect.h"

#include <cstdint>
#include <cstring>
#include <iterator>

#include "core/params.h"
#include "media/stream.h"
#include "recording/filesys.h"
#include "recording/firmware.h"
#include "recording/record.h"

namespace {

// The text is all that is used: it is terminated here whatever the getter
// wrote.
int text_of(char *b, size_t n, int (*getter)(char *, size_t))
{
    if (n == 0)
        return -1;
    b[0] = 0;
    getter(b, n);
    b[n - 1] = 0;
    return (int)std::strlen(b);
}

int recording_status(char *b, size_t n, uint8_t *, int) { return text_of(b, n, get_recording_status); }

int recording_storage(char *b, size_t n, uint8_t *, int) { return text_of(b, n, get_recording_storage); }

int firmware_status(char *b, size_t n, uint8_t *, int)
{
    const char *status = firmware_get_status();
    return param_printf(b, n, "%s", status ? status : "");
}

const char *custom_clear(const char *, size_t, uint8_t *, int)
{
    customzip_clear();
    return nullptr;
}

const ParamRowHandler kRows[] = {
    {.name = "Recording.Status", .format = recording_status, .parse = nullptr},
    {.name = "Recording.State", .format = nullptr, .parse = stream_param_run_state},
    {.name = "Recording.Storage", .format = recording_storage, .parse = nullptr},
    {.name = "FirmwareStatus", .format = firmware_status, .parse = nullptr},
    {.name = "CustomClear", .format = nullptr, .parse = custom_clear},
};

} // namespace

int recording_connect(void) { return param_register_rows(kRows, std::size(kRows)); }
