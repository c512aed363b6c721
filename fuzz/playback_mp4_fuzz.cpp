// Fuzz target: the file playback's walk over the samples of a hostile MP4
// file, as the playback thread does it from a USB drive: the reader names
// each sample, the sample's bytes are taken from the file (which bounds
// them), a sync sample gets the decoder configuration in front, the NAL
// length prefixes become start codes, the keyframe test and the access-unit
// cut run over the result, and sound samples must fit a sound record.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "media/output.h"
#include "media/video.h"
#include "container/mp4.h"

namespace {

struct Walk {
    const uint8_t *file;
    size_t size;
    std::vector<uint8_t> param;
};

int on_sample(void *client, uint64_t offset, uint64_t, uint32_t size, int flag)
{
    Walk *w = static_cast<Walk *>(client);
    if (offset > w->size || size > w->size - offset)
        return 0; // beyond a cut file: the thread's read comes up short
    if (flag == 2 && size > 4096)
        return 0; // a sound sample larger than a record is dropped
    std::vector<uint8_t> unit;
    if (flag == 1)
        unit = w->param;
    size_t at = unit.size();
    unit.insert(unit.end(), w->file + offset, w->file + offset + size);
    std::span<uint8_t> sample(unit.data() + at, size);
    output_lengths_to_start_codes(sample);
    is_keyframe(unit.data(), unit.size(), 2);
    size_t off = 0;
    while (off < unit.size()) {
        size_t n = output_access_unit(std::span<const uint8_t>(unit).subspan(off), 2, true);
        if (n == 0 || n > unit.size() - off)
            abort(); // at the end of input every byte belongs to a unit
        off += n;
    }
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > (4 << 20))
        return 0;
    std::vector<uint8_t> copy(data, data + size);
    FILE *f = fmemopen(copy.data(), copy.size(), "rb");
    if (!f)
        return 0;
    Walk w{data, size, {}};
    mp4_muxer *m = mp4_create_reader();
    mp4_set_file(m, f);
    size_t n = mp4_get_parameter_size(m);
    if (n > 0 && n < 65536) {
        w.param.resize(n);
        mp4_get_parameter_data(m, w.param.data());
    }
    mp4_set_sample_callback(m, on_sample, &w);
    for (int i = 0; i < 64 && mp4_play(m) == 0; i++) {
    }
    mp4_seek(m, 0, 90000);
    for (int i = 0; i < 16 && mp4_play_reverse(m) == 0; i++) {
    }
    mp4_delete(m);
    fclose(f);
    return 0;
}
