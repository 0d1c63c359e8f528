#pragma once
// How an image is framed and output, next to its adjustments: zoom, resolution, crop, rotation,
// mirroring and a few capture values. Every image setting owns one, and so do the application
// preferences. The crop is kept twice: as edges in centimetres at the output resolution, and as
// a crop relative to the image (0 to 1), which is what later exports cut by. Fields of the older
// scanning lineage (frame, descreen, feeder position) are kept and stored without behaviour.
#include "UCropGeometry.h"
#include "UStreamable.h"

#include <cstdint>
#include <vector>

class COutputPreset;

class CImageDescription : public CStreamable {
public:
    CImageDescription();
    ~CImageDescription() override;

    // Binary form, written at version 11; the reader takes versions 1 to 11. Neither OutputPPI
    // nor the relative crop is in it.
    bool ReadFrom(CStream& stream) override;
    void WriteTo(CStream& stream) const override;
    int8_t GetVersion() const override { return 11; }
    int32_t GetSubVersion() const override { return 1; }
    // Keyed form. Decoding leaves missing keys at the coder's empty values and repairs a
    // relative crop that leaves the image.
    int16_t Encode(CKeyCoder& coder) const override;
    int16_t Decode(CKeyCoder& coder) override;

    void ResetDefaults();

    float GetZoom() const { return fZoom; }
    void SetZoom(float zoom) { fZoom = zoom; }
    bool GetMirror() const { return fMirror; }
    void SetMirror(bool on) { fMirror = on; }
    // Not positive: unset, the output preset's resolution or 300 applies.
    void SetResolution(int32_t ppi) { fResolution = ppi; }
    int32_t GetOutputPPI() const { return fOutputPPI; }
    void SetOutputPPI(int32_t ppi) { fOutputPPI = ppi; }
    int32_t GetEffectiveResolution() const;
    int8_t GetDescreen() const { return fDescreen; }
    void SetDescreen(int8_t level) { fDescreen = level; }
    bool GetUnitsFlag() const { return fUnitsFlag; }
    void SetUnitsFlag(bool on) { fUnitsFlag = on; }
    // 1.0 with the units flag set, 2.54 without.
    double GetUnitsFactor() const { return fUnitsFlag ? 1.0 : 2.54; }
    uint8_t GetAdaptiveLight() const { return fAdaptiveLight; }
    void SetAdaptiveLight(uint8_t level) { fAdaptiveLight = level; }
    int32_t GetCaptureType() const { return fCaptureType; }
    void SetCaptureType(int32_t type) { fCaptureType = type; }
    int32_t GetExposure() const { return fExposure; }
    void SetExposure(int32_t exposure) { fExposure = exposure; }
    int32_t GetAperture() const { return fAperture; }
    void SetAperture(int32_t aperture) { fAperture = aperture; }
    uint8_t GetResizeLevel() const { return fResizeLevel; }
    void SetResizeLevel(uint8_t level) { fResizeLevel = level; }
    bool GetAutoFocus() const { return fAutoFocus; }
    void SetAutoFocus(bool on) { fAutoFocus = on; }
    int16_t GetFeederPosition() const { return fFeederPosition; }
    void SetFeederPosition(int16_t position) { fFeederPosition = position; }
    int16_t GetFrame() const { return fFrame; }
    bool GetBinaryFlag() const { return fBinaryFlag; }
    void ClearTransientFlag() { fTransientFlag = false; }
    // In degrees; the orientation operations act on 0, 90, 180 and 270.
    double GetRotation() const { return fRotation; }
    void SetRotation(double degrees) { fRotation = degrees; }

    // Crop edges in centimetres.
    float GetCropLeft() const { return fCropLeft; }
    float GetCropTop() const { return fCropTop; }
    float GetCropRight() const { return fCropRight; }
    float GetCropBottom() const { return fCropBottom; }
    void SetCropLeft(float value) { fCropLeft = value; }
    void SetCropTop(float value) { fCropTop = value; }
    void SetCropRight(float value) { fCropRight = value; }
    void SetCropBottom(float value) { fCropBottom = value; }
    void SetCropEdges(float left, float top, float right, float bottom);
    float GetCropWidth() const { return fCropRight - fCropLeft; }
    float GetCropHeight() const { return fCropBottom - fCropTop; }
    bool HasCropEdges() const { return GetCropWidth() > 0 && GetCropHeight() > 0; }

    // Output pixels per inch of the unscaled image: Zoom x effective resolution / 100.
    float GetOutputScale() const;
    // The pixel size of the edge crop; never 0.
    int32_t GetOutputWidth() const;
    int32_t GetOutputHeight() const;
    bool HasOutputSize() const { return GetOutputWidth() != 0 && GetOutputHeight() != 0; }

    // Bytes of an image of the mode (0 RGB 8-bit, 1 RGB 16-bit, 2 gray 8-bit, 3 line art,
    // 4 CMYK, 5 gray 16-bit, 6 CMYK 16-bit) and size; 0 for other modes.
    static int64_t GetByteCount(int32_t mode, double width, double height);
    // Bytes of the output of an image of that size: its relative crop at the zoom.
    double GetOutputByteCount(int32_t mode, double width, double height) const;

    // Exchanges the two when the image is turned by 90 or 270 degrees.
    void SwapForRotation(int32_t& first, int32_t& second) const;
    void SwapForRotation(uint32_t& first, uint32_t& second) const;
    // Maps coordinates of the unrotated image (flag clear) to its turned, mirrored presentation,
    // or back (flag set), for an image of the given size. Other rotations leave them.
    void TransformPoint(int32_t& x, int32_t& y, int32_t width, int32_t height, bool toImage) const;
    void TransformPoint(double& x, double& y, double width, double height, bool toImage) const;
    // Both corners transformed, then ordered.
    void TransformRect(int32_t& left, int32_t& top, int32_t& right, int32_t& bottom, int32_t width, int32_t height,
                       bool toImage) const;
    void TransformRect(double& left, double& top, double& right, double& bottom, double width, double height,
                       bool toImage) const;

    // Sets the zoom, or centres a crop of the right extent, so that the horizontal (vertical)
    // crop gives `requested` at the output; both sizes in the crop's unit. True when the zoom
    // changed.
    bool FitCropToWidth(float requested, float extent);
    bool FitCropToHeight(float requested, float extent);

    // No relative crop: its width or height is exactly 0, or both are exactly 1.
    bool HasNoRelativeCrop() const;
    // The relative crop, or the whole image when there is none.
    tRelativeCrop GetRelativeCrop() const;
    void SetRelativeCrop(const tRelativeCrop& crop) { fRelativeCrop = crop; }
    // Kind 1 a centred square, kind 2 a 4 % border, others the whole image.
    static tRelativeCrop AutoCropRect(int32_t kind, double width, double height);
    // Derives the relative crop from the crop edges for an image of that size in pixels, when
    // there are edges and no relative crop yet; true when it did.
    bool ConvertCropToRelative(double width, double height);
    // Zoom and output resolution from an output preset, for an image of that size.
    void ApplyOutputSize(const COutputPreset& preset, double width, double height);

    static float GetLevelFactor(int32_t level);
    static int32_t GetLevelCount() { return 3; }
    // The longest side of the preview of a described image.
    static int32_t GetPreviewSideLimit() { return 900; }

private:
    struct sKey;
    static const std::vector<sKey>& Keys();
    bool FitCropExtent(float& start, float& end, float requested, float extent);
    template <class T> void Transform(T& x, T& y, T width, T height, bool toImage) const;
    int32_t OutputPixels(float extent) const;

    float fZoom = 100.0f;
    float fCropLeft = 0, fCropRight = 0, fCropTop = 0, fCropBottom = 0;
    int16_t fFrame = 0;
    bool fMirror = false;
    int32_t fResolution = 300;
    int32_t fOutputPPI = 0;
    int32_t fCaptureType = 0;
    int32_t fExposure = 12;
    int32_t fAperture = 9;
    int8_t fDescreen = 0;
    bool fUnitsFlag = true;
    bool fTransientFlag = false;
    uint8_t fAdaptiveLight = 0;
    bool fBinaryFlag = true;        // kept by the binary form only
    double fRotation = 0;
    uint8_t fResizeLevel = 1;
    bool fAutoFocus = true;
    int16_t fFeederPosition = 1;
    tRelativeCrop fRelativeCrop = FullRelativeCrop();
};
