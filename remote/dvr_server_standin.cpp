// Stand-in for the DVR command server until it is built.

#include "remote/dvr_server.h"

int dvr_server_init(ParamBlock *params) { return 0; }
void dvr_server_shutdown(void) {}
