// The program's table of calls up the library order: every subsystem's
// function that a lower folder reaches (core/uplinks.h).
#include "app/startup.h"
#include "core/uplinks.h"
#include "media/connect.h"
#include "recording/connect.h"
#include "remote/connect.h"
#include "streaming/connect.h"
#include "ui/connect.h"
#include "web/connect.h"
#include "media/capture.h"
#include "media/output.h"
#include "media/stream.h"
#include "media/video.h"
#include "recording/filesys.h"
#include "recording/firmware.h"
#include "recording/record.h"
#include "remote/dvr_server.h"
#include "remote/serial.h"
#include "streaming/udp_sender.h"
#include "ui/keypad.h"
#include "ui/menu_overlay.h"
#include "ui/ui.h"
#include "video_overlay/overlay.h"
#include "web/httpd.h"

namespace {

// Designated initializers fill only the members named here; any other member of Uplinks is
// zero-initialized.
const Uplinks uplinks_table = {
    .ui_is_started = ui_is_started,
    .overlay_send_message = overlay_send_message,
};

} // namespace

void startup_register_uplinks(void)
{
    // Registering the table before the per-folder connect calls means it is already in place while
    // each of them runs.
    uplinks_register(&uplinks_table);
    media_connect();
    recording_connect();
    streaming_connect();
    web_connect();
    ui_connect();
    remote_connect();
}
