#pragma once
// The per-image hub: it points to the adjustment record and the image description that are
// current, holds the colour manager, a 16-bit RGB preview buffer, six histograms, a progress
// reporter, the TIFF line source and the capture flow's camera pixel correction, and knows the
// adjustment setup last applied. On its line path an image is read line by line from the line
// source, every line is corrected by a CLineCorrection and written by a line handler as the
// pixel data of a TIFF whose directory the hub writes first: the export server turns a
// developed image into a TIFF exactly this way.
#include "UImageSetting.h"
#include "UZeroedArray.h"

#include <cstdint>
#include <memory>
#include <string>

class CCameraPixelCorrection;
class CCurrentFileServices;
class CColorManager;
class CHistogram;
class CImageCorrection;
class CImageDescription;
class CProgress;
class CScannerTIFF;
class CSharpenAndBlur;
class CStream;

// A fixed-capacity store of 16-bit RGB pixels with sequential line reading and appending.
class CImageBuffer {
public:
    explicit CImageBuffer(uint32_t capacity);
    CImageBuffer(const CImageBuffer&) = delete;
    CImageBuffer& operator=(const CImageBuffer&) = delete;
    virtual ~CImageBuffer();

    // False, changing nothing, unless width x height is below the capacity; rewinds both
    // positions.
    bool SetSize(uint32_t width, uint32_t height);
    void ResetRead() { fReadPosition = fPixels.get(); }
    void ResetWrite() { fWritePosition = fPixels.get(); }
    // Copies one line (width x 3 samples) in or out; ignored once the image is full (read).
    void AppendLine(const uint16_t* line);
    void ReadLine(uint16_t* line);
    void Clear();
    // The pixel, or a zero pixel outside the image.
    CRGBPixel GetPixel(uint32_t column, uint32_t row) const;
    // The pixel nearest to fractions x and y (0..1) of the image.
    CRGBPixel GetPixelAt(double x, double y) const;
    uint16_t* GetPixels() const { return fPixels.get(); }
    uint32_t GetWidth() const { return fWidth; }
    uint32_t GetHeight() const { return fHeight; }
    uint32_t GetCapacity() const { return fCapacity; }

private:
    ZeroedArray<uint16_t> fPixels;     // zeroed without a page touched until first written
    uint32_t fUsed = 0;
    uint32_t fCapacity = 0;
    uint32_t fWidth = 0;
    uint32_t fHeight = 0;
    uint16_t* fReadPosition = nullptr;
    uint16_t* fWritePosition = nullptr;
};

class CImageData {
public:
    // Process's results besides -1 (finished), 1 (cancelled or no memory) and the line
    // source's start code.
    static constexpr int16_t kSourceFailed = -2;   // a row of the source could not be read
    static constexpr int16_t kNoConversion = -3;   // a CMYK image without a CMYK colour world
    static constexpr int16_t kWriteFailed = -4;    // the stream refused a line (a full disk)
    static constexpr uint32_t kPreviewPixels = 4320000;
    static constexpr uint32_t kAlternateBytes = 4860000;

    CImageData();
    // A hub bound to a colour manager (not owned), a correction and a description.
    CImageData(CColorManager* colorManager, CImageCorrection* correction, CImageDescription* description);
    CImageData(const CImageData&) = delete;
    CImageData& operator=(const CImageData&) = delete;
    virtual ~CImageData();

    virtual void Hook() {}
    virtual CProgress* GetProgress() { return fProgress.get(); }
    virtual int32_t GetLimit() { return 100000; }
    // Writes one packed display pixel and answers the position after it.
    virtual uint8_t* PackPixel(uint8_t* destination, uint8_t red, uint8_t green, uint8_t blue) = 0;
    virtual bool IsMarked() { return fMarked; }
    virtual void PlatformHook() = 0;
    // The line path's filter for the width, the correction (the current one when null) and the
    // zoom fraction; the third value is not used by the filter.
    virtual CSharpenAndBlur* NewSharpenAndBlur(uint32_t width, const CImageCorrection* correction, int32_t ignored,
                                               double zoom);

    // ---- Fields ----
    CImageCorrection* GetImageCorrection() const { return fCorrection; }
    void SetImageCorrection(CImageCorrection* correction) { fCorrection = correction; }
    CImageDescription* GetImageDescription() const { return fDescription; }
    // Also hands the description to the line source.
    void SetImageDescription(CImageDescription* description);
    CColorManager* GetColorManager() const { return fColorManager; }
    void SetColorManager(CColorManager* manager, bool owns);
    // Takes ownership of the progress reporter.
    void SetProgress(CProgress* progress);
    uint16_t* GetPreviewBuffer() const { return fPreviewPixels; }
    // What the preview buffer holds, as the capture flow leaves it: whether its pixels are
    // gained, whether a preview is still to come, and how many samples it holds.
    void SetPreviewGained(bool gained) { fPreviewGained = gained; }
    bool IsPreviewGained() const { return fPreviewGained; }
    void SetPreviewPending(bool pending) { fPreviewPending = pending; }
    bool IsPreviewPending() const { return fPreviewPending; }
    void SetPreviewSampleCount(uint32_t count) { fPreviewSampleCount = count; }
    uint32_t GetPreviewSampleCount() const { return fPreviewSampleCount; }
    CImageBuffer* GetPreviewImageBuffer() const { return fPreviewBuffer.get(); }
    CScannerTIFF* GetScannerTIFF() const { return fScanner.get(); }
    void SetCameraPixelCorrection(CCameraPixelCorrection* correction) { fCameraPixelCorrection = correction; }
    CCameraPixelCorrection* GetCameraPixelCorrection() const { return fCameraPixelCorrection; }
    void SetAutoLevelsEnabled(int32_t enabled) { fAutoLevelsEnabled = enabled; }
    void SetMarked(bool marked) { fMarked = marked; }
    float GetMeasuredLevel() const { return fMeasuredLevel; }
    uint16_t GetMeasuredCount() const { return fMeasuredCount; }
    // Row 0 holds the R, G and B histograms of the level operations.
    CHistogram* GetHistogram(int32_t row, int32_t channel) const;
    uint16_t GetPreviewSize() const;
    uint32_t GetSpecHeight() const;
    float GetWidthCm() const;
    float GetHeightCm() const;

    // ---- The line path ----
    void CreatePreviewBuffer();
    uint16_t* GetPreviewPixels(bool alternate) const;
    // The camera pixel correction when there is one, else a copy of width x 3 samples.
    void CorrectPixels(const uint16_t* source, uint16_t* destination, uint32_t width);
    // Checks the input profile of the correction (the current one when null) and hands every
    // profile name to the colour manager.
    void SetInputProfile(CImageCorrection* correction);
    // Copies the setting's correction and description into the current ones through their
    // keyed forms.
    void ApplySetting(const CImageSetting& setting);
    // A setting (the given one, or a new one the caller owns) holding deep copies of the given
    // or current correction and description.
    CImageSetting* MakeImageSetting(CImageSetting* setting, const CImageCorrection* correction,
                                    const CImageDescription* description);
    // Prepares the correction's tables for the line path and configures the camera pixel
    // correction.
    void UpdateCorrections();
    // The description's crop becomes the line source's whole image.
    void FitDescriptionToSource();
    // Writes the TIFF directory of the output image; true on success.
    bool WriteTiffHeader(CStream& stream);
    // Runs the line path into the stream: -1 after the last line; 1 after a cancel or a failed
    // allocation; kSourceFailed, kNoConversion; else the line source's start code.
    int16_t Process(CStream* stream, const char* text);
    uint64_t GetOutputByteCount(double sourceWidth, double sourceHeight) const;
    uint32_t GetBitsPerPixel() const;

    // ---- Applied setups ----
    // Loads setup `id` into the current correction and description: 0, or the setup handler's
    // failure (the setup state stays as it was).
    int16_t ApplySetupById(int32_t id);
    // Records setup `id`, as the given correction and description hold it (loaded anew when
    // either is null), as the loaded setting.
    void ApplySetupToImageData(int32_t id, CImageCorrection* correction, CImageDescription* description);
    bool IsModified();
    std::string GetDisplayName(bool markModified);
    int32_t GetSetupId() const { return fSetupId; }
    const std::string& GetSetupName() const { return fSetupName; }
    const CImageSetting* GetLoadedSetting() const { return fLoadedSetting.get(); }

    // ---- Levels and rotation ----
    uint16_t GetHighlightLevel() const;
    // Black and white points from the preview, or from the histograms.
    void AutoLevels(bool fromHistograms);
    float GetCropWidthCm() const;
    float GetCropHeightCm() const;
    // Rotates the image the source holds (output rows of the correction's mode) by the
    // description's rotation into the sink, in writes of at most `bandBytes`: 0, or 1 after a
    // cancel.
    int16_t WriteRotated(CStream& source, CStream& sink, uint32_t bandBytes);
    static void WriteBigEndianHeader(CStream& stream, uint16_t a, uint16_t b, uint32_t c, uint32_t d);

    // Bound by the capture flow; null in the other hubs.
    CCurrentFileServices* fCaptureFlow = nullptr;
    // Set by the capture flow while it handles a capture.
    bool fUseCameraPixelCorrection = false;

private:
    void TakeAsShotWhite(CImageCorrection& target, int32_t previousTemperature, double previousTint) const;
    bool MeasurePreview(int32_t left, int32_t top, int32_t right, int32_t bottom, uint16_t black[3],
                        uint16_t white[3]) const;

    bool fOwnsColorManager = false;
    CColorManager* fColorManager = nullptr;
    uint16_t* fPreviewPixels = nullptr;
    std::unique_ptr<CImageBuffer> fPreviewBuffer;
    ZeroedArray<uint8_t> fAlternateBuffer;        // untouched until a caller writes it
    CImageCorrection* fCorrection = nullptr;
    CImageDescription* fDescription = nullptr;
    int32_t fAutoLevelsEnabled = 0;
    std::unique_ptr<CProgress> fProgress;
    std::unique_ptr<CScannerTIFF> fScanner;
    bool fMarked = false;
    float fMeasuredLevel = 0;
    uint16_t fMeasuredCount = 0;
    std::unique_ptr<CHistogram> fHistograms[2][3];
    CCameraPixelCorrection* fCameraPixelCorrection = nullptr;
    int32_t fSetupId = -1;
    std::string fSetupName;
    std::unique_ptr<CImageSetting> fLoadedSetting;
    std::string fDisplayName;
    bool fPreviewGained = false;
    bool fPreviewPending = false;
    uint32_t fPreviewSampleCount = 0;
};
