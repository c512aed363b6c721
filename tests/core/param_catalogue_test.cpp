// The settings table against an independent statement of the catalogue
// (param_catalogue_data.inc, generated from the design tables): row order and
// names, types, offsets, sizes, limits, restart bits, access levels and the
// built-in defaults; and who may read and write each row at every level.

#include <gtest/gtest.h>

#include <strings.h>

#include <bit>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/param_internal.h"
#include "core/params.h"

namespace {

struct ExpectedRow {
    const char *name;
    int type, offset, size, read, write, restart, minimum, maximum, step;
    const char *default_text; // nullptr: no stored default
};

const ExpectedRow expected[] = {
#include "param_catalogue_data.inc"
};
static_assert(sizeof expected / sizeof expected[0] == PARAM_COUNT);

const uint8_t *default_bytes(int offset)
{
    return reinterpret_cast<const uint8_t *>(param_default_block()) + offset;
}

TEST(ParamCatalogue, EveryRowMatchesTheCatalogue)
{
    ASSERT_EQ(param_table[PARAM_COUNT].name, nullptr);
    for (int i = 0; i < PARAM_COUNT; i++) {
        const ExpectedRow &e = expected[i];
        const ParamDef &d = param_table[i];
        SCOPED_TRACE(std::string("row ") + std::to_string(i) + " " + e.name);
        ASSERT_STREQ(d.name, e.name);
        EXPECT_EQ((int)d.type, e.type);
        EXPECT_EQ((int)d.read_level, e.read);
        EXPECT_EQ((int)d.write_level, e.write);
        EXPECT_EQ((int)d.restart_bit, e.restart);
        if (e.type == PARAM_ACTION) {
            EXPECT_EQ(d.size, 0u);
            continue;
        }
        EXPECT_EQ((int)d.offset, e.offset);
        EXPECT_EQ((int)d.size, e.size);
        EXPECT_LE(d.offset + d.size, (uint32_t)PARAM_BLOCK_SIZE);
        if (e.type == PARAM_INT) {
            EXPECT_EQ(d.minimum, e.minimum);
            EXPECT_EQ(d.maximum, e.maximum);
            EXPECT_EQ((int)d.step, e.step);
        }
    }
}

TEST(ParamCatalogue, DefaultsMatchTheCatalogue)
{
    for (int i = 0; i < PARAM_COUNT; i++) {
        const ExpectedRow &e = expected[i];
        if (!e.default_text)
            continue;
        SCOPED_TRACE(e.name);
        const ParamDef &d = param_table[i];
        const uint8_t *field = default_bytes(e.offset);
        switch (e.type) {
        case PARAM_INT:
            EXPECT_EQ(param_load_int(field, d.size, d.minimum < 0), std::atoll(e.default_text));
            break;
        case PARAM_STRING:
            EXPECT_STREQ(reinterpret_cast<const char *>(field), e.default_text);
            break;
        case PARAM_FLOAT: {
            float f;
            std::memcpy(&f, field, 4);
            EXPECT_EQ(f, std::strtof(e.default_text, nullptr));
            break;
        }
        case PARAM_CONVERTED: {
            if (std::strstr(e.name, "FrameRate")) {
                EXPECT_EQ(field[0], std::atoi(e.default_text)); // the divisor
                break;
            }
            char text[64];
            uint8_t copy[8];
            std::memcpy(copy, field, d.size);
            ASSERT_GE(d.format(text, sizeof text, copy, 0), 0);
            EXPECT_STREQ(text, e.default_text);
            break;
        }
        }
    }
}

TEST(ParamCatalogue, StoredFieldsDoNotOverlap)
{
    uint8_t owner[PARAM_BLOCK_SIZE] = {};
    for (int i = 0; i < PARAM_COUNT; i++) {
        const ParamDef &d = param_table[i];
        for (uint32_t b = d.offset; d.size && b < d.offset + d.size; b++) {
            EXPECT_EQ(owner[b], 0) << d.name << " overlaps at " << b;
            owner[b] = 1;
        }
    }
    for (int b = 0; b < 12; b++)
        EXPECT_EQ(owner[b], 0) << "header byte " << b;
}

// Who may read and write, by name, for every row and every level 0..6.
TEST(ParamCatalogue, AccessByLevel)
{
    for (int i = 0; i < PARAM_COUNT; i++) {
        const ExpectedRow &e = expected[i];
        // By name, "Timestamp" reaches the first of its two rows.
        if (param_find(e.name) != i)
            continue;
        for (int level = 0; level <= 6; level++) {
            SCOPED_TRACE(std::string(e.name) + " level " + std::to_string(level));
            EXPECT_EQ(param_can_read(e.name, level), level >= e.read ? 1 : 0);
            int may_write = level != PERM_DEMO && level >= e.write;
            EXPECT_EQ(param_can_write(e.name, level), may_write);
        }
    }
    EXPECT_EQ(param_can_read("NoSuchSetting", 5), -1);
    EXPECT_EQ(param_can_write("NoSuchSetting", 5), -1);
}

// Every stored row takes back the text it formats, and integer rows take
// their limits and refuse one past them.
TEST(ParamCatalogue, EveryStoredRowRoundTripsByName)
{
    ParamBlock block;
    param_use_block(&block);
    load_default_params();
    block.Capture.Standard = 5;
    for (int i = 0; i < PARAM_COUNT; i++) {
        const ParamDef &d = param_table[i];
        if (d.type == PARAM_ACTION || param_find(d.name) != i)
            continue;
        SCOPED_TRACE(d.name);
        char text[256];
        ASSERT_GE(param_format(i, text, sizeof text), 0);
        ParamBlock before = block;
        // No default lies outside its own row's range: every value a form
        // shows can be saved back unchanged.
        bool outside = d.type == PARAM_INT && (std::atoll(text) < d.minimum ||
                                               std::atoll(text) > d.maximum);
        EXPECT_FALSE(outside) << text;
        EXPECT_EQ(param_set_string(d.name, text), nullptr) << text;
        EXPECT_EQ(std::memcmp(&before, &block, sizeof block), 0) << text;
        if (d.type != PARAM_INT)
            continue;
        for (int64_t v : {(int64_t)d.minimum, (int64_t)d.maximum}) {
            std::string t = std::to_string(v);
            EXPECT_EQ(param_set_string(d.name, t.c_str()), nullptr);
            ASSERT_GE(param_format(i, text, sizeof text), 0);
            EXPECT_EQ(t, text);
        }
        for (int64_t v : {(int64_t)d.minimum - 1, (int64_t)d.maximum + 1})
            EXPECT_NE(param_set_string(d.name, std::to_string(v).c_str()), nullptr) << v;
    }
    param_use_block(nullptr);
}

TEST(ParamCatalogue, LookupIgnoresCaseAndTakesTheFirstRow)
{
    EXPECT_EQ(param_find("video[0].bitrate"), param_find("Video[0].BitRate"));
    EXPECT_EQ(param_find("TIMESTAMP"), param_find("Timestamp"));
    EXPECT_STREQ(param_name(param_find("Timestamp") + 1), "Timestamp");
    EXPECT_EQ(param_find(""), -1);
    EXPECT_EQ(param_find(nullptr), -1);
    // Every name, in either case and cut or lengthened by one byte, against
    // a walk of the rows.
    auto walk = [](const std::string &name) {
        for (int i = 0; i < PARAM_COUNT; i++)
            if (strcasecmp(param_table[i].name, name.c_str()) == 0)
                return i;
        return -1;
    };
    for (int i = 0; i < PARAM_COUNT; i++) {
        std::string name = param_table[i].name, upper = name;
        for (char &c : upper)
            c = (char)std::toupper((unsigned char)c);
        for (const std::string &n : {name, upper, name + "x", name.substr(0, name.size() - 1)})
            EXPECT_EQ(param_find(n.c_str()), walk(n)) << n;
    }
}

} // namespace
