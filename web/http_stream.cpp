// Live media over HTTP: the stream and picture rows, their content reader
// and the suspended-connection watchdog.  See http_stream.h.
//
// The reader runs in the daemon's thread and never waits.  A frame-ready
// callback in the producer's thread only counts the frame and resumes the
// connection; the reader then takes what the queue holds.

#include <microhttpd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/param_block.h"
#include "core/params.h"
#include "core/quit.h"
#include "media/stream.h"
#include "core/stream_mode.h"
#include "media/stream_muxer.h"
#include "web/http_conn.h"
#include "web/http_stream.h"

namespace {

// ---- watchdog of suspended connections

struct Watch {
    std::mutex lock;
    std::condition_variable cond;
    std::vector<HttpSuspendable *> list;
    bool running = false;
    bool stop = false;
    std::thread thread; // joined by the next start or by http_watch_stop
};

// Never freed: a watchdog still ending may use it at process exit.
Watch &watch()
{
    static Watch *w = new Watch;
    return *w;
}

void watchdogThrFxn()
{
    Watch &w = watch();
    std::unique_lock<std::mutex> g(w.lock);
    while (!w.list.empty() && !w.stop) {
        uint64_t now = http_now_ms();
        for (HttpSuspendable *s : w.list) {
            std::lock_guard<std::mutex> sg(s->lock);
            if (s->suspended && now - s->suspended_ms >= s->watch_ms) {
                s->suspended = false;
                MHD_resume_connection(s->connection);
            }
        }
        w.cond.wait_for(g, std::chrono::milliseconds(100));
    }
    w.running = false;
}

std::atomic<unsigned> open_answers{0};

} // namespace

void http_suspendable_add(HttpSuspendable *s)
{
    Watch &w = watch();
    std::lock_guard<std::mutex> g(w.lock);
    w.list.push_back(s);
    if (!w.running) {
        // One that ended with its list: it no longer needs the lock.
        if (w.thread.joinable())
            w.thread.join();
        w.running = true;
        w.stop = false;
        w.thread = std::thread(watchdogThrFxn);
    }
}

void http_suspendable_remove(HttpSuspendable *s)
{
    Watch &w = watch();
    std::lock_guard<std::mutex> g(w.lock);
    auto it = std::find(w.list.begin(), w.list.end(), s);
    if (it != w.list.end())
        w.list.erase(it);
    if (w.list.empty())
        w.cond.notify_all();
}

bool http_suspend_unless(HttpSuspendable *s, uint32_t seen)
{
    std::lock_guard<std::mutex> g(s->lock);
    if (s->ready != seen)
        return false;
    s->suspended = true;
    s->suspended_ms = http_now_ms();
    MHD_suspend_connection(s->connection);
    return true;
}

void http_resume(HttpSuspendable *s, uint32_t every)
{
    std::lock_guard<std::mutex> g(s->lock);
    s->ready++;
    if (!s->suspended)
        return;
    if (every <= 1 || s->ready % every == 0 || http_now_ms() - s->suspended_ms >= HTTP_STREAM_WAKE_MS) {
        s->suspended = false;
        MHD_resume_connection(s->connection);
    }
}

void http_resume_all(void)
{
    Watch &w = watch();
    std::lock_guard<std::mutex> g(w.lock);
    for (HttpSuspendable *s : w.list) {
        std::lock_guard<std::mutex> sg(s->lock);
        if (s->suspended) {
            s->suspended = false;
            MHD_resume_connection(s->connection);
        }
    }
}

void http_watch_stop(void)
{
    Watch &w = watch();
    std::thread ending;
    {
        std::lock_guard<std::mutex> g(w.lock);
        w.stop = true;
        ending.swap(w.thread);
    }
    w.cond.notify_all();
    if (ending.joinable())
        ending.join();
}

uint32_t http_news(HttpSuspendable *s)
{
    std::lock_guard<std::mutex> g(s->lock);
    return s->ready;
}

// ---- media answers

struct HttpMediaContext : HttpSuspendable {
    StreamState state{};
    int stream_id = 0;
    int mode = 0;
    bool multipart = false;
    bool muxed = false;
    bool single = false;        // one picture, then the end
    uint32_t batch = 1;         // frames per wake-up
    bool attached = false;
    bool linked = false;
    std::string content_type;
    StreamCallback callback{};
    // The frame being sent: a copy of a raw frame, or the mux buffer.
    std::vector<uint8_t> copy;
    const uint8_t *data = nullptr;
    size_t length = 0;
    size_t sent = 0;
    std::string header;         // multipart part header still to send
    size_t header_sent = 0;
    unsigned parts = 0;
    uint64_t last_frame_ms = 0;
    uint64_t frames = 0;
};

namespace {

void on_frame_ready(void *arg, uint32_t)
{
    auto *c = static_cast<HttpMediaContext *>(arg);
    // Pictures go out as they come; the other streams, which players
    // buffer anyway, a few times a second, with one send per wake-up.
    http_resume(c, c->batch);
}

// The elementary mode the encoder of a video stream runs in.
int video_es_mode(int stream_id)
{
    if (stream_id != VIDEO_STREAM1 && stream_id != VIDEO_STREAM2)
        return -1;
    return stream_mode_es_mode(get_params()->Video[stream_id - 1].StreamMode);
}

// Takes the next frame into the context.  1 got one, 0 none at hand, 2 one
// was passed over (still picture, empty, overwritten), -1 the picture's
// format changed away from the answer's.
int take_frame(HttpMediaContext *c)
{
    int es = video_es_mode(c->stream_id);
    if (es >= 0 && es != stream_mode_es_mode(c->mode))
        return -1;
    bool skipped = false;
    StreamBuffer *b = stream_dequeue_step(&c->state, false, &skipped);
    if (!b)
        return skipped ? 2 : 0;
    if (b->still || !b->buf)
        return 2;
    Int32 used = Buffer_getNumBytesUsed(b->buf);
    auto *data = reinterpret_cast<const uint8_t *>(Buffer_getUserPtr(b->buf));
    if (used <= 0 || !data)
        return 2;
    size_t length = static_cast<size_t>(used);
    if (c->muxed) {
        // The mux buffer is this answer's own until its next dequeue.
        c->data = data;
    } else {
        c->copy.resize(length);
        if (!stream_frame_copy(c->state.streamq, b, data, static_cast<uint32_t>(length),
                               c->copy.data())) {
            // Overwritten before it was copied: go on at the next keyframe.
            stream_state_resync(&c->state);
            return 2;
        }
        c->data = c->copy.data();
    }
    c->length = length;
    c->sent = 0;
    c->frames++;
    c->last_frame_ms = http_now_ms();
    if (c->multipart) {
        c->header = http_stream_part_header(c->parts++, c->content_type.c_str(), length);
        c->header_sent = 0;
    }
    return 1;
}

void release_context(HttpMediaContext *c)
{
    http_suspendable_remove(c);
    if (c->linked)
        stream_remove_callback(c->stream_id, &c->callback);
    if (c->attached)
        stream_state_abandon(&c->state);
    delete c;
}

} // namespace

std::string http_stream_part_header(unsigned index, const char *content_type, size_t length)
{
    // The delimiter is "--" and the boundary parameter "--multipart_boundary".
    char header[160];
    std::snprintf(header, sizeof header,
                  "%s----multipart_boundary\r\nContent-Type: %s\r\nContent-Length: %zu\r\n\r\n",
                  index ? "\r\n" : "", content_type, length);
    return header;
}

unsigned http_stream_open_count(void) { return open_answers.load() + http_send_open_count(); }

HttpMediaContext *http_stream_attach(int stream_id, int mode, const char *content_type,
                                     int multipart)
{
    auto *c = new HttpMediaContext;
    c->stream_id = stream_id;
    c->mode = mode;
    c->multipart = multipart != 0;
    c->content_type = content_type ? content_type : "";
    c->muxed = stream_mode_mux_type(mode) != MUX_NONE;
    int es = stream_mode_es_mode(mode);
    c->batch = es == ES_JPEG ? 1 : HTTP_STREAM_BATCH;
    if (es == ES_JPEG)
        c->state.flags = STREAM_STATE_START_AT_KEY; // the newest picture at once
    else if (stream_id == VIDEO_STREAM1 || stream_id == VIDEO_STREAM2)
        c->state.flags = STREAM_STATE_START_LIVE;
    if (stream_state_attach(stream_id, mode, &c->state) < 0) {
        delete c;
        return nullptr;
    }
    c->attached = true;
    c->last_frame_ms = http_now_ms();
    c->callback.fn = on_frame_ready;
    c->callback.arg = c;
    stream_add_callback(stream_id, &c->callback);
    c->linked = true;
    log_printf("attached stream %d seq=%u frame_skip=%u\n", stream_id, c->state.seq, 0u);
    return c;
}

ssize_t chunked_read_callback(void *context, uint64_t, char *buffer, size_t maximum)
{
    auto *c = static_cast<HttpMediaContext *>(context);
    if (maximum == 0)
        return 0;
    if (c->single && c->frames && !c->data)
        return MHD_CONTENT_READER_END_OF_STREAM; // its one picture went out
    // As many frames as are at hand and fit go out in one piece: one send
    // for what came since the last wake-up.
    size_t out = 0;
    for (int passes = 0; passes < 64 && out < maximum; passes++) {
        if (c->header_sent < c->header.size()) {
            size_t n = std::min(maximum - out, c->header.size() - c->header_sent);
            std::memcpy(buffer + out, c->header.data() + c->header_sent, n);
            c->header_sent += n;
            out += n;
            continue;
        }
        if (c->data && c->sent < c->length) {
            size_t n = std::min(maximum - out, c->length - c->sent);
            std::memcpy(buffer + out, c->data + c->sent, n);
            c->sent += n;
            out += n;
            continue;
        }
        if (c->data) {
            c->data = nullptr;
            if (c->single)
                return out ? static_cast<ssize_t>(out) : MHD_CONTENT_READER_END_OF_STREAM;
        }
        uint32_t seen = http_news(c);
        int r = take_frame(c);
        if (r < 0) {
            if (out)
                break;
            log_printf("%s: stream %d changed its format: answer ends\n", __func__, c->stream_id);
            return c->single ? MHD_CONTENT_READER_END_WITH_ERROR : MHD_CONTENT_READER_END_OF_STREAM;
        }
        if (r != 0)
            continue;
        if (out)
            break;
        if (get_quit_code() || http_now_ms() - c->last_frame_ms >= HTTP_STREAM_STALL_MS) {
            log_printf("%s: stream %d delivered nothing for %u ms: answer ends\n", __func__,
                       c->stream_id, HTTP_STREAM_STALL_MS);
            // A single picture that never came: no picture at all.
            return c->single ? MHD_CONTENT_READER_END_WITH_ERROR
                             : MHD_CONTENT_READER_END_OF_STREAM;
        }
        if (http_suspend_unless(c, seen))
            return 0;
    }
    if (out)
        return static_cast<ssize_t>(out);
    // Many frames passed over in a row: look again at the next news (or
    // the watchdog's).
    http_suspend_unless(c, http_news(c));
    return 0;
}

void chunked_free_callback(void *context)
{
    auto *c = static_cast<HttpMediaContext *>(context);
    log_printf("%s: content_type=%s\n", __func__, c->content_type.c_str());
    open_answers.fetch_sub(1);
    release_context(c);
}

const char *http_stream_refusal(int stream_id, int mode)
{
    int have = video_es_mode(stream_id);
    if (have < 0)
        return nullptr; // audio streams serve whatever is captured
    if (have == ES_NONE || have == ES_UNKNOWN)
        return stream_id == VIDEO_STREAM1 ? "Stream A is off." : "Stream B is off.";
    if (have != stream_mode_es_mode(mode))
        return stream_id == VIDEO_STREAM1 ? "Stream A is not set to the format of this address."
                                          : "Stream B is not set to the format of this address.";
    return nullptr;
}

namespace {

int refuse(HttpRequest *request, const char *why)
{
    std::string body = "<html><head><title>Not available</title></head><body>";
    body += why;
    body += "</body></html>";
    return http_queue_status(request->connection, MHD_HTTP_NOT_FOUND, body.c_str());
}

// Answers a streaming context from the reader.  0 when it could not.
int queue_stream(HttpRequest *request, HttpMediaContext *c, size_t block, bool multipart)
{
    c->connection = request->connection;
    MHD_Response *response = MHD_create_response_from_callback(
        MHD_SIZE_UNKNOWN, block, chunked_read_callback, c, chunked_free_callback);
    if (!response) {
        release_context(c);
        return 0;
    }
    // The body runs until the connection closes, without chunk framing:
    // each wake-up goes out in one send from the answer's own block
    // instead of in pieces the size of the connection's memory pool.
    MHD_set_response_options(response, MHD_RF_HTTP_1_0_COMPATIBLE_STRICT, MHD_RO_END);
    open_answers.fetch_add(1);
    http_suspendable_add(c);
    if (multipart) {
        http_add_header(response, MHD_HTTP_HEADER_CONTENT_TYPE,
                        "multipart/x-mixed-replace; boundary=--multipart_boundary");
        http_add_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    } else {
        http_add_no_cache(response);
        http_add_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, c->content_type.c_str());
    }
    return http_queue_and_release(request->connection, MHD_HTTP_OK, response);
}

} // namespace

std::string http_stream_content_type(int mode)
{
    switch (stream_mode_mux_type(mode)) {
    case MUX_FLV:
        return "video/x-flv";
    case MUX_TS:
        return "video/MP2T";
    case MUX_MP4:
        return "video/mpeg";
    default:
        break;
    }
    if (mode == StreamMode_Audio_AAC)
        return "audio/mpeg";
    if (mode == StreamMode_Audio_PCM) {
        unsigned rate = get_params()->Audio.SampleRate;
        return "audio/L16;rate=" + std::to_string(rate ? rate : 48000) + ";channels=2";
    }
    return "video/mpeg";
}

void http_pcm_to_network_order(uint8_t *data, size_t n)
{
    for (size_t i = 0; i + 1 < n; i += 2)
        std::swap(data[i], data[i + 1]);
}

int get_stream_func(HttpRequest *request)
{
    if (request->level <= PERM_NONE)
        return 401;
    int code = request->row->number;
    int stream_id = code >> 8, mode = code & 0xFF;
    if (const char *why = http_stream_refusal(stream_id, mode))
        return refuse(request, why);
    std::string type = http_stream_content_type(mode);
    // FLV answers each start with their own header: one muxer each.
    log_printf("%s: %s content_type=%s\n", __func__, request->url, type.c_str());
    if (stream_mode_mux_type(mode) != MUX_FLV)
        return http_stream_take(request, stream_id, mode, type.c_str(), false);
    HttpMediaContext *c = http_stream_attach(stream_id, mode, type.c_str(), 0);
    if (!c)
        return http_queue_status(request->connection, MHD_HTTP_SERVICE_UNAVAILABLE,
                                 "<html><body>The stream cannot be attached.</body></html>");
    return queue_stream(request, c, 131072, false);
}

int get_jpeg_func(HttpRequest *request)
{
    if (request->level <= PERM_NONE)
        return 401;
    const char *name = request->row->name;
    int stream_id = !std::strncmp(name, "streamB", 7) ? VIDEO_STREAM2 : VIDEO_STREAM1;
    if (const char *why = http_stream_refusal(stream_id, StreamMode_JPEG))
        return refuse(request, why);
    const char *multipart = http_query(request->connection, "multipart");
    bool parts = multipart && !strcasecmp(multipart, "true");
    size_t len = std::strlen(name);
    bool mjpg = len > 5 && !std::strcmp(name + len - 5, ".mjpg");
    if (parts || mjpg)
        return http_stream_take(request, stream_id, StreamMode_JPEG, "image/jpeg", parts);
    HttpMediaContext *c = http_stream_attach(stream_id, StreamMode_JPEG, "image/jpeg", parts);
    if (!c)
        return http_queue_status(request->connection, MHD_HTTP_SERVICE_UNAVAILABLE,
                                 "<html><body>The stream cannot be attached.</body></html>");
    // One picture: the newest at hand answers at once with its length.
    for (int tries = 0; tries < 8; tries++) {
        int r = take_frame(c);
        if (r <= 0)
            break;
        if (r == 1) {
            MHD_Response *response = MHD_create_response_from_buffer(
                c->length, const_cast<uint8_t *>(c->data), MHD_RESPMEM_MUST_COPY);
            release_context(c);
            if (!response)
                return 0;
            http_add_no_cache(response);
            http_add_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "image/jpeg");
            return http_queue_and_release(request->connection, MHD_HTTP_OK, response);
        }
    }
    // None yet: the reader sends the next one, or closes when none comes.
    c->single = true;
    return queue_stream(request, c, 65536, false);
}
