#pragma once
// A developed picture of the generator's scene judged against the scene itself: decoding JPEG
// files with djpeg and DNG files with LibRaw's renderer, where each pixel lies in the scene, the
// grey's neutrality, thin lines through the frame, the grey patches' levels and the chart's colour
// differences; and the VXF's mosaic within its active area, which a DNG of it holds.
#include "CardFolders.h"
#include "ConvertedCapture.h"
#include "ExternalProgram.h"
#include "PictureChecks.h"
#include "UCaptureGenerator.h"
#include "UGeometry.h"
#include "URawImageFile.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

// The tools' environment for a run of their own below `folder`: its home, data, settings and
// temporary files there, in UTC.
std::string PrivateToolEnvironment(const std::string& folder)
{
    return "env HOME='" + folder + "/home' XDG_DATA_HOME='" + folder + "/data' XDG_CONFIG_HOME='" + folder +
           "/config' TMPDIR='" + folder + "' TZ=UTC ";
}

// An 8-bit RGB image decoded by djpeg, with what djpeg said on its error output.
struct sPixels {
    int32_t fWidth = 0, fHeight = 0;
    std::vector<uint8_t> fRgb;
    std::string fMessages;
    int fStatus = -1;
};

// The 8-bit RGB picture a program writes as a PPM file when run with `command` (its "%s" the
// file's path).
sPixels DecodeWith(const std::string& command, const std::string& scratch)
{
    sPixels image;
    const std::string ppm = scratch + "/decoded.ppm";
    std::string line = command;
    line.replace(line.find("%s"), 2, "'" + ppm + "'");
    const sCommandResult run = RunCommand(line);
    image.fStatus = run.fStatus;
    image.fMessages = run.fOutput;
    const std::vector<uint8_t> bytes = ReadAll(ppm);
    std::filesystem::remove(ppm);
    // "P6 <w> <h> 255\n" and the samples.
    size_t at = 0;
    std::vector<int32_t> fields;
    while (fields.size() < 4 && at < bytes.size()) {
        while (at < bytes.size() && std::isspace(bytes[at]))
            ++at;
        std::string field;
        while (at < bytes.size() && !std::isspace(bytes[at]))
            field += char(bytes[at++]);
        fields.push_back(fields.empty() ? (field == "P6" ? 6 : 0) : std::atoi(field.c_str()));
    }
    if (fields.size() == 4 && fields[0] == 6 && fields[3] == 255 && at < bytes.size()) {
        image.fWidth = fields[1];
        image.fHeight = fields[2];
        image.fRgb.assign(bytes.begin() + long(at) + 1, bytes.end());
        if (image.fRgb.size() != size_t(image.fWidth) * image.fHeight * 3)
            image.fRgb.clear();
    }
    return image;
}

sPixels DecodeJpeg(const std::string& path, const std::string& scratch)
{
    return DecodeWith("djpeg -pnm -outfile %s '" + path + "'", scratch);
}

// LibRaw's rendering of a DNG with its own as-shot neutral and colour matrix, into sRGB.
[[maybe_unused]] sPixels RenderWithLibRaw(const std::string& path, const std::string& scratch)
{
    return DecodeWith("dcraw_emu -w -o 1 -Z %s '" + path + "'", scratch);
}

// Peak signal to noise of two RGB images of one size, in dB (999 when equal), over the pixels
// `where` marks (every pixel when it is empty).
[[maybe_unused]] double Psnr(const std::vector<double>& a, const std::vector<double>& b, const std::vector<bool>& where = {})
{
    if (a.size() != b.size() || a.empty() || (!where.empty() && where.size() * 3 != a.size()))
        return 0;
    double sum = 0;
    size_t count = 0;
    for (size_t i = 0; i < a.size(); ++i)
        if (where.empty() || where[i / 3]) {
            sum += (a[i] - b[i]) * (a[i] - b[i]);
            ++count;
        }
    return count == 0 ? 0 : sum == 0 ? 999 : 10 * std::log10(255.0 * 255.0 * double(count) / sum);
}

// The generator's scene seen in an upright picture of the whole sensor, pixel by pixel: which
// part of the scene each pixel shows, from the sensor fractions of its centre turned back by
// the capture's rotation.
class CSceneMap {
public:
    static constexpr int32_t kPatches = 6;      // levels 800, 2500, 5000, 7500, 10000, 13000

    CSceneMap(const sCaptureParameters& p, int32_t width, int32_t height) : fWidth(width), fHeight(height)
    {
        const sGeneratorSensor sensor = GeneratorSensorForType(p.fSensorType);
        fRotation = p.fRotation >= 0 ? p.fRotation : sensor.fRotation;
        const int32_t w = p.fWidth > 0 ? p.fWidth : sensor.fWidth, h = p.fHeight > 0 ? p.fHeight : sensor.fHeight;
        fAspect = double(h) / w;
    }

    // The sensor fractions of the centre of upright pixel (x, y).
    void SensorFractions(int32_t x, int32_t y, double& fx, double& fy) const
    {
        const double u = (x + 0.5) / fWidth, v = (y + 0.5) / fHeight;
        switch (fRotation) {
        case 90: fx = v, fy = 1 - u; break;         // the picture turned clockwise
        case 180: fx = 1 - u, fy = 1 - v; break;
        case 270: fx = 1 - v, fy = u; break;
        default: fx = u, fy = v; break;
        }
    }

    // 1 to 6 for a flat grey patch, 0 for the smooth gradient, 100 + i for patch i of the colour
    // chart, -1 for the bars, the disc and the saturating patch.
    int32_t Part(int32_t x, int32_t y) const
    {
        double fx, fy;
        SensorFractions(x, y, fx, fy);
        if (const int32_t chart = GeneratorChartPatchAt(fx, fy); chart >= 0)
            return 100 + chart;
        const double dx = fx - 0.72, dy = (fy - 0.72) * fAspect;
        if ((fx >= 0.55 && fx < 0.9 && fy < 0.4) || dx * dx + dy * dy < 0.01 ||
            (fx >= 0.20 && fx < 0.24 && fy >= 0.15 && fy < 0.19))
            return -1;
        if (fx < 0.45 && fy >= 0.6)
            return 1 + std::min(1, int32_t((fy - 0.6) / 0.2)) * 3 + std::min(2, int32_t(fx / 0.15));
        return 0;
    }

    // Whether the pixel lies well inside patch 1 to 6: 3 % of the sensor's sides away from the
    // patch's edges, which leaves room for the default crop and the resampling.
    bool InsidePatch(int32_t x, int32_t y, int32_t patch) const
    {
        double fx, fy;
        SensorFractions(x, y, fx, fy);
        const int32_t column = (patch - 1) % 3, row = (patch - 1) / 3;
        constexpr double kMargin = 0.03;
        return fx >= 0.15 * column + kMargin && fx < 0.15 * (column + 1) - kMargin &&
               fy >= 0.6 + 0.2 * row + kMargin && fy < 0.8 + 0.2 * row - kMargin;
    }

    // Whether the pixel lies well inside chart patch i, 2.5 % of the sensor's sides from its edges.
    bool InsideChartPatch(int32_t x, int32_t y, int32_t i) const
    {
        double fx, fy;
        SensorFractions(x, y, fx, fy);
        constexpr double kMargin = 0.025;
        const double left = kGeneratorChartLeft + kGeneratorChartSide * (i % kGeneratorChartColumns);
        const double top = kGeneratorChartTop + kGeneratorChartSide * (i / kGeneratorChartColumns);
        return fx >= left + kMargin && fx < left + kGeneratorChartSide - kMargin && fy >= top + kMargin &&
               fy < top + kGeneratorChartSide - kMargin;
    }

    // The smooth parts: pixels of the gradient or a patch whose neighbours up to `margin` pixels
    // away all show the same part.
    std::vector<bool> Smooth(int32_t margin) const
    {
        std::vector<int32_t> parts(size_t(fWidth) * fHeight);
        for (int32_t y = 0; y < fHeight; ++y)
            for (int32_t x = 0; x < fWidth; ++x)
                parts[size_t(y) * fWidth + x] = Part(x, y);
        std::vector<bool> smooth(parts.size(), false);
        for (int32_t y = margin; y < fHeight - margin; ++y)
            for (int32_t x = margin; x < fWidth - margin; ++x) {
                const int32_t part = parts[size_t(y) * fWidth + x];
                bool same = part >= 0;
                for (int32_t dy = -margin; same && dy <= margin; ++dy)
                    for (int32_t dx = -margin; same && dx <= margin; ++dx)
                        same = parts[size_t(y + dy) * fWidth + x + dx] == part;
                smooth[size_t(y) * fWidth + x] = same;
            }
        return smooth;
    }

private:
    int32_t fWidth, fHeight, fRotation = 0;
    double fAspect = 1;
};

// The mean green of each patch's interior in an upright RGB picture, and whether the patch is
// saturated there (its mean within 3 levels of white); the count of pixels of the smallest.
struct sPatchLevels {
    double fMean[CSceneMap::kPatches] = {};
    bool fSaturated[CSceneMap::kPatches] = {};
    int32_t fFewest = 0;
};

sPatchLevels PatchLevels(const sPixels& image, const sCaptureParameters& p)
{
    sPatchLevels levels;
    const CSceneMap map(p, image.fWidth, image.fHeight);
    levels.fFewest = INT32_MAX;
    for (int32_t patch = 1; patch <= CSceneMap::kPatches; ++patch) {
        double sum = 0;
        int32_t count = 0;
        for (int32_t y = 0; y < image.fHeight; ++y)
            for (int32_t x = 0; x < image.fWidth; ++x)
                if (map.InsidePatch(x, y, patch)) {
                    sum += image.fRgb[(size_t(y) * image.fWidth + x) * 3 + 1];
                    ++count;
                }
        levels.fMean[patch - 1] = count ? sum / count : 0;
        levels.fSaturated[patch - 1] = count && sum / count >= 252;
        levels.fFewest = std::min(levels.fFewest, count);
    }
    return levels;
}

[[maybe_unused]] std::vector<double> AsDoubles(const sPixels& image)
{
    return std::vector<double>(image.fRgb.begin(), image.fRgb.end());
}
// The first value of a tag named `name` in any group.
[[maybe_unused]] std::string AnyGroup(const std::map<std::string, std::string>& tags, const std::string& name)
{
    for (const auto& [key, value] : tags)
        if (key.size() > name.size() && key.compare(key.size() - name.size() - 1, std::string::npos, ":" + name) == 0)
            return value;
    return {};
}

// Whether exiftool's validation names an error (its minor warnings may quote the word).
bool HasValidationError(const std::string& output)
{
    return output.starts_with("Error") || output.find("\nError") != std::string::npos ||
           output.find(" Errors") != std::string::npos;
}

// The VXF's mosaic within its active area, the first `rows` rows of it.
std::vector<uint16_t> ActiveMosaic(const std::string& vxf, int32_t& width, int32_t& height)
{
    const std::vector<uint16_t> all = RawSamplesOf(vxf);
    CRawImageFile document(CFileSpec(vxf.c_str(), CFileSpec::kAccessReadOnly), false, 0);
    CRawImageFile::CTempOpen open(&document, true);
    CXPoint size;
    CXRect box;
    if (open.Failed() || !document.GetRawSize(size) || !document.GetBoundingBox(box) ||
        all.size() != size_t(size.fX) * size.fY)
        return {};
    width = box.GetWidth();
    height = box.GetHeight();
    std::vector<uint16_t> active;
    for (int32_t y = box.fTop; y < box.fBottom; ++y)
        active.insert(active.end(), all.begin() + long(y) * size.fX + box.fLeft, all.begin() + long(y) * size.fX + box.fRight);
    return active;
}
// What a picture of the generator's scene shows against the scene: the neutrality of its grey
// parts (the gradient and the grey patches), the thin lines along the whole frame, the grey
// patches' green levels, and each chart patch's colour difference to its known colour.
struct sPictureTruth {
    PictureChecks::sNeutrality fNeutral;
    std::vector<int32_t> fColumnLines, fRowLines;
    sPatchLevels fGrey;
    bool fGreyRises = true;
    std::vector<double> fDeltaE;            // one per chart patch
    double fMeanDeltaE = 0, fWorstDeltaE = 0;
};

// The chart's known colours come from its reflectances, lit by the chart's light and shown
// through the picture's own tone scale (read from its grey patches), so that the colours are
// judged and not the choice of tone curve.
[[maybe_unused]] sPictureTruth JudgePicture(const sPixels& image, const sCaptureParameters& p)
{
    sPictureTruth truth;
    if (image.fRgb.empty())
        return truth;
    const PictureChecks::sRgbPicture picture{image.fWidth, image.fHeight, image.fRgb};
    const CSceneMap map(p, image.fWidth, image.fHeight);
    truth.fNeutral = PictureChecks::Neutrality(picture, [&](int32_t x, int32_t y) {
        const int32_t part = map.Part(x, y);
        return part >= 0 && part <= CSceneMap::kPatches;
    });
    truth.fColumnLines = PictureChecks::Lines(picture, true);
    truth.fRowLines = PictureChecks::Lines(picture, false);
    truth.fGrey = PatchLevels(image, p);
    static constexpr double kGreyLights[CSceneMap::kPatches] = {800, 2500, 5000, 7500, 10000, 13000};
    std::vector<double> lights, levels;
    for (int32_t i = 0; i < CSceneMap::kPatches; ++i) {
        if (i > 0 && !truth.fGrey.fSaturated[i] && truth.fGrey.fMean[i] <= truth.fGrey.fMean[i - 1] + 1.0)
            truth.fGreyRises = false;
        if (!truth.fGrey.fSaturated[i]) {
            lights.push_back(kGreyLights[i]);
            levels.push_back(truth.fGrey.fMean[i]);
        }
    }
    const PictureChecks::CToneScale tone(lights, levels);
    for (int32_t i = 0; i < kGeneratorChartPatches; ++i) {
        double sum[3] = {};
        int32_t count = 0;
        for (int32_t y = 0; y < image.fHeight; ++y)
            for (int32_t x = 0; x < image.fWidth; ++x)
                if (map.InsideChartPatch(x, y, i)) {
                    for (int32_t c = 0; c < 3; ++c)
                        sum[c] += image.fRgb[(size_t(y) * image.fWidth + x) * 3 + c];
                    ++count;
                }
        double seen[3], known[3];
        for (int32_t c = 0; c < 3; ++c) {
            seen[c] = count ? sum[c] / count : 0;
            known[c] = tone.Level(GeneratorChartPatch(i).fReflectance[c] * kGeneratorChartLight);
        }
        truth.fDeltaE.push_back(PictureChecks::DeltaE2000(PictureChecks::SrgbToLab(known), PictureChecks::SrgbToLab(seen)));
    }
    for (const double e : truth.fDeltaE) {
        truth.fMeanDeltaE += e / double(truth.fDeltaE.size());
        truth.fWorstDeltaE = std::max(truth.fWorstDeltaE, e);
    }
    return truth;
}

[[maybe_unused]] std::string LineList(const std::vector<int32_t>& lines)
{
    std::string text;
    for (const int32_t at : lines)
        text += " " + std::to_string(at);
    return text.empty() ? " none" : text;
}

}   // namespace
