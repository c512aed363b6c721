// What the display and playback tests look at: RGB pictures read from PNG
// files or from ffmpeg, their PSNR, the frame counter that the synthetic
// source draws into its pictures, and WAV files with the correlation of two
// sound signals after alignment.
#pragma once

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/ts_fixture.h"

struct RgbPicture {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb; // width x height x 3
    bool empty() const { return rgb.empty(); }
    const uint8_t *at(int x, int y) const { return &rgb[((size_t)y * width + x) * 3]; }
};

inline RgbPicture read_png(const std::string &path)
{
    RgbPicture p;
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str()))
        return p;
    img.format = PNG_FORMAT_RGB;
    p.width = (int)img.width;
    p.height = (int)img.height;
    p.rgb.resize(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, p.rgb.data(), 0, nullptr)) {
        png_image_free(&img);
        p = RgbPicture{};
    }
    return p;
}

// What a shell command printed (stdout and stderr).
inline std::string shell(const std::string &cmd)
{
    std::string out;
    ts_run(cmd, &out);
    return out;
}

// Frame `index` (decode order = display order for the files of these
// tests) of a file, decoded by ffmpeg into RGB.
inline RgbPicture ffmpeg_frame(const std::string &file, int index, int width, int height)
{
    RgbPicture p;
    std::string cmd = "ffmpeg -nostdin -v error -i '" + file + "' -vf 'select=eq(n\\," + std::to_string(index) +
                      ")' -vsync 0 -frames:v 1 -f rawvideo -pix_fmt rgb24 - 2>/dev/null";
    FILE *f = popen(cmd.c_str(), "r");
    if (!f)
        return p;
    p.width = width;
    p.height = height;
    p.rgb.resize((size_t)width * height * 3);
    size_t got = fread(p.rgb.data(), 1, p.rgb.size(), f);
    pclose(f);
    if (got != p.rgb.size())
        p = RgbPicture{};
    return p;
}

// PSNR of b against a over the rectangle of a's size placed at (bx, by) in b.
inline double psnr(const RgbPicture &a, const RgbPicture &b, int bx = 0, int by = 0)
{
    if (a.empty() || b.empty() || bx + a.width > b.width || by + a.height > b.height)
        return 0;
    double se = 0;
    for (int y = 0; y < a.height; y++)
        for (int x = 0; x < a.width; x++)
            for (int c = 0; c < 3; c++) {
                double d = (double)a.at(x, y)[c] - b.at(x + bx, y + by)[c];
                se += d * d;
            }
    double mse = se / ((double)a.width * a.height * 3);
    return mse <= 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// The six-digit frame counter the synthetic source draws at (16, 16) in
// cells of 8 pixels (a 3 x 5 font, white on black), through bright(x, y);
// -1 when unreadable.
template <typename Bright> long synth_counter_with(Bright bright)
{
    static const uint8_t kDigits[10][5] = {
        {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
        {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7},
    };
    long value = 0;
    for (int i = 0; i < 6; i++) {
        uint8_t rows[5] = {};
        for (int r = 0; r < 5; r++)
            for (int col = 0; col < 3; col++)
                if (bright(16 + 32 * i + col * 8 + 4, 16 + r * 8 + 4))
                    rows[r] |= (uint8_t)(4 >> col);
        int digit = -1;
        for (int d = 0; d < 10 && digit < 0; d++)
            if (std::equal(rows, rows + 5, kDigits[d]))
                digit = d;
        if (digit < 0)
            return -1;
        value = value * 10 + digit;
    }
    return value;
}

inline long synth_counter(const RgbPicture &p, int ox = 0, int oy = 0)
{
    if (p.width < ox + 16 + 6 * 32 || p.height < oy + 16 + 40)
        return -1;
    return synth_counter_with([&](int x, int y) { return p.at(ox + x, oy + y)[1] > 128; });
}

// Interleaved 16-bit samples of a WAV (or raw s16le) file.
inline std::vector<int16_t> read_s16(const std::string &path, size_t skip_bytes)
{
    std::vector<int16_t> s;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return s;
    fseek(f, (long)skip_bytes, SEEK_SET);
    int16_t buf[8192];
    size_t n;
    while ((n = fread(buf, 2, 8192, f)) > 0)
        s.insert(s.end(), buf, buf + n);
    fclose(f);
    return s;
}

// Pearson correlation of a[ao..ao+n) and b[bo..bo+n) (one channel of
// interleaved stereo when step is 2).
inline double correlation(const std::vector<int16_t> &a, size_t ao, const std::vector<int16_t> &b, size_t bo,
                          size_t n, size_t step = 2)
{
    double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    size_t k = 0;
    for (size_t i = 0; i < n; i += step, k++) {
        double x = a[ao + i], y = b[bo + i];
        sa += x, sb += y, saa += x * x, sbb += y * y, sab += x * y;
    }
    if (k == 0)
        return 0;
    double cov = sab - sa * sb / k, va = saa - sa * sa / k, vb = sbb - sb * sb / k;
    return va > 0 && vb > 0 ? cov / std::sqrt(va * vb) : 0;
}

// Where `ref` (a stretch of the reference, interleaved stereo at 48 kHz)
// lies in `played`: the offset (in samples, even) with the best correlation,
// found coarse on the left channel decimated by 8, then fine.  With hint >= 0
// the place the hint names is tried first and taken when the stretch lies
// there; else only offsets within `radius` samples of it are tried, and the
// best of those is taken.  A sound that repeats itself (the capture's test
// sound) matches nearly as well at other places, so the hint must win when
// it holds.  -1 when none.
inline long align(const std::vector<int16_t> &played, const std::vector<int16_t> &ref, long hint = -1,
                  long radius = 0)
{
    const size_t f = 8;
    auto fine_near = [&](long at, double *c_out) {
        long fine = -1;
        double best_c = -2;
        for (long o = at - 4 * (long)f; o <= at + 4 * (long)f; o += 2) {
            if (o < 0 || (size_t)o + ref.size() > played.size())
                continue;
            double c = correlation(played, (size_t)o, ref, 0, ref.size());
            if (c > best_c) {
                best_c = c;
                fine = o;
            }
        }
        *c_out = best_c;
        return fine;
    };
    if (hint >= 0) {
        double c = -2;
        long at = fine_near(hint & ~1L, &c);
        if (at >= 0 && c > 0.999)
            return at;
    }
    auto decimate = [&](const std::vector<int16_t> &s) {
        std::vector<int16_t> d(s.size() / (2 * f));
        for (size_t i = 0; i < d.size(); i++) {
            int sum = 0;
            for (size_t j = 0; j < f; j++)
                sum += s[(i * f + j) * 2];
            d[i] = (int16_t)(sum / (int)f);
        }
        return d;
    };
    if (ref.size() < 2 * f * 64 || played.size() < ref.size())
        return -1;
    std::vector<int16_t> pd = decimate(played), rd = decimate(ref);
    long lo = 0, hi = (long)(pd.size() - rd.size());
    if (hint >= 0) {
        lo = std::max(0L, (hint - radius) / (long)(2 * f));
        hi = std::min(hi, (hint + radius) / (long)(2 * f));
    }
    long best = -1;
    double best_c = -2;
    for (long o = lo; o <= hi; o++) {
        double c = correlation(pd, (size_t)o, rd, 0, rd.size(), 1);
        if (c > best_c) {
            best_c = c;
            best = o;
        }
    }
    if (best < 0)
        return -1;
    double c = -2;
    return fine_near(best * (long)(2 * f), &c);
}
