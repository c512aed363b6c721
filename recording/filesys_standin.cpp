// Stand-in for the storage manager's shutdown call until it is built.

void filesys_unmount_all(void) {}
