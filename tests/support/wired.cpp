// Every test and benchmark program runs with the subsystems wired to each
// other as the program wires them at start-up (app/connect.cpp).
#include "app/startup.h"

namespace {

const int wired = (startup_connect(), 0);

} // namespace
