#pragma once
// The common ground of the selective-average noise reductions (Bayer mosaic and merged RGB):
// the caller's image and an owned work copy of it, the capture's gains and times, and what the
// filters derive from the black standard deviation, the gains and the noise filter bias: the
// noise level, the kernel size, the two threshold scaling factors and the truncation level.
// It also subtracts the black offset and counts dark samples.
#include <cstdint>
#include <cstdio>

class CTaskQueues;

// The main constructor's arguments under their names.
struct sNoiseReductionParams {
    uint16_t* fImage = nullptr;       // input and output of the filter, not owned
    int32_t fWidth = 0;
    int32_t fHeight = 0;
    int32_t fChannels = 1;            // 1 (Bayer) or 3 (RGB)
    int32_t fBlackOffset = 0;
    double fCorrectedBlackSD = 0;
    double fIntegrationTimeMs = 0;
    double fSignShiftGain = 1;        // only decides the sign shift
    double fDigitalGain = 1;
    double fAnalogGain = 1;
    double fScalingBase = 1;          // Bayer 1, RGB 2
    int32_t fNoiseFilterBias = 0;
    bool fSignShiftHint = false;
    int32_t* fWhiteLevel = nullptr;   // lowered to 32767 without the sign shift; may be null
    CTaskQueues* fQueues = nullptr;
    bool fUseSimd = false;
    const char* fFileName = nullptr;
    int32_t fKernelStep = 16;         // a power of two
    int32_t fKernelAdder = 4;
    int32_t fSmallestKernel = 4;
    int32_t fNrFixMode = 0;
};

class CNoiseReduction {
public:
    explicit CNoiseReduction(const sNoiseReductionParams& params);
    // A reduction of another image (null or 0 keep the source's image, width or height) with
    // the source's gains, levels, flags, kernel, thresholds and log file, and a work buffer of
    // its own with the new image's phase.
    CNoiseReduction(const CNoiseReduction& source, uint16_t* image, int32_t width, int32_t height);
    CNoiseReduction(const CNoiseReduction&) = delete;
    CNoiseReduction& operator=(const CNoiseReduction&) = delete;
    // Frees the work buffer; the log file belongs to whoever opened it.
    virtual ~CNoiseReduction();

    // The filter; true when it ran.
    virtual bool Run() = 0;

    // The noise level of a black standard deviation at the given gains; at log level 2 or more
    // the limits that applied are logged.
    static double GetNoiseLevel(double blackSD, double digitalGain, double analogGain, int32_t fixMode,
                                int32_t logLevel);
    // Whether the samples keep their full 16-bit range.
    static bool GetSignShift(bool hint, double signShiftGain, double digitalGain);
    // 65535 with the sign shift; otherwise 32767, also written into the white-level cell.
    int32_t GetTruncLevel(int32_t* whiteLevel) const;
    // The kernel side of the filter (before the subclasses' own rounding).
    static int32_t GetKernelSize(double sensorGain, double analogGain, double noiseLevel, int32_t bias,
                                 int32_t adder, int32_t smallest, int32_t step);
    static void GetScalingFactors(int32_t bias, double sensorGain, double scalingBase, double& channel,
                                  double& averages);
    // The samples by which an image starts past a 16-byte boundary, when SIMD code may run.
    static int32_t GetSimdPhase(bool useSimd, const void* image);
    // A 16-byte aligned array of phase + width x height x channels samples (free with
    // FreeWorkBuffer); null for an empty size or no memory.
    static uint16_t* AllocateWorkBuffer(bool useSimd, const void* image, int32_t width, int32_t height,
                                        int32_t channels);
    static void FreeWorkBuffer(uint16_t* buffer);
    // Rows of this many 16-bit samples keep a 16-byte phase.
    static bool IsAligned(int32_t count) { return count % 8 == 0; }
    // A gain that can feed logarithms and divisions: one that is not a positive finite number
    // is taken as 1, with a warning naming it.
    static double SaneGain(double gain, const char* what);

    // Counts work samples below the black offset and at 0; false without a work buffer.
    bool TestDarkPixels();
    // dst = src - offset clamped to 0..65535 (src may be dst); answers the samples clamped at 0,
    // or -1 without touching anything for no buffer or an offset of 0.
    static int32_t SubtractOffset(const uint16_t* src, int64_t count, int32_t offset, uint16_t* dst,
                                  std::FILE* logFile);
    // The same over the caller's image with fBlackOffset and fLogFile.
    int32_t SubtractOffset();

    double fGain = 1;
    double fAnalogGain = 1;
    double fSensorGain = 1;
    double fIntegrationTime = 0;
    double fCorrectedBlackStdDev = 0;
    double fNoiseLevel = 0;
    uint16_t* fSrcData = nullptr;       // owned work buffer
    uint16_t* fSrcData_da = nullptr;    // fSrcData advanced to the caller's 16-byte phase
    uint16_t* fImage = nullptr;
    CTaskQueues* fQueues = nullptr;
    char* fFileName = nullptr;
    int64_t fSrcBytes = 0;              // bytes of one copy of the image
    int32_t fWidth = 0;
    int32_t fHeight = 0;
    int32_t fChannels = 1;
    int32_t fNoiseFilterBias = 0;
    bool fUseSimd = false;
    bool fSignShift = false;
    bool fTestDarkPixels = false;
    int32_t fBlackOffset = 0;
    int32_t fTruncLevel = 32767;
    int32_t fLogNr = 0;
    std::FILE* fLogFile = nullptr;
    int32_t fKX = 0;
    int32_t fKY = 0;
    int32_t fSkipX = 0;
    int32_t fSkipY = 0;
    int32_t fChannelThr = 0;
    int32_t fLumaThr = 0;
    double fScalingChannel = 1;
    double fScalingAverages = 1;
};

// A threshold computed in double precision, truncated toward zero (and kept within 32 bits).
int32_t TruncToInt(double value);
// A debug key's value truncated toward zero (0 when the key is not set).
int32_t KeyTrunc(const char* name);
// Opens one of the noise reduction's diagnostic logs for appending. Its name is a plain file
// name, or one under "\\KDDumpDir\\"; either way the file lives in the dump folder (made when
// missing), never in the current folder. Null when it cannot be opened.
std::FILE* OpenNoiseLog(const char* name);
