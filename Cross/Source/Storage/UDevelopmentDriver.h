#pragma once
// The development driver: takes one full-crop description through the raw-domain and RGB-domain
// stages of the development and writes the developed rectangle, three 16-bit values per pixel,
// into the caller's output. The driver frames the stage sequence of the record's shot count: the
// common start settles the gains, runs the custom white's crop correction, releases the record's
// custom-white seam data and starts the timeline; the common end converts the colour in place,
// in cancellable chunks.
//
// Beside it: the green-row balance of one sensor, the decimated preview of a record and the
// progress relay of the capture code and the raw buffer's previews.
#include <cstdint>

class CCustomWhite;
class CLensInfo;
class CProgress;
class CRawImageFile;
class CTaskQueues;
class CTimeline;
struct sMicroParams;
struct sRawCrop;

// One development: the driver's arguments and the values its common start derives for the
// sequences.
struct sDevelopment {
    uint16_t* fOutput = nullptr;
    sRawCrop* fCrop = nullptr;
    CLensInfo* fLensInfo = nullptr;
    int32_t fColorNoiseRadius = 0;
    CTaskQueues* fQueues = nullptr;
    // Bit 0 lateral chromatic aberration, bit 1 distortion, bit 2 illumination fall-off.
    int32_t fLensFlags = 0;
    int32_t fImageWidth = 0;
    int32_t fImageHeight = 0;
    CRawImageFile* fDocument = nullptr;
    int32_t fVignetteAmount = 0;
    CCustomWhite* fCustomWhite = nullptr;
    sMicroParams* fMicroParams = nullptr;

    // The ISO gain, times the sensitivity gain when the colour correction has a gradation curve.
    double fEffectiveGain = 1.0;
    // The noise reduction may lower it; later stages receive the current value.
    int32_t fWhiteLevel = 65535;
    int32_t fRecoveryAmount = 0;
    // Checkpoints of the sequence; the frame starts it and reports it under "exportTimer".
    CTimeline* fTimeline = nullptr;
    // A sequence that ran to its end but did not develop the record clears it: the frame then
    // converts no colour and answers false.
    bool fSuccess = true;
};

// A stage sequence: false ends the development at once.
using tDevelopmentSequence = bool (*)(sDevelopment& development);
struct sDevelopmentSequences {
    tDevelopmentSequence fSingleShot;
    tDevelopmentSequence fMultiShot;
};

// True when the development finished. False without an output or a crop, when a sequence
// fails, when the queues ask to stop, and when the colour conversion cannot run. The lens
// information, the queues and the custom white are optional. The record's custom-white seam
// data is always released.
bool ProcessFullCrop(uint16_t* output, sRawCrop* crop, CLensInfo* lensInfo, int32_t colorNoiseRadius,
                     CTaskQueues* queues, int32_t lensFlags, int32_t imageWidth, int32_t imageHeight,
                     CRawImageFile* document, int32_t vignetteAmount, CCustomWhite* customWhite,
                     sMicroParams* microParams);
// ProcessFullCrop's signature, for callers that let a test put another driver in its place.
using tFullCropDriver = bool (*)(uint16_t* output, sRawCrop* crop, CLensInfo* lensInfo, int32_t colorNoiseRadius,
                                 CTaskQueues* queues, int32_t lensFlags, int32_t imageWidth, int32_t imageHeight,
                                 CRawImageFile* document, int32_t vignetteAmount, CCustomWhite* customWhite,
                                 sMicroParams* microParams);
// Whether a development of the record may write its output rectangle alone, rows packed (the
// record's fPackedOutput), instead of the whole crop rectangle: a single shot demosaiced by the
// gradient interpolation (method 1 or 255), with no stage after the demosaic that works over the
// crop rectangle (lens corrections of the RGB output, dust, highlight recovery, the adaptive
// filter, clarity, the repair test), and the output rectangle inside the crop rectangle by one
// margin on every side. The developed pixels are the same either way.
bool CanDevelopPacked(const sRawCrop& crop, int32_t colorNoiseRadius, const CLensInfo* lensInfo, int32_t lensFlags);
// The frame around the given sequences; ProcessFullCrop runs it with the development's own.
bool RunDevelopment(sDevelopment& development, const sDevelopmentSequences& sequences);

// Multiplies every green sample of the record's mosaic that is not 0xFFFF by 33013 / 32768 on
// the rectangle's even rows and by 32284 / 32768 on its odd rows; products that reach 0xFFFF
// store 0xFFFE. Green sites follow the raw coordinates of fRawBufferRect.
void BalanceGreenRows(sRawCrop& crop);

// The record's fSensorRect decimated by `factor` into three values per pixel, times the ISO
// gain: a mosaic turned by the record's orientation, merged RGB as it lies, separate shots as
// the mosaic of shot 0 (six or sixteen of them at half the rectangle's scale, so the factor must
// be even). False, nothing written, for a factor below 2 or a sensor rectangle outside the
// buffer.
bool DecimateCropPreview(uint16_t* output, int32_t factor, const sRawCrop& crop);

// Forwards progress with an offset to a progress object, when there is one.
class CProgressRelay {
public:
    static constexpr int32_t kMessageSize = 256;

    explicit CProgressRelay(CProgress* progress);

    void Start(int32_t range, const char* message);
    void SetValue(int32_t value);
    void SetProgress(int32_t current, int32_t total);
    void GetProgress(int32_t& current, int32_t& total) const;
    // Narrows the progress to [current / range, total / range] when a positive range was started.
    void Sync();
    // `value` becomes the offset of the values that follow; the progress shows it, without its
    // message.
    void SetValueClearMessage(int32_t value);
    // Keeps a copy (cut at 255 characters) and shows it as the progress message.
    void SetMessage(const char* text);
    // Copies the kept message into `destination`, which holds kMessageSize characters.
    void CopyMessage(char* destination) const;
    void SetText(const char* text);
    bool IsCancelled();

    CProgress* GetProgressObject() const { return fProgress; }
    int32_t GetOffset() const { return fOffset; }

private:
    CProgress* fProgress;
    int32_t fOffset = 0;
    int32_t fCurrent = 0;
    int32_t fTotal = 2147483647;
    int32_t fStartRange = -1;
    char fMessage[kMessageSize] = {};
};
