// The "httpd" thread: starts the web server's daemon, keeps it running,
// rebuilds it when the network start-up asks for a fresh listener, and ticks
// the storage manager once a second.
//
// Owns the listener-rebuild flag (-1 while no listener runs yet, 1 asked, 0
// done) and the network-change host.  The daemon runs its own thread
// (http_daemon.cpp), in which every request handler runs; this thread only
// starts and stops it.

#include "web/httpd.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "core/env.h"
#include "core/log.h"
#include "core/log_peer.h"
#include "core/quit.h"
#include "core/workers.h"
#include "platform/host.h"

namespace {
std::mutex rebuild_lock;
std::condition_variable rebuild_done;
int rebuild_flag = -1;

std::mutex host_lock;
std::string network_change_host;

bool quitting() { return get_quit_code() != QUIT_RUN || quit_shutdown_begun(); }

// A listener runs from now on: a rebuild request has something to wait for.
void note_listener(void)
{
    std::lock_guard<std::mutex> r(rebuild_lock);
    if (rebuild_flag == -1)
        rebuild_flag = 0;
}
} // namespace

int http_random_bytes(void *buffer, size_t length)
{
    uint8_t *p = static_cast<uint8_t *>(buffer);
    while (length) {
        ssize_t n = getrandom(p, length, 0);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            log_error("%s: no random bytes\n", __func__);
            return -1;
        }
        p += n;
        length -= (size_t)n;
    }
    return 0;
}

int httpd_request_rebuild(void)
{
    std::unique_lock<std::mutex> g(rebuild_lock);
    if (rebuild_flag == -1)
        return -1; // no listener yet: the next start binds the new address
    rebuild_flag = 1;
    for (int i = 0; i < 10 && rebuild_flag != 0; i++)
        rebuild_done.wait_for(g, std::chrono::milliseconds(100));
    return rebuild_flag == 0 ? 0 : -1;
}

void httpd_set_network_change_host(const char *host)
{
    std::lock_guard<std::mutex> g(host_lock);
    network_change_host = host ? host : "";
}

std::string httpd_take_network_change_host(void)
{
    std::lock_guard<std::mutex> g(host_lock);
    std::string host;
    host.swap(network_change_host);
    return host;
}

// Sleeps up to a second, waking early for a quit or a rebuild request.
// Returns true when a rebuild was asked for.
static bool wait_second(void)
{
    for (int i = 0; i < 10; i++) {
        {
            std::unique_lock<std::mutex> g(rebuild_lock);
            if (rebuild_flag == 1)
                return true;
        }
        if (quit_wait(100) != QUIT_RUN || quit_shutdown_begun())
            return false;
    }
    std::lock_guard<std::mutex> g(rebuild_lock);
    return rebuild_flag == 1;
}

void *httpdThrFxn(void *arg)
{
    HttpdEnv *env = static_cast<HttpdEnv *>(arg);
    myRendezvousInit(env->hRendezvousInit, env->name);
    for (;;) {
        fileSysTick();
        log_peer_tick(); // summaries of the lines peers caused
        if (quitting())
            break;
        if (!httpd_running()) {
            if (httpd_start(host_port(80)) != 0) {
                log_error("%s %d: Failed to start httpd daemon\n", __func__, __LINE__);
                quit_wait(1000);
                continue;
            }
            note_listener();
            log_printf("%s: started\n", env->name);
            // Where a person finds the appliance, once (the daemon starts
            // again after a change of the network).
            static bool told = false;
            if (!told)
                log_terminal("web interface on http://127.0.0.1:%d/\n", host_port(80));
            told = true;
        }
        if (wait_second()) {
            // The next pass starts a fresh daemon on the new address.
            httpd_stop();
            std::lock_guard<std::mutex> g(rebuild_lock);
            rebuild_flag = 0;
            rebuild_done.notify_all();
        }
    }
    myRendezvousCleanup(env->hRendezvousCleanup, env->name);
    httpd_stop();
    return nullptr;
}
