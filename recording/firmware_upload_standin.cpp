// Stand-in for the firmware module's upload flag until it is built: no
// firmware image is ever being received or flashed.

int firmware_upload_active(void) { return 0; }
