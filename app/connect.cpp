// The program's wiring: each folder's connect.cpp registers what it offers
// the folders below it (settings rows, listeners, receivers), in the order
// of the folders, before any worker runs.
#include "app/startup.h"
#include "media/connect.h"
#include "recording/connect.h"
#include "remote/connect.h"
#include "streaming/connect.h"
#include "ui/connect.h"
#include "web/connect.h"

void startup_connect(void)
{
    media_connect();
    recording_connect();
    streaming_connect();
    web_connect();
    ui_connect();
    remote_connect();
}
