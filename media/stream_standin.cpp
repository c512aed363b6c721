// Stand-in for the stream layer's shutdown call until the layer is built.

void stream_stop_all(void) {}
