// What a player sends: the protocol messages (chunk size, user control,
// window sizes) and the AMF0 commands connect, createStream, play,
// closeStream and getStreamLength with their replies.
//
// "play" names the stream: "liveB.m3u8" or "streamB.m3u8" for stream B,
// "liveA.m3u8" or "streamA.m3u8" for stream A, and any other name keeps
// the connection's choice (stream A on a new one), so a player may use any
// name.  A stream whose encoder does not make H.264 gets an error status
// and nothing plays, so a player reports the failure instead of waiting.
//
// Playing needs the viewing level.  A guest has GuestPermission; a user
// names itself in the query of the connect URL (tcUrl) or of the play name,
// "?user=NAME&password=PASSWORD", checked through the log-in throttle the
// web and RTSP servers share.  A play without that level is refused with
// "NetStream.Play.Failed" and the connection ends.
#include <cstring>
#include <string>

#include "platform/bytes.h"
#include "core/log.h"
#include "core/log_peer.h"
#include "core/login_throttle.h"
#include "core/params.h"
#include "core/users.h"
#include "core/stream_mode.h"
#include "streaming/rtmp_conn.h"

namespace {

// Protocol control and the NetConnection's replies (connect,
// createStream) go on message stream 0.  NetStream status and data
// messages go on the stream being played, with the media: players wait for
// "onStatus" there (GStreamer's rtmp2src takes nothing on stream 0 for it).
const RtmpHeader kControl{2, 0, 0, RTMP_MSG_USER_CONTROL, 0};
const RtmpHeader kReply{3, 0, 0, RTMP_MSG_AMF0_COMMAND, 0};

RtmpHeader status_header(uint32_t stream) { return {20, 0, 0, RTMP_MSG_AMF0_COMMAND, stream}; }
RtmpHeader data_header(uint32_t stream) { return {20, 0, 0, RTMP_MSG_AMF0_DATA, stream}; }

const char *type_name(uint8_t type)
{
    switch (type) {
    case RTMP_MSG_SET_CHUNK_SIZE: return "(Set Packet Size Message)";
    case RTMP_MSG_USER_CONTROL: return "(User Data)";
    case RTMP_MSG_WINDOW_ACK_SIZE: return "(Server Bandwidth)";
    case RTMP_MSG_SET_PEER_BANDWIDTH: return "(Set Peer Bandwidth)";
    case RTMP_MSG_AUDIO: return "(Audio Packet)";
    case RTMP_MSG_VIDEO: return "(Video Packet)";
    case RTMP_MSG_AMF3_COMMAND: return "(AMF3 Command)";
    case RTMP_MSG_AMF0_DATA: return "(Invoke)";
    case RTMP_MSG_AMF0_COMMAND: return "(AMF0 Command)";
    default: return "";
    }
}

void user_control(RtmpConnection *c, std::span<const uint8_t> b)
{
    if (b.size() < 2)
        return;
    // A short body reads as zeros.
    ByteReader r(b);
    unsigned event = r.rb16();
    uint32_t v = r.rb32();
    switch (event) {
    case 0: rtmp_peer_log(c, "(Stream Begin) StreamID=%lu\n", (unsigned long)v); break;
    case 1: rtmp_peer_log(c, "(Stream EOF) StreamID=%lu\n", (unsigned long)v); break;
    case 2: rtmp_peer_log(c, "(Stream Dry) StreamID=%lu\n", (unsigned long)v); break;
    case 3:
        rtmp_peer_log(c, "(Set Buffer Length) StreamID=%lu BufferLength=%lu\n", (unsigned long)v,
                      (unsigned long)r.rb32());
        break;
    case 6: rtmp_peer_log(c, "(Ping Request) Timestamp=%lu\n", (unsigned long)v); break;
    case 7: rtmp_peer_log(c, "(Ping Response) Timestamp=%lu\n", (unsigned long)v); break;
    default: break;
    }
}

// Stream index of a play name, -1 when the name names none.  The names
// without ".m3u8" are there for players that take a URL ending in ".m3u8"
// for an HLS playlist (VLC).
int stream_of_name(std::string_view name)
{
    if (name == "liveA.m3u8" || name == "streamA.m3u8" || name == "liveA" || name == "streamA")
        return 0;
    if (name == "liveB.m3u8" || name == "streamB.m3u8" || name == "liveB" || name == "streamB")
        return 1;
    return -1;
}

int hex_digit(char ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    ch = char(ch | 0x20);
    return ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : -1;
}

// A query value with its %XX escapes and '+' decoded; at most 64 bytes.
std::string query_decode(std::string_view v)
{
    std::string out;
    for (size_t i = 0; i < v.size() && out.size() < 64; i++) {
        if (v[i] == '%' && i + 2 < v.size() && hex_digit(v[i + 1]) >= 0 && hex_digit(v[i + 2]) >= 0) {
            out.push_back(char(hex_digit(v[i + 1]) << 4 | hex_digit(v[i + 2])));
            i += 2;
        } else {
            out.push_back(v[i] == '+' ? ' ' : v[i]);
        }
    }
    return out;
}

// Takes "user" and "password" from the query of `url` (after its '?'),
// when it has one: the rest of the text before the '?' is returned.
std::string_view take_credentials(RtmpConnection *c, std::string_view url)
{
    size_t q = url.find('?');
    if (q == std::string_view::npos)
        return url;
    std::string_view query = url.substr(q + 1);
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        size_t eq = pair.find('=');
        std::string_view key = pair.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        if (key == "user")
            c->user = query_decode(value);
        else if (key == "password")
            c->password = query_decode(value);
        if (amp == std::string_view::npos)
            break;
        query.remove_prefix(amp + 1);
    }
    return url.substr(0, q);
}

bool equal_ct(const char *a, const std::string &b)
{
    size_t n = strlen(a);
    unsigned diff = unsigned(n != b.size());
    for (size_t i = 0; i < b.size(); i++)
        diff |= unsigned(uint8_t(a[i < n ? i : 0]) ^ uint8_t(b[i]));
    return diff == 0;
}

// The level the connection plays with: the guest's without a user name,
// the user's when its password is right, -1 otherwise.
int play_level(RtmpConnection *c)
{
    if (c->user.empty())
        return get_user_permission(nullptr);
    uint64_t now = login_throttle_now_ms();
    if (login_throttle_check(c->address, c->user.c_str(), now) != 0)
        return -1;
    const char *stored = get_user_password(c->user.c_str());
    if (!stored || !equal_ct(stored, c->password)) {
        login_throttle_failed("RTMP", c->address, c->user.c_str(), now);
        return -1;
    }
    login_throttle_succeeded(c->address, c->user.c_str(), now);
    return get_user_permission(c->user.c_str());
}

void play_failed(RtmpConnection *c, uint32_t stream, const char *code, const char *description)
{
    sendpacket(c, status_header(stream), "sn0{sss}", {"onStatus", 0, "level", "error", "code", code, "description", description});
}

// stream: the message stream the play came on (the one createStream gave).
void play(RtmpConnection *c, AmfReader *r, uint32_t stream)
{
    AmfValue v, name{};
    amf_read(r, &v); // the command object, null
    if (amf_read(r, &name) != 0 || (name.type != AMF0_STRING && name.type != AMF0_LONG_STRING)) {
        play_failed(c, stream, "NetStream.Play.Failed", "play needs a stream name");
        return;
    }
    std::string_view bare = take_credentials(c, name.text);
    int n = stream_of_name(bare);
    if (n < 0) {
        std::string text(bare.substr(0, 200));
        log_peer(c->address, "RTMP Stream Name is %s !!!!!\n", text.c_str());
        n = c->stream_index > 1 ? 0 : c->stream_index;
    }
    if (play_level(c) < PERM_STREAM_VIEW) {
        rtmp_peer_log(c, "%s may not view, refused\n", c->user.empty() ? "a guest" : "the user");
        play_failed(c, stream, "NetStream.Play.Failed", "not authorized; add ?user=NAME&password=PASSWORD to the URL");
        c->closing = true;
        return;
    }
    ParamBlock *p = c->params;
    if (stream_mode_es_mode(p->Video[n].StreamMode) != ES_H264) {
        log_peer(c->address, "RTMP: stream %c is %s, not H.264\n", 'A' + n, stream_mode_name(p->Video[n].StreamMode));
        play_failed(c, stream, "NetStream.Play.Failed", n ? "stream B is not H.264" : "stream A is not H.264");
        return;
    }
    c->stream_index = n;
    c->audio = p->Video[n].RTMPAudio != 0;
    c->media_stream = stream;
    rtmp_player_start(c);
    int w = 0, h = 0;
    getStreamResolutionNow(p, n, &w, &h); // 0 x 0 until the capture size is known
    sendpacket(c, kControl, "xi", {0, int(stream)}); // Stream Begin
    sendpacket(c, status_header(stream), "sn0{sssss}",
               {"onStatus", 0, "level", "status", "code", "NetStream.Play.Reset", "description", "reset...", "details",
                "ts_5_4352_4113", "clientid", "9_1_39825440"});
    sendpacket(c, status_header(stream), "sn0{sssss}",
               {"onStatus", 0, "level", "status", "code", "NetStream.Play.Start", "description", "start...", "details",
                "ts_5_4352_4113", "clientid", "9_1_39825440"});
    sendpacket(c, data_header(stream), "s{nns}", {"onMetaData", "width", w, "height", h, "Server", "Kestavon 8126 RTMP Server"});
    c->playing = true;
    rtmp_peer_log(c, "plays stream %c%s\n", 'A' + n, c->audio ? " with audio" : "");
}

int rtmp_handle_invoke(RtmpConnection *c, std::span<const uint8_t> body, uint32_t stream)
{
    AmfReader r{body};
    AmfValue name, txn;
    if (amf_read(&r, &name) != 0 || name.type != AMF0_STRING)
        return 0;
    double id = amf_read(&r, &txn) == 0 && txn.type == AMF0_NUMBER ? txn.number : 0;
    std::string command(name.text.substr(0, 64));
    rtmp_peer_log(c, "command %s %.0f\n", command.c_str(), id);
    if (command == "connect") {
        AmfValue url;
        if (amf_object_get(&r, "tcUrl", &url) == 0 && (url.type == AMF0_STRING || url.type == AMF0_LONG_STRING))
            take_credentials(c, url.text);
        sendpacket(c, {2, 0, 0, RTMP_MSG_WINDOW_ACK_SIZE, 0}, "i", {2500000});
        sendpacket(c, {2, 0, 0, RTMP_MSG_SET_PEER_BANDWIDTH, 0}, "ic", {2500000, 2});
        sendpacket(c, kControl, "xi", {0, 0}); // Stream Begin, stream 0
        sendpacket(c, kReply, "sd{sn}{sssn}",
                   {"_result", id, "fmsVer", "FMS/3,0,24,53", "capabilities", 31, "level", "status", "code",
                    "NetConnection.Connect.Success", "description", "Connection succeeded", "objectEncoding", 0});
        sendpacket(c, kReply, "sn0n", {"onBWDone", 0, 8192});
    } else if (command == "createStream") {
        sendpacket(c, kReply, "sd0n", {"_result", id, 1});
    } else if (command == "closeStream") {
        sendpacket(c, kReply, "sd0n", {"_result", id, 1});
        c->playing = false;
    } else if (command == "getStreamLength") {
        sendpacket(c, kReply, "sd0n", {"_result", id, 0});
    } else if (command == "play") {
        play(c, &r, stream ? stream : 1); // a play on stream 0 gets the one createStream gives
    }
    return 0;
}

void log_data(RtmpConnection *c, std::span<const uint8_t> body)
{
    AmfReader r{body};
    AmfValue v;
    for (int i = 0; i < 8 && amf_read(&r, &v) == 0; i++) {
        if (v.type == AMF0_STRING || v.type == AMF0_LONG_STRING)
            rtmp_peer_log(c, "   [%d] \"%.*s\"\n", i, int(std::min<size_t>(v.text.size(), 100)), v.text.data());
        else if (v.type == AMF0_NUMBER)
            rtmp_peer_log(c, "   [%d] %g\n", i, v.number);
        else
            rtmp_peer_log(c, "   [%d] type %u\n", i, v.type);
    }
}

} // namespace

int rtmp_handle_packet(RtmpConnection *c, const RtmpMessage &m)
{
    const RtmpHeader &h = m.header;
    if (h.type == RTMP_MSG_ACK)
        return 0; // players acknowledge every few hundred kilobytes: not worth a line
    rtmp_peer_log(c, "rtmp packet csid=%u ts=%u len=%u type=%u sid=%u %s\n", h.csid, h.timestamp, h.length, h.type,
                  h.stream_id, type_name(h.type));
    switch (h.type) {
    case RTMP_MSG_SET_CHUNK_SIZE:
        rtmp_peer_log(c, "   ChunkSize=%lu\n", (unsigned long)c->reader.chunk_size);
        break;
    case RTMP_MSG_USER_CONTROL:
        user_control(c, m.body);
        break;
    case RTMP_MSG_WINDOW_ACK_SIZE:
        rtmp_peer_log(c, "   WindowSize=%lu\n", (unsigned long)ByteReader(m.body).rb32());
        break;
    case RTMP_MSG_SET_PEER_BANDWIDTH:
        rtmp_peer_log(c, "   WindowSize=%lu LimitType=%lu\n", (unsigned long)ByteReader(m.body).rb32(),
                      (unsigned long)(m.body.size() > 4 ? m.body[4] : 0));
        break;
    case RTMP_MSG_AMF3_COMMAND:
        // An AMF3 command message opens with a format byte; the values are AMF0.
        if (!m.body.empty() && m.body[0] == 0)
            return rtmp_handle_invoke(c, m.body.subspan(1), h.stream_id);
        return rtmp_handle_invoke(c, m.body, h.stream_id);
    case RTMP_MSG_AMF0_COMMAND:
        return rtmp_handle_invoke(c, m.body, h.stream_id);
    case RTMP_MSG_AMF0_DATA:
        log_data(c, m.body);
        break;
    default:
        break;
    }
    return 0;
}

