// Stand-ins for the firmware module's start-up calls until it is built.

int customzip_load(void) { return 0; }
int get_firmware_time(void) { return 0; }

// Rescue files of the storage manager: the custom web content from a drive
// (0 loaded, 1 cleared, other failed) and a firmware image from a drive.
#include "core/log.h"

int customzip_load_file(const char *path)
{
    log_printf("%s: %s (not built)\n", __func__, path);
    return -1;
}

int firmware_upload_file(const char *path)
{
    log_printf("%s: %s (not built)\n", __func__, path);
    return -1;
}
