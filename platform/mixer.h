// The audio codec's mixer on the host: an in-memory copy of the controls a
// tlv320aic3x codec driver exposes through ALSA's simple mixer, with calls
// shaped like snd_mixer_* / snd_mixer_selem_*.  The controls are process-wide
// (one codec, "hw:0"): every mixer handle sees the same values, as every
// ALSA mixer opened on one card does.  Values are clamped to each control's
// range like the driver does.
//
// Tests reset the controls, remove one to play a codec without it, or make
// the next open fail.
#pragma once

struct SoundMixer;
struct SoundMixerElem;

int sound_mixer_open(SoundMixer **mixer);
int sound_mixer_attach(SoundMixer *mixer, const char *card);   // "hw:0" only
int sound_mixer_register(SoundMixer *mixer);
int sound_mixer_load(SoundMixer *mixer);
int sound_mixer_close(SoundMixer *mixer);
const char *sound_mixer_strerror(int err);

SoundMixerElem *sound_mixer_first_elem(SoundMixer *mixer);
SoundMixerElem *sound_mixer_elem_next(SoundMixerElem *elem);
const char *sound_mixer_elem_name(const SoundMixerElem *elem);
bool sound_mixer_elem_active(const SoundMixerElem *elem);
bool sound_mixer_has_playback_volume(const SoundMixerElem *elem);
bool sound_mixer_has_playback_switch(const SoundMixerElem *elem);
bool sound_mixer_has_capture_volume(const SoundMixerElem *elem);
bool sound_mixer_has_capture_switch(const SoundMixerElem *elem);
bool sound_mixer_has_common_volume(const SoundMixerElem *elem);
bool sound_mixer_has_common_switch(const SoundMixerElem *elem);
bool sound_mixer_is_enumerated(const SoundMixerElem *elem);
// Channels: 0 left (or mono), 1 right.
bool sound_mixer_has_playback_channel(const SoundMixerElem *elem, int channel);
bool sound_mixer_has_capture_channel(const SoundMixerElem *elem, int channel);

// Each returns 0, or -EINVAL when the element lacks that control or channel.
int sound_mixer_get_playback_volume_range(const SoundMixerElem *elem, long *min, long *max);
int sound_mixer_get_capture_volume_range(const SoundMixerElem *elem, long *min, long *max);
int sound_mixer_get_playback_volume(const SoundMixerElem *elem, int channel, long *value);
int sound_mixer_get_capture_volume(const SoundMixerElem *elem, int channel, long *value);
int sound_mixer_get_playback_switch(const SoundMixerElem *elem, int channel, int *value);
int sound_mixer_get_capture_switch(const SoundMixerElem *elem, int channel, int *value);
int sound_mixer_set_playback_volume(SoundMixerElem *elem, int channel, long value);
int sound_mixer_set_capture_volume(SoundMixerElem *elem, int channel, long value);
int sound_mixer_set_playback_switch(SoundMixerElem *elem, int channel, int value);
int sound_mixer_set_capture_switch(SoundMixerElem *elem, int channel, int value);
// The _all forms set every channel the element has.
int sound_mixer_set_playback_volume_all(SoundMixerElem *elem, long value);
int sound_mixer_set_capture_volume_all(SoundMixerElem *elem, long value);
int sound_mixer_set_playback_switch_all(SoundMixerElem *elem, int value);
int sound_mixer_set_capture_switch_all(SoundMixerElem *elem, int value);
int sound_mixer_get_enum_item(const SoundMixerElem *elem, int channel, unsigned *item);
int sound_mixer_set_enum_item(SoundMixerElem *elem, int channel, unsigned item);
int sound_mixer_enum_items(const SoundMixerElem *elem);

// The output gain of a channel (0 left, 1 right) the mixer's playback
// volume makes, 0.0 (silent) to 1.0: the host applies it to every sample
// the sound output plays, as the codec's DAC would.
double sound_mixer_host_playback_gain(int channel);

// The capture gain of a channel (0 left, 1 right) the "PGA" element makes:
// 0.0 while its capture switch is off (muted), else 0.5 dB a volume step
// from SOUND_MIXER_HOST_UNITY_PGA, the gain at which the host's input (the
// synthetic line input or a real ALSA device) arrives at its own level: the
// board's default capture gain on the microphone input.  The host applies
// it to every sample captured, as the codec's PGA would.
#define SOUND_MIXER_HOST_UNITY_PGA 100
double sound_mixer_host_capture_gain(int channel);

// Tests.
void sound_mixer_host_reset(void);                  // every control back to its default
int sound_mixer_host_remove(const char *name);      // the codec lacks this one until reset
void sound_mixer_host_fail_next_open(int err);      // the next open returns err
// The value of a control by element name (-1 when missing): what the
// tests read back after setMixerVolume.
long sound_mixer_host_value(const char *name, const char *control, int channel);
