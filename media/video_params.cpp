// The pure steps of the video encoder threads (see media/video.h): settings
// from Video[n], the H.264 level table, the codec parameter records, the
// keyframe test of the file playback and the still-picture averaging.
#include <algorithm>
#include <cstring>

#include "core/hw.h"
#include "core/log.h"
#include "core/stream_mode.h"
#include "media/video.h"

namespace {

// One row of H.264 Table A-1: the level_idc, with the most macroblocks per second, per picture and
// kilobits per second that level allows.
struct LevelRow {
    int idc;
    int maxMbps, maxFs, maxBrKbps;
};

// H.264 Table A-1, in the order the levels are tried.
const LevelRow kLevels[] = {
    {10, 1485, 99, 64},        {9, 1485, 99, 128},        {11, 3000, 396, 192},
    {12, 6000, 396, 384},      {13, 11880, 396, 768},     {20, 11880, 396, 2000},
    {21, 19800, 792, 4000},    {22, 20250, 1620, 4000},   {30, 40500, 1620, 10000},
    {31, 108000, 3600, 14000}, {32, 216000, 5120, 20000}, {40, 245760, 8192, 20000},
    {41, 245760, 8192, 50000}, {42, 522240, 8704, 50000}, {50, 589824, 22080, 135000},
    {51, 983040, 36864, 240000},
};

// QP limits by rate mode: rcQMax, rcQMin, rcQMaxI, rcQMinI.
const int kQpLimits[7][4] = {
    {51, 0, 51, 0}, {45, 0, 42, 0}, {51, 0, 51, 0}, {45, 10, 42, 8},
    {45, 20, 42, 15}, {51, 30, 51, 23}, {51, 40, 51, 30},
};

// Rounds a non-negative v up to a multiple of m: round_up(29970, 500) = 30000, round_up(1000, 32)
// = 1024.
int round_up(int v, int m)
{
    return (v + m - 1) / m * m;
}

} // namespace

void video_read_settings(const ParamBlock *p, int index, int src_w, int src_h, int src_rate,
                         VideoSettings *s)
{
    const ParamVideo &v = p->Video[index];
    *s = VideoSettings{};
    s->index = index;
    int w = v.Width, h = v.Height;
    // A zero width or height takes the whole input size, and picture B reduces it further; a
    // configured size is never reduced.
    if (w == 0 || h == 0) {
        w = src_w;
        h = src_h;
        if (index == 1)
            reduce_resolution(&w, &h);
    }
    // The capture's buffers hold at most the input picture.
    s->width = std::min(w, src_w) & ~1;
    // Both sides are cut to the input and made even: a configured 1001 wide on a 1920 input gives
    // 1000.
    s->height = std::min(h, src_h) & ~1;
    s->format = stream_mode_es_mode(v.StreamMode);
    s->pixfmt = s->format == 3 || s->format == 5 ? ColorSpace_UYVY : ColorSpace_YUV420PSEMI;
    // Rows are padded to 32 bytes: UYVY uses two bytes a pixel, so 720 wide gives 1440; NV12 luma
    // rows of 1000 give 1024.
    s->lineLength = round_up(s->width * (s->pixfmt == ColorSpace_UYVY ? 2 : 1), 32);
    // Format 3 keeps only bit 4 of Flip; pictures wider than 720 or taller than 576, and format 5,
    // are never flipped.
    if (s->format == 3)
        s->flip = v.Flip & 4;
    else if (s->width > 720 || s->height > 576 || s->format == 5)
        s->flip = 0;
    else
        s->flip = v.Flip;
    s->interlaced = 0;
    s->sourceRate = src_rate;
    // A FrameRate of 0 counts as 1, so the division below never divides by zero.
    s->divisor = std::max<int>(v.FrameRate, 1);
    s->frameRate = src_rate / s->divisor;
    s->profile = v.H264Profile;
    s->level = v.H264Level;
    s->jpegQuality = v.JPEGQuality;
    s->aspect = v.AspectRatio;
    s->gop = v.GOPSize;
    s->rateMode = v.RateMode;
    // The cap is applied while the value is still unsigned, so a huge BitRate becomes 50,000,000
    // and not a negative int.
    s->bitRate = (int)std::min<uint32_t>(v.BitRate, 50000000u);
}

void video_get_parameters(const ParamBlock *p, int index, int src_w, int src_h, int src_rate,
                          VideoSettings *s)
{
    video_read_settings(p, index, src_w, src_h, src_rate, s);
    log_printf("%s: idx=%d %dx%d StreamMode=%d Interlaced=%d\n", index ? "videoB" : "videoA", index,
               s->width, s->height, p->Video[index].StreamMode, s->interlaced);
}

int h264_level_for(int width, int height, int frame_rate_mfps, int bit_rate, int profile,
                   int interlaced)
{
    // Interlaced heights round to whole macroblock pairs. 800x600 progressive gives 50 x 38 = 1900
    // macroblocks; at 30000 mfps that is 57000 a second, and a 2 Mbit/s rate first fits the row
    // with idc 31.
    int64_t mbs = (int64_t)((width + 15) / 16) * (interlaced ? (height + 31) / 32 * 2 : (height + 15) / 16);
    int64_t mbps = mbs * frame_rate_mfps / 1000;
    int64_t kbps = bit_rate / 1000;
    for (const LevelRow &row : kLevels) {
        // For profile 100 the bit limit is a quarter higher: 14000 kbit/s becomes 17500.
        int64_t br = profile == 100 ? (int64_t)row.maxBrKbps * 5 / 4 : row.maxBrKbps;
        if (row.maxMbps >= mbps && row.maxFs >= mbs && br >= kbps)
            return row.idc;
    }
    return 10;
}

int h264_choose_level(int configured, int computed, int interlaced)
{
    int level = configured;
    // In the table, 9 (1b) follows 10 (1.0), so a computed 9 must win over a configured 10
    // although it is the smaller number.
    if (computed > configured || (computed == 9 && configured == 10))
        level = computed;
    // Interlaced coding keeps the level between 21 and 41 whatever was chosen.
    if (interlaced)
        level = std::clamp(level, 21, 41);
    return level;
}

bool video_sample_aspect(int aspect, int width, int height, int *x, int *y)
{
    *x = 1;
    *y = 1;
    if ((aspect != 1 && aspect != 2) || width <= 0 || height <= 0)
        return false;
    // The ratio is display width over height times height over width: 4:3 at 720x576 gives
    // 2304:2160, which reduces to 16:15.
    int64_t a = (aspect == 1 ? 4 : 16) * (int64_t)height;
    int64_t b = (aspect == 1 ? 3 : 9) * (int64_t)width;
    // Trial division by every factor up to the smaller term, which shrinks as common factors are
    // removed.
    for (int64_t f = 2; f <= std::min(a, b); f++) {
        while (a % f == 0 && b % f == 0) {
            a /= f;
            b /= f;
        }
    }
    *x = (int)a;
    *y = (int)b;
    return true;
}

void video_h264_params(const VideoSettings &s, VIDENC1_Params *p, VIDENC1_DynamicParams *d)
{
    *p = VIDENC1_PARAMS_DEFAULT;
    p->encodingPreset = 3;
    p->rateControlPreset = 5;
    p->maxWidth = 800;
    p->maxHeight = 600;
    p->maxFrameRate = 60000;
    p->maxBitRate = 50000000;
    p->dataEndianness = 1;
    p->maxInterFrameInterval = 1;
    p->inputChromaFormat = XDM_YUV_420SP;
    p->reconChromaFormat = XDM_YUV_420SP;
    // profileIdc 66 gets entropyMode 0; any other profile gets 1, and only 100 turns on sequence
    // scaling.
    p->inputContentType = s.interlaced;
    p->profileIdc = s.profile;
    p->entropyMode = s.profile != 66;
    p->seqScalingFlag = s.profile == 100;
    p->encQuality = 3;
    p->sliceMode = 0;
    int computed = h264_level_for(s.width, s.height, s.frameRate, s.bitRate, s.profile, s.interlaced);
    p->levelIdc = h264_choose_level(s.level, computed, s.interlaced);

    *d = VIDENC1_DYNAMICPARAMS_DEFAULT;
    d->inputWidth = s.width;
    d->inputHeight = s.height;
    d->captureWidth = s.lineLength;
    // Frame rates round up to a multiple of 500 mfps and stop at 60000: 29970 becomes 30000.
    d->refFrameRate = d->targetFrameRate = std::min(round_up(s.frameRate, 500), 60000);
    // A bit rate of 0 switches the rate control preset and sets maxBitRate 0, so the clamp below
    // gives the target exactly 100000.
    if (s.bitRate == 0) {
        p->rateControlPreset = 4;
        p->maxBitRate = 0;
    }
    d->targetBitRate = std::clamp(s.bitRate, 100000, std::max(p->maxBitRate, 100000));
    d->intraFrameInterval = d->idrFrameInterval = s.gop;
    d->forceFrame = -1;
    d->qpIntra = d->qpInter = 28;
    d->initQ = -1;
    d->rcAlgo = s.rateMode == 0 ? 6 : s.rateMode == 2 ? 2 : 1;
    // A rate mode outside 0..6 uses the limits of mode 0.
    const int *q = kQpLimits[s.rateMode >= 0 && s.rateMode <= 6 ? s.rateMode : 0];
    d->rcQMax = q[0], d->rcQMin = q[1], d->rcQMaxI = q[2], d->rcQMinI = q[3];
    d->maxDelay = 1000;
    // Computed in 64 bits because 50,000,000 x 110 does not fit an int.
    d->maxBitrateCVBR = (int)((int64_t)d->targetBitRate * 110 / 100);
    d->resetHDVICPeveryFrame = 1;
    d->vuiEnable = 1;
    // Rates of 29970 and 59940 use a 1001 tick: divisor 2 on 29970 gives 30000/1001. Other rates
    // give frameRate/500, so 25000 becomes 50/1.
    if (s.sourceRate == 29970) {
        d->timeScale = 60000 / s.divisor;
        d->numUnitsInTicks = 1001;
    } else if (s.sourceRate == 59940) {
        d->timeScale = 120000 / s.divisor;
        d->numUnitsInTicks = 1001;
    } else {
        d->timeScale = s.frameRate;
        d->numUnitsInTicks = 500;
    }
    d->aspectRatioPresent = video_sample_aspect(s.aspect, s.width, s.height, &d->aspectRatioX,
                                                &d->aspectRatioY);
}

void video_jpeg_params(const VideoSettings &s, IMGENC1_Params *p, IMGENC1_DynamicParams *d)
{
    *p = IMGENC1_PARAMS_DEFAULT;
    p->maxWidth = 800;
    p->maxHeight = 600;
    *d = IMGENC1_DYNAMICPARAMS_DEFAULT;
    d->inputChromaFormat = s.pixfmt == ColorSpace_UYVY ? XDM_YUV_422ILE : XDM_YUV_420SP;
    d->inputWidth = s.width;
    d->inputHeight = s.height;
    d->captureWidth = s.lineLength;
    // Quality is kept within 2..97; flip values 4, 3 and 7 map to the rotations, any other to
    // none.
    d->qValue = std::clamp(s.jpegQuality, 2, 97);
    d->rotation = s.flip == 4 ? 90 : s.flip == 3 ? 180 : s.flip == 7 ? 270 : 0;
}

bool is_keyframe(const uint8_t *data, size_t n, int format)
{
    auto at = [&](size_t i, const uint8_t *pat, size_t len) {
        return i + len <= n && memcmp(data + i, pat, len) == 0;
    };
    if (data == nullptr)
        return false;
    if (format == 2) {
        static const uint8_t sc[4] = {0, 0, 0, 1};
        size_t i = 0;
        // An access unit delimiter (type 9) after a four-byte code takes six bytes: the code, its
        // header and one payload byte. The next unit must start with a four-byte code too.
        if (at(0, sc, 4) && n > 4 && (data[4] & 0x1F) == 9)
            i = 6; // an access unit delimiter first
        if (!at(i, sc, 4) || i + 4 >= n)
            return false;
        int type = data[i + 4] & 0x1F;
        // NAL type 5 is an IDR slice and 7 a sequence parameter set.
        return type == 5 || type == 7;
    }
    if (format == 10 || format == 16) {
        static const uint8_t vos[4] = {0, 0, 1, 0xB0}, vo[4] = {0, 0, 1, 0xB5};
        static const uint8_t vol[4] = {0, 0, 1, 0x00}, vop[4] = {0, 0, 1, 0xB6};
        size_t i = 0;
        // Leading visual object sequence, visual object and VOL headers are skipped by fixed
        // lengths before the VOP code is tested.
        if (at(i, vos, 4))
            i += 5;
        if (at(i, vo, 4))
            i += 6;
        if (at(i, vol, 4))
            i += 28;
        // The top two bits after the VOP code are vop_coding_type, and 0 means an intra picture.
        return at(i, vop, 4) && i + 4 < n && (data[i + 4] >> 6) == 0;
    }
    return true;
}

void video_average_pictures(uint8_t *dst, const uint8_t *const *pics, int count, size_t bytes)
{
    if (count < 2 || count > 4)
        return;
    for (size_t i = 0; i < bytes; i++) {
        unsigned sum = 0;
        for (int k = 0; k < count; k++)
            sum += pics[k][i];
        // Sums reach at most 4 x 255, which fits unsigned. Each byte is read from every picture
        // before dst[i] is written, so dst may be pics[0].
        dst[i] = (uint8_t)(count == 3 ? sum / 3 : sum >> (count == 2 ? 1 : 2));
    }
}

// Credit at the picture captured at ts, in ticks.
static uint32_t keyframe_pacer_credit(const KeyframePacer *k, uint32_t ts)
{
    // At most 180000 ticks of credit, two forced IDRs, are held.
    const uint32_t full = VIDEO_FORCED_IDR_TICKS * VIDEO_FORCED_IDR_BURST;
    if (!k->forcedOnce)
        return full;
    // A capture time before the last forced one adds no credit.
    int32_t since = (int32_t)ts_sub(ts, k->lastForced);
    int64_t credit = (int64_t)k->credit + (since > 0 ? since : 0);
    return credit < full ? (uint32_t)credit : full;
}

bool keyframe_pacer_due(const KeyframePacer *k, uint32_t requests, uint32_t ts)
{
    if (requests == k->served)
        return false;
    // Only requests made since the last IDR count. One second of credit forces the IDR, else the
    // request stays pending.
    return keyframe_pacer_credit(k, ts) >= VIDEO_FORCED_IDR_TICKS;
}

void keyframe_pacer_done(KeyframePacer *k, uint32_t requests, uint32_t ts, bool idr, bool forced)
{
    // Only an IDR moves served, so requests counted after `requests` was read stay pending.
    if (idr)
        k->served = requests;
    if (forced) {
        uint32_t credit = keyframe_pacer_credit(k, ts);
        // Each forced IDR spends one second. The first starts from the full 180000 and leaves
        // 90000, so a second request is due at once. That one leaves 0, and the next is due 90000
        // ticks after it.
        k->credit = credit > VIDEO_FORCED_IDR_TICKS ? credit - VIDEO_FORCED_IDR_TICKS : 0;
        k->lastForced = ts;
        k->forcedOnce = true;
    }
}

int video_follow_settings(const VideoSettings &was, const VideoSettings &now)
{
    // A change of geometry, format or input rate always needs a fresh instance.
    if (now.format != was.format || now.width != was.width || now.height != was.height ||
        now.lineLength != was.lineLength || now.pixfmt != was.pixfmt ||
        now.sourceRate != was.sourceRate)
        return VIDEO_FOLLOW_REBUILD;
    if (now.format == ES_H264) {
        VIDENC1_Params p0, p1;
        VIDENC1_DynamicParams d0, d1;
        video_h264_params(was, &p0, &d0);
        video_h264_params(now, &p1, &d1);
        // The static records are compared whole. A bit rate or frame rate change that moves the
        // computed level, or a switch to or from bit rate 0, also means a rebuild.
        if (memcmp(&p0, &p1, sizeof p0) != 0)
            return VIDEO_FOLLOW_REBUILD;
        return memcmp(&d0, &d1, sizeof d0) != 0 ? VIDEO_FOLLOW_PARAMS : VIDEO_FOLLOW_NONE;
    }
    if (now.format == ES_JPEG) {
        IMGENC1_Params p0, p1;
        IMGENC1_DynamicParams d0, d1;
        video_jpeg_params(was, &p0, &d0);
        video_jpeg_params(now, &p1, &d1);
        // The JPEG static record depends on no setting, so only the dynamic one is compared.
        return memcmp(&d0, &d1, sizeof d0) != 0 ? VIDEO_FOLLOW_PARAMS : VIDEO_FOLLOW_NONE;
    }
    return VIDEO_FOLLOW_NONE; // raw pictures: only their geometry matters
}
