#pragma once
// The two stage sequences the development driver frames: the single-shot sequence corrects the
// mosaic and demosaics it into the output; the multi-shot sequence merges the shots of a
// sensor-shift capture (or takes merged data) and corrects the RGB result.
//
// Each sequence decides which stage runs, in which order and with which arguments; the stages
// themselves are the operations of CSingleShotStages and CMultiShotStages, whose defaults run
// the real ones. A caller may hand its own to watch or replace them.
#include "UGeometry.h"

#include <cstdint>
#include <memory>

class CHighlightRecoverer;
class CMultiShot;
class CRawImageFile;
class CTaskQueues;
class CXRect;
struct sDcbContext;
struct sDevelopment;
struct sInterpolateDecimateRotateArgs;
struct sRawCrop;
struct sRGBNrParams;

// Green balance treatments, chosen by the sequence (debug key "ForceGGBalance", else developer
// debug value 40).
enum class eGreenBalance {
    kForceGlobal,    // the global balance; its outcome is ignored
    kNone,           // 'L'
    kBloomOrLocal,   // 'M': bloom suppression, the local balance when that fails
    kBuildMap,       // 'N': build the grid map, write it as "GGMap", apply it
    kReadMap,        // 'O': read "GGMap", apply it, write it as "GGMapCompare"
    kBloom           // every other value: bloom suppression
};

// The inputs of the correlation demosaic, taken from the crop record and the development.
struct sCorrelatInputs {
    int32_t fBayerWidth = 0, fBayerHeight = 0;   // the raw buffer's
    uint16_t* fBayer = nullptr;
    CXRect fRgbRect;                   // the crop rectangle
    int32_t fXOffset = 0, fYOffset = 0;   // of the sensor rectangle in the raw buffer
    double fTotalGain = 1;
    double fBlackSD = 0;
    int32_t fRotation = 0;
    int32_t fMoireLevel = 0;
    double fGains[3] = {1, 1, 1};
    uint16_t* fRgb = nullptr;
    int32_t fHighlightLevel = 0;
    int32_t fClipLevel = 65535;
    bool fMoireSimd = false;
    CTaskQueues* fQueues = nullptr;
    bool fShowMosaic = false;   // the diagnostic run instead of the demosaic
};

class CSingleShotStages {
public:
    CSingleShotStages();
    virtual ~CSingleShotStages();
    CSingleShotStages(const CSingleShotStages&) = delete;
    CSingleShotStages& operator=(const CSingleShotStages&) = delete;

    // Developer column repair of one absolute column over the row pair at `row`.
    virtual void CorrectColumn(int32_t origin, int32_t row, uint16_t* rowPixels, int32_t stride, int32_t column,
                               int32_t markRow, int32_t mode);
    virtual void BalanceGreenRows(sRawCrop& crop);
    // The stitch seam of the document's stored recipes over the record.
    virtual void CorrectSeam(sRawCrop& crop, CRawImageFile* document);
    // The whole raw noise reduction with its hot-pixel passes; false on a failed allocation.
    virtual bool ReduceNoise(sDevelopment& development);
    // Lateral aberration of the mosaic (through the tilt/shift map when the lens has an adapter).
    virtual void CorrectLensBayer(sDevelopment& development, bool tiltShift);
    // False when the chosen treatment failed.
    virtual bool BalanceGreen(sRawCrop& crop, eGreenBalance treatment);
    // Builds the recoverer over the mosaic before the demosaic; FinishRecovery runs it over the
    // RGB output and lets it go.
    virtual void StartRecovery(const double gains[3], sDevelopment& development);
    virtual void FinishRecovery(uint16_t* output, int32_t width, int32_t height);
    // The tiled demosaic; its result code (negative on failure).
    virtual int32_t Interpolate(const sInterpolateDecimateRotateArgs& args);
    // The DCB demosaic of a record the sequence has set up; its success.
    virtual bool RunDcb(sDcbContext& context);
    // The correlation demosaic (or its diagnostic run) over the inputs; its success.
    virtual bool RunCorrelat(const sCorrelatInputs& inputs);
    virtual void RemoveDust(sRawCrop& crop, uint16_t* output, const CXRect& rect);
    // The edge-directed 5 x 5 filter over the output; skipped with a log line when its copy
    // cannot be allocated.
    virtual void FilterAdaptive(uint16_t* output, int32_t width, int32_t height);
    // The record's clarity map over the output at the crop rectangle, the image height being the
    // full height, with gains 1.
    virtual void ApplyClarity(sDevelopment& development);
    // Distortion and fall-off of the RGB output by the development's lens flags.
    virtual void CorrectLensRGB(sDevelopment& development, bool tiltShift);

private:
    std::unique_ptr<CHighlightRecoverer> fRecoverer;
};

// The sensors whose lens corrections are known.
bool IsLensCapable(int32_t ccdType);
// The demosaic method of a record: developer debug value 36, the record's own when that is 1,
// then the debug keys "filtDeb" (with the colour-noise radius 1: 3, 2: 2), "UseCDM" (2) and
// "UseDCB" (3), in this order.
int32_t ChooseDemosaicMethod(const sRawCrop& crop, int32_t colorNoiseRadius);
// The record's moire removal when it lies in 0..5, else 0; the debug key "MoireSupp" overrides.
int32_t ChooseMoireLevel(const sRawCrop& crop);

// The single-shot sequence with the real stages, or with the given ones.
bool DevelopSingleShot(sDevelopment& development);
bool DevelopSingleShot(sDevelopment& development, CSingleShotStages& stages);

// The stages of the multi-shot sequence. The merge stages receive the merge the sequence has set
// up (kind, buffer, active area, positions, level tables, bad columns).
class CMultiShotStages {
public:
    CMultiShotStages();
    virtual ~CMultiShotStages();
    CMultiShotStages(const CMultiShotStages&) = delete;
    CMultiShotStages& operator=(const CMultiShotStages&) = delete;

    // Hot pixels of the separate shots, before the merge.
    virtual void RepairHotPixels(sRawCrop& crop, CTaskQueues* queues);
    // The shot buffer routed into `output` (width and height in sensor positions); its success.
    virtual bool PreProcess(CMultiShot& merge, int32_t kind, uint16_t* output, int32_t width, int32_t height,
                            const sRawCrop& crop);
    // The finishing of the merged output; rewrites the record's rectangles and width.
    virtual bool Finalize(CMultiShot& merge, int32_t kind, uint16_t* output, sRawCrop& crop, CTaskQueues* queues);
    // "noNr": the black offset taken from `count` values.
    virtual void SubtractOffset(uint16_t* buffer, int64_t count, int32_t offset);
    // The RGB noise reduction; false when it could not run.
    virtual bool ReduceNoise(const sRGBNrParams& params);
    virtual void RemoveDust(sRawCrop& crop);
    // The lens corrections from rectangle `from` (the buffer's) toward `to`: through the tilt/shift
    // map, or fall-off and aberration.
    virtual void CorrectLensTiltShift(sDevelopment& development, const CXRect& from, const CXRect& to);
    virtual void CorrectLens(sDevelopment& development, const CXRect& from, const CXRect& to);
    virtual void FilterAdaptive(uint16_t* buffer, int32_t width, int32_t height);
    // Highlight recovery over the record's buffer with the white-balance gains `wb`.
    virtual void Recover(const double wb[3], sDevelopment& development);
    virtual void ApplyClarity(sDevelopment& development, const double gains[3]);
    // The sharpness pass of a merge of `kind` set up over the record's buffer, writing the active
    // area into the output with the colour gains; its success.
    virtual bool Sharpen(CMultiShot& merge, sDevelopment& development, const double gains[3]);
};

// The multi-shot sequence with the real stages, or with the given ones.
bool DevelopMultiShot(sDevelopment& development);
bool DevelopMultiShot(sDevelopment& development, CMultiShotStages& stages);
