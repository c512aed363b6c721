// What the media pipeline registers with the folders below it: the settings
// rows of the display output, and what apply_params asks of the pipeline
// when the changed settings marked restarts.
#include "media/connect.h"

#include <cstdint>
#include <iterator>

#include "core/log.h"
#include "core/params.h"
#include "media/output.h"
#include "media/stream.h"
#include "media/video.h"
#include "video_overlay/overlay.h"

namespace {

int display_status(char *b, size_t n, uint8_t *, int id)
{
    return stream_param_status(b, n, id, display_get_status());
}

const ParamRowHandler kRows[] = {
    {.name = "Display.State", .format = nullptr, .parse = stream_param_run_state},
    {.name = "Display.Status", .format = display_status, .parse = nullptr},
};

void apply_restarts(uint32_t restarts, ParamBlock *p)
{
    auto bit = [restarts](int b) { return (restarts >> b) & 1u; };
    // Bit 15 is the serial port: a running port starts again with its new
    // settings (a stopped one stays stopped).
    for (int i = 1; i <= 15; i++) {
        if (!bit(i))
            continue;
        log_printf("i=%d\n", i);
        stream_restart(i);
    }
    // Settings without a restart bit (bit rate, GOP, frame rate, size, JPEG
    // quality, ...) reach the running encoders here; each compares and
    // follows what changed before its next picture.  After the restarts, so
    // that an encoder being restarted reads the new settings once.
    video_request_settings(0);
    video_request_settings(1);
    if (bit(RESTART_OSD_VIDEO0))
        overlay_set_osd(0, &p->Video[0].OSD);
    if (bit(RESTART_OSD_VIDEO1))
        overlay_set_osd(1, &p->Video[1].OSD);
    if (bit(RESTART_OSD_DISPLAY))
        overlay_set_osd(2, &p->Display.OSD);
}

} // namespace

int media_connect(void)
{
    int rc = param_register_rows(kRows, std::size(kRows));
    if (param_apply_listen(apply_restarts) != 0)
        rc = -1;
    return rc;
}
