// Stand-in for the framebuffer display's overlay messages (channel 2) until
// the on-screen display is built: the message is refused and its payload
// freed with it.

#include "core/log.h"
#include "video_overlay/overlay.h"

int overlay_send_message(OverlayMessage *message)
{
    log_printf("overlay: display overlays are not available\n");
    if (message)
        message->data.reset();
    return -1;
}
