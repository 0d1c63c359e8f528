#pragma once
// The hub's line source: a TIFF image of interleaved RGB rows (a file, or a stream such as the
// developed image the export server renders into memory) read like a scanner. An image
// description's resolution, crop and zoom decide which source pixels are read and how they are
// scaled: each ReadLine delivers one output line of 14-bit samples in 16-bit words.
#include "UFileReference.h"

#include <cstdint>
#include <memory>
#include <vector>

class CImageDescription;
class CImageFileDirectory;
class CProgress;
class CResize;
class CStream;

// A scan's resolution, size and origin, with rescaling.
class CScanSpec {
public:
    CScanSpec() = default;
    CScanSpec(uint32_t resolution, uint32_t width, uint32_t height, uint32_t left, uint32_t top)
        : fResolution(resolution), fWidth(width), fHeight(height), fLeft(left), fTop(top)
    {
    }
    virtual ~CScanSpec() = default;

    uint32_t GetResolution() const { return fResolution; }
    uint32_t GetWidth() const { return fWidth; }
    uint32_t GetHeight() const { return fHeight; }
    uint32_t GetLeft() const { return fLeft; }
    uint32_t GetTop() const { return fTop; }
    void SetWidth(uint32_t width) { fWidth = width; }
    void SetHeight(uint32_t height) { fHeight = height; }
    void SetLeft(uint32_t left) { fLeft = left; }
    void SetTop(uint32_t top) { fTop = top; }

    // Scales width, height, left and top by new / old resolution (single precision, halves away
    // from zero) and keeps the new resolution. From resolution 0 only the resolution changes.
    void SetResolution(uint32_t resolution);
    uint64_t GetArea() const { return uint64_t(fWidth) * fHeight; }
    // Rescales so that the area is about `pixels` (integer arithmetic).
    void LimitArea(uint32_t pixels);
    // Rescales so that the longer side is `side` when it is longer.
    void LimitSide(uint32_t side);

private:
    uint32_t fResolution = 0;
    uint32_t fWidth = 0;
    uint32_t fHeight = 0;
    uint32_t fLeft = 0;
    uint32_t fTop = 0;
};

class CScannerTIFF {
public:
    // ReadLine's result when a source row cannot be read: the image is cut short.
    static constexpr int16_t kReadFailed = -2;
    // Start's result when there is no image to read.
    static constexpr int16_t kNoImage = 16;

    CScannerTIFF();
    CScannerTIFF(const CScannerTIFF&) = delete;
    CScannerTIFF& operator=(const CScannerTIFF&) = delete;

    virtual uint16_t GetCropLeftPixels();
    virtual uint16_t GetCropTopPixels();
    virtual ~CScannerTIFF();
    virtual float GetHeightCm();
    virtual float GetWidthCm();
    // The next output line (output width x 3 samples) into the destination; adds output width x 3
    // to the position. 0; -1 after the last line (the file is closed); kReadFailed when a row of
    // the file cannot be read.
    virtual int16_t ReadLine(uint16_t* destination, uint32_t& position);
    virtual uint16_t GetPreviewSize() { return kPreviewSize; }
    virtual double GetPreviewResolution();
    // The file's pixels per inch.
    virtual double GetResolution();
    // Output pixels per source pixel.
    virtual float GetScale();
    // 0, or kNoImage when the file cannot be opened.
    virtual int16_t Start(CImageDescription* description, bool fullImage, CProgress* progress,
                          uint16_t* previewDestination, int32_t previewWidth);
    virtual void Stop();
    virtual uint32_t GetSpecHeight() { return fPreviewSpec.GetHeight(); }
    virtual uint32_t GetOutputHeight() { return fOutputHeight; }
    virtual int32_t GetFixedPercent() { return 100; }
    virtual bool IsAvailable() { return true; }

    // Closes what is open and opens the file; true on success.
    bool SetFile(const CFileSpec& spec);
    // 0 (also when a directory is attached), -2 without a stream, -1 when the file is no image
    // this source can read.
    int32_t Open();
    // Parses the stream as a TIFF of three 8- or 16-bit samples per pixel. On success the
    // scanner owns the stream; on failure the caller keeps it.
    bool AttachStream(CStream* stream);
    void Close();
    bool IsOpen() const { return fDirectory != nullptr; }
    uint32_t GetWidth() const { return fImageWidth; }
    uint32_t GetHeight() const { return fImageHeight; }
    void SetMagnification(float magnification) { fMagnification = magnification; }
    // The reduction from the current image to the preview the capture flow shows.
    void SetPreviewReduction(int32_t reduction) { fPreviewReduction = reduction; }
    int32_t GetPreviewReduction() const { return fPreviewReduction; }
    void SetDescription(CImageDescription* description) { fDescription = description; }
    // The preview's size: 768 wide, at most `maximumPixels`, its longer side at most 900 with a
    // description and 3900 without.
    void MakePreviewSpec(uint32_t maximumPixels);
    const CScanSpec& GetPreviewSpec() const { return fPreviewSpec; }

    // The rectangle of the last Start, after it was fitted to the image.
    uint32_t GetOutputWidth() const { return fOutputWidth; }
    uint32_t GetSourceLeft() const { return fSourceLeft; }
    int32_t GetSourceTop() const { return fSourceTop; }
    uint32_t GetSourceWidth() const { return fSourceWidth; }
    uint32_t GetSourceLines() const { return fSourceLines; }

    static constexpr uint16_t kPreviewSize = 768;

private:
    double FileResolution() const;
    double DescriptionResolution() const;
    float DescriptionZoom() const;
    uint16_t CropPixels(float edge) const;
    // Reads the next source row (at most `columns` pixels) into the destination and feeds the
    // preview.
    bool ReadSourceRow(uint16_t* destination, uint32_t columns);
    int16_t CopySourceRow(uint16_t* destination);

    CFileSpec fFileSpec;
    std::unique_ptr<CStream> fStream;
    std::unique_ptr<CImageFileDirectory> fDirectory;
    int16_t fBitsPerSample = 8;
    float fMagnification = 1.0f;
    uint16_t* fPreviewDestination = nullptr;
    int32_t fPreviewWidth = 0;
    std::unique_ptr<CResize> fPreviewResizer;
    bool fPreviewOn = false;
    int32_t fPreviewReduction = 1;
    uint32_t fImageWidth = 3072;
    uint32_t fImageHeight = 3072;
    double fResolution = 300.0;
    int16_t fResolutionUnit = 1;
    std::vector<uint16_t> fLineBuffer;
    CImageDescription* fDescription = nullptr;
    uint32_t fLinesDelivered = 0;
    bool fFullImage = false;
    CProgress* fProgress = nullptr;
    int32_t fNextSourceRow = 0;
    std::unique_ptr<CResize> fResizer;
    uint32_t fOutputHeight = 0;
    uint32_t fOutputWidth = 0;
    uint32_t fSourceLines = 0;
    uint32_t fSourceWidth = 0;
    float fScale = 1.0f;
    uint32_t fSourceLeft = 0;
    int32_t fSourceTop = 0;
    CScanSpec fPreviewSpec;
    bool fSourceExhausted = false;
    bool fSourceLineNeeded = false;
    std::vector<uint16_t> fPreviewLine;
};
