#pragma once
// VXF files for the DNG writer's tests, written the way the import lays them out: the raw
// header's directories (IFD0, the raw SubIFD, EXIF, maker note, optional GPS) with the source
// record, and an 8-bit RGB preview chained after IFD0. Also the independent readers of the DNG
// written from them: LibRaw for the raw samples, exiftool for the tags.
#include "ExternalProgram.h"
#include "MemoryFileStream.h"
#include "UFileReference.h"
#include "UGPSHelper.h"
#include "ULensCodes.h"
#include "UImageFileDirectory.h"
#include "URawCaptureInfo.h"
#include "URawFileFormat.h"
#include "URawImageFileData.h"
#include "URawTiffHeader.h"
#include "UTiffTags.h"

#include <gtest/gtest.h>
#include "LibRawDecode.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>
#include <unistd.h>

// The resources of the tree (colour tables) for the engine, as the program's start sets them.
inline void UseResourceFolder()
{
    if (const char* resources = getenv("ZR_RESOURCES"))
        gResourcesFolderSpec = CFileSpec(resources);
}

struct sDngSource {
    int32_t fWidth = 40, fHeight = 32;                 // the raw image
    int32_t fTop = 2, fLeft = 2, fBottom = 30, fRight = 38;   // the active area
    bool fLossless = true;
    bool fBig = false;
    int32_t fCCDType = 6;
    int32_t fBackType = 20;
    float fRotation = 0;
    double fFirstGain = 1.0;
    double fNeutral[3] = {0.5, 1.0, 0.25};
    int32_t fBlackLevel = 0;
    int16_t fShots = 1;
    bool fSecondDirectory = true;
    bool fGps = false;
    int32_t fSourceType = 1;
    bool fLens = false;                   // an 80 mm lens the lens tables know
    const uint8_t* fBlock = nullptr;      // else these 32 bytes as the camera settings block
    uint32_t fSeed = 1;
    bool fRawCrop = false;                // the active area stored as the document's crop
    bool fEightBitPreview = false;        // IFD0's preview in 8 bits: no 16-bit preview to read
    int32_t fSamples = 1;                 // samples a position: 1, 3 (merged RGB), 4, 6 or 16 shots
    // Multi-shot tables of the maker note (tags 59 to 63), written when not empty.
    std::vector<int32_t> fHsMulti, fColumns;
    std::vector<int16_t> fBlemishes, fBlackHotPixels, fPositions;
};

// A scene with texture and the full 16-bit range, so that the lossless stream meets large
// differences and 0xFF bytes.
inline std::vector<uint16_t> DngScene(int32_t width, int32_t height, uint32_t seed)
{
    std::vector<uint16_t> values(size_t(width) * height);
    uint32_t state = seed * 2654435761u + 1;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            state = state * 1664525u + 1013904223u;
            const uint32_t smooth = 1000u + 97u * uint32_t(x) + 61u * uint32_t(y);
            values[size_t(y) * width + x] = uint16_t((x + y) % 17 == 0 ? state >> 16 : smooth + (state >> 26));
        }
    return values;
}

inline std::vector<uint8_t> DngSourceRecord(const sDngSource& o)
{
    CSourceInfo record;
    record.SetSourceType(1);
    CRawCaptureInfo& capture = *record.GetCaptureInfo();
    capture.fISOValue = 200;
    capture.SetExposureTime(1u << 16 | 125);
    capture.SetAperture(8u << 16 | 1);
    capture.SetFocalLength(80u << 16 | 1);
    if (o.fBlock) {
        capture.fSettingsKind = 2;
        for (int32_t k = 0; k < 32; ++k)
            capture.fSettingsBlock[k < 16 ? k + 1 : k + 2] = o.fBlock[k];
        capture.fSettingsLength = 34;
    } else if (o.fLens) {
        // The camera settings block of the lens; the stored block has one more byte: block
        // byte k is stored byte k + 1 below 16, k + 2 from 16.
        uint8_t block[32] = {};
        uint8_t code = 1;
        while (code < 255 && LensCodeToFocalLength(code) != 80)
            ++code;
        block[13] = block[17] = block[18] = code;
        block[22] = 1;      // lens generation
        block[7] = 36;      // aperture code
        capture.fSettingsKind = 2;
        for (int32_t k = 0; k < 32; ++k)
            capture.fSettingsBlock[k < 16 ? k + 1 : k + 2] = block[k];
        capture.fSettingsLength = 34;
    }
    capture.fCCDType = o.fCCDType;
    capture.fBackType = o.fBackType;
    capture.fBackSerial = 0x1234;
    capture.fImageNumber = 7;
    capture.fRotation = o.fRotation;
    CRawImageBufferInfo& buffer = capture.GetBufferInfo();
    buffer.fInfoVersion = 5;
    buffer.SetGeometry(o.fWidth, o.fHeight, o.fTop, o.fLeft, o.fHeight - o.fBottom, o.fWidth - o.fRight);
    buffer.fShotCount = o.fShots;
    buffer.fChannelGains[0] = o.fFirstGain;
    buffer.fChannelGains[1] = buffer.fChannelGains[2] = 1.0;
    for (int i = 0; i < 3; ++i)
        buffer.fWhiteGains[i] = o.fNeutral[i];
    record.SetDateTime(CDateTime(2026, 5, 14, 10, 30, 45, 0));
    record.fHostVersion = "3.0.0";
    record.fSecondText = "QS1234";
    record.fSourceType = o.fSourceType;
    CMemoryFileStream stream(o.fBig);
    record.WriteToWithLength(stream);
    return stream.Bytes();
}

// The VXF bytes; `preview` receives the bytes of the chained preview's strip.
inline std::vector<uint8_t> WriteDngSource(const sDngSource& o, const std::vector<uint16_t>& raw,
                                           std::vector<uint8_t>* preview = nullptr)
{
    CRawTiffHeader h;
    const std::vector<uint16_t> small(4 * 3 * 3, 1000);
    if (o.fEightBitPreview) {
        const std::vector<uint8_t> small8(4 * 3 * 3, 100);
        EXPECT_TRUE(h.SetImageData(kIfd0, small8.data(), 8, 3, 4, 3, kSubfilePreview, true));
    } else {
        EXPECT_TRUE(h.SetImageData(kIfd0, small.data(), 16, 3, 4, 3, kSubfilePreview, true));
    }
    EXPECT_TRUE(h.SetStringTag(kIfd0, kMake, "Quellmarin"));
    EXPECT_TRUE(h.SetStringTag(kIfd0, kDateTime, "2026:05:14 10:30:45"));
    if (o.fSamples > 4) {
        // Six or sixteen shots: the strip as four-sample pixels, then the raw image's own layout.
        EXPECT_TRUE(h.SetImageData(kRawIfd, raw.data(), 16, 4, o.fWidth * o.fSamples / 4, o.fHeight,
                                   kSubfileFullImage, false));
        EXPECT_TRUE(h.SetIntegerTag(kRawIfd, kImageWidth, o.fWidth, kTiffTypeChoose));
        const std::vector<int32_t> bits(size_t(o.fSamples), 16);
        EXPECT_TRUE(h.SetMultiIntegerTag(kRawIfd, kBitsPerSample, bits.data(), uint32_t(bits.size()), eTiffShort));
        EXPECT_TRUE(h.SetIntegerTag(kRawIfd, kPhotometric, kPhotometricCFA, eTiffShort));
    } else {
        EXPECT_TRUE(
            h.SetImageData(kRawIfd, raw.data(), 16, o.fSamples, o.fWidth, o.fHeight, kSubfileFullImage, false));
    }
    // Every image directory states its sample count, so that strict readers take the file.
    EXPECT_TRUE(h.SetIntegerTag(kRawIfd, kSamplesPerPixel, o.fSamples, eTiffShort));
    if (o.fLossless) {
        EXPECT_TRUE(h.SetIntegerTag(kRawIfd, kCompression, kCompressionLosslessJpeg, eTiffShort));
    }
    if (o.fRawCrop) {
        EXPECT_TRUE(CRawImageFileData::SetRawCrop(&h, CXRect(o.fLeft, o.fTop, o.fRight, o.fBottom)));
    }
    if (o.fBlackLevel != 0) {
        EXPECT_TRUE(CRawImageFileData::SetBlackLevel(&h, o.fBlackLevel));
    }
    EXPECT_TRUE(h.SetExifVersion());
    EXPECT_TRUE(h.SetImageUniqueID(0x0000123400000007ull));
    EXPECT_TRUE(h.SetIntegerTag(kMakerNoteIfd, kCCDTypeMaker, o.fCCDType, kTiffTypeChoose));
    EXPECT_TRUE(h.SetIntegerTag(kMakerNoteIfd, kBackModelMaker, 20, kTiffTypeChoose));
    EXPECT_TRUE(h.SetIntegerTag(kMakerNoteIfd, kCaptureSourceMaker, 1, kTiffTypeChoose));
    EXPECT_TRUE(h.SetStringTag(kMakerNoteIfd, kHostRevisionMaker, "3.0.0"));
    if (!o.fHsMulti.empty())
        EXPECT_TRUE(h.SetMultiIntegerTag(kMakerNoteIfd, kMultiHsMaker, o.fHsMulti.data(), uint32_t(o.fHsMulti.size()),
                                         eTiffSLong));
    if (!o.fColumns.empty())
        EXPECT_TRUE(h.SetMultiIntegerTag(kMakerNoteIfd, kMsMultiColMaker, o.fColumns.data(),
                                         uint32_t(o.fColumns.size()), eTiffLong));
    if (!o.fBlemishes.empty())
        EXPECT_TRUE(h.SetMultiShortTag(kMakerNoteIfd, kBlemishListMaker, o.fBlemishes.data(),
                                       uint32_t(o.fBlemishes.size()), eTiffSShort));
    if (!o.fBlackHotPixels.empty())
        EXPECT_TRUE(h.SetMultiShortTag(kMakerNoteIfd, kBlackHotPixMaker, o.fBlackHotPixels.data(),
                                       uint32_t(o.fBlackHotPixels.size()), eTiffShort));
    if (!o.fPositions.empty())
        EXPECT_TRUE(h.SetMultiShortTag(kMakerNoteIfd, kMultiShotPosMaker, o.fPositions.data(),
                                       uint32_t(o.fPositions.size()), eTiffSShort));
    EXPECT_TRUE(CRawImageFileData::SetRawCorrectionFlags(&h, 0x2000));
    const std::vector<uint8_t> record = DngSourceRecord(o);
    void* data = CRawTiffTag::NewData(record.size());
    std::memcpy(data, record.data(), record.size());
    EXPECT_TRUE(h.SetTagData(kIfd0, kTagSourceInfo, data, uint32_t(record.size()), true, eTiffByte));
    CMemoryFileStream stream(o.fBig);
    EXPECT_TRUE(h.WriteAllButTo(stream, nullptr, false, false, 0, false));
    if (!o.fSecondDirectory && !o.fGps)
        return stream.Bytes();

    // The preview chained after IFD0 and the GPS fix, through the general TIFF writer.
    stream.SetPosition(0);
    CImageFileDirectory tree(&stream, true, false);
    EXPECT_TRUE(tree.IsValid());
    if (o.fSecondDirectory) {
        constexpr uint32_t kW = 24, kH = 16;
        std::vector<uint8_t> pixels(kW * kH * 3);
        for (size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = uint8_t(i * 7 + o.fSeed);
        CImageFileDirectory* next = tree.AppendDirectory();
        EXPECT_TRUE(next->SetImageFormat(kH, kW, eKindRGB8, 72, 2, 3, 0, 0));
        next->SetNewSubfileType(1);
        EXPECT_TRUE(next->WriteStripData(0, 0, pixels.data(), uint32_t(pixels.size())));
        if (preview)
            *preview = pixels;
    }
    if (o.fGps) {
        CImageFileDirectory* gps = tree.AddSubDirectory(kTagGPS);
        CGPSHelper helper(gps);
        helper.fLatitude.SetDecimal(48.25, 'a');
        helper.fLongitude.SetDecimal(-11.5, 'o');
        helper.fAltitude = 520;
        helper.WriteToIFD();
    }
    EXPECT_TRUE(tree.WriteAll());
    return stream.Bytes();
}

// The samples of the active area, `rows` rows of it.
inline std::vector<uint16_t> ActiveArea(const sDngSource& o, const std::vector<uint16_t>& raw, int32_t rows)
{
    std::vector<uint16_t> out;
    for (int32_t y = o.fTop; y < o.fTop + rows; ++y)
        for (int32_t x = o.fLeft; x < o.fRight; ++x)
            out.push_back(raw[size_t(y) * o.fWidth + x]);
    return out;
}

