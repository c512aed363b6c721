// The DVR command server.
#pragma once

struct ParamBlock;

int dvr_server_init(ParamBlock *params);
void dvr_server_shutdown(void);
