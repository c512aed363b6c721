// Stand-in for the menu thread's mailbox posts until the menu is built: the
// storage manager's events and texts are only logged.  The menu counts as
// started, so the storage tick runs.

#include <atomic>

#include "core/log.h"
#include "recording/filesys_internal.h"

void post_custom_event(const char *text) { log_printf("custom event: %s\n", text ? text : ""); }

void filesys_event(int device, int event)
{
    int word = device | event << 1;
    if (device < 0 || event < 0 || word >= 8) {
        log_printf("%s: invalid storage_device=%d event=%d\n", __func__, device, event);
        return;
    }
    log_printf("%s: device=%d event=%d\n", __func__, device, event);
}

int ui_is_started(void) { return 1; }

void reload_overlays(int device) { log_printf("%s: device=%d\n", __func__, device); }
