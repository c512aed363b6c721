// The settings table: 303 rows in their fixed order, and the built-in
// default block.
//
// The row order is a contract: it is the order of the exported config.txt
// and of the web interface's full listing, and lookup by name takes the first
// matching row (so the name "Timestamp" reaches the write-only row).  Offsets
// and sizes come from the ParamBlock members, whose stored offsets are pinned
// in core/param_block.h.

#include <bit>
#include <cfloat>
#include <cstddef>
#include <cstring>

#include "core/param_internal.h"
#include "core/params.h"

// Byte offset of the member m from the start of ParamBlock; m may be a nested path such as
// Net[0].Addr or Video[1].OSD.X. validate_row, copy_default_field and mark_changed_rows add this
// offset to the block's address to reach the field, so it must name exactly the member the row
// describes.
#define OFF(m) (uint32_t) offsetof(ParamBlock, m)
// Size of the member m, taken through a null pointer inside sizeof, whose operand is never
// evaluated, so nothing is dereferenced. This size bounds every copy and compare of the field:
// copy_default_field copies this many bytes, mark_changed_rows compares this many, and
// validate_row forces a string row's byte at size - 1 to 0.
#define SZ(m) (uint32_t) sizeof(((ParamBlock *)nullptr)->m)
// An integer row. validate_row loads size bytes of the field, signed when lo is negative
// (Capture.Hue, -127 to 127) and unsigned otherwise. It copies the default back when the value
// lies outside lo..hi, and it does not check the step. A bit of 0 asks for no restart, since
// mark_changed_rows skips such rows.
#define INT(name, m, lo, hi, step, r, w, bit) \
    {name, PARAM_INT, bit, lo, hi, step, SZ(m), r, w, OFF(m), nullptr, nullptr}
// A text row with no range and no check. validate_row clears the field when its first byte is 0xFF
// (erased flash) and always writes 0 to its last byte. Recording.Directory is spelled out in full
// below instead of using this macro because it carries a parse check; validate_row runs that check
// and sends a refused text back to the default.
#define STR(name, m, r, w, bit) \
    {name, PARAM_STRING, bit, 0, 0, 1, SZ(m), r, w, OFF(m), nullptr, nullptr}
// A row stored in binary and shown as text through fmt and parse. validate_row formats the stored
// bytes into a 128-byte buffer and parses the text back into the field. When either step fails, it
// tries the same with the default's bytes, and it copies the default raw if that fails too. For
// example, a Net[0].Mask that param_parse_mask refuses is replaced by the default mask.
#define CONV(name, m, fmt, parse, r, w, bit) \
    {name, PARAM_CONVERTED, bit, 0, 0, 1, SZ(m), r, w, OFF(m), fmt, parse}
// A float row. Its bounds ride in the integer minimum and maximum through std::bit_cast, and
// validate_row casts them back to float, refusing NaN and anything outside lo..hi. The restart bit
// is fixed at 0, so mark_changed_rows never asks for a restart when a float row changes.
#define FLT(name, m, lo, hi, r, w) \
    {name, PARAM_FLOAT, 0, std::bit_cast<int32_t>(lo), std::bit_cast<int32_t>(hi), 1, SZ(m), r, w, OFF(m), nullptr, nullptr}
// An action row. It has size 0, and in place of the offset it holds an index handed to its
// functions, such as 3 for User[3].Delete or the 1 and 2 of the two Resolution rows. Because of
// size 0 and type PARAM_ACTION, mark_changed_rows skips these rows and validate_row falls to its
// default case, so they are never repaired or compared.
#define ACT(name, index, fmt, parse, r, w, bit) \
    {name, PARAM_ACTION, bit, 0, 0, 1, 0, r, w, index, fmt, parse}
// An action row whose functions its subsystem registers (param_register_rows).
#define OWNED(name, index, r, w, bit) \
    {name, PARAM_ACTION, bit, 0, 0, 1, 0, r, w, index, nullptr, nullptr, true}

// Rows that feed one worker share a restart bit: the network address rows and the WIFI rows use
// 30, the UDP[0] rows 8 and the UDP[1] rows 9. The OWNED Status and State rows of UDP, Display,
// Recording and Serial carry that worker's bit as their index; for example, UDP[0].Status has 8.
// One all-zero row with a null name follows the PARAM_COUNT rows.
const ParamDef param_table[PARAM_COUNT + 1] = {
    INT("GpioAlarmEnabled", GpioAlarmEnabled, 0, 1, 1, 5, 5, 0),
    INT("GpioInTrigLevel", GpioInTrigLevel, 0, 100, 1, 5, 5, 0),
    INT("GpioOutDefault", GpioOutDefault, 0, 1, 1, 5, 5, 0),
    INT("AlarmTimeout", AlarmTimeout, 0, 3600, 1, 5, 5, 0),
    INT("VlockAlarmEnabled", VlockAlarmEnabled, 0, 1, 1, 5, 5, 0),
    INT("VlockThreshold", VlockThreshold, 0, 100, 1, 5, 5, 0),
    CONV("NetworkMACAddr", NetworkMACAddr, param_fmt_mac, param_parse_mac, 5, 5, 30),
    INT("NetworkMode", NetworkMode, 0, 2, 1, 5, 5, 30),
    STR("NetworkHostname", NetworkHostname, 5, 5, 30),
    CONV("Net[0].Addr", Net[0].Addr, param_fmt_ip, param_parse_ip, 5, 5, 30),
    CONV("Net[0].Mask", Net[0].Mask, param_fmt_ip, param_parse_mask, 5, 5, 30),
    CONV("Net[0].Gateway", Net[0].Gateway, param_fmt_ip, param_parse_ip, 5, 5, 30),
    CONV("Net[0].DNS1", Net[0].DNS1, param_fmt_ip, param_parse_ip, 5, 5, 30),
    CONV("Net[0].DNS2", Net[0].DNS2, param_fmt_ip, param_parse_ip, 5, 5, 30),
    CONV("Net[1].Addr", Net[1].Addr, param_fmt_ip, param_parse_ip, 5, 5, 30),
    CONV("Net[1].Mask", Net[1].Mask, param_fmt_ip, param_parse_mask, 5, 5, 30),
    CONV("Net[1].Gateway", Net[1].Gateway, param_fmt_ip, param_parse_ip, 5, 5, 30),
    CONV("Net[1].DNS1", Net[1].DNS1, param_fmt_ip, param_parse_ip, 5, 5, 30),
    CONV("Net[1].DNS2", Net[1].DNS2, param_fmt_ip, param_parse_ip, 5, 5, 30),
    STR("NetworkTimeServer", NetworkTimeServer, 5, 5, 30),
    ACT("EnableTelnet", 0, nullptr, param_do_telnet, 0, 5, 0),
    CONV("LogUDPAddr", LogUDPAddr, param_fmt_ip, param_parse_ip, 5, 5, 30),
    INT("NetworkDisableMDNS", NetworkDisableMDNS, 0, 1, 1, 5, 5, 30),
    INT("UDP[0].StreamID", UDP[0].StreamID, 1, 5, 1, 1, 4, 8),
    INT("UDP[0].StartMode", UDP[0].StartMode, 0, 1, 1, 1, 4, 8),
    INT("UDP[0].StreamMode", UDP[0].StreamMode, 0, 4, 1, 1, 4, 8),
    CONV("UDP[0].Addr", UDP[0].Addr, param_fmt_ip, param_parse_ip, 1, 4, 8),
    INT("UDP[0].Port", UDP[0].Port, 0, 65535, 1, 1, 4, 8),
    // The field is two bytes: a larger maximum would store the value's low
    // 16 bits (100000 would read back as 34464), so the limit is what fits.
    INT("UDP[0].RetryTimeout", UDP[0].RetryTimeout, 0, 65535, 1, 1, 4, 8),
    OWNED("UDP[0].Status", 8, 1, 0, 0),
    OWNED("UDP[0].State", 8, 0, 1, 0),
    INT("UDP[1].StreamID", UDP[1].StreamID, 1, 5, 1, 1, 4, 9),
    INT("UDP[1].StartMode", UDP[1].StartMode, 0, 1, 1, 1, 4, 9),
    INT("UDP[1].StreamMode", UDP[1].StreamMode, 0, 4, 1, 1, 4, 9),
    CONV("UDP[1].Addr", UDP[1].Addr, param_fmt_ip, param_parse_ip, 1, 4, 9),
    INT("UDP[1].Port", UDP[1].Port, 0, 65535, 1, 1, 4, 9),
    // Two bytes, as for UDP[0].
    INT("UDP[1].RetryTimeout", UDP[1].RetryTimeout, 0, 65535, 1, 1, 4, 9),
    OWNED("UDP[1].Status", 9, 1, 0, 0),
    OWNED("UDP[1].State", 9, 0, 1, 0),
    INT("UDPPacketSize", UDPPacketSize, 1, 1500, 1, 1, 4, 0),
    INT("UDP_TTL", UDP_TTL, 1, 255, 1, 1, 4, 0),
    INT("UDP_DSCP_ECN", UDP_DSCP_ECN, 0, 255, 1, 1, 4, 0),
    INT("Video[0].StreamMode", Video[0].StreamMode, 0, 16, 1, 1, 4, 1),
    ACT("Video[0].Width", 0, param_fmt_width, param_do_width, 1, 4, 0),
    ACT("Video[0].ScaledWidth", 0, param_fmt_scaled_width, nullptr, 1, 0, 0),
    ACT("Video[0].Height", 0, param_fmt_height, param_do_height, 1, 4, 0),
    INT("Video[0].BitRate", Video[0].BitRate, 100000, 20000000, 100000, 1, 4, 0),
    INT("Video[0].RateMode", Video[0].RateMode, 0, 6, 1, 1, 4, 0),
    INT("Video[0].Interlaced", Video[0].Interlaced, 0, 9, 1, 1, 4, 0),
    INT("Video[0].Flip", Video[0].Flip, 0, 7, 1, 1, 4, 0),
    INT("Video[0].GOPSize", Video[0].GOPSize, 1, 255, 1, 1, 4, 0),
    CONV("Video[0].FrameRate", Video[0].FrameRate, param_fmt_framerate, param_parse_framerate, 1, 4, 0),
    INT("Video[0].JPEGQuality", Video[0].JPEGQuality, 2, 97, 1, 1, 4, 0),
    CONV("Video[0].AspectRatio", Video[0].AspectRatio, param_fmt_aspect, param_parse_aspect, 1, 4, 1),
    INT("Video[0].RTMPAudio", Video[0].RTMPAudio, 0, 1, 1, 1, 4, 0),
    // Level and profile are fixed when an encoder is built: a change marks
    // this picture's own stream (bit 1) so that its encoder is built again.
    CONV("Video[0].H264Level", Video[0].H264Level, param_fmt_byte, param_parse_h264_level, 1, 4, 1),
    CONV("Video[0].H264Profile", Video[0].H264Profile, param_fmt_byte, param_parse_h264_profile, 1, 4, 1),
    INT("Video[0].IntraFrameQP", Video[0].IntraFrameQP, 0, 51, 1, 1, 4, 1),
    INT("Video[0].InterPFrameQP", Video[0].InterPFrameQP, 0, 51, 1, 1, 4, 1),
    INT("Video[0].OSD.X", Video[0].OSD.X, 0, 720, 1, 1, 4, 28),
    INT("Video[0].OSD.Y", Video[0].OSD.Y, 0, 576, 1, 1, 4, 28),
    STR("Video[0].OSD.Message", Video[0].OSD.Message, 1, 4, 0),
    INT("Video[0].OSD.DateFormat", Video[0].OSD.DateFormat, 0, 15, 1, 1, 4, 0),
    INT("Video[0].OSD.TimeFormat", Video[0].OSD.TimeFormat, 0, 6, 1, 1, 4, 0),
    INT("Video[0].OSD.Transparent", Video[0].OSD.Transparent, 0, 5, 1, 1, 4, 0),
    INT("Video[0].OSD.Enabled", Video[0].OSD.Enabled, 0, 2, 1, 1, 4, 0),
    ACT("Video[0].Resolution", 1, param_fmt_resolution, param_do_resolution, 1, 4, 0),
    INT("Video[1].StreamMode", Video[1].StreamMode, 0, 16, 1, 1, 4, 2),
    ACT("Video[1].Width", 1, param_fmt_width, param_do_width, 1, 4, 0),
    ACT("Video[1].ScaledWidth", 1, param_fmt_scaled_width, nullptr, 1, 0, 0),
    ACT("Video[1].Height", 1, param_fmt_height, param_do_height, 1, 4, 0),
    INT("Video[1].BitRate", Video[1].BitRate, 100000, 6000000, 100000, 1, 4, 0),
    INT("Video[1].RateMode", Video[1].RateMode, 0, 6, 1, 1, 4, 0),
    INT("Video[1].Interlaced", Video[1].Interlaced, 0, 9, 1, 1, 4, 0),
    INT("Video[1].Flip", Video[1].Flip, 0, 7, 1, 1, 4, 0),
    INT("Video[1].GOPSize", Video[1].GOPSize, 1, 255, 1, 1, 4, 0),
    CONV("Video[1].FrameRate", Video[1].FrameRate, param_fmt_framerate, param_parse_framerate, 1, 4, 0),
    INT("Video[1].JPEGQuality", Video[1].JPEGQuality, 2, 97, 1, 1, 4, 0),
    CONV("Video[1].AspectRatio", Video[1].AspectRatio, param_fmt_aspect, param_parse_aspect, 1, 4, 2),
    INT("Video[1].RTMPAudio", Video[1].RTMPAudio, 0, 1, 1, 1, 4, 0),
    // Bit 2, the second picture's own stream: marking bit 1 would rebuild
    // the first encoder and leave this one on its old level and profile.
    CONV("Video[1].H264Level", Video[1].H264Level, param_fmt_byte, param_parse_h264_level, 1, 4, 2),
    CONV("Video[1].H264Profile", Video[1].H264Profile, param_fmt_byte, param_parse_h264_profile, 1, 4, 2),
    INT("Video[1].IntraFrameQP", Video[1].IntraFrameQP, 0, 51, 1, 1, 4, 2),
    INT("Video[1].InterPFrameQP", Video[1].InterPFrameQP, 0, 51, 1, 1, 4, 2),
    INT("Video[1].OSD.X", Video[1].OSD.X, 0, 720, 1, 1, 4, 27),
    INT("Video[1].OSD.Y", Video[1].OSD.Y, 0, 576, 1, 1, 4, 27),
    STR("Video[1].OSD.Message", Video[1].OSD.Message, 1, 4, 0),
    INT("Video[1].OSD.DateFormat", Video[1].OSD.DateFormat, 0, 15, 1, 1, 4, 0),
    INT("Video[1].OSD.TimeFormat", Video[1].OSD.TimeFormat, 0, 6, 1, 1, 4, 0),
    INT("Video[1].OSD.Transparent", Video[1].OSD.Transparent, 0, 5, 1, 1, 4, 0),
    INT("Video[1].OSD.Enabled", Video[1].OSD.Enabled, 0, 2, 1, 1, 4, 0),
    ACT("Video[1].Resolution", 2, param_fmt_resolution, param_do_resolution, 1, 4, 0),
    INT("Audio.VolumeLeft", Audio.VolumeLeft, 0, 119, 1, 1, 4, 0),
    INT("Audio.VolumeRight", Audio.VolumeRight, 0, 119, 1, 1, 4, 0),
    INT("Audio.AGCLeft", Audio.AGCLeft, 0, 1, 1, 1, 4, 0),
    INT("Audio.AGCRight", Audio.AGCRight, 0, 1, 1, 1, 4, 0),
    INT("Audio.Input", Audio.Input, 0, 1, 1, 1, 4, 0),
    INT("Audio.OutVolumeLeft", Audio.OutVolumeLeft, 0, 100, 1, 1, 4, 0),
    INT("Audio.OutVolumeRight", Audio.OutVolumeRight, 0, 100, 1, 1, 4, 0),
    INT("Audio.Channels", Audio.Channels, 1, 2, 1, 1, 4, 0),
    INT("Audio.MonoMode", Audio.MonoMode, 0, 2, 1, 1, 4, 0),
    INT("Audio.BitRate", Audio.BitRate, 32000, 512000, 16000, 1, 4, 0),
    INT("Audio.SampleRate", Audio.SampleRate, 44100, 48000, 3900, 1, 4, 0),
    INT("Audio.Mute", Audio.Mute, 0, 3, 1, 1, 4, 0),
    CONV("Capture.Standard", Capture.Standard, param_fmt_standard, param_parse_capture_standard, 1, 4, 0),
    INT("Capture.Interpolate", Capture.Interpolate, 0, 1, 1, 1, 4, 0),
    INT("Capture.Brightness", Capture.Brightness, 0, 255, 1, 1, 4, 24),
    INT("Capture.Saturation", Capture.Saturation, 0, 255, 1, 1, 4, 24),
    INT("Capture.Hue", Capture.Hue, -127, 127, 1, 1, 4, 24),
    INT("Capture.Contrast", Capture.Contrast, 0, 255, 1, 1, 4, 24),
    INT("MotionVectorStream", MotionVectorStream, 0, 2, 1, 1, 4, 0),
    ACT("VideoLock", 0, param_fmt_video_lock, nullptr, 1, 0, 0),
    ACT("VideoCounter", 0, nullptr, param_do_video_counter, 0, 4, 0),
    INT("Capture_ChromaFilter", Capture_ChromaFilter, 0, 7, 1, 1, 4, 0),
    INT("Capture_LumaFilter", Capture_LumaFilter, 0, 3, 1, 1, 4, 0),
    INT("Capture_CombFilter", Capture_CombFilter, 0, 3, 1, 1, 4, 0),
    INT("Capture_AutoGain", Capture_AutoGain, 0, 3, 1, 1, 4, 0),
    INT("Capture_AutoBrightness", Capture_AutoBrightness, 0, 3, 1, 1, 4, 0),
    INT("Capture_ColorKiller", Capture_ColorKiller, 0, 3, 1, 1, 4, 0),
    INT("Display.StreamFormat", Display.StreamFormat, 0, 16, 1, 1, 4, 3),
    INT("Display.StartMode", Display.StartMode, 0, 1, 1, 1, 4, 0),
    INT("Display.DisplayMode", Display.DisplayMode, 1, 6, 1, 1, 4, 23),
    INT("Display.UDPPort", Display.UDPPort, 0, 65535, 1, 1, 4, 3),
    STR("Display.URL", Display.URL, 1, 4, 3),
    CONV("Display.Standard", Display.Standard, param_fmt_standard, param_parse_display_standard, 1, 4, 0),
    OWNED("Display.State", 3, 0, 1, 0),
    OWNED("Display.Status", 3, 1, 0, 0),
    INT("Display.OSD.X", Display.OSD.X, 0, 720, 1, 1, 4, 26),
    INT("Display.OSD.Y", Display.OSD.Y, 0, 576, 1, 1, 4, 26),
    STR("Display.OSD.Message", Display.OSD.Message, 1, 4, 0),
    INT("Display.OSD.DateFormat", Display.OSD.DateFormat, 0, 11, 1, 1, 4, 0),
    INT("Display.OSD.TimeFormat", Display.OSD.TimeFormat, 0, 6, 1, 1, 4, 0),
    INT("Display.OSD.Transparent", Display.OSD.Transparent, 0, 3, 1, 1, 4, 0),
    INT("Display.OSD.Enabled", Display.OSD.Enabled, 0, 1, 1, 1, 4, 0),
    ACT("Display.Colorbars", 0, param_fmt_colorbars, param_do_colorbars, 1, 4, 0),
    ACT("Display.Passthru", 0, param_fmt_passthru, param_do_passthru, 1, 4, 0),
    STR("User[0].Name", User[0].Name, 5, 5, 0),
    INT("User[0].Permission", User[0].Permission, 1, 5, 1, 5, 5, 25),
    STR("User[1].Name", User[1].Name, 5, 5, 0),
    INT("User[1].Permission", User[1].Permission, 1, 5, 1, 5, 5, 25),
    STR("User[2].Name", User[2].Name, 5, 5, 0),
    INT("User[2].Permission", User[2].Permission, 1, 5, 1, 5, 5, 25),
    STR("User[3].Name", User[3].Name, 5, 5, 0),
    INT("User[3].Permission", User[3].Permission, 1, 5, 1, 5, 5, 25),
    STR("User[4].Name", User[4].Name, 5, 5, 0),
    INT("User[4].Permission", User[4].Permission, 1, 5, 1, 5, 5, 25),
    STR("User[5].Name", User[5].Name, 5, 5, 0),
    INT("User[5].Permission", User[5].Permission, 1, 5, 1, 5, 5, 25),
    STR("User[6].Name", User[6].Name, 5, 5, 0),
    INT("User[6].Permission", User[6].Permission, 1, 5, 1, 5, 5, 25),
    STR("User[7].Name", User[7].Name, 5, 5, 0),
    INT("User[7].Permission", User[7].Permission, 0, 5, 1, 5, 5, 25),
    STR("User[8].Name", User[8].Name, 5, 5, 0),
    INT("User[8].Permission", User[8].Permission, 1, 5, 1, 5, 5, 25),
    STR("User[9].Name", User[9].Name, 5, 5, 0),
    INT("User[9].Permission", User[9].Permission, 1, 5, 1, 5, 5, 25),
    INT("GuestPermission", GuestPermission, 0, 6, 1, 5, 5, 25),
    ACT("User[0].Delete", 0, nullptr, param_do_user_delete, 0, 5, 25),
    ACT("User[1].Delete", 1, nullptr, param_do_user_delete, 0, 5, 25),
    ACT("User[2].Delete", 2, nullptr, param_do_user_delete, 0, 5, 25),
    ACT("User[3].Delete", 3, nullptr, param_do_user_delete, 0, 5, 25),
    ACT("User[4].Delete", 4, nullptr, param_do_user_delete, 0, 5, 25),
    ACT("User[5].Delete", 5, nullptr, param_do_user_delete, 0, 5, 25),
    ACT("User[6].Delete", 6, nullptr, param_do_user_delete, 0, 5, 25),
    ACT("User[7].Delete", 7, nullptr, param_do_user_delete, 0, 5, 25),
    ACT("User[8].Delete", 8, nullptr, param_do_user_delete, 0, 5, 25),
    ACT("User[9].Delete", 9, nullptr, param_do_user_delete, 0, 5, 25),
    ACT("User[0].Password", 0, nullptr, param_do_user_password, 0, 5, 25),
    ACT("User[1].Password", 1, nullptr, param_do_user_password, 0, 5, 25),
    ACT("User[2].Password", 2, nullptr, param_do_user_password, 0, 5, 25),
    ACT("User[3].Password", 3, nullptr, param_do_user_password, 0, 5, 25),
    ACT("User[4].Password", 4, nullptr, param_do_user_password, 0, 5, 25),
    ACT("User[5].Password", 5, nullptr, param_do_user_password, 0, 5, 25),
    ACT("User[6].Password", 6, nullptr, param_do_user_password, 0, 5, 25),
    ACT("User[7].Password", 7, nullptr, param_do_user_password, 0, 5, 25),
    ACT("User[8].Password", 8, nullptr, param_do_user_password, 0, 5, 25),
    ACT("User[9].Password", 9, nullptr, param_do_user_password, 0, 5, 25),
    INT("RTMP[0].StartMode", RTMP[0].StartMode, 0, 1, 1, 1, 4, 10),
    STR("RTMP[0].URL", RTMP[0].URL, 1, 4, 0),
    INT("RTMP[1].StartMode", RTMP[1].StartMode, 0, 1, 1, 1, 4, 11),
    STR("RTMP[1].URL", RTMP[1].URL, 1, 4, 0),
    ACT("GPIO.in", 0, param_fmt_gpio_in, nullptr, 3, 0, 0),
    ACT("GPIO.out", 0, param_fmt_gpio_out, param_do_gpio_out, 3, 3, 0),
    ACT("Clock", 0, param_fmt_clock, param_do_clock, 5, 5, 0),
    INT("ClockSetting.Mode", ClockSetting.Mode, 0, 1, 1, 5, 5, 29),
    ACT("FirmwareVersion", 0, param_fmt_firmware_version, nullptr, 5, 0, 0),
    ACT("FirmwareBuild", 0, param_fmt_firmware_build, nullptr, 5, 0, 0),
    ACT("BootloaderVersion", 0, param_fmt_bootloader_version, nullptr, 5, 0, 0),
    OWNED("FirmwareStatus", 0, 5, 0, 0),
    ACT("SerialNumber", 0, param_fmt_serial_number, param_do_serial_number, 5, 5, 0),
    ACT("CPULoad", 0, param_fmt_cpu_load, nullptr, 1, 0, 0),
    ACT("DebugAddr", 0, param_fmt_debug_addr, param_do_debug_addr, 5, 5, 0),
    ACT("DebugData", 0, param_fmt_debug_data, param_do_debug_data, 5, 5, 0),
    STR("Recording.Filename", Recording.Filename, 1, 4, 0),
    INT("Recording.Source", Recording.Source, 1, 2, 1, 1, 4, 13),
    INT("Recording.StartMode", Recording.StartMode, 0, 1, 1, 1, 4, 13),
    INT("Recording.Format", Recording.Format, 0, 2, 1, 1, 4, 13),
    INT("Recording.DurationMode", Recording.DurationMode, 0, 5, 1, 1, 4, 13),
    INT("Recording.Duration", Recording.Duration, 0, 2147483647, 1, 1, 4, 13),
    INT("Recording.Segments", Recording.Segments, 1, 2147483647, 1, 1, 4, 13),
    OWNED("Recording.Status", 13, 1, 0, 0),
    OWNED("Recording.State", 13, 0, 3, 0),
    OWNED("Recording.Storage", 13, 1, 0, 0),
    {"Recording.Directory", PARAM_STRING, 0, 0, 0, 1, SZ(Recording.Directory), 1, 4, OFF(Recording.Directory),
     nullptr, param_check_record_dir},
    INT("Recording.StorageDevice", Recording.StorageDevice, 0, 3, 1, 1, 4, 0),
    INT("Recording.SeekAmount", Recording.SeekAmount, 0, 255, 1, 1, 4, 0),
    INT("Recording.MuteAtStart", Recording.MuteAtStart, 0, 2, 1, 1, 4, 0),
    INT("Serial.BaudRate", Serial.BaudRate, 50, 4000000, 1, 1, 4, 15),
    INT("Serial.Interval", Serial.Interval, 1, 1000000, 1, 1, 4, 15),
    INT("Serial.StreamID", Serial.StreamID, 1, 8, 1, 1, 4, 15),
    INT("Serial.StartMode", Serial.StartMode, 0, 1, 1, 1, 4, 15),
    OWNED("Serial.Status", 15, 1, 0, 0),
    OWNED("Serial.State", 15, 0, 3, 0),
    INT("Serial.TCPPort", Serial.TCPPort, 0, 65535, 1, 1, 4, 15),
    CONV("Serial_TCPAddr", Serial_TCPAddr, param_fmt_ip, param_parse_ip, 1, 4, 15),
    INT("Serial_Parity", Serial_Parity, 0, 4, 1, 1, 4, 15),
    ACT("Timestamp", 0, nullptr, param_do_timestamp_set, 0, 5, 0),
    ACT("Timestamp", 0, param_fmt_timestamp_get, nullptr, 5, 0, 0),
    ACT("Reboot", 0, nullptr, param_do_reboot, 0, 5, 0),
    OWNED("CustomClear", 0, 0, 5, 0),
    INT("Keys.Map[0]", Keys.Map[0], 0, 20, 1, 5, 5, 0),
    INT("Keys.Map[1]", Keys.Map[1], 0, 20, 1, 5, 5, 0),
    INT("Keys.Map[2]", Keys.Map[2], 0, 20, 1, 5, 5, 0),
    INT("Keys.Map[3]", Keys.Map[3], 0, 20, 1, 5, 5, 0),
    INT("Keys.Map[4]", Keys.Map[4], 0, 20, 1, 5, 5, 0),
    INT("Keys.Map[5]", Keys.Map[5], 0, 20, 1, 5, 5, 0),
    INT("Keys.Map[6]", Keys.Map[6], 0, 20, 1, 5, 5, 0),
    INT("Keys.Map[7]", Keys.Map[7], 0, 20, 1, 5, 5, 0),
    INT("Keys.Map[8]", Keys.Map[8], 0, 20, 1, 5, 5, 0),
    INT("Keys.MenuBackOption", Keys.MenuBackOption, 0, 2, 1, 5, 5, 0),
    INT("DVR.SplashScreenTime", DVR.SplashScreenTime, 1, 255, 1, 5, 5, 0),
    STR("DVR.OverlayText[0]", DVR.OverlayText[0], 5, 5, 0),
    STR("DVR.OverlayText[1]", DVR.OverlayText[1], 5, 5, 0),
    STR("DVR.OverlayText[2]", DVR.OverlayText[2], 5, 5, 0),
    STR("DVR.OverlayText[3]", DVR.OverlayText[3], 5, 5, 0),
    STR("DVR.OverlayText[4]", DVR.OverlayText[4], 5, 5, 0),
    INT("DVR_DisableExtPorts", DVR_DisableExtPorts, 0, 1, 1, 5, 5, 0),
    STR("DVR_Language", DVR_Language, 5, 5, 0),
    INT("DVR_SnapshotDuration", DVR_SnapshotDuration, 0, 3, 1, 5, 5, 0),
    INT("DVR_HideParamsMenu", DVR_HideParamsMenu, 0, 1, 1, 5, 5, 0),
    ACT("KeyPress", 0, nullptr, param_do_key_press, 0, 5, 0),
    INT("DVR_SnapshotOverlayDisable", DVR_SnapshotOverlayDisable, 0, 1, 1, 5, 5, 0),
    INT("DVR_RecordingShow", DVR_RecordingShow, 0, 7, 1, 5, 5, 0),
    INT("DVR_StatusX", DVR_StatusX, 5, 715, 1, 5, 5, 0),
    INT("DVR_StatusY", DVR_StatusY, 5, 571, 1, 5, 5, 0),
    INT("DVR_PAL_StatusX", DVR_PAL_StatusX, 5, 715, 1, 5, 5, 0),
    INT("DVR_PAL_StatusY", DVR_PAL_StatusY, 5, 571, 1, 5, 5, 0),
    INT("DVR_MenuAlpha", DVR_MenuAlpha, 0, 7, 1, 5, 5, 0),
    INT("DVR_StatusIcons", DVR_StatusIcons, 0, 1, 1, 5, 5, 0),
    INT("DVR_Copy_or_Move", DVR_Copy_or_Move, 0, 1, 1, 5, 5, 0),
    INT("DVR_Esc_disabled", DVR_Esc_disabled, 0, 1, 1, 5, 5, 0),
    INT("DVR_AudioPassthru", DVR_AudioPassthru, 0, 1, 1, 5, 5, 0),
    INT("DVR_GroupSelect", DVR_GroupSelect, 0, 2, 1, 5, 5, 0),
    INT("DVR_AudioCfg", DVR_AudioCfg, 0, 4, 1, 5, 5, 0),
    INT("DVR_DisableOverlayOnBoot", DVR_DisableOverlayOnBoot, 0, 1, 1, 5, 5, 0),
    INT("DVR_PrimaryOverlayFontSize", DVR_PrimaryOverlayFontSize, 1, 2, 1, 5, 5, 0),
    INT("DVR_KeyboardLayout", DVR_KeyboardLayout, 0, 1, 1, 5, 5, 0),
    INT("DVR_SecondaryOverlay[0].font", DVR_SecondaryOverlay[0].font, 1, 2, 1, 5, 5, 0),
    INT("DVR_SecondaryOverlay[0].background", DVR_SecondaryOverlay[0].background, 0, 5, 1, 5, 5, 0),
    INT("DVR_SecondaryOverlay[0].x", DVR_SecondaryOverlay[0].x, 0, 800, 1, 5, 5, 0),
    INT("DVR_SecondaryOverlay[0].y", DVR_SecondaryOverlay[0].y, 0, 600, 1, 5, 5, 0),
    INT("DVR_SecondaryOverlay[1].font", DVR_SecondaryOverlay[1].font, 1, 2, 1, 5, 5, 0),
    INT("DVR_SecondaryOverlay[1].background", DVR_SecondaryOverlay[1].background, 0, 5, 1, 5, 5, 0),
    INT("DVR_SecondaryOverlay[1].x", DVR_SecondaryOverlay[1].x, 0, 800, 1, 5, 5, 0),
    INT("DVR_SecondaryOverlay[1].y", DVR_SecondaryOverlay[1].y, 0, 600, 1, 5, 5, 0),
    INT("DVR_SecondaryOverlay[2].font", DVR_SecondaryOverlay[2].font, 1, 2, 1, 5, 5, 0),
    INT("DVR_SecondaryOverlay[2].background", DVR_SecondaryOverlay[2].background, 0, 5, 1, 5, 5, 0),
    INT("DVR_SecondaryOverlay[2].x", DVR_SecondaryOverlay[2].x, 0, 800, 1, 5, 5, 0),
    INT("DVR_SecondaryOverlay[2].y", DVR_SecondaryOverlay[2].y, 0, 600, 1, 5, 5, 0),
    INT("DVR_SecondaryOverlay[3].font", DVR_SecondaryOverlay[3].font, 1, 2, 1, 5, 5, 0),
    INT("DVR_SecondaryOverlay[3].background", DVR_SecondaryOverlay[3].background, 0, 5, 1, 5, 5, 0),
    INT("DVR_SecondaryOverlay[3].x", DVR_SecondaryOverlay[3].x, 0, 800, 1, 5, 5, 0),
    INT("DVR_SecondaryOverlay[3].y", DVR_SecondaryOverlay[3].y, 0, 600, 1, 5, 5, 0),
    FLT("Encoder[0].ScaleFactor[0]", Encoder[0].ScaleFactor[0], -FLT_MAX, FLT_MAX, 5, 5),
    FLT("Encoder[0].ScaleFactor[1]", Encoder[0].ScaleFactor[1], -FLT_MAX, FLT_MAX, 5, 5),
    STR("Encoder[0].ScaleLabel[0]", Encoder[0].ScaleLabel[0], 5, 5, 0),
    STR("Encoder[0].ScaleLabel[1]", Encoder[0].ScaleLabel[1], 5, 5, 0),
    INT("Encoder[0].ScaleSelect", Encoder[0].ScaleSelect, 0, 1, 1, 5, 5, 0),
    FLT("Encoder[0].ScaleConversionFactor", Encoder[0].ScaleConversionFactor, 0.0f, FLT_MAX, 5, 5),
    FLT("Encoder[1].ScaleFactor[0]", Encoder[1].ScaleFactor[0], -FLT_MAX, FLT_MAX, 5, 5),
    FLT("Encoder[1].ScaleFactor[1]", Encoder[1].ScaleFactor[1], -FLT_MAX, FLT_MAX, 5, 5),
    STR("Encoder[1].ScaleLabel[0]", Encoder[1].ScaleLabel[0], 5, 5, 0),
    STR("Encoder[1].ScaleLabel[1]", Encoder[1].ScaleLabel[1], 5, 5, 0),
    INT("Encoder[1].ScaleSelect", Encoder[1].ScaleSelect, 0, 1, 1, 5, 5, 0),
    FLT("Encoder[1].ScaleConversionFactor", Encoder[1].ScaleConversionFactor, 0.0f, FLT_MAX, 5, 5),
    ACT("Encoder[0].Count", 0, param_fmt_encoder_count, param_do_encoder_count, 5, 5, 0),
    ACT("Encoder[1].Count", 1, param_fmt_encoder_count, param_do_encoder_count, 5, 5, 0),
    STR("WIFI.Ssid", WIFI.Ssid, 5, 5, 30),
    INT("WIFI.Security", WIFI.Security, 0, 1, 1, 5, 5, 30),
    STR("WIFI.Password", WIFI.Password, 5, 5, 30),
    INT("WIFI.Channel", WIFI.Channel, 0, 11, 1, 5, 5, 30),
    INT("WIFI.Ping", WIFI.Ping, 0, 1, 1, 5, 5, 30),
    INT("DeveloperMode", DeveloperMode, 0, 1, 1, 5, 5, 0),
    INT("RTSP_Disable", RTSP_Disable, 0, 1, 1, 1, 4, 22),
    INT("RTSP_Port", RTSP_Port, 100, 65535, 1, 1, 4, 22),
    INT("RTSP_DisableAuth", RTSP_DisableAuth, 0, 1, 1, 1, 4, 22),
    STR("RTSP_CustomStreamName", RTSP_CustomStreamName, 1, 4, 22),
    INT("RTSP_CustomStreamMode", RTSP_CustomStreamMode, 0, 5, 1, 1, 4, 22),
    ACT("BoardModel", 0, param_fmt_board_model, nullptr, 0, 0, 0),
    ACT("latency_ts_a", 0, param_fmt_latency, nullptr, 0, 0, 0),
    ACT("latency_ts_b", 1, param_fmt_latency, nullptr, 0, 0, 0),
    ACT("latency_rtsp_a", 2, param_fmt_latency, nullptr, 0, 0, 0),
    ACT("latency_rtsp_b", 3, param_fmt_latency, nullptr, 0, 0, 0),
    {nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr, nullptr},
};

static_assert(sizeof(param_table) / sizeof(param_table[0]) == PARAM_COUNT + 1);

namespace {

// Stores the four octets in the order given, field[0] first, so set_ip(f, 192, 168, 0, 100) leaves
// the bytes 192, 168, 0 and 100 in that order. The field must hold at least four bytes.
void set_ip(uint8_t *field, uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    field[0] = a;
    field[1] = b;
    field[2] = c;
    field[3] = d;
}

// Copies text into a fixed field of size bytes; size must be at least 1.
void set_text(char *field, size_t size, const char *text)
{
    // strncpy stops at size - 1 bytes and pads the rest of that span with zeros, so a short label
    // leaves no stray bytes in the block's saved image.
    std::strncpy(field, text, size - 1);
    // strncpy writes no terminator when the text fills size - 1 bytes or more, so a text of size
    // characters or longer is cut to size - 1 and ended here.
    field[size - 1] = 0;
}

// Everything not named here is zero (reserved bytes, empty strings, the
// addresses 0.0.0.0).  The MAC address is set from the serial number when
// the defaults are loaded.
ParamBlock build_default_block(void)
{
    // The block is built on the stack and returned by value; param_default_block keeps the single
    // copy that callers read.
    ParamBlock p;
    // Zeroing every byte, padding included, keeps the default image free of leftover stack bytes.
    // save_param_block checksums and writes all PARAM_BLOCK_SIZE bytes of a copied block, so any
    // such bytes would otherwise reach flash.
    std::memset(&p, 0, sizeof p);
    // crc and save_count stay 0. A save of a freshly defaulted block therefore compares the
    // computed CRC against 0 and writes unless the two match. It also numbers its copy one above
    // the highest count on flash: with 40 the highest there, the new copy gets 41.
    p.size = PARAM_BLOCK_SIZE;
    // Each value set below must lie inside its row's range in param_table, because validate_row
    // copies the default over an out-of-range field without checking it again. Members left at
    // zero are valid only where the row's minimum is 0.
    p.GpioInTrigLevel = 1;
    p.NetworkMode = 1;
    set_ip(p.Net[0].Addr, 192, 168, 0, 100);
    // validate_row round-trips the masks through param_parse_mask, so these defaults must be masks
    // that parser accepts.
    set_ip(p.Net[0].Mask, 255, 255, 0, 0);
    set_ip(p.Net[0].Gateway, 192, 168, 0, 100);
    set_ip(p.Net[1].Addr, 10, 0, 0, 100);
    set_ip(p.Net[1].Mask, 255, 0, 0, 0);
    // This gives stream IDs 1 and 2 and ports 1234 and 1235, inside the rows' ranges of 1..5 and
    // 0..65535.
    for (int n = 0; n < 2; n++) {
        ParamUdp &u = p.UDP[n];
        u.StreamID = (uint8_t)(1 + n);
        set_ip(u.Addr, 192, 168, 0, 0);
        u.Port = (uint16_t)(1234 + n);
    }
    // 1460 lies inside the row's range of 1..1500, and the TTL of 64 inside 1..255; a zero would
    // fall below both minimums.
    p.UDPPacketSize = 1460;
    p.UDP_TTL = 64;
    for (int n = 0; n < 2; n++) {
        ParamVideo &v = p.Video[n];
        // The first picture's 3500000 lies in its row's range of 100000..20000000, and the
        // second's 2000000 in the narrower 100000..6000000. Both are whole multiples of the 100000
        // step.
        v.StreamMode = n == 0 ? 0 : 3;
        v.BitRate = n == 0 ? 3500000 : 2000000;
        v.Interlaced = n == 0 ? 1 : 0;
        v.GOPSize = 30;
        v.FrameRate = 1;
        v.JPEGQuality = 90;
        v.RTMPAudio = 1;
        // validate_row round-trips level and profile through param_parse_h264_level and
        // param_parse_h264_profile, so these bytes must be values those parsers accept.
        v.H264Level = 40;
        v.H264Profile = 100;
        v.IntraFrameQP = 23;
        v.InterPFrameQP = 23;
        // No row of param_table names this member, so validate_row never checks it and no row
        // reads or writes it by name.
        v.unnamed = 1;
    }
    p.Audio.VolumeLeft = 100;
    p.Audio.VolumeRight = 100;
    p.Audio.OutVolumeLeft = 100;
    p.Audio.OutVolumeRight = 100;
    p.Audio.Channels = 1;
    p.Audio.MonoMode = 1;
    // 192000 is 32000 plus ten steps of 16000, inside the row's range of 32000..512000.
    p.Audio.BitRate = 192000;
    // The row allows 44100..48000 with a step of 3900, which leaves exactly the two rates 44100
    // and 48000. validate_row checks the range but not the step, so param_validate_all separately
    // forces any other value to 48000.
    p.Audio.SampleRate = 48000;
    p.Capture.Standard = 0; // AUTO
    p.Capture.Interpolate = 1;
    // Brightness, saturation and contrast sit at 128 within their 0..255 rows, while Hue stays 0,
    // the middle of its signed -127..127 row.
    p.Capture.Brightness = 128;
    p.Capture.Saturation = 128;
    p.Capture.Contrast = 128;
    p.Capture_ChromaFilter = 4;
    p.Capture_LumaFilter = 3;
    p.Capture_CombFilter = 3;
    p.Capture_AutoGain = 1;
    p.Capture_AutoBrightness = 1;
    p.Display.Standard = 5; // NTSC
    p.Display.DisplayMode = 1;
    // Every user gets 5, the top of each Permission row's range; User[7] alone allows 0 as its
    // minimum. Names and passwords stay empty from the memset.
    for (auto &u : p.User)
        u.Permission = 5;
    p.GuestPermission = 5;
    p.Recording.Source = 1; // stream A: inside the row's range, so forms can show it
    p.Recording.Segments = 1;
    p.Recording.SeekAmount = 10;
    p.Serial.BaudRate = 115200;
    p.Serial.Interval = 1000;
    p.Serial.StreamID = 1;
    // Nine entries, one per Keys.Map row, each inside 0..20. The entries after the first are
    // nonzero, so a map restored from here never matches the all-zero test that param_validate_all
    // uses to detect a corrupt layout. MenuBackOption, which is restored along with the map, stays
    // 0.
    static const uint8_t keymap[PARAM_KEYMAP_COUNT] = {0, 1, 2, 3, 4, 13, 5, 13, 13};
    std::memcpy(p.Keys.Map, keymap, sizeof keymap);
    // The SplashScreenTime row starts at 1 and the status position rows start at 5, so the
    // memset's zero would fail validation. 50 fits in 5..715 and 5..571.
    p.DVR.SplashScreenTime = 5;
    p.DVR_RecordingShow = 4;
    p.DVR_StatusX = 50;
    p.DVR_StatusY = 50;
    p.DVR_PAL_StatusX = 50;
    p.DVR_PAL_StatusY = 50;
    p.DVR_MenuAlpha = 6;
    p.DVR_PrimaryOverlayFontSize = 1;
    // Every secondary overlay gets font 2 at position 150, 100, inside the rows' ranges of 1..2,
    // 0..800 and 0..600. background stays 0, the bottom of its 0..5 range.
    for (auto &s : p.DVR_SecondaryOverlay) {
        s.font = 2;
        s.x = 150;
        s.y = 100;
    }
    // Both distance encoders get the same scale: factors of 1.0 and a conversion factor inside the
    // float rows' bounds (0 up to FLT_MAX for the conversion factor). set_text keeps each label
    // within its field.
    for (auto &e : p.Encoder) {
        e.ScaleFactor[0] = 1.0f;
        e.ScaleFactor[1] = 1.0f;
        set_text(e.ScaleLabel[0], sizeof e.ScaleLabel[0], "meters");
        set_text(e.ScaleLabel[1], sizeof e.ScaleLabel[1], "feet");
        e.ScaleConversionFactor = 3.28084f;
    }
    // set_text cuts the text to the field's size, and the channel falls inside the row's range of
    // 0..11.
    set_text(p.WIFI.Ssid, sizeof p.WIFI.Ssid, "8126");
    p.WIFI.Channel = 6;
    // The zero left by the memset would fall below the row's minimum of 100, so the port must be
    // set here.
    p.RTSP_Port = 554;
    return p;
}

} // namespace

// The program's one default block, built on the first call and read-only afterwards.
// copy_default_field, validate_row, load_default_params, restore_defaults_keep_network and
// param_validate_all all copy from it through this const pointer.
const ParamBlock *param_default_block(void)
{
    // A function-local static is initialized once, and C++ makes concurrent first callers wait for
    // that single initialization, so an early thread cannot see a half-built block.
    static const ParamBlock block = build_default_block();
    return &block;
}
