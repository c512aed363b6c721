// What the web interface registers with the folders below it: a network
// restart builds the server's listener again.
#include "web/connect.h"

#include "core/net_utils.h"
#include "web/httpd.h"

namespace {

// The wait for the rebuild does not hold the network code's lock.
void network_restarts(void) { httpd_request_rebuild(); }

} // namespace

int web_connect(void) { return net_restart_listen(network_restarts); }
