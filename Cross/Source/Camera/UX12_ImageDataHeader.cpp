// An image record of the camera's storage as a raw header, and an image record filled from the
// capture header a DNG or KVW file of the storage starts with.
#include "UX12_ImageData.h"

#include "UBodySettings.h"
#include "UCamera.h"
#include "UCameraUtility.h"
#include "UCaptureHeader.h"
#include "UDateTime.h"
#include "UImageFileDirectory.h"
#include "URawImageBuffer.h"
#include "URawImageFileData.h"
#include "URawTiffHeader.h"
#include "UStream.h"
#include "UTiffTags.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace {

// The matrices whose product, with its columns scaled by the gains, is the derived matrix of a
// record filled from a capture header (rows in order).
constexpr double kMatrixA[9] = {0.5418701171875, 0.427734375,     -0.0054931640625,
                                0.2001953125,    0.89013671875,   -0.09033203125,
                                0.041259765625,  -0.2320556640625, 1.0157470703125};
// Row-major like kMatrixA. It is the left factor of the product, so swapping the two arrays
// changes the derived matrix.
constexpr double kMatrixB[9] = {1.88818359375,    -0.9444580078125, -0.150146484375,
                                -0.8377685546875, 1.7376708984375,  0.0849609375,
                                0.3155517578125,  -0.5196533203125, 1.473388671875};

// Colour temperatures of the camera's white-balance presets 0 to 5.
constexpr uint16_t kPresetTemperatures[6] = {3200, 4100, 5200, 5400, 6000, 7000};

constexpr uint32_t kSettingsBlockBytes = 40;
// Six less than the zeroed fSoftwareText holds, so a text cut at this length still ends in a zero.
constexpr uint32_t kSoftwareBytes = 64;
constexpr uint32_t kShortNameCharacters = 15;
constexpr uint32_t kShortNameBytes = 32;

// The quarter turn the preview copy applies for a rotation: 0, 90, 180 or 270.
int32_t QuarterTurn(float rotation)
{
    // The ranges are half open: -45 counts as upright, 45 as 90, 135 as 180 and 225 as 270. Angles
    // of 315 and more would come out as 270, which is why FillFromCaptureHeader folds them below
    // zero first.
    if (rotation >= -45 && rotation < 45)
        return 0;
    if (rotation >= 135 && rotation < 225)
        return 180;
    return rotation <= 180 ? 90 : 270;
}

}  // namespace

// Not const because fetching the thumbnail through GetRotatedPreview develops the stored preview
// in place. Tags written before a failing step stay in the header.
bool CX12_ImageData::BuildRawHeader(CRawTiffHeader* header)
{
    if (header == nullptr)
        return false;

    // Each step writes its tags; the first that fails ends the build.
    const uint64_t uniqueId = uint64_t(uint32_t(fBackSN)) << 32 | uint32_t(fImageID);
    // The back serial fills the upper 32 bits and the image id the lower: serial 3 with id 5 gives
    // 0x0000000300000005. Casting through uint32_t keeps a negative image id from spreading ones
    // into the serial's half.
    if (!header->SetImageUniqueID(uniqueId))
        return false;

    const CDateTime date(uint16_t(fDate.fYear), fDate.fMonth, fDate.fDay, fDate.fHour, fDate.fMinute, fDate.fSecond,
                         CDateTime::kUnknownGMTOffset);
    if (!header->SetDateTime(date))
        return false;

    // Four 16-bit numbers need at most 5 digits each, so with three dots and the terminator 24
    // bytes suffice.
    char software[32];
    std::snprintf(software, sizeof software, "%d.%d.%d.%d", fFirmware[0], fFirmware[1], fFirmware[2], fFirmware[3]);
    if (!header->SetStringTag(kIfd0, kSoftware, software))
        return false;

    if (!header->SetStringTag(kIfd0, kModel, CameraBodyName(uint32_t(fCameraBodyType)).c_str()))
        return false;

    if (!header->SetIntegerTag(kMakerNoteIfd, kBackModelMaker, fBackModel, kTiffTypeChoose)
        || !header->SetIntegerTag(kMakerNoteIfd, kCCDTypeMaker, fCCDType, kTiffTypeChoose))
        return false;

    if (!header->SetRationalTag(kExifIfd, kFNumber, fFNumber)
        || !header->SetRationalTag(kExifIfd, kExposureTime, fExposureTime)
        || !header->SetRationalTag(kExifIfd, kFocalLength, fFocalLength))
        return false;

    // The second sensor steps in when the first reads zero or below. The temperature goes last in
    // the timing list as a whole number of 1/256 steps, so 25.0 becomes 6400. The six entries
    // before it follow the order in which FillFromCaptureHeader takes fExposureTiming.
    const float temperature = fTemperatures[0] > 0 ? fTemperatures[0] : fTemperatures[1];
    const int32_t timing[7] = {fIntegrationMilliseconds,
                               int32_t(fTimingValues[0]),
                               int32_t(fTimingValues[1]),
                               int32_t(fTimingValues[2]),
                               int32_t(fTimingValues[3]),
                               int32_t(fTimingValue6),
                               int32_t(std::trunc(double(temperature) * 256))};
    if (!header->SetMultiIntegerTag(kMakerNoteIfd, kExposureTimingVariablesMaker, timing, 7, kTiffTypeChoose))
        return false;

    if (!header->SetExifVersion() || !header->SetIntegerTag(kRawIfd, kDNGWhiteLevel, fWhiteLevel, eTiffShort))
        return false;

    if (!header->SetIntegerTag(kExifIfd, kISOSpeedRatings, fISO, eTiffShort)
        || !header->SetIntegerTag(kMakerNoteIfd, kIRFilterMaker, fIRFilter, kTiffTypeChoose))
        return false;

    // The rotation travels only as the orientation tag; the thumbnail and the raw directory
    // describe unrotated pixels.
    const int32_t rotation = int32_t(fRotation);
    if (!header->SetIntegerTag(kIfd0, kOrientation, CRawImageFileData::RotationToOrientation(rotation),
                               kTiffTypeChoose))
        return false;

    // The neutral is the reciprocal of the gains: the default first gain of 2.3128 gives about
    // 0.432.
    const double neutral[3] = {1.0 / fGains[0], 1.0 / fGains[1], 1.0 / fGains[2]};
    if (!header->SetMultiDoubleTag(kIfd0, kDNGAsShotNeutral, neutral, 3, kTiffTypeChoose))
        return false;

    // The thumbnail is the upright preview: the copy turned by the rotation is turned back.
    int32_t width = fPreviewWidth, height = fPreviewHeight;
    const size_t bytes = size_t(width) * size_t(height) * 3;
    // Zeroed because GetRotatedPreview may copy nothing, in which case the thumbnail is black. The
    // minimum of one byte covers a record without preview dimensions.
    std::unique_ptr<uint8_t[]> turned(new (std::nothrow) uint8_t[std::max<size_t>(bytes, 1)]());
    if (!turned)
        return false;
    GetRotatedPreview(turned.get());
    const int32_t quarter = QuarterTurn(fRotation);
    std::unique_ptr<uint8_t[]> upright;
    if (quarter != 0) {
        upright.reset(new (std::nothrow) uint8_t[std::max<size_t>(bytes, 1)]());
        if (!upright)
            return false;
        // The copy is H wide and W high after a quarter turn.
        if (quarter != 180)
            std::swap(width, height);
        if (!CRawImageFileData::RotatePixels(upright.get(), turned.get(), width, height, 24, 360 - quarter))
            return false;
    }
    if (!header->SetImageData(kIfd0, upright ? upright.get() : turned.get(), 8, 3, width, height, kSubfilePreview,
                              false))
        return false;

    // Null pixels: only the layout of the raw directory, one 16-bit sample per pixel, is described
    // here.
    if (!header->SetImageData(kRawIfd, nullptr, 16, 1, fWidth, fHeight, kSubfileFullImage, false))
        return false;

    return CRawImageFileData::SetRawCrop(header, CXRect(fLeft, fTop, fRight, fBottom));
}

void CX12_ImageData::GetRotatedPreview(uint8_t* destination)
{
    if (destination == nullptr)
        return;
    // The correction comes from the attached camera's raw buffer; without either, the preview is
    // developed with none.
    CRawColorCorrection* correction = nullptr;
    if (fCamera != nullptr && fCamera->GetRawBuffer() != nullptr)
        correction = fCamera->GetRawBuffer()->GetRawColorCorrection();
    // Must come before the pointer and the byte count are read, since development turns a stored
    // preview into the 8-bit pixels copied below.
    DevelopPreview(correction);

    const int32_t w = fPreviewWidth, h = fPreviewHeight;
    const uint8_t* source = fPreviewPixels.get();
    // Computed in 64 bits because two 16-bit dimensions times 3 can exceed 32 bits. A buffer that
    // is too short leaves the destination untouched.
    if (source == nullptr || w == 0 || h == 0 || GetPreviewBufferBytes() < uint64_t(w) * h * 3)
        return;
    const int32_t quarter = QuarterTurn(fRotation);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            size_t to;
            // Turns are clockwise. For a 4 x 3 preview the top left pixel goes to index 2 at 90
            // degrees, the top right of a 3 x 4 image, and to index 9 at 270 degrees, its bottom
            // left.
            switch (quarter) {
            case 0: to = size_t(y) * w + x; break;
            case 180: to = size_t(h - 1 - y) * w + (w - 1 - x); break;
            // Into an image h wide and w high.
            case 90: to = size_t(x) * h + (h - 1 - y); break;
            default: to = size_t(w - 1 - x) * h + y; break;
            }
            std::memcpy(destination + 3 * to, source + 3 * (size_t(y) * w + x), 3);
        }
}

// The record is filled before the preview is checked, so a false answer after the header was
// parsed still leaves the new values in place, without preview pixels.
bool CX12_ImageData::ReadFromCaptureHeader(CStream* stream, const char* name)
{
    if (stream == nullptr)
        return false;
    CCaptureHeader header(stream);
    if (!header.ReadTiffHeader(false))
        return false;
    // The null name keeps digits of the file name out of the image id for back model 13. The name
    // itself is set below, where it is not cut to 15 characters.
    FillFromCaptureHeader(header, nullptr, 0);

    // Raw data that starts with the header's first data block begins behind it.
    const uint32_t blockOffset = header.GetTopBlackDataOffset();
    const uint32_t blockLength = header.GetTopBlackDataCount();
    // With both offsets at 1000 and a block of 200 bytes, the strip moves to 1200 and the raw size
    // shrinks by 200, stopping at 0. The signed comparisons turn away zero and values from 2^31
    // up.
    if (blockOffset == fStripOffset && int32_t(blockOffset) > 0 && int32_t(blockLength) > 0) {
        fStripOffset = blockOffset + blockLength;
        fRawSize = fRawSize > blockLength ? fRawSize - blockLength : 0;
    }

    SetImageName(name != nullptr ? name : "");
    // Replaces the kind 3 set by the fill. The pixels read here are already 8-bit, and
    // DevelopPreview leaves kind 99 alone.
    fPreviewKind = 99;
    // Dropped before the checks, so a failed read cannot leave the previous image's preview or
    // histogram behind.
    SetPreviewPixels(nullptr, 0);
    fHistogram.reset();
    const uint64_t bytes = uint64_t(fPreviewWidth) * fPreviewHeight * 3;
    // The whole preview must lie inside the stream, and its size must fit the signed 32-bit count
    // used for reading.
    if (int32_t(fPreviewOffset) < 1 || bytes > INT32_MAX || uint64_t(fPreviewOffset) + bytes > stream->GetSize())
        return false;
    std::unique_ptr<uint8_t[]> pixels(new (std::nothrow) uint8_t[std::max<uint64_t>(bytes, 1)]());
    if (!pixels)
        return false;
    if (stream->ReadAt(pixels.get(), int32_t(bytes), fPreviewOffset) != int32_t(bytes))
        return false;
    SetPreviewPixels(std::move(pixels), uint32_t(bytes));
    return true;
}

void CX12_ImageData::FillFromCaptureHeader(CCaptureHeader& header, const char* name, int32_t id)
{
    const CCaptureSettings& settings = header.GetSettings();
    // The result also picks the sequence and the image area: without such a preview the area is
    // the full raw frame.
    const bool preview16 = header.ReadPreview();

    fRecordVersion = 0;
    // 9 and 10 lie in the range that UnpackHeader refuses for stored records.
    fSequence = preview16 ? 1 : settings.fPreviewType == 2 ? 10 : 9;
    fDirID = 0;
    const CRawTiffIFD* gps = header.GetGPSDirectory();
    // The record owns a copy, because the header may go away first, as the local one in
    // ReadFromCaptureHeader does.
    fGPSDirectory.reset(gps != nullptr ? new CRawTiffIFD(*gps) : nullptr);

    fPreviewOffset = header.GetPreviewStripOffset();
    fStorageFlags = 0;   // the header reader does not give them
    std::memset(fSoftwareText, 0, sizeof fSoftwareText);
    if (const char* software = header.GetSoftware())
        std::strncpy(fSoftwareText, software, kSoftwareBytes);
    fBodySettings = sBodySettings();
    fBodySettings.kind = 2 * settings.fImprintValid;
    std::memcpy(fBodySettings.body, settings.fImprint, kSettingsBlockBytes);
    // Entry 0 is the integration time, handled further down, hence the shift by one.
    for (int32_t i = 0; i < 4; ++i)
        fTimingValues[i] = uint32_t(settings.fExposureTiming[i + 1]);
    fTimingValue6 = uint32_t(settings.fExposureTiming[5]);
    fStripOffset = header.GetRawStripOffset();
    fHeaderValues[0] = fHeaderValues[1] = 0;   // not given by the header reader

    fShotIndex = 0;
    fDate.Set(settings.fYear, settings.fMonth, settings.fDay, settings.fHour, settings.fMinute, settings.fSecond);
    uint32_t imageId = settings.fImageIdLow != 0 ? settings.fImageIdLow : uint32_t(id);
    // An id whose upper half is all ones, as a negative 16-bit number widened to 32 bits has,
    // keeps its low 16 bits: 0xFFFF8001 becomes 0x8001.
    if (imageId >= 0xFFFF0000u)
        imageId &= 0xFFFFu;
    std::memset(fImageName, 0, sizeof fImageName);
    if (name != nullptr)
        std::strncpy(fImageName, name, kShortNameCharacters);
    static_assert(kShortNameBytes <= kNameBytes);
    // Appends every digit of the full name, not of the shortened copy: id 12 with "A07" gives
    // 1207. Long digit runs wrap modulo 2^32.
    if (settings.fBackModel == 13 && name != nullptr)
        for (const char* c = name; *c != '\0'; ++c)
            if (*c >= '0' && *c <= '9')
                imageId = imageId * 10 + uint32_t(*c - '0');
    fImageID = int32_t(imageId);

    fCtrlSN = 0;
    fBackSN = int32_t(settings.fImageIdHigh);
    fCCDSN = 0;
    fCameraBodyType = settings.fCameraModel;
    fCCDType = settings.fCCDType;
    fIRFilter = settings.fIRFilter;

    // A gain of 2 gives 32767. A gain of 1 or less leaves the level the record already had.
    if (settings.fWhiteLevelGain > 1)
        fWhiteLevel = uint16_t(std::trunc(65536 / settings.fWhiteLevelGain - 0.5));

    // Tenths: 56 stands for f/5.6 and is packed as 56 over 10.
    const uint16_t fNumber10 = uint16_t(settings.fFNumber10);
    fApertureCode = BodyCodes::FNumberToApertureCode(fNumber10 / 10.0);
    fFNumber = uint32_t(fNumber10) << 16 | 10u;

    const uint16_t numerator = uint16_t(settings.fExposureNumerator);
    const uint16_t denominator = uint16_t(settings.fExposureDenominator);
    // An exposure of 1/60 is packed as is and gives 16 milliseconds, the fraction dropped.
    if (denominator != 0) {
        fExposureTime = uint32_t(numerator) << 16 | denominator;
        fExposureCode = BodyCodes::ExposureTimeToCode(double(numerator) / denominator);
        fExposureMilliseconds = uint16_t(uint32_t(numerator) * 1000u / denominator);
    } else {
        fExposureCode = 254;
        fExposureMilliseconds = 0;
        fExposureTime = 1000u;   // 0 / 1000
    }
    fIntegrationMilliseconds = settings.fExposureTiming[0] != 0 ? uint16_t(settings.fExposureTiming[0])
                                                                : fExposureMilliseconds;
    fFocalLength = uint32_t(settings.fFocalLength);

    int32_t rotation = int16_t(settings.fOrientation);
    // Brings 350 to -10 and 315 to -45, which QuarterTurn takes as upright; 270 stays.
    while (rotation >= 315)
        rotation -= 360;
    fRotation = float(rotation);
    fWidth = settings.fRawWidth;
    fHeight = settings.fRawHeight;
    fHeaderByte = 0;   // not given by the header reader
    fRawSize = uint32_t(settings.fRawByteCount);
    // Compared with the strip offset as the header gives it, before ReadFromCaptureHeader may move
    // it.
    const uint64_t blockEnd = uint64_t(header.GetTopBlackDataOffset()) + header.GetTopBlackDataCount();
    const bool precedes = header.GetTopBlackDataCount() > 0 && blockEnd == fStripOffset;
    fPrecedingWidth = precedes ? uint16_t(settings.fTopBlackSizeMax) : 0;
    fPrecedingHeight = precedes ? uint16_t(settings.fTopBlackSizeMin) : 0;

    // The image area. Edges are kept inside the image so that an odd header gives an empty
    // area rather than one that reaches past the pixels.
    int32_t left = 0, top = 0, right = fWidth, bottom = fHeight;
    if (preview16) {
        left = top = 4;
        right = fWidth - 4;
        bottom = fHeight - 4;
        if (fCCDType == 4 || fCCDType == 6) {
            // True only for a non-empty crop that differs from the full raw frame. The crop merely
            // decides whether the header's size is kept; the edges are a fixed 8-pixel border.
            const bool window = !(settings.fCropLeft == 0 && settings.fCropTop == 0
                                  && settings.fCropRight == settings.fRawWidth
                                  && settings.fCropBottom == settings.fRawHeight)
                                && settings.fCropRight > settings.fCropLeft
                                && settings.fCropBottom > settings.fCropTop;
            // The size has to be replaced before the right and bottom edges are derived from it.
            if (!window) {
                fHeight = settings.fRawHeight > 5000 ? 5456 : 4096;
                fWidth = 4096;
            }
            left = top = 8;
            right = fWidth - 8;
            bottom = fHeight - 8;
        } else if (fCCDType >= 8) {
            left = settings.fCropLeft;
            top = settings.fCropTop;
            right = settings.fCropRight;
            bottom = settings.fCropBottom;
        }
    }
    // Right and bottom come first, as they bound left and top: a width of 6 with a border of 4
    // gives right 2, pulls left back to 2 and leaves an empty area.
    right = std::clamp(right, 0, int32_t(fWidth));
    bottom = std::clamp(bottom, 0, int32_t(fHeight));
    fLeft = uint16_t(std::clamp(left, 0, right));
    fTop = uint16_t(std::clamp(top, 0, bottom));
    fRight = uint16_t(right);
    fBottom = uint16_t(bottom);

    fPreviewKind = 3;
    fPreviewDecimation = 0;   // not given by the header reader
    fPreviewWidth = settings.fPreviewWidth;
    fPreviewHeight = settings.fPreviewHeight;
    fPreviewExtraRows = 0;
    fISO = uint16_t(settings.fISO);

    const uint16_t code = settings.fWhiteBalance;
    // With the top bit clear the code is the temperature itself. 0xA003 selects preset 3, 5400;
    // 0xA006 and other top-bit patterns fall back to 5000.
    if ((code & 0x8000) == 0)
        fColorTemperatureCode = code;
    else if ((code & 0xE000) == 0xA000 && (code & 0xF) <= 5)
        fColorTemperatureCode = kPresetTemperatures[code & 0xF];
    else
        fColorTemperatureCode = 5000;

    for (int32_t i = 0; i < 3; ++i)
        fGains[i] = float(settings.fNeutralGains[i]);
    for (int32_t i = 0; i < 9; ++i)
        fColorMatrix[i] = float(settings.fColorMatrix[i]);
    for (int32_t r = 0; r < 3; ++r)
        for (int32_t c = 0; c < 3; ++c) {
            // Element (r, c) of kMatrixB times kMatrixA, scaled by the gain of column c, so the
            // gains must be set first. The first element is about 0.828 before its gain.
            double sum = 0;
            for (int32_t k = 0; k < 3; ++k)
                sum += kMatrixB[3 * r + k] * kMatrixA[3 * k + c];
            fDerivedMatrix[3 * r + c] = float(sum * double(fGains[c]));
        }
    fBackModel = settings.fBackModel;
}
