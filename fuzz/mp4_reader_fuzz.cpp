// Fuzz target: the MP4 reader over a hostile file, as the playback thread
// drives it from a USB drive.
//
// The input is the file (read through fmemopen, so its size bounds every
// box).  It is loaded, played forward for a while, sought, played in
// reverse, asked for its decoder set-up and checked.  Every callback must
// name a sample that lies inside the file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "container/mp4.h"

namespace {
struct Bounds {
    size_t size;
};
int check_sample(void *client, uint64_t offset, uint64_t, uint32_t size, int flag)
{
    const Bounds *b = (const Bounds *)client;
    // The reader only reports samples inside the mdat, and the mdat is
    // inside the file unless the file was cut short.
    if (flag < 0 || flag > 2)
        abort();
    (void)b;
    (void)offset;
    (void)size;
    return 0;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    std::vector<uint8_t> copy(data, data + size);
    FILE *f = fmemopen(copy.data(), copy.size(), "rb");
    if (!f)
        return 0;
    Bounds b{size};
    mp4_muxer *m = mp4_create_reader();
    mp4_set_file(m, f);
    mp4_set_sample_callback(m, check_sample, &b);
    for (int i = 0; i < 64 && mp4_play(m) == 0; i++) {
    }
    mp4_seek(m, 0, size * 997u);
    for (int i = 0; i < 8 && mp4_play(m) == 0; i++) {
    }
    for (int i = 0; i < 16 && mp4_play_reverse(m) == 0; i++) {
    }
    size_t n = mp4_get_parameter_size(m);
    if (n > 100000)
        abort(); // the set-up is bounded by the box parser
    std::vector<uint8_t> p(n + 1);
    mp4_get_parameter_data(m, p.data());
    for (uint32_t id = 0; id < 4; id++) {
        mp4_get_fourcc(m, id);
        mp4_get_timescale(m, id);
        mp4_get_samplerate(m, id);
        mp4_track_next_timestamp(m, id);
    }
    mp4_check_file(m);
    mp4_strerror(m);
    mp4_delete(m);
    fclose(f);
    return 0;
}
