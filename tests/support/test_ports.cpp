// The port registry of the tests (see test_ports.h), in the same lock files
// as tests/e2e/harness.py so that unit tests and end-to-end scripts share it.
#include "tests/support/test_ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kLow = 15000, kHigh = 30999;

std::mutex ports_lock;
std::vector<int> held_fds; // open for the life of the process: the locks stay

std::string lock_dir()
{
    const char *d = getenv("R8126_PORT_LOCKS");
    return d && *d ? d : "/tmp/r8126-ports";
}

bool bindable(int port)
{
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
        int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        if (s < 0)
            return false;
        int one = 1;
        if (type == SOCK_STREAM) // a port left in TIME_WAIT is free to listen on
            setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        int r = bind(s, (sockaddr *)&a, sizeof a);
        close(s);
        if (r != 0)
            return false;
    }
    return true;
}

// The lock's descriptor, or -1 when another holder has it.
int lock_port(const std::string &dir, int port)
{
    std::string path = dir + "/" + std::to_string(port);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Holds every port of the list, or none of them.
bool claim_set(const std::string &dir, const std::vector<int> &ports)
{
    std::vector<int> fds;
    bool ok = true;
    for (size_t i = 0; i < ports.size() && ok; i++) {
        int p = ports[i];
        int fd = lock_port(dir, p);
        ok = fd >= 0;
        if (ok) {
            fds.push_back(fd);
            ok = bindable(p);
        }
    }
    if (ok) {
        held_fds.insert(held_fds.end(), fds.begin(), fds.end());
        return true;
    }
    for (int fd : fds)
        close(fd);
    return false;
}

// Holds every port of [first, first + count), or none of them.
bool claim_range(const std::string &dir, int first, int count)
{
    std::vector<int> ports;
    for (int p = first; p < first + count; p++)
        ports.push_back(p);
    return claim_set(dir, ports);
}

std::string prepared_dir()
{
    std::string dir = lock_dir();
    mkdir(dir.c_str(), 01777);
    chmod(dir.c_str(), 01777); // several users may run tests here
    return dir;
}

} // namespace

int test_claim_port(int count, int align)
{
    if (count < 1 || align < 1 || count > kHigh - kLow)
        return -1;
    std::lock_guard<std::mutex> g(ports_lock);
    std::string dir = prepared_dir();
    int first = (kLow + align - 1) / align * align;
    int n = (kHigh - count + 1 - first) / align + 1;
    if (n <= 0)
        return -1;
    // Start anywhere, so that programs starting together rarely try the
    // same ports first; go round once.
    int start = (int)(std::random_device{}() % (unsigned)n);
    for (int i = 0; i < n; i++) {
        int p = first + ((start + i) % n) * align;
        if (claim_range(dir, p, count))
            return p;
    }
    return -1;
}

int test_claim_offset(void)
{
    std::vector<int> board = {80, 554, 1234, 1235, 1236, 1237, 1238, 1935, 8554};
    for (int p = 12200; p < 12218; p++)
        board.push_back(p);
    std::lock_guard<std::mutex> g(ports_lock);
    std::string dir = prepared_dir();
    int lo = kLow - 80, hi = kHigh - 12217;
    int n = hi - lo + 1;
    int start = (int)(std::random_device{}() % (unsigned)n);
    for (int i = 0; i < n; i++) {
        int offset = lo + (start + i) % n;
        std::vector<int> ports;
        for (int p : board)
            ports.push_back(p + offset);
        if (claim_set(dir, ports))
            return offset;
    }
    return -1;
}
