// A player's first picture: how long ffprobe (and mpv, when installed)
// takes from its start to the first video frame it decodes from an RTSP
// session of the r8126 binary and, in the same run, of GStreamer's RTSP
// server (see rtsp_bench_client.h): streamA.h264_aac against GStreamer's
// "live" (H.264 and AAC), streamA.h264 against its "video" (H.264 alone).
//
// Both servers are already streaming: a client of our own plays each
// session throughout, so that the measured players join running streams.
// The players take RTP over the RTSP connection (no UDP ports of theirs).
// Rounds alternate between the servers, a little over a second apart, so
// that each r8126 joiner's request for a keyframe is honoured.  ffprobe's
// time is to its first "media_type=video" frame line (-show_frames); mpv's
// to its "VO:" line, which it prints once the first picture is decoded.
// For each player and pair of sessions it prints the median, the fastest
// and the slowest, and the ratio of the medians (below 1.0: r8126's
// players start sooner).
//
// libavformat, which both players use, reads about 27 pictures from the
// first one it can decode before it hands any out: 7 before it trusts
// H.264 timestamps (the stream has no reordering to wait for, but the
// demuxer waits to see that) and 20 to measure the frame rate, which RTSP
// gives it no way to state.  So a player's start is the wait for its first
// keyframe plus about 0.9 s at 29.97 pictures a second, with any server.
//
// Options: --rounds N (default 7).
#include <signal.h>
#include <poll.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/rtsp_bench_client.h"
#include "tests/support/test_ports.h"

namespace {

constexpr double kGap = 1.2;     // between two joins of one server
constexpr double kTimeout = 10;  // a player that shows nothing by then failed

double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Runs argv with its output in a pipe; returns the seconds from the start
// to the first output line containing `marker`, or -1.
double time_to_line(std::vector<std::string> const &argv, const char *marker)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    double t0 = now_s();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        std::vector<char *> args;
        for (std::string const &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    double found = -1;
    std::string out;
    while (found < 0 && now_s() - t0 < kTimeout) {
        struct pollfd p = {fds[0], POLLIN, 0};
        if (poll(&p, 1, 100) != 1)
            continue;
        char buf[4096];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        out.append(buf, (size_t)n);
        if (out.find(marker) != std::string::npos)
            found = now_s() - t0;
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(fds[0]);
    return found;
}

struct Player {
    const char *name;
    const char *marker;
    std::vector<std::string> (*args)(std::string const &url);
};

std::vector<std::string> ffprobe_args(std::string const &url)
{
    return {"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries", "frame=media_type", "-show_frames",
            url};
}

std::vector<std::string> mpv_args(std::string const &url)
{
    return {"mpv", "--no-config", "--vo=null", "--ao=null", "--rtsp-transport=tcp", url};
}

struct Session {
    const char *name;
    std::string url;
};

// A client that plays a session until told to stop, reading everything.
struct Keeper {
    std::atomic<bool> stop{false};
    std::thread thread;
    void start(int port, std::string const &path)
    {
        thread = std::thread([this, port, path] {
            std::string rest;
            int s = bench_rtsp_play(port, path, &rest);
            if (s < 0) {
                fprintf(stderr, "rtsp_first_frame_bench: %s did not play\n", path.c_str());
                return;
            }
            char buf[65536];
            while (!stop && recv(s, buf, sizeof buf, 0) > 0) {
            }
            close(s);
        });
    }
    ~Keeper()
    {
        stop = true;
        if (thread.joinable())
            thread.join();
    }
};

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

bool have(const char *tool)
{
    std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = 7;
    for (int i = 1; i + 1 < argc; i += 2)
        if (!strcmp(argv[i], "--rounds"))
            rounds = std::max(1, atoi(argv[i + 1]));
    signal(SIGPIPE, SIG_IGN);
    int offset = test_claim_offset(), gst_port = test_claim_port();
    if (offset < 0 || gst_port < 0 || !have("ffprobe")) {
        fprintf(stderr, "rtsp_first_frame_bench: %s\n", !have("ffprobe") ? "no ffprobe" : "no free ports");
        return 1;
    }
    char tmpl[] = "/tmp/rtsp-first-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    pid_t r8126 = bench_start_r8126(dir, offset);
    pid_t gst = bench_start_gstreamer(dir, gst_port);
    int port = 554 + offset;
    std::string ours = "rtsp://127.0.0.1:" + std::to_string(port) + "/";
    std::string theirs = "rtsp://127.0.0.1:" + std::to_string(gst_port) + "/";
    // Pairs of sessions compared: r8126's first, GStreamer's second.
    std::vector<std::pair<Session, Session>> pairs = {
        {{"streamA.h264_aac", ours + "streamA.h264_aac"}, {"gst live", theirs + "live"}},
        {{"streamA.h264", ours + "streamA.h264"}, {"gst video", theirs + "video"}},
    };
    std::vector<Player> players = {{"ffprobe", "media_type=video", ffprobe_args}};
    if (have("mpv"))
        players.push_back({"mpv", "VO:", mpv_args});
    else
        printf("mpv not installed: ffprobe only\n");
    {
        Keeper keepers[4];
        keepers[0].start(port, "streamA.h264_aac");
        keepers[1].start(port, "streamA.h264");
        keepers[2].start(gst_port, "live");
        keepers[3].start(gst_port, "video");
        std::this_thread::sleep_for(std::chrono::seconds(3));

        // times[player][pair][0 r8126, 1 gst]
        std::vector<std::vector<std::vector<double>>> times[2];
        for (auto &t : times)
            t.assign(players.size(), std::vector<std::vector<double>>(pairs.size()));
        std::vector<int> failed(players.size() * pairs.size() * 2, 0);
        for (int r = 0; r < rounds; r++)
            for (size_t p = 0; p < players.size(); p++)
                for (size_t k = 0; k < pairs.size(); k++)
                    for (int side = 0; side < 2; side++) {
                        // Every round starts with the other server, so that
                        // neither always follows the other's join.
                        int s = (side + r) % 2;
                        Session const &session = s == 0 ? pairs[k].first : pairs[k].second;
                        double t = time_to_line(players[p].args(session.url), players[p].marker);
                        if (t < 0)
                            failed[(p * pairs.size() + k) * 2 + (size_t)s]++;
                        else
                            times[s][p][k].push_back(t);
                        std::this_thread::sleep_for(std::chrono::duration<double>(kGap));
                    }
        printf("%d rounds, seconds from the player's start to its first video frame:\n", rounds);
        printf("%-8s %-18s %-26s %-18s %-26s %s\n", "player", "r8126", "median (fastest..slowest)", "gstreamer",
               "median (fastest..slowest)", "r8126 / gstreamer");
        for (size_t p = 0; p < players.size(); p++)
            for (size_t k = 0; k < pairs.size(); k++) {
                char cell[2][64];
                for (int s = 0; s < 2; s++) {
                    std::vector<double> const &v = times[s][p][k];
                    int f = failed[(p * pairs.size() + k) * 2 + (size_t)s];
                    if (v.empty())
                        snprintf(cell[s], sizeof cell[s], "none (%d failed)", f);
                    else
                        snprintf(cell[s], sizeof cell[s], "%.3f (%.3f..%.3f)%s", median(v),
                                 *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()),
                                 f ? " +failed" : "");
                }
                double g = median(times[1][p][k]);
                printf("%-8s %-18s %-26s %-18s %-26s %.2f\n", players[p].name, pairs[k].first.name, cell[0],
                       pairs[k].second.name, cell[1], g > 0 ? median(times[0][p][k]) / g : 0.0);
            }
    }
    for (pid_t pid : {r8126, gst})
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    std::string rm = "rm -rf " + dir;
    if (system(rm.c_str()) != 0)
        fprintf(stderr, "rtsp_first_frame_bench: %s left behind\n", dir.c_str());
    return 0;
}
