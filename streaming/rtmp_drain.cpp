// "rtmpA" and "rtmpB": the threads of the settings RTMP[0] and RTMP[1].
//
// Started by their run states (ids 10 and 11; RTMP[n].StartMode 1 starts
// them at boot), each attaches to stream n + 1 in the FLV stream mode and
// takes and discards its frames until it is stopped: it keeps the encoder
// running and the FLV muxer fed, and sends nothing anywhere.
#include <cstring>
#include <string>

#include "core/board.h"
#include "core/log.h"
#include "core/quit.h"
#include "core/workers.h"
#include "media/stream.h"
#include "core/stream_mode.h"

namespace {

StreamRunState g_run_states[2];

} // namespace

void *rtmpThrFxn(void *arg)
{
    RtmpEnv *env = static_cast<RtmpEnv *>(arg);
    int n = env->index == 1 ? 1 : 0;
    ParamBlock *p = env->params ? env->params : &board.params;
    StreamRunState *rs = &g_run_states[n];
    if (get_stream_run_state(RTMP_STREAM1 + n) != rs)
        stream_register(rs, nullptr, RTMP_STREAM1 + n); // registered stopped
    else
        stream_set_state(rs, 0);
    if (p->RTMP[n].StartMode == 1)
        stream_set_state(rs, 1);
    myRendezvousInit(env->hRendezvousInit, env->name);
    while (get_quit_code() == QUIT_RUN) {
        if (!stream_wait_start(rs))
            continue;
        if (get_quit_code() != QUIT_RUN)
            break;
        std::string url(p->RTMP[n].URL, strnlen(p->RTMP[n].URL, sizeof p->RTMP[n].URL));
        log_printf("streaming to %s\n", url.c_str());
        if (stream_mode_es_mode(p->Video[n].StreamMode) != ES_H264) {
            // The FLV muxer takes H.264 only: every other frame would be refused and logged.
            log_printf("%s: stream %c is %s, not H.264; nothing to take\n", env->name, 'A' + n,
                       stream_mode_name(p->Video[n].StreamMode));
            while (get_quit_code() == QUIT_RUN && !stream_is_stopping(rs))
                stream_wait_state(rs);
            continue;
        }
        StreamState st{};
        if (stream_state_attach(n + 1, StreamMode_H264_AAC_FLV, &st) != 0) {
            stream_set_state(rs, 0);
            continue;
        }
        log_printf("%s: attached to stream; seq %d\n", env->name, int(st.seq));
        while (get_quit_code() == QUIT_RUN && !stream_is_stopping(rs))
            stream_state_dequeue(&st); // none after a stop or at quit: the loop looks again
        stream_state_detach(&st);
        muxer_detach(&st);
        log_printf("%s: stopped\n", env->name);
    }
    myRendezvousCleanup(env->hRendezvousCleanup, env->name);
    return nullptr;
}
