// Stand-in for the DVR server's file list until it is built: nothing to
// mark.

void dvr_mark_file_list_dirty(void) {}
