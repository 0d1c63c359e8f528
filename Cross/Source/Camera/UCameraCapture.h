#pragma once
// Small operations around captures that the camera controller keeps beside its capture-file
// writing: byte order of the back's 16-bit data, a compact RGB thumbnail record, the appending of
// big-endian preview data, the geometry of a crop description for a capture document, the
// margin lens corrections need around a crop, and the shot flags of a document's stored capture
// record.
#include <cstdint>

class CImageFileDirectory;
class CLensInfo;
class CRawImageFile;
class CXRect;
struct sRawCrop;

// The value with its two bytes exchanged, sign-extended.
int32_t SwapBytes16(uint16_t value);
// Exchanges the bytes of `count` 16-bit values in place.
void SwapBytes16Array(uint16_t* values, int32_t count);

// The thumbnail record: a 26-byte header (int16 1, int16 width, int16 height, then 20 bytes the
// caller's) followed by 8-bit RGB pixels row by row.
constexpr int32_t kThumbnailRecordHeader = 26;
constexpr int32_t kThumbnailRecordSide = 300;
// Fills `record` (room for the header and up to 300 x 300 pixels) from `pixels` of `bits` 8 or
// 16 with `samplesPerPixel` samples each, the first three red, green and blue; the larger side
// is brought to 300 when it exceeds it. The record's size in bytes.
int32_t MakeRGBThumbnail(uint8_t* record, const void* pixels, int32_t width, int32_t height, int32_t bits,
                         int32_t samplesPerPixel);

// Appends the next `chunk` bytes of big-endian 16-bit preview data at `data` + `position` to the
// document's preview area (the first append, at position 0, reserves it); the caller's bytes are
// swapped for the append and given back unchanged. `position` advances by what was appended.
// Whether this chunk reached the end.
bool AppendSwappedPreviewData(CRawImageFile* document, uint8_t* data, uint32_t total, uint32_t& position,
                              uint32_t chunk);

// The crop's rectangle (whole image when empty, turned for quarter-turn orientations but not for
// multi-shot documents), its split column and its rectangle in sensor coordinates, from the
// document's orientation, shot count, capture mode and bounding box.
void SetCropGeometryFromFile(sRawCrop& crop, CRawImageFile* document);
// The crop's raw rectangle grown by `margin` and aligned, clipped to the image, into `out`;
// whether the grown crop covers the whole image.
bool FitCropToImage(sRawCrop& crop, CXRect& out, CRawImageFile* document, int32_t margin);

// What the lens corrections of a crop are asked for: the correction flags (bit 0 lateral
// chromatic aberration, bit 1 distortion, 4 illumination alone) and the manual lens values.
struct sLensMarginRequest {
    uint32_t fFlags = 0;
    int32_t fLensType = -1;
    int32_t fAperture = -1;
    double fDistance = -1.0;
};
// Grows `margin` by what the lens corrections need around the crop. `lensInfo` is filled from the
// document with the colour temperature of the white gains.
void GetLensCorrectionMargin(sRawCrop& crop, CRawImageFile* document, int32_t& margin,
                             const sLensMarginRequest& request, CLensInfo& lensInfo, const double whiteGains[3]);

// The shot flags of the capture record a document of the older layout keeps in tag 46274; 0
// without the tag or for a record longer than 480 bytes.
uint16_t GetStoredShotFlags(CImageFileDirectory* tree);
// Stores `flags` as the shot flags of the document's capture record and writes the document.
// False when the document has no source record or the write failed.
bool SetStoredShotFlags(CRawImageFile* document, uint16_t flags);
