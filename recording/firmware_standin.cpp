// Stand-ins for the firmware module's start-up calls until it is built.

int customzip_load(void) { return 0; }
int get_firmware_time(void) { return 0; }
