#include "UNoiseReduction.h"

#include "UDebugManager.h"
#include "UDumpFile.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {
constexpr int32_t kLargestKernel = 32;

char* CopyName(const char* name)
{
    const char* text = name ? name : "Unknown File";
    const size_t length = std::strlen(text);
    char* copy = new char[length + 1];
    std::memcpy(copy, text, length + 1);
    return copy;
}

int64_t SampleCount(int32_t width, int32_t height, int32_t channels)
{
    if (width <= 0 || height <= 0 || channels <= 0)
        return 0;
    return int64_t(width) * height * channels;
}
}   // namespace

int32_t TruncToInt(double value)
{
    if (std::isnan(value))
        return 0;
    if (value >= double(INT32_MAX))
        return INT32_MAX;
    if (value <= double(INT32_MIN))
        return INT32_MIN;
    return int32_t(value);
}

int32_t KeyTrunc(const char* name)
{
    return TruncToInt(GetDebugKeyValue(name));
}

std::FILE* OpenNoiseLog(const char* name)
{
    static constexpr char kPrefix[] = "\\KDDumpDir\\";
    if (!name || !*name)
        return nullptr;
    if (std::strncmp(name, kPrefix, sizeof(kPrefix) - 1) == 0)
        name += sizeof(kPrefix) - 1;
    const std::string folder = GetDumpFolder();
    std::error_code ignored;   // a folder that cannot be made shows as a file that cannot be opened
    std::filesystem::create_directories(folder, ignored);
    return std::fopen((folder + name).c_str(), "a+");
}

double CNoiseReduction::SaneGain(double gain, const char* what)
{
    if (std::isfinite(gain) && gain > 0)
        return gain;
    DebugMessage("Warning! %s=%g is not a usable gain, taking 1", what, gain);
    return 1;
}

CNoiseReduction::CNoiseReduction(const sNoiseReductionParams& params)
{
    fGain = SaneGain(params.fDigitalGain, "digitalGain");
    fAnalogGain = SaneGain(params.fAnalogGain, "analogGain");
    fSensorGain = fGain * fAnalogGain;
    fIntegrationTime = params.fIntegrationTimeMs;
    fCorrectedBlackStdDev = params.fCorrectedBlackSD;
    fNoiseLevel = GetNoiseLevel(fCorrectedBlackStdDev, fGain, fAnalogGain, params.fNrFixMode, KeyTrunc("LogNR"));

    fSrcData = AllocateWorkBuffer(params.fUseSimd, params.fImage, params.fWidth, params.fHeight, params.fChannels);
    fImage = params.fImage;
    fQueues = params.fQueues;
    fFileName = CopyName(params.fFileName);
    fSrcBytes = SampleCount(params.fWidth, params.fHeight, params.fChannels) * 2;
    fWidth = params.fWidth;
    fHeight = params.fHeight;
    fChannels = params.fChannels;
    fNoiseFilterBias = params.fNoiseFilterBias;
    fUseSimd = params.fUseSimd;
    fSignShift = GetSignShift(params.fSignShiftHint, params.fSignShiftGain, fGain);
    fTestDarkPixels = IsDebugKeySet("TestDarkPixels");
    fBlackOffset = IsDebugKeySet("BlackOffset") ? KeyTrunc("BlackOffset") : params.fBlackOffset;
    fTruncLevel = GetTruncLevel(params.fWhiteLevel);
    fLogNr = KeyTrunc("LogNr");
    fLogFile = nullptr;
    fSrcData_da = fSrcData ? fSrcData + GetSimdPhase(fUseSimd, fImage) : nullptr;

    GetScalingFactors(fNoiseFilterBias, fSensorGain, params.fScalingBase, fScalingChannel, fScalingAverages);
    fKX = fKY = GetKernelSize(fSensorGain, fAnalogGain, fNoiseLevel, fNoiseFilterBias, params.fKernelAdder,
                              params.fSmallestKernel, params.fKernelStep);
}

CNoiseReduction::CNoiseReduction(const CNoiseReduction& source, uint16_t* image, int32_t width, int32_t height)
    : fGain(source.fGain), fAnalogGain(source.fAnalogGain), fSensorGain(source.fSensorGain),
      fIntegrationTime(source.fIntegrationTime), fCorrectedBlackStdDev(source.fCorrectedBlackStdDev),
      fNoiseLevel(source.fNoiseLevel), fImage(image ? image : source.fImage), fQueues(source.fQueues),
      fFileName(CopyName(source.fFileName)), fWidth(width ? width : source.fWidth),
      fHeight(height ? height : source.fHeight), fChannels(source.fChannels),
      fNoiseFilterBias(source.fNoiseFilterBias), fUseSimd(source.fUseSimd), fSignShift(source.fSignShift),
      fTestDarkPixels(source.fTestDarkPixels), fBlackOffset(source.fBlackOffset), fTruncLevel(source.fTruncLevel),
      fLogNr(source.fLogNr), fLogFile(source.fLogFile), fKX(source.fKX), fKY(source.fKY), fSkipX(source.fSkipX),
      fSkipY(source.fSkipY), fChannelThr(source.fChannelThr), fLumaThr(source.fLumaThr),
      fScalingChannel(source.fScalingChannel), fScalingAverages(source.fScalingAverages)
{
    // The byte length follows the image this object works on, so that a view of a different
    // size can never make the work copy read or write past either buffer.
    fSrcBytes = SampleCount(fWidth, fHeight, fChannels) * 2;
    fSrcData = AllocateWorkBuffer(fUseSimd, fImage, fWidth, fHeight, fChannels);
    fSrcData_da = fSrcData ? fSrcData + GetSimdPhase(fUseSimd, fImage) : nullptr;
}

CNoiseReduction::~CNoiseReduction()
{
    FreeWorkBuffer(fSrcData);
    delete[] fFileName;
}

double CNoiseReduction::GetNoiseLevel(double blackSD, double digitalGain, double analogGain, int32_t fixMode,
                                      int32_t logLevel)
{
    const double g = SaneGain(digitalGain, "digitalGain");
    const double a = SaneGain(analogGain, "analogGain");
    const double s = std::isnan(blackSD) ? 0 : blackSD;
    const double gain = g * a;
    const double low = 30 * a;

    double level = s;
    if (s >= low) {
        if (fixMode == 0) {
            level = low + 3 * std::log(s);
        } else {
            level = low + 4 * std::log(s - low + 1);
            if (logLevel >= 2)
                DebugMessage("noiseLevelOld=%g noiseLevel=%g", low + 3 * std::log(s), level);
        }
    }
    const double scale = fixMode == 1 ? 96 : fixMode == 2 ? 128 : 192;
    const double maxIsoNoiseLevel = 65536 / (scale * gain);
    const double q = IsDebugKeySet("NraGFactScale") ? GetDebugKeyValue("NraGFactScale") : 1;
    const double blackMin = 20 * std::max(1.0, std::sqrt(400 / gain) / q);
    double limit = maxIsoNoiseLevel;
    if (blackMin > limit) {
        limit = blackMin;
        if (logLevel >= 2)
            DebugMessage("blackMin=%g noiseLevel=%g maxIsoNoiseLevel=%g", blackMin, level, maxIsoNoiseLevel);
    }
    if (level > limit) {
        if (logLevel >= 2)
            DebugMessage("noiseLevel=%g maxIsoNoiseLevel=%g", level, limit);
        level = limit;
    }
    return std::min(level, 80 * a);
}

bool CNoiseReduction::GetSignShift(bool hint, double signShiftGain, double digitalGain)
{
    if (IsDebugKeySet("NoNrTrunc"))
        return true;
    if (IsDebugKeySet("ForceNrTrunc"))
        return false;
    return signShiftGain < 2.5 || digitalGain < 2.5 || hint;
}

int32_t CNoiseReduction::GetTruncLevel(int32_t* whiteLevel) const
{
    if (fSignShift)
        return 65535;
    if (whiteLevel)
        *whiteLevel = 32767;
    return 32767;
}

void CNoiseReduction::GetScalingFactors(int32_t bias, double sensorGain, double scalingBase, double& channel,
                                        double& averages)
{
    double f1, f2;
    if (bias > 0) {
        const double a = 50 / (4 + sensorGain);
        f1 = std::max(2.0, a);
        f2 = std::max(1.66, a);
    } else {
        f1 = 2 * scalingBase;
        f2 = 18 * scalingBase / (2 + sensorGain);
    }
    channel = std::max(0.1, (bias * f1 + 100) / 100);
    averages = std::max(0.1, (bias * f2 + 100) / 100);
}

int32_t CNoiseReduction::GetKernelSize(double sensorGain, double analogGain, double noiseLevel, int32_t bias,
                                       int32_t adder, int32_t smallest, int32_t step)
{
    // The gains were made usable by the caller; the clamp only keeps the conversion defined for
    // a noise level that is not a number.
    const double raw = adder + 5 * std::log2(sensorGain) + 4 * noiseLevel / (20 * analogGain);
    int32_t k = TruncToInt(std::clamp(std::isnan(raw) ? 0.0 : raw, -1000.0, 1000.0));
    if (bias > 0)
        k += (25 * bias) / 10;
    else if (bias < 0)
        k += TruncToInt(std::clamp(6.0 * bias / sensorGain, -1000.0, 1000.0));
    k = std::min(std::max(k, smallest), kLargestKernel);
    if (bias == 10)
        k = kLargestKernel;
    if (k >= 7) {
        k = (k + step / 2) & ~(step - 1);
        k = std::min(std::max(k, step), kLargestKernel);
        if (bias == -10 && k > step)
            k = step;
    }
    return k;
}

int32_t CNoiseReduction::GetSimdPhase(bool useSimd, const void* image)
{
    if (!useSimd)
        return 0;
    return int32_t((reinterpret_cast<uintptr_t>(image) / 2) % 8);
}

uint16_t* CNoiseReduction::AllocateWorkBuffer(bool useSimd, const void* image, int32_t width, int32_t height,
                                              int32_t channels)
{
    const int64_t samples = SampleCount(width, height, channels);
    if (samples == 0)
        return nullptr;
    const uint64_t bytes = uint64_t(GetSimdPhase(useSimd, image) + samples) * 2;
    const uint64_t rounded = (bytes + 15) & ~uint64_t(15);
    return static_cast<uint16_t*>(std::aligned_alloc(16, rounded));
}

void CNoiseReduction::FreeWorkBuffer(uint16_t* buffer)
{
    std::free(buffer);
}

bool CNoiseReduction::TestDarkPixels()
{
    if (!fSrcData)
        return false;
    const int64_t samples = fSrcBytes / 2;
    int32_t low = 0, zero = 0;
    for (int64_t i = 0; i < samples; ++i) {
        low += fSrcData[i] < fBlackOffset;
        zero += fSrcData[i] == 0;
    }
    if (fLogFile)
        std::fprintf(fLogFile, "nlow=%d nZero=%d\n", low, zero);
    if (fLogNr > 0)
        DebugMessage("TestDarkPixels(): nlow=%d nZero=%d", low, zero);
    return true;
}

int32_t CNoiseReduction::SubtractOffset(const uint16_t* src, int64_t count, int32_t offset, uint16_t* dst,
                                        std::FILE* logFile)
{
    if (!src || !dst || offset == 0)
        return -1;
    int32_t truncated = 0;
    for (int64_t i = 0; i < count; ++i) {
        const int64_t v = int64_t(src[i]) - offset;
        if (v >= 65536) {
            dst[i] = 65535;
        } else if (v < 0) {
            dst[i] = 0;
            ++truncated;
        } else {
            dst[i] = uint16_t(v);
        }
    }
    if (logFile)
        std::fprintf(logFile, "SubtractOffset=%d, truncated %d samples \n", offset, truncated);
    return truncated;
}

int32_t CNoiseReduction::SubtractOffset()
{
    return SubtractOffset(fImage, fSrcBytes / 2, fBlackOffset, fImage, fLogFile);
}
