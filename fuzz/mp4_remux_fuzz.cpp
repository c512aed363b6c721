// Fuzz target: remuxing and defragmenting a hostile MP4 file.
//
// The input is the source file; the writer end has no output, so its
// position only advances.  The first byte chooses remux (the remuxer is
// handed the input FILE) or defragment (the defragmenter opens the input by
// path, here a memory file).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "container/mp4.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    bool defrag = data[0] & 1;
    data++;
    size--;
    if (!defrag) {
        std::vector<uint8_t> copy(data, data + size);
        FILE *f = fmemopen(copy.data(), copy.size(), "rb");
        if (!f)
            return 0;
        mp4_muxer *m = mp4_create_remuxer();
        mp4_set_file(m, f); // sets the reader end
        mp4_remux(m);
        mp4_finalize(m);
        mp4_delete(m);
        fclose(f);
        return 0;
    }
    int fd = memfd_create("mp4_remux_fuzz", 0);
    if (fd < 0)
        return 0;
    if (write(fd, data, size) == (ssize_t)size) {
        mp4_muxer *m = mp4_create_defragmenter();
        std::string path = "/proc/self/fd/" + std::to_string(fd);
        if (mp4_open_file(m, path.c_str())) {
            mp4_remux(m);
            mp4_finalize(m);
        }
        mp4_delete(m);
    }
    close(fd);
    return 0;
}
