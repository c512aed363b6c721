// Stand-in for the firmware texts and the custom web content clear that the
// settings reach (FirmwareVersion, FirmwareStatus, CustomClear).

#include "core/param_links.h"

const char *firmware_get_status(void) { return nullptr; }
const char *get_firmware_date(void) { return "Firmware invalid"; }
int customzip_clear(void) { return 0; }
