// Signal handling: see signals.h.

#include "app/signals.h"

#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "core/board.h"
#include "core/gpio.h"
#include "core/log.h"
#include "core/quit.h"
#include "core/workers.h"
#include "platform/host.h"
#include "remote/serial.h"

namespace {

pthread_t signals_tid;
// Set before the watcher is created and cleared by signals_stop. Its exchange makes a second stop,
// or a stop after a failed start, do nothing.
std::atomic<bool> signals_running{false};

// Async-signal-safe output: formatting into a stack buffer is safe enough
// for the fixed formats used here; write(2) is safe.
void safe_write(const char *s)
{
    // Loops over partial writes and gives up on an error or a zero-byte write.
    size_t n = strlen(s);
    while (n > 0) {
        ssize_t w = write(STDERR_FILENO, s, n);
        if (w <= 0)
            return;
        s += w;
        n -= (size_t)w;
    }
}

const char *signal_text(int sig)
{
    switch (sig) {
    case SIGSEGV: return "Segmentation fault";
    case SIGBUS: return "Bus error";
    case SIGABRT: return "Aborted";
    case SIGFPE: return "Floating point exception";
    default: return "other\n";
    }
}

void print_backtrace(int from)
{
    // Index 0 is print_backtrace itself, so a from of 1 starts at its caller; at most 20 frames
    // are shown. backtrace_symbols_fd writes straight to the descriptor instead of returning an
    // allocated array.
    void *frames[21];
    int n = backtrace(frames, 21);
    char line[64];
    for (int i = from; i < n && i < from + 20; i++) {
        snprintf(line, sizeof line, "%d: %p ", i, frames[i]);
        safe_write(line);
        backtrace_symbols_fd(&frames[i], 1, STDERR_FILENO);
    }
}

void print_registers(void *context)
{
#if defined(__x86_64__)
    // The general registers are read from the ucontext that the kernel passes to an SA_SIGINFO
    // handler; on other machines nothing is printed.
    const ucontext_t *uc = static_cast<const ucontext_t *>(context);
    const greg_t *g = uc->uc_mcontext.gregs;
    char buf[512];
    snprintf(buf, sizeof buf,
             "trap_no=%lx err=%lx oldmask=%lx\n"
             "rax=%016lx rbx=%016lx rcx=%016lx rdx=%016lx\n"
             "rsi=%016lx rdi=%016lx rbp=%016lx rsp=%016lx\n"
             "r8=%016lx r9=%016lx r10=%016lx r11=%016lx\n"
             "rip=%016lx eflags=%016lx cr2=%016lx\n",
             (unsigned long)g[REG_TRAPNO], (unsigned long)g[REG_ERR], (unsigned long)uc->uc_sigmask.__val[0],
             (unsigned long)g[REG_RAX], (unsigned long)g[REG_RBX], (unsigned long)g[REG_RCX],
             (unsigned long)g[REG_RDX], (unsigned long)g[REG_RSI], (unsigned long)g[REG_RDI],
             (unsigned long)g[REG_RBP], (unsigned long)g[REG_RSP], (unsigned long)g[REG_R8],
             (unsigned long)g[REG_R9], (unsigned long)g[REG_R10], (unsigned long)g[REG_R11],
             (unsigned long)g[REG_RIP], (unsigned long)g[REG_EFL], (unsigned long)g[REG_CR2]);
    safe_write(buf);
#else
    (void)context;
#endif
}

void fault_handler(int sig, siginfo_t *info, void *context)
{
    char buf[256];
    snprintf(buf, sizeof buf, "%s: %s thread (%s)\n", signal_text(sig), get_thread_name(pthread_self()),
             board.breadcrumb);
    safe_write(buf);
    print_registers(context);
    snprintf(buf, sizeof buf, "si_addr=%p si_code=%08x\n\n\n\n", info ? info->si_addr : nullptr,
             info ? (unsigned)info->si_code : 0u);
    safe_write(buf);
    print_backtrace(1);
    // Returning would run the faulting instruction again: end the process.
    // While the system runs, leave 10 s to read the console first.
    if (quit_code_relaxed() == QUIT_RUN && !quit_shutdown_begun())
        sleep(10);
    // abort raises SIGABRT, and with its default action restored the process ends there instead of
    // entering any installed handler.
    signal(SIGABRT, SIG_DFL);
    abort();
}

void bus_handler(int sig)
{
    // Installed with plain signal() for SIGBUS, so it gets no siginfo or context. It sets the
    // bus-error output, prints the thread, backtrace and breadcrumb, and syncs the filesystems
    // before aborting.
    gpio_set_output(GPIO_PIN_BUS_ERROR, 1);
    char buf[160];
    snprintf(buf, sizeof buf, "Segfault Handler: %s thread\nBacktrace:  (%s)\n", get_thread_name(pthread_self()),
             board.breadcrumb);
    safe_write(buf);
    print_backtrace(0);
    safe_write(sig == SIGSEGV ? "Segmentation fault\n" : sig == SIGBUS ? "Bus error\n" : "Aborted\n");
    safe_write(board.breadcrumb);
    safe_write("\n");
    sync();
    signal(SIGABRT, SIG_DFL);
    abort();
}

void *signals_ThrFxn(void *)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGALRM);
    sigaddset(&set, SIGUSR2); // wakes the watcher to end
    bool quitting = false;
    // The flag is checked after each wake, which is why signals_stop clears it before sending
    // SIGUSR2.
    while (signals_running.load()) {
        siginfo_t info;
        // The set must be blocked in this thread, which signals_install does before creating it; a
        // failed wait is simply retried.
        int sig = sigwaitinfo(&set, &info);
        if (sig < 0)
            continue;
        if (sig == SIGUSR2)
            continue;
        if (sig == SIGALRM) {
            log_printf("Alarm signal! filesys needs sync\n");
            host_run({"sync"});
            continue;
        }
        // The first SIGINT or SIGTERM starts the shutdown. A second SIGINT restores its default
        // action, unblocks itself and is raised, so the process dies of it; _exit(130), 128 plus
        // SIGINT's number, covers a return from raise.
        if (sig == SIGINT && quitting) {
            // A second SIGINT during the shutdown ends the process at once.
            signal(SIGINT, SIG_DFL);
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, SIGINT);
            pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
            raise(SIGINT);
            _exit(130);
        }
        quitting = true;
        set_quit_code(QUIT_EXIT);
        int efd = serial_control_eventfd();
        // Wakes whatever waits on the serial control eventfd. An eventfd takes 8-byte counts, and
        // a failed write is ignored.
        if (efd >= 0) {
            uint64_t one = 1;
            ssize_t w = write(efd, &one, sizeof one);
            (void)w;
        }
        log_printf("global set quit\n");
    }
    return nullptr;
}

} // namespace

int signals_install(void)
{
    // Load the unwinder now: backtrace() allocates on its first call, which a
    // fault handler must not do.
    void *warm[2];
    backtrace(warm, 2);

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGALRM);
    sigaddset(&set, SIGUSR2);
    // Only the calling thread's mask changes here; threads created later inherit it, the watcher
    // included.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    struct sigaction sa = {};
    sa.sa_sigaction = fault_handler;
    // SA_RESETHAND restores the default action on entry, so a second fault inside the handler ends
    // the process instead of recursing.
    sa.sa_flags = SA_SIGINFO | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, nullptr);
    sigaction(SIGFPE, &sa, nullptr);
    signal(SIGBUS, bus_handler);
    // A peer that closed its socket is an EPIPE for whoever writes to it
    // (sendfile() cannot be told MSG_NOSIGNAL), never the end of the process.
    signal(SIGPIPE, SIG_IGN);

    signals_running.store(true);
    if (pthread_create(&signals_tid, nullptr, signals_ThrFxn, nullptr) != 0) {
        // The flag is cleared again, so a later signals_stop does nothing.
        signals_running.store(false);
        return -1;
    }
    return 0;
}

void signals_stop(void)
{
    if (!signals_running.exchange(false))
        return;
    // SIGUSR2 wakes sigwaitinfo. The watcher then sees the flag false and returns, and the join
    // waits for that.
    pthread_kill(signals_tid, SIGUSR2);
    pthread_join(signals_tid, nullptr);
}
