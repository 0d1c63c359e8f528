#pragma once
// A merged series captured from the simulated back, developed and measured against the scene the
// back saw, beside the series' first exposure developed alone (enlarged twice where the merge
// doubles the grid). Shared by the multi-shot tests and the tethered tool.
#include "ConvertedCapture.h"
#include "NeutralDevelopment.h"
#include "UCaptureGenerator.h"
#include "UMultiShotDocument.h"
#include "URawImageFile.h"
#include "URawTiffHeader.h"
#include "USimPictures.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

// A quarter of the gain keeps every channel below its clip: the measure is a linear fit.
constexpr double kSeriesExposure = 0.25;

// With ZR_KEEP_PICTURES=folder, a developed picture as a 16-bit RGB file to look at.
inline void KeepDevelopedPicture(const std::string& name, const sDevelopedPicture& picture)
{
    const char* folder = getenv("ZR_KEEP_PICTURES");
    if (!folder)
        return;
    std::ofstream(std::string(folder) + "/" + name + "-" + std::to_string(picture.fWidth) + "x" +
                      std::to_string(picture.fHeight) + ".rgb",
                  std::ios::binary)
        .write(reinterpret_cast<const char*>(picture.fSamples.data()), std::streamsize(picture.fSamples.size() * 2));
}

// The colour PSNR of value(X, Y, c) against the scene's truth at output pixel (X + fX, Y + fY),
// without a border of 16 pixels. The development scales the samples by the calibration's and the
// document's gains and takes off the black: each channel is measured after the gain and offset
// that fit it best to the truth (least squares), the same for every picture measured.
struct sSeriesTruth {
    int32_t fStride = 0, fX = 0, fY = 0;
    std::vector<uint16_t> fSamples;
    template <typename tValue>
    double Cpsnr(int32_t width, int32_t height, tValue value) const
    {
        double error = 0;
        int64_t count = 0;
        for (int32_t c = 0; c < 3; ++c) {
            double sv = 0, st = 0, svv = 0, svt = 0, stt = 0;
            int64_t n = 0;
            for (int32_t Y = 16; Y < height - 16; ++Y)
                for (int32_t X = 16; X < width - 16; ++X) {
                    const double v = value(X, Y, c);
                    const double t =
                        fSamples[(size_t(Y + fY + kTruthMargin) * size_t(fStride) + size_t(X + fX + kTruthMargin)) * 3 +
                                 size_t(c)];
                    sv += v;
                    st += t;
                    svv += v * v;
                    svt += v * t;
                    stt += t * t;
                    ++n;
                }
            if (n == 0)
                continue;
            const double N = double(n), var = svv - sv * sv / N, cov = svt - sv * st / N;
            const double a = var > 0 ? cov / var : 0, b = (st - a * sv) / N;
            // The residual of the fit: sum (a v + b - t)^2.
            error += stt - 2 * a * svt - 2 * b * st + a * a * svv + 2 * a * b * sv + N * b * b;
            count += n;
        }
        const double mse = count ? std::max(error, 0.0) / double(count) : 0;
        return mse > 0 ? 10 * std::log10(65535.0 * 65535.0 / mse) : 200;
    }
};

// The first exposure of a series as the file road converts it, written as a document of its own.
inline bool WriteShotAlone(const sCaptureResult& shot, const std::string& path)
{
    std::unique_ptr<CRawTiffHeader> converted = ConvertedInMemory(shot.fBytes);
    if (!converted)
        return false;
    CRawImageFile document(CFileSpec(path.c_str()), true, 0);
    document.SetRawTiffHeader(converted.release());
    return document.WriteAllBut(nullptr, false, true, nullptr, 0);
}

// The exposures the back took from picture `from` up to `to` (the end at most), in order: P a preshot, B the dark frame,
// S a series' shot (whose picture numbers go to `shots`), ? anything else.
inline std::string SeriesLetters(const CSimPictures& pictures, size_t from, size_t to, std::vector<size_t>& shots)
{
    const std::vector<sSimPicture> taken = pictures.Taken();
    std::string letters;
    for (size_t n = from; n < std::min(to, taken.size()); ++n) {
        int32_t entry = -1, step = 1;
        double dx = 0, dy = 0;
        const bool shot = pictures.ShotPosition(n, entry, step, dx, dy);
        const bool preshot = shot && !taken[n].fContinued && taken[n].fShotParameter == 0 &&
                             !SimSeriesContinues(taken[n].fShotKind) && letters.find('B') == std::string::npos;
        letters += taken[n].fHostValue == 1024 ? 'B' : preshot ? 'P' : shot ? 'S' : '?';
        if (letters.back() == 'S')
            shots.push_back(n);
    }
    return letters;
}

// The figures of a merged capture: its document developed, and its colour PSNR against the scene
// beside that of the series' first exposure developed alone.
struct sSeriesFigures {
    bool fDeveloped = false;
    int32_t fStep = 1;        // 2 where the merge doubles the grid
    double fMerged = 0;       // dB
    double fFirstAlone = 0;   // dB
    int32_t fDarkEdgeLines = 0;   // DarkEdgeLines of the merged picture
};

// The rows and columns within two sensor pixels of the picture's edges (2 x step lines on each
// side) in which a channel's mean is below a quarter of its mean over the picture: an edge whose
// merge took samples from outside the exposed area (a channel left at the black). The measure
// leaves these lines out (16 pixels), so it does not see them.
inline int32_t DarkEdgeLines(const sDevelopedPicture& picture, int32_t step)
{
    const int32_t W = picture.fWidth, H = picture.fHeight, band = 2 * std::max(step, 1);
    if (W <= 2 * band || H <= 2 * band)
        return 0;
    double whole[3] = {0, 0, 0};
    for (int32_t y = 0; y < H; ++y)
        for (int32_t x = 0; x < W; ++x)
            for (int32_t c = 0; c < 3; ++c)
                whole[c] += picture.At(x, y, c);
    int32_t dark = 0;
    auto line = [&](bool row, int32_t at) {
        const int32_t length = row ? W : H;
        bool isDark = false;
        for (int32_t c = 0; c < 3; ++c) {
            double sum = 0;
            for (int32_t i = 0; i < length; ++i)
                sum += row ? picture.At(i, at, c) : picture.At(at, i, c);
            isDark = isDark || sum / length < 0.25 * whole[c] / (double(W) * H);
        }
        dark += isDark ? 1 : 0;
    };
    for (int32_t i = 0; i < band; ++i) {
        line(true, i);
        line(true, H - 1 - i);
        line(false, i);
        line(false, W - 1 - i);
    }
    return dark;
}

// The merged document at `path` developed at `exposure` against the scene of `seed`, and picture
// `first` of the back (the series' first exposure) written beside it at `alonePath` and developed
// alone. `name` names the pictures kept with ZR_KEEP_PICTURES.
inline sSeriesFigures MeasureSeriesCapture(const std::string& path, const CSimPictures& pictures, size_t first,
                                           uint32_t seed, const std::string& alonePath, const std::string& name,
                                           double exposure = kSeriesExposure)
{
    sSeriesFigures figures;
    const sDevelopedPicture picture = DevelopAtNeutral(path, exposure);
    const sCaptureResult shot = pictures.Capture(first);
    int32_t entry = -1;
    double dx = 0, dy = 0;
    if (!picture.fDeveloped || !pictures.ShotPosition(first, entry, figures.fStep, dx, dy) ||
        !WriteShotAlone(shot, alonePath))
        return figures;
    const sDevelopedPicture alone = DevelopAtNeutral(alonePath, exposure);
    if (!alone.fDeveloped)
        return figures;
    const int32_t t = figures.fStep;
    sSeriesTruth truth;
    truth.fStride = t * shot.fImageWidth + 2 * kTruthMargin;
    truth.fSamples = MultiShotTruth(seed, t * shot.fImageWidth, t * shot.fImageHeight);
    figures.fMerged = truth.Cpsnr(picture.fWidth, picture.fHeight,
                                  [&](int32_t X, int32_t Y, int32_t ch) { return picture.At(X, Y, ch); });
    figures.fFirstAlone = truth.Cpsnr(picture.fWidth, picture.fHeight, [&](int32_t X, int32_t Y, int32_t ch) {
        const int32_t u = X - int32_t(dx), v = Y - int32_t(dy);
        if (t == 1)
            return alone.At(u, v, ch);
        return alone.Enlarged((u - (u & 1)) / 2, (v - (v & 1)) / 2, (u & 1) != 0, (v & 1) != 0, ch);
    });
    figures.fDarkEdgeLines = DarkEdgeLines(picture, t);
    figures.fDeveloped = true;
    KeepDevelopedPicture(name, picture);
    KeepDevelopedPicture(name + "-first-alone", alone);
    return figures;
}
