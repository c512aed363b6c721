// What the remote-control folder registers with the folders below it: the
// settings rows of the serial port, and the events that the DVR status word
// follows (the capture's picture, the Wi-Fi access point, the menu's state),
// and the storage changes that make the DVR file list stale.
#include "remote/connect.h"

#include <cstdint>
#include <iterator>

#include "core/net_utils.h"
#include "core/params.h"
#include "core/serial_link.h"
#include "media/capture.h"
#include "media/stream.h"
#include "recording/storage_events.h"
#include "remote/dvr_packet.h"
#include "remote/dvr_server.h"
#include "ui/ui_state.h"

namespace {

int serial_status(char *b, size_t n, uint8_t *, int id)
{
    return stream_param_status(b, n, id, serial_get_status());
}

const ParamRowHandler kRows[] = {
    {.name = "Serial.Status", .format = serial_status, .parse = nullptr},
    {.name = "Serial.State", .format = nullptr, .parse = stream_param_run_state},
};

// The menu's state bits and the status word's bits they set.
constexpr struct {
    uint32_t ui, dvr;
} kUiBits[] = {
    {UI_ST_RECORDING, DVR_ST_RECORDING}, {UI_ST_REC_PAUSED, DVR_ST_REC_PAUSED},
    {UI_ST_PLAYING, DVR_ST_PLAYING},     {UI_ST_PLAY_PAUSED, DVR_ST_PLAY_PAUSED},
    {UI_ST_MENU, DVR_ST_MENU},           {UI_ST_SNAPSHOT, DVR_ST_SNAPSHOT},
    {UI_ST_KEYBOARD, DVR_ST_KEYBOARD},   {UI_ST_STORAGE, DVR_ST_STORAGE},
};

void ui_state_changed(uint32_t value, uint32_t mask, const char *label)
{
    uint32_t v = 0, m = 0;
    for (const auto &b : kUiBits) {
        if (mask & b.ui) {
            m |= b.dvr;
            if (value & b.ui)
                v |= b.dvr;
        }
    }
    if (m != 0)
        dvr_set_status_bits(v, m, label);
}

const StorageListenerOps kStorageListener = {
    .name = "dvr file list",
    .drive_event = nullptr,
    .files_changed = dvr_mark_file_list_dirty,
    .notice = nullptr,
};

} // namespace

int remote_connect(void)
{
    int rc = param_register_rows(kRows, std::size(kRows));
    // The status word follows the capture, the access point and the menu.
    if (capture_video_listen(set_video_status) != 0 || wifi_status_listen(set_wifi_status) != 0 ||
        ui_state_listen(ui_state_changed) != 0 || storage_listen(&kStorageListener) != 0)
        rc = -1;
    return rc;
}
