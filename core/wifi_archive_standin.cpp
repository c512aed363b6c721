// Stand-in for the Wi-Fi utilities the storage manager reaches until they
// are built: no access point runs and an archive is only logged.

#include "core/log.h"

int hostapd_running(void) { return 0; }

int install_wifi_archive(const char *directory)
{
    log_printf("%s: %s (not built)\n", __func__, directory);
    return -1;
}
