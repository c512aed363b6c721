// Stand-in for loading the settings until the settings table is built.

#include "core/param_block.h"

int init_params(ParamBlock *params) { return 0; }
