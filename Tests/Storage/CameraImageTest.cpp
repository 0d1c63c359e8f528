// The camera image source: the geometry of a load against hand computations, the mirrored
// margins, the values and samples of a loaded document, the older loader, the raw buffer, the
// memory estimate, the preview factor, a failed allocation, the lock, and a document developed
// through the real stages.
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "MemoryFileStream.h"
#include "RawDocumentSupport.h"
#include "UCamera.h"
#include "UCameraImage.h"
#include "UCaptureGenerator.h"
#include "UDebugManager.h"
#include "UDevelopmentDriver.h"
#include "UMutex.h"
#include "UNoiseInterface.h"
#include "URawCaptureInfo.h"
#include "URawColorCorrection.h"
#include "URawCrop.h"
#include "URawFileFormat.h"
#include "URawImageBuffer.h"
#include "URawImageFile.h"
#include "URawImageFileData.h"
#include "URawTiffHeader.h"
#include "UStream.h"
#include "UStreamFactory.h"
#include "UTaskManagerMac.h"
#include "UTiffTags.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Red at even row and column, blue at odd row and column, green elsewhere.
int32_t SiteColour(int32_t x, int32_t y)
{
    // The parity test comes first, so once row and column agree the row alone tells red from blue:
    // (3, 1) is odd in both and gives 2, (2, 1) differs and gives 1. Shifting either coordinate by
    // two leaves the result alone, which is what the mirrored margins rely on.
    return (x & 1) != (y & 1) ? 1 : (y & 1) == 0 ? 0 : 2;
}

// A VXF of `width` x `height` single-shot samples written through the raw header.
std::vector<uint8_t> WriteVxf(int32_t width, int32_t height, const std::vector<uint16_t>& raw, const CXRect& box,
                              bool exif = true)
{
    CRawTiffHeader h;
    // A preview of 4 x 3 pixels with three samples each, 36 values in all, and all equal, since
    // the tests that use these files look at the raw data and the tags.
    const std::vector<uint16_t> preview(4 * 3 * 3, 1000);
    EXPECT_TRUE(h.SetImageData(kIfd0, preview.data(), 16, 3, 4, 3, kSubfilePreview, true));
    EXPECT_TRUE(h.SetStringTag(kIfd0, kMake, "Quellmarin"));
    EXPECT_TRUE(h.SetStringTag(kIfd0, kDateTime, "2026:05:14 10:30:00"));
    EXPECT_TRUE(h.SetImageData(kRawIfd, raw.data(), 16, 1, width, height, kSubfileFullImage, false));
    EXPECT_TRUE(CRawImageFileData::SetRawCrop(&h, box));
    // Leaving here skips the EXIF version, the unique ID, the maker-note tags and the correction
    // flags. IncompleteHeaderTakesTheOlderLoader needs just such a file, for which
    // IsHeaderComplete() is false.
    if (!exif) {
        CMemoryFileStream stream(false);
        EXPECT_TRUE(h.WriteAllButTo(stream, nullptr, false, false, 0, false));
        return stream.Bytes();
    }
    EXPECT_TRUE(h.SetExifVersion());
    EXPECT_TRUE(h.SetImageUniqueID(0x0000123400000007ull));
    EXPECT_TRUE(h.SetIntegerTag(kMakerNoteIfd, kCCDTypeMaker, 6, kTiffTypeChoose));
    EXPECT_TRUE(h.SetIntegerTag(kMakerNoteIfd, kBackModelMaker, 20, kTiffTypeChoose));
    EXPECT_TRUE(h.SetStringTag(kMakerNoteIfd, kHostRevisionMaker, "3.0.0"));
    EXPECT_TRUE(CRawImageFileData::SetRawCorrectionFlags(&h, 0x2000));
    CMemoryFileStream stream(false);
    EXPECT_TRUE(h.WriteAllButTo(stream, nullptr, false, false, 0, false));
    return stream.Bytes();
}

// A generated capture corrected by the back: its stored samples are the image.
struct sCapture {
    // The defaults give a small capture that loads quickly; LargeCaptureLoadsItsStoredSamples asks
    // for a bigger one. A constructor cannot use the ASSERT macros, which return from the
    // function, so a capture that could not be made is reported here and the test runs on.
    explicit sCapture(int32_t backModel = 20, int32_t width = 64, int32_t height = 48)
    {
        sCaptureParameters p;
        p.fSensorType = 6;
        p.fWidth = width;
        p.fHeight = height;
        p.fBackModel = backModel;
        p.fCalibration = "plain";
        p.fRawCorrectionFlags = 0x2000;
        std::string why;
        EXPECT_EQ(MakeCapture(p, fCapture, &why), 0) << why;
        fPath = fFolder.Write("CF0001.KVW", fCapture.fBytes);
    }
    CFolder fFolder;
    // Kept after the file is written, because its samples and raw size are the reference that
    // loaded buffers and altered geometries are measured against.
    sCaptureResult fCapture;
    std::string fPath;
};

// A source with a task manager, so that it takes the current loader.
struct sSource {
    // The image is given a pointer to the manager, so the order of the two members matters:
    // fManager is constructed before fImage and destroyed after it.
    sSource() { fImage.SetTaskManager(&fManager); }
    CTaskManagerMac fManager;
    CCameraImage fImage;
};

// A crop record that gives back what a load put into it when it goes out of scope. An ASSERT that
// leaves a test early therefore still releases the buffer and the tables, and a record whose load
// failed goes through the same calls.
struct sReleasedCrop : sRawCrop {
    ~sReleasedCrop()
    {
        ReleaseMultiShotTables(*this);
        ReleaseOwnedPointers(*this);
    }
};

// Stands in for the allocator of CCameraImage and fails the way operator new does, by throwing,
// whatever size is asked for.
uint16_t* FailingAllocator(size_t)
{
    throw std::bad_alloc();
}

// The least camera that can be instantiated: the overrides answer with nothing, and it serves as
// an owner of a raw buffer to which a CCameraImage can be bound.
class CTestCamera : public CCamera {
public:
    uint32_t GetMilliseconds() override { return 0; }
    std::string GetHostVersion() override { return std::string(); }
    bool OpenFallbackCalibration(const char*, CStream**) override { return false; }
    void ReleaseStream(CStream* stream) override { delete stream; }
    // Makes the camera's own buffer allocation callable from a test. Only success is passed on;
    // the report whether the buffer changed is dropped.
    bool Allocate(int32_t width, int32_t height)
    {
        bool changed = false;
        return AllocateRawBuffer(width, height, changed);
    }
};

// Big-endian bytes of the oldest capture record layout (tag 46274) with a buffer record of
// 64 x 48 samples inside equal borders.
std::vector<uint8_t> OldLayoutRecord(int32_t border)
{
    std::unique_ptr<CStreamDirectMemory> s(gStreamFactory->NewMemoryStream(0));
    // The byte order has to be chosen before the first write, as the fields already written would
    // otherwise keep another order than the rest.
    s->SetByteOrder(true);
    s->WriteInt32(5);
    for (int32_t i = 0; i < 4; ++i)
        s->WriteUInt8(30);
    for (int16_t v : {0, 25, 1, 0})
        s->WriteInt16(v);   // shot flags, body, firmware and a spare word
    s->WriteInt32(77);
    s->WriteInt16(2);
    s->WriteInt16(1);
    s->WriteInt32(5555);
    s->WriteInt16(6);
    s->WriteInt16(0);
    s->WriteInt32(0);
    s->WriteInt32(31);
    s->WriteUInt8(6);
    // The size of the buffer record and its four borders, which decide whether anything is left
    // inside: a border of 4 leaves 56 x 40 samples, a border of 32 leaves a width of 0 and a
    // height of -16.
    for (int32_t v : {5, 64, 48, border, border, border, border})
        s->WriteInt32(v);
    s->WriteInt16(1);
    s->WriteInt16(0);
    for (int32_t i = 0; i < 3; ++i)
        s->WriteInt32(0);
    for (int32_t i = 0; i < 22; ++i)
        s->WriteUInt8(0);
    s->WriteInt16(0);
    for (int32_t i = 0; i < 6; ++i)
        s->WriteFloat(1.0f);
    s->WriteInt16(0);
    s->WriteInt16(0);
    // The bytes are copied out because the stream, and its block with it, is freed on return. The
    // position after the last write is the length: 137 bytes with four-byte floats, well under the
    // limit of 480 that the reader of the record keeps.
    return std::vector<uint8_t>(s->GetBlock(), s->GetBlock() + s->GetPosition());
}

// A document whose ISO value cannot be had.
class CThrowingDocument : public CRawImageFile {
public:
    using CRawImageFile::CRawImageFile;
    // LoadRawFromImageFile asks for the ISO value in the middle of its work, so this exception
    // arises while the source's lock is held.
    int32_t GetISO() override { throw std::runtime_error("no ISO today"); }
};

}   // namespace

// The expected sensor rectangles follow by hand from the box, 100 x 60 at (10, 20). Unturned, the
// crop is just shifted: 5 + 10 = 15 and 6 + 20 = 26. At 90 degrees the crop's y runs along the
// sensor's x, 10 + 6 = 16, and its x runs up from the bottom edge, 80 - 25 = 55. At 180 degrees
// both count from the far edges, 110 - 25 = 85 and 80 - 16 = 64. At 270 degrees x becomes 110 - 16
// = 94 and y becomes 20 + 5 = 25.
TEST(CameraImage, CropRectanglesByOrientation)
{
    const CXRect box(10, 20, 110, 80);
    const struct {
        int16_t fAngle;
        int32_t fMode;
        int16_t fShots;
        CXRect fCrop;
        CXRect fExpectedCrop;
        CXRect fSensor;
    } cases[] = {
        {0, 1, 1, CXRect(5, 6, 25, 16), CXRect(5, 6, 25, 16), CXRect(15, 26, 35, 36)},
        {90, 1, 1, CXRect(5, 6, 25, 16), CXRect(5, 6, 25, 16), CXRect(16, 55, 26, 75)},
        {180, 1, 1, CXRect(5, 6, 25, 16), CXRect(5, 6, 25, 16), CXRect(85, 64, 105, 74)},
        {270, 1, 1, CXRect(5, 6, 25, 16), CXRect(5, 6, 25, 16), CXRect(94, 25, 104, 45)},
        // An empty crop is the whole box, turned for a quarter turn ...
        {0, 1, 1, CXRect(), CXRect(0, 0, 100, 60), CXRect(10, 20, 110, 80)},
        {90, 1, 1, CXRect(), CXRect(0, 0, 60, 100), CXRect(10, 20, 110, 80)},
        {270, 1, 1, CXRect(), CXRect(0, 0, 60, 100), CXRect(10, 20, 110, 80)},
        // ... but not for merged multi-shot data, which lies unturned.
        {90, 3, 4, CXRect(), CXRect(0, 0, 100, 60), CXRect(10, 20, 110, 80)},
        {90, 3, 4, CXRect(5, 6, 25, 16), CXRect(5, 6, 25, 16), CXRect(15, 26, 35, 36)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fAngle << " degrees, mode " << c.fMode);
        sRawCrop crop;
        crop.fOrientation = c.fAngle;
        crop.fShotCount = c.fShots;
        crop.fCCDType = 6;
        // The crop rectangle is input and output: an empty one is replaced by the whole box, any
        // other comes back as it was.
        crop.fCropRect = c.fCrop;
        CCameraImage::SetupCropRects(crop, box, c.fMode);
        EXPECT_EQ(crop.fCropRect, c.fExpectedCrop);
        EXPECT_EQ(crop.fSensorRect, c.fSensor);
        // A quarter turn swaps the sides but loses no sample, so the areas must agree: the 20 x 10
        // crop covers 200 samples on the sensor at each of the four angles.
        EXPECT_EQ(crop.fSensorRect.GetWidth() * crop.fSensorRect.GetHeight(), crop.fCropRect.Area());
    }
}

// In the first case the sensor rectangle lies 5 or 6 samples inside each edge of the box and so
// counts as whole. The box grown by the margin of 5 is (5, 15, 115, 85), and moving left and top
// down to even values makes it (4, 14, 115, 85). A part gets no margin, only the alignment.
TEST(CameraImage, RawBufferRectangleAlignsAndReadsTheAvailableArea)
{
    const CXRect box(10, 20, 110, 80);
    const struct {
        const char* fWhat;
        CXRect fSensor;
        int32_t fComponents;
        bool fBox;
        CXRect fRect;
        CXRect fRead;
        bool fWhole;
    } cases[] = {
        {"within 10 pixels of the box: the box grown by the margin", CXRect(15, 26, 105, 75), 1, true,
         CXRect(4, 14, 115, 85), CXRect(10, 20, 110, 80), true},
        {"11 pixels inside is a part", CXRect(21, 26, 105, 75), 1, true, CXRect(20, 26, 105, 75),
         CXRect(20, 26, 105, 75), false},
        {"odd edges move to even", CXRect(31, 41, 61, 61), 1, true, CXRect(30, 40, 61, 61), CXRect(30, 40, 61, 61),
         false},
        {"six shots: left and top to a multiple of 4, even sizes", CXRect(31, 41, 61, 62), 6, true,
         CXRect(28, 40, 62, 62), CXRect(28, 40, 62, 62), false},
        {"the read stays in the box", CXRect(5, 30, 50, 60), 1, true, CXRect(4, 30, 50, 60), CXRect(10, 30, 50, 60),
         false},
        {"no box: a rectangle covering the raw image is whole", CXRect(0, 0, 40, 30), 1, false, CXRect(0, 0, 40, 30),
         CXRect(0, 0, 40, 30), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sRawCrop crop;
        crop.fSensorRect = c.fSensor;
        // Six components select the coarser alignment: 31 goes down to 28, and the width of 61 -
        // 28 = 33 goes up to 34, which puts the right edge at 62.
        crop.fBufferComponents = c.fComponents;
        CXRect read;
        // The size 40 x 30 counts only where no box is passed; the raw image then takes the place
        // of the box. The return value says whether the crop is the whole capture, and `read`
        // receives the part of the buffer rectangle that the document can supply.
        EXPECT_EQ(CCameraImage::SetupRawBufferRect(crop, c.fBox ? &box : nullptr, 40, 30, 5, read), c.fWhole);
        EXPECT_EQ(crop.fRawBufferRect, c.fRect);
        EXPECT_EQ(read, c.fRead);
    }
}

// Each read sample is set to the colour number of its site. If the margin is filled from sites an
// even distance away, the whole buffer then shows the filter pattern without a break at the edges
// of the read.
TEST(CameraImage, MirroredMarginsKeepTheColourOfTheirSites)
{
    // Read rectangles with odd and even edges inside a buffer rectangle at even raw coordinates.
    for (const CXRect& read : {CXRect(5, 7, 11, 13), CXRect(4, 6, 12, 14), CXRect(3, 9, 13, 12)}) {
        SCOPED_TRACE(testing::Message() << read.fLeft << "," << read.fTop << "," << read.fRight << "," << read.fBottom);
        sRawCrop crop;
        // Left and top are even, so a sample's position in the buffer has the same parity as its
        // position in the raw image.
        crop.fRawBufferRect = CXRect(2, 4, 16, 18);
        crop.fWidth = 14;
        crop.fBufferComponents = 1;
        // The fill value 9 is no colour number, so a margin sample that MirrorMargins leaves
        // untouched fails the comparison as surely as one with the wrong colour.
        std::vector<uint16_t> samples(14 * 14, 9);
        crop.fBuffer = samples.data();
        // Only the read rectangle is filled, as after reading a document. Raw coordinates become
        // buffer positions by taking off the origin (2, 4): the site (5, 7) is column 3 of row 3,
        // index 3 * 14 + 3 = 45.
        for (int32_t y = read.fTop; y < read.fBottom; ++y)
            for (int32_t x = read.fLeft; x < read.fRight; ++x)
                samples[size_t(y - 4) * 14 + (x - 2)] = uint16_t(SiteColour(x, y));
        CCameraImage::MirrorMargins(crop, read);
        // The loop covers the whole buffer rectangle, so it checks the new margin and also that
        // the samples read before were left as they were.
        for (int32_t y = 4; y < 18; ++y)
            for (int32_t x = 2; x < 16; ++x)
                ASSERT_EQ(samples[size_t(y - 4) * 14 + (x - 2)], SiteColour(x, y)) << x << "," << y;
    }
}

// Loads a part of a capture and compares the filled record with what the document itself answers,
// so the test depends on few fixed numbers and follows whatever the capture generator stored.
TEST(CameraImage, LoadsTheValuesAndSamplesOfADocument)
{
    CInstalledDebugManager<> manager;
    sCapture capture;
    CRawImageFile document(CFileSpec(capture.fPath.c_str()), false, 0);
    ASSERT_TRUE(document.IsHeaderComplete());
    sSource source;
    sReleasedCrop crop;
    // The wanted crop has to be set before the load; left empty, it would ask for the whole
    // capture.
    crop.fCropRect = CXRect(8, 6, 40, 30);
    ASSERT_TRUE(source.fImage.LoadRawFromImageFile(&document, &crop, false, nullptr, nullptr, 4, nullptr));

    CXRect box;
    ASSERT_TRUE(document.GetBoundingBox(box));
    EXPECT_EQ(crop.fCCDType, 6);
    EXPECT_EQ(crop.fShotCount, 1);
    EXPECT_EQ(crop.fBufferComponents, 1);
    EXPECT_EQ(crop.fOrientation, document.GetOrientation());
    EXPECT_EQ(crop.fIso, document.GetISO());
    EXPECT_DOUBLE_EQ(crop.fIsoGain, document.GetIsoGain());
    EXPECT_EQ(crop.fRawCorrectionFlags, document.GetRawCorrectionFlags());
    double gains[3];
    ASSERT_TRUE(document.GetAsShotNeutral(gains));
    // Compared as vectors so that the three gains are tested for exact equality at once and a
    // failure prints them all.
    EXPECT_EQ(std::vector<double>(crop.fGains, crop.fGains + 3), std::vector<double>(gains, gains + 3));
    ASSERT_NE(crop.fColorCorrection, nullptr);
    EXPECT_TRUE(crop.fOwnsColorCorrection);
    EXPECT_TRUE(crop.fOwnsBuffer);

    double deviations[4] = {};
    // The count goes in as the room in the array and comes back as the number of values stored,
    // which may be zero.
    uint32_t count = 4;
    // Repeats the loader's choice of black deviations: the per-shot values serve only if there are
    // some and the first is at least 0.1. Otherwise the single value overwrites the first element
    // and the count becomes 1, or 0 if the document has none.
    if (!document.GetBlackStandardDeviations(deviations, count) || count == 0 || deviations[0] < 0.1) {
        count = document.GetBlackStandardDeviation(deviations[0]) ? 1 : 0;
    }
    // The record holds the result as an integer, so the reference is cut off by the same cast. The
    // literals 6 and 1 are the sensor type and the shot count confirmed above.
    EXPECT_EQ(crop.fBlackSD, int32_t(CNoiseInterface::CheckBlackStandardDeviation(
                                 deviations, int32_t(count), 6, 1, false, crop.fExposureTimeMs, crop.fIntegrationTimeMs,
                                 crop.fAnalogGain)));

    // The samples are those of the document's own rectangle read, with an even origin.
    EXPECT_EQ(crop.fSensorRect.Area(), crop.fCropRect.Area());
    // The orientation may have exchanged the sides of the sensor rectangle against the crop, which
    // is why area and containment are tested and not the edges.
    EXPECT_TRUE(box.Contains(crop.fSensorRect));
    const CXRect& rect = crop.fRawBufferRect;
    // An even origin keeps the colour pattern in phase: the first sample of the buffer has the
    // same filter colour as the first sample of the raw image.
    EXPECT_EQ(rect.fLeft & 1, 0);
    EXPECT_EQ(rect.fTop & 1, 0);
    EXPECT_EQ(crop.fWidth, rect.GetWidth());
    std::vector<uint16_t> expected(size_t(rect.Area()));
    // The same rectangle is read straight from the document with its own width as row length. Both
    // buffers are then packed alike, and one linear comparison covers all rows.
    ASSERT_TRUE(document.ReadCrop(expected.data(), rect.GetWidth(), rect, nullptr, nullptr, nullptr));
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), crop.fBuffer));
    TakeLogEntries();
}

// The crop rectangle stays empty, which asks for the whole capture, and only then does the buffer
// reach beyond the box by the margin passed to the load, here 6.
TEST(CameraImage, WholeCaptureLoadsTheBoxWithItsMirroredMargin)
{
    CInstalledDebugManager<> manager;
    sCapture capture;
    CRawImageFile document(CFileSpec(capture.fPath.c_str()), false, 0);
    sSource source;
    sReleasedCrop crop;
    ASSERT_TRUE(source.fImage.LoadRawFromImageFile(&document, &crop, false, nullptr, nullptr, 6, nullptr));
    CXRect box;
    ASSERT_TRUE(document.GetBoundingBox(box));
    CXRect grown = box;
    // A negative inset enlarges the rectangle by 6 on each side. Clearing the lowest bit then
    // rounds left and top down, for negative values too: a box starting at 3 gives -3 and then -4.
    // Right and bottom are not aligned.
    grown.Inset(-6, -6);
    grown.fLeft &= ~1;
    grown.fTop &= ~1;
    EXPECT_EQ(crop.fRawBufferRect, grown);
    EXPECT_EQ(crop.fCropRect.Area(), box.Area());
    // Inside the box the samples are the document's; outside, two rows or columns further in.
    std::vector<uint16_t> inside(size_t(box.Area()));
    ASSERT_TRUE(document.ReadCrop(inside.data(), box.GetWidth(), box, nullptr, nullptr, nullptr));
    // Looks up a sample by raw coordinates. The buffer starts at the grown rectangle's corner,
    // which may be negative, and its rows are crop.fWidth long.
    const auto at = [&](int32_t x, int32_t y) {
        return crop.fBuffer[size_t(y - grown.fTop) * crop.fWidth + (x - grown.fLeft)];
    };
    for (int32_t y = box.fTop; y < box.fBottom; ++y)
        for (int32_t x = box.fLeft; x < box.fRight; ++x)
            ASSERT_EQ(at(x, y), inside[size_t(y - box.fTop) * box.GetWidth() + (x - box.fLeft)]);
    // The corner must repeat the sample reached by the fewest steps of two that lead into the box.
    // With the box at 0 and the buffer at -6 these are (6 + 1) / 2 = 3 steps, to 0; with the box
    // at 3 and the buffer at -4 they are 4 steps, to 4.
    EXPECT_EQ(at(grown.fLeft, grown.fTop), at(grown.fLeft + 2 * ((box.fLeft - grown.fLeft + 1) / 2),
                                              grown.fTop + 2 * ((box.fTop - grown.fTop + 1) / 2)));
    TakeLogEntries();
}

// A capture large enough for the load to copy and zero on several threads: whole and in two
// rectangles, the buffer holds the stored samples where the document has them, their mirror in
// the margin and zeros in the rest of its allocation.
TEST(CameraImage, LargeCaptureLoadsItsStoredSamples)
{
    CInstalledDebugManager<> manager;
    sCapture capture(20, 1600, 1200);
    const sCaptureResult& stored = capture.fCapture;
    CRawImageFile document(CFileSpec(capture.fPath.c_str()), false, 0);
    CXRect box;
    ASSERT_TRUE(document.GetBoundingBox(box));
    sSource source;
    // The empty rectangle loads everything with its margin, the second takes the upper half over
    // the full width, and the third has odd left and top edges that the loader must move to even
    // ones.
    for (const CXRect& wanted : {CXRect(), CXRect(0, 0, 1600, 600), CXRect(101, 37, 1503, 1170)}) {
        SCOPED_TRACE(testing::Message() << wanted.fLeft << "," << wanted.fTop << " " << wanted.GetWidth() << " x "
                                        << wanted.GetHeight());
        sReleasedCrop crop;
        crop.fCropRect = wanted;
        ASSERT_TRUE(source.fImage.LoadRawFromImageFile(&document, &crop, false, nullptr, nullptr, 6, nullptr));
        const CXRect& rect = crop.fRawBufferRect;
        // An independent statement of the mirror rule: step by two until the coordinate lies in
        // the range from low up to but not including high. From -5 with low 0 it passes -3 and -1
        // and ends at 1; from 1603 with high 1600 it ends at 1599. The range must hold at least
        // two values, or the loop could jump over it for ever.
        const auto mirror = [](int32_t v, int32_t low, int32_t high) {
            while (v < low || v >= high)
                v = v < low ? v + 2 : v - 2;
            return v;
        };
        for (int32_t y = rect.fTop; y < rect.fBottom; ++y)
            for (int32_t x = rect.fLeft; x < rect.fRight; ++x) {
                // Inside the box both coordinates stay as they are, so the same comparison serves
                // the stored samples and the margin.
                const int32_t sy = mirror(y, box.fTop, box.fBottom), sx = mirror(x, box.fLeft, box.fRight);
                ASSERT_EQ(crop.fBuffer[size_t(y - rect.fTop) * crop.fWidth + (x - rect.fLeft)],
                          stored.fSamples[size_t(sy) * stored.fRawWidth + sx])
                    << x << "," << y;
            }
        // SafeBuffer's 32-bit words: twice the samples of the rows, those past them zero.
        const CXRect read(rect, box);
        // The allocation has more rows than the rectangle if the read starts below the buffer's
        // top: with the buffer at -6 and the read at 0 there are 0 + 2 + 6 = 8 rows more. Without
        // a margin on top there are 2 more if both start at the same row.
        const size_t rows = size_t(std::max(0, read.fTop + 2 - rect.fTop) + rect.GetHeight());
        const size_t used = size_t(rect.GetHeight()) * crop.fWidth;
        // One word of the allocation holds two 16-bit samples, hence the factor 2 at the end of
        // the range. The check starts right after the last sample of the rectangle and runs to the
        // end of the allocation.
        EXPECT_TRUE(std::all_of(crop.fBuffer + used, crop.fBuffer + 2 * rows * crop.fWidth,
                                [](uint16_t v) { return v == 0; }));
    }
    TakeLogEntries();
}

// What SafeBuffer hands out is zero, also where the memory held something before.
TEST(CameraImage, SafeBufferIsZeroInMemoryUsedBefore)
{
    // The larger size is 3145728 words, or 12 MiB, against 4000 bytes for the smaller, so that
    // small and large allocations are both covered.
    for (const int64_t n : {int64_t(1000), int64_t(3) << 20})
        for (int32_t round = 0; round < 3; ++round) {
            SCOPED_TRACE(testing::Message() << n << " words, round " << round);
            uint16_t* buffer = CCameraImage::SafeBuffer(n);
            ASSERT_NE(buffer, nullptr);
            // The argument counts 32-bit words while the pointer is to 16-bit samples, so a buffer
            // of n words has 2 * n elements to look at.
            EXPECT_TRUE(std::all_of(buffer, buffer + 2 * n, [](uint16_t v) { return v == 0; }));
            // Dirties the memory before it is freed, because the next round may be handed the same
            // block and must still find it zero.
            std::fill_n(buffer, 2 * n, uint16_t(0xBEEF));
            // The caller owns the buffer and frees it as an array of uint16_t. The check above is
            // an EXPECT, so this line is reached even if it fails.
            delete[] buffer;
        }
}

// Six shots lie as six planes on a grid of half the size: the buffer rectangle aligns to 4, the
// row length is halved, and the record reports the rectangle at full scale again.
TEST(CameraImage, SixShotCaptureLoadsOnTheHalvedGrid)
{
    CInstalledDebugManager<> manager;
    sCaptureParameters p;
    p.fSensorType = 6;
    p.fWidth = 40;
    p.fHeight = 32;
    // With this encoding the generator delivers six samples per pixel, which the assertion on
    // fSamplesPerPixel confirms before anything depends on it.
    p.fEncoding = 7;
    p.fCalibration = "plain";
    p.fRawCorrectionFlags = 0x2000;
    sCaptureResult capture;
    std::string why;
    ASSERT_EQ(MakeCapture(p, capture, &why), 0) << why;
    ASSERT_EQ(capture.fSamplesPerPixel, 6);
    CFolder folder;
    const std::string path = folder.Write("CF0006.KVW", capture.fBytes);
    CRawImageFile document(CFileSpec(path.c_str()), false, 0);
    const int32_t positions[12] = {};
    // The document has to be told of its six shots before the load; from then on it reports six
    // components, and the loader takes the path for planes.
    ASSERT_TRUE(document.SetMultiShotInfo(6, positions));
    ASSERT_EQ(document.GetComponentCount(), 6);
    sSource source;
    sReleasedCrop crop;
    // Left and top are even but no multiple of 4, so alignment to even values alone would not be
    // enough for the checks below.
    crop.fCropRect = CXRect(6, 6, 30, 26);
    ASSERT_TRUE(source.fImage.LoadRawFromImageFile(&document, &crop, false, nullptr, nullptr, 0, nullptr));
    EXPECT_EQ(crop.fBufferComponents, 6);
    EXPECT_EQ(crop.fShotCount, 6);
    const CXRect& rect = crop.fRawBufferRect;
    EXPECT_EQ(rect.fLeft % 4, 0);
    EXPECT_EQ(rect.fTop % 4, 0);
    EXPECT_TRUE(rect.Contains(crop.fSensorRect));
    // The row length counts samples of one plane, the rectangle counts full-scale samples: a
    // rectangle 28 wide has rows of 14.
    EXPECT_EQ(crop.fWidth * 2, rect.GetWidth());
    TakeLogEntries();
}

// Loads a six-shot document first without and then with its correction tables. Tables that are
// absent may not stop a load: it still succeeds and leaves one log line for each.
TEST(CameraImage, MultiShotTablesReachTheRecord)
{
    CInstalledDebugManager<> manager;
    sCaptureParameters p;
    p.fSensorType = 6;
    p.fWidth = 40;
    p.fHeight = 32;
    p.fEncoding = 7;
    p.fCalibration = "plain";
    p.fRawCorrectionFlags = 0x2000;
    sCaptureResult capture;
    std::string why;
    ASSERT_EQ(MakeCapture(p, capture, &why), 0) << why;
    CFolder folder;
    const std::string path = folder.Write("CF0006.KVW", capture.fBytes);
    const int32_t positions[12] = {};
    // The lines stand in the order level table, columns, blemishes, black image, shot positions.
    // The second half of the test relies on the level table being first, as it skips that entry.
    const char* missing[] = {"HsMulti=NULL or HsMultiCnt=0", "fMsMultiCol=NULL or fMsMultiColCnt=0",
                             "fBlemishList=NULL or fBlemishDataSize=0", "fBlackImage=NULL or fBlackImageSize=0",
                             "fMultiShotPosList=NULL or fMultiShotPosListSize=0"};
    // Without tables: each is logged, the record holds none; the stored size follows the
    // orientation and the bounding box is the document's.
    for (const int32_t orientation : {0, 90, 180, 270}) {
        SCOPED_TRACE(testing::Message() << orientation << " degrees");
        CRawImageFile document(CFileSpec(path.c_str()), false, 0);
        ASSERT_TRUE(document.SetMultiShotInfo(6, positions));
        ASSERT_TRUE(document.SetOrientation(orientation, orientation));
        sSource source;
        sReleasedCrop crop;
        // Empties the log, so that the lines looked for below can only come from this load.
        TakeLogEntries();
        ASSERT_TRUE(source.fImage.LoadRawFromImageFile(&document, &crop, false, nullptr, nullptr, 0, nullptr));
        const std::vector<std::string> log = TakeLogEntries();
        for (const char* line : missing)
            EXPECT_TRUE(LogHas(log, line)) << line;
        EXPECT_EQ(crop.fHsMulti, nullptr);
        EXPECT_EQ(crop.fMultiShotPosList, nullptr);
        const bool sideways = orientation == 90 || orientation == 270;
        // The record reports the stored size as seen after turning, so width and height change
        // places for 90 and 270 degrees, while the bounding box below stays in the document's own
        // coordinates.
        EXPECT_EQ(crop.fStoredWidth, sideways ? document.GetStoredHeight() : document.GetStoredWidth());
        EXPECT_EQ(crop.fStoredHeight, sideways ? document.GetStoredWidth() : document.GetStoredHeight());
        CXRect box;
        ASSERT_TRUE(document.GetBoundingBox(box));
        EXPECT_TRUE(crop.fBoundingBox == box);
    }
    // With the five tables (a level table of 191 entries still counts as missing).
    for (const uint32_t levels : {192u, 191u}) {
        CRawImageFile document(CFileSpec(path.c_str()), false, 0);
        ASSERT_TRUE(document.SetMultiShotInfo(6, positions));
        int32_t count = 0;
        // Called without a buffer, ReadRawData only reports the number of samples in `count`; the
        // second call fills a vector of that size.
        document.ReadRawData(nullptr, count, 0, true, nullptr, nullptr, nullptr, nullptr);
        ASSERT_GT(count, 0);
        std::vector<uint16_t> samples(static_cast<size_t>(count));
        ASSERT_EQ(document.ReadRawData(samples.data(), count, 0, true, nullptr, nullptr, nullptr, nullptr), count);
        CXPoint size;
        ASSERT_TRUE(document.GetRawSize(size));
        std::vector<int32_t> table(levels, 1);
        const int32_t columns[2] = {7, 9};
        const int16_t blemishes[4] = {0, 1, 5, 0}, black[3] = {1, 2, 3}, shots[4] = {3, 0, 3, 2};
        // Hands over the samples together with the five tables. Small distinct values are used, so
        // that an element found in the record shows which table it came from.
        ASSERT_TRUE(document.SetSixShotBuffer(samples.data(), size.fX, size.fY, 6, table.data(), levels, columns, 2,
                                              blemishes, 4, black, 3, shots, 4));
        sSource source;
        sReleasedCrop crop;
        TakeLogEntries();
        ASSERT_TRUE(source.fImage.LoadRawFromImageFile(&document, &crop, false, nullptr, nullptr, 0, nullptr));
        const std::vector<std::string> log = TakeLogEntries();
        // With 192 entries the line must be absent, with 191 it must name the count it found.
        EXPECT_EQ(LogHas(log, "HsMulti=NULL or HsMultiCnt=191"), levels == 191);
        for (size_t i = 1; i < 5; ++i)
            EXPECT_FALSE(LogHas(log, missing[i])) << missing[i];
        // The short table is logged as missing but still reaches the record with its true count,
        // so this holds in both rounds.
        ASSERT_NE(crop.fHsMulti, nullptr);
        EXPECT_EQ(crop.fHsMultiCnt, levels);
        ASSERT_EQ(crop.fMsMultiColCnt, 2u);
        EXPECT_EQ(static_cast<const int32_t*>(crop.fMsMultiCol)[1], 9);
        ASSERT_EQ(crop.fBlemishDataSize, 4u);
        EXPECT_EQ(static_cast<const int16_t*>(crop.fBlemishList)[2], 5);
        ASSERT_EQ(crop.fBlackImageSize, 3u);
        EXPECT_EQ(crop.fBlackImage[2], 3);
        ASSERT_EQ(crop.fMultiShotPosListSize, 4u);
        EXPECT_EQ(static_cast<const int16_t*>(crop.fMultiShotPosList)[3], 2);
    }
}

// The table isolates the conditions for bit 0x10: the correction flag 0x2000, a stored correction
// entry of 0 or -1, and a back model that qualifies. Model 20 loses the bit with entry 1, with no
// entry, or without the flag; model 53 has it and model 54 does not. Of the models listed, only 7
// yields 0x08.
TEST(CameraImage, RawFlagsFollowTheBackModelAndItsCorrection)
{
    CInstalledDebugManager<> manager;
    const struct {
        int32_t fBackModel;
        uint64_t fFlags;
        int32_t fEntry;   // < -1: not stored
        uint8_t fRawFlags;
    } cases[] = {
        {7, 0x2000, -2, 0x08}, {8, 0x2000, -2, 0x00},  {20, 0x2000, 0, 0x10}, {20, 0x2000, -1, 0x10},
        {20, 0x2000, 1, 0x00}, {20, 0x2000, -2, 0x00}, {20, 0x0000, 0, 0x00}, {53, 0x2000, 0, 0x10},
        {54, 0x2000, 0, 0x00}, {15, 0x2000, 0, 0x10},
    };
    sCapture capture;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "back model " << c.fBackModel << " flags " << c.fFlags << " entry "
                                        << c.fEntry);
        CRawImageFile document(CFileSpec(capture.fPath.c_str()), false, 0);
        ASSERT_TRUE(document.SetBackModel(c.fBackModel));
        ASSERT_TRUE(document.SetRawCorrectionFlags(c.fFlags));
        // An entry of -1 is a value that gets stored. Only numbers below it mean that
        // SetCorrectionInfo is not called, which is a case with a result of its own.
        if (c.fEntry >= -1) {
            ASSERT_TRUE(document.SetCorrectionInfo(0x2000, c.fEntry));
        }
        sSource source;
        sReleasedCrop crop;
        crop.fCropRect = CXRect(0, 0, 16, 16);
        ASSERT_TRUE(source.fImage.LoadRawFromImageFile(&document, &crop, false, nullptr, nullptr, 0, nullptr));
        // The mask leaves the two bits under test; whatever else the load sets in the flags is not
        // compared here.
        EXPECT_EQ(crop.fRawFlags & 0x18, c.fRawFlags);
    }
    // Single shots whose shot flags carry 0x2000.
    for (const uint16_t shotFlags : {0x0000, 0x2000, 0x3000}) {
        CRawImageFile document(CFileSpec(capture.fPath.c_str()), false, 0);
        ASSERT_NE(document.GetSourceInfo(), nullptr);
        // Changes the capture information held by the open document, so it has to come before the
        // load. The value 0x3000 shows that a further bit beside 0x2000 does not disturb the
        // result.
        document.GetSourceInfo()->GetCaptureInfo()->SetShotFlags(shotFlags);
        sSource source;
        sReleasedCrop crop;
        crop.fCropRect = CXRect(0, 0, 16, 16);
        ASSERT_TRUE(source.fImage.LoadRawFromImageFile(&document, &crop, false, nullptr, nullptr, 0, nullptr));
        EXPECT_EQ(crop.fRawFlags & 0x04, (shotFlags & 0x2000) != 0 ? 0x04 : 0) << shotFlags;
    }
    TakeLogEntries();
}

// Covers the choice between four deviations and a single one. A first value of 0.05 lies below the
// limit of 0.1 and discards the whole set, even though the other three are usable. With no single
// value to fall back on, the failure is logged, but the load still succeeds.
TEST(CameraImage, BlackDeviationFallsBackToTheSingleValue)
{
    CInstalledDebugManager<> manager;
    const std::vector<uint16_t> raw(40 * 32, 3000);
    const struct {
        std::vector<double> fDeviations;
        double fSingle;   // < 0: none
        bool fFailed;
    } cases[] = {
        {{12, 14, 13, 12}, -1, false},
        {{}, 25, false},
        {{0.05, 14, 13, 12}, -1, true},
        {{}, -1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fDeviations.size() << " deviations, single " << c.fSingle);
        CRawImageFile document(new CMemoryFileStream(false, WriteVxf(40, 32, raw, CXRect(2, 2, 38, 30))));
        // The values are set in the header of the document after it was opened, so every case
        // starts from the same file and differs only in these tags.
        if (c.fSingle >= 0) {
            ASSERT_TRUE(CRawImageFileData::SetBlackStandardDeviation(document.GetRawHeader(), c.fSingle));
        }
        if (!c.fDeviations.empty()) {
            ASSERT_TRUE(CRawImageFileData::SetBlackStandardDeviations(document.GetRawHeader(), c.fDeviations.data(),
                                                                      uint32_t(c.fDeviations.size())));
        }
        sSource source;
        sReleasedCrop crop;
        ASSERT_TRUE(source.fImage.LoadRawFromImageFile(&document, &crop, false, nullptr, nullptr, 0, nullptr));
        EXPECT_EQ(LogHas(TakeLogEntries(), "GetBlackStandardDeviation() failed"), c.fFailed);
        // The per-shot values when the first is plausible, else the document's single value.
        std::vector<double> values = c.fDeviations;
        double single = 0;
        if (values.empty() || values[0] < 0.1)
            values = document.GetBlackStandardDeviation(single) ? std::vector<double>{single} : std::vector<double>{};
        // Makes sure that the reference is not empty: the single value must come back from the
        // header unchanged before the record is compared with it.
        if (c.fDeviations.empty() && c.fSingle >= 0) {
            EXPECT_EQ(values, std::vector<double>{c.fSingle});
        }
        EXPECT_EQ(crop.fBlackSD, int32_t(CNoiseInterface::CheckBlackStandardDeviation(
                                     values.data(), int32_t(values.size()), crop.fCCDType, 1, false,
                                     crop.fExposureTimeMs, crop.fIntegrationTimeMs, crop.fAnalogGain)));
    }
}

// An exception thrown by the allocator must end inside the loader: the caller gets false, a record
// without a buffer and without ownership of one, and a line in the log.
TEST(CameraImage, FailedAllocationFailsTheLoadCleanly)
{
    CInstalledDebugManager<> manager;
    sCapture capture;
    CRawImageFile document(CFileSpec(capture.fPath.c_str()), false, 0);
    sSource source;
    sReleasedCrop crop;
    // The allocator belongs to the class and not to one image, so it stays in force for all later
    // loads. The result is therefore kept in a variable and the allocator reset before the first
    // check.
    CCameraImage::SetAllocator(FailingAllocator);
    const bool loaded = source.fImage.LoadRawFromImageFile(&document, &crop, false, nullptr, nullptr, 4, nullptr);
    CCameraImage::SetAllocator(nullptr);
    EXPECT_FALSE(loaded);
    EXPECT_EQ(crop.fBuffer, nullptr);
    EXPECT_FALSE(crop.fOwnsBuffer);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "cannot allocate memory"));
    // With the allocator reset, a negative size must also end in a null pointer and a log line
    // that names the size, not in an exception.
    EXPECT_EQ(CCameraImage::SafeBuffer(-1), nullptr);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CCameraImage::SafeBuffer( -1 ), cannot allocate memory"));
}

// The lock is held for the load and released on every way out, an exception included.
TEST(CameraImage, LockIsReleasedAfterEveryLoad)
{
    CInstalledDebugManager<> manager;
    sCapture capture;
    sSource source;
    ASSERT_NE(source.fImage.GetMutex(), nullptr);
    // Tries the lock from another thread, since a mutex that lets its owner lock again would hide
    // a lock still held by this one. The join before the return makes the result complete when it
    // is read.
    const auto lockableElsewhere = [&] {
        bool locked = false;
        std::thread other([&] {
            locked = source.fImage.GetMutex()->Lock(false);
            if (locked)
                source.fImage.GetMutex()->Unlock();
        });
        other.join();
        return locked;
    };
    {
        // The source is shared by both blocks, so a lock left behind by the failed load would also
        // be noticed by the successful one.
        CThrowingDocument document(CFileSpec(capture.fPath.c_str()), false, 0);
        sReleasedCrop crop;
        EXPECT_FALSE(source.fImage.LoadRawFromImageFile(&document, &crop, false, nullptr, nullptr, 4, nullptr));
        EXPECT_TRUE(LogHas(TakeLogEntries(), "no ISO today"));
        EXPECT_TRUE(lockableElsewhere());
    }
    {
        CRawImageFile document(CFileSpec(capture.fPath.c_str()), false, 0);
        sReleasedCrop crop;
        EXPECT_TRUE(source.fImage.LoadRawFromImageFile(&document, &crop, false, nullptr, nullptr, 4, nullptr));
        EXPECT_TRUE(lockableElsewhere());
    }
    TakeLogEntries();
}

// Without a task manager (or a complete raw header) the older loader reads from the stored
// capture record, and refuses raw data whose sample count lies outside what six rows and
// columns more or fewer than the record's size would hold.
TEST(CameraImage, OlderLoaderChecksTheRawSize)
{
    CInstalledDebugManager<> manager;
    sCapture capture;
    const struct {
        int32_t fDx, fDy;
        bool fLoads;
    } cases[] = {{0, 0, true},    {6, 6, true},    {-6, -6, true}, {7, 7, false},
                 {-7, -7, false}, {-7, 40, false}, {7, 0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fDx << ", " << c.fDy);
        CRawImageFile document(CFileSpec(capture.fPath.c_str()), false, 0);
        CSourceInfo* source = document.GetSourceInfo();
        ASSERT_NE(source, nullptr);
        ASSERT_NE(source->GetCaptureInfo(), nullptr);
        CRawImageBufferInfo& info = source->GetCaptureInfo()->GetBufferInfo();
        const int32_t w = capture.fCapture.fRawWidth + c.fDx, h = capture.fCapture.fRawHeight + c.fDy;
        // Changes only the size in the record; the samples in the file stay as they are. For a raw
        // size of 64 x 48, or 3072 samples, +6 gives 70 x 54 with a lower bound of 64 * 48 = 3072,
        // just accepted. +7 gives 71 x 55 with a lower bound of 65 * 49 = 3185, refused. +7 in
        // width alone gives bounds of 2730 and 4158 and passes, because only the product is
        // compared.
        info.SetGeometry(w, h, 2, 2, 2, 2);
        CCameraImage image;   // no task manager
        // Two records, as each load fills one with a buffer of its own. Both calls must agree,
        // because without a task manager the general entry point leads to the older loader.
        sReleasedCrop old, crop;
        EXPECT_EQ(image.LoadRawFromImageFileOld(&document, &old, false, nullptr), c.fLoads);
        EXPECT_EQ(image.LoadRawFromImageFile(&document, &crop, false, nullptr, nullptr, 4, nullptr), c.fLoads);
        if (c.fLoads) {
            // The older loader's signs: a defect mask and a buffer rectangle aligned to 8.
            EXPECT_NE(crop.fDefectMask, nullptr);
            EXPECT_EQ(crop.fRawBufferRect.fLeft % 8, 0);
            EXPECT_EQ(crop.fRawBufferRect.GetWidth() % 8, 0);
        }
        TakeLogEntries();
    }
}

// A file without the EXIF and maker-note directories has no complete raw header: even a source
// with a task manager hands it to the older loader, which finds no capture record to load from.
TEST(CameraImage, IncompleteHeaderTakesTheOlderLoader)
{
    CInstalledDebugManager<> manager;
    const std::vector<uint16_t> raw(40 * 32, 3000);
    CRawImageFile document(new CMemoryFileStream(false, WriteVxf(40, 32, raw, CXRect(2, 2, 38, 30), false)));
    ASSERT_FALSE(document.IsHeaderComplete());
    sSource source;
    sReleasedCrop crop;
    TakeLogEntries();
    EXPECT_FALSE(source.fImage.LoadRawFromImageFile(&document, &crop, false, nullptr, nullptr, 4, nullptr));
    // A false result could have other causes; the name of the older loader in the log shows which
    // way the load took.
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CCameraImage::LoadRawFromImageFileOld"));
    EXPECT_EQ(crop.fBuffer, nullptr);
}

// The capture record of tag 46274 tells whether the preview has its bounding box; records longer
// than 480 bytes are not read.
TEST(CameraImage, StoredBoundingBoxOfTheCaptureRecord)
{
    CInstalledDebugManager<> manager;
    // Builds a document in memory with a preview and, unless the record is empty, the capture
    // record as a byte tag in the first directory.
    const auto file = [](const std::vector<uint8_t>& record) {
        CRawTiffHeader h;
        const std::vector<uint16_t> preview(4 * 3 * 3, 1000);
        EXPECT_TRUE(h.SetImageData(kIfd0, preview.data(), 16, 3, 4, 3, kSubfilePreview, true));
        EXPECT_TRUE(h.SetStringTag(kIfd0, kMake, "Quellmarin"));
        if (!record.empty()) {
            void* data = CRawTiffTag::NewData(record.size());
            std::copy(record.begin(), record.end(), static_cast<uint8_t*>(data));
            EXPECT_TRUE(h.SetTagData(kIfd0, kRawDataHeader, data, uint32_t(record.size()), true, kTypeByte));
        }
        CMemoryFileStream stream(true);
        EXPECT_TRUE(h.WriteAllButTo(stream, nullptr, false, false, 0, false));
        return stream.Bytes();
    };
    const auto record = [](int32_t border, size_t padding) {
        std::vector<uint8_t> bytes = OldLayoutRecord(border);
        // The padding lengthens the record without touching its fields: 137 + 600 = 737 bytes
        // exceed the limit although the box in it is a good one.
        bytes.resize(bytes.size() + padding, 0);
        return bytes;
    };
    const struct {
        const char* fWhat;
        std::vector<uint8_t> fRecord;
        bool fSet;
    } cases[] = {
        {"a box inside the borders", record(4, 0), true},
        {"borders that leave nothing", record(32, 0), false},
        {"no record", {}, false},
        {"a record longer than 480 bytes", record(4, 600), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        // Guards the first case: if the plain record were over the limit, its length and not its
        // borders would decide the results.
        ASSERT_LE(record(4, 0).size(), 480u);
        CRawImageFile document(new CMemoryFileStream(true, file(c.fRecord)));
        // Keeps the document open for the rest of this round, while the directory is fetched and
        // read by both functions.
        CRawImageFile::CTempOpen open(&document, true);
        ASSERT_NE(document.GetImageFileDirectory(), nullptr);
        EXPECT_EQ(CCameraImage::IsPreviewBoundingBoxSet(document.GetImageFileDirectory()), c.fSet);
        // The camera controller answers from the same record.
        EXPECT_EQ(CCamera::HasPreviewBoundingBox(document.GetImageFileDirectory()), c.fSet);
    }
    EXPECT_FALSE(CCameraImage::IsPreviewBoundingBoxSet(nullptr));
    EXPECT_FALSE(CCamera::HasPreviewBoundingBox(nullptr));
    TakeLogEntries();
}

// An image without a camera makes and keeps a raw buffer of its own. One bound to a camera uses
// the camera's buffer, never replaces it, and accepts an allocation only if it matches the size
// already there.
TEST(CameraImage, RawBufferOfAnUnboundAndABoundSource)
{
    CInstalledDebugManager<> manager;
    CCameraImage image;
    EXPECT_EQ(image.GetRawBuffer(), nullptr);
    EXPECT_TRUE(image.AllocateRawBuffer(200, 100, 6, 0));
    CRawImageBuffer* buffer = image.GetRawBuffer();
    ASSERT_NE(buffer, nullptr);
    // Two bytes for each of the 200 * 100 samples make 40000, written here as 200 * 200, plus a
    // fixed 50000.
    EXPECT_EQ(image.GetRawBufferMemory(), 200 * 200 + 50000);
    // Asking again for the same size must keep the buffer, so that pointers taken before stay
    // valid.
    EXPECT_TRUE(image.AllocateRawBuffer(200, 100, 6, 0));
    EXPECT_EQ(image.GetRawBuffer(), buffer);
    // A sensor type without known borders gets its buffer, but the call reports failure.
    EXPECT_FALSE(image.AllocateRawBuffer(100, 50, 3, 0));
    EXPECT_NE(image.GetRawBuffer(), nullptr);

    CTestCamera camera;
    ASSERT_TRUE(camera.Allocate(320, 240));
    ASSERT_NE(camera.GetRawBuffer(), nullptr);
    // The camera is declared before the image that refers to it and so outlives it.
    CCameraImage bound(&camera);
    EXPECT_EQ(bound.GetRawBuffer(), camera.GetRawBuffer());
    EXPECT_TRUE(bound.AllocateRawBuffer(320, 240, 6, 0));
    // Being smaller than the camera's buffer does not help: the request differs in size and is
    // refused, and the next line checks that the buffer stayed.
    EXPECT_FALSE(bound.AllocateRawBuffer(300, 100, 6, 0));
    EXPECT_EQ(bound.GetRawBuffer(), camera.GetRawBuffer());
    EXPECT_EQ(bound.GetRawCorrectionTask(), nullptr);   // no task manager anywhere

    // The camera data block is taken over and replaced.
    image.SetCameraData(true, new uint8_t[16]);
    image.SetCameraData(false, new uint8_t[8]);
    EXPECT_FALSE(image.IsCameraDataValid());
    TakeLogEntries();
}

// The mutex and the worker are made once. Setting the same manager again keeps the mutex, and a
// second request returns the worker already there, so callers may hold on to both pointers.
TEST(CameraImage, RawCorrectionWorkerStartsThroughTheTaskManager)
{
    CInstalledDebugManager<> manager;
    CTaskManagerMac tasks;
    CCameraImage image;
    image.SetTaskManager(&tasks);
    CXMutex* mutex = image.GetMutex();
    ASSERT_NE(mutex, nullptr);
    image.SetTaskManager(&tasks);
    EXPECT_EQ(image.GetMutex(), mutex);
    CTaskRawCorrection* task = image.GetRawCorrectionTask();
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(image.GetRawCorrectionTask(), task);
}

// Without a buffer the estimate assumes 16000 x 16000 samples, with six bytes for each in a plane,
// 1536000000 bytes. The term of 2000 per row is 16000 / 8, one bit per sample, and the 32000 in
// mode 0 are two bytes per raw sample.
TEST(CameraImage, MemoryEstimateAndPreviewFactor)
{
    CCameraImage image;
    const int64_t plane = int64_t(16000) * 16000 * 6;
    EXPECT_EQ(image.EstimateMemory(0), plane + (2000 + 32000) * int64_t(16000) + 272286);
    EXPECT_EQ(image.EstimateMemory(1), 2 * plane + 2000 * int64_t(16000) + 272286);
    EXPECT_EQ(image.EstimateMemory(5), plane + 272058);

    ASSERT_TRUE(image.AllocateRawBuffer(800, 600, 6, 0));
    const CRawImageBuffer& buffer = *image.GetRawBuffer();
    for (const int32_t mode : {0, 1, 2, 3, 5, 7}) {
        SCOPED_TRACE(testing::Message() << "mode " << mode);
        // The active size depends on the number of shots, so the reference has to ask for it with
        // the count that belongs to the mode.
        const int32_t shots = mode == 7 ? 6 : mode == 2 ? 16 : mode == 1 ? 4 : 1;
        const int64_t w = buffer.GetActiveWidth(shots), h = buffer.GetActiveHeight(shots);
        // This plain form remains for mode 5 only. Modes 1, 2 and 7 count the image twice, while
        // modes 0 and 3 add the raw samples, which are taken from the full 800 x 600 and not from
        // the active size.
        int64_t expected = w * h * 6 + 272058;
        if (mode == 1 || mode == 2 || mode == 7)
            expected = 2 * w * h * 6 + (w / 8) * h + 272286;
        else if (mode == 0 || mode == 3)
            expected = w * h * 6 + (w / 8) * h + 2 * 800 * 600 + 272286;
        EXPECT_EQ(image.EstimateMemory(mode), expected);
    }

    // The pairs 5439 and 5440, 6399 and 6400 sit on both sides of the steps from 6 to 8 and from 8
    // to 10. A quarter turn still gives 8 at 6400. Six and sixteen shots double the factor, 5000
    // giving 6 * 2 = 12 and 7000 giving 10 * 2 = 20, while four shots leave it at 10.
    const struct {
        int32_t fSide, fAngle, fShots, fFactor;
    } factors[] = {{5439, 0, 1, 6},   {5440, 0, 1, 8},    {6399, 0, 1, 8},  {6400, 0, 1, 10},  {6400, 90, 1, 8},
                   {6400, 270, 1, 8}, {6400, 180, 1, 10}, {5000, 0, 6, 12}, {7000, 0, 16, 20}, {7000, 0, 4, 10}};
    for (const auto& f : factors)
        EXPECT_EQ(CCameraImage::GetPreviewFactor(f.fSide, f.fAngle, f.fShots), f.fFactor)
            << f.fSide << " " << f.fAngle << " " << f.fShots;
}

TEST(CameraImage, RawPreviewDecimatesTheWholeCapture)
{
    CInstalledDebugManager<> manager;
    sCapture capture;
    CRawImageFile document(CFileSpec(capture.fPath.c_str()), false, 0);
    sSource source;
    CXRect box;
    ASSERT_TRUE(document.GetBoundingBox(box));
    int32_t width = 0, height = 0;
    // Width and height are results, and the returned samples belong to the caller, who frees them
    // with delete[].
    uint16_t* preview = source.fImage.MakeRawPreview(&document, false, width, height);
    ASSERT_NE(preview, nullptr);
    const bool turned = document.GetOrientation() == 90 || document.GetOrientation() == 270;
    // A capture this small gets the factor 6, and the division drops the remainder: 64 samples
    // become 10 pixels. The preview is upright, so for a quarter turn its width comes from the
    // height of the box.
    EXPECT_EQ(width, (turned ? box.GetHeight() : box.GetWidth()) / 6);
    EXPECT_EQ(height, (turned ? box.GetWidth() : box.GetHeight()) / 6);
    EXPECT_TRUE(std::any_of(preview, preview + size_t(width) * height * 3, [](uint16_t v) { return v != 0; }));
    delete[] preview;
    TakeLogEntries();
}

// A document of flat patches loaded and developed through this build's stages with a default
// job: the RGB of each patch keeps the order of its raw level.
TEST(CameraImage, DevelopedPatchesKeepTheOrderOfTheirLevels)
{
    CInstalledDebugManager<> manager;
    // The width holds exactly four patches of 48 columns, one for each level, so x / kPatch is a
    // valid index for every column.
    constexpr int32_t kWidth = 192, kHeight = 96, kPatch = 48;
    const uint16_t levels[4] = {1500, 8000, 30000, 60000};
    std::vector<uint16_t> raw(size_t(kWidth) * kHeight);
    for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t x = 0; x < kWidth; ++x) {
            const uint16_t level = levels[x / kPatch];
            // A grey scene seen through the filter: a little less red and blue than green.
            raw[size_t(y) * kWidth + x] = uint16_t(SiteColour(x, y) == 1 ? level : level * 3 / 4);
        }
    // With and without highlight recovery around the demosaic.
    for (const int32_t recovery : {0, 60}) {
        SCOPED_TRACE(testing::Message() << "recovery " << recovery);
        CRawImageFile document(
            new CMemoryFileStream(false, WriteVxf(kWidth, kHeight, raw, CXRect(0, 0, kWidth, kHeight))));
        ASSERT_TRUE(document.IsHeaderComplete());
        sSource source;
        sReleasedCrop crop;
        crop.fCropRect = CXRect(0, 0, kWidth, kHeight);
        ASSERT_TRUE(source.fImage.LoadRawFromImageFile(&document, &crop, false, nullptr, nullptr, 8, nullptr));
        // A default job: no exposure change, gradient interpolation, noise reduction on.
        crop.fOutputRect = crop.fCropRect;
        // The job settings are made after the load, because the load writes to the record as well;
        // the gains in particular would be overwritten by those of the document.
        crop.fExposureGain = 1.0;
        crop.fDemosaicMethod = 1;
        crop.fNoiseBlur = true;
        crop.fHighlightRecovery = recovery;
        std::fill_n(crop.fGains, 3, 1.0);
        // Undoes the weakening of red and blue in the scene: a level of 8000 is stored as 6000
        // there, and 6000 * 4 / 3 is 8000 again, so each patch should come out close to grey.
        crop.fGains[0] = crop.fGains[2] = 4.0 / 3.0;
        std::vector<uint16_t> output(size_t(crop.fCropRect.Area()) * 3, 0);
        int32_t imageWidth = 0, imageHeight = 0;
        document.GetImageSize(imageWidth, imageHeight);
        ASSERT_TRUE(ProcessFullCrop(output.data(), &crop, nullptr, 0, nullptr, 0, imageWidth, imageHeight, &document, 0,
                                    nullptr, nullptr));
        // The middle of each patch, away from the edges the interpolation leaves.
        double previous[3] = {-1, -1, -1};
        // Averages 16 x 16 = 256 pixels, 16 columns away from either edge of the patch, so that
        // noise reduction and interpolation across the edges have little influence.
        for (int32_t patch = 0; patch < 4; ++patch) {
            double mean[3] = {};
            int32_t count = 0;
            for (int32_t y = kHeight / 2 - 8; y < kHeight / 2 + 8; ++y)
                for (int32_t x = patch * kPatch + 16; x < patch * kPatch + 32; ++x, ++count)
                    for (int32_t c = 0; c < 3; ++c)
                        mean[c] += output[(size_t(y) * kWidth + x) * 3 + c];
            for (int32_t c = 0; c < 3; ++c) {
                mean[c] /= count;
                // The means must rise strictly from patch to patch in each channel, and two
                // patches clipped to the same value would fail. The start value of -1 lets the
                // darkest patch pass even at zero.
                EXPECT_GT(mean[c], previous[c]) << "patch " << patch << " channel " << c;
                previous[c] = mean[c];
            }
        }
    }
    TakeLogEntries();
}
