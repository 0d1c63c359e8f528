#include "UCaptureGenerator.h"

#include "UBackFastPreview.h"
#include "UCalibrationBlockWriter.h"
#include "UColorChartTables.h"
#include "UColorTempConversion.h"
#include "UDustPoint.h"
#include "UImageCorrection.h"
#include "UImageDescription.h"
#include "UImageSetting.h"
#include "UKeyCoderMac.h"
#include "UMetaCollection.h"
#include "MemoryFileStream.h"
#include "URawCaptureInfo.h"
#include "URawImageFile.h"
#include "USetupHandler.h"
#include "UStreamFactory.h"
#include "ULensCodes.h"
#include "ULosslessJpegWriter.h"
#include "UResultCodes.h"
#include "UStream.h"
#include "UXMLLut.h"
#include "UXdgFolders.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr int32_t kPedestal = 256;          // black level of every sample
constexpr int32_t kWhiteLevel = 16383;      // 14-bit sensors
constexpr int32_t kDarkRowsInBlock = 8;
constexpr int32_t kTopDarkRows = 8;
constexpr int32_t kOverscan = 16;
constexpr int32_t kCmosStride = 8448;       // readout row of the whole-frame CMOS sensor
constexpr int32_t kCmosDarkRows = 96;       // its masked rows above the image, where its black is measured
constexpr int32_t kDefaultPreviewSide = 384;

// Sensor sizes and rotations by type, index 0 for every type outside 1..15.
constexpr sGeneratorSensor kSensors[] = {
    {3120, 2060, 0},
    {3120, 6304, 0}, {3120, 6304, 0}, {4090, 4090, 0}, {4090, 4090, 90}, {3120, 2060, 0}, {4090, 5450, 90},
    {3884, 2592, 0}, {6542, 4916, 0}, {7262, 5456, 0}, {3120, 2060, 0}, {8282, 6240, 0}, {9044, 6732, 0},
    {7410, 5586, 0}, {9044, 6732, 0}, {8374, 6304, 0},
};

// Samples per pixel of the raw data format codes 0..12; 0 for the codes the generator does not write.
constexpr int32_t kSamplesPerPixel[] = {0, 1, 0, 1, 3, 3, 0, 6, 6, 4, 4, 16, 16};

class CRandom {
public:
    explicit CRandom(uint64_t seed) : fState(seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull) {}
    uint64_t Next()
    {
        uint64_t z = (fState += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    int32_t Between(int32_t low, int32_t high) { return low + int32_t(Next() % uint64_t(high - low + 1)); }

private:
    uint64_t fState;
};

constexpr sGeneratorChartPatch kChart[kGeneratorChartPatches] = {
    {"dark skin", {0.1714, 0.0844, 0.0578}},     {"light skin", {0.5395, 0.3050, 0.2232}},
    {"blue sky", {0.1221, 0.1946, 0.3372}},      {"foliage", {0.0953, 0.1500, 0.0561}},
    {"blue flower", {0.2346, 0.2159, 0.4397}},   {"bluish green", {0.1356, 0.5089, 0.4020}},
    {"orange", {0.6724, 0.2086, 0.0252}},        {"purplish blue", {0.0802, 0.1046, 0.3813}},
    {"moderate red", {0.5333, 0.1022, 0.1248}},  {"purple", {0.1119, 0.0452, 0.1500}},
    {"yellow green", {0.3372, 0.5029, 0.0513}},  {"orange yellow", {0.7454, 0.3663, 0.0273}},
};

// Linear sRGB (D65 white) to XYZ adapted to D50 by the Bradford transform.
constexpr double kSrgbToXyzD50[9] = {0.4360747, 0.3850649, 0.1430804, 0.2225045, 0.7168786,
                                     0.0606169, 0.0139322, 0.0971045, 0.7141733};

void Multiply(const double m[9], const double v[3], double out[3])
{
    for (int32_t r = 0; r < 3; ++r)
        out[r] = m[3 * r] * v[0] + m[3 * r + 1] * v[1] + m[3 * r + 2] * v[2];
}

// The IR filter the generated captures record.
constexpr int32_t kIrFilter = 1;

bool IsLossless(int32_t code) { return code == 3 || code == 8 || code == 10 || code == 12; }
bool IsMosaic(int32_t code) { return code != 4 && code != 5; }

// The light on the sensor, before the colour filter, the black level and the noise: two grey
// gradients, a band of vertical grey bars (edges), six flat grey patches, a bright disc, a patch
// that saturates every channel, and a chart of coloured patches.
class CScene {
public:
    CScene(int32_t width, int32_t height, const sCameraColour& camera, const sCaptureParameters& p)
        : fWidth(width), fHeight(height), fFlat(p.fFlatScene), fFallOff(p.fFallOff), fChartScene(p.fChartScene),
          fPicture(p.fPicture), fCamera(camera),
          fKind(p.fScene), fDustBegin(p.fDust.data()), fDustEnd(p.fDust.data() + p.fDust.size())
    {
        if (p.fDarkInside) {
            fDarkLeft = int32_t(std::lround(p.fDarkBorder * width));
            fDarkTop = int32_t(std::lround(p.fDarkBorder * height));
        }
        if (fKind == eGeneratorScene::kFlat && fFlat <= 0)
            fFlat = 150;
        for (int32_t c = 0; c < 3; ++c) {
            fCastLeft[c] = p.fCastLeft[c];
            fCastRight[c] = p.fCastRight[c];
        }
        for (int32_t c = 0; c < 3; ++c)
            fGrey[c] = camera.fNeutral[c];
        for (int32_t i = 0; i < kGeneratorChartPatches; ++i) {
            const sGeneratorChartPatch& patch = GeneratorChartPatch(i);
            double response[3];
            camera.Response(patch.fReflectance, response);
            for (int32_t c = 0; c < 3; ++c)
                fChart[i][c] = response[c];
        }
    }

    // The grey light of the scene, in sensor levels above the black level of a channel that
    // takes white light whole.
    int32_t Light(int32_t x, int32_t y) const
    {
        if (fKind == eGeneratorScene::kDarkFlat)
            return 0;
        if (fFlat > 0)
            return fFlat;
        const double fx = double(x) / fWidth, fy = double(y) / fHeight;
        if (fKind == eGeneratorScene::kTextured) {
            // Diagonal bars 128 sites wide whose edges cross the middle of the frame, a fine
            // ripple on them, and a gradient.
            const int32_t ripple = ((x / 3 + y / 5) % 7) * 12;
            return (((x + y) / 128) & 1 ? 1400 : 60) + ripple + int32_t(300 * fy);
        }
        if (fKind == eGeneratorScene::kSaturatedBlobs) {
            // Three blobs on the middle column, brighter than the white level.
            for (const double cy : {0.2, 0.5, 0.8}) {
                const double dx = (fx - 0.5) * fWidth / fHeight, dy = fy - cy;
                if (dx * dx + dy * dy < 0.006)
                    return 65000;
            }
            return 1500 + int32_t(3000 * fy);
        }
        if (fKind == eGeneratorScene::kBloomingRow && y == 0)
            return 65000;
        if (fx >= 0.20 && fx < 0.24 && fy >= 0.15 && fy < 0.19)
            return 40000;
        const double dx = fx - 0.72, dy = (fy - 0.72) * fHeight / fWidth;
        if (dx * dx + dy * dy < 0.01)
            return 12000;
        if (fx >= 0.55 && fx < 0.9 && fy < 0.4)
            return (int32_t(fx * 60) & 1) ? 9000 : 1500;
        if (fx < 0.45 && fy >= 0.6) {
            static constexpr int32_t kPatches[6] = {800, 2500, 5000, 7500, 10000, 13000};
            return kPatches[std::min(1, int32_t((fy - 0.6) / 0.2)) * 3 + std::min(2, int32_t(fx / 0.15))];
        }
        return 400 + int32_t(5000 * fx) + int32_t(2500 * fy);
    }

    // What colour site `channel` (red, green, green, blue) receives at (x, y): grey light through
    // the filter, which gives grey the camera's neutral, or a chart patch's own response.
    int32_t Signal(int32_t x, int32_t y, int32_t channel) const
    {
        if (fDarkLeft >= 0 && x >= fDarkLeft && x < fWidth - fDarkLeft && y >= fDarkTop && y < fHeight - fDarkTop)
            return 0;
        const int32_t c = channel == 3 ? 2 : channel == 2 ? 1 : channel;
        if (fChartScene.fEnabled) {
            double rgb[3];
            GeneratorChartSignal(fChartScene, (x + 0.5) / fWidth, (y + 0.5) / fHeight, double(fWidth) / fHeight, rgb);
            return int32_t(std::lround(rgb[c] * Dust(x, y)));
        }
        if (fPicture.fWidth > 0 && fPicture.fHeight > 0 &&
            fPicture.fReflectance.size() == size_t(fPicture.fWidth) * fPicture.fHeight * 3) {
            double reflectance[3], camera[3];
            PictureReflectance((x + 0.5) / fWidth, (y + 0.5) / fHeight, reflectance);
            fCamera.Response(reflectance, camera);
            return int32_t(std::lround(fPicture.fLight * camera[c] * Field(x, y, c) * Dust(x, y)));
        }
        const double field = Field(x, y, c);
        const int32_t patch = fFlat > 0 || (fKind != eGeneratorScene::kBusy && fKind != eGeneratorScene::kBloomingRow)
                                  ? -1
                                  : GeneratorChartPatchAt(double(x) / fWidth, double(y) / fHeight);
        const double dust = Dust(x, y);
        if (patch >= 0)
            return int32_t(std::lround(kGeneratorChartLight * fChart[patch][c] * field * dust));
        return int32_t(std::lround(Light(x, y) * fGrey[c] * field * dust));
    }

    // What the dust on the sensor lets through at (x, y). Asked for every sample: the disks are
    // walked as a plain array, which an unoptimised build does not turn into calls per disk.
    double Dust(int32_t x, int32_t y) const
    {
        double transmission = 1;
        for (const sGeneratorDust* disk = fDustBegin; disk != fDustEnd; ++disk)
            transmission *= disk->Transmission(x, y);
        return transmission;
    }

private:
    // The picture's reflectance at frame fractions (fx, fy), bilinear between its pixel centres.
    void PictureReflectance(double fx, double fy, double rgb[3]) const
    {
        const int32_t w = fPicture.fWidth, h = fPicture.fHeight;
        const double u = std::clamp(fx * w - 0.5, 0.0, w - 1.0), v = std::clamp(fy * h - 0.5, 0.0, h - 1.0);
        const int32_t u0 = std::min(int32_t(u), w - 1), v0 = std::min(int32_t(v), h - 1);
        const int32_t u1 = std::min(u0 + 1, w - 1), v1 = std::min(v0 + 1, h - 1);
        const double a = u - u0, b = v - v0;
        const auto at = [&](int32_t px, int32_t py, int32_t c) {
            return double(fPicture.fReflectance[(size_t(py) * w + px) * 3 + c]);
        };
        for (int32_t c = 0; c < 3; ++c)
            rgb[c] = (1 - b) * ((1 - a) * at(u0, v0, c) + a * at(u1, v0, c)) +
                     b * ((1 - a) * at(u0, v1, c) + a * at(u1, v1, c));
    }

    // The illumination's gain for colour c at (x, y): fall-off from the centre times the cast.
    double Field(int32_t x, int32_t y, int32_t c) const
    {
        const double fx = fWidth > 1 ? double(x) / (fWidth - 1) : 0.5, fy = fHeight > 1 ? double(y) / (fHeight - 1) : 0.5;
        const double dx = 2 * fx - 1, dy = 2 * fy - 1;
        const double fallOff = 1 - fFallOff * (dx * dx + dy * dy) / 2;
        return fallOff * (fCastLeft[c] + (fCastRight[c] - fCastLeft[c]) * fx);
    }

    int32_t fWidth, fHeight;
    int32_t fDarkLeft = -1, fDarkTop = -1;   // the dark inner area's border; -1: none
    int32_t fFlat = 0;
    double fFallOff = 0;
    double fCastLeft[3] = {1, 1, 1};
    double fCastRight[3] = {1, 1, 1};
    const sGeneratorChartScene& fChartScene;
    const sGeneratorPictureScene& fPicture;
    sCameraColour fCamera;
    eGeneratorScene fKind = eGeneratorScene::kBusy;
    const sGeneratorDust* fDustBegin;   // the capture's dust disks
    const sGeneratorDust* fDustEnd;
    double fGrey[3] = {1, 1, 1};
    double fChart[kGeneratorChartPatches][3] = {};
};

uint16_t Clip(int32_t value) { return uint16_t(std::clamp(value, 0, kWhiteLevel)); }

// A four-output back's sample of a level above black (sensor levels): half the level, rounded
// down, as a signed value; at the white level the back stores a clipped code (0x8002 or 0x8004,
// alternating by site).
uint16_t FourOutputSample(int32_t level, int32_t x, int32_t y)
{
    if (level >= kWhiteLevel - kPedestal)
        return ((x + y) & 1) ? 0x8004 : 0x8002;
    return uint16_t(int16_t(std::clamp(level >> 1, -16384, 32767)));
}

// The sensor's warm sites (about one in a thousand), which its black frame shows too, by this
// much in the internal form.
constexpr int32_t kFourOutputWarm = 60;
bool FourOutputWarm(int32_t x, int32_t y) { return (x * 7 + y * 13) % 997 == 0; }

// What a sensor that needs the calibration's per-sample corrections delivers: where the import
// subtracts the column offsets and multiplies by the per-pixel gains (the back's flags say it
// has not done so itself), a real sensor's samples carry those offsets and the inverse of those
// gains, which the corrections take out again. The generator gives its samples the same, so
// that a calibrated capture comes out of the import as flat as its scene. Whole-frame CMOS
// captures take their gains from the sensor's dark file instead; dual-readout rows, read from
// both ends, and the 8-bit gain codes, stored for such rows, are not modelled: those samples
// stay as the scene gives them.
class CSensorResponse {
public:
    CSensorResponse(const sCalibrationBlock& block, uint64_t done, const sCaptureParameters& p, bool mosaic,
                    int32_t samplesPerPixel)
        : fBlock(block)
    {
        const bool modelled = mosaic && samplesPerPixel == 1 && block.fReadouts == 1 && block.fWidth > 0 &&
                              !IsCmosType(p.fSensorType);
        const size_t pixels = size_t(block.fWidth) * block.fHeight;
        fOffsets = modelled && !(done & 0x40) && block.fColumnOffsets.size() == size_t(block.fWidth);
        fGains = modelled && !(done & 0x80) && block.fPixelGain.size() == pixels;
        fChannelGains = fGains && !(done & 0x100);
    }

    // The sample above the black level for a signal at image column x of row y.
    int32_t Sample(int32_t signal, int32_t x, int32_t y) const
    {
        int64_t v = signal;
        if (fGains) {
            const uint32_t shift = fBlock.fChannelGainShift & 0x1F;
            const uint64_t g = fChannelGains ? fBlock.fChannelGain[(y & 1) + (x & 1)] : uint64_t(1) << shift;
            const int64_t factor = int64_t((uint64_t(fBlock.fPixelGain[size_t(y) * fBlock.fWidth + size_t(x)]) * g) >> shift);
            if (factor > 0)
                v = (v * 32768 + factor / 2) / factor;
        }
        if (fOffsets)
            v += fBlock.fColumnOffsets[size_t(x)];
        return int32_t(v);
    }

private:
    const sCalibrationBlock& fBlock;
    bool fOffsets = false, fGains = false, fChannelGains = false;
};

int32_t Fail(std::string* error, const std::string& why)
{
    if (error)
        *error = why;
    return kErrInvalidArgument;
}

std::string Hex64(uint64_t value)
{
    char text[17];
    std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(value));
    return text;
}

int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d)
{
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    return era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
}

uint64_t DefaultFlags(const sCaptureParameters& p)
{
    uint64_t flags = 0;
    if (p.fCalibration == "plain")
        flags = 0x4000FDFEull & ~uint64_t(0x40 | 0x80);     // all but column offsets and gains done
    else if (p.fCalibration == "rows")
        flags = 0x1FE;                                      // every per-sample correction done
    // CCD backs repair defective pixels row by row and say so; whole-frame CMOS captures leave
    // them to the conversion with the sensor's own file.
    if (IsCmosType(p.fSensorType))
        flags &= ~uint64_t(0x400);
    else
        flags |= 0x400;
    // The listed defective columns other than kinds 4 and 6 (column steps, interpolated columns)
    // are the back's own to repair: the import's calibration never takes that step (only the
    // tethered row correction does), so a card capture that left them would keep them as lines.
    if (p.fCalibration != "none")
        flags |= 0x20000000;
    return flags;
}

// A flag byte 1 and a 16-byte lens descriptor: each of the imprint's two halves.
std::vector<uint8_t> Imprint(const char* text)
{
    std::vector<uint8_t> bytes(17, 0);
    bytes[0] = 1;
    std::memcpy(bytes.data() + 1, text, std::min<size_t>(16, std::strlen(text)));
    return bytes;
}

// The imprint of a camera settings block naming the lens: each half of the block after its
// valid flag. An 80 mm lens at f/2.8, in focus at infinity; kind 1 is the autofocus family the
// lens tables hold, kind 2 one they do not. Behind the tilt/shift adapter (15 lens-code steps)
// the lens is tilted by 3.4 degrees, shifted by 5 mm and turned by 30 degrees, each a signed
// 12-bit number (0.01 degree, 0.01 mm, 0.05 degree).
std::vector<uint8_t> LensImprint(eGeneratorLens lens, bool second)
{
    uint8_t block[32] = {};
    int32_t code80 = 1;
    while (code80 < 255 && LensCodeToFocalLength(code80) != 80)
        ++code80;
    block[7] = 36;
    block[13] = block[17] = block[18] = uint8_t(code80);
    block[22] = lens == eGeneratorLens::kUnidentified ? 2 : 1;
    if (lens == eGeneratorLens::kManual)
        block[23] = 0x01;
    if (lens == eGeneratorLens::kTiltShift) {
        const uint8_t offset = 15;
        block[13] = block[17] = block[18] = uint8_t(code80 + offset);
        block[19] = offset;
        block[16] |= 0x20;
        const uint32_t shift = 500u & 0xFFF, tilt = 340u & 0xFFF, rotation = 600u & 0xFFF;
        block[25] = uint8_t((shift >> 8) << 4);
        block[26] = uint8_t(shift);
        block[27] = uint8_t((rotation >> 8) << 4 | (tilt >> 8));
        block[28] = uint8_t(tilt);
        block[29] = uint8_t(rotation);
    }
    std::vector<uint8_t> bytes(17, 0);
    bytes[0] = 1;
    std::memcpy(bytes.data() + 1, block + (second ? 16 : 0), 16);
    return bytes;
}

// Whole degrees, whole minutes and seconds in hundredths of a position's magnitude.
std::vector<std::pair<int64_t, int64_t>> DegreesMinutesSeconds(double degrees)
{
    const int64_t hundredths = std::llround(std::fabs(degrees) * 360000);
    return {{hundredths / 360000, 1}, {hundredths / 6000 % 60, 1}, {hundredths % 6000, 100}};
}

// IPTC-IIM: the record version 2:0 (4), then each dataset as marker 0x1C, record 2, number and
// a big-endian 16-bit length.
std::vector<uint8_t> IptcDatasets(const std::vector<std::pair<uint8_t, std::string>>& datasets)
{
    std::vector<uint8_t> bytes = {0x1C, 2, 0, 0, 2, 0, 4};
    for (const auto& [number, value] : datasets) {
        const size_t length = std::min<size_t>(value.size(), 0x7FFF);
        bytes.insert(bytes.end(), {0x1C, 2, number, uint8_t(length >> 8), uint8_t(length)});
        bytes.insert(bytes.end(), value.begin(), value.begin() + ptrdiff_t(length));
    }
    return bytes;
}
}

const sGeneratorChartPatch& GeneratorChartPatch(int32_t index)
{
    return kChart[std::clamp(index, 0, kGeneratorChartPatches - 1)];
}

int32_t GeneratorChartPatchAt(double fx, double fy)
{
    const double u = (fx - kGeneratorChartLeft) / kGeneratorChartSide, v = (fy - kGeneratorChartTop) / kGeneratorChartSide;
    if (u < 0 || v < 0 || u >= kGeneratorChartColumns || v >= kGeneratorChartPatches / kGeneratorChartColumns)
        return -1;
    return int32_t(v) * kGeneratorChartColumns + int32_t(u);
}

void sCameraColour::Response(const double reflectance[3], double camera[3]) const
{
    double xyz[3];
    Multiply(kSrgbToXyzD50, reflectance, xyz);
    Multiply(fXyzToCamera, xyz, camera);
    for (int32_t c = 0; c < 3; ++c)
        camera[c] *= fNeutral[c];
}

namespace {
// The conversion renders a capture with the camera colour table of its sensor type: the white
// gains come from the as-shot neutral, the colour temperature from those gains and the table's
// flash matrix, and the camera matrix (white-balanced camera RGB to D50-relative XYZ) from the
// table at that temperature. The capture's light is the table's flash light, so its neutral is
// the inverse of the table's flash gains; its colours are what that matrix turns back into them.
sCameraColour CameraColourOfTable(std::vector<uint8_t> bytes)
{
    sCameraColour colour;
    CXMLLut table;
    if (!bytes.empty()) {
        try {
            CStreamDirectMemory stream(bytes.data(), uint32_t(bytes.size()));
            CKeyCoderMac coder(stream, uint32_t(bytes.size()));
            colour.fFromTable = table.Decode(coder) == 0;
        } catch (const std::exception&) {
            colour.fFromTable = false;
        }
    }
    const CXMLLut defaults;
    const CXMLLut& used = colour.fFromTable ? table : defaults;
    const Matrix3x1 flashGains = used.GetFlashNeutral();
    for (int32_t c = 0; c < 3; ++c)
        colour.fNeutral[c] = flashGains[1] / flashGains[c];
    Matrix3x3 flash = used.GetFlashMatrix();
    flash.ScaleColumns(flashGains);
    int32_t temperature = 0;
    double tint = 0;
    CColorTempConversion(flash).GainsToTemperature(temperature, tint, false, flashGains[0], flashGains[1],
                                                   flashGains[2]);
    double matrix[9];
    used.InterpolateMatrix(matrix, temperature > 0 ? temperature : 5000);
    Matrix3x3(matrix).Inverse().Get(colour.fXyzToCamera);
    return colour;
}
}   // namespace

// Every capture made asks for its sensor type's colour, and decoding the table costs more than
// making a small capture: the colour of each table file is kept with the bytes it was made of,
// and made afresh when the file's bytes differ.
sCameraColour CameraColourForType(int32_t sensorType)
{
    const std::string name = CXMLLut::FileNameOfKey(ComposeColorTableKey(sensorType, kIrFilter, false));
    const std::string path = XdgFolders::Resources() + "/Colormaps/" + name;
    std::ifstream file(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    static std::mutex mutex;
    static std::map<std::string, std::pair<std::vector<uint8_t>, sCameraColour>> made;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        const auto found = made.find(path);
        if (found != made.end() && found->second.first == bytes)
            return found->second.second;
    }
    const sCameraColour colour = CameraColourOfTable(bytes);
    const std::lock_guard<std::mutex> lock(mutex);
    made[path] = {std::move(bytes), colour};
    return colour;
}

sGeneratorSensor GeneratorSensorForType(int32_t type)
{
    return kSensors[type >= 1 && type <= 15 ? type : 0];
}

bool GeneratorIsStitched(int32_t type)
{
    return type == 8 || type == 9 || (type >= 11 && type <= 14);
}

int32_t GeneratorSeamColumn(int32_t type)
{
    return GeneratorIsStitched(type) ? GeneratorSensorForType(type).fWidth / 2 : -1;
}

double sGeneratorDust::Transmission(double x, double y) const
{
    // Most of the frame lies outside the disk's square, where the distance cannot be shorter than
    // the radius either.
    if (!(fRadius > 0) || std::abs(x - fX) >= fRadius || std::abs(y - fY) >= fRadius)
        return 1;
    const double d = std::hypot(x - fX, y - fY);
    if (d >= fRadius)
        return 1;
    return 1 - fDarkening * (1 + std::cos(M_PI * d / fRadius)) / 2;
}

int32_t MakeDustImportSetting(const sCaptureParameters& p, const sCaptureResult& capture, std::string& text,
                              std::string* error)
{
    text.clear();
    if (capture.fOrientation != 1)
        return Fail(error, "an unturned capture for dust points in the image's frame");
    // The serial as the document names it, from the capture itself.
    auto* stream = new CMemoryFileStream(p.fBigEndian, capture.fBytes);
    CRawImageFile document(stream);
    const CSourceInfo* source = document.IsOpenFailed() ? nullptr : document.GetSourceInfo();
    const CRawCaptureInfo* record = source ? source->GetCaptureInfo() : nullptr;
    const std::string serial = GetBackSerialNumberString(record);
    if (serial.empty())
        return Fail(error, "a capture that opens with its back's serial");
    CImageCorrection correction;
    correction.SetApplyDustRemoval(true);
    for (const sGeneratorDust& disk : p.fDust) {
        CDustPoint point;
        point.X = disk.fX;
        point.Y = disk.fY;
        point.Radius = disk.fRadius;
        point.Amount = 1;
        correction.GetDustPoints().push_back(point);
    }
    correction.SetDustSerialNumber(serial);
    CImageDescription description;
    const std::unique_ptr<CImageSetting> setting = CSetupHandler::MakeSetting(&correction, &description);
    const std::unique_ptr<CKeyCoder> coder(gStreamFactory ? gStreamFactory->NewKeyCoder(nullptr, 0) : nullptr);
    if (!setting || !coder)
        return Fail(error, "a stream factory to write the setting with");
    coder->PutObject(CSetupHandler::kSettingKey, *setting);
    CMemoryFileStream out(false);
    if (coder->WriteToStream(out, false) != 0)
        return Fail(error, "a setting that can be written");
    text.assign(out.Bytes().begin(), out.Bytes().end());
    return 0;
}

bool sPlantedSeam::Any() const
{
    bool any = fLevelStep != 0 || fRowDrift != 0;
    for (int32_t c = 0; c < 4; ++c) {
        any = any || fRightOffset[c] != 0;
        for (int32_t q = 0; q < 4; ++q)
            any = any || fQuadrant[q][c] != 0;
        for (int32_t segment = 0; segment < 8; ++segment)
            any = any || fSegmentGain[segment][c] != 0;
    }
    return any;
}

double sPlantedSeam::Step(int32_t sensorType, int32_t x, int32_t y, int32_t channel, double signal,
                          int32_t height) const
{
    if (!GeneratorIsStitched(sensorType))
        return 0;
    double step = 0;
    const bool right = x >= GeneratorSeamColumn(sensorType);
    const bool band = sensorType == 11 ? y >= 4 && y <= 6159 : sensorType == 13 ? y >= 4 && y <= 5505 : true;
    if (right && band)
        step += fRightOffset[channel & 3] + fLevelStep * signal + fRowDrift * double(y) / std::max(height, 1);
    if (sensorType == 12 || sensorType == 14) {
        step += fQuadrant[(y >= kGeneratorSplitRow ? 2 : 0) + (right ? 1 : 0)][channel & 3];
        int32_t segment = y >= kGeneratorSplitRow ? 4 : 0;
        for (const int32_t column : kGeneratorSegmentColumns)
            segment += x >= column;
        const double gain = fSegmentGain[segment][channel & 3];
        if (gain != 0)
            step += signal * gain * (1 + fSegmentWave * std::sin(x / 900.0 + y / 700.0 + (channel & 3)));
    }
    return step;
}

sCalibrationBlock MakeCalibrationProfile(const sCaptureParameters& p, int32_t width, int32_t height,
                                         int32_t rawWidth, int32_t topDarkRows,
                                         const std::vector<std::pair<int32_t, int32_t>>& hotPixels)
{
    sCalibrationBlock b;
    CRandom random(uint64_t(p.fSensorSeed ? p.fSensorSeed : p.fSeed) ^ 0xCA11B4A7E5ull);
    const bool invalid = p.fCalibration == "invalid";
    const bool plain = p.fCalibration == "plain";
    const bool rows = p.fCalibration == "rows";
    const bool full = p.fCalibration == "full";
    b.fVersion = p.fBlockVersion ? p.fBlockVersion : invalid ? 5 : 20;
    b.fYear = p.fBlockYear;
    b.fMonth = p.fBlockMonth;
    b.fDay = p.fBlockDay;
    b.fFlags = p.fBlockFlags;
    b.fSerial = p.fSerial;
    b.fWidth = uint16_t(width);
    b.fHeight = uint16_t(height);
    b.fFrameRight = uint16_t(rawWidth);
    b.fFrameBottom = uint16_t(topDarkRows + height);
    b.fImageTop = uint16_t(topDarkRows);
    b.fCcdType = uint16_t(p.fSensorType);
    b.fReadouts = p.fReadouts;
    b.fImageCoding = p.fImageCoding;
    b.fIrFilter = kIrFilter;
    if (full) {
        b.fChannelGain[0] = 4506;               // 1.1, 1.0, 1.3 with 12 fraction bits
        b.fChannelGain[1] = 4096;
        b.fChannelGain[2] = 5325;
        b.fGainFactor = 4300;
    }
    const size_t pixels = size_t(width) * height;

    if (invalid || plain || full) {
        b.fColumnOffsets.resize(size_t(width));
        for (int16_t& v : b.fColumnOffsets)
            v = int16_t(random.Between(-24, 24));
    }
    if (full) {
        b.fDarkRows.resize(size_t(kDarkRowsInBlock) * width);
        for (uint16_t& v : b.fDarkRows)
            v = uint16_t(kPedestal + random.Between(-3, 3));
    }
    if (plain || full) {
        if (p.fEightBitImages && b.fVersion >= 20) {
            b.fGainCodeBase = 32768;
            b.fGainCodeStep = 4;
            b.fDarkCodes.resize(pixels);
            b.fGainCodes.resize(pixels);
            for (size_t i = 0; i < pixels; ++i) {
                b.fDarkCodes[i] = plain ? 0 : int8_t(random.Between(-3, 3));
                b.fGainCodes[i] = int8_t(random.Between(-100, 100));
            }
        } else {
            b.fPixelDark.resize(pixels);
            b.fPixelGain.resize(pixels);
            for (size_t i = 0; i < pixels; ++i) {
                b.fPixelDark[i] = plain ? 0 : int16_t(random.Between(-12, 12));
                b.fPixelGain[i] = uint16_t(32768 + random.Between(-400, 400));   // 15 fraction bits
            }
        }
    }
    if (rows || full) {
        // Diffusion: the layout follows the version, as the reader expects it.
        if (b.fVersion >= 30) {
            b.fDiffusionLayout = eDiffusionLayout::kHeaded;
            b.fDiffusionPerRow = 10;
        } else if (b.fVersion <= 10 && !(b.fMonth > 7 || (b.fMonth == 7 && b.fDay > 28))) {
            b.fDiffusionLayout = eDiffusionLayout::kOld;
            b.fDiffusionPerRow = 15;
        } else {
            b.fDiffusionLayout = eDiffusionLayout::kNew;
            b.fDiffusionPerRow = b.fVersion >= 20 ? 10 : 15;
        }
        // The samples carry no crosstalk between neighbouring sites, so the table holds none:
        // coefficients that differ from row to row would correct each row differently and
        // draw lines along the rows.
        b.fDiffusion.assign(size_t(height) * b.fDiffusionPerRow, 0);

        // Defective pixels: the scene's hot pixels, each with all eight same-colour neighbours
        // usable and, where no other listed defect is near, the fixed 5 x 5 repair.
        b.fDefectPixels.assign(size_t(height), {});
        for (const auto& [x, y] : hotPixels) {
            uint32_t entry = uint32_t(x) | (0xFFu << 16);
            // Captured by copy: older compilers cannot capture a structured binding.
            const bool alone = std::none_of(hotPixels.begin(), hotPixels.end(), [x = x, y = y](const auto& o) {
                return (o.first != x || o.second != y) && std::abs(o.first - x) <= 2 && std::abs(o.second - y) <= 2;
            });
            entry |= alone ? (1u << 26) : (1u << 24);
            b.fDefectPixels[size_t(y)].push_back(entry);
        }
        for (std::vector<uint32_t>& row : b.fDefectPixels)
            std::sort(row.begin(), row.end(), [](uint32_t a, uint32_t c) { return (a & 0x7FFF) < (c & 0x7FFF); });

        // Defective columns of the four kinds the repair treats differently.
        static constexpr uint16_t kKinds[4] = {4, 6, 7, 9};
        for (int32_t i = 0; i < 4; ++i) {
            sDefectColumn c;
            c.fColumn = uint16_t(width * (i + 1) / 5 | 1);
            c.fKind = kKinds[i];
            c.fRow = uint16_t(kKinds[i] == 9 ? height / 2 : 0);
            c.fValue = uint16_t(kKinds[i] == 9 ? 40 : 0);
            b.fDefectColumns.push_back(c);
        }
        if (b.fVersion >= 30) {
            // A lower readout half from the middle row on; one record belongs to it.
            b.fSplitRow = uint16_t(topDarkRows + height / 2);
            b.fDefectColumns.push_back({uint16_t(width / 2 | 1), 7, uint16_t(height / 2), 0});
        }

        // Colour-shading tiles: a grid centred on the image, level in every tile and channel,
        // as the scene reaches the sensor without shading.
        b.fTilesAcross = 7;
        b.fTilesDown = 5;
        b.fTileWidth = uint16_t(std::max(2, (width + 6) / 7));
        b.fTileHeight = uint16_t(std::max(2, (height + 4) / 5));
        b.fTiles.assign(size_t(b.fTilesAcross) * b.fTilesDown * 4, 8000);
    }
    if (full) {
        if (b.fVersion >= 20) {
            // Linearisation points, interleaved by readout direction: direction d owns the pairs
            // d, d + readouts, ...
            const uint16_t xs[5] = {0, 4096, 16384, 40000, 65535};
            const uint16_t ys[2][5] = {{0, 4110, 16400, 40020, 65535}, {0, 4080, 16370, 39990, 65535}};
            for (int32_t i = 0; i < 5; ++i)
                for (int32_t d = 0; d < std::max<int32_t>(1, b.fReadouts); ++d)
                    b.fPoints.emplace_back(xs[i], ys[d & 1][i]);
        } else {
            // Segment layout: slope 512 (unity) and offset 256 j per segment, a little channel skew.
            b.fSegments.resize(512);
            for (int32_t j = 0; j < 64; ++j)
                for (int32_t c = 0; c < 4; ++c) {
                    b.fSegments[size_t(8 * j + 2 * c)] = int16_t(512 + c);
                    b.fSegments[size_t(8 * j + 2 * c + 1)] = int16_t(256 * j);
                }
        }
        if (b.fVersion >= 20 && b.fVersion <= 29)
            DescribeFastPreviewCalibration(p.fBackPreview, b);
    }
    return b;
}

static std::vector<uint8_t> MakeFourOutputBlock(const sCaptureParameters& p, int32_t width, int32_t height, int32_t rawWidth,
                                         const std::vector<std::pair<int32_t, int32_t>>& hotPixels)
{
    sCalibrationBlock header;
    header.fVersion = p.fCalibration == "invalid" ? 5 : 30;
    header.fYear = p.fBlockYear;
    header.fMonth = p.fBlockMonth;
    header.fDay = p.fBlockDay;
    header.fSerial = p.fSerial;
    header.fWidth = uint16_t(width);
    header.fHeight = uint16_t(height);
    // The back calibration's frame is the image alone: the reference columns are the sensor
    // correction's, and the back leaves no row dark level to measure after it.
    header.fFrameRight = uint16_t(width);
    header.fFrameBottom = uint16_t(height);
    header.fCcdType = uint16_t(p.fSensorType);
    header.fIrFilter = kIrFilter;

    sFourOutputTables t;
    t.fChannelCount = 1;
    t.fExtra = {1, 0, 0, 0, 0, 0};
    // The hot pixels, each alone in its 5 x 5 window: the weighted kernel repairs them.
    t.fDefects.assign(size_t(height), {});
    for (const auto& [x, y] : hotPixels)
        t.fDefects[size_t(y)].emplace_back(int16_t(x), int16_t(0x4FF));
    // Row items: none in the rows, so that the list is present and changes nothing.
    t.fRowItems.assign(size_t(height), {});
    t.fRowItemCounts.assign(size_t(height), 0);
    // A unity segment table in the back calibration's layout (slope 512 and offset 256 j of
    // segment j and channel c at 8 j + 2 c): both readers take it as no change.
    t.fSegments.resize(512);
    for (int32_t j = 0; j < 64; ++j)
        for (int32_t c = 0; c < 4; ++c) {
            t.fSegments[size_t(8 * j + 2 * c)] = 512;
            t.fSegments[size_t(8 * j + 2 * c + 1)] = int16_t(256 * j);
        }
    const int32_t splitColumn = GeneratorSeamColumn(p.fSensorType) < width ? GeneratorSeamColumn(p.fSensorType) : width / 2;
    const int32_t splitRow = kGeneratorSplitRow < height ? kGeneratorSplitRow : height / 2;
    // The reference columns are the 16 after each row: the left quadrants measure their noise
    // in the first 9 of them, the right ones in the last 8.
    const uint16_t geometry[12] = {uint16_t(rawWidth),  uint16_t(height),     uint16_t(splitColumn),
                                   uint16_t(splitRow),  uint16_t(width),      0,
                                   uint16_t(rawWidth),  uint16_t(height),     uint16_t(width + 10),
                                   uint16_t(height),    uint16_t(width + 7),  0};
    std::copy(geometry, geometry + 12, t.fGeometry);
    for (int32_t i = 0; i < 16; ++i)
        t.fChannelCoef[i] = int16_t(1000 + 10 * i);
    return WriteFourOutputBlock(header, t);
}

void GeneratorChartSignal(const sGeneratorChartScene& scene, double fx, double fy, double aspect, double rgb[3])
{
    // Frame coordinates in units of the frame's height, about its centre; the chart turned by the
    // angle, so the point is turned back to find its patch.
    const double x = (fx - 0.5) * aspect, y = fy - 0.5;
    const double a = scene.fAngle * M_PI / 180;
    // Rows run down the image, so a counter-clockwise turn as shown is clockwise in (x, y).
    const double u = x * std::cos(a) - y * std::sin(a), v = x * std::sin(a) + y * std::cos(a);
    const double chartWidth = scene.fFraction * aspect, chartHeight = scene.fFraction;
    const double cu = (u + chartWidth / 2) / chartWidth, cv = (v + chartHeight / 2) / chartHeight;
    double xyz[3] = {0.18 * 0.9642, 0.18, 0.18 * 0.82491};   // the grey ground
    if (cu >= 0 && cu < 1 && cv >= 0 && cv < 1) {
        const int32_t column = std::min(13, int32_t(cu * 14)), row = std::min(9, int32_t(cv * 10));
        std::copy_n(kSGReferenceXYZ[column * 10 + row], 3, xyz);
    }
    // Camera RGB by Cramer's rule on the camera's matrix.
    const double* m = scene.fCameraToXYZ;
    const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                       m[2] * (m[3] * m[7] - m[4] * m[6]);
    const double inverse[9] = {(m[4] * m[8] - m[5] * m[7]) / det, (m[2] * m[7] - m[1] * m[8]) / det,
                               (m[1] * m[5] - m[2] * m[4]) / det, (m[5] * m[6] - m[3] * m[8]) / det,
                               (m[0] * m[8] - m[2] * m[6]) / det, (m[2] * m[3] - m[0] * m[5]) / det,
                               (m[3] * m[7] - m[4] * m[6]) / det, (m[1] * m[6] - m[0] * m[7]) / det,
                               (m[0] * m[4] - m[1] * m[3]) / det};
    double camera[3];
    for (int32_t c = 0; c < 3; ++c)
        camera[c] = inverse[3 * c] * xyz[0] + inverse[3 * c + 1] * xyz[1] + inverse[3 * c + 2] * xyz[2];
    if (scene.fExponentChannel >= 0 && scene.fExponentChannel < 3)
        camera[scene.fExponentChannel] = std::pow(std::max(camera[scene.fExponentChannel], 0.0), scene.fExponent);
    const double t = scene.fCrossTalk;
    const double sum = camera[0] + camera[1] + camera[2];
    const double corner = 0.25 * aspect * aspect + 0.25;
    const double light = 1 - scene.fFallOff * (x * x + y * y) / corner;
    for (int32_t c = 0; c < 3; ++c)
        rgb[c] = std::max(0.0, ((1 - 3 * t) * camera[c] + t * sum) * light * scene.fWhite);
}

void GeneratorChartDescription(const sGeneratorChartScene& scene, int32_t width, int32_t height, double& rotation,
                               double crop[4])
{
    // Turning the preview back by the chart's angle straightens it; the turned image is the
    // bounding box of the turned frame, with the chart at its centre.
    rotation = -scene.fAngle;
    const double a = std::fabs(scene.fAngle) * M_PI / 180;
    const double turnedWidth = std::round(width * std::cos(a) + height * std::sin(a));
    const double turnedHeight = std::round(width * std::sin(a) + height * std::cos(a));
    const double chartWidth = scene.fFraction * width, chartHeight = scene.fFraction * height;
    crop[0] = (turnedWidth - chartWidth) / 2 / turnedWidth;
    crop[1] = (turnedHeight - chartHeight) / 2 / turnedHeight;
    crop[2] = 1 - crop[0];
    crop[3] = 1 - crop[1];
}

int32_t MakeCapture(const sCaptureParameters& p, sCaptureResult& r, std::string* error)
{
    r = sCaptureResult{};
    const int32_t code = p.fEncoding;
    if (code < 1 || code > 12 || kSamplesPerPixel[code] == 0)
        return Fail(error, "unknown raw encoding " + std::to_string(code));
    const std::string& profile = p.fCalibration;
    if (profile != "none" && profile != "invalid" && profile != "plain" && profile != "rows" && profile != "full")
        return Fail(error, "unknown calibration profile \"" + profile + "\"");
    if (p.fDamage == eCaptureDamage::kLosslessCutAfterRows && !IsLossless(code))
        return Fail(error, "only a lossless stream can be cut after some rows");
    if ((p.fDamage == eCaptureDamage::kCalibrationPastEnd || p.fDamage == eCaptureDamage::kBadBlockMagic) &&
        profile == "none")
        return Fail(error, "a capture without calibration block cannot have a damaged one");
    if (p.fPreviewWidth > 8192 || p.fPreviewHeight > 8192)
        return Fail(error, "a preview side above 8192");
    const sGeneratorSensor sensor = GeneratorSensorForType(p.fSensorType);
    const int32_t width = p.fWidth > 0 ? p.fWidth : sensor.fWidth;
    const int32_t height = p.fHeight > 0 ? p.fHeight : sensor.fHeight;
    if (width < 8 || height < 6 || width > 30000 || height > 30000 || width % 2 || height % 2)
        return Fail(error, "the image size must be even, 8 x 6 to 30000 x 30000");
    const int32_t spp = kSamplesPerPixel[code];
    const bool mosaic = IsMosaic(code);
    const bool calibrated = profile != "none";
    // Backs of CCD types 12 and 14 read their sensor through four outputs and correct the whole
    // frame themselves: the capture holds signed samples with black at 0, defective and clipped
    // sites as codes, reference columns after each row, and the back's correction tables in
    // the block. The import finishes the frame (flag 0x400 clear).
    const bool fourOutput =
        (p.fSensorType == 12 || p.fSensorType == 14) && calibrated && mosaic && spp == 1 && code != 4;

    // The readout frame: overscan samples at the end of each row where the calibration measures
    // the row's dark level, dark rows above the image for the full calibration.
    // The whole-frame CMOS sensor reads out rows of its full stride below masked rows; its
    // conversion measures the black level in those rows, at columns 2000 up to 2000 from the
    // row's end, and the calibration block's frame puts the image below them.
    const bool readoutFrame = mosaic && spp == 1 && (profile == "plain" || profile == "full" || fourOutput);
    const bool cmosFrame = mosaic && spp == 1 && IsCmosType(p.fSensorType);
    if (cmosFrame)
        r.fOverscan = width < kCmosStride ? kCmosStride - width : kOverscan;
    else
        r.fOverscan = readoutFrame ? kOverscan : 0;
    const int32_t darkRows = cmosFrame ? kCmosDarkRows : 0;
    r.fTopDarkRows = readoutFrame && profile == "full" && !fourOutput ? kTopDarkRows : 0;
    r.fImageWidth = width;
    r.fImageHeight = height;
    r.fRawWidth = width + r.fOverscan;
    r.fRawHeight = height + darkRows;
    r.fSamplesPerPixel = spp;
    if (r.fRawWidth > 65535)
        return Fail(error, "the raw width does not fit a lossless stream");
    r.fRawCorrectionFlags = p.fRawCorrectionFlags >= 0 ? uint64_t(p.fRawCorrectionFlags)
                            : fourOutput                ? uint64_t(0x1FE)
                                                        : DefaultFlags(p);
    if (p.fRotation != -1 && p.fRotation != 0 && p.fRotation != 90 && p.fRotation != 180 && p.fRotation != 270)
        return Fail(error, "a rotation of 0, 90, 180 or 270 degrees");
    for (const sGeneratorDust& disk : p.fDust)
        if (!std::isfinite(disk.fX) || !std::isfinite(disk.fY) || !(disk.fRadius > 0 && disk.fRadius < 1e5) ||
            !(disk.fDarkening >= 0 && disk.fDarkening <= 1))
            return Fail(error, "dust disks of a positive radius and a darkening from 0 to 1");
    const int32_t rotation = p.fRotation >= 0 ? p.fRotation : sensor.fRotation;
    r.fOrientation = rotation == 90 ? 6 : rotation == 180 ? 3 : rotation == 270 ? 8 : 1;
    if (p.fCaptureId)
        r.fCaptureId = p.fCaptureId;
    else {
        const int64_t seconds = (DaysFromCivil(p.fYear, p.fMonth, p.fDay) - DaysFromCivil(2000, 1, 1)) * 86400 +
                                p.fHour * 3600 + p.fMinute * 60 + p.fSecond;
        r.fCaptureId = (uint64_t(p.fSerial) << 32) | uint32_t(seconds);
    }

    // Hot pixels, away from the image border so that all their neighbours exist.
    CRandom random(p.fSeed);
    CRandom sensorRandom(p.fSensorSeed);
    CRandom& marks = p.fSensorSeed ? sensorRandom : random;
    std::vector<std::pair<int32_t, int32_t>> hot;
    const int32_t hotCount = 3 + int32_t(int64_t(width) * height / 400000);
    for (int32_t i = 0; i < hotCount; ++i) {
        // Two statements: the order of a call's arguments is the compiler's choice.
        const int32_t x = marks.Between(2, width - 3);
        const int32_t y = marks.Between(2, height - 3);
        hot.emplace_back(x, y);
    }
    std::sort(hot.begin(), hot.end(), [](const auto& a, const auto& b) { return std::tie(a.second, a.first) < std::tie(b.second, b.first); });
    hot.erase(std::unique(hot.begin(), hot.end()), hot.end());

    sCalibrationBlock block;
    if (fourOutput) {
        r.fCalibrationBlock = MakeFourOutputBlock(p, width, height, r.fRawWidth, hot);
        if (p.fDamage == eCaptureDamage::kBadBlockMagic)
            std::memcpy(r.fCalibrationBlock.data(), "GAIX", 4);
    } else if (calibrated) {
        block = MakeCalibrationProfile(p, width, height, r.fRawWidth, r.fTopDarkRows + darkRows, hot);
        if (p.fDamage == eCaptureDamage::kBadBlockMagic)
            std::memcpy(block.fMagic, "GAIX", 4);
        r.fCalibrationBlock = WriteCalibrationBlock(block);
    }

    // The raw samples: the scene through the colour filter (each shot of a multi-shot capture
    // one site further on) and the sensor's response, the black level, the noise; the overscan samples black (the second
    // readout direction a little higher); the defective columns and hot pixels of the sensor.
    const sCameraColour camera = CameraColourForType(p.fSensorType);
    const CScene scene(width, height, camera, p);
    const CSensorResponse response(block, r.fRawCorrectionFlags, p, mosaic, spp);
    std::vector<uint16_t> samples(size_t(r.fRawWidth) * r.fRawHeight * spp);
    const bool seam = mosaic && spp == 1 && GeneratorIsStitched(p.fSensorType) && p.fSeam.Any();
    if (seam)
        r.fSeam = p.fSeam;
    for (size_t i = 0; i < size_t(r.fRawWidth) * darkRows * spp; ++i)
        samples[i] = Clip(kPedestal + int32_t(random.Next() % 9) - 4);
    uint16_t* const image = samples.data() + size_t(r.fRawWidth) * darkRows * spp;
    const int32_t imageNoise = std::max(p.fImageNoise, 0);
    for (int32_t y = 0; y < height; ++y) {
        uint16_t* row = image + size_t(y) * r.fRawWidth * spp;
        for (int32_t x = 0; x < width; ++x) {
            for (int32_t s = 0; s < spp; ++s) {
                const int32_t channel = mosaic ? ((y & 1) << 1 | (x & 1)) + s : (s == 2 ? 3 : s);
                const int32_t noise = int32_t(random.Next() % uint64_t(2 * imageNoise + 1)) - imageNoise;
                int32_t signal = scene.Signal(x, y, channel & 3);
                if (seam)
                    signal += int32_t(std::lround(p.fSeam.Step(p.fSensorType, x, y, channel & 3, signal, height)));
                if (fourOutput) {
                    row[x] = FourOutputSample(signal + noise + (FourOutputWarm(x, y) ? 2 * kFourOutputWarm : 0), x, y);
                    continue;
                }
                row[size_t(x) * spp + size_t(s)] = Clip(kPedestal + response.Sample(signal, x, y) + noise);
            }
        }
        for (int32_t x = width; x < r.fRawWidth; ++x)
            row[x] = fourOutput ? FourOutputSample(int32_t(random.Next() % 9) - 4, x, y)
                                : Clip(kPedestal + (p.fReadouts == 2 && ((x - width) & 1) ? 6 : 0) +
                                       int32_t(random.Next() % 9) - 4);
        // A few reference samples the back found without signal.
        if (fourOutput && y % 64 == 5)
            row[r.fRawWidth - 1] = 0xA000;
    }
    if (mosaic) {
        // The listed columns carry their defects where the back leaves their repair to the
        // conversion; where its flags say it repaired them, their samples are whole. Kinds 4 and
        // 6, which the conversion takes from the diagonal neighbours only where a sample strays
        // by less than the noise allows, stray a few levels; the others by steps.
        for (const sDefectColumn& c : block.fDefectColumns) {
            const bool diagonal = c.fKind == 4 || c.fKind == 6;
            if (r.fRawCorrectionFlags & (diagonal ? 0x4000u : 0x20000000u))
                continue;
            for (int32_t y = 0; y < height; ++y) {
                uint16_t& v = image[(size_t(y) * r.fRawWidth + c.fColumn) * spp];
                if (c.fKind == 9)
                    v = y >= c.fRow ? Clip(v + 200) : v;
                else if (c.fKind == 7)
                    v = Clip(v + 300);
                else
                    v = Clip(v + 6);
            }
        }
        // Hot pixels, where the back leaves their repair to the conversion.
        for (const auto& [x, y] : hot)
            if (fourOutput)
                image[size_t(y) * r.fRawWidth + x] = 0x8001;
            else if (!(r.fRawCorrectionFlags & 0x400))
                image[(size_t(y) * r.fRawWidth + x) * spp] = Clip(kPedestal + 9000 + random.Between(0, 4000));
        // A back that marks its clipped sites stores them at the top of the 16-bit range.
        if (p.fMarkClipped && !fourOutput)
            for (uint16_t& v : samples)
                v = v == kWhiteLevel ? 0xFFFF : v;
    }
    if (code == 4)
        for (uint16_t& v : samples)
            v = uint16_t(v >> 6);
    r.fTopDark.resize(size_t(r.fTopDarkRows) * r.fRawWidth);
    for (uint16_t& v : r.fTopDark)
        v = Clip(kPedestal + int32_t(random.Next() % 9) - 4);

    // Previews: 8-bit RGB in IFD0 and, on request, 16-bit RGB in a sub-directory, sampled from
    // the scene's colour sites and balanced with the capture's white gains, as the back shows
    // its capture.
    int32_t pw = p.fPreviewWidth, ph = p.fPreviewHeight;
    if (pw <= 0 || ph <= 0) {
        pw = width >= height ? kDefaultPreviewSide : std::max(1, kDefaultPreviewSide * width / height);
        ph = width >= height ? std::max(1, kDefaultPreviewSide * height / width) : kDefaultPreviewSide;
    }
    std::vector<uint16_t> preview(size_t(pw) * ph * 3);
    for (int32_t j = 0; j < ph; ++j)
        for (int32_t i = 0; i < pw; ++i) {
            const int32_t x = int32_t(int64_t(i) * width / pw) & ~1, y = int32_t(int64_t(j) * height / ph) & ~1;
            uint16_t* rgb = &preview[(size_t(j) * pw + i) * 3];
            for (int32_t c = 0; c < 3; ++c)
                rgb[c] = Clip(int32_t(std::lround(scene.Signal(x, y, c == 2 ? 3 : c) / camera.fNeutral[c])));
        }

    CTiffEmitter tiff(p.fBigEndian);
    auto samples16 = [&](const uint16_t* values, size_t count) {
        std::vector<uint8_t> bytes(count * 2);
        for (size_t i = 0; i < count; ++i)
            tiff.Put16(bytes, 2 * i, values[i]);
        return bytes;
    };
    // The back's own preview: a four-quadrant sensor shows its quadrants' levels and its colour
    // spikes in it, and the header names its format.
    const sGeneratorBackPreview& backPreview = p.fBackPreview;
    if (backPreview.fFormat < 0 || backPreview.fFormat > 255)
        return Fail(error, "a preview format outside 0 to 255");
    if (!backPreview.fColorMatrix.empty() && backPreview.fColorMatrix.size() != 9)
        return Fail(error, "a preview colour matrix of other than 9 values");
    if (!backPreview.fToneTable.empty() && backPreview.fToneTable.size() != 768)
        return Fail(error, "a preview tone table of other than 768 values");
    const bool sixteenBitPreview = backPreview.fFormat == 17;
    if (p.fSensorType == 12 || p.fSensorType == 14) {
        for (int32_t j = 0; j < ph; ++j)
            for (int32_t i = 0; i < pw; ++i) {
                const int32_t offset = backPreview.fQuadrantOffsets[(j >= ph / 2 ? 2 : 0) + (i >= pw / 2 ? 1 : 0)];
                for (int32_t c = 0; c < 3; ++c) {
                    uint16_t& v = preview[(size_t(j) * pw + i) * 3 + c];
                    v = uint16_t(std::clamp(int32_t(v) + offset, 0, 65535));
                }
            }
        for (const sGeneratorPreviewSpike& spike : backPreview.fSpikes) {
            if (spike.fX < 0 || spike.fX >= pw || spike.fY < 0 || spike.fY >= ph || spike.fChannel < 0 ||
                spike.fChannel > 2)
                return Fail(error, "a preview spike outside the preview");
            preview[(size_t(spike.fY) * pw + spike.fX) * 3 + spike.fChannel] = spike.fValue;
        }
    }
    // A fast preview: raw-like rows of the sensor's own levels, unbalanced, from the same sites.
    const bool fastPreview = IsFastPreviewFormat(backPreview.fFormat);
    sFastPreviewFrame fast;
    if (fastPreview) {
        std::vector<double> signals(preview.size());
        for (int32_t j = 0; j < ph; ++j)
            for (int32_t i = 0; i < pw; ++i) {
                const int32_t x = int32_t(int64_t(i) * width / pw) & ~1, y = int32_t(int64_t(j) * height / ph) & ~1;
                for (int32_t c = 0; c < 3; ++c)
                    signals[(size_t(j) * pw + i) * 3 + c] = scene.Signal(x, y, c == 2 ? 3 : c);
            }
        std::string why;
        if (!MakeFastPreviewFrame(backPreview, p.fSensorType, pw, ph, signals, fast, why))
            return Fail(error, why);
    }
    if (backPreview.fGainValue < 0 || backPreview.fGainValue > 65536)
        return Fail(error, "a preview gain value outside 0 to 65536");
    std::vector<uint8_t> preview8(preview.size());
    for (size_t i = 0; i < preview.size(); ++i)
        preview8[i] = uint8_t(std::min(preview[i] >> 6, 255));

    const bool previewDir = p.fPreviewSubIfd || p.fThreeSubIfds;
    const int32_t ifd0 = tiff.AddDirectory();
    const int32_t rawDir = tiff.AddDirectory();
    const int32_t exif = tiff.AddDirectory();
    const int32_t note = tiff.AddDirectory();
    const int32_t gps = p.fGps ? tiff.AddDirectory() : -1;
    const int32_t previewIfd = previewDir ? tiff.AddDirectory() : -1;
    const int32_t thirdIfd = p.fThreeSubIfds ? tiff.AddDirectory() : -1;

    const int32_t preview8Strip =
        tiff.AddStrip(fastPreview ? samples16(fast.fFrame.data(), fast.fFrame.size())
                                  : sixteenBitPreview ? samples16(preview.data(), preview.size()) : preview8);
    const int32_t preview16Strip = previewDir ? tiff.AddStrip(samples16(preview.data(), preview.size())) : -1;
    // The top dark rows sit in the strip area right before the raw samples: a reader positioned
    // at them reads on into the image rows as one readout frame.
    const int32_t topStrip = r.fTopDarkRows ? tiff.AddStrip(samples16(r.fTopDark.data(), r.fTopDark.size())) : -1;
    // The third SubIFD holds a black frame of the same exposure: the raw geometry, every sample
    // at the black level, uncompressed.
    std::vector<uint16_t> blackFrame(p.fThreeSubIfds ? size_t(r.fRawWidth) * size_t(r.fRawHeight) * size_t(spp) : 0,
                                     uint16_t(kPedestal));
    // A four-output back's black frame is in its internal form: noise about 0 and the sensor's
    // warm sites.
    if (fourOutput && p.fThreeSubIfds)
        for (int32_t y = 0; y < r.fRawHeight; ++y)
            for (int32_t x = 0; x < r.fRawWidth; ++x)
                blackFrame[size_t(y) * r.fRawWidth + x] = FourOutputSample(
                    int32_t(random.Next() % 9) - 4 + (x < width && FourOutputWarm(x, y) ? 2 * kFourOutputWarm : 0), x, y);
    const int32_t blackStrip = p.fThreeSubIfds ? tiff.AddStrip(samples16(blackFrame.data(), blackFrame.size())) : -1;

    std::vector<uint8_t> rawBytes;
    if (IsLossless(code)) {
        const bool cut = p.fDamage == eCaptureDamage::kLosslessCutAfterRows;
        if (cut && (p.fDamageValue < 1 || int64_t(p.fDamageValue) >= height))
            return Fail(error, "a lossless stream can be cut after 1 to height - 1 rows");
        const int32_t rows = cut ? darkRows + int32_t(p.fDamageValue) : r.fRawHeight;
        CLosslessJpegWriter writer(r.fRawWidth, rows, samples.data(), spp == 1 ? 8 : 11, spp);
        rawBytes.resize(size_t(writer.GetWorstCaseLength()));
        const int32_t length = rawBytes.empty() ? -1 : writer.Encode(rawBytes.data(), int32_t(rawBytes.size()));
        if (length <= 0)
            return Fail(error, "the lossless writer refused the raw image");
        rawBytes.resize(size_t(length));
        if (cut) {
            // The frame still promises every row, the data stops after `rows` of them.
            for (size_t i = 2; i + 8 < rawBytes.size(); ++i)
                if (rawBytes[i] == 0xFF && rawBytes[i + 1] == 0xC3) {
                    rawBytes[i + 5] = uint8_t(r.fRawHeight >> 8);
                    rawBytes[i + 6] = uint8_t(r.fRawHeight);
                    break;
                }
            if (rawBytes.size() >= 2 && rawBytes[rawBytes.size() - 2] == 0xFF && rawBytes.back() == 0xD9)
                rawBytes.resize(rawBytes.size() - 2);
        }
    } else if (code == 4) {
        rawBytes.assign(samples.begin(), samples.end());
    } else {
        rawBytes = samples16(samples.data(), samples.size());
    }
    const uint32_t rawByteCount = uint32_t(rawBytes.size());
    const int32_t rawStrip = tiff.AddStrip(std::move(rawBytes));

    // IFD0: the 8-bit preview and the document-level tags.
    char date[32];
    std::snprintf(date, sizeof date, "%4d:%02d:%02d %02d:%02d:%02d", p.fYear, p.fMonth, p.fDay, p.fHour, p.fMinute,
                  p.fSecond);
    tiff.AddLongs(ifd0, 254, {1});
    tiff.AddLongs(ifd0, 256, {uint32_t(pw)});
    tiff.AddLongs(ifd0, 257, {uint32_t(fastPreview ? ph + 1 : ph)});
    tiff.AddShorts(ifd0, 258,
                   sixteenBitPreview || fastPreview ? std::vector<uint32_t>{16, 16, 16} : std::vector<uint32_t>{8, 8, 8});
    tiff.AddShorts(ifd0, 259, {1});
    tiff.AddShorts(ifd0, 262, {2});
    tiff.AddAscii(ifd0, 271, "Quellmarin");
    tiff.AddAscii(ifd0, 272, "Quellmarin QB" + std::to_string(p.fBackModel));
    tiff.AddStripReference(ifd0, 273, kTypeLong, 1, preview8Strip);
    tiff.AddShorts(ifd0, 274, {uint32_t(r.fOrientation)});
    tiff.AddShorts(ifd0, 277, {3});
    tiff.AddLongs(ifd0, 278, {uint32_t(fastPreview ? ph + 1 : ph)});
    tiff.AddLongs(ifd0, 279, {uint32_t(fastPreview         ? fast.fFrame.size() * 2
                                       : sixteenBitPreview ? preview.size() * 2
                                                           : preview8.size())});
    tiff.AddAscii(ifd0, 305, "QB firmware 3.2");
    tiff.AddAscii(ifd0, 306, date);
    std::vector<int32_t> subs = {rawDir};
    if (previewDir)
        subs.push_back(previewIfd);
    if (thirdIfd >= 0)
        subs.push_back(thirdIfd);
    tiff.AddDirectoryOffsets(ifd0, 330, subs);
    tiff.AddDirectoryOffsets(ifd0, 34665, {exif});
    if (gps >= 0)
        tiff.AddDirectoryOffsets(ifd0, 34853, {gps});
    if (p.fThumbnail) {
        // Version 3, width and height as 16-bit values in the file's order, then 8-bit RGB.
        const int32_t tw = std::min(pw, 160), th = std::max(1, std::min(ph, 160 * ph / pw));
        std::vector<uint8_t> thumbnail(6 + size_t(tw) * th * 3);
        tiff.Put16(thumbnail, 0, 3);
        tiff.Put16(thumbnail, 2, uint32_t(tw));
        tiff.Put16(thumbnail, 4, uint32_t(th));
        for (int32_t j = 0; j < th; ++j)
            for (int32_t i = 0; i < tw; ++i)
                for (int32_t c = 0; c < 3; ++c)
                    thumbnail[6 + (size_t(j) * tw + i) * 3 + c] =
                        preview8[(size_t(j * ph / th) * pw + size_t(i * pw / tw)) * 3 + c];
        tiff.AddBytes(ifd0, 50458, kTypeUndefined, thumbnail);
    }
    if (!p.fXmpPacket.empty())
        tiff.AddBytes(ifd0, 700, kTypeByte, std::vector<uint8_t>(p.fXmpPacket.begin(), p.fXmpPacket.end()));
    if (!p.fIptc.empty())
        tiff.AddBytes(ifd0, 33723, kTypeUndefined, IptcDatasets(p.fIptc));
    if (p.fColorTags) {
        const int64_t matrix[9] = {7500, -2000, -500, -4000, 12000, 2000, -500, 1500, 6000};
        std::vector<std::pair<int64_t, int64_t>> values;
        for (int64_t m : matrix)
            values.emplace_back(m, 10000);
        tiff.AddRationals(ifd0, 50721, values, kTypeSRational);
        tiff.AddRationals(ifd0, 50727, {{1, 1}, {1, 1}, {1, 1}});
        // The white the scene's grey light gives, the gains the conversion takes from it.
        std::vector<std::pair<int64_t, int64_t>> neutral;
        for (const double n : camera.fNeutral)
            neutral.emplace_back(std::llround(n * 10000), 10000);
        tiff.AddRationals(ifd0, 50728, neutral);
    }

    // The raw directory.
    tiff.AddLongs(rawDir, 254, {0});
    tiff.AddLongs(rawDir, 256, {uint32_t(r.fRawWidth)});
    tiff.AddLongs(rawDir, 257, {uint32_t(r.fRawHeight)});
    tiff.AddShorts(rawDir, 258, std::vector<uint32_t>(size_t(spp), code == 4 ? 8 : 16));
    tiff.AddShorts(rawDir, 259, {IsLossless(code) ? 7u : 1u});
    tiff.AddShorts(rawDir, 262, {mosaic ? 32803u : 2u});
    tiff.AddStripReference(rawDir, 273, kTypeLong, 1, rawStrip);
    tiff.AddShorts(rawDir, 277, {uint32_t(spp)});
    tiff.AddLongs(rawDir, 278, {uint32_t(r.fRawHeight)});
    tiff.AddLongs(rawDir, 279, {rawByteCount});
    if (mosaic) {
        tiff.AddShorts(rawDir, 33421, {2, 2});
        tiff.AddBytes(rawDir, 33422, kTypeByte, {0, 1, 1, 2});
    }
    // The black level the samples sit on, where the conversion does not take the dark level from
    // the readout frame itself: the whole-frame CMOS conversion always subtracts it, and a CCD
    // capture needs it unless its flags leave the row dark level and the dark ramp to the
    // conversion, which measures them in the overscan and the dark rows.
    if (fourOutput)
        tiff.AddIntegers(rawDir, 50714, {0});
    else if (IsCmosType(p.fSensorType) || !readoutFrame || (r.fRawCorrectionFlags & 0x12) == 0x12)
        tiff.AddIntegers(rawDir, 50714, {uint32_t(kPedestal)});
    // The white level; a preview gain value asked for makes it 65536 / that value, which the
    // header's reader turns back into the value.
    tiff.AddIntegers(rawDir, 50717,
                     {uint32_t(backPreview.fGainValue > 0 ? 65536 / backPreview.fGainValue : kWhiteLevel)});
    tiff.AddIntegers(rawDir, 50719, {0, 0});
    tiff.AddIntegers(rawDir, 50720, {uint32_t(width), uint32_t(height)});

    // EXIF.
    tiff.AddRationals(exif, 33434, {{p.fExposureNumerator, p.fExposureDenominator}});
    tiff.AddRationals(exif, 33437, {{p.fFNumberNumerator, p.fFNumberDenominator}});
    tiff.AddShorts(exif, 34855, {p.fIso});
    tiff.AddRationals(exif, 37386, {{p.fFocalNumerator, p.fFocalDenominator}});
    tiff.AddMakerNote(exif, 37500, note);
    tiff.AddAscii(exif, 42016, "0000000000000000" + Hex64(r.fCaptureId));

    // The maker note.
    // The first exposure-timing value is the exposure in milliseconds, as every reader takes it.
    const uint32_t exposureMillis = uint32_t(uint64_t(p.fExposureNumerator) * 1000 / std::max(1u, p.fExposureDenominator));
    tiff.AddLongs(note, 15, {exposureMillis, 0, 0, 0, 0, 0, 31 * 256});      // 31 degrees
    tiff.AddIntegers(note, 17, {uint32_t(p.fSensorType)});
    tiff.AddIntegers(note, 18, {uint32_t(p.fBackModel)});
    if (r.fRawCorrectionFlags >> 32)
        tiff.AddLongs(note, 19, {uint32_t(r.fRawCorrectionFlags), uint32_t(r.fRawCorrectionFlags >> 32)});
    else
        tiff.AddLongs(note, 19, {uint32_t(r.fRawCorrectionFlags)});
    if (p.fApprovalTag >= 0)
        tiff.AddIntegers(note, 20, {uint32_t(p.fApprovalTag)});
    tiff.AddIntegers(note, 22, {uint32_t(kIrFilter)});
    {
        const bool text = p.fLens == eGeneratorLens::kNone;
        std::vector<uint8_t> second = text ? Imprint("QM-LENS-080-F028") : LensImprint(p.fLens, true);
        // Byte 16 of the block is the second half's first byte, after its valid flag.
        if (p.fSettingsBlockBit6 == 1)
            second[1] |= 0x40;
        else if (p.fSettingsBlockBit6 == 0)
            second[1] &= uint8_t(~0x40);
        tiff.AddBytes(note, 23, kTypeUndefined, text ? Imprint("QM-LENS-080-A001") : LensImprint(p.fLens, false));
        tiff.AddBytes(note, 24, kTypeUndefined, second);
    }
    if (calibrated)
        tiff.AddBytes(note, 25, kTypeUndefined, p.fKeepSamples ? r.fCalibrationBlock : std::move(r.fCalibrationBlock));
    if (topStrip >= 0) {
        tiff.AddStripReference(note, 26, kTypeUndefined, tiff.StripSize(topStrip), topStrip);
        tiff.AddIntegers(note, 27, {uint32_t(r.fTopDarkRows), uint32_t(r.fRawWidth)});
    }
    tiff.AddIntegers(note, 32, {4});
    if (p.fLinkedImageId != 0)
        tiff.AddLongs(note, 43, {p.fLinkedImageId});
    tiff.AddIntegers(note, 38, {1, 1, 2, uint32_t(p.fBackModel)});
    // The header names its preview's kind: a reader takes a header without one for a fast
    // preview, so the plain 8-bit preview (format 0) is named as format 16, with its tone table.
    const int32_t previewKind = backPreview.fFormat == 0 ? 16 : backPreview.fFormat;
    tiff.AddIntegers(note, 30, {uint32_t(previewKind)});
    if (previewKind == 16) {
        std::vector<uint8_t> table(768 * 2);
        for (size_t i = 0; i < 768; ++i)
            tiff.Put16(table, 2 * i,
                       backPreview.fToneTable.empty() ? uint16_t(i / 3 * 257) : backPreview.fToneTable[i]);
        tiff.AddBytes(note, 28, kTypeUndefined, table);
    }
    if (!fast.fCompanion.empty()) {
        tiff.AddBytes(note, 28, kTypeUndefined, samples16(fast.fCompanion.data(), fast.fCompanion.size()));
        const int32_t rows = backPreview.fCompanionClaimedRows > 0 ? backPreview.fCompanionClaimedRows
                                                                   : fast.fCompanionHeight;
        tiff.AddShorts(note, 29, {uint32_t(rows), uint32_t(fast.fCompanionWidth)});
    }
    if (!backPreview.fColorMatrix.empty()) {
        std::vector<uint32_t> matrix;
        for (double m : backPreview.fColorMatrix)
            matrix.push_back(uint16_t(int16_t(std::clamp(std::lround(m * 8192), -32768L, 32767L))));
        tiff.AddShorts(note, 14, matrix, kTypeSShort);
    }
    std::vector<std::pair<int64_t, int64_t>> darks;
    for (int32_t c = 0; c < 4; ++c) {
        darks.emplace_back(c, 1);
        darks.emplace_back(4, 1);
        darks.emplace_back(kPedestal, 1);
    }
    if (fourOutput) {
        // The black the back subtracted in each quadrant (top left, top right, bottom left,
        // bottom right) and its dark calculation values.
        tiff.AddRationals(note, 56, {{4201, 20}, {4105, 20}, {4242, 20}, {4160, 20}});
        tiff.AddRationals(note, 54, {{0, 1}, {4, 1}, {2, 1}, {1, 1}, {4, 1}, {2, 1}, {2, 1}, {4, 1}});
    } else {
        tiff.AddRationals(note, 54, darks);
    }

    if (gps >= 0) {
        tiff.AddBytes(gps, 0, kTypeByte, {2, 3, 0, 0});
        tiff.AddAscii(gps, 1, p.fGpsLatitude < 0 ? "S" : "N");
        tiff.AddRationals(gps, 2, DegreesMinutesSeconds(p.fGpsLatitude));
        tiff.AddAscii(gps, 3, p.fGpsLongitude < 0 ? "W" : "E");
        tiff.AddRationals(gps, 4, DegreesMinutesSeconds(p.fGpsLongitude));
        if (std::isfinite(p.fGpsAltitude)) {
            tiff.AddBytes(gps, 5, kTypeByte, {uint8_t(p.fGpsAltitude < 0 ? 1 : 0)});
            tiff.AddRationals(gps, 6, {{std::llround(std::fabs(p.fGpsAltitude) * 100), 100}});
        }
    }
    if (thirdIfd >= 0) {
        tiff.AddLongs(thirdIfd, 254, {0});
        tiff.AddLongs(thirdIfd, 256, {uint32_t(r.fRawWidth)});
        tiff.AddLongs(thirdIfd, 257, {uint32_t(r.fRawHeight)});
        tiff.AddShorts(thirdIfd, 258, std::vector<uint32_t>(size_t(spp), 16));
        tiff.AddShorts(thirdIfd, 259, {1});
        tiff.AddShorts(thirdIfd, 262, {mosaic ? 32803u : 2u});
        tiff.AddStripReference(thirdIfd, 273, kTypeLong, 1, blackStrip);
        tiff.AddShorts(thirdIfd, 277, {uint32_t(spp)});
        tiff.AddLongs(thirdIfd, 278, {uint32_t(r.fRawHeight)});
        tiff.AddLongs(thirdIfd, 279, {uint32_t(blackFrame.size() * 2)});
        if (mosaic) {
            tiff.AddShorts(thirdIfd, 33421, {2, 2});
            tiff.AddBytes(thirdIfd, 33422, kTypeByte, {0, 1, 1, 2});
        }
        tiff.AddIntegers(thirdIfd, 50717, {uint32_t(kWhiteLevel)});
        tiff.AddIntegers(thirdIfd, 50719, {0, 0});
        tiff.AddIntegers(thirdIfd, 50720, {uint32_t(width), uint32_t(height)});
    }
    for (int32_t dir : {previewIfd}) {
        if (dir < 0)
            continue;
        tiff.AddLongs(dir, 254, {1});
        tiff.AddLongs(dir, 256, {uint32_t(pw)});
        tiff.AddLongs(dir, 257, {uint32_t(ph)});
        tiff.AddShorts(dir, 258, {16, 16, 16});
        tiff.AddShorts(dir, 259, {1});
        tiff.AddShorts(dir, 262, {2});
        tiff.AddStripReference(dir, 273, kTypeLong, 1, preview16Strip);
        tiff.AddShorts(dir, 274, {1});
        tiff.AddShorts(dir, 277, {3});
        tiff.AddLongs(dir, 278, {uint32_t(ph)});
        tiff.AddLongs(dir, 279, {uint32_t(preview.size() * 2)});
    }
    if (p.fDamage == eCaptureDamage::kLoopingNextIfd)
        tiff.SetNextDirectory(ifd0, ifd0);

    CTiffEmitter::sOptions options;
    options.fLayout = p.fLayout;
    options.fReservedGap = p.fReservedGap;
    // The header as the back stores it: directories, values and the preview in front of the
    // calibration block, where a tethered capture's header is cut.
    options.fLeadingStrips = size_t(preview8Strip) + 1;
    options.fTrailingDir = note;
    options.fTrailingTag = 25;
    r.fBytes = tiff.Write(options);
    r.fRawOffset = tiff.StripOffset(rawStrip);
    r.fRawByteCount = rawByteCount;
    r.fPreviewOffset = tiff.StripOffset(preview8Strip);
    r.fPreviewByteCount = tiff.StripSize(preview8Strip);

    switch (p.fDamage) {
    case eCaptureDamage::kCutAtByte:
        if (p.fDamageValue < r.fBytes.size())
            r.fBytes.resize(p.fDamageValue);
        break;
    case eCaptureDamage::kRawOffsetPastEnd:
        tiff.Put32(r.fBytes, tiff.EntryPosition(rawDir, 273) + 8, uint32_t(r.fBytes.size()) + 4096);
        break;
    case eCaptureDamage::kCalibrationPastEnd:
        tiff.Put32(r.fBytes, tiff.EntryPosition(note, 25) + 8, uint32_t(r.fBytes.size()) + 16);
        break;
    case eCaptureDamage::kEmptyFile:
        r.fBytes.clear();
        break;
    case eCaptureDamage::kNotTiff: {
        static const char kText[] = "This is a note kept on the card, not a capture.\n";
        r.fBytes.assign(kText, kText + sizeof kText - 1);
        break;
    }
    default:
        break;
    }
    if (p.fKeepSamples) {
        r.fSamples = std::move(samples);
        r.fBlackFrame = std::move(blackFrame);
    }
    return 0;
}

int32_t WriteFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes, time_t modified)
{
    const std::string temporary = path + ".partial";
    const int descriptor = open(temporary.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (descriptor < 0)
        return kErrFailed;
    bool ok = true;
    for (size_t done = 0; ok && done < bytes.size();) {
        const ssize_t n = write(descriptor, bytes.data() + done, bytes.size() - done);
        ok = n > 0;
        done += ok ? size_t(n) : 0;
    }
    if (ok && modified != 0) {
        const struct timespec times[2] = {{modified, 0}, {modified, 0}};
        ok = futimens(descriptor, times) == 0;
    }
    ok = fsync(descriptor) == 0 && ok;
    ok = close(descriptor) == 0 && ok;
    if (ok && std::rename(temporary.c_str(), path.c_str()) != 0)
        ok = false;
    if (!ok) {
        std::remove(temporary.c_str());
        return kErrFailed;
    }
    return 0;
}

namespace {
constexpr const char* kLensWords[] = {"none", "identified", "unidentified", "manual", "tilt-shift"};
}

bool GeneratorLensFromWord(const std::string& word, eGeneratorLens& lens)
{
    for (int32_t i = 0; i < 5; ++i)
        if (word == kLensWords[i]) {
            lens = eGeneratorLens(i);
            return true;
        }
    return false;
}

const char* GeneratorLensWord(eGeneratorLens lens)
{
    return kLensWords[int32_t(lens)];
}
