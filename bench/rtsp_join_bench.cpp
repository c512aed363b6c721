// Joining a running stream: time to first picture and latency of a client
// that joins a live H.264+AAC session another client plays, against the
// r8126 binary and, in the same run, GStreamer's RTSP server with a shared
// comparable session (see rtsp_bench_client.h).
//
// For each server a first client plays the session throughout; after a
// warm-up, joiners come one after the other (each plays a few seconds, a
// little over a second apart, so that each one's keyframe request is
// honoured).  For each joiner:
//   time to first picture: from its connect (before DESCRIBE) to the last
//     packet of the first picture it can decode, an IDR picture whose
//     parameter sets it has (in band or from the SDP);
//   joiner minus first client: how much later the joiner received each
//     picture it shares with the first client (0: it is just as live);
//   capture to arrival: each picture's capture time from the first
//     client's RTCP sender report, to the joiner's arrival.
// r8126 is also measured joining through another session of the same
// stream (streamA.h264 while streamA.h264_aac plays), which gets a source
// of its own.  The ratio table compares r8126's median time to first
// picture with GStreamer's (below 1.0: r8126 is faster).  The rows "0.3 s
// after" measure a second joiner that comes 0.3 s after each joiner.
//
// Options: --joiners N (default 8).
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/rtsp_bench_client.h"

namespace {

constexpr int kOffset = 39000; // r8126: RTSP on 39554, web on 39080
constexpr int kGstPort = 39600;
constexpr double kWarmup = 3.0;
constexpr double kJoinSeconds = 2.5;
constexpr double kGap = 1.2;
constexpr double kSecondAfter = 0.3;

double now_s()
{
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return (double)t.tv_sec + t.tv_nsec / 1e9;
}

uint32_t be32(const unsigned char *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

// What a client saw of the video track (channels 0 and 1).
struct ClientLog {
    double start = 0;                   // before its DESCRIBE
    bool played = false;
    std::map<uint32_t, double> pictures; // RTP timestamp -> arrival of its marker packet
    double first_decodable = 0;         // arrival ending the first IDR picture, 0 none
    double sr_ntp = 0;                  // the latest sender report
    uint32_t sr_rtp = 0;
};

// Plays a session for `seconds`, logging its video.
void play(int port, const std::string &path, double seconds, ClientLog *log, std::mutex *lock)
{
    log->start = now_s();
    std::string carry;
    int s = bench_rtsp_play(port, path, &carry);
    if (s < 0)
        return;
    log->played = true;
    double end = log->start + seconds;
    bool idr = false, fresh = true; // an IDR slice began in the current picture, which began with us
    uint16_t last_seq = 0;
    bool have_seq = false;
    unsigned channel;
    std::string pkt;
    while (now_s() < end && bench_next_frame(s, &carry, &channel, &pkt)) {
        double t = now_s();
        const unsigned char *p = (const unsigned char *)pkt.data();
        if (channel == 1 && pkt.size() >= 28 && p[1] == 200) {
            std::lock_guard<std::mutex> g(*lock);
            log->sr_ntp = be32(p + 8) - 2208988800.0 + be32(p + 12) / 4294967296.0;
            log->sr_rtp = be32(p + 16);
            continue;
        }
        if (channel != 0 || pkt.size() < 14)
            continue;
        uint16_t seq = (uint16_t)(p[2] << 8 | p[3]);
        if (have_seq && (uint16_t)(seq - last_seq) != 1)
            fresh = false; // a lost packet: this picture cannot be decoded whole
        have_seq = true;
        last_seq = seq;
        size_t hdr = 12 + 4 * (p[0] & 0x0F);
        unsigned type = p[hdr] & 0x1F;
        if (type == 28)
            type = (p[hdr + 1] & 0x80) ? (p[hdr + 1] & 0x1F) : 0;
        if (type == 5 || type == 7)
            idr = true;
        if (p[1] & 0x80) {
            std::lock_guard<std::mutex> g(*lock);
            log->pictures[be32(p + 4)] = t;
            if (idr && fresh && log->first_decodable == 0)
                log->first_decodable = t;
            idr = false;
            fresh = true;
        }
    }
    close(s);
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Row {
    std::string name;
    std::vector<double> ttfp, behind, latency, first_latency;
    int failed = 0;
};

// The first client on `host_path`, joiners on `join_path`.  With
// second_after > 0 each joiner has a partner joining that many seconds
// after it, and the row is the partner's: a client that joins right after
// another, whose keyframe request comes right after the other's.
Row measure(const char *name, int port, const std::string &host_path, const std::string &join_path, int joiners,
            double second_after = 0)
{
    Row row{name};
    std::mutex lock;
    ClientLog first;
    double total = kWarmup + joiners * (kJoinSeconds + second_after + kGap) + 1;
    std::thread host(play, port, host_path, total, &first, &lock);
    std::this_thread::sleep_for(std::chrono::duration<double>(kWarmup));
    for (int j = 0; j < joiners; j++) {
        ClientLog joiner, partner;
        std::thread later;
        if (second_after > 0)
            later = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::duration<double>(second_after));
                play(port, join_path, kJoinSeconds, &partner, &lock);
            });
        play(port, join_path, kJoinSeconds, &joiner, &lock);
        if (later.joinable())
            later.join();
        ClientLog &measured = second_after > 0 ? partner : joiner;
        if (!measured.played || measured.first_decodable == 0) {
            row.failed++;
        } else {
            row.ttfp.push_back(measured.first_decodable - measured.start);
            std::lock_guard<std::mutex> g(lock);
            for (auto [ts, arrival] : measured.pictures) {
                if (arrival < measured.first_decodable)
                    continue;
                auto f = first.pictures.find(ts);
                if (f != first.pictures.end() && host_path == join_path)
                    row.behind.push_back(arrival - f->second);
                // Another session has its own RTP clock: its own report maps it.
                double sr_ntp = host_path == join_path ? first.sr_ntp : measured.sr_ntp;
                uint32_t sr_rtp = host_path == join_path ? first.sr_rtp : measured.sr_rtp;
                if (sr_ntp > 0)
                    row.latency.push_back(arrival - (sr_ntp + (int32_t)(ts - sr_rtp) / 90000.0));
            }
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(kGap));
    }
    host.join();
    if (first.sr_ntp > 0)
        for (auto [ts, arrival] : first.pictures)
            if (arrival > first.start + kWarmup)
                row.first_latency.push_back(arrival - (first.sr_ntp + (int32_t)(ts - first.sr_rtp) / 90000.0));
    return row;
}

} // namespace

int main(int argc, char **argv)
{
    int joiners = 8;
    for (int i = 1; i + 1 < argc; i += 2)
        if (!strcmp(argv[i], "--joiners"))
            joiners = std::max(1, atoi(argv[i + 1]));
    signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/rtsp-join-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    pid_t r8126 = bench_start_r8126(dir, kOffset);
    pid_t gst = bench_start_gstreamer(dir, kGstPort);

    std::vector<Row> rows;
    rows.push_back(measure("gstreamer", kGstPort, "live", "live", joiners));
    rows.push_back(measure("r8126", 554 + kOffset, "streamA.h264_aac", "streamA.h264_aac", joiners));
    rows.push_back(measure("r8126 other session", 554 + kOffset, "streamA.h264_aac", "streamA.h264", joiners));
    rows.push_back(measure("gstreamer 0.3 s after", kGstPort, "live", "live", joiners, kSecondAfter));
    rows.push_back(measure("r8126 0.3 s after", 554 + kOffset, "streamA.h264_aac", "streamA.h264_aac", joiners,
                           kSecondAfter));

    for (pid_t pid : {r8126, gst})
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    std::string rm = "rm -rf " + dir;
    if (system(rm.c_str()) != 0)
        fprintf(stderr, "rtsp_join_bench: %s left behind\n", dir.c_str());

    printf("%d joiners per server, ms (median, and min..max for the time to first picture):\n", joiners);
    printf("%-20s | %-24s | %-17s | %-17s | %-17s | %s\n", "server", "time to first picture", "joiner - first",
           "joiner capture->", "first capture->", "no picture");
    for (const Row &r : rows) {
        auto [lo, hi] = r.ttfp.empty() ? std::pair<double, double>{0, 0}
                                       : std::pair<double, double>{*std::min_element(r.ttfp.begin(), r.ttfp.end()),
                                                                   *std::max_element(r.ttfp.begin(), r.ttfp.end())};
        char ttfp[64], behind[32];
        snprintf(ttfp, sizeof ttfp, "%7.1f (%5.1f..%6.1f)", 1e3 * median(r.ttfp), 1e3 * lo, 1e3 * hi);
        // Another session's pictures are not the first client's packets.
        snprintf(behind, sizeof behind, r.behind.empty() ? "-" : "%.2f", 1e3 * median(r.behind));
        printf("%-20s | %-24s | %17s | %17.2f | %17.2f | %d\n", r.name.c_str(), ttfp, behind,
               1e3 * median(r.latency), 1e3 * median(r.first_latency), r.failed);
    }
    // Each r8126 row against the gstreamer row of the same kind of joiner.
    auto reference = [&rows](std::string const &name) {
        std::string kind = name.size() >= 12 && name.compare(name.size() - 12, 12, " 0.3 s after") == 0
                               ? " 0.3 s after" : "";
        for (const Row &r : rows)
            if (r.name == "gstreamer" + kind)
                return median(r.ttfp);
        return 0.0;
    };
    printf("\nratios against gstreamer (time to first picture, below 1.0 is faster):\n");
    for (const Row &r : rows) {
        if (r.name.compare(0, 9, "gstreamer") == 0)
            continue;
        double g = reference(r.name);
        printf("  %-20s %.2f\n", r.name.c_str(), g > 0 ? median(r.ttfp) / g : 0.0);
    }
    return 0;
}
