/*
 * Turns a TIFF of RGB rows into scaled output lines. SetFile, Open or AttachStream parse the
 * directory; Start then derives the scale, fits the source rectangle to the image and prepares the
 * resizers. ReadLine pulls rows through ReadSourceRow into fLineBuffer and pushes them through
 * fResizer until an output line is complete, or copies rows when the scale is 1. Start must come
 * first, because it sets the rectangle and the flags fSourceLineNeeded and fSourceExhausted that
 * steer this loop. The preview is fed from the same rows inside ReadSourceRow. Both the end and a
 * failed read go through Stop, which closes the file.
 */
#include "UScannerTIFF.h"

#include "UDebugManager.h"
#include "UImageDescription.h"
#include "UImageFileDirectory.h"
#include "UProgress.h"
#include "UResize.h"
#include "UStream.h"
#include "UStreamFactory.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {
constexpr double kCmPerInch = 2.54;

// Single-precision scaling, rounded half away from zero.
uint32_t Rescaled(uint32_t value, float factor)
{
    const float scaled = std::round(float(value) * factor);
    // Converting a float outside the range of uint32_t is undefined, so both ends are cut off
    // first; 4294967040 (0xFFFFFF00) is the largest float below 2^32.
    return scaled <= 0.0f ? 0u : scaled >= 4294967040.0f ? 0xFFFFFF00u : uint32_t(scaled);
}
}   // namespace

// ---------------------------------------------------------------------------------------------
// CScanSpec

void CScanSpec::SetResolution(uint32_t resolution)
{
    if (fResolution != 0) {
        const float factor = float(resolution) / float(fResolution);
        fHeight = Rescaled(fHeight, factor);
        fWidth = Rescaled(fWidth, factor);
        fLeft = Rescaled(fLeft, factor);
        fTop = Rescaled(fTop, factor);
    }
    fResolution = resolution;
}

void CScanSpec::LimitArea(uint32_t pixels)
{
    const uint64_t area = GetArea();
    // An empty area would be a division by zero below.
    if (area == 0)
        return;
    SetResolution(uint32_t(std::min<uint64_t>(uint64_t(pixels) * fResolution / area, UINT32_MAX)));
}

void CScanSpec::LimitSide(uint32_t side)
{
    // If side is below the larger one, the larger one cannot be 0, so the division holds. A 768 x
    // 1152 spec at resolution 768 limited to 900 gets resolution 900 * 768 / 1152 = 600 and
    // becomes 600 x 900. The resolution is truncated, so the longer side may end slightly below
    // the limit.
    const uint32_t larger = std::max(fWidth, fHeight);
    if (side < larger)
        SetResolution(uint32_t(uint64_t(side) * fResolution / larger));
}

// ---------------------------------------------------------------------------------------------
// CScannerTIFF: the file

CScannerTIFF::CScannerTIFF() = default;

CScannerTIFF::~CScannerTIFF()
{
    Close();
}

bool CScannerTIFF::SetFile(const CFileSpec& spec)
{
    // Without this, Open would find the old directory still attached and report success for the
    // previous file.
    Close();
    fFileSpec = spec;
    return Open() == 0;
}

int32_t CScannerTIFF::Open()
{
    if (fDirectory)
        return 0;
    if (fFileSpec.GetPath().empty())
        return -2;   // no file was ever given
    if (fFileSpec.GetAccessMode() != 4)
        fFileSpec.SetAccessMode(1);
    CStream* stream = gStreamFactory ? gStreamFactory->OpenStream(fFileSpec) : nullptr;
    if (!stream)
        return -2;
    // AttachStream takes ownership only on success, so a refused stream is deleted here.
    if (!AttachStream(stream)) {
        delete stream;
        return -1;
    }
    return 0;
}

bool CScannerTIFF::AttachStream(CStream* stream)
{
    // Reset before any check, and also when Start reopens the file, so SetMagnification has to
    // follow the opening.
    fMagnification = 1.0f;
    if (!stream)
        return false;
    auto directory = std::make_unique<CImageFileDirectory>(stream, true, false);
    if (!directory->IsValid())
        return false;
    // Rows go into a line buffer of width x 3 samples: any other layout would overfill it.
    const uint32_t samples = directory->GetSamplesPerPixel();
    const uint32_t bits = directory->GetBitsPerSample();
    const uint32_t width = directory->GetWidth(), height = directory->GetHeight();
    // The last test refuses a width whose single unpacked row would be larger than the whole
    // stream, before the line buffer is sized from that width.
    if (samples != 3 || (bits != 8 && bits != 16) || width == 0 || height == 0 ||
        uint64_t(width) * 3 * bits / 8 > stream->GetSize()) {
        DebugMessage("CScannerTIFF::AttachStream - cannot read an image of %u x %u with %u samples of %u bits from "
                     "%u bytes",
                     width, height, samples, bits, stream->GetSize());
        return false;
    }
    // The old directory is replaced before the old stream is released, so it never outlives the
    // stream it was built on.
    fDirectory = std::move(directory);
    // Resetting a unique_ptr to the pointer it already holds would delete the stream that the new
    // directory reads.
    if (fStream.get() != stream)
        fStream.reset(stream);
    fImageWidth = width;
    fImageHeight = height;
    fResolution = fDirectory->GetXResolution();
    fResolutionUnit = int16_t(fDirectory->GetResolutionUnit());
    fLineBuffer.assign(size_t(width) * 3, 0);
    return true;
}

void CScannerTIFF::Close()
{
    // The directory goes before its stream. Image size and resolution keep their last values, so
    // the geometry methods still answer after closing.
    fDirectory.reset();
    fStream.reset();
}

// ---------------------------------------------------------------------------------------------
// Geometry

double CScannerTIFF::DescriptionResolution() const
{
    return fDescription ? double(fDescription->GetEffectiveResolution()) : 300.0;
}

float CScannerTIFF::DescriptionZoom() const
{
    return fDescription ? fDescription->GetZoom() : 100.0f;
}

// A file without a resolution is taken at the description's, as one without a unit is.
double CScannerTIFF::FileResolution() const
{
    // In TIFF, unit 1 means no absolute unit and unit 3 means per centimetre. The negated
    // comparison also catches a resolution that is not a number.
    if (fResolutionUnit == 1 || !(fResolution > 0.0))
        return DescriptionResolution();
    return fResolutionUnit == 3 ? fResolution * kCmPerInch : fResolution;
}

double CScannerTIFF::GetResolution()
{
    return FileResolution();
}

float CScannerTIFF::GetScale()
{
    if (fFullImage)
        return float(kPreviewSize) / float(fImageWidth);
    // The zoom is a percentage: zoom 100 at 300 per inch from a file of 600 per inch gives 0.5.
    return float(double(DescriptionZoom()) * DescriptionResolution() / (FileResolution() * 100.0));
}

uint16_t CScannerTIFF::CropPixels(float edge) const
{
    if (fFullImage)
        return 0;
    // The edge is in centimetres and the result in output pixels, not source pixels: 2.54 cm at
    // zoom 50 and 300 per inch gives 150. Start divides by the scale to reach source columns and
    // rows.
    const double pixels =
        double(edge) * (double(DescriptionZoom()) * DescriptionResolution() / 100.0) / kCmPerInch + 0.5;
    return pixels <= 0.0 ? 0 : pixels >= 65535.0 ? 65535 : uint16_t(pixels);
}

uint16_t CScannerTIFF::GetCropLeftPixels()
{
    return CropPixels(fDescription ? fDescription->GetCropLeft() : 0.0f);
}

uint16_t CScannerTIFF::GetCropTopPixels()
{
    return CropPixels(fDescription ? fDescription->GetCropTop() : 0.0f);
}

float CScannerTIFF::GetWidthCm()
{
    return float(double(fImageWidth) * fMagnification * kCmPerInch / FileResolution());
}

float CScannerTIFF::GetHeightCm()
{
    return float(double(fImageHeight) * fMagnification * kCmPerInch / FileResolution());
}

double CScannerTIFF::GetPreviewResolution()
{
    // The resolution at which the magnified image is 768 pixels wide: 3072 pixels at 300 per inch
    // give 75.
    return double(kPreviewSize) * FileResolution() / (double(fImageWidth) * fMagnification);
}

void CScannerTIFF::MakePreviewSpec(uint32_t maximumPixels)
{
    const float width = GetWidthCm();
    // The height follows the image's proportions: 3072 x 4608 pixels give 768 x 1152 before the
    // limits apply. The spec starts with its resolution equal to its width, so both shrink by the
    // same factor.
    const double height = width > 0 ? std::round(768.0 * GetHeightCm() / width) : 0.0;
    CScanSpec spec(768, 768, uint32_t(std::clamp(height, 0.0, 4294967295.0)), 0, 0);
    if (maximumPixels < spec.GetArea())
        spec.LimitArea(maximumPixels);
    spec.LimitSide(fDescription ? 900 : 3900);
    fPreviewSpec = spec;
}

// ---------------------------------------------------------------------------------------------
// Delivering lines

int16_t CScannerTIFF::Start(CImageDescription* description, bool fullImage, CProgress* progress,
                            uint16_t* previewDestination, int32_t previewWidth)
{
    if (!fDirectory && Open() != 0)
        return kNoImage;
    // The description and the full-image flag must be stored before GetScale and the crop methods
    // run, since these read them.
    fDescription = description;
    fFullImage = fullImage;
    fProgress = progress;
    fScale = GetScale();
    // The scale is a divisor below; written this way, the test also refuses a value that is not a
    // number.
    if (!(fScale > 0.0f) || !std::isfinite(fScale)) {
        DebugMessage("CScannerTIFF::Start - no scale for the image (%g)", double(fScale));
        Close();
        return kNoImage;
    }
    uint32_t left = 0, top = 0;
    if (fullImage) {
        // The height comes from the last MakePreviewSpec; without one the spec holds 0 and a
        // single line is delivered.
        fOutputHeight = std::max<uint32_t>(fPreviewSpec.GetHeight(), 1);
        fOutputWidth = kPreviewSize;
    } else {
        fOutputHeight = uint32_t(std::max(description ? description->GetOutputHeight() : 1, 1));
        fOutputWidth = uint32_t(std::max(description ? description->GetOutputWidth() : 1, 1));
        left = uint32_t(float(GetCropLeftPixels()) / fScale);
        top = uint32_t(float(GetCropTopPixels()) / fScale);
    }
    // Lines are rounded down but columns to the nearest: an output of 101 x 101 at scale 0.75 asks
    // for 134 lines and 135 columns.
    const double lines = std::floor(double(fOutputHeight) / fScale);
    const double columns = std::floor(double(fOutputWidth) / fScale + 0.5);
    // The rectangle the formulas ask for can reach past the image (a zoom whose output pixels
    // round up, a crop at the edge): it is fitted to the image, and the resizer stretches it.
    fSourceLeft = std::min(left, fImageWidth - 1);
    fSourceTop = int32_t(std::min(top, fImageHeight - 1));
    // The origin was held inside the image, so at least one column and one row remain and the
    // upper bound of each clamp is never below 1.
    fSourceWidth = uint32_t(std::clamp(columns, 1.0, double(fImageWidth - fSourceLeft)));
    fSourceLines = uint32_t(std::clamp(lines, 1.0, double(fImageHeight - uint32_t(fSourceTop))));

    if (fResizer)
        fResizer->Init(fSourceWidth, fSourceLines, fOutputWidth, fOutputHeight, false);
    else
        fResizer = std::make_unique<CResize>(fSourceWidth, fSourceLines, fOutputWidth, fOutputHeight, false);
    fNextSourceRow = fSourceTop;
    fLinesDelivered = 0;
    fSourceExhausted = false;
    // Makes the first ReadLine fetch a row before it uses the line buffer.
    fSourceLineNeeded = true;
    fBitsPerSample = int16_t(fDirectory->GetBitsPerSample());

    fPreviewDestination = previewDestination;
    fPreviewWidth = previewWidth;
    fPreviewOn = previewDestination && previewWidth > 0;
    if (fPreviewOn) {
        const uint32_t previewHeight =
            std::max<uint32_t>(uint32_t(double(previewWidth) * fImageHeight / fImageWidth + 0.5), 1);
        if (fPreviewResizer)
            fPreviewResizer->Init(fImageWidth, fImageHeight, uint32_t(previewWidth), previewHeight, false);
        else
            fPreviewResizer =
                std::make_unique<CResize>(fImageWidth, fImageHeight, uint32_t(previewWidth), previewHeight, false);
        fPreviewLine.assign(size_t(previewWidth) * 3, 0);
    }
    return 0;
}

void CScannerTIFF::Stop()
{
    // fDescription stays set and the geometry methods go on reading it, so it must stay alive or
    // be replaced through SetDescription.
    fProgress = nullptr;
    fPreviewDestination = nullptr;
    fPreviewOn = false;
    Close();
}

bool CScannerTIFF::ReadSourceRow(uint16_t* destination, uint32_t columns)
{
    if (!fDirectory || !fDirectory->ReadRow(uint32_t(fNextSourceRow), destination, fSourceLeft, columns))
        return false;
    ++fNextSourceRow;
    // With top 10 and 5 lines, rows 10 to 14 are read; after row 14 the next row is 15 and the
    // source counts as exhausted.
    if (int64_t(fNextSourceRow) >= int64_t(fSourceTop) + fSourceLines)
        fSourceExhausted = true;   // the last row is kept (or read again) for the lines still owed
    if (fPreviewOn && fPreviewResizer && fPreviewDestination) {
        bool consumed = false, produced = false;
        fPreviewResizer->ResizeLine(destination, fPreviewLine.data(), consumed, produced);
        if (produced) {
            // The shift takes 14-bit samples to the 16-bit range (16383 becomes 65532). The
            // destination advances only by finished lines, so the caller's buffer is filled
            // without gaps between them.
            for (size_t k = 0; k < fPreviewLine.size(); ++k)
                fPreviewDestination[k] = uint16_t(fPreviewLine[k] << 2);
            fPreviewDestination += fPreviewLine.size();
        }
    }
    return true;
}

// At scale 1 without a preview a row goes straight into the caller's line: only the columns
// delivered are decoded, and a rectangle fitted to the image repeats its last column.
int16_t CScannerTIFF::CopySourceRow(uint16_t* destination)
{
    const uint32_t copied = std::min(fSourceWidth, fOutputWidth);
    const bool read = fSourceExhausted
                          ? fDirectory->ReadRow(uint32_t(fSourceTop) + fSourceLines - 1, destination, fSourceLeft, copied)
                          : ReadSourceRow(destination, copied);
    if (!read) {
        DebugMessage("CScannerTIFF::ReadLine - source row %d cannot be read; the image ends early", fNextSourceRow);
        Stop();
        return kReadFailed;
    }
    // Reading three samples back repeats the last pixel, channel by channel: with 2 pixels copied
    // and 4 wanted, samples 6 to 11 repeat samples 3 to 5. At least one pixel is always copied, so
    // the index stays valid.
    for (size_t k = size_t(copied) * 3; k < size_t(fOutputWidth) * 3; ++k)
        destination[k] = destination[k - 3];
    return 0;
}

int16_t CScannerTIFF::ReadLine(uint16_t* destination, uint32_t& position)
{
    // The count rises on every call, so for 900 output lines call 901 closes the file and answers
    // -1.
    if (fLinesDelivered++ >= fOutputHeight || !fDirectory || !fResizer) {
        Stop();
        return -1;
    }
    if (fScale == 1.0f && !fPreviewOn) {
        if (const int16_t status = CopySourceRow(destination); status != 0)
            return status;
        position += fOutputWidth * 3;
        return 0;
    }
    // The preview resizer takes whole rows from the first column read; the main resizer only
    // the rectangle's width.
    const uint32_t columns = fPreviewOn ? UINT32_MAX : fSourceWidth;
    // Each pass pushes one source row; no output line needs more than the rectangle holds.
    for (uint32_t pass = 0;; ++pass) {
        // Ends the loop if the resizer neither finishes a line nor fails, which would otherwise
        // run forever once the source is exhausted.
        if (pass > fSourceLines + 4) {
            DebugMessage("CScannerTIFF::ReadLine - the resizer produced no line %u from %u rows", fLinesDelivered,
                         fSourceLines);
            Stop();
            return kReadFailed;
        }
        // A row is fetched only after the previous one was used up. Once the source is exhausted,
        // the buffer keeps its last row, which is pushed again for the remaining lines.
        if (fSourceLineNeeded && !fSourceExhausted && !ReadSourceRow(fLineBuffer.data(), columns)) {
            DebugMessage("CScannerTIFF::ReadLine - source row %d cannot be read; the image ends early", fNextSourceRow);
            Stop();
            return kReadFailed;
        }
        if (fScale == 1.0f) {
            // Rows are copied; a rectangle fitted to the image repeats its last column.
            const size_t copied = size_t(std::min(fSourceWidth, fOutputWidth)) * 3;
            std::memcpy(destination, fLineBuffer.data(), copied * sizeof(uint16_t));
            for (size_t k = copied; k < size_t(fOutputWidth) * 3; ++k)
                destination[k] = destination[k - 3];
            fSourceLineNeeded = true;
            break;
        }
        bool consumed = false, produced = false;
        fResizer->ResizeLine(fLineBuffer.data(), destination, consumed, produced);
        // Kept across calls: when enlarging, one source row can serve several output lines, and
        // when reducing, several rows are consumed before one line is produced.
        fSourceLineNeeded = consumed;
        if (produced)
            break;
    }
    position += fOutputWidth * 3;
    return 0;
}
