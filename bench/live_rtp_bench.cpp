// Cost of sending one H.264 picture through the streaming library's chain
// (discrete framer, FU-A fragmenter, RTP sink, one loopback destination)
// against a plain memcpy of the same bytes and against sending the same
// datagrams straight from a socket.
#include <arpa/inet.h>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "bench/bench_ratio.h"
#include "live/liveMedia.hh"

namespace {

// Delivers the same NAL unit forever, counting deliveries.
class RepeatSource : public FramedSource {
public:
    RepeatSource(UsageEnvironment &env, std::vector<uint8_t> const &nal) : FramedSource(env), fNal(nal) {}
    unsigned delivered = 0;

protected:
    void doGetNextFrame() override
    {
        unsigned n = (unsigned)fNal.size() < fMaxSize ? (unsigned)fNal.size() : fMaxSize;
        memcpy(fTo, fNal.data(), n);
        fFrameSize = n;
        live_gettimeofday(&fPresentationTime);
        delivered++;
        afterGetting(this);
    }

private:
    std::vector<uint8_t> fNal;
};

std::vector<uint8_t> picture(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (uint8_t)(i * 2654435761u >> 13);
    v[0] = 0x65;
    return v;
}

// A socket nobody reads from: the kernel drops what overflows it.
int sink_socket(struct sockaddr_in *addr)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    memset(addr, 0, sizeof *addr);
    addr->sin_family = AF_INET;
    addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, (struct sockaddr *)addr, sizeof *addr);
    socklen_t len = sizeof *addr;
    getsockname(s, (struct sockaddr *)addr, &len);
    return s;
}

void memcpy_picture(benchmark::State &state)
{
    auto nal = picture((size_t)state.range(0));
    std::vector<uint8_t> out(nal.size());
    for (auto _ : state) {
        memcpy(out.data(), nal.data(), nal.size());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

void sendto_picture(benchmark::State &state)
{
    auto nal = picture((size_t)state.range(0));
    struct sockaddr_in to;
    int rx = sink_socket(&to);
    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    for (auto _ : state) {
        for (size_t off = 0; off < nal.size(); off += 1388)
            sendto(tx, nal.data() + off, nal.size() - off < 1388 ? nal.size() - off : 1388, 0,
                   (struct sockaddr *)&to, sizeof to);
    }
    close(tx);
    close(rx);
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

void live_h264_picture(benchmark::State &state)
{
    auto nal = picture((size_t)state.range(0));
    struct sockaddr_in to;
    int rx = sink_socket(&to);
    BasicTaskScheduler *sched = BasicTaskScheduler::createNew();
    UsageEnvironment *env = BasicUsageEnvironment::createNew(*sched);
    struct in_addr any;
    any.s_addr = 0;
    auto *gs = new Groupsock(*env, any, Port(0), 255);
    gs->addDestination(to.sin_addr, Port(ntohs(to.sin_port)), 1);
    OutPacketBuffer::maxSize = 1000000;
    auto *src = new RepeatSource(*env, nal);
    auto *framer = H264VideoStreamDiscreteFramer::createNew(*env, src);
    auto *sink = H264VideoRTPSink::createNew(*env, gs, 96);
    sink->setPacketSizes(1400, 1400);
    sink->startPlaying(*framer, NULL, NULL);
    for (auto _ : state) {
        unsigned target = src->delivered + 1;
        while (src->delivered < target)
            sched->SingleStep(1);
    }
    sink->stopPlaying();
    Medium::close(sink);
    Medium::close(framer);
    delete gs;  // before the environment it belongs to
    env->reclaim();
    delete sched;
    close(rx);
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

}  // namespace

// A P picture of a 320x240 stream, an I picture, a large I picture of 720x576.
BENCHMARK(memcpy_picture)->Arg(4000)->Arg(40000)->Arg(200000);
BENCHMARK(sendto_picture)->Arg(4000)->Arg(40000)->Arg(200000);
BENCHMARK(live_h264_picture)->Arg(4000)->Arg(40000)->Arg(200000);

BENCH_MAIN_WITH_REFERENCE("sendto_picture")
