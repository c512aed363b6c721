// The board's own versions as people are shown them (see board_version.h).

#include "core/board_version.h"

#include <cstdio>
#include <ctime>

#include "core/board.h"
#include "core/flash.h"

int board_firmware_build(void) { return BOARD_BUILD_NUMBER; }

const char *board_firmware_date(char *text, size_t size)
{
    if (!text || size == 0)
        return "";
    int32_t firmware_time = board.firmware_time;
    time_t t = (time_t)(uint32_t)firmware_time;
    struct tm tm;
    // An erased header reads as all ones; a zero time was never written by
    // an image tool either.
    if (firmware_time == 0 || firmware_time == -1 || !gmtime_r(&t, &tm))
        snprintf(text, size, "%s", "Firmware invalid");
    else
        snprintf(text, size, "%04d %02d%02d %02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                 tm.tm_hour, tm.tm_min);
    return text;
}

const char *board_bootloader_version(char *text, size_t size)
{
    if (!text || size == 0)
        return "";
    uint32_t v = get_bootloader_version();
    snprintf(text, size, "%d.%d.%d", (int)(v >> 16 & 0xff), (int)(v >> 8 & 0xff), (int)(v & 0xff));
    return text;
}
