// Every test and benchmark program runs with the subsystems wired to each other as the
// program wires them at start-up (core/uplinks.h).
#include "app/startup.h"

namespace {

const int uplinks_wired = (startup_register_uplinks(), 0);

} // namespace
