// Stand-in for the DVR status word's video bit until the DVR command server
// is built: the capture thread reports its lock status here.

void set_video_status(int on) {}
