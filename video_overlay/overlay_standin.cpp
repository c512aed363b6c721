// Stand-in for the overlay tables' set-up until they are built.

void overlay_init(void) {}
