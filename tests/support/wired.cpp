// Every test and benchmark program runs with the subsystems wired to each
// other as the program wires them at start-up (app/connect.cpp); wiring
// that fails stops the program before its first test.
#include <cstdlib>

#include "app/startup.h"

namespace {

const int wired = startup_connect() == 0 ? 0 : (std::abort(), -1);

} // namespace
