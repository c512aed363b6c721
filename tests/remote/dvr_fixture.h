// The DVR command server on a block of default settings in memory, with a
// clear status word and a short wait for the recorder's file names (no
// recorder runs in these tests).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/params.h"
#include "remote/dvr_server.h"

class DvrServerFixture : public ::testing::Test {
protected:
    ParamBlock block;
    void SetUp() override
    {
        param_use_block(&block);
        load_default_params();
        restart_mask_take();
        dvr_server_init(&block);
        dvr_set_status_bits(0, 0xffffffffu, "reset");
        dvr_server_set_name_wait(50);
    }
    void TearDown() override
    {
        dvr_server_shutdown();
        dvr_set_status_bits(0, 0xffffffffu, "reset");
        param_use_block(nullptr);
    }
    std::string get(const char *name)
    {
        char b[200];
        return param_get(name, b, sizeof b) < 0 ? "?" : b;
    }
};
