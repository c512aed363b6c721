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

inline std::string shell(const std::string &cmd)
{
    std::string out;
    FILE *f = popen((cmd + " 2>&1").c_str(), "r");
    char buf[4096];
    size_t n;
    while (f && (n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    if (f)
        pclose(f);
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
// cells of 8 pixels (a 3 x 5 font, white on black); -1 when unreadable.
inline long synth_counter(const RgbPicture &p, int ox = 0, int oy = 0)
{
    static const uint8_t kDigits[10][5] = {
        {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
        {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7},
    };
    if (p.width < ox + 16 + 6 * 32 || p.height < oy + 16 + 40)
        return -1;
    long value = 0;
    for (int i = 0; i < 6; i++) {
        uint8_t rows[5] = {};
        for (int r = 0; r < 5; r++)
            for (int col = 0; col < 3; col++) {
                const uint8_t *px = p.at(ox + 16 + 32 * i + col * 8 + 4, oy + 16 + r * 8 + 4);
                if (px[1] > 128)
                    rows[r] |= (uint8_t)(4 >> col);
            }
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

// Where `ref` (a stretch of the reference) lies in `played`: the offset (in
// samples of interleaved stereo, even) with the best correlation, found
// coarse (on 10 ms energy envelopes) then fine.  -1 when played is too short.
inline long align(const std::vector<int16_t> &played, const std::vector<int16_t> &ref)
{
    const size_t block = 960; // 10 ms of stereo at 48 kHz
    if (ref.size() < 50 * block || played.size() < ref.size())
        return -1;
    auto envelope = [&](const std::vector<int16_t> &s) {
        std::vector<int16_t> e(s.size() / block);
        for (size_t i = 0; i < e.size(); i++) {
            double sum = 0;
            for (size_t j = 0; j < block; j++)
                sum += std::abs((int)s[i * block + j]);
            e[i] = (int16_t)std::min(32767.0, sum / block);
        }
        return e;
    };
    std::vector<int16_t> pe = envelope(played), re = envelope(ref);
    long best = -1;
    double best_c = -2;
    for (size_t o = 0; o + re.size() <= pe.size(); o++) {
        double c = correlation(pe, o, re, 0, re.size(), 1);
        if (c > best_c) {
            best_c = c;
            best = (long)o;
        }
    }
    if (best < 0)
        return -1;
    long lo = std::max(0L, (best - 2) * (long)block), hi = (best + 2) * (long)block;
    long fine = -1;
    best_c = -2;
    size_t n = std::min(ref.size(), (size_t)48000 * 2);
    for (long o = lo; o <= hi && (size_t)o + n <= played.size(); o += 2) {
        double c = correlation(played, (size_t)o, ref, 0, n);
        if (c > best_c) {
            best_c = c;
            fine = o;
        }
    }
    return fine;
}
