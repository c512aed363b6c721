// The tests' port registry in C++ shares its locks with the end-to-end
// scripts' (tests/e2e/harness.py): a port held by a script or by another
// program is never handed out, and ports are in 15000-30999.
#include "tests/support/test_ports.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <set>
#include <string>
#include <vector>

namespace {

struct PrivateLocks {
    std::string dir;
    PrivateLocks()
    {
        char tmpl[] = "/tmp/r8126-ports-test-XXXXXX";
        dir = mkdtemp(tmpl);
        setenv("R8126_PORT_LOCKS", dir.c_str(), 1);
    }
    ~PrivateLocks()
    {
        unsetenv("R8126_PORT_LOCKS");
        std::string cmd = "rm -rf " + dir;
        if (system(cmd.c_str()) != 0)
            perror(cmd.c_str());
    }
};

TEST(TestPorts, ClaimsAreDistinctInRangeAndAligned)
{
    PrivateLocks locks;
    std::set<int> seen;
    for (int i = 0; i < 200; i++) {
        int count = 1 + i % 4, align = i % 3 == 0 ? 2 : 1;
        int p = test_claim_port(count, align);
        ASSERT_GE(p, 15000);
        ASSERT_LE(p + count - 1, 30999);
        EXPECT_EQ(p % align, 0) << p;
        for (int q = p; q < p + count; q++)
            EXPECT_TRUE(seen.insert(q).second) << "port " << q << " handed out twice";
    }
    EXPECT_EQ(test_claim_port(0), -1);
}

// A process holding a claim: the harness's own holder, as lib.sh runs it,
// or this program's registry in a child.  Returns its pid and first port.
pid_t holder(bool script, int *first)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        if (script) {
            dup2(fds[1], 1);
            execlp("python3", "python3", R8126_SOURCE_DIR "/tests/e2e/harness.py", "port", "400", "1", nullptr);
            _exit(127);
        }
        dprintf(fds[1], "%d\n", test_claim_port(400));
        pause();
        _exit(0);
    }
    close(fds[1]);
    char line[32] = {};
    ssize_t n = read(fds[0], line, sizeof line - 1);
    close(fds[0]);
    *first = n > 0 ? atoi(line) : -1;
    return pid;
}

// Ports a script or another program holds are passed over.
TEST(TestPorts, PortsHeldElsewhereArePassedOver)
{
    PrivateLocks locks;
    std::set<int> theirs;
    std::vector<pid_t> pids;
    for (bool script : {true, true, false, false}) {
        int first = -1;
        pids.push_back(holder(script, &first));
        ASSERT_GE(first, 15000) << (script ? "harness.py" : "test_claim_port") << " in a child";
        for (int q = first; q < first + 400; q++)
            EXPECT_TRUE(theirs.insert(q).second) << "port " << q << " held twice";
    }
    for (int i = 0; i < 1000; i++) {
        int p = test_claim_port();
        ASSERT_GE(p, 15000);
        EXPECT_EQ(theirs.count(p), 0u) << "port " << p << " is held elsewhere";
    }
    for (pid_t pid : pids) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

} // namespace
