// What the menu registers with the folders below it, in one place: the
// handlers they call without naming the menu.
#include "ui/connect.h"

#include "core/keys.h"
#include "ui/ui.h"

namespace {

const KeyReceiverOps kKeyReceiver = {
    .name = "menu",
    .post = post_key_event,
};

} // namespace

int ui_connect(void)
{
    int rc = 0;
    if (key_receiver_register(&kKeyReceiver) != 0)
        rc = -1;
    return rc;
}
