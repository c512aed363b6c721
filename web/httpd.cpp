// The "httpd" thread: starts the web server's daemon, keeps it running,
// rebuilds it when the network start-up asks for a fresh listener, and ticks
// the storage manager once a second.
//
// Owns the daemon handle, the digest random value, the listener-rebuild
// flag (-1 while no listener runs yet, 1 asked, 0 done) and the
// network-change host.  The daemon runs its own polling thread, in which
// every request handler runs; this thread only starts and stops it.

#include "web/httpd.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "core/env.h"
#include "core/log.h"
#include "core/quit.h"
#include "core/workers.h"
#include "platform/host.h"

namespace {
std::mutex daemon_lock;
MHD_Daemon *daemon_handle;
uint8_t digest_random[16];
bool digest_random_ready;

std::mutex rebuild_lock;
std::condition_variable rebuild_done;
int rebuild_flag = -1;

std::mutex host_lock;
std::string network_change_host;

// The library's own complaints go to the system log like every other line.
void mhd_logger(void *cls, const char *format, va_list ap)
{
    char line[LOG_LINE_MAX];
    std::vsnprintf(line, sizeof line, format, ap);
    log_printf("httpd: %s", line);
}

bool quitting() { return get_quit_code() != QUIT_RUN || quit_shutdown_begun(); }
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

int httpd_start(int port)
{
    std::lock_guard<std::mutex> g(daemon_lock);
    if (daemon_handle)
        return 0;
    if (!digest_random_ready) {
        if (http_random_bytes(digest_random, sizeof digest_random) != 0)
            return -1;
        digest_random_ready = true;
    }
    daemon_handle = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG, (uint16_t)port, nullptr, nullptr,
        http_access_handler, nullptr,
        MHD_OPTION_EXTERNAL_LOGGER, mhd_logger, nullptr,
        MHD_OPTION_NOTIFY_COMPLETED, http_request_completed, nullptr,
        MHD_OPTION_DIGEST_AUTH_RANDOM, sizeof digest_random, digest_random,
        MHD_OPTION_NONCE_NC_SIZE, 100,
        // Idle and half-sent requests do not hold a connection for ever.
        MHD_OPTION_CONNECTION_TIMEOUT, (unsigned)30,
        MHD_OPTION_END);
    if (!daemon_handle)
        return -1;
    std::lock_guard<std::mutex> r(rebuild_lock);
    if (rebuild_flag == -1)
        rebuild_flag = 0;
    return 0;
}

void httpd_stop(void)
{
    std::lock_guard<std::mutex> g(daemon_lock);
    if (daemon_handle) {
        MHD_stop_daemon(daemon_handle);
        daemon_handle = nullptr;
    }
}

int httpd_running(void)
{
    std::lock_guard<std::mutex> g(daemon_lock);
    return daemon_handle != nullptr;
}

int httpd_port(void)
{
    std::lock_guard<std::mutex> g(daemon_lock);
    if (!daemon_handle)
        return 0;
    const MHD_DaemonInfo *info = MHD_get_daemon_info(daemon_handle, MHD_DAEMON_INFO_BIND_PORT);
    return info ? info->port : 0;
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
        if (quitting())
            break;
        if (!httpd_running()) {
            if (httpd_start(host_port(80)) != 0) {
                log_error("%s %d: Failed to start httpd daemon\n", __func__, __LINE__);
                quit_wait(1000);
                continue;
            }
            log_printf("%s: started\n", env->name);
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
