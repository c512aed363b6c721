// Files replaced in one step: what a replacement leaves when one of its
// steps fails or the process is killed (-9) before any of them, that links
// are replaced and never followed; and the control files read again when
// they change.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/host.h"
#include "platform/host_file.h"
#include "tests/support/temp_root.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

// The hook's plan: the step it acts on (counted over every call, from 1) and
// what it does there.
int g_fail_at = 0;
int g_fail_errno = 0;
int g_calls = 0;
HostFileStep g_seen[16];

int failing_hook(HostFileStep s)
{
    if (g_calls < 16)
        g_seen[g_calls] = s;
    return ++g_calls == g_fail_at ? g_fail_errno : 0;
}

int killing_hook(HostFileStep)
{
    if (++g_calls == g_fail_at)
        raise(SIGKILL);
    return 0;
}

class HostFile : public ::testing::Test {
protected:
    TempRoot root{"hostfile"};
    std::string target = root.path() + "/settings.conf";
    std::string temp = host_file_temp_path(target);
    // Two pieces large enough to take more than one write each.
    std::string old_text = std::string(70000, 'o');
    std::string first = std::string(90000, 'a'), second = std::string(90000, 'b');
    std::string new_text = first + second;

    void SetUp() override
    {
        ASSERT_FALSE(root.path().empty());
        put(target, old_text);
        g_calls = 0;
        g_fail_at = 0;
    }
    void TearDown() override { host_file_set_test_hook(nullptr); }
    int replace() { return host_file_replace(target, {host_bytes(first), host_bytes(second)}, 0640); }
};

TEST_F(HostFile, ReplacesWholeWithItsModeAndLeavesNothingBeside)
{
    umask(077);
    ASSERT_EQ(replace(), 0);
    umask(022);
    EXPECT_EQ(slurp(target), new_text);
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "the mode asked for, whatever the umask";
    EXPECT_FALSE(fs::exists(temp));

    // A link at the target is replaced, not followed; one planted at the
    // temporary name (or a file a cut left there) is removed, not written
    // through.
    std::string elsewhere = root.path() + "/elsewhere";
    put(elsewhere, "keep");
    fs::remove(target);
    fs::create_symlink(elsewhere, target);
    fs::create_symlink(elsewhere, temp);
    ASSERT_EQ(host_file_replace(target, {host_bytes("new")}), 0);
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(slurp(target), "new");
    EXPECT_EQ(slurp(elsewhere), "keep");
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));

    // Names that are not a plain name in a folder, and a folder that is not there.
    int dir = open(root.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const char *bad : {"", ".", "..", "a/b"})
        EXPECT_EQ(host_file_replace_at(dir, bad, {host_bytes("x")}), -EINVAL) << bad;
    close(dir);
    EXPECT_EQ(host_file_replace(root.path() + "/none/file", {host_bytes("x")}), -ENOENT);
    EXPECT_FALSE(fs::exists(root.path() + "/none"));
}

TEST_F(HostFile, AFailedStepLeavesTheOldFileAndNoTemporaryOne)
{
    host_file_set_test_hook(failing_hook);
    ASSERT_EQ(replace(), 0);
    // open, write, write, sync, rename, sync the folder
    const HostFileStep order[] = {HOST_FILE_STEP_OPEN, HOST_FILE_STEP_WRITE, HOST_FILE_STEP_WRITE,
                                  HOST_FILE_STEP_SYNC, HOST_FILE_STEP_RENAME, HOST_FILE_STEP_SYNC_FOLDER};
    ASSERT_EQ(g_calls, 6);
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(g_seen[i], order[i]) << i;

    const struct {
        const char *what;
        int at;
        int error;
        bool renamed;
    } cases[] = {
        {"no room for the temporary file", 1, ENOSPC, false},
        {"the first piece not written", 2, EIO, false},
        {"the drive full half-way", 3, ENOSPC, false},
        {"the sync failing", 4, EIO, false},
        {"the rename refused", 5, EXDEV, false},
        {"the folder's sync failing", 6, EIO, true},
    };
    for (const auto &c : cases) {
        put(target, old_text);
        g_calls = 0;
        g_fail_at = c.at;
        g_fail_errno = c.error;
        EXPECT_EQ(replace(), -c.error) << c.what;
        EXPECT_EQ(slurp(target), c.renamed ? new_text : old_text) << c.what;
        EXPECT_FALSE(fs::exists(temp)) << c.what;
    }
}

TEST_F(HostFile, AKillBeforeAnyStepLeavesTheOldOrTheNewFileWhole)
{
    // Killed before step n (7: after the last step, before returning).
    for (int n = 1; n <= 7; n++) {
        put(target, old_text);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            g_calls = 0;
            g_fail_at = n;
            host_file_set_test_hook(killing_hook);
            replace();
            raise(SIGKILL);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << n;
        std::string now = slurp(target);
        EXPECT_EQ(now, n <= 5 ? old_text : new_text) << "killed before step " << n;
        // What a cut left beside it goes with the next replacement.
        ASSERT_EQ(host_file_replace(target, {host_bytes("next")}), 0) << n;
        EXPECT_EQ(slurp(target), "next");
        EXPECT_FALSE(fs::exists(temp)) << n;
    }
}

TEST(HostFileReload, ReadsAControlFileAgainOnlyWhenItChanged)
{
    TempRoot root("reload");
    fs::create_directories(root.path() + "/dev");
    std::string path = root.path() + "/dev/ctl";
    HostWatchedFile watched{"/dev/ctl"};
    char text[8];
    size_t n = 99;
    auto look = [&] { return host_file_reload(&watched, text, &n); };
    auto got = [&] { return std::string(text, n); };

    EXPECT_EQ(look(), HOST_FILE_GONE);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(look(), HOST_FILE_SAME) << "nothing moved in the folder";
    put(path, "1 0\n");
    EXPECT_EQ(look(), HOST_FILE_CHANGED);
    EXPECT_EQ(got(), "1 0\n");
    EXPECT_EQ(look(), HOST_FILE_SAME);
    put(root.path() + "/dev/other", "x");
    EXPECT_EQ(look(), HOST_FILE_SAME) << "another file changed; this one did not";
    // Longer than the caller's buffer: the buffer's worth.
    put(path, "25 1\nvlock 0\n");
    EXPECT_EQ(look(), HOST_FILE_CHANGED);
    EXPECT_EQ(got(), "25 1\nvlo");
    ASSERT_EQ(host_file_replace(path, {host_bytes("2 1\n")}), 0);
    EXPECT_EQ(look(), HOST_FILE_CHANGED);
    EXPECT_EQ(got(), "2 1\n");
    fs::remove(path);
    EXPECT_EQ(look(), HOST_FILE_GONE);
    put(path, "2 1\n");
    EXPECT_EQ(look(), HOST_FILE_CHANGED) << "back with the same text";
}

} // namespace
