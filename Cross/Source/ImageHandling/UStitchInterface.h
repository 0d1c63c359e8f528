#pragma once
// The seam-correction recipes of a capture and their holder. A stitched sensor is read out in
// two halves joined at a vertical seam; the stitch recipe says how to even out that seam, the
// split recipe how to match the parts of sensors that are split further. A recipe whose
// strategy is 25 (FORCE_RE_DETECTION) must not be applied: the seam is detected again.
//
// The capture record keeps a copy of the stitch recipe in its own stream form, written and read
// by SaveCorrection and ReadCorrection below (strategy byte, then by strategy: nothing, four
// offsets, or an order byte and three coefficients, each double as the stream's two words).
//
// Where a seam is decided: the stored recipes are read from the document (its maker note first,
// then its capture record) and checked; one that may be applied is loaded into a correction
// object, otherwise the seam is detected again on the samples at hand and the chosen model is
// turned back into recipes. Sensors with a stitch row (12 and 14) take split correction, the
// other stitched sensors (8, 9, 11 and 13) stitch correction; other sensors need none.
//
// Developer keys: "NostitchCorrection" (one key with "nostitchCorrection": keys ignore case)
// switches seam correction off everywhere: an import leaves the seam undecided and every apply
// form does nothing and answers false. "MarkStitch" paints the measured seam instead of
// correcting it. "ForceSplitAlg" takes split correction for every sensor, "ForceStitchDetection"
// detects even over a usable recipe, "NoAutoStitchDetect" lets a recipe marked 25 count as
// applicable, "SplitUK" and "DiffmeandiffTHR" set the limits of back models 50 to 52.
//
// One interface serves one document or camera. Each apply, read and save operation holds the
// interface's recursive lock; a caller that binds fRawImageFile before a call holds the lock
// across both (CMutexProtector on GetLock()), so that strips developed at once see one recipe.
#include <cstdint>

class CStream;
class CRawImageFile;
class CSourceInfo;
class CRawCaptureInfo;
class CSplitBase;
class CXMutex;
struct sRawCrop;

constexpr uint8_t FORCE_RE_DETECTION = 25;
constexpr int32_t MAXPOLYORDER = 2;

// A polynomial in the sample value or the row: coefficients of x^0, x^1 and x^2; those above
// the order are 0.
struct sStitchPolynomial {
    uint8_t order;
    double coefficients[3];
};

// 40 bytes: the strategy at 0, from 8 either four channel offsets (strategy 1) or a polynomial
// (strategies 2 and 3); the two share their bytes.
struct sStitchRecipe {
    sStitchRecipe();

    uint8_t stitchStrategy;                 // 0 none, 1 offsets, 2 value, 3 row polynomial, 25
    union {
        double offsets[4];                  // one per Bayer channel
        sStitchPolynomial poly;
    };
};

// 392 bytes: a strategy per split part, then for each part and Bayer channel a polynomial.
struct sSplitRecipe {
    sSplitRecipe();

    uint8_t splitStrategy[3];
    sStitchPolynomial poly[3][4];
};

class CStitchInterface {
public:
    CStitchInterface();
    CStitchInterface(const CStitchInterface&) = delete;
    CStitchInterface& operator=(const CStitchInterface&) = delete;
    // Deletes both recipes. A holder that lent the interface a recipe of its own nulls the
    // pointer first.
    virtual ~CStitchInterface();

    // Writes the capture record's copy of a recipe. Sensors without a seam, and those also
    // split by a stitch row, always store strategy 0 (the recipe handed in is changed). A
    // recipe that cannot be stored is written as 25 and answers false.
    static bool SaveCorrection(CStream* stream, int32_t ccdType, sStitchRecipe& recipe);
    // Reads what SaveCorrection wrote; a record older than version 14 holds no recipe and gives
    // 25. False for a recipe that must be detected again. `layoutKnown`, when given, turns false
    // for a strategy byte that SaveCorrection never writes: the bytes after it cannot be placed,
    // so whatever follows the recipe in the stream cannot be read either.
    static bool ReadCorrection(int32_t recordVersion, int32_t ccdType, CStream* stream, sStitchRecipe& recipe,
                               bool warn, bool* layoutKnown = nullptr);

    // Fills fStitchRecipe from the document and checks it (offsets and polynomial values at 0 and
    // 1024 within 128). True when it may be applied without detection, or when the sensor has no
    // stitch; a ccdType of -1 skips the sensor test.
    bool ReadStoredCorrection(CRawImageFile* rawFile, int32_t ccdType, bool warn);
    // The same for fSplitRecipe (limit 512); a part that fails is marked 25. Stitched sensors only.
    bool ReadStoredSplit(CRawImageFile* rawFile, int32_t ccdType, bool warn);
    // Copies the model a detection chose into the recipes (either may be null). A split part
    // whose model cannot be stored is marked 25 and the answer is false.
    static bool RetrieveCorrection(CSplitBase* correction, sStitchRecipe* stitchRecipe, sSplitRecipe* splitRecipe);
    // Puts a stitch recipe into the capture record of the document (the source and capture
    // records, when null, are the document's). Without a recipe the record gets 25 when
    // forceReDetection is set, else 0, and the answer is false.
    static bool PrepareCorrectionforSaving(CRawImageFile* rawFile, const sStitchRecipe* recipe, CSourceInfo* source,
                                           CRawCaptureInfo* capture, bool forceReDetection);
    // A buffer of count samples for a stitched sensor (delete[] by the caller); null for another
    // sensor or a negative count, which also turns the correction off for this interface.
    uint16_t* AllocCorrectionBuffer(int32_t ccdType, int64_t count);
    // The limits of back models 50 to 52 on sensors without a stitch row, under "SplitUK".
    // False for back model 0 and for such a back without a stitch correction object.
    bool SetBackSpecificParams(int32_t ccdType, CSplitBase* correction);
    // The lock a caller holds across binding fRawImageFile and the call that uses it.
    CXMutex* GetLock() const { return fMutex; }

    // Applies the stored seam correction of the document in fRawImageFile to a buffer of raw
    // samples in place, detecting the seam again where no stored recipe can be used. True when
    // the correction ran or was not needed. fRawImageFile is null again afterwards, so callers
    // that want the stored recipes set it just before each call. `detected` may be null.
    bool ConditionallyApplyBuffer(uint16_t* samples, int32_t width, int32_t height, int32_t phase,
                                  const double* blackDeviations, double temperature, double gain,
                                  int32_t deviationCount, int32_t blackLevel, int32_t ccdType, int32_t backModel,
                                  bool* detected);

    // The seam of a development crop, with the document's stored recipes; `save` asks for a
    // detected recipe to be stored with the capture. True when the correction ran or was not
    // needed.
    bool ConditionallyApply(sRawCrop* crop, int32_t backModel, CRawImageFile* rawFile, bool save);
    // The buffer form with the use-stored flag, which also asks for a detected recipe to be
    // kept with the capture. `detected` may be null.
    virtual bool ConditionallyApply(uint16_t* samples, int32_t width, int32_t height, int32_t phase,
                                    const double* blackDeviations, double temperature, double gain,
                                    int32_t deviationCount, int32_t blackLevel, int32_t ccdType, bool useStored,
                                    int32_t backModel, bool* detected);
    // Whether seam correction is switched off ("nostitchCorrection", "MarkStitch", or no
    // correction buffer), so that captures keep their seams undecided.
    virtual bool IsCorrectionOff() const;

    sStitchRecipe* fStitchRecipe = nullptr;     // owned; made on first need
    sSplitRecipe* fSplitRecipe = nullptr;       // owned; made on first need
    CRawImageFile* fRawImageFile = nullptr;     // the document whose records hold the recipes
    int32_t fBackModel = 0;
    bool fNoCorrectionBuffer = false;

private:
    // The buffer form without the lock.
    bool ApplyToBuffer(uint16_t* samples, int32_t width, int32_t height, int32_t phase, const double* blackDeviations,
                       double temperature, double gain, int32_t deviationCount, int32_t blackLevel, int32_t ccdType,
                       bool useStored, int32_t backModel, bool* detected);
    // Loads the stored recipes into a correction object; true when there is something to apply.
    bool LoadSplit(CSplitBase* correction, bool overBuffer);
    bool LoadStitch(CSplitBase* correction, bool overBuffer);

    CXMutex* fMutex = nullptr;   // owned
};
