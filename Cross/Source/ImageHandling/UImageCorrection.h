#pragma once
// The record of every adjustment of one image: tone, gradation curves, histogram levels, colour
// corrections, sharpening, noise filters, white balance, lens corrections, grayscale, input and
// output colour management, scene calibration with its custom white, closed-loop colour
// calibration and dust removal. Settings in raw files, presets and the history each hold one.
// It owns the image's gradation curves and hands itself to the tone curves as their owner; they
// read the tone settings through the getters below.
//
// The record persists in a keyed form of 17 key groups and in an older binary form that holds
// only part of it. Every copy goes through the keyed form. Tone levels are 14-bit (0-16383)
// unless named 8-bit; arrays of four levels are indexed 0 = all channels, 1-3 = red, green, blue.
#include "UFileReference.h"
#include "UStreamable.h"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

class CAggregateCurve;
class CClosedLoopColor;
class CCustomWhite;
class CDustPoint;
class CKeyCoder;
class CGammaNegCurve;
class CPointCurve;
class CSinglePointCurve;
struct sMicroParams;

// One selective-colour correction: a source hue, lightness and saturation moved to a
// destination, over an angular width of hues.
struct sSelectiveColorEntry {
    sSelectiveColorEntry() = default;
    sSelectiveColorEntry(float srcH, float srcL, float srcS, float dstH, float dstL, float dstS, float angle)
        : SrcH(srcH), SrcL(srcL), SrcS(srcS), DstH(dstH), DstL(dstL), DstS(dstS), Angle(angle) {}
    sSelectiveColorEntry(double srcH, double srcL, float srcS, float dstH, float dstL, float dstS, float angle)
        : sSelectiveColorEntry(float(srcH), float(srcL), srcS, dstH, dstL, dstS, angle) {}

    float SrcH = 0, SrcL = 0, SrcS = 0;
    float DstH = 0, DstL = 0, DstS = 0;
    float Angle = 0;
};

class CImageCorrection : public CStreamable {
public:
    static constexpr int32_t kGradationCount = 7;
    static constexpr int32_t kSliderCount = 6;         // three keyed, three kept in the binary form
    static constexpr int32_t kGroupCount = 17;
    static constexpr int32_t kPartCount = 13;
    // The tool parts of presets, numbered as the per-tool preset categories.
    enum {
        ePartColorCorrections = 0, ePartExposure, ePartGradationCurves, ePartHistogram, ePartLensCorrections,
        ePartNoiseFilter, ePartSharpness, ePartWhiteBalance, ePartGrayscale, ePartColorManagement,
        ePartSceneCalibration, ePartDust, ePartColorCalibration
    };

    CImageCorrection();
    // A default record that decodes the source's keyed form.
    CImageCorrection(const CImageCorrection& source);
    CImageCorrection& operator=(const CImageCorrection&) = delete;
    ~CImageCorrection() override;

    // Binary form, written at version 11; the reader takes versions 1 to 11.
    bool ReadFrom(CStream& stream) override;
    void WriteTo(CStream& stream) const override;
    int8_t GetVersion() const override { return 11; }
    // The record's class tag, which the binary forms of the records holding one write before it.
    int32_t GetSubVersion() const override { return 2; }

    // Keyed form: every group in a fixed order, then the whole-record keys. Decoding changes
    // only what it reads; a missing key keeps the field unless the key has a stated default.
    int16_t Encode(CKeyCoder& coder) const override;
    int16_t Decode(CKeyCoder& coder) override;
    // One key group (0-16) or tool part (0-12); -1, changing nothing, for another number.
    int32_t EncodeGroup(int32_t group, CKeyCoder& coder) const;
    int32_t DecodeGroup(int32_t group, CKeyCoder& coder);
    int32_t EncodePart(int32_t part, CKeyCoder& coder) const;
    int32_t DecodePart(int32_t part, CKeyCoder& coder);

    // Per-tool resets; the constructor runs them all.
    void ResetColorCorrection();
    void ResetToneAndCurves();
    void ResetExposure();
    void ResetCurves();
    void ResetGradations();
    void ResetHistogram();
    void ResetSharpening();
    void ResetNoiseFilter();
    void ResetLensCorrection();
    void ResetColorManagement();
    void ResetSceneCalibration();
    void ResetColorCalibration();
    // Prepares the record for an image that is not a raw capture.
    void SetNonRawDefaults();
    static void GetDefaultGrayScale(double weights[4]);

    // Tool parts: the apply flags of part 0-12. Part 7 has none, so it is never applied.
    void SetPartEnabled(int32_t part, bool on);
    // 0 applied, 1 not; 2 for exposure when its two flags differ.
    int32_t GetPartState(int32_t part) const;
    // How many of the eleven tool entries of a 17-bit key-group mask have the bit value; groups
    // 0 and 7 make one entry, as do 5 and 6; groups 10, 11, 15 and 16 are not counted.
    static int32_t CountGroupsInMask(uint32_t mask, bool value);

    // Tone and exposure.
    int8_t GetBrightness() const { return fBrightness; }
    void SetBrightness(int8_t value) { fBrightness = value; }
    int8_t GetContrast() const { return fContrast; }
    void SetContrast(int8_t value) { fContrast = value; }
    float GetGamma() const { return fGamma; }
    void SetGamma(float value) { fGamma = value; }
    bool GetApplySliders() const { return fApplySliders; }
    void SetApplySliders(bool on) { fApplySliders = on; }
    int32_t GetHighlightRecovery() const { return fHighlightRecovery; }
    void SetHighlightRecovery(int32_t value) { fHighlightRecovery = value; }
    int32_t GetShadowFill() const { return fShadowFill; }
    void SetShadowFill(int32_t value) { fShadowFill = value; }
    int32_t GetClarity() const { return fClarity; }
    void SetClarity(int32_t value) { fClarity = value; }
    // Exposure factor; 1.0 is neutral.
    double GetEV() const { return fEV; }
    void SetEV(double value) { fEV = value; }
    bool GetApplyEV() const { return fApplyEV; }
    void SetApplyEV(bool on) { fApplyEV = on; }
    int8_t GetAutoShadow() const { return fAutoShadow; }
    void SetAutoShadow(int8_t value) { fAutoShadow = value; }
    int8_t GetAutoHighlight() const { return fAutoHighlight; }
    void SetAutoHighlight(int8_t value) { fAutoHighlight = value; }
    bool GetRemoveCastShadow() const { return fRemoveCastShadow; }
    void SetRemoveCastShadow(bool on) { fRemoveCastShadow = on; }
    bool GetRemoveCastHighlight() const { return fRemoveCastHighlight; }
    void SetRemoveCastHighlight(bool on) { fRemoveCastHighlight = on; }

    // Curves: 0 all channels, 1-3 red, green, blue, 4-6 red, green, blue of the second slot.
    CPointCurve* GetGradation(int32_t index) const { return fGradations[index]; }
    // Stores the pointer; the curve it replaces stays with whoever else holds it.
    // A built curve network takes the new curve into its chains.
    void SetGradation(int32_t index, CPointCurve* curve);
    // Line-art threshold, 8-bit.
    uint16_t GetThreshold() const { return fThreshold; }
    void SetThreshold(uint16_t value) { fThreshold = value; }
    bool GetApplyCurves() const { return fApplyCurves; }
    void SetApplyCurves(bool on) { fApplyCurves = on; }
    // 4 means the caller's default.
    int32_t GetFilmCurve() const { return fFilmCurve; }
    void SetFilmCurve(int32_t value) { fFilmCurve = value; }
    int32_t GetEffectiveFilmCurve(int32_t defaultCurve) const;

    // Histogram levels. Group 0 is the shadow end, 1 the highlight end; dot-colour channels 1-3
    // are red, green and blue, 4-7 are carried.
    uint8_t GetDotColor(int32_t group, int32_t channel) const { return fDotColor[group][channel - 1]; }
    void SetDotColor(int32_t group, int32_t channel, uint8_t value) { fDotColor[group][channel - 1] = value; }
    // Index 0 treats input below the shadow level, 1 input above the highlight level: 0 clamp to
    // the dot colour, 1 linear ramp to black or white, 2 (highlight only) full white.
    int32_t GetEndPoint(int32_t index) const { return fEndPoints[index]; }
    void SetEndPoint(int32_t index, int32_t value) { fEndPoints[index] = value; }
    uint16_t GetShadow(int32_t channel) const { return fShadow[channel]; }
    void SetShadow(int32_t channel, uint16_t level) { fShadow[channel] = level; }
    uint8_t GetShadow8(int32_t channel) const { return uint8_t(fShadow[channel] >> 6); }
    void SetShadow8(int32_t channel, uint8_t value) { fShadow[channel] = uint16_t(value << 6); }
    // The gray point is 8-bit already; the 8-bit form is its low byte.
    uint16_t GetGray(int32_t channel) const { return fGray[channel]; }
    uint8_t GetGray8(int32_t channel) const { return uint8_t(fGray[channel] & 0xFF); }
    void SetGray(int32_t channel, uint16_t value) { fGray[channel] = value; }
    uint16_t GetHighlight(int32_t channel) const { return fHighlight[channel]; }
    void SetHighlight(int32_t channel, uint16_t level) { fHighlight[channel] = level; }
    uint8_t GetHighlight8(int32_t channel) const { return uint8_t(fHighlight[channel] >> 6); }
    void SetHighlight8(int32_t channel, uint8_t value) { fHighlight[channel] = uint16_t(value << 6); }
    // The histogram levels, the gamma curve and the gray balance are applied.
    bool GetApplyHistogram() const { return fApplyHistogram; }
    void SetApplyHistogram(bool on) { fApplyHistogram = on; }

    // Colour corrections. Rows are source hues (1 red, 2 green, 3 blue, 4 cyan, 5 magenta,
    // 6 yellow), columns adjustments (1 cyan, 2 magenta, 3 yellow, 4 red, 5 green, 6 blue).
    int16_t GetColorCorr(int32_t row, int32_t column) const { return fColorCorr[row - 1][column - 1]; }
    void SetColorCorr(int32_t row, int32_t column, int16_t value) { fColorCorr[row - 1][column - 1] = value; }
    int16_t GetSaturation() const { return fSaturation; }
    void SetSaturation(int16_t value) { fSaturation = value; }
    int32_t GetVibrancy() const { return fVibrancy; }
    void SetVibrancy(int32_t value) { fVibrancy = value; }
    // Positions 0-5; setting 0-2 also moves that slider's curve, when it has one.
    int8_t GetGradationSlider(int32_t position) const { return fGradationSliders[position]; }
    void SetGradationSlider(int32_t position, int8_t value);
    bool GetApplyCC() const { return fApplyCC; }
    void SetApplyCC(bool on) { fApplyCC = on; }
    int32_t GetColorModel() const { return fColorModel; }
    void SetColorModel(int32_t value) { fColorModel = value; }
    const std::vector<sSelectiveColorEntry>& GetSelectiveColors() const { return fSelectiveColors; }
    std::vector<sSelectiveColorEntry>& GetSelectiveColors() { return fSelectiveColors; }

    // Sharpening; colour factors are addressed by channel 1-3.
    int16_t GetUSMAmount() const { return fUSMAmount; }
    void SetUSMAmount(int16_t value) { fUSMAmount = value; }
    int16_t GetUSMRadius() const { return fUSMRadius; }
    void SetUSMRadius(int16_t value) { fUSMRadius = value; }
    int16_t GetUSMDarkLimit() const { return fUSMDarkLimit; }
    void SetUSMDarkLimit(int16_t value) { fUSMDarkLimit = value; }
    uint8_t GetUSMNoiseLimit() const { return fUSMNoiseLimit; }
    void SetUSMNoiseLimit(uint8_t value) { fUSMNoiseLimit = value; }
    uint16_t GetUSMColFactor(int32_t channel) const { return fUSMColFactor[channel - 1]; }
    void SetUSMColFactor(int32_t channel, uint16_t value) { fUSMColFactor[channel - 1] = value; }
    bool GetApplyUSM() const { return fApplyUSM; }
    void SetApplyUSM(bool on) { fApplyUSM = on; }
    // The export's development results that the sharpening reads; not owned, never stored.
    sMicroParams* GetSharpenAdjustment() const { return fSharpenAdjustment; }
    void SetSharpenAdjustment(sMicroParams* params) { fSharpenAdjustment = params; }

    // Noise.
    int32_t GetColorNoiseRadius() const { return fColorNoiseRadius; }
    void SetColorNoiseRadius(int32_t value) { fColorNoiseRadius = value; }
    bool GetApplyCNFilter() const { return fApplyCNFilter; }
    void SetApplyCNFilter(bool on) { fApplyCNFilter = on; }
    int32_t GetNoiseFilterBias() const { return fNoiseFilterBias; }
    void SetNoiseFilterBias(int32_t value) { fNoiseFilterBias = value; }
    bool GetApplyNoiseFilterBias() const { return fApplyNoiseFilterBias; }
    void SetApplyNoiseFilterBias(bool on) { fApplyNoiseFilterBias = on; }
    bool GetApplyNoiseFilter() const { return fApplyCNFilter || fApplyNoiseFilterBias; }
    int32_t GetMoireRemoval() const { return fMoireRemoval; }
    void SetMoireRemoval(int32_t value) { fMoireRemoval = value; }

    // White balance.
    int32_t GetColorTemperature() const { return fColorTemperature; }
    void SetColorTemperature(int32_t value) { fColorTemperature = value; }
    double GetTint() const { return fTint; }
    void SetTint(double value) { fTint = value; }

    // Lens corrections: a mask of three corrections (7 all), the fall-off amount in percent,
    // and the lens the corrections use (-1 none or unknown).
    int32_t GetLensCorrection() const { return fLensCorrection; }
    void SetLensCorrection(int32_t mask) { fLensCorrection = mask; }
    int32_t GetVignetteAmount() const { return fVignetteAmount; }
    void SetVignetteAmount(int32_t value) { fVignetteAmount = value; }
    bool GetApplyLensCorrection() const { return fApplyLensCorrection; }
    void SetApplyLensCorrection(bool on) { fApplyLensCorrection = on; }
    int32_t GetVLensType() const { return fVLensType; }
    void SetVLensType(int32_t value) { fVLensType = value; }
    int32_t GetLensAperture() const { return fLensAperture; }
    void SetLensAperture(int32_t value) { fLensAperture = value; }
    double GetVLensDistance() const { return fVLensDistance; }
    void SetVLensDistance(double value) { fVLensDistance = value; }

    // 0 RGB 8-bit, 1 RGB 16-bit, 2 gray 8-bit, 3 line art, 4 CMYK, 5 gray 16-bit.
    int32_t GetMode() const { return fMode; }
    void SetMode(int32_t value) { fMode = value; }

    // Output colour management.
    bool GetSoftProof() const { return fSoftProof; }
    void SetSoftProof(bool on) { fSoftProof = on; }
    bool GetConvert() const { return fConvert; }
    void SetConvert(bool on) { fConvert = on; }
    bool GetEmbedProfile() const { return fEmbedProfile; }
    void SetEmbedProfile(bool on) { fEmbedProfile = on; }
    const CFileSpec& GetRGBProfile() const { return fRGBProfile; }
    void SetRGBProfile(const CFileSpec& spec) { fRGBProfile = spec; }
    const CFileSpec& GetCMYKProfile() const { return fCMYKProfile; }
    void SetCMYKProfile(const CFileSpec& spec) { fCMYKProfile = spec; }
    const CFileSpec& GetGrayProfile() const { return fGrayProfile; }
    void SetGrayProfile(const CFileSpec& spec) { fGrayProfile = spec; }
    // Chooses the output profile and mode from a profile's name; "Source" keeps the source
    // colour space. deepFlag is 0 for 8-bit and 1 for 16-bit output.
    void SetOutputProfile(const std::string& name, int32_t deepFlag);

    // Grayscale: an overall percentage, then the red, green and blue weights.
    double GetGrayScaleWeight(int32_t index) const;
    void SetGrayScaleWeight(int32_t index, double value);
    bool GetApplyGrayScale() const { return fApplyGrayScale; }
    void SetApplyGrayScale(bool on) { fApplyGrayScale = on; }

    // Input colour management. Working spaces: 0 "Quellmarin RGB", 1 "Quellmarin L* RGB",
    // 4 "Quellmarin L* XTreme RGB", 5 "KimbrelRGBInput".
    bool GetApplyCM() const { return fApplyCM; }
    void SetApplyCM(bool on) { fApplyCM = on; }
    const CFileSpec& GetInputProfile() const { return fInputProfile; }
    void SetInputProfile(const CFileSpec& spec) { fInputProfile = spec; }
    int32_t GetColorWorkingSpace() const { return fColorWorkingSpace; }
    void SetColorWorkingSpace(int32_t value) { fColorWorkingSpace = value; }
    void SelectWorkingSpaceProfile();
    // True when it changed the input profile.
    bool UpdateWorkingSpaceProfile();
    bool HasStandardInputProfile() const;

    // Scene calibration.
    bool GetApplySceneCalibration() const { return fApplySceneCalibration; }
    void SetApplySceneCalibration(bool on) { fApplySceneCalibration = on; }
    bool GetApplySceneCastCorrection() const { return fApplySceneCastCorrection; }
    void SetApplySceneCastCorrection(bool on) { fApplySceneCastCorrection = on; }
    bool GetApplySceneEqualization() const { return fApplySceneEqualization; }
    void SetApplySceneEqualization(bool on) { fApplySceneEqualization = on; }
    CCustomWhite* GetCustomWhite() const { return fCustomWhite.get(); }
    // Takes over `white` in place of the correction's custom white, which is deleted; null
    // gives a default one.
    void SetCustomWhite(std::unique_ptr<CCustomWhite> white);

    // Dust removal.
    bool GetApplyDustRemoval() const { return fApplyDustRemoval; }
    void SetApplyDustRemoval(bool on) { fApplyDustRemoval = on; }
    const std::vector<CDustPoint>& GetDustPoints() const { return fDustPoints; }
    std::vector<CDustPoint>& GetDustPoints() { return fDustPoints; }
    const std::string& GetDustSerialNumber() const { return fDustSerialNumber; }
    void SetDustSerialNumber(const std::string& serial) { fDustSerialNumber = serial; }
    // Fits the dust points to an image of that size and rotation taken with the back `serial`.
    void ValidateDustPoints(int32_t width, int32_t height, int32_t rotation, const std::string& serial,
                            bool releaseGainMaps);

    // Colour calibration.
    bool GetApplyColorCalibration() const { return fApplyColorCalibration; }
    void SetApplyColorCalibration(bool on) { fApplyColorCalibration = on; }
    CClosedLoopColor* GetClosedLoopColor() const { return fClosedLoopColor.get(); }

    // Kept only by the binary form.
    bool GetBinaryFlag() const { return fBinaryFlag; }
    void SetBinaryFlag(bool on) { fBinaryFlag = on; }

    // Near-linear tone: gamma 2.1 or less, a level range over 12000, contrast 9 or less and the
    // first four gradation curves straight through two points.
    bool IsToneNearLinear() const;
    static bool IsFirstDebugValueOne();

    // Tone-curve network. Per channel 1-3 (red, green, blue) an input chain combines the gamma,
    // the gradation curves, the negative-film curves, the contrast and the gray balance; the
    // channel's levels curve maps that chain between the shadow and highlight levels, and the
    // output chain (gamma-negative curve, then the levels curve) is what the channel tables
    // sample. The curves read this record's fields whenever their tables are refreshed, so a
    // changed setting shows at the next table build. The operations that use the network build
    // it first when it is absent; building it again replaces it.
    void BuildCurveNetwork();
    // Gradation curves follow ApplyCurves, contrast ApplySliders, gamma and gray balance
    // ApplyHistogram, the slider curves ApplyCC.
    void UpdateCurveEnables();
    // Fills the three 16,384-entry channel tables from the output chains. A table never rises
    // by more than 64 from one entry to the next; falling steps are kept. Leaves all gradation
    // curves enabled, whatever ApplyCurves says, until the next UpdateCurveEnables.
    void BuildChannelLUTs();
    // 768 bytes: the 256-entry 8-bit tables of red, green and blue, one after the other.
    void Build8BitChannelTables(uint8_t* out);
    // Moves each channel's gray point onto the mean of the three.
    void UpdateGrayBalance();
    void SetGrayBalanceEnabled(bool on);
    // Deletes the network and the channel tables; gradation and slider curves stay.
    void DeleteCurveNetwork();
    // Network curves are null before the network is built, the tables before BuildChannelLUTs;
    // a slider curve exists only when one was given.
    CSinglePointCurve* GetSliderCurve(int32_t position) const { return fSliderCurves[position]; }
    // Takes ownership of the curve for slider position 0-2, deleting the one it replaces.
    void SetSliderCurve(int32_t position, CSinglePointCurve* curve);
    const uint16_t* GetChannelLUT(int32_t channel) const { return fChannelLUTs[channel - 1].get(); }
    CAggregateCurve* GetChannelCurve(int32_t channel) const;
    CGammaNegCurve* GetGammaNegCurve(int32_t channel) const;
    CSinglePointCurve* GetGrayBalanceCurve(int32_t channel) const;

    // Colour-correction matrix. The sums weigh each hue's amount per output channel (1-3);
    // they are valid from UpdateColorCorrectionSums until ColorCorr or Saturation change.
    void UpdateColorCorrectionSums();
    int16_t GetColorCorrectionSum(int32_t channel, int32_t hue) const { return fCCSums[channel - 1][hue - 1]; }
    bool HasColorCorrection() const;
    // Corrects `count` interleaved 14-bit RGB pixels with the sums (`out` may be `in`); writes
    // nothing when ApplyCC is off or there is no correction. Only the hues a pixel has move it,
    // and results stay within 0-16383.
    void ApplyColorCorrection(int32_t count, const uint16_t* in, uint16_t* out) const;
    // The dominant hue, 1-6 in the matrix's row order; a gray is 1.
    static int32_t GetHueSector(int32_t r, int32_t g, int32_t b);

private:
    struct sCurveNetwork;
    void LinkInputChain(int32_t channel);
    struct sKey;
    static const sKey kKeys[];
    static const size_t kKeyCount;

    // Keyed helpers.
    const sKey* FindKey(const char* key) const;
    void SetDefaults(std::initializer_list<const char*> keys);
    void SetDefault(const sKey& key);
    void EncodeKey(const sKey& key, CKeyCoder& coder) const;
    void DecodeKey(const sKey& key, CKeyCoder& coder);
    void DecodeSceneSwitches(CKeyCoder& coder);
    void DecodeNoiseFilter(CKeyCoder& coder);
    static void EncodeGradations(const CImageCorrection& record, CKeyCoder& coder);
    static void DecodeGradations(CImageCorrection& record, CKeyCoder& coder);
    static void EncodeNoiseSwitch(const CImageCorrection& record, CKeyCoder& coder, const char* key);
    static void EncodeSelectiveColors(const CImageCorrection& record, CKeyCoder& coder);
    static void DecodeSelectiveColors(CImageCorrection& record, CKeyCoder& coder);
    static void EncodeCastCorrection(const CImageCorrection& record, CKeyCoder& coder);
    static void EncodeDustPoints(const CImageCorrection& record, CKeyCoder& coder);
    static void DecodeDustPoints(CImageCorrection& record, CKeyCoder& coder);

    // The keyed fields take their defaults from the key table when the record is made.
    // Tone and exposure.
    int8_t fBrightness = {};
    int8_t fContrast = {};
    float fGamma = {};
    bool fApplySliders = {};
    int32_t fHighlightRecovery = {};
    int32_t fShadowFill = {};
    int32_t fClarity = {};
    double fEV = {};
    bool fApplyEV = {};
    int8_t fAutoShadow = {};
    int8_t fAutoHighlight = {};
    bool fRemoveCastShadow = {};
    bool fRemoveCastHighlight = {};
    // Curves and line art.
    CPointCurve* fGradations[kGradationCount] = {};
    uint16_t fThreshold = {};
    bool fApplyCurves = {};
    int32_t fFilmCurve = {};
    // Histogram levels.
    uint16_t fShadow[4] = {};
    uint16_t fGray[4] = {};
    uint16_t fHighlight[4] = {};
    uint8_t fDotColor[2][7] = {};
    int32_t fEndPoints[2] = {};
    bool fApplyHistogram = {};
    // Colour corrections.
    int16_t fColorCorr[6][6] = {};
    int16_t fSaturation = {};
    int32_t fVibrancy = {};
    int8_t fGradationSliders[kSliderCount] = {};
    bool fApplyCC = {};
    int32_t fColorModel = {};
    std::vector<sSelectiveColorEntry> fSelectiveColors;
    // The curves of gradation sliders 0-2, owned; the record never makes them itself.
    CSinglePointCurve* fSliderCurves[3] = {};
    // Derived from the matrix and Saturation: per output channel and hue.
    int16_t fCCSums[3][6] = {};
    // The tone-curve network and the channel tables it fills; absent until needed.
    std::unique_ptr<sCurveNetwork> fNetwork;
    std::unique_ptr<uint16_t[]> fChannelLUTs[3];
    // Sharpening.
    int16_t fUSMAmount = {};
    int16_t fUSMRadius = {};
    int16_t fUSMDarkLimit = {};
    uint8_t fUSMNoiseLimit = {};
    uint16_t fUSMColFactor[3] = {};
    bool fApplyUSM = {};
    sMicroParams* fSharpenAdjustment = nullptr;
    // Noise.
    int32_t fColorNoiseRadius = {};
    bool fApplyCNFilter = {};
    int32_t fNoiseFilterBias = {};
    bool fApplyNoiseFilterBias = {};
    int32_t fMoireRemoval = {};
    // White balance.
    int32_t fColorTemperature = {};
    double fTint = {};
    // Lens corrections.
    int32_t fLensCorrection = {};
    int32_t fVignetteAmount = {};
    bool fApplyLensCorrection = {};
    int32_t fVLensType = {};
    int32_t fLensAperture = {};
    double fVLensDistance = {};
    // Image mode and output colour management.
    int32_t fMode = {};
    bool fConvert = {};
    bool fSoftProof = {};
    bool fEmbedProfile = {};
    CFileSpec fRGBProfile;
    CFileSpec fCMYKProfile;
    CFileSpec fGrayProfile;
    // Grayscale.
    double fGrayScale[4] = {};
    bool fApplyGrayScale = {};
    // Input colour management.
    bool fApplyCM = {};
    CFileSpec fInputProfile;
    int32_t fColorWorkingSpace = {};
    // Scene calibration.
    bool fApplySceneCalibration = {};
    bool fApplySceneCastCorrection = {};
    bool fApplySceneEqualization = {};
    std::unique_ptr<CCustomWhite> fCustomWhite;
    // Dust.
    bool fApplyDustRemoval = {};
    std::vector<CDustPoint> fDustPoints;
    std::string fDustSerialNumber;
    // Colour calibration.
    bool fApplyColorCalibration = {};
    std::unique_ptr<CClosedLoopColor> fClosedLoopColor;
    // Binary form only.
    bool fBinaryFlag = true;
};
