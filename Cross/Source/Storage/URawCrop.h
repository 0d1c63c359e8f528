#pragma once
// The full-crop description: one rectangle of one capture on its way into the development driver.
// It carries the raw samples of the rectangle with their geometry, the capture values the stages
// read, the per-capture tables of a multi-shot development, the raw colour correction, the job's
// adjustments and dust points, and the seam data of the custom white.
//
// The record owns only its rectangles and its dust points. Whoever fills it releases the rest
// before the record goes, in this order: the colour correction (when fOwnsColorCorrection), the
// defect mask (when fOwnsDefectMask), the buffer (when fOwnsBuffer), then the custom-white seam
// data through its holder's Clear. The multi-shot tables are released by the driver that
// consumes them. Records are not copied.
#include "UDustPoint.h"
#include "UGeometry.h"

#include <cstdint>
#include <vector>

class CClarifyMap;
class CRawColorCorrection;
struct sCwSmlData;

struct sRawCrop {
    sRawCrop();
    ~sRawCrop();
    sRawCrop(const sRawCrop&) = delete;
    sRawCrop& operator=(const sRawCrop&) = delete;

    // Clears every field: pointers null, numbers 0, flags false, rectangles empty, the sensor
    // temperature unknown (-274) and the dust points gone. Releases nothing else.
    void Reset();

    // Raw samples of fRawBufferRect: rows of fWidth pixels of fBufferComponents samples each.
    uint16_t* fBuffer;
    // One bit per pixel of fCropRect, rows aligned to 32 columns; set for defective pixels.
    uint32_t* fDefectMask;
    uint32_t fDefectMaskWords;
    // 1 for a single-shot mosaic, 3 for merged multi-shot RGB, 4, 6 or 16 for one plane a shot.
    int32_t fBufferComponents;
    // Row length of fBuffer in pixels (halved for six components or more).
    int32_t fWidth;
    // Raw column where the two halves of a split-readout sensor meet; -1 without split readout.
    int32_t fSplitColumn;
    // Requested rectangle in output (rotated) coordinates, grown by the processing margin.
    CXRect fCropRect;
    // The requested rectangle before the margin: what the caller keeps of the result.
    CXRect fOutputRect;
    // Raw-coordinate rectangle that fBuffer holds.
    CXRect fRawBufferRect;
    // fCropRect in raw coordinates.
    CXRect fSensorRect;
    CRawColorCorrection* fColorCorrection;
    // Red, green and blue channel gains.
    double fGains[3];
    double fIsoGain;
    // What takes the level where the raw samples clip to the top of the 16-bit range: 65535 /
    // (white level - black level) for a document with a white level below 65535 (about 4 for a
    // 14-bit sensor), else 1.
    double fClipScale;
    double fAnalogGain;
    double fSensitivityGain;
    bool fOwnsBuffer;
    bool fOwnsColorCorrection;
    bool fOwnsDefectMask;
    // 0x04 single shot with shot flag 0x2000; 0x08 back model 7 or lower; 0x10 back models 15-53
    // with the correction entry 0x2000; multi-shot captures of the older loader: 0x01 and 0x02.
    uint8_t fRawFlags;
    int16_t fIso;
    // Degrees: 0, 90, 180 or 270; -1 when unknown.
    int16_t fOrientation;
    int16_t fShotCount;
    int32_t fCCDType;
    int32_t fIRFilter;
    double fExposureTimeMs;
    double fIntegrationTimeMs;
    // Degrees Celsius; -274 when unknown.
    double fSensorTemperature;
    // The job's exposure adjustment as a linear gain (1 = none).
    double fExposureGain;
    int32_t fNoiseFilterBias;
    // 2 (correlation demosaic) when moire removal is asked for, else 1 (gradient interpolation).
    int32_t fDemosaicMethod;
    int32_t fMoireRemoval;
    int32_t fBlackSD;
    int32_t fInputBlackLevel;
    // Bit 0: the stitch correction is already applied to fBuffer.
    uint32_t fStatus;
    bool fNoiseBlur;
    int32_t fHighlightRecovery;
    int32_t fShadowFill;
    int32_t fClarity;
    // Borrowed, never released through the record.
    CClarifyMap* fClarifyMap;
    uint64_t fRawCorrectionFlags;
    // The job's dust points in output coordinates, limited to those touching the rectangle.
    std::vector<CDustPoint> fDustPoints;
    // Output scale in percent for the interpolation stage (0 = full size).
    double fScalePercent;
    // Multi-shot tables of the maker note; each array is owned and counted by the field after it.
    uint32_t* fHsMulti;
    uint32_t fHsMultiCnt;
    void* fMsMultiCol;
    uint32_t fMsMultiColCnt;
    void* fBlemishList;
    uint32_t fBlemishDataSize;
    // Stored raw size in output orientation (multi-shot only).
    int32_t fStoredWidth;
    int32_t fStoredHeight;
    // Bounding box of the image area in raw coordinates (multi-shot only).
    CXRect fBoundingBox;
    // Strip of a parallel run counted from 1; 0 for a run in one piece; 65 for a multi-shot
    // rectangle developed whole.
    int32_t fStripIndex;
    uint16_t* fBlackImage;
    uint32_t fBlackImageSize;
    void* fMultiShotPosList;
    uint32_t fMultiShotPosListSize;
    // Private copy of the custom white's four seam crops; owned whenever it is not null.
    sCwSmlData* fCwSmlData;
    // The development's output holds fOutputRect alone, rows packed, instead of fCropRect: the
    // demosaic writes only the kept pixels and the colour conversion finds them there. Set only
    // where nothing after the demosaic reads the margins (see CanDevelopPacked).
    bool fPackedOutput;
};

// The holder's release of what a record owns, in the order above: the colour correction, the
// defect mask and the buffer, each only when its ownership flag is set, then the seam crops
// through Clear. Each released pointer becomes null; the flags, the borrowed clarity map and the
// multi-shot tables stay as they are.
void ReleaseOwnedPointers(sRawCrop& crop);
// Frees the five multi-shot tables as the document's reader made them (fHsMulti and fMsMultiCol
// 32-bit, fBlemishList, fBlackImage and fMultiShotPosList 16-bit arrays) and clears them with
// their counts.
void ReleaseMultiShotTables(sRawCrop& crop);
