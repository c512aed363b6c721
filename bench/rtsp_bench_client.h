// What the RTSP benchmarks share: starting the two servers they compare
// (r8126, and GStreamer's RTSP server through /usr/bin/python3's gi with a
// comparable live session), the RTSP client that plays a session over
// TCP-interleaved RTP (DESCRIBE, SETUP of every track the description
// lists, PLAY), and reading one interleaved frame at a time.  Header only:
// each bench/*_bench.cpp is its own program.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <fstream>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

// Runs argv[0] with argv, its output in `log`.
inline pid_t bench_spawn(const std::vector<std::string> &argv, const char *log)
{
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(log, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

// The r8126 binary: R8126_BIN, or ../r8126 beside this program.
inline std::string bench_r8126_path()
{
    if (const char *bin = getenv("R8126_BIN"))
        return bin;
    char self[PATH_MAX] = {};
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string exe(self, n > 0 ? (size_t)n : 0);
    return exe.substr(0, exe.rfind('/')) + "/../r8126";
}

inline bool bench_wait_port(int port, int seconds);

// r8126 on a fresh root under dir, its ports shifted by offset (RTSP on 554
// + offset): H.264 of stream A at 4 Mbit/s, RTSP without credentials.
// With realtime, its threads run at the board's real-time priorities
// (--realtime; when the system allows them).  Returns its pid once its
// rebuilt RTSP server listens.
inline pid_t bench_start_r8126(const std::string &dir, int offset, bool realtime = false)
{
    std::vector<std::string> argv = {bench_r8126_path(), "--root", dir + "/root", "--port-offset",
                                     std::to_string(offset)};
    if (realtime)
        argv.push_back("--realtime");
    pid_t pid = bench_spawn(argv, (dir + "/r8126.log").c_str());
    if (bench_wait_port(80 + offset, 30)) {
        // The first user created needs no credentials, and RTSP then asks
        // none either.
        std::string base = "http://127.0.0.1:" + std::to_string(80 + offset) + "/controls";
        std::string a = "curl -s -o /dev/null -X POST --data "
                        "'create_user_name=admin&create_user_perm=5&create_user_pass=x' " + base;
        std::string b = "curl -s -o /dev/null -X POST -u admin:x --data "
                        "'Video[0].BitRate=4000000&RTSP_DisableAuth=1' " + base;
        if (system(a.c_str()) != 0 || system(b.c_str()) != 0)
            fprintf(stderr, "bench: r8126 settings not applied\n");
    }
    bench_wait_port(554 + offset, 30);
    std::this_thread::sleep_for(std::chrono::seconds(2)); // the RTSP rebuild
    return pid;
}

// GStreamer's RTSP server with one shared live session "live": a moving
// 720x480 test picture, which openh264 holds at 4 Mbit/s at the full frame
// rate with an IDR every 30 frames, and AAC; and "video", the same picture
// without the sound.  Each runs while a client plays it.  Returns its pid
// once it listens on port.
inline pid_t bench_start_gstreamer(const std::string &dir, int port)
{
    std::string py = dir + "/gst_server.py";
    std::ofstream(py) << "import gi, sys\n"
                         "gi.require_version('Gst', '1.0')\n"
                         "gi.require_version('GstRtspServer', '1.0')\n"
                         "from gi.repository import Gst, GstRtspServer, GLib\n"
                         "Gst.init(None)\n"
                         "s = GstRtspServer.RTSPServer()\n"
                         "s.set_service(sys.argv[1])\n"
                         "f = GstRtspServer.RTSPMediaFactory()\n"
                         "f.set_launch('( videotestsrc is-live=true pattern=smpte horizontal-speed=8 ! "
                         "video/x-raw,width=720,height=480,framerate=30000/1001 ! "
                         "openh264enc rate-control=bitrate bitrate=4000000 complexity=low gop-size=30 ! h264parse ! "
                         "rtph264pay name=pay0 pt=96 config-interval=-1 "
                         "audiotestsrc is-live=true ! audio/x-raw,rate=48000,channels=1 ! voaacenc ! "
                         "rtpmp4gpay name=pay1 pt=97 )')\n"
                         "f.set_shared(True)\n"
                         "s.get_mount_points().add_factory('/live', f)\n"
                         "v = GstRtspServer.RTSPMediaFactory()\n"
                         "v.set_launch('( videotestsrc is-live=true pattern=smpte horizontal-speed=8 ! "
                         "video/x-raw,width=720,height=480,framerate=30000/1001 ! "
                         "openh264enc rate-control=bitrate bitrate=4000000 complexity=low gop-size=30 ! h264parse ! "
                         "rtph264pay name=pay0 pt=96 config-interval=-1 )')\n"
                         "v.set_shared(True)\n"
                         "s.get_mount_points().add_factory('/video', v)\n"
                         "s.attach(None)\n"
                         "GLib.MainLoop().run()\n";
    pid_t pid = bench_spawn({"/usr/bin/python3", py, std::to_string(port)}, (dir + "/gst.log").c_str());
    bench_wait_port(port, 20);
    return pid;
}

// Connects to 127.0.0.1:port from 127.0.0.<host> (any 127.x.y.z is this
// machine), so that many clients can come from several hosts: r8126 limits
// the connections of one client address.
inline int bench_connect(int port, int host = 1)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + (uint32_t)host);
    if (host != 1 && bind(s, (struct sockaddr *)&a, sizeof a) != 0) {
        close(s);
        return -1;
    }
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    struct timeval tv = {5, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(s, (struct sockaddr *)&a, sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

inline bool bench_wait_port(int port, int seconds)
{
    for (int i = 0; i < seconds * 10; i++) {
        int s = bench_connect(port);
        if (s >= 0) {
            close(s);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// One request and its answer (head and body); interleaved data that
// follows the answer is left in `rest`.
inline bool bench_request(int s, const std::string &text, std::string *head, std::string *body, std::string *rest)
{
    if (send(s, text.data(), text.size(), MSG_NOSIGNAL) != (ssize_t)text.size())
        return false;
    std::string data = *rest;
    rest->clear();
    for (;;) {
        // Skip interleaved packets that arrive before the answer.
        while (!data.empty() && data[0] == '$') {
            if (data.size() < 4)
                break;
            size_t n = 4 + (((unsigned char)data[2] << 8) | (unsigned char)data[3]);
            if (data.size() < n)
                break;
            data.erase(0, n);
        }
        size_t end = data.find("\r\n\r\n");
        if (end != std::string::npos && data[0] != '$') {
            *head = data.substr(0, end);
            size_t length = 0;
            std::smatch m;
            if (std::regex_search(*head, m, std::regex("Content-Length: *([0-9]+)", std::regex::icase)))
                length = std::stoul(m[1]);
            if (data.size() >= end + 4 + length) {
                if (body)
                    *body = data.substr(end + 4, length);
                *rest = data.substr(end + 4 + length);
                return head->rfind("RTSP/1.0 200", 0) == 0;
            }
        }
        char buf[8192];
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        data.append(buf, (size_t)n);
    }
}

// Plays a session from 127.0.0.<host>: every track of its description set
// up on channels 2i and 2i+1, then PLAY.  Returns the socket (-1 on failure); what came after
// the PLAY answer is in `rest`.
inline int bench_rtsp_play(int port, const std::string &path, std::string *rest, int host = 1)
{
    int s = bench_connect(port, host);
    if (s < 0)
        return -1;
    std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/" + path;
    std::string head, sdp;
    rest->clear();
    bool ok = bench_request(s, "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n", &head,
                            &sdp, rest);
    std::vector<std::string> tracks;
    size_t media = ok ? sdp.find("\nm=") : std::string::npos;
    std::smatch m;
    std::string tail = media == std::string::npos ? "" : sdp.substr(media);
    for (std::string t = tail; std::regex_search(t, m, std::regex("a=control:([^\r\n]+)")); t = m.suffix())
        tracks.push_back(m[1]);
    std::string session;
    for (size_t t = 0; ok && t < tracks.size(); t++) {
        std::string track = tracks[t].rfind("rtsp:", 0) == 0 ? tracks[t] : url + "/" + tracks[t];
        std::string req = "SETUP " + track + " RTSP/1.0\r\nCSeq: " + std::to_string(2 + t) +
                          "\r\nTransport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(2 * t) + "-" +
                          std::to_string(2 * t + 1) + "\r\n" + (session.empty() ? "" : "Session: " + session + "\r\n") +
                          "\r\n";
        ok = bench_request(s, req, &head, nullptr, rest);
        if (ok && session.empty() && std::regex_search(head, m, std::regex("Session: *([^;\r\n]+)")))
            session = m[1];
    }
    ok = ok && !tracks.empty() &&
         bench_request(s, "PLAY " + url + " RTSP/1.0\r\nCSeq: 9\r\nSession: " + session + "\r\n\r\n", &head, nullptr,
                       rest);
    if (!ok) {
        close(s);
        return -1;
    }
    return s;
}

// Reads the next interleaved frame ('$', channel, length, packet) from a
// playing socket, `carry` holding bytes read ahead.  False at the end, on
// a broken framing or when nothing came for the socket's receive timeout.
inline bool bench_next_frame(int s, std::string *carry, unsigned *channel, std::string *packet)
{
    for (;;) {
        if (carry->size() >= 4) {
            if ((*carry)[0] != '$')
                return false;
            size_t n = ((size_t)(unsigned char)(*carry)[2] << 8) | (unsigned char)(*carry)[3];
            if (carry->size() >= 4 + n) {
                *channel = (unsigned char)(*carry)[1];
                packet->assign(*carry, 4, n);
                carry->erase(0, 4 + n);
                return true;
            }
        }
        char buf[65536];
        ssize_t got = recv(s, buf, sizeof buf, 0);
        if (got <= 0)
            return false;
        carry->append(buf, (size_t)got);
    }
}
