// Stand-in for the storage manager's shutdown call until it is built.

void filesys_unmount_all(void) {}

// The storage manager's once-a-second poll, run by the "httpd" thread.
void fileSysTick(void) {}
