// HLS of picture A and B: a segmenter thread per picture cuts the live
// transport stream (H.264 with AAC) into a ring of HLS_RING segments in
// memory, each starting on a keyframe; the playlist lists the newest
// HLS_LISTED complete ones with their media sequence and measured durations,
// and a segment request answers the bytes of its ring slot at once.
//
// A segment's bytes are made once and shared, reference counted, by the ring
// slot and every answer sending them: an answer is sent by the library
// straight from those bytes, so memory does not grow with the readers of a
// segment.  A segment the ring has let go of lives on while an answer still
// sends it; when such segments hold more than HLS_RETIRED_MAX bytes (clients
// that ask and do not read), new segment requests are answered 503 until
// they are gone, so that no number of idle readers can hold every segment
// of a run.
//
// The segmenter starts with the first playlist or segment request and stops
// when the newest playlist request is more than HLS_IDLE_SEGMENTS segments
// old, when its stream stops delivering, or on a stop.  Web handlers never
// wait on it: a playlist asked for before the first segment is complete is
// answered from a suspended connection that the watchdog looks at.

#include <microhttpd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/quit.h"
#include "media/stream.h"
#include "core/stream_mode.h"
#include "web/http_conn.h"
#include "web/http_stream.h"
#include "web/template.h"

namespace {

// A playlist waits this long for the first segment.
constexpr uint64_t kFirstSegmentWaitMs = 15000;
// The segmenter ends when its stream delivered nothing for this long.
constexpr uint64_t kStallMs = 10000;

// Bytes of segments out of the ring that answers still hold.
std::atomic<uint64_t> retired_bytes{0};
} // namespace

std::atomic<uint64_t> hls_retired_max{HLS_RETIRED_MAX};

namespace {

// One segment's bytes, shared by its ring slot and the answers sending it.
struct HlsBytes {
    std::vector<uint8_t> bytes;
    std::atomic<bool> retired{false};
    ~HlsBytes()
    {
        if (retired.load())
            retired_bytes -= bytes.size();
    }
};

// Takes a segment out of the ring: from now on it counts as retired until
// the last answer holding it lets go (which may be this very release).
void retire(std::shared_ptr<HlsBytes> &held)
{
    if (!held)
        return;
    retired_bytes += held->bytes.size();
    held->retired = true;
    held.reset();
}

struct HlsSegment {
    std::shared_ptr<HlsBytes> data;
    uint64_t sequence = 0;
    uint32_t duration = 0;
    bool ready = false;
};

struct HlsState {
    int stream_id;
    char letter;
    std::mutex mutex;
    std::condition_variable cond;
    bool running = false;       // cleared as the thread's last step
    bool stop = false;
    std::thread thread;         // the last run's; joined by the next start or the stop
    HlsSegment ring[HLS_RING];
    uint64_t count = 0;         // segments completed in this run
    uint64_t client_count = 0;  // count at the newest playlist request
    uint32_t max_duration = 0;
    uint32_t news = 0;          // frames published (the callback counts)
    StreamCallback callback{};
};

// Made once and never destroyed: a segmenter that ended on its own keeps
// its thread object until the next start or http_hls_stop_all joins it, and
// a process that exits without that must not meet a joinable thread in a
// destructor (std::terminate).
HlsState *const hls_states = new HlsState[2]{{VIDEO_STREAM1, 'A'}, {VIDEO_STREAM2, 'B'}};

void on_frame(void *arg, uint32_t)
{
    auto *st = static_cast<HlsState *>(arg);
    {
        std::lock_guard<std::mutex> g(st->mutex);
        st->news++;
    }
    st->cond.notify_all();
}

void hls_thread(HlsState *st)
{
    StreamState ss{};
    ss.flags = STREAM_STATE_START_LIVE;
    bool attached = stream_state_attach(st->stream_id, StreamMode_H264_AAC_TS, &ss) == 0;
    if (attached) {
        st->callback.fn = on_frame;
        st->callback.arg = st;
        stream_add_callback(st->stream_id, &st->callback);
        log_printf("starting hls thread\n");
    }
    std::vector<uint8_t> current;
    uint32_t frames = 0, start_ts = 0;
    bool open = false;
    uint64_t last_frame = http_now_ms();
    while (attached) {
        uint32_t seen;
        {
            std::lock_guard<std::mutex> g(st->mutex);
            if (st->stop)
                break;
            if (st->client_count + HLS_IDLE_SEGMENTS < st->count) {
                log_printf("hls %c: no playlist request for %d segments\n", st->letter,
                           HLS_IDLE_SEGMENTS);
                break;
            }
            seen = st->news;
        }
        bool skipped = false;
        StreamBuffer *b = stream_dequeue_step(&ss, false, &skipped);
        if (!b) {
            if (skipped)
                continue;
            if (get_quit_code() || http_now_ms() - last_frame >= kStallMs) {
                log_printf("hls %c: the stream delivers nothing\n", st->letter);
                break;
            }
            std::unique_lock<std::mutex> g(st->mutex);
            st->cond.wait_for(g, std::chrono::milliseconds(200),
                              [&] { return st->news != seen || st->stop; });
            continue;
        }
        last_frame = http_now_ms();
        if (b->still || !b->buf)
            continue;
        Int32 used = Buffer_getNumBytesUsed(b->buf);
        auto *data = reinterpret_cast<const uint8_t *>(Buffer_getUserPtr(b->buf));
        if (used <= 0 || !data)
            continue;
        if (open && b->keyframe && frames > HLS_MIN_FRAMES) {
            std::lock_guard<std::mutex> g(st->mutex);
            HlsSegment &slot = st->ring[st->count % HLS_RING];
            retire(slot.data);
            auto made = std::make_shared<HlsBytes>();
            made->bytes.swap(current);
            slot.data = std::move(made);
            slot.sequence = st->count;
            slot.duration = b->timestamp - start_ts;
            slot.ready = true;
            st->max_duration = std::max(st->max_duration, slot.duration);
            st->count++;
            current.clear();
            frames = 0;
            open = false;
        }
        if (!open) {
            if (!b->keyframe)
                continue; // a segment starts on a keyframe
            open = true;
            start_ts = b->timestamp;
        }
        if (current.size() + static_cast<size_t>(used) > HLS_SEGMENT_MAX) {
            log_printf("hls %c: segment over %u bytes dropped\n", st->letter, HLS_SEGMENT_MAX);
            current.clear();
            frames = 0;
            open = false;
            continue;
        }
        current.insert(current.end(), data, data + used);
        frames++;
    }
    if (attached) {
        stream_remove_callback(st->stream_id, &st->callback);
        stream_state_abandon(&ss);
        log_printf("stopping hls thread\n");
    }
    std::lock_guard<std::mutex> g(st->mutex);
    st->count = 0;
    st->client_count = 0;
    st->max_duration = 0;
    for (HlsSegment &s : st->ring) {
        retire(s.data);
        s = HlsSegment{};
    }
    st->running = false;
    st->cond.notify_all();
}

// A run that ended on its own left its thread to be joined: it has
// cleared its running mark, so it is at its end and the join is short.  It
// is done outside the state's lock, which that thread's last step took.
void start_segmenter(HlsState *st)
{
    std::thread ended;
    {
        std::lock_guard<std::mutex> g(st->mutex);
        if (st->running)
            return;
        st->running = true;
        st->stop = false;
        st->count = 0;
        st->client_count = 0;
        ended = std::move(st->thread);
        st->thread = std::thread(hls_thread, st);
    }
    if (ended.joinable())
        ended.join();
}

HlsState *state_of(const char *name)
{
    // "streamA.m3u8", "streamB3.ts"
    if (!name || std::strncmp(name, "stream", 6))
        return nullptr;
    return name[6] == 'B' ? &hls_states[1] : name[6] == 'A' ? &hls_states[0] : nullptr;
}

std::string playlist_of(HlsState *st)
{
    std::vector<HlsSegmentInfo> listed;
    uint32_t max_duration;
    {
        std::lock_guard<std::mutex> g(st->mutex);
        st->client_count = st->count;
        uint64_t first = st->count > HLS_LISTED ? st->count - HLS_LISTED : 0;
        for (uint64_t n = first; n < st->count; n++) {
            const HlsSegment &s = st->ring[n % HLS_RING];
            listed.push_back({n, s.duration, static_cast<int>(n % HLS_RING)});
        }
        max_duration = st->max_duration;
    }
    return hls_playlist_text(st->letter, listed, max_duration);
}

// A playlist asked for before the first segment: its answer waits in a
// suspended connection.
struct HlsWait : HttpSuspendable {
    HlsState *st;
    uint64_t started;
    std::string text;
    size_t sent = 0;
    bool have = false;
};

ssize_t wait_reader(void *context, uint64_t, char *buffer, size_t maximum)
{
    auto *w = static_cast<HlsWait *>(context);
    if (!w->have) {
        bool ready;
        {
            std::lock_guard<std::mutex> g(w->st->mutex);
            ready = w->st->count > 0 || !w->st->running;
        }
        if (!ready && !get_quit_code() && http_now_ms() - w->started < kFirstSegmentWaitMs) {
            http_suspend_unless(w, http_news(w));
            return 0;
        }
        w->text = playlist_of(w->st);
        w->have = true;
    }
    if (w->sent >= w->text.size())
        return MHD_CONTENT_READER_END_OF_STREAM;
    size_t n = std::min(maximum, w->text.size() - w->sent);
    std::memcpy(buffer, w->text.data() + w->sent, n);
    w->sent += n;
    return static_cast<ssize_t>(n);
}

void wait_free(void *context)
{
    auto *w = static_cast<HlsWait *>(context);
    http_suspendable_remove(w);
    delete w;
}

} // namespace

std::string hls_playlist_text(char letter, const std::vector<HlsSegmentInfo> &listed,
                              uint32_t max_duration)
{
    for (const HlsSegmentInfo &s : listed)
        max_duration = std::max(max_duration, s.duration);
    unsigned target = static_cast<unsigned>((max_duration + 89999u) / 90000u);
    if (target < 1)
        target = listed.empty() ? 2 : 1;
    char line[96];
    std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n";
    std::snprintf(line, sizeof line, "#EXT-X-TARGETDURATION:%u\n#EXT-X-MEDIA-SEQUENCE:%llu\n",
                  target, static_cast<unsigned long long>(listed.empty() ? 0 : listed[0].sequence));
    text += line;
    for (const HlsSegmentInfo &s : listed) {
        std::snprintf(line, sizeof line, "#EXTINF:%.3f,\nstream%c%d.ts\n", s.duration / 90000.0,
                      letter, s.slot);
        text += line;
    }
    return text;
}

int get_hls_playlist_func(DynBuf *out, TemplateState *state)
{
    HlsState *st = state && state->row ? state_of(state->row->name) : nullptr;
    if (!st)
        return -1;
    start_segmenter(st);
    out->content_type = "application/x-mpegURL";
    dynbuf_append(out, playlist_of(st));
    return 0;
}

int get_hls_segment_func(DynBuf *out, TemplateState *state)
{
    const char *name = state && state->row ? state->row->name : nullptr;
    HlsState *st = state_of(name);
    if (!st || std::strlen(name) < 8)
        return -1;
    int slot = name[7] - '0';
    if (slot < 0 || slot >= HLS_RING)
        return -1; // no such slot: 404
    start_segmenter(st);
    out->content_type = "video/MP2T";
    out->limit = std::max<size_t>(out->limit, HLS_SEGMENT_MAX + DYNBUF_STEP);
    std::lock_guard<std::mutex> g(st->mutex);
    const HlsSegment &s = st->ring[slot];
    if (!s.ready || !s.data)
        return -1; // not (yet) cut: 404
    dynbuf_append(out, reinterpret_cast<const char *>(s.data->bytes.data()), s.data->bytes.size());
    return 0;
}

namespace {

void release_segment(void *held) { delete static_cast<std::shared_ptr<HlsBytes> *>(held); }

} // namespace

int get_hls_segment_row(HttpRequest *request)
{
    const char *name = request->row->name;
    HlsState *st = state_of(name);
    if (!st || std::strlen(name) < 8)
        return 0;
    int slot = name[7] - '0';
    if (slot < 0 || slot >= HLS_RING)
        return 0;
    start_segmenter(st);
    auto *held = new std::shared_ptr<HlsBytes>;
    {
        std::lock_guard<std::mutex> g(st->mutex);
        const HlsSegment &s = st->ring[slot];
        if (s.ready)
            *held = s.data;
    }
    if (!*held) {
        delete held;
        return 0; // not (yet) cut: 404
    }
    if (retired_bytes.load() > hls_retired_max.load()) {
        delete held;
        static unsigned refused;
        if (refused++ % 100 == 0)
            log_printf("hls %c: segments no longer listed still held by clients, %u requests "
                       "refused\n", st->letter, refused);
        MHD_Response *busy = MHD_create_response_from_buffer(
            0, (void *)"", MHD_RESPMEM_PERSISTENT);
        if (!busy)
            return MHD_NO;
        http_add_header(busy, MHD_HTTP_HEADER_RETRY_AFTER, "1");
        return http_queue_and_release(request->connection, MHD_HTTP_SERVICE_UNAVAILABLE, busy);
    }
    // Sent from the shared bytes as they are: the library copies a buffer
    // answer's start into each connection's own memory, an I/O vector's not.
    const std::vector<uint8_t> &bytes = (*held)->bytes;
    const MHD_IoVec body = {bytes.data(), bytes.size()};
    MHD_Response *response = MHD_create_response_from_iovec(&body, 1, release_segment, held);
    if (!response) {
        delete held;
        return MHD_NO;
    }
    http_add_no_cache(response);
    http_add_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "video/MP2T");
    return http_queue_and_release(request->connection, MHD_HTTP_OK, response);
}

uint64_t http_hls_retired_bytes(void) { return retired_bytes.load(); }

// GET of "streamA.m3u8" and "streamB.m3u8".
int get_hls_playlist_row(HttpRequest *request)
{
    HlsState *st = state_of(request->row->name);
    if (!st)
        return 0;
    if (const char *why = http_stream_refusal(st->stream_id, StreamMode_H264_AAC_TS)) {
        std::string body = std::string("<html><body>") + why + "</body></html>";
        return http_queue_status(request->connection, MHD_HTTP_NOT_FOUND, body.c_str());
    }
    start_segmenter(st);
    bool ready;
    {
        std::lock_guard<std::mutex> g(st->mutex);
        ready = st->count > 0;
    }
    if (ready)
        return get_generated_func(request);
    auto *w = new HlsWait;
    w->st = st;
    w->started = http_now_ms();
    w->watch_ms = 200;
    w->connection = request->connection;
    MHD_Response *response =
        MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, wait_reader, w, wait_free);
    if (!response) {
        delete w;
        return 0;
    }
    http_suspendable_add(w);
    http_add_no_cache(response);
    http_add_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "application/x-mpegURL");
    return http_queue_and_release(request->connection, MHD_HTTP_OK, response);
}

// The segmenter sees the stop within one wait of its loop (200 ms): the
// join is bounded.  Called after the daemon stopped, so no request starts
// another run meanwhile.
void http_hls_stop_all(void)
{
    for (HlsState &st : std::span(hls_states, 2)) {
        std::thread thread;
        {
            std::lock_guard<std::mutex> g(st.mutex);
            st.stop = true;
            thread = std::move(st.thread);
        }
        st.cond.notify_all();
        if (thread.joinable())
            thread.join();
    }
}

bool http_hls_running(int index)
{
    HlsState &st = hls_states[index ? 1 : 0];
    std::lock_guard<std::mutex> g(st.mutex);
    return st.running;
}
