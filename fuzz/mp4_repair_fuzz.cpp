// Fuzz target: the start-up repair of MP4 recordings over a hostile file
// found on a drive.
//
// The input is the file (in a memory file, so the repair reads, writes and
// truncates it as it would on the drive).  The repair must never make the
// file longer, except by the tables of journaled samples it writes behind
// them (at most twice the input's length), must say why it failed, and a
// second repair of what the first one left must not fail where the first
// one succeeded.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "container/mp4.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int fd = memfd_create("mp4_repair", 0);
    if (fd < 0)
        return 0;
    if (size && write(fd, data, size) != (ssize_t)size) {
        close(fd);
        return 0;
    }
    mp4_repair_report rep{};
    int first = mp4_repair_fd(fd, 0, &rep);
    struct stat st;
    bool journaled = strstr(rep.reason, "from journals") != nullptr;
    if (fstat(fd, &st) != 0 || (uint64_t)st.st_size > (journaled ? 2 * (uint64_t)size : size))
        abort();
    if (first == MP4_REPAIR_FAILED && rep.reason[0] == 0)
        abort();
    int second = mp4_repair_fd(fd, 0, &rep);
    if ((first == MP4_REPAIR_DONE || first == MP4_REPAIR_FINISHED) && second == MP4_REPAIR_FAILED)
        abort();
    close(fd);
    return 0;
}
