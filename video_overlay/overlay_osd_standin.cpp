// Stand-in for laying out an overlay channel's text after its stored
// record changed (restart bits 26 to 28).

#include "core/param_links.h"

void overlay_set_osd(int channel, OverlayOsdRecord *record) {}
