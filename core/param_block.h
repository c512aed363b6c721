// ParamBlock: the 2212-byte settings block.
//
// The block is stored whole in the flash slots (core/param_store.cpp), so its
// layout is a storage format: every member sits at a fixed byte offset,
// integers are little-endian and IPv4 addresses are kept as four bytes in
// network order.  The members are named after the settings that own them
// (Video[0].BitRate is params->Video[0].BitRate); the settings table in
// core/param_table.cpp reaches them by offset and the threads read them
// directly from the live block at the end of `board`.
//
// The natural alignment of every member already matches the stored offsets,
// so the struct is not packed; the static_asserts below pin each offset.
#pragma once

#include <cstddef>
#include <cstdint>

#define PARAM_BLOCK_SIZE 2212
#define PARAM_USER_COUNT 10
#define PARAM_KEYMAP_COUNT 9

// The stored text settings of one overlay channel (Video[n].OSD, Display.OSD).
struct OverlayOsdRecord {
    uint8_t Enabled;      // 0 off, else the font number
    uint8_t Transparent;  // text style
    uint8_t DateFormat;
    uint8_t TimeFormat;
    uint32_t X;
    uint32_t Y;
    char Message[160];    // NUL-terminated unless all 160 bytes are used
};
static_assert(sizeof(OverlayOsdRecord) == 0xAC);

struct ParamNet {
    uint8_t Addr[4];
    uint8_t Mask[4];
    uint8_t Gateway[4];
    uint8_t DNS1[4];
    uint8_t DNS2[4];
};
static_assert(sizeof(ParamNet) == 0x14);

struct ParamUdp {
    uint8_t StreamID;
    uint8_t StartMode;
    uint8_t StreamMode;
    uint8_t reserved;
    uint8_t Addr[4];
    uint16_t Port;
    uint16_t RetryTimeout;
};
static_assert(sizeof(ParamUdp) == 0x0C);

struct ParamVideo {
    uint16_t Width;       // configured size; 0 follows the capture size
    uint16_t Height;
    uint32_t BitRate;
    uint8_t StreamMode;
    uint8_t Flip;
    uint8_t GOPSize;
    uint8_t FrameRate;    // the frame divisor: 1 is the full rate
    uint8_t JPEGQuality;
    uint8_t AspectRatio;  // 0 none, 1 4:3, 2 16:9
    uint8_t RateMode;
    uint8_t Interlaced;
    uint8_t IntraFrameQP;
    uint8_t InterPFrameQP;
    uint8_t unnamed;      // no setting row; default 1
    uint8_t H264Level;
    uint8_t H264Profile;
    uint8_t RTMPAudio;
    uint8_t reserved[2];
    OverlayOsdRecord OSD;
};
static_assert(sizeof(ParamVideo) == 0xC4);

struct UserRecord {
    char Name[20];        // empty name: a free record
    uint32_t Permission;  // PermissionLevel
    char Password[20];
};
static_assert(sizeof(UserRecord) == 0x2C);

struct ParamRtmp {
    uint8_t StartMode;
    char URL[80];
};
static_assert(sizeof(ParamRtmp) == 0x51);

struct ParamEncoder {
    float ScaleFactor[2];
    char ScaleLabel[2][20];
    uint8_t ScaleSelect;
    uint8_t reserved[3];
    float ScaleConversionFactor;
};
static_assert(sizeof(ParamEncoder) == 0x38);

struct ParamSecondaryOverlay {
    uint8_t font;
    uint8_t background;
    uint16_t x;
    uint16_t y;
};
static_assert(sizeof(ParamSecondaryOverlay) == 6);

struct ParamBlock {
    // Header of a stored copy.
    uint32_t size;        // 2212
    uint32_t crc;         // CRC-32/MPEG-2 of `size` bytes with this word as 0
    uint32_t save_count;  // incremented by every write to flash

    uint8_t GpioAlarmEnabled;
    uint8_t GpioInTrigLevel;
    uint8_t GpioOutDefault;
    uint8_t reserved_00f;
    uint32_t AlarmTimeout;
    uint8_t VlockAlarmEnabled;
    uint8_t VlockThreshold;
    uint8_t NetworkMACAddr[6];
    uint8_t NetworkMode;
    char NetworkHostname[20];
    uint8_t reserved_031[3];
    ParamNet Net[2];
    ParamUdp UDP[2];
    uint32_t UDPPacketSize;
    ParamVideo Video[2];
    struct {
        uint8_t VolumeLeft;
        uint8_t VolumeRight;
        uint8_t AGCLeft;
        uint8_t AGCRight;
        uint8_t Input;
        uint8_t OutVolumeLeft;
        uint8_t OutVolumeRight;
        uint8_t Channels;
        uint8_t MonoMode;
        uint8_t reserved[3];
        uint32_t BitRate;
        uint32_t SampleRate;
        uint8_t Mute;
        uint8_t reserved2[3];
    } Audio;
    struct {
        uint8_t Standard;  // 0 auto, 5 NTSC, 6 PAL
        uint8_t Interpolate;
        uint8_t Brightness;
        uint8_t Saturation;
        int8_t Hue;
        uint8_t Contrast;
        uint8_t reserved[2];
    } Capture;
    struct {
        uint8_t Standard;
        uint8_t DisplayMode;
        uint16_t UDPPort;
        uint8_t StreamFormat;
        uint8_t StartMode;
        char URL[80];
        uint8_t reserved[2];
        OverlayOsdRecord OSD;
    } Display;
    UserRecord User[PARAM_USER_COUNT];
    uint32_t GuestPermission;
    uint8_t MotionVectorStream;
    ParamRtmp RTMP[2];
    struct {
        uint8_t Mode;
    } ClockSetting;
    uint8_t reserved_584[40];
    struct {
        char Filename[80];
        uint32_t Segments;
        uint32_t Duration;
        uint8_t Source;
        uint8_t DurationMode;
        uint8_t StartMode;
        uint8_t Format;
        char Directory[32];
        uint8_t StorageDevice;
        uint8_t SeekAmount;
        uint8_t MuteAtStart;
        uint8_t reserved;
    } Recording;
    struct {
        uint32_t BaudRate;
        uint32_t Interval;
        uint8_t StartMode;
        uint8_t StreamID;
        uint8_t reserved[2];
        uint32_t TCPPort;
    } Serial;
    struct {
        uint8_t Map[PARAM_KEYMAP_COUNT];
        uint8_t MenuBackOption;
        uint8_t reserved[2];
    } Keys;
    ParamEncoder Encoder[2];
    struct {
        uint8_t SplashScreenTime;
        char OverlayText[5][40];
    } DVR;
    uint8_t reserved_781;
    struct {
        char Ssid[40];
        uint8_t Security;
        char Password[40];
        uint8_t Channel;
        uint8_t Ping;
    } WIFI;
    uint8_t WifiEnable;   // no setting row; read at start-up
    uint8_t DVR_DisableExtPorts;
    char DVR_Language[20];
    uint8_t DVR_SnapshotDuration;
    uint8_t DVR_HideParamsMenu;
    uint8_t DeveloperMode;
    uint8_t DVR_SnapshotOverlayDisable;
    uint8_t UDP_TTL;
    uint8_t UDP_DSCP_ECN;
    uint8_t Capture_ChromaFilter;
    uint8_t Capture_LumaFilter;
    uint8_t Capture_CombFilter;
    uint8_t DVR_RecordingShow;
    uint8_t reserved_7f5;
    uint16_t DVR_StatusX;
    uint16_t DVR_StatusY;
    uint16_t DVR_PAL_StatusX;
    uint16_t DVR_PAL_StatusY;
    uint8_t DVR_MenuAlpha;
    uint8_t DVR_StatusIcons;
    uint8_t Serial_TCPAddr[4];
    uint8_t Capture_AutoGain;
    uint8_t Capture_AutoBrightness;
    uint8_t DVR_Copy_or_Move;
    uint8_t DVR_Esc_disabled;
    uint8_t DVR_AudioPassthru;
    uint8_t DVR_GroupSelect;
    uint8_t RTSP_Disable;
    uint8_t reserved_80b;
    uint16_t RTSP_Port;
    char NetworkTimeServer[80];
    uint8_t DVR_AudioCfg;
    uint8_t Serial_Parity;
    uint8_t DVR_DisableOverlayOnBoot;
    uint8_t DVR_PrimaryOverlayFontSize;
    ParamSecondaryOverlay DVR_SecondaryOverlay[4];
    uint8_t Capture_ColorKiller;
    uint8_t reserved_87b;
    uint8_t LogUDPAddr[4];
    uint8_t DVR_KeyboardLayout;
    uint8_t NetworkDisableMDNS;
    uint8_t RTSP_DisableAuth;
    char RTSP_CustomStreamName[32];
    uint8_t RTSP_CustomStreamMode;
};
static_assert(sizeof(ParamBlock) == PARAM_BLOCK_SIZE);

// The stored offsets, member by member.
static_assert(offsetof(ParamBlock, GpioAlarmEnabled) == 0x00C);
static_assert(offsetof(ParamBlock, AlarmTimeout) == 0x010);
static_assert(offsetof(ParamBlock, VlockThreshold) == 0x015);
static_assert(offsetof(ParamBlock, NetworkMACAddr) == 0x016);
static_assert(offsetof(ParamBlock, NetworkMode) == 0x01C);
static_assert(offsetof(ParamBlock, NetworkHostname) == 0x01D);
static_assert(offsetof(ParamBlock, Net) == 0x034);
static_assert(offsetof(ParamBlock, UDP) == 0x05C);
static_assert(offsetof(ParamBlock, UDPPacketSize) == 0x074);
static_assert(offsetof(ParamBlock, Video) == 0x078);
static_assert(offsetof(ParamBlock, Video[0].StreamMode) == 0x080);
static_assert(offsetof(ParamBlock, Video[0].unnamed) == 0x08A);
static_assert(offsetof(ParamBlock, Video[0].OSD) == 0x090);
static_assert(offsetof(ParamBlock, Video[1].Width) == 0x13C);
static_assert(offsetof(ParamBlock, Audio) == 0x200);
static_assert(offsetof(ParamBlock, Audio.BitRate) == 0x20C);
static_assert(offsetof(ParamBlock, Audio.Mute) == 0x214);
static_assert(offsetof(ParamBlock, Capture) == 0x218);
static_assert(offsetof(ParamBlock, Display) == 0x220);
static_assert(offsetof(ParamBlock, Display.URL) == 0x226);
static_assert(offsetof(ParamBlock, Display.OSD) == 0x278);
static_assert(offsetof(ParamBlock, User) == 0x324);
static_assert(offsetof(ParamBlock, User[0].Password) == 0x324 + 24);
static_assert(offsetof(ParamBlock, GuestPermission) == 0x4DC);
static_assert(offsetof(ParamBlock, MotionVectorStream) == 0x4E0);
static_assert(offsetof(ParamBlock, RTMP) == 0x4E1);
static_assert(offsetof(ParamBlock, ClockSetting) == 0x583);
static_assert(offsetof(ParamBlock, Recording) == 0x5AC);
static_assert(offsetof(ParamBlock, Recording.Segments) == 0x5FC);
static_assert(offsetof(ParamBlock, Recording.Directory) == 0x608);
static_assert(offsetof(ParamBlock, Serial) == 0x62C);
static_assert(offsetof(ParamBlock, Serial.TCPPort) == 0x638);
static_assert(offsetof(ParamBlock, Keys) == 0x63C);
static_assert(offsetof(ParamBlock, Keys.MenuBackOption) == 0x645);
static_assert(offsetof(ParamBlock, Encoder) == 0x648);
static_assert(offsetof(ParamBlock, Encoder[0].ScaleConversionFactor) == 0x67C);
static_assert(offsetof(ParamBlock, DVR) == 0x6B8);
static_assert(offsetof(ParamBlock, DVR.OverlayText) == 0x6B9);
static_assert(offsetof(ParamBlock, WIFI) == 0x782);
static_assert(offsetof(ParamBlock, WIFI.Ping) == 0x7D4);
static_assert(offsetof(ParamBlock, WifiEnable) == 0x7D5);
static_assert(offsetof(ParamBlock, DVR_Language) == 0x7D7);
static_assert(offsetof(ParamBlock, DeveloperMode) == 0x7ED);
static_assert(offsetof(ParamBlock, DVR_RecordingShow) == 0x7F4);
static_assert(offsetof(ParamBlock, DVR_StatusX) == 0x7F6);
static_assert(offsetof(ParamBlock, Serial_TCPAddr) == 0x800);
static_assert(offsetof(ParamBlock, RTSP_Disable) == 0x80A);
static_assert(offsetof(ParamBlock, RTSP_Port) == 0x80C);
static_assert(offsetof(ParamBlock, NetworkTimeServer) == 0x80E);
static_assert(offsetof(ParamBlock, DVR_AudioCfg) == 0x85E);
static_assert(offsetof(ParamBlock, DVR_SecondaryOverlay) == 0x862);
static_assert(offsetof(ParamBlock, Capture_ColorKiller) == 0x87A);
static_assert(offsetof(ParamBlock, LogUDPAddr) == 0x87C);
static_assert(offsetof(ParamBlock, RTSP_CustomStreamName) == 0x883);
static_assert(offsetof(ParamBlock, RTSP_CustomStreamMode) == 0x8A3);
