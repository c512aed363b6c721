// Stand-ins for the recorder UI's functions that the DVR commands call, until
// the menus define them (their definitions take the place of these weak
// ones): the current file, and the recording and playback flags.
#include <cstdio>

#include "core/log.h"
#include "recording/filesys.h"
#include "remote/dvr_server.h"
#include "remote/dvr_ui_links.h"

__attribute__((weak)) int dvr_set_filename(int device, const char *name)
{
    log_printf("%s: devid=%d filename=%s\n", __func__, device, name ? name : "");
    if (!name || !*name)
        return 5;
    return filesys_exists(device, name) ? 0 : 5;
}

__attribute__((weak)) void dvr_set_recording_state(int recording, int paused)
{
    dvr_set_status_bits((recording ? DVR_ST_RECORDING : 0) | (paused ? DVR_ST_REC_PAUSED : 0),
                        DVR_ST_RECORDING | DVR_ST_REC_PAUSED, __func__);
}

__attribute__((weak)) void dvr_set_playback_state(int playing, int paused)
{
    dvr_set_status_bits((playing ? DVR_ST_PLAYING : 0) | (paused ? DVR_ST_PLAY_PAUSED : 0),
                        DVR_ST_PLAYING | DVR_ST_PLAY_PAUSED, __func__);
}

__attribute__((weak)) int dvr_get_play_direction(void) { return 0; }
