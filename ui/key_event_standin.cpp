// Stand-in for the menu mailbox's key post (KeyPress setting).

#include "core/log.h"
#include "core/param_links.h"

void post_key_event(uint32_t key) { log_printf("%s: %08x\n", __func__, key); }
