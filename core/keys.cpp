// key_post and the one receiver of posted keys (see core/keys.h).
#include "core/keys.h"

#include <atomic>

#include "core/log.h"

namespace {
std::atomic<const KeyReceiverOps *> receiver{nullptr};
} // namespace

int key_receiver_register(const KeyReceiverOps *ops)
{
    // A receiver without post is refused; a null ops clears the receiver, after which keys are
    // dropped.
    if (ops && !ops->post)
        return -1;
    // Release pairs with key_post's acquire, so the ops' fields are seen filled in; ops must
    // outlive its registration.
    receiver.store(ops, std::memory_order_release);
    return 0;
}

bool key_receiver_registered(void) { return receiver.load(std::memory_order_acquire) != nullptr; }

void key_post(uint32_t key)
{
    const KeyReceiverOps *r = receiver.load(std::memory_order_acquire);
    if (!r) {
        log_printf("%s: no key receiver, key 0x%x dropped\n", __func__, (unsigned)key);
        return;
    }
    r->post(key);
}
