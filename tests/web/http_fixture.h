// Fixture of the web server tests: a fresh settings block with three users
// (admin level 5, config level 4, viewer level 1) and the guest at level 1,
// a memory flash, a temporary root with a web root, and the daemon on a free
// port.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/params.h"
#include "platform/host.h"
#include "tests/support/http_client.h"
#include "web/httpd.h"

// The read system calls of the process's threads but the calling one: the
// daemon's reads of the files it answers with.
inline long other_threads_reads()
{
    long sum = 0;
    std::string self = std::to_string(gettid());
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/task")) {
        if (e.path().filename() == self)
            continue;
        std::ifstream io(e.path() / "io");
        std::string key;
        long value;
        while (io >> key >> value)
            if (key == "syscr:")
                sum += value;
    }
    return sum;
}

class HttpFixture : public ::testing::Test {
protected:
    ParamBlock block;
    int port = 0;
    std::string root;
    std::string saved_root;
    static inline int flash_writes;
    static inline std::vector<uint8_t> flash;

    static long flash_read(void *buffer, uint32_t offset, size_t length)
    {
        if (offset + length > flash.size())
            return -1;
        std::memcpy(buffer, flash.data() + offset, length);
        return (long)length;
    }
    static long flash_write(const void *buffer, uint32_t offset, size_t length)
    {
        if (offset + length > flash.size())
            return -1;
        std::memcpy(flash.data() + offset, buffer, length);
        flash_writes++;
        return (long)length;
    }
    static int flash_erase(uint32_t offset, size_t length)
    {
        if (offset + length > flash.size())
            return -1;
        std::memset(flash.data() + offset, 0xff, length);
        return 0;
    }

    void SetUp() override
    {
        flash.assign(PARAM_SLOT_END, 0xff);
        flash_writes = 0;
        static const ParamFlashOps ops = {flash_read, flash_write, flash_erase};
        param_set_flash_ops(&ops);
        param_use_block(&block);
        load_default_params();
        add_user(0, "admin", 5, "s3cret");
        add_user(1, "config", 4, "cfg");
        add_user(2, "viewer", 1, "view");
        block.GuestPermission = 1;
        restart_mask_take();

        saved_root = host_options.root;
        char tmpl[] = "/tmp/r8126-httpd-XXXXXX";
        root = mkdtemp(tmpl);
        host_options.root = root;
        std::filesystem::create_directories(root + "/usr/html");
        http_auth_reset();
        ASSERT_EQ(httpd_start(0), 0);
        port = httpd_port();
        ASSERT_GT(port, 0);
    }

    void TearDown() override
    {
        httpd_stop();
        host_options.root = saved_root;
        std::filesystem::remove_all(root);
        param_use_block(nullptr);
        param_set_flash_ops(nullptr);
    }

    void add_user(int slot, const char *name, int level, const char *password)
    {
        char key[32];
        std::snprintf(key, sizeof key, "User[%d].Name", slot);
        ASSERT_EQ(param_set_string(key, name), nullptr);
        std::snprintf(key, sizeof key, "User[%d].Permission", slot);
        ASSERT_EQ(param_set_string(key, std::to_string(level).c_str()), nullptr);
        std::snprintf(key, sizeof key, "User[%d].Password", slot);
        ASSERT_EQ(param_set_string(key, password), nullptr);
    }

    void write_file(const std::string &relative, const std::string &content)
    {
        std::filesystem::path p = std::filesystem::path(root) / relative;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p) << content;
    }
};
