// The DNG writer of a raw document and the small document accessors beside it: the XMP packet
// into a directory, the maker-note copy, the IPTC lookup and the multi-shot lists.
#include "URawImageFileDNG.h"

#include "UAlignedBuffer.h"
#include "UCameraUtility.h"
#include "UColorSpaces.h"
#include "UCorrectChromaticAberration.h"
#include "UDebugManager.h"
#include "UImageCorrection.h"
#include "UImageFileDirectory.h"
#include "UImageSetting.h"
#include "ULensCorrection.h"
#include "ULensInfo.h"
#include "ULosslessHuffEncode.h"
#include "UMatrix3x3.h"
#include "UMultiShot.h"
#include "UNoiseInterface.h"
#include "URawCrop.h"
#include "UMutex.h"
#include "UPreferences.h"
#include "UProgress.h"
#include "URawCaptureInfo.h"
#include "URawImageFile.h"
#include "URawColorCorrection.h"
#include "URawImageFileData.h"
#include "USensorArea.h"
#include "UStream.h"
#include "UStreamFactory.h"
#include "UTiffTags.h"
#include "UXMLLut.h"
#include "UXMPData.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {
// The encoder's current stream. The encoder's lock serialises every compression, so these are
// only ever touched by the one thread that holds it.
CStream* gDNGCurrentStream = nullptr;
// Grows by the length of each call even when that write fails, so it says how much was offered and
// has to be read together with the failure flag.
int64_t gDNGBytesWritten = 0;
// Once set by the write callback it stays set until SetDNGCurrentStream clears it, so one failed
// write in the middle of a strip is still visible at its end.
bool gDNGWriteFailed = false;

constexpr int32_t kCreator8BIM = 0x3842494D;
constexpr uint16_t kPhotometricCFA = 32803;
constexpr uint16_t kCompressionJpeg = 7;
constexpr int32_t kDNGResolution = 72;

void Progress(CProgress* progress, double fraction)
{
    if (progress)
        progress->SetFraction(fraction);
}

int32_t RoundHalfAway(double value)
{
    return int32_t(value < 0 ? -std::floor(-value + 0.5) : std::floor(value + 0.5));
}

// Lens correction on the mosaic applies to these sensors only.
bool IsLensCorrectedSensor(int32_t ccdType)
{
    switch (ccdType) {
    case 4: case 6: case 8: case 9: case 11: case 12: case 13: case 14: case 15:
        return true;
    default:
        return false;
    }
}
}   // namespace

// Goes unchanged into the ColorMatrix1 tag for back type 13, which takes no matrix from the sensor
// tables there. The tag holds nine values row by row, leading from XYZ to camera colour.
const double kDNGFixedColorMatrix[9] = {1.743, -0.922, -0.054, -0.455, 1.333, 0.129, -0.093, 0.226, 0.782};

// Feeds the encoder library from the current stream. The status is set to 0 in every case; an
// empty or short read shows only in the returned byte count.
int32_t DNGReadCallback(uint8_t* buffer, int32_t length, int32_t* status)
{
    if (status)
        *status = 0;
    if (!gDNGCurrentStream || !buffer || length <= 0)
        return 0;
    // The count comes from how far the position moved, so a read that stops at the end of the
    // stream reports the bytes it really got and not the length asked for.
    const uint32_t before = gDNGCurrentStream->GetPosition();
    gDNGCurrentStream->ReadBytes(buffer, length);
    return int32_t(gDNGCurrentStream->GetPosition() - before);
}

// Returns 0 whatever happens, so the encoder runs on after a failed write. The failure is kept in
// the flag instead, and WriteStrip has to ask DidDNGWriteFail afterwards.
int32_t DNGWriteCallback(const uint8_t* data, int32_t length)
{
    if (gDNGCurrentStream && data && length > 0) {
        if (gDNGCurrentStream->WriteBytes(data, length) != 0)
            gDNGWriteFailed = true;
        gDNGBytesWritten += length;
    }
    return 0;
}

// Starts a new count with each call, also with a null stream. The byte count and the failure flag
// must therefore be read before the stream is taken away again.
void SetDNGCurrentStream(CStream* stream)
{
    gDNGCurrentStream = stream;
    gDNGBytesWritten = 0;
    gDNGWriteFailed = false;
}

int64_t GetDNGBytesWritten()
{
    return gDNGBytesWritten;
}

bool DidDNGWriteFail()
{
    return gDNGWriteFailed;
}

// Maps clockwise quarter turns to the TIFF orientation codes: 90 gives 6, 270 gives 8. An angle
// outside these four, including -90 and 360, gives 0.
uint16_t DNGOrientationForRotation(int32_t degrees)
{
    switch (degrees) {
    case 0: return 1;
    case 90: return 6;
    case 180: return 3;
    case 270: return 8;
    default: return 0;
    }
}

// Colours are coded 0 red, 1 green, 2 blue, and the sensor's own origin is a red position. Only
// the parity of top and left matters: (0,0) gives 0,1,1,2, while top 0 with left 1 gives 1,0,2,1,
// so a crop that starts at an odd column keeps its colours right.
void DNGCFAPattern(int32_t top, int32_t left, uint8_t pattern[4])
{
    static constexpr uint8_t kColors[4] = {0, 1, 1, 2};
    for (int32_t r = 0; r < 2; ++r)
        for (int32_t c = 0; c < 2; ++c)
            pattern[r * 2 + c] = kColors[((left + c) & 1) * 2 + ((top + r) & 1)];
}

// The level at which the samples of a back clip, given that they use only a part of the 16 bits: a
// first gain of 4 gives 65535 / 4 = 16383, and 1.4 rounds to 1 and gives 65535. A result of 0
// tells the caller to write no tag.
int32_t DNGWhiteLevel(int32_t backType, double firstGain)
{
    if (backType < 15 || backType > 53)
        return 0;
    // A gain below 0.5 rounds to 0: no white level rather than a division by zero.
    const int32_t g = RoundHalfAway(firstGain);
    return g >= 1 ? 65535 / g : 0;
}

// ---- Document accessors ----------------------------------------------------------------------

int32_t CRawImageFile::CopyMakerNoteTo(CImageFileDirectory* tree)
{
    CTempOpen open(this, true);
    if (!tree || !fImageFileDirectory)
        return 0;
    // The maker note hangs below the EXIF directory on both sides, so the destination needs its
    // EXIF directory before this call. WriteAsDNG calls it after CollectMetadata.
    CImageFileDirectory* exif = fImageFileDirectory->GetSubDirectory(kExifIFDOffset);
    CImageFileDirectory* note = exif ? exif->GetSubDirectory(kMakerNote) : nullptr;
    CImageFileDirectory* destinationExif = tree->GetSubDirectory(kExifIFDOffset);
    // A missing or empty note is no error: the function returns 0 here just as it does after a
    // copy, so the result does not tell whether something was copied.
    if (!note || note->GetTagCount() == 0 || !destinationExif)
        return 0;
    CImageFileDirectory* copy = destinationExif->AddSubDirectory(kMakerNote);
    if (!copy)
        return 0;
    // The copy is filled and written first and its parent after it, because the parent's entry has
    // to point to the place where the note ended up.
    CImageFileDirectory::CopyTags(note, copy);
    copy->Write();
    destinationExif->Write();
    return 0;
}

CTagIPTC CRawImageFile::GetIPTCTag(uint8_t dataset, uint32_t index) const
{
    return fIPTCHandler.GetTag(dataset, index);
}

// The merge in PrepareMultiShot takes the returned array into a unique_ptr and so frees it with
// delete[]. The count is cleared first, so without raw directories a null pointer comes with a
// count of 0.
int32_t* CRawImageFile::GetMultiHsTable(uint32_t& count)
{
    count = 0;
    return fRawIFDs ? CRawImageFileData::GetHsMulti(fRawIFDs, count) : nullptr;
}

int32_t* CRawImageFile::GetMultiColumns(uint32_t& count)
{
    count = 0;
    return fRawIFDs ? CRawImageFileData::GetMultiShotColumns(fRawIFDs, count) : nullptr;
}

int16_t* CRawImageFile::GetBlemishList(uint32_t& count)
{
    count = 0;
    return fRawIFDs ? CRawImageFileData::GetBlemishList(fRawIFDs, count) : nullptr;
}

int16_t* CRawImageFile::GetBlackHotPixelList(uint32_t& count)
{
    count = 0;
    return fRawIFDs ? CRawImageFileData::GetBlackHotPixelList(fRawIFDs, count) : nullptr;
}

// The count is in values, not in pairs: x and y alternate, so four shots make a count of 8. The
// caller frees the array.
int16_t* CRawImageFile::GetShotPositions(uint32_t& count)
{
    count = 0;
    return fRawIFDs ? CRawImageFileData::GetMultiShotPositions(fRawIFDs, count) : nullptr;
}

// ---- The DNG writer ---------------------------------------------------------------------------

namespace {
// The photometric interpretation of merged multi-shot samples: linear RGB.
constexpr uint32_t kPhotometricLinearRaw = 34892;

// What one DNG write carries from step to step.
struct sDNGWrite {
    // The plain pointers in this structure are borrowed. WriteAsDNG fills them before the first
    // step runs, and the steps use most of them without a null check.
    CRawImageFile* fDocument = nullptr;
    CProgress* fProgress = nullptr;
    CSourceInfo* fSource = nullptr;
    CRawCaptureInfo* fCapture = nullptr;
    CRawImageBufferInfo* fBuffer = nullptr;
    int32_t fBackType = 0;
    int32_t fCCDType = 0;
    int32_t fIRFilter = 0;
    // Owned by a unique_ptr inside WriteAsDNG's inner block and therefore not to be used after
    // that block ends.
    CImageFileDirectory* fIfd0 = nullptr;
    CImageFileDirectory* fRaw = nullptr;
    bool fCompressed = false;
    // Two or more shots select the multi-shot path: linear RGB, three samples per pixel and no
    // compression.
    int32_t fShots = 1;
    // For a multi-shot capture, 3 means that the samples are merged already, and 4 or more is the
    // number of separate shots in the buffer.
    int32_t fComponents = 1;
    // First the raw data as read, then the cropped or merged image. The buffer may be larger than
    // fWidth and fHeight require, since the crop works in place.
    std::unique_ptr<uint16_t[]> fSamples;
    // The size of the prepared image. It stays 0 until PrepareSingleShot or PrepareMultiShot has
    // set it, so WriteStrip has to come after them.
    int32_t fWidth = 0;
    int32_t fHeight = 0;
    std::string fModel;
};

// Turns the directory's convention, 0 for success, into true, so that results can be gathered with
// &=.
bool SetShort(CImageFileDirectory* d, uint16_t tag, uint32_t value)
{
    return d->SetSimpleTag(tag, 1, eTiffShort, value) == 0;
}

// The results are gathered with &=, which does not short-circuit: after a failed tag the others
// are still tried, and one message covers them all.
bool WriteIdentityAndDates(sDNGWrite& w)
{
    CImageFileDirectory* d = w.fIfd0;
    bool ok = true;
    // Orientation: a merged three-component multi-shot image has none.
    const float rotation = w.fCapture->GetRotation();
    // The fraction is cut off, so 90.4 counts as 90 degrees.
    const int32_t degrees = int32_t(rotation);
    const bool merged = w.fComponents == 3 && w.fShots >= 2;
    ok &= SetShort(d, kOrientation, merged ? 0 : DNGOrientationForRotation(degrees));

    std::string make = "Quellmarin", model = "Unknown";
    // Back type 0 keeps the model name "Unknown"; only type 13 changes the make.
    if (w.fBackType != 0) {
        model = BackTypeName(w.fBackType, w.fCCDType);
        if (w.fBackType == 13)
            make = "Leica";
    }
    ok &= d->SetStringTag(kMake, make.c_str()) == 0;
    ok &= d->SetStringTag(kModel, model.c_str()) == 0;
    // Kept for the end of WriteAsDNG, which puts the name back if the model tag is empty after
    // CollectMetadata.
    w.fModel = model;
    ok &= d->SetStringTag(kDNGUniqueCameraModel, model.c_str()) == 0;

    const CIPTCHandler& iptc = w.fDocument->GetIPTCHandler();
    ok &= d->SetStringTag(kImageDescription, iptc.GetTag(120, 0).GetValue().c_str()) == 0;
    ok &= d->SetStringTag(kTECopyright, iptc.GetTag(116, 0).GetValue().c_str()) == 0;

    // With seconds: the form every TIFF reader expects.
    const CDateTime date = w.fSource->GetDateTime();
    // A usual date fills 19 characters and the closing zero; snprintf cuts longer text instead of
    // running past the buffer.
    char text[64];
    std::snprintf(text, sizeof text, "%4d:%02d:%02d %02d:%02d:%02d", date.GetYear(), date.GetMonth(), date.GetDay(),
                  date.GetHour(), date.GetMinute(), date.GetSecond());
    ok &= d->SetStringTag(kDateTime, text) == 0;
    ok &= d->SetStringTag(kDateTimeOriginal, text) == 0;
    ok &= d->SetStringTag(kDNGCameraSerialNumber, w.fSource->fSecondText.c_str()) == 0;
    if (!ok)
        DebugLog("CRawImageFile::WriteAsDNG - the identity tags could not be written");
    return ok;
}

// A debug key's value rounded to an integer and held to first ... last; `fallback` when unset.
int32_t DebugDivisions(const char* key, int32_t fallback, int32_t first, int32_t last)
{
    if (!IsDebugKeySet(key))
        return fallback;
    const double value = GetDebugKeyValue(key);
    // The comparison with itself fails for a NaN, which then takes the fallback; it must not reach
    // clamp and lround, which have no defined result for it. Otherwise 250 with a limit of 100
    // gives 100, and 19.6 gives 20.
    return value == value ? int32_t(std::lround(std::clamp(value, double(first), double(last)))) : fallback;
}

// The colour of a modern raw converter: forward matrices and hue-saturation maps for tungsten
// (2850 K) and flash (5500 K) light from the camera's colour table, and a colour matrix for each.
bool WriteExtendedColor(sDNGWrite& w, const double asShot[3])
{
    CImageFileDirectory* d = w.fIfd0;
    Matrix3x1 white;
    GetNeutralVector(white, w.fCCDType, w.fIRFilter, false);
    // The neutral vector becomes the diagonal matrix D, which both lights share; multiplied from
    // the right it scales the columns of each forward matrix.
    const Matrix3x3 diagonal(white);
    const int32_t values = DebugDivisions("DNGValues", 20, 1, 100);
    const int32_t hues = DebugDivisions("DNGHues", 72, 2, 100);
    const int32_t saturations = DebugDivisions("DNGSaturations", 50, 2, 100);
    // The DNG tag expects the divisions in the order hue, saturation, value, which differs from
    // the order in which they are read above.
    const uint32_t dims[3] = {uint32_t(hues), uint32_t(saturations), uint32_t(values)};
    // Three floats for each map entry: the defaults give 72 x 50 x 20 x 3 = 216000 floats for each
    // light. The limits of 100 keep the product at 3000000 or less.
    const size_t mapFloats = size_t(hues) * size_t(saturations) * size_t(values) * 3;

    bool ok = d->SetTag(kDNGAsShotNeutral, 3, eTiffRational, asShot, false) == 0;
    ok &= d->SetTag(kDNGProfileHueSatMapDims, 3, eTiffSLong, dims, false) == 0;
    const struct {
        int32_t fTemperature;
        // The EXIF light source code: 3 is tungsten and 4 is flash. The temperature picks the
        // camera's colour table, the code tells the reader which light that was.
        uint16_t fIlluminant;
        uint16_t fIlluminantTag, fForwardTag, fColorTag, fMapTag;
    } kLights[2] = {
        {2850, 3, kDNGCalibrationIlluminant1, kDNGForwardMatrix1, kDNGColorMatrix1, kDNGProfileHueSatMapData1},
        {5500, 4, kDNGCalibrationIlluminant2, kDNGForwardMatrix2, kDNGColorMatrix2, kDNGProfileHueSatMapData2},
    };
    for (const auto& light : kLights) {
        Matrix3x3 forward;
        GetCameraColorMatrix(forward, light.fTemperature, w.fCCDType, w.fIRFilter, false);
        // Each illuminant's colour matrix is its own: XYZ to camera, inverse(M x D).
        Matrix3x3 color = forward * diagonal;
        // Inverts in place, so from here on the matrix leads from XYZ to camera while the forward
        // matrix stays as it was read. Returning false ends the whole DNG write, as a file with
        // one light's tags missing would be half described.
        if (!InvertMatrix3x3(color)) {
            DebugLog("CRawImageFile::WriteAsDNG - the colour matrix of sensor type %d at %d K is singular",
                     w.fCCDType, light.fTemperature);
            return false;
        }
        std::vector<float> map;
        CRawColorCorrection::ComputeHueSatMap(w.fCCDType, w.fIRFilter, map, hues, saturations, values,
                                              light.fTemperature);
        // SetTag below reads mapFloats values from the vector, so a shorter map would be read past
        // its end, and a longer one would not match the dimensions already written.
        if (map.size() != mapFloats) {
            DebugLog("CRawImageFile::WriteAsDNG - the hue-saturation map at %d K holds %zu values, %zu expected",
                     light.fTemperature, map.size(), mapFloats);
            return false;
        }
        double forwardValues[9], colorValues[9];
        forward.Get(forwardValues);
        color.Get(colorValues);
        ok &= SetShort(d, light.fIlluminantTag, light.fIlluminant);
        // The matrices need the signed rational type, as their entries can be negative; the
        // neutral above uses the unsigned one.
        ok &= d->SetTag(light.fForwardTag, 9, eTiffSRational, forwardValues, false) == 0;
        ok &= d->SetTag(light.fColorTag, 9, eTiffSRational, colorValues, false) == 0;
        ok &= d->SetTag(light.fMapTag, uint32_t(mapFloats), eTiffFloat, map.data(), false) == 0;
    }
    if (!ok)
        DebugLog("CRawImageFile::WriteAsDNG - the colour tags could not be written");
    return ok;
}

// Writes either the plain set of one matrix and one illuminant or, with the debug key NewDNGColor
// set, the extended set for two lights. Both share the as-shot neutral computed here.
bool WriteColor(sDNGWrite& w)
{
    CImageFileDirectory* d = w.fIfd0;
    double matrix[9];
    if (w.fBackType == 13) {
        std::memcpy(matrix, kDNGFixedColorMatrix, sizeof matrix);
    } else {
        Matrix3x3 m;
        GetColorMatrix(m, w.fCCDType, w.fIRFilter, 2, false);
        m.Get(matrix);
    }
    double neutral[3];
    w.fBuffer->GetNeutral(neutral);
    // The tag holds the camera's response to neutral, which is the reciprocal of the stored value:
    // 2.0 becomes 0.5. The test also keeps zero, negative and NaN values out of the division.
    double asShot[3];
    for (int i = 0; i < 3; ++i)
        asShot[i] = neutral[i] > 0 ? 1.0 / neutral[i] : 1.0;   // an unknown neutral is white
    // The extended set derives its own matrices, so the one chosen above goes into the file only
    // on the plain path below.
    if (IsDebugKeySet("NewDNGColor"))
        return WriteExtendedColor(w, asShot);
    // Code 1 is daylight in EXIF, here for both the light source and the illuminant to which the
    // single matrix belongs.
    bool ok = SetShort(d, kTELightSource, 1);
    ok &= SetShort(d, kDNGCalibrationIlluminant1, 1);
    ok &= d->SetTag(kDNGColorMatrix1, 9, eTiffSRational, matrix, false) == 0;
    ok &= d->SetTag(kDNGAsShotNeutral, 3, eTiffRational, asShot, false) == 0;
    if (!ok)
        DebugLog("CRawImageFile::WriteAsDNG - the colour tags could not be written");
    return ok;
}

bool WriteRawDirectoryTags(sDNGWrite& w)
{
    CImageFileDirectory* raw = w.fRaw;
    bool ok = SetShort(raw, kTEPlanarConfiguration, 1);
    ok &= SetShort(raw, kTELightSource, 1);
    // In the TIFF/EP standard 2 stands for a one-chip colour area sensor.
    ok &= SetShort(raw, kTESensingMethod, 2);
    // Two shorts packed into one 32-bit value, the first in the low half: a pattern of 2 rows by 2
    // columns.
    ok &= raw->SetSimpleTag(kTECFARepeatPatternDim, 2, eTiffShort, 2u | 2u << 16) == 0;
    int32_t top = 0, left = 0, bottom = 0, right = 0;
    // The pattern has to describe the image after the crop, so it starts at the same upper left
    // corner to which PrepareSingleShot crops.
    w.fBuffer->GetBoundingBox(top, left, bottom, right);
    uint8_t pattern[4];
    DNGCFAPattern(top, left, pattern);
    // The first byte goes into the lowest bits: the pattern 0,1,1,2 is passed as 0x02010100.
    ok &= raw->SetSimpleTag(kTECFAPattern, 4, eTiffByte,
                            uint32_t(pattern[0]) | uint32_t(pattern[1]) << 8 | uint32_t(pattern[2]) << 16 |
                                uint32_t(pattern[3]) << 24) == 0;
    double gains[3];
    w.fBuffer->GetGains(gains);
    const bool multiShot = w.fShots >= 2;
    // Single-shot samples are stored unscaled, so readers need this level to find white.
    // Multi-shot samples are multiplied by the gain in PrepareMultiShot and already reach up to
    // 65535, which is the default for 16 bits.
    if (const int32_t white = DNGWhiteLevel(w.fBackType, gains[0]); white > 0 && !multiShot)
        ok &= raw->SetSimpleTag(kDNGWhiteLevel, 1, eTiffSLong, uint32_t(white)) == 0;
    // A level of 0 is the DNG default and needs no tag. Merged images have three samples per pixel
    // and so need the same level three times.
    if (const int32_t black = w.fBuffer->GetBlackLevel(); black != 0) {
        const int32_t levels[3] = {black, black, black};
        ok &= raw->SetTag(kDNGBlackLevel, multiShot ? 3 : 1, eTiffSLong, levels, false) == 0;
    }
    // In the DNG standard a strength of 0 stands for a sensor without an anti-alias filter.
    const double zero = 0;
    ok &= raw->SetTag(kDNGAntiAliasStrength, 1, eTiffRational, &zero, false) == 0;
    if (multiShot)
        raw->SetImageType(eKindRGB16, kPhotometricLinearRaw, 3);
    else
        raw->SetImageType(eKindGray16, kPhotometricCFA, 1);
    if (!ok)
        DebugLog("CRawImageFile::WriteAsDNG - the raw directory's tags could not be written");
    return ok;
}

// The raw samples as the document reads them, into a new buffer.
bool ReadSamples(sDNGWrite& w, const void* correctionBlock, bool* headerChanged, int32_t& count)
{
    count = 0;
    // A first call without a buffer only asks for the number of samples; the second one below
    // fills the buffer with the same arguments.
    w.fDocument->ReadRawData(nullptr, count, 0, true, nullptr, correctionBlock, headerChanged, nullptr);
    if (count <= 0) {
        DebugLog("CRawImageFile::WriteAsDNG - no raw data in %s", w.fDocument->GetPath().c_str());
        return false;
    }
    // Raw data can be large, so the allocation returns null instead of throwing, and the message
    // can name the sample count.
    w.fSamples.reset(new (std::nothrow) uint16_t[size_t(count)]);
    if (!w.fSamples) {
        DebugLog("CRawImageFile::WriteAsDNG - no memory for %d raw samples", count);
        return false;
    }
    AdviseHugePages(w.fSamples.get(), size_t(count) * sizeof(uint16_t));
    // Kept apart because count is passed to the read by reference and may come back changed.
    const int32_t wanted = count;
    const int32_t read = w.fDocument->ReadRawData(w.fSamples.get(), count, 0, true, nullptr, correctionBlock,
                                                  headerChanged, nullptr);
    // Only a full read counts. A partly filled buffer would go into the file with undefined
    // samples at its end.
    if (read != wanted) {
        DebugLog("CRawImageFile::WriteAsDNG - read %d of %d raw samples from %s", read, wanted,
                 w.fDocument->GetPath().c_str());
        return false;
    }
    return true;
}

// Seam, lens pass and crop of a single shot, in place.
bool PrepareSingleShot(sDNGWrite& w, int32_t sampleCount)
{
    // The order matters: the seam and lens passes work in the coordinates of the full sensor
    // frame, so the crop to the active area comes last.
    CRawImageFile& doc = *w.fDocument;
    int32_t top = 0, left = 0, bottom = 0, right = 0;
    int32_t fullWidth = w.fBuffer->GetWidth();
    const int32_t fullHeight = w.fBuffer->GetHeight();
    // Bottom and right are exclusive. The frame must match the sample count exactly, multiplied in
    // 64 bits to avoid overflow, since the row addresses below rely on it. At least two rows are
    // required because the lossless strip stores rows in pairs and would otherwise be empty.
    if (!w.fBuffer->GetBoundingBox(top, left, bottom, right) || fullWidth <= 0 || fullHeight <= 0 ||
        int64_t(fullWidth) * fullHeight != sampleCount || top < 0 || left < 0 || bottom > fullHeight ||
        right > fullWidth || bottom - top < 2 || right - left < 1) {
        DebugLog("CRawImageFile::WriteAsDNG - the active area (%d,%d,%d,%d) does not fit the %dx%d raw data (%d "
                 "samples)",
                 top, left, bottom, right, fullWidth, fullHeight, sampleCount);
        return false;
    }
    // The count goes in as the room in the array and comes back as the number of values found.
    // Without any, the single deviation of the capture record takes their place.
    double deviations[4] = {};
    uint32_t deviationCount = 4;
    if (!doc.GetBlackStandardDeviations(deviations, deviationCount) || deviationCount == 0) {
        deviations[0] = w.fBuffer->GetBlackStdDev();
        deviationCount = 1;
    }
    // A stitched sensor is read as two halves of the first stitch column each; the rows may carry
    // overscan samples after them, and the seam stays where the sensor has it.
    int32_t seamWidth = fullWidth;
    // A first stitch column of 2000 makes a seam width of 4000. Other sensors keep the full width,
    // so the test below lets them through and ConditionallyApplyBuffer decides.
    if (CSensorArea::IsStitchedSensor(w.fCCDType) && CSensorArea::GetFirstStitchColumn(w.fCCDType) > 0)
        seamWidth = 2 * CSensorArea::GetFirstStitchColumn(w.fCCDType);
    if (seamWidth <= fullWidth) {
        double gains[3];
        w.fBuffer->GetGains(gains);
        CStitchInterface& stitch = doc.GetStitchInterface();
        // Held until the end of this block, because the interface is pointed at this document for
        // the call and must not be redirected by another thread in between.
        CMutexProtector lock(stitch.GetLock());
        stitch.fRawImageFile = &doc;
        // A seam that cannot be corrected only causes a warning; the file is still written with
        // the samples as they are.
        if (!stitch.ConditionallyApplyBuffer(w.fSamples.get(), fullWidth, fullHeight, 0, deviations,
                                             doc.GetSensorTemperature(), gains[0], int32_t(deviationCount),
                                             w.fBuffer->GetBlackLevel(), w.fCCDType, doc.GetBackModel(), nullptr))
            DebugMessage("CRawImageFile::WriteAsDNG - Warning! The seam of sensor type %d stays uncorrected",
                         w.fCCDType);
    } else {
        DebugMessage("CRawImageFile::WriteAsDNG - Warning! Raw width %d is narrower than the stitched sensor's %d: seam left",
                     fullWidth, seamWidth);
    }

    // Lateral aberration on the mosaic, when the setting and the preference ask for it and the
    // tables know the lens.
    CImageSetting* setting = doc.CurrentSetting();
    // A document without a current setting simply gets no lens pass.
    CImageCorrection* correction = setting ? setting->GetImageCorrection() : nullptr;
    // Without a preferences record the preference has its default, on.
    if (correction && correction->GetApplyLensCorrection() && (!gPreferences || gPreferences->GetUseLensCorrection()) &&
        IsLensCorrectedSensor(w.fCCDType)) {
        CLensInfo lens(&doc, 5000, correction->GetVLensType(), correction->GetLensAperture(),
                       correction->GetVLensDistance());
        if (lens.HasCoefficients()) {
            // Clears the bit of value 2 and keeps the others: flags of 7 become 5.
            const uint32_t flags = uint32_t(correction->GetLensCorrection()) & ~uint32_t(2);
            // The lens pass covers the whole frame with its margins, so its coordinates still
            // match the sensor; cropping follows.
            const CXRect whole(0, 0, fullWidth, fullHeight);
            // A lens with tilt or shift needs the pass that also knows the preview size and the
            // capture's place on the sensor; other lenses take the plainer aberration pass.
            if (lens.HasTiltShift()) {
                int32_t previewWidth = 0, previewHeight = 0;
                doc.GetPreviewSize(false, previewWidth, previewHeight);
                // A single shot's image area lies centred on the sensor.
                const CXRect capture = w.fBuffer->GetShotCount() <= 1 ? CXRect(left, top, right, bottom) : CXRect();
                CLensCorrection pass(w.fCCDType, &lens, flags, previewWidth, previewHeight, 0,
                                     w.fBuffer->GetShotCount(), capture);
                pass.CorrectBayer(w.fSamples.get(), whole, whole);
            } else {
                CCorrectChromaticAberration pass(w.fCCDType, &lens, flags, 1, 0, 0);
                pass.CorrectBayer(w.fSamples.get(), whole, whole);
            }
        }
    }

    // Crop to the active area in place: each row moves to an earlier or the same place.
    w.fWidth = right - left;
    w.fHeight = bottom - top;
    uint16_t* samples = w.fSamples.get();
    // Rows go from top to bottom, so a row's target never covers a source row that is still to be
    // read. With a full width of 4100, top 10, left 20 and width 4000, row 1 moves from sample
    // 45120 to 4000. With small margins source and target can overlap, which memmove allows and
    // memcpy does not.
    for (int32_t r = 0; r < w.fHeight; ++r)
        std::memmove(samples + size_t(r) * w.fWidth, samples + size_t(top + r) * fullWidth + left,
                     size_t(w.fWidth) * sizeof(uint16_t));
    return true;
}

// The merged RGB samples of a multi-shot capture: the data as read when it is merged already,
// else the shots merged here (hot pixels, positions, level tables, bad columns, pre-processing
// and finishing), then the scale of the back type. Sixteen separate shots and other component
// counts are not merged here and write no file.
bool PrepareMultiShot(sDNGWrite& w, int32_t sampleCount)
{
    CRawImageFile& doc = *w.fDocument;
    double gains[3];
    w.fBuffer->GetGains(gains);
    // Uses the same range of back types as DNGWhiteLevel; outside it the samples keep their scale.
    const int32_t scale = w.fBackType >= 15 && w.fBackType <= 53 ? RoundHalfAway(gains[0]) : 1;
    const int32_t components = w.fComponents;
    // Fewer than four components means that there is nothing left to merge, and of these only
    // three are accepted. Samples beyond the image are allowed, a shortage is not.
    if (components < 4) {
        w.fWidth = w.fCapture->GetImageWidth();
        w.fHeight = w.fCapture->GetImageHeight();
        if (components != 3 || w.fWidth <= 0 || w.fHeight <= 0 ||
            int64_t(w.fWidth) * w.fHeight * 3 > int64_t(sampleCount)) {
            DebugLog("CRawImageFile::WriteAsDNG - %d samples of %d components do not hold a %dx%d merged image",
                     sampleCount, components, w.fWidth, w.fHeight);
            return false;
        }
    } else {
        // Four components select kind 1, sixteen kind 2 and six kind 7. The factor says how many
        // image positions one raw position yields along each axis: 1 for four shots, 2 for six.
        const int32_t kind = components == 4 ? 1 : components == 16 ? 2 : components == 6 ? 7 : 0;
        const int32_t factor = kind == 1 ? 1 : 2;
        if (kind == 0)
            DebugMessage("WriteAsDNG() Unsupported nb of rawComponents %d", components);
        // Sixteen separate shots (and counts of no kind) are neither routed nor finished: their
        // pixels would never be written.
        if (kind != 1 && kind != 7) {
            DebugLog("CRawImageFile::WriteAsDNG - %s holds %d separate shots (merge kind %d), which are not merged "
                     "into a DNG file",
                     doc.GetPath().c_str(), components, kind);
            return false;
        }
        CXPoint rawSize;
        // A failed query leaves a size of zero, which the check below then turns into an error
        // with a message.
        if (!doc.GetRawSize(rawSize))
            rawSize.fX = rawSize.fY = 0;
        const int32_t rawWidth = rawSize.fX, rawHeight = rawSize.fY;
        CXRect box;
        doc.GetBoundingBox(box);
        const int32_t W = box.GetWidth(), H = box.GetHeight();
        // For raw positions of 4000x3000, four shots need 48000000 samples and allow an image of
        // up to 4000x3000; six shots need 72000000 and allow 8000x6000. The limit also ensures
        // that the four-shot image, three samples per pixel, fits into the buffer it is merged in.
        if (rawWidth <= 0 || rawHeight <= 0 || W <= 0 || H <= 0 ||
            int64_t(rawWidth) * rawHeight * components > int64_t(sampleCount) ||
            int64_t(W) > int64_t(rawWidth) * factor || int64_t(H) > int64_t(rawHeight) * factor) {
            DebugLog("CRawImageFile::WriteAsDNG - %d samples of %d shots do not hold %dx%d positions for a %dx%d "
                     "image",
                     sampleCount, components, rawWidth, rawHeight, W, H);
            return false;
        }
        CMultiShot merge(kind, false, false, 0, nullptr);

        // Hot pixels of the separate shots.
        {
            sRawCrop crop;
            crop.fBuffer = w.fSamples.get();
            crop.fWidth = rawWidth;
            crop.fBufferComponents = components;
            // Given in image positions, not raw ones, so that it shares its coordinates with the
            // bounding box.
            crop.fRawBufferRect = CXRect(0, 0, rawWidth * factor, rawHeight * factor);
            crop.fBoundingBox = box;
            crop.fCCDType = w.fCCDType;
            crop.fInputBlackLevel = doc.GetInputBlackLevel();
            uint32_t count = 0;
            // Lives until the end of this block and so outlasts the hot pixel pass that reads it
            // through the crop.
            std::unique_ptr<int16_t[]> black(doc.GetBlackHotPixelList(count));
            crop.fBlackImage = reinterpret_cast<uint16_t*>(black.get());
            crop.fBlackImageSize = black ? count : 0;
            crop.fSensorTemperature = doc.GetSensorTemperature();
            // Seconds become milliseconds: 0.5 is passed as 500.
            crop.fIntegrationTimeMs = doc.GetIntegrationSeconds() * 1000.0;
            crop.fSensitivityGain = doc.GetSensitivityGain();
            crop.fIsoGain = scale;
            crop.fAnalogGain = 1.0;
            crop.fShotCount = int16_t(w.fShots);
            // Has to run while the shots are still separate, as the routing afterwards combines
            // their values into the merged pixels.
            CNoiseInterface::RunMultiShotHotPixelNr(&crop, nullptr, 0);
            // The crop only borrows both buffers, which have their own owners, so the pointers are
            // taken out before it is destroyed.
            crop.fBlackImage = nullptr;
            crop.fBuffer = nullptr;
        }
        // The merge first reads the separate shots, so a row is components x rawWidth samples
        // long. The output has another row length and is set after the routing.
        merge.SetBufferAndMode(w.fSamples.get(), components * rawWidth, W, H, false);
        merge.SetActiveRect(CXRect(0, 0, W, H));

        // The default positions. A list stored in the file overrides as many as it holds, up to
        // sixteen, and the rest keep these values.
        int8_t x[16] = {3, 3, 1, 1, 2, 2, 1, 1, 2, 2, 0, 0, 2, 2, 0, 0};
        int8_t y[16] = {0, 2, 0, 2, 1, 3, 1, 3, 0, 2, 0, 2, 1, 3, 1, 3};
        uint32_t count = 0;
        std::unique_ptr<int16_t[]> positions(doc.GetShotPositions(count));
        if (positions && count > 0) {
            for (uint32_t i = 0; i < std::min<uint32_t>(count / 2, 16); ++i) {
                // Keeps the low byte and reads it as signed: a stored 0xFFFF becomes -1.
                x[i] = int8_t(uint8_t(positions[2 * i] & 0xFF));
                y[i] = int8_t(uint8_t(positions[2 * i + 1] & 0xFF));
            }
        } else if (kind == 7) {
            merge.FixSixShotPositions(x, y);
        }
        merge.SetShotPositions(x, y, 16);

        std::unique_ptr<int32_t[]> table(doc.GetMultiHsTable(count));
        // 192 values are three tables of 64 in a row: offsets, scales and divisors. With another
        // count the merge keeps the tables it has, and only a warning is logged.
        if (table && count == 192) {
            std::copy(table.get(), table.get() + 64, merge.fLevelOffset);
            std::copy(table.get() + 64, table.get() + 128, merge.fLevelScale);
            std::copy(table.get() + 128, table.get() + 192, merge.fLevelDivisor);
        } else {
            DebugMessage("Warning! HsMulti=NULL or HsMultiCnt=%d", table ? int32_t(count) : 0);
        }
        // The shared count is reset by each accessor, so it belongs to the latest list only. A
        // missing list is passed on as null with a count of 0.
        int32_t* columns = doc.GetMultiColumns(count);
        if (!columns || count == 0)
            DebugMessage("msMultiCol=NULL or msMultiColCnt=%d", columns ? int32_t(count) : 0);
        merge.SetBadColumns(rawWidth, 0, columns, columns ? int32_t(count) : 0);

        // Finalize reads this list far below, so it has to stay alive until then.
        std::unique_ptr<int16_t[]> blemishes(doc.GetBlemishList(count));
        const size_t blemishWords = blemishes ? count : 0;
        // The four-shot routing writes the merged image over the shots it reads (a merged row is
        // smaller than a row of shots); the six-shot image has four times the positions, so it is
        // routed into an image of its own, zeroed for the samples the finishing fills.
        const size_t outputSamples = size_t(W) * size_t(H) * 3;
        std::unique_ptr<uint16_t[]> output;
        // Moving the buffer leaves the samples in place, so the merge's pointer to them stays
        // valid.
        if (kind == 1) {
            output = std::move(w.fSamples);
        } else {
            output.reset(new (std::nothrow) uint16_t[outputSamples]());
            if (!output) {
                DebugLog("CRawImageFile::WriteAsDNG - no memory for a %dx%d merged image", W, H);
                return false;
            }
            AdviseHugePages(output.get(), outputSamples * sizeof(uint16_t));
        }
        const bool routed = merge.PreProcessShots(kind, output.get(), rawWidth, rawHeight, CXRect(0, 0, W, H),
                                                  factor * rawWidth, factor * rawHeight, box);
        // For six shots this frees the raw data, which the merge refers to until the next call
        // points it at the output, so nothing may use the merge in between. For four shots the
        // pointer was moved away and is already null.
        w.fSamples.reset();
        merge.SetBufferAndMode(output.get(), 3 * W, W, H, false);
        merge.SetActiveRect(CXRect(0, 0, W, H));
        CXRect result, area(0, 0, W, H);
        int32_t resultWidth = 0;
        // Finalize runs only when the routing succeeded. It works in place on the output and
        // reports the width of the finished image.
        const bool finished = routed && merge.Finalize(kind, output.get(), 0, result, area,
                                                       reinterpret_cast<const uint16_t*>(blemishes.get()),
                                                       blemishWords, 0, resultWidth, box, nullptr);
        if (!finished) {
            DebugLog("CRawImageFile::WriteAsDNG - the %d shots of %s could not be merged", components,
                     doc.GetPath().c_str());
            return false;
        }
        // WriteStrip takes the samples as rows of exactly this width, one after the other.
        w.fWidth = resultWidth;
        w.fHeight = H;
        w.fSamples = std::move(output);
    }
    if (scale >= 2) {
        uint16_t* samples = w.fSamples.get();
        // Computed in 64 bits and held to 65535: with a scale of 4, 10000 becomes 40000 and 20000
        // becomes 65535. Without the limit 80000 would wrap to 14464 and turn a highlight dark.
        for (int64_t i = 0, n = int64_t(w.fWidth) * w.fHeight * 3; i < n; ++i)
            samples[i] = uint16_t(std::min<int64_t>(int64_t(samples[i]) * scale, 65535));
    }
    return true;
}

// The raw strip: lossless JPEG of row pairs, or the samples as they are.
bool WriteStrip(sDNGWrite& w)
{
    CImageFileDirectory* raw = w.fRaw;
    // The lossless stream pairs rows; an odd last row is left out so that the image length
    // matches what the stream holds.
    const int32_t rows = w.fCompressed ? w.fHeight / 2 * 2 : w.fHeight;
    raw->SetResolution(kDNGResolution);
    raw->SetResolutionUnit(1);
    raw->SetWidth(uint32_t(w.fWidth));
    raw->SetHeight(uint32_t(rows));
    if (!w.fCompressed) {
        // 4000x3000 single-shot samples make 24000000 bytes. The sum is done in 64 bits because
        // TIFF sizes have 32, and a larger strip has to be refused instead of cut.
        const uint64_t samples = uint64_t(w.fWidth) * rows * (w.fShots >= 2 ? 3 : 1);
        const uint64_t bytes = samples * 2;
        CStream* strip = bytes <= UINT32_MAX ? raw->CreateStrip(uint32_t(bytes), 0) : nullptr;
        if (!strip) {
            DebugLog("CRawImageFile::WriteAsDNG - no room for a strip of %llu bytes", (unsigned long long)bytes);
            return false;
        }
        strip->WriteUInt16Array(w.fSamples.get(), uint32_t(samples));
        return true;
    }
    raw->SetSimpleTag(kCompression, 1, eTiffShort, kCompressionJpeg);
    // The strip is reserved at the encoder's worst case and shrunk to what it wrote, so that
    // the stream can never run into blocks placed after it.
    const int64_t worst = LosslessJpegWorstCaseBytes(2 * w.fWidth, rows / 2, 1);
    // The encoder is given two rows as one line: an image of 4000x3001 is stored as 1500 lines of
    // 8000 samples, and the last row is dropped. The same arguments must go into the worst case
    // and into the encoder.
    CStream* strip = worst > 0 && worst <= UINT32_MAX ? raw->CreateStrip(uint32_t(worst), 0) : nullptr;
    if (!strip) {
        DebugLog("CRawImageFile::WriteAsDNG - no room for a lossless strip of %dx%d samples", w.fWidth, rows);
        return false;
    }
    // Taken before the shared stream and callbacks are set and held until the function returns, so
    // that no other compression can replace them midway.
    CLosslessHuffEncodeLock lock;
    SetDNGCurrentStream(strip);
    SetLosslessJpegCallbacks(DNGReadCallback, DNGWriteCallback);
    const int32_t result = EncodeLosslessJpeg(w.fSamples.get(), 2 * w.fWidth, rows / 2, 1);
    // Both results are fetched before the stream is set to null, since that call clears them.
    const int64_t written = GetDNGBytesWritten();
    const bool failed = DidDNGWriteFail();
    SetDNGCurrentStream(nullptr);
    // The encoder's own result is not enough, because the write callback never reports a failure
    // to it. An empty strip or one beyond the reserved size is refused as well.
    if (result != 0 || failed || written <= 0 || written > worst) {
        DebugLog("CRawImageFile::WriteAsDNG - the lossless strip failed (result %d, %lld bytes, write failed %d)",
                 result, (long long)written, failed);
        return false;
    }
    // Asks for strip 0 again with the real size, which replaces the worst-case size given before;
    // a null result fails the write.
    return raw->CreateStrip(uint32_t(written), 0) != nullptr;
}
}   // namespace

// Returns 0 only for a committed file and -1 otherwise. The steps are chained through ok: the
// preview becomes the first directory, identity and colour tags follow, then the raw strip in a
// sub-directory, and last the metadata that depends on the final image size.
int32_t CRawImageFile::WriteAsDNG(CFileSpec destination, CProgress* progress, const void* correctionBlock,
                                  bool* headerChanged)
{
    int32_t result = -1;
    try {
        CTempOpen open(this, true);
        // Done before the directory, source and capture pointers are fetched, so that they belong
        // to the reloaded document.
        Reload();
        Progress(progress, 0.1);
        sDNGWrite w;
        w.fDocument = this;
        w.fProgress = progress;
        // The document's second directory holds the preview, which is copied as the first
        // directory of the DNG file. Without it there is nothing to build on, and no destination
        // is opened.
        CImageFileDirectory* preview = fImageFileDirectory ? fImageFileDirectory->GetNextDirectory() : nullptr;
        if (open.Failed() || !preview) {
            DebugLog("CRawImageFile::WriteAsDNG - %s has no second directory", GetPath().c_str());
            Progress(progress, 1.0);
            return -1;
        }
        w.fSource = GetSourceInfo();
        w.fCapture = w.fSource ? w.fSource->GetCaptureInfo() : nullptr;
        if (!w.fCapture) {
            DebugLog("CRawImageFile::WriteAsDNG - %s has no capture record", GetPath().c_str());
            Progress(progress, 1.0);
            return -1;
        }
        w.fBuffer = &w.fCapture->GetBufferInfo();
        w.fShots = w.fBuffer->GetShotCount();
        w.fComponents = GetComponentCount();
        w.fBackType = w.fCapture->GetBackType();
        w.fCCDType = w.fCapture->GetCCDType();
        w.fIRFilter = w.fCapture->GetIRFilter();

        destination.SetCreator(kCreator8BIM);
        std::unique_ptr<CReplacingStream> stream(gStreamFactory ? gStreamFactory->NewReplacingStream(destination)
                                                                : nullptr);
        if (!stream) {
            DebugLog("CRawImageFile::WriteAsDNG - cannot open %s", destination.GetPath().c_str());
            Progress(progress, 1.0);
            return -1;
        }
        // Set before the first directory is written, as it has to hold for the whole file.
        stream->SetByteOrder(true);
        bool ok = false;
        {
            // The inner block destroys the directory tree before the stream is committed or
            // discarded. The pointers that w keeps into the tree end with it.
            std::unique_ptr<CImageFileDirectory> ifd0(new CImageFileDirectory(stream.get(), preview));
            w.fIfd0 = ifd0.get();
            ok = ifd0->IsWritten();
            if (!ok)
                DebugLog("CRawImageFile::WriteAsDNG - the preview of %s could not be copied", GetPath().c_str());
            if (ok) {
                // Marks the first directory as a reduced image, while the raw sub-directory below
                // gets 0, the full image. DNG readers tell the two apart by this tag.
                ifd0->SetNewSubfileType(1);
                // 1.1: a raw difference of -32768 (a dark sample after a bright one, or a first
                // sample of 0) is coded by its category alone, as lossless JPEG codes it; readers
                // that take a file as 1.0 read 16 more bits after it and lose the rest of the data.
                static const uint8_t kVersion[4] = {1, 1, 0, 0};
                ok = ifd0->SetTag(kDNGVersion, 4, eTiffByte, kVersion, false) == 0 &&
                     ifd0->SetTag(kDNGBackwardVersion, 4, eTiffByte, kVersion, false) == 0 &&
                     SetShort(w.fIfd0, kTEPlanarConfiguration, 1) && SetShort(w.fIfd0, kTESensingMethod, 2);
            }
            ok = ok && WriteIdentityAndDates(w) && WriteColor(w);
            if (ok) {
                fIPTCHandler.WriteToIFD(w.fIfd0);
                WriteXMPToDirectory(w.fIfd0, true);
                Progress(progress, 0.4);
                w.fRaw = ifd0->AddSubIFD();
                ok = w.fRaw != nullptr;
            }
            // IPTC dataset 80 also serves as a switch: if it holds exactly the text dngnocomp, a
            // single shot is written uncompressed.
            if (ok) {
                // Multi-shot captures are written uncompressed.
                w.fCompressed = w.fShots < 2 && fIPTCHandler.GetTag(80, 0).GetValue() != "dngnocomp";
                w.fRaw->SetNewSubfileType(0);
                int32_t count = 0;
                // The order is fixed: reading gives the sample count, preparing checks it and sets
                // the image size, and the strip needs both. The first failure skips the rest.
                ok = WriteRawDirectoryTags(w) && ReadSamples(w, correctionBlock, headerChanged, count) &&
                     (w.fShots >= 2 ? PrepareMultiShot(w, count) : PrepareSingleShot(w, count)) && WriteStrip(w);
                // The samples are no longer needed once the strip is written, so they are freed
                // before the metadata is collected, also after a failure.
                w.fSamples.reset();
                Progress(progress, 0.9);
            }
            if (ok) {
                // The height has to be the one WriteStrip stored: a compressed image of 3001 rows
                // is reported as 3000.
                CollectMetadata(w.fIfd0, w.fWidth, w.fCompressed ? w.fHeight / 2 * 2 : w.fHeight);
                // The EXIF writer names no model for a capture without a back type: the file
                // keeps the one it was given.
                if (ifd0->GetStringTag(kModel).empty())
                    ifd0->SetStringTag(kModel, w.fModel.c_str());
                // Follows CollectMetadata because it needs the EXIF directory in the new tree and
                // silently does nothing without it.
                CopyMakerNoteTo(w.fIfd0);
                CopyGPSTo(w.fIfd0);
                ok = ifd0->WriteAll();
                if (!ok)
                    DebugLog("CRawImageFile::WriteAsDNG - writing the directories of %s failed",
                             destination.GetPath().c_str());
            }
            if (ok) {
                // The file ends with its last block: space a moved block left behind at the end
                // goes, and a last block shorter than its alignment is completed.
                const uint32_t end = ifd0->GetEndOfData();
                // Works in both directions: a longer file is cut and a shorter one extended to the
                // end of its last block. An end of 0 counts as a failure below.
                if (stream->GetSize() != end)
                    stream->SetSize(end);
                ok = end > 0 && stream->GetSize() == end;
                if (!ok)
                    DebugLog("CRawImageFile::WriteAsDNG - %s holds %u bytes, %u expected",
                             destination.GetPath().c_str(), stream->GetSize(), end);
            }
        }
        // A commit is tried only when every step succeeded; otherwise, or when the commit itself
        // fails, the stream is discarded.
        if (ok && stream->Commit() == 0) {
            result = 0;
        } else {
            // Earlier failures have logged their own message, so only a failed commit is reported
            // here.
            if (ok)
                DebugLog("CRawImageFile::WriteAsDNG - %s could not be completed", destination.GetPath().c_str());
            stream->Discard();
        }
        Progress(progress, 1.0);
    } catch (const std::exception& e) {
        DebugLog("CRawImageFile::WriteAsDNG - catch %s", e.what());
        result = -1;
    }
    return result;
}
