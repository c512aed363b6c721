// What the menu registers with the folders below it, in one place: the
// handlers they call without naming the menu.
#include "ui/connect.h"

#include "core/keys.h"
#include "recording/filesys.h"
#include "recording/storage_events.h"
#include "ui/menu_overlay.h"
#include "ui/osd_image.h"
#include "ui/ui.h"
#include "video_overlay/overlay.h"

namespace {

const KeyReceiverOps kKeyReceiver = {
    .name = "menu",
    .post = post_key_event,
};

// The menu hears of a drive first; a drive that came may hold the
// overlays' images, which are read again after.
void drive_event(int device, int event)
{
    filesys_event(device, event);
    if (event == FILESYS_INSERTED)
        reload_overlays(device);
}

const StorageListenerOps kStorageListener = {
    .name = "menu",
    .drive_event = drive_event,
    .files_changed = nullptr,
    .notice = post_custom_event,
};

} // namespace

int ui_connect(void)
{
    int rc = 0;
    if (key_receiver_register(&kKeyReceiver) != 0 || storage_listen(&kStorageListener) != 0)
        rc = -1;
    overlay_display_receiver(overlay_send_message);
    return rc;
}
