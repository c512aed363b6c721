// The in-memory codec mixer: one set of controls shared by every handle,
// values clamped to each control's range like the driver does, and the
// refusals of controls and channels an element does not have.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/mixer.h"

namespace {

// Opens a handle and then attaches it to hw:0, registers it and loads it, in that order. Failures
// are recorded with EXPECT, so a handle is returned even after one.
SoundMixer *open_loaded()
{
    SoundMixer *m = nullptr;
    EXPECT_EQ(0, sound_mixer_open(&m));
    EXPECT_EQ(0, sound_mixer_attach(m, "hw:0"));
    EXPECT_EQ(0, sound_mixer_register(m));
    EXPECT_EQ(0, sound_mixer_load(m));
    return m;
}

// Walks the elements in order and matches the whole name; returns nullptr when no element matches.
SoundMixerElem *find(SoundMixer *m, const char *name)
{
    for (SoundMixerElem *e = sound_mixer_first_elem(m); e; e = sound_mixer_elem_next(e))
        if (!strcmp(sound_mixer_elem_name(e), name))
            return e;
    return nullptr;
}

TEST(HostMixer, HandlesShareTheCodecsControlsAndValuesAreClamped)
{
    // Restores the shared controls so values set by other tests do not leak into this one.
    sound_mixer_host_reset();
    SoundMixer *a = open_loaded(), *b = open_loaded();
    SoundMixerElem *pga_a = find(a, "PGA"), *pga_b = find(b, "PGA");
    ASSERT_TRUE(pga_a && pga_b);
    // PGA capture runs from 0 to 119: 500 is stored as 119 and -7 as 0.
    struct { long set, want; } cases[] = {{50, 50}, {119, 119}, {500, 119}, {-7, 0}};
    for (auto c : cases) {
        // Set through handle a and read through handle b, which proves both handles share one
        // value.
        ASSERT_EQ(0, sound_mixer_set_capture_volume(pga_a, 1, c.set));
        long v = -1;
        ASSERT_EQ(0, sound_mixer_get_capture_volume(pga_b, 1, &v));
        EXPECT_EQ(c.want, v) << "set " << c.set;
    }
    int sw = -1;
    // Any nonzero switch value, such as 5, is stored as 1.
    ASSERT_EQ(0, sound_mixer_set_capture_switch(pga_a, 0, 5));
    ASSERT_EQ(0, sound_mixer_get_capture_switch(pga_b, 0, &sw));
    EXPECT_EQ(1, sw) << "a switch is 0 or 1";
    sound_mixer_close(a);
    sound_mixer_close(b);
}

TEST(HostMixer, RefusesControlsAndChannelsAnElementLacks)
{
    sound_mixer_host_reset();
    SoundMixer *m = open_loaded();
    // A volume element, a mono switch and a two-item mux, used to test what each kind refuses.
    SoundMixerElem *pcm = find(m, "PCM"), *sw = find(m, "Left PGA Mixer Line1L"),
                   *mux = find(m, "Left Line1L Mux");
    ASSERT_TRUE(pcm && sw && mux);
    long v;
    int s;
    unsigned item;
    // PCM has no capture volume. Its playback channels are only 0 and 1, so channels 2 and -1 are
    // refused.
    EXPECT_EQ(-EINVAL, sound_mixer_set_capture_volume(pcm, 0, 1));
    EXPECT_EQ(-EINVAL, sound_mixer_get_playback_volume(pcm, 2, &v));
    EXPECT_EQ(-EINVAL, sound_mixer_get_playback_volume(pcm, -1, &v));
    EXPECT_EQ(-EINVAL, sound_mixer_set_playback_switch(sw, 1, 1)) << "mono switch";
    EXPECT_EQ(-EINVAL, sound_mixer_get_playback_volume(sw, 0, &v));
    // The mux has items 0 and 1, so item 2 is out of range.
    EXPECT_EQ(-EINVAL, sound_mixer_set_enum_item(mux, 0, 2)) << "two items";
    EXPECT_EQ(-EINVAL, sound_mixer_get_enum_item(pcm, 0, &item));
    EXPECT_EQ(-EINVAL, sound_mixer_get_capture_switch(mux, 0, &s));
    EXPECT_EQ(0, sound_mixer_set_enum_item(mux, 0, 1));
    // host_value reads the shared value by element name and kind: here the enum item just set.
    EXPECT_EQ(1, sound_mixer_host_value("Left Line1L Mux", "enum", 0));
    EXPECT_TRUE(sound_mixer_has_playback_channel(pcm, 1));
    EXPECT_FALSE(sound_mixer_has_capture_channel(pcm, 0));
    sound_mixer_close(m);
}

TEST(HostMixer, OpenSequenceAndTestSeams)
{
    sound_mixer_host_reset();
    SoundMixer *m = nullptr;
    ASSERT_EQ(0, sound_mixer_open(&m));
    // An unknown card gives -ENOENT. After that the handle is not attached, so register refuses
    // it, and without load it has no elements.
    EXPECT_EQ(-ENOENT, sound_mixer_attach(m, "hw:5"));
    EXPECT_EQ(-EINVAL, sound_mixer_register(m)) << "not attached";
    EXPECT_EQ(nullptr, sound_mixer_first_elem(m)) << "not loaded";
    sound_mixer_close(m);

    // Only the next open fails, and it leaves m null.
    sound_mixer_host_fail_next_open(-ENODEV);
    EXPECT_EQ(-ENODEV, sound_mixer_open(&m));
    EXPECT_EQ(nullptr, m);
    m = open_loaded();
    int before = 0;
    for (SoundMixerElem *e = sound_mixer_first_elem(m); e; e = sound_mixer_elem_next(e))
        before++;
    // Removing AGC also takes it off a handle loaded before the removal, so the count drops by
    // one; a second removal finds nothing.
    ASSERT_EQ(0, sound_mixer_host_remove("AGC"));
    EXPECT_EQ(-ENOENT, sound_mixer_host_remove("AGC"));
    int after = 0;
    for (SoundMixerElem *e = sound_mixer_first_elem(m); e; e = sound_mixer_elem_next(e))
        after++;
    EXPECT_EQ(before - 1, after);
    EXPECT_EQ(nullptr, find(m, "AGC"));
    // The value lookup returns -1 for a missing element.
    EXPECT_EQ(-1, sound_mixer_host_value("AGC", "psw", 0));
    // Reset brings AGC back, and the handle loaded before the reset sees it.
    sound_mixer_host_reset();
    EXPECT_NE(nullptr, find(m, "AGC"));
    sound_mixer_close(m);
}

} // namespace
