// Stand-in for the recorder's status and the storage usage texts
// (Recording.Status, Recording.Storage).

#include <cstdio>

#include "core/param_links.h"

int get_recording_status(char *text, size_t size)
{
    return std::snprintf(text, size, "%s", "Stopped") < 0 ? -1 : 0;
}

int get_recording_storage(char *text, size_t size)
{
    return std::snprintf(text, size, "%s", "Not present") < 0 ? -1 : 0;
}
