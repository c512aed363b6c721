// apply_params: commit the live settings to flash and act on the restarts
// that the changes marked in the RestartMask.
//
// The mask is taken and cleared under its mutex and the restarts run after
// it is released: a worker being restarted may itself set a setting (and so
// mark a bit) without waiting on this thread.  Called by the menus, the web
// interface, the configuration upload and the DVR commands.

#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "core/param_internal.h"
#include "core/param_links.h"
#include "core/params.h"
#include "core/quit.h"
#include "core/users.h"
#include "media/stream_mode.h"
#include "media/video.h"

namespace {
std::mutex address_lock;
char current_address[16];
} // namespace

const char *param_current_address(void)
{
    static thread_local char copy[16];
    std::lock_guard<std::mutex> g(address_lock);
    std::memcpy(copy, current_address, sizeof copy);
    return copy;
}

void apply_params(void)
{
    ParamBlock *p = get_params();
    int r = param_save_request();
    if (r < 0)
        log_printf("save_param_block returned %d\n", r);

    uint32_t mask = restart_mask_take();
    auto bit = [mask](int b) { return (mask >> b) & 1u; };

    for (int i = 1; i <= 14; i++) {
        if (!bit(i))
            continue;
        log_printf("i=%d\n", i);
        if (i == 1 || i == 2)
            check_h264_mpeg4_conflict(p, i - 1);
        stream_restart(i);
    }
    // Settings without a restart bit (bit rate, GOP, frame rate, size, JPEG
    // quality, ...) reach the running encoders here; each compares and
    // follows what changed before its next picture.  After the restarts, so
    // that an encoder being restarted reads the new settings once.
    video_request_settings(0);
    video_request_settings(1);
    if (bit(RESTART_NETWORK)) {
        std::thread([p] { init_network(p); }).detach();
        int mode = p->NetworkMode;
        if (mode == 1 || mode == 2) {
            const uint8_t *a = p->Net[mode - 1].Addr;
            std::lock_guard<std::mutex> g(address_lock);
            std::snprintf(current_address, sizeof current_address, "%d.%d.%d.%d", a[0], a[1],
                          a[2], a[3]);
        }
    }
    if (bit(RESTART_OSD_VIDEO0))
        overlay_set_osd(0, &p->Video[0].OSD);
    if (bit(RESTART_OSD_VIDEO1))
        overlay_set_osd(1, &p->Video[1].OSD);
    if (bit(RESTART_OSD_DISPLAY))
        overlay_set_osd(2, &p->Display.OSD);
    if (bit(RESTART_DISPLAY_MODE))
        apply_display_settings();
    if (bit(RESTART_USERS)) {
        check_user_permissions();
        *quit_event_byte() = 1;
    }
    if (bit(RESTART_RTSP))
        *quit_event_byte() = 2;
}
