// The program's wiring: each folder's connect.cpp registers what it offers
// the folders below it (settings rows, listeners, receivers), in the order
// of the folders, before any worker runs.  What the program cannot run
// without is checked here, so that a missing registration stops the start
// with its name instead of leaving a setting or the keys without effect.
#include <cstdio>

#include "app/startup.h"
#include "core/keys.h"
#include "core/params.h"
#include "media/connect.h"
#include "recording/connect.h"
#include "remote/connect.h"
#include "streaming/connect.h"
#include "ui/connect.h"
#include "web/connect.h"

int startup_connect(void)
{
    struct Folder {
        const char *name;
        int (*connect)(void);
    };
    static const Folder folders[] = {
        {"media", media_connect}, {"recording", recording_connect}, {"streaming", streaming_connect},
        {"web", web_connect},     {"ui", ui_connect},               {"remote", remote_connect},
    };
    int rc = 0;
    for (const Folder &f : folders)
        if (f.connect() != 0) {
            std::fprintf(stderr, "startup: %s: a registration was refused\n", f.name);
            rc = -1;
        }
    if (const char *row = param_row_unregistered()) {
        std::fprintf(stderr, "startup: the setting %s is not registered\n", row);
        rc = -1;
    }
    if (!key_receiver_registered()) {
        std::fprintf(stderr, "startup: the receiver of keys is not registered\n");
        rc = -1;
    }
    return rc;
}
