// The camera controller's capture toolbox: byte swaps, the RGB thumbnail record against a numpy
// model, swapped preview appends, the crop geometry of a capture document and its fit to the
// image, the shot flags of a stored capture record, the capture record applied to the raw buffer
// and the preview gains stored.
#include "UCameraCapture.h"

#include "InstalledDebugManager.h"
#include "InstalledStreamFactory.h"
#include "LogCapture.h"
#include "MemoryFileStream.h"
#include "NumpyReference.h"
#include "UCamera.h"
#include "UCaptureGenerator.h"
#include "UGeometry.h"
#include "ULensCorrection.h"
#include "ULensInfo.h"
#include "UCorrectChromaticAberration.h"
#include "URawCaptureInfo.h"
#include "URawCrop.h"
#include "URawImageBuffer.h"
#include "URawImageFile.h"
#include "URawImageFileData.h"
#include "URawTiffHeader.h"
#include "USensorArea.h"
#include "UStream.h"
#include "UStreamFactory.h"
#include "UTiffTags.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// This camera is just concrete enough to be constructed. Its clock stands at 0, no fallback
// calibration opens, and it deletes a stream handed to ReleaseStream, so a test needs no host
// behind it.
class CToolboxCamera : public CCamera {
public:
    uint32_t GetMilliseconds() override { return 0; }
    std::string GetHostVersion() override { return "3.0.0 Test"; }
    bool OpenFallbackCalibration(const char*, CStream**) override { return false; }
    void ReleaseStream(CStream* stream) override { delete stream; }
    void UseRawBuffer(int32_t width, int32_t height)
    {
        bool changed = false;
        // ASSERT_TRUE returns from the enclosing function, so it needs a void one. On failure it
        // leaves only this helper: the test is marked failed but the calling body runs on.
        ASSERT_TRUE(AllocateRawBuffer(width, height, changed));
    }
};

// A generated capture in a scratch folder, removed afterwards.
class CCaptureOnDisk {
public:
    // The capture is generated in memory only. Nothing reaches the folder until Write is called,
    // so one object can put down several identical files under different names.
    explicit CCaptureOnDisk(eGeneratorLens lens = eGeneratorLens::kNone)
    {
        char pattern[] = "/tmp/zr-toolbox-XXXXXX";
        // mkdtemp replaces the X characters in place, which is why the pattern is a writable array
        // and not a pointer to a literal.
        fFolder = mkdtemp(pattern) ? pattern : "";
        sCaptureParameters p;
        p.fSensorType = 6;
        p.fWidth = 24;
        p.fHeight = 16;
        p.fCalibration = "plain";
        p.fColorTags = false;
        p.fEncoding = 1;
        p.fPreviewSubIfd = true;
        p.fLens = lens;
        std::string why;
        // A constructor cannot use the ASSERT macros, which return from the function, so a failed
        // generation is recorded here and construction goes on. The reason text is printed with
        // the failure.
        EXPECT_EQ(MakeCapture(p, fCapture, &why), 0) << why;
    }
    ~CCaptureOnDisk()
    {
        std::error_code error;
        // The overload with an error code does not report a failed removal by throwing; an
        // exception leaving a destructor would end the whole test program.
        std::filesystem::remove_all(fFolder, error);
    }
    std::string Write(const std::string& name) const
    {
        const std::string path = fFolder + "/" + name;
        // The stream is a temporary that is destroyed, and so flushed and closed, at the end of
        // this statement. The path returned below therefore names a complete file that can be
        // opened at once.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(fCapture.fBytes.data()), std::streamsize(fCapture.fBytes.size()));
        return path;
    }
    static std::vector<uint8_t> Read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        // The stream buffer iterator takes raw bytes and skips no whitespace, which a formatted
        // read would do. A file that cannot be opened gives an empty vector, not an error.
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }

    std::string fFolder;
    sCaptureResult fCapture;
};

// A capture document held as a raw header: raw size, bounding box, orientation and shots.
std::unique_ptr<CRawImageFile> CropGeometryDocument(const CXRect& box, int32_t orientation, int32_t shots,
                                                int32_t rawWidth = 200, int32_t rawHeight = 150)
{
    // The header is assembled by hand and attached to the document, so the path need not exist. An
    // empty box leaves the crop tag out, which is how the fit test gets a document that has only
    // its raw size.
    auto document = std::make_unique<CRawImageFile>(CFileSpec("/nowhere/geometry.vxf"), true, 0);
    auto* header = new CRawTiffHeader;
    EXPECT_TRUE(CRawImageFileData::SetRawSize(header, rawWidth, rawHeight));
    if (!box.IsEmpty())
        EXPECT_TRUE(CRawImageFileData::SetRawCrop(header, box));
    document->SetRawTiffHeader(header);
    EXPECT_TRUE(document->SetOrientation(orientation, orientation));
    if (shots > 1) {
        EXPECT_TRUE(document->SetMultiShotInfo(shots, nullptr));
        EXPECT_TRUE(document->SetDataFormat(4, 0));   // merged: three samples a position
    }
    return document;
}

// The big-endian bytes of the oldest capture record layout (tag 46274) with the given shot
// flags, for a buffer of 64 x `height` samples.
std::vector<uint8_t> OldLayoutShotRecord(int16_t shotFlags, int32_t height)
{
    // The fields go out one after another without padding, so the order and width of each write is
    // the layout. The flags land at bytes 8 and 9, the height at bytes 49 to 52, and the whole
    // record is 137 bytes. Moving or resizing one write shifts everything behind it.
    std::unique_ptr<CStreamDirectMemory> s(gStreamFactory->NewMemoryStream(0));
    s->SetByteOrder(true);
    s->WriteInt32(5);
    for (int32_t i = 0; i < 4; ++i)
        s->WriteUInt8(30);
    for (int16_t v : {shotFlags, int16_t(25), int16_t(1), int16_t(0)})
        s->WriteInt16(v);
    s->WriteInt32(77);
    s->WriteInt16(2);
    s->WriteInt16(1);
    s->WriteInt32(5555);
    s->WriteInt16(6);
    s->WriteInt16(0);
    s->WriteInt32(0);
    s->WriteInt32(31);
    s->WriteUInt8(6);
    for (int32_t v : {5, 64, height, 4, 4, 4, 4})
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
    // Only the bytes up to the write position belong to the record. They are copied out here
    // because the stream, and its block with it, goes away when the function returns.
    return std::vector<uint8_t>(s->GetBlock(), s->GetBlock() + s->GetPosition());
}

}   // namespace

TEST(CameraCaptureToolbox, ByteSwaps)
{
    // The swapped value comes back as a signed 16-bit number: 0x00FF turns into 0xFF00, which is
    // 65280 - 65536 = -256. 0x8000 turns into 0x0080 and stays positive, so the sign is taken
    // after the swap, not before it.
    const struct {
        uint16_t fValue;
        int32_t fSwapped;
    } cases[] = {{0x1234, 0x3412}, {0x00FF, -256}, {0x8000, 0x0080}, {0xFF7F, 0x7FFF}, {0, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(SwapBytes16(c.fValue), c.fSwapped) << c.fValue;
    // Four values but a count of three: the last one must stay 0x00FF. An overrun by one element
    // would turn it into 0xFF00 and fail the comparison.
    uint16_t values[] = {0x0102, 0xA0B0, 0xFFFF, 0x00FF};
    SwapBytes16Array(values, 3);
    EXPECT_EQ(std::vector<uint16_t>(std::begin(values), std::end(values)),
              (std::vector<uint16_t>{0x0201, 0xB0A0, 0xFFFF, 0x00FF}));
}

// The record against a model of the sampling over random sizes at 8 and 16 bits, with three
// and four samples a pixel.
TEST(CameraCaptureToolbox, ThumbnailRecordMatchesTheModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "python3 with numpy is not available";
    // The input is one flat run of numbers, four header values and then the pixels for each image.
    // The longer side is cut to 300 and the other scaled with integer division, at least 1: 77 x
    // 640 gives 77 * 300 / 640 = 36 by 300. Each sample is taken half a step into its cell, so at
    // 600 wide column 0 reads source column 1. A fourth sample is dropped, and 16-bit values are
    // divided by 257, which takes 65535 to 255.
    const std::string model = R"(
at = 0
while at < len(data):
    w, h, bits, spp = [int(v) for v in data[at:at + 4]]
    px = data[at + 4:at + 4 + w * h * spp].reshape(h, w, spp)
    at += 4 + w * h * spp
    ow, oh = w, h
    if w > 300 or h > 300:
        if h > w:
            oh, ow = 300, max(w * 300 // h, 1)
        else:
            ow, oh = 300, max(h * 300 // w, 1)
    ys = np.arange(oh) * h // oh + h // (2 * oh)
    xs = np.arange(ow) * w // ow + w // (2 * ow)
    t = px[ys][:, xs, :3]
    if bits == 16:
        t = t // 257
    out([ow, oh], t)
)";
    // The fixed seed makes the same pixels on each run, so a failure can be repeated.
    std::mt19937 random(7);
    // The sizes cover an exact halving, an image small enough to keep its size, a width one pixel
    // over the limit, a tall image, a tiny one, and a nearly square one where 450 x 449 becomes
    // 300 x 299.
    const struct {
        int32_t fWidth, fHeight;
    } sizes[] = {{600, 300}, {200, 100}, {301, 77}, {77, 640}, {5, 3}, {450, 449}};
    struct sMade {
        std::string fWhat;
        std::vector<uint8_t> fRecord;
        int32_t fBytes;
    };
    // The 24 combinations of size, depth and samples are gathered first and given to the model in
    // a single run. Records and model output are then matched purely by order, so both must be
    // appended in the same loop.
    std::vector<sMade> made;
    std::vector<double> input;
    for (const auto& size : sizes)
        for (const int32_t bits : {8, 16})
            for (const int32_t spp : {3, 4}) {
                const size_t count = size_t(size.fWidth) * size.fHeight * spp;
                std::vector<uint16_t> wide(count);
                std::vector<uint8_t> narrow(count);
                input.insert(input.end(), {double(size.fWidth), double(size.fHeight), double(bits), double(spp)});
                for (size_t i = 0; i < count; ++i) {
                    // Both buffers are filled whatever the depth, but the model gets only the
                    // values of the depth under test, the same ones that MakeRGBThumbnail reads
                    // below.
                    wide[i] = uint16_t(random());
                    narrow[i] = uint8_t(random());
                    input.push_back(bits == 16 ? wide[i] : narrow[i]);
                }
                sMade m;
                m.fWhat = std::to_string(size.fWidth) + "x" + std::to_string(size.fHeight) + " " +
                          std::to_string(bits) + " bits, " + std::to_string(spp) + " samples";
                // The buffer has room for the largest possible record, 300 x 300 pixels of three
                // bytes. The 0xEE filling makes bytes that the call leaves alone recognisable
                // afterwards.
                m.fRecord.assign(kThumbnailRecordHeader + 300 * 300 * 3, 0xEE);
                const void* pixels = bits == 16 ? static_cast<const void*>(wide.data()) : narrow.data();
                m.fBytes = MakeRGBThumbnail(m.fRecord.data(), pixels, size.fWidth, size.fHeight, bits, spp);
                made.push_back(std::move(m));
            }
    std::vector<double> expected;
    ASSERT_TRUE(RunNumpy(model, input, expected));
    // This index walks the model's output: two numbers for the size, then width * height * 3 pixel
    // values for each record. A size mismatch in one record does not throw off the next, since the
    // steps use the model's own size.
    size_t at = 0;
    for (const sMade& m : made) {
        SCOPED_TRACE(m.fWhat);
        ASSERT_LE(at + 2, expected.size());
        const int32_t ow = int32_t(expected[at]), oh = int32_t(expected[at + 1]);
        at += 2;
        EXPECT_EQ(m.fBytes, kThumbnailRecordHeader + ow * oh * 3);
        // The record is a plain byte buffer, so its three leading 16-bit values are copied out
        // instead of being read through a cast pointer, which alignment and aliasing rules would
        // not allow.
        int16_t head[3];
        std::memcpy(head, m.fRecord.data(), sizeof head);
        EXPECT_EQ(head[0], 1);
        EXPECT_EQ(head[1], ow);
        EXPECT_EQ(head[2], oh);
        // The caller's part of the header stays.
        EXPECT_EQ(m.fRecord[6], 0xEE);
        // The header is 26 bytes long and the first 6 are the values checked above, so bytes 6 and
        // 25 are the two ends of the remainder.
        EXPECT_EQ(m.fRecord[25], 0xEE);
        ASSERT_LE(at + size_t(ow * oh * 3), expected.size());
        const std::vector<uint8_t> model8(expected.begin() + std::ptrdiff_t(at),
                                          expected.begin() + std::ptrdiff_t(at + size_t(ow * oh * 3)));
        at += size_t(ow * oh * 3);
        EXPECT_EQ(std::vector<uint8_t>(m.fRecord.begin() + kThumbnailRecordHeader,
                                       m.fRecord.begin() + kThumbnailRecordHeader + ow * oh * 3),
                  model8);
    }
    // Nothing may be left over; otherwise the model and the loop would disagree on the number or
    // size of the records.
    EXPECT_EQ(at, expected.size());
}

// A 600 x 300 image at 16 bits gives a 300 x 150 record whose first pixel is source pixel (1, 1)
// divided by 257; a 200 x 100 image keeps its size.
TEST(CameraCaptureToolbox, ThumbnailRecordSizes)
{
    std::vector<uint16_t> pixels(600 * 300 * 3);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = uint16_t(i * 31);
    std::vector<uint8_t> record(kThumbnailRecordHeader + 300 * 300 * 3);
    EXPECT_EQ(MakeRGBThumbnail(record.data(), pixels.data(), 600, 300, 16, 3), 26 + 300 * 150 * 3);
    // Both axes are halved, so the half-step offset is 1 in each: row 1, column 1 is pixel 600 +
    // 1. For the first channel that is sample 1803, whose value 1803 * 31 = 55893 divided by 257
    // gives 217.
    for (int32_t c = 0; c < 3; ++c)
        EXPECT_EQ(record[26 + c], uint8_t(pixels[(600 + 1) * 3 + c] / 257));
    EXPECT_EQ(MakeRGBThumbnail(record.data(), pixels.data(), 200, 100, 16, 3), 26 + 200 * 100 * 3);
    // An empty image returns 0, not the 26 bytes of a bare header, so the caller can tell that no
    // record was made.
    EXPECT_EQ(MakeRGBThumbnail(record.data(), pixels.data(), 0, 100, 16, 3), 0);
}

// Appending in chunks writes what one swapped append writes, the caller's data comes back
// unchanged, and a position at the end appends nothing and reports the end.
TEST(CameraCaptureToolbox, SwappedPreviewAppendsInChunks)
{
    // The installed factory and debug manager are declared first so that they are destroyed last,
    // after the documents and streams made below.
    CInstalledStreamFactory factory;
    CInstalledDebugManager<> debug;
    CCaptureOnDisk disk;
    // Both files start with the same bytes, so any difference at the end can come only from the
    // way the preview was appended.
    const std::string chunked = disk.Write("chunked.vxf"), whole = disk.Write("whole.vxf");
    std::vector<uint8_t> data;
    uint32_t total = 0;
    {
        std::vector<uint8_t> bytes = disk.fCapture.fBytes;
        CMemoryFileStream stream(bytes[0] == 'M', bytes);
        CRawTiffHeader header;
        ASSERT_TRUE(header.Read(stream, false));
        int32_t width = 0, height = 0;
        ASSERT_TRUE(header.GetIntegerTag(kIfd0, kImageWidth, width) && header.GetIntegerTag(kIfd0, kImageLength, height));
        // Six bytes a pixel are three samples of 16 bits. The size comes from the generated file's
        // own first directory, so the test follows the generator if its preview size changes.
        total = uint32_t(width * height * 6);
    }
    ASSERT_GT(total, 0u);
    data.resize(total);
    for (uint32_t i = 0; i < total; ++i)
        data[i] = uint8_t(i * 7 + 3);
    const std::vector<uint8_t> original = data;
    {
        CRawImageFile document(CFileSpec(chunked.c_str()), false, 0);
        CRawImageFile::CTempOpen open(&document, false);
        // The position is both input and output: each call continues from it and moves it on, and
        // returns true once the end is reached. The caller keeps it between calls and starts it at
        // 0.
        uint32_t position = 0;
        int32_t calls = 0;
        while (!AppendSwappedPreviewData(&document, data.data(), total, position, 64))
            ASSERT_LT(++calls, 100000);
        EXPECT_EQ(position, total);
        EXPECT_EQ(data, original);
        // At the end: nothing more, and the end reported.
        EXPECT_TRUE(AppendSwappedPreviewData(&document, data.data(), total, position, 64));
        EXPECT_EQ(position, total);
    }
    {
        CRawImageFile document(CFileSpec(whole.c_str()), false, 0);
        CRawImageFile::CTempOpen open(&document, false);
        uint32_t position = 0;
        EXPECT_TRUE(AppendSwappedPreviewData(&document, data.data(), total, position, total));
        EXPECT_EQ(position, total);
    }
    // Both files are read back only after the blocks above have ended, when the temporary opens
    // and the documents are gone.
    const std::vector<uint8_t> a = CCaptureOnDisk::Read(chunked), b = CCaptureOnDisk::Read(whole);
    EXPECT_EQ(a, b);
    // The stored preview holds the data swapped.
    std::vector<uint8_t> swapped = original;
    for (size_t i = 0; i + 1 < swapped.size(); i += 2)
        std::swap(swapped[i], swapped[i + 1]);
    // The search covers the whole file, so the test does not depend on where the preview lies, but
    // the data must be there in one unbroken run.
    EXPECT_NE(std::search(a.begin(), a.end(), swapped.begin(), swapped.end()), a.end());
}

// The crop geometry against a model of the turning rules, for every orientation, single and
// merged multi-shot documents, with and without a crop; the whole image always maps back onto
// the bounding box.
TEST(CameraCaptureToolbox, CropGeometryFromTheDocument)
{
    CInstalledDebugManager<> debug;
    // The box is 100 x 60 and away from the origin, so a missed turn shows as exchanged sides and
    // a missed offset as a shift of 10 or 20.
    const CXRect box(10, 20, 110, 80);
    // The crop is given in the turned image and mapped back to raw positions. At 90 degrees (5, 7,
    // 25, 19) becomes (7 + 10, -25 + 80, 19 + 10, -5 + 80) = (17, 55, 29, 75), so its 20 x 12 size
    // turns into 12 x 20. A merged multi-shot document is treated as unturned and only gets the
    // box offset: (15, 27, 35, 39).
    const std::string model = R"(
for row in data.reshape(-1, 10):
    o, multi, bl, bt, br, bb, cl, ct, cr, cb = [int(v) for v in row]
    quarter = 45 <= o <= 134 or 225 <= o <= 314
    if cl >= cr or ct >= cb:
        w, h = br - bl, bb - bt
        if quarter and not multi:
            w, h = h, w
        cl, ct, cr, cb = 0, 0, w, h
    if -45 <= o <= 44 or multi:
        s = (cl + bl, ct + bt, cr + bl, cb + bt)
    elif o <= 134:
        s = (ct + bl, -cr + bb, cb + bl, -cl + bb)
    elif o <= 224:
        s = (-cr + br, -cb + bb, -cl + br, -ct + bb)
    else:
        s = (-cb + br, cl + bt, -ct + br, cr + bt)
    out([cl, ct, cr, cb], s)
)";
    std::vector<double> input;
    std::vector<CXRect> crops, sensors;
    for (const int32_t orientation : {0, 90, 180, 270})
        for (const int32_t shots : {1, 4})
            for (const CXRect& given : {CXRect(), CXRect(5, 7, 25, 19)}) {
                SCOPED_TRACE(testing::Message() << orientation << " degrees, " << shots << " shots, crop "
                                                << given.fLeft << "," << given.fTop);
                auto document = CropGeometryDocument(box, orientation, shots);
                sRawCrop crop;
                crop.fCCDType = 6;
                crop.fCropRect = given;
                SetCropGeometryFromFile(crop, document.get());
                // The split column is counted in raw columns, so the left edge of the box, 10
                // here, is added to the sensor's readout middle.
                EXPECT_EQ(crop.fSplitColumn, CSensorArea::GetReadoutMiddle(6) + box.fLeft);
                if (given.IsEmpty()) {
                    // Only a single shot exchanges the sides for a quarter turn. An empty crop is
                    // replaced by the full image at the origin, which must map back onto the box
                    // exactly.
                    const bool turned = (orientation == 90 || orientation == 270) && shots == 1;
                    EXPECT_EQ(crop.fCropRect, turned ? CXRect(0, 0, 60, 100) : CXRect(0, 0, 100, 60));
                    EXPECT_EQ(crop.fSensorRect, box);
                }
                // The model gets the crop as it was given, not as the call left it, so it has to
                // work out the full-image default by itself.
                input.insert(input.end(), {double(orientation), double(shots > 1), double(box.fLeft), double(box.fTop),
                                           double(box.fRight), double(box.fBottom), double(given.fLeft),
                                           double(given.fTop), double(given.fRight), double(given.fBottom)});
                crops.push_back(crop.fCropRect);
                sensors.push_back(crop.fSensorRect);
            }
    // The direct checks in the loop have already run without the model, so the test returns here
    // as passed and is not reported as skipped.
    if (!NumpyAvailable())
        return;
    std::vector<double> expected;
    ASSERT_TRUE(RunNumpy(model, input, expected));
    // Eight numbers a case: the four edges of the crop, then the four of the sensor rectangle.
    ASSERT_EQ(expected.size(), crops.size() * 8);
    for (size_t i = 0; i < crops.size(); ++i) {
        const double* e = expected.data() + 8 * i;
        EXPECT_EQ(crops[i], CXRect(int32_t(e[0]), int32_t(e[1]), int32_t(e[2]), int32_t(e[3]))) << i;
        EXPECT_EQ(sensors[i], CXRect(int32_t(e[4]), int32_t(e[5]), int32_t(e[6]), int32_t(e[7]))) << i;
    }
}

// The working rectangle: the image when the crop covers it within 10 pixels, else the crop;
// grown by the margin, left and top down to a multiple of 4, even width and height; clipped.
TEST(CameraCaptureToolbox, CropFitToTheImage)
{
    CInstalledDebugManager<> debug;
    const CXRect box(10, 20, 110, 80);
    // In the first row left 13 goes down to 12 and top 30 to 28; the height 61 - 28 = 33 is then
    // made 34, so the bottom is 62. In the third row each side is 9 pixels from the box, so the
    // box itself is grown by 2. In the fifth the left side is 20 away, so the crop is grown as it
    // is, yet it covers the box once clipped and still counts as whole.
    const struct {
        const char* fWhat;
        bool fBox;
        CXRect fSensor;
        int32_t fMargin;
        CXRect fWorking;
        CXRect fOut;
        bool fWhole;
    } cases[] = {
        {"a crop inside", true, CXRect(13, 30, 50, 61), 0, CXRect(12, 28, 50, 62), CXRect(12, 28, 50, 62), false},
        {"grown by the margin", true, CXRect(40, 40, 60, 60), 5, CXRect(32, 32, 66, 66), CXRect(32, 32, 66, 66), false},
        {"within 10 pixels of the box", true, CXRect(19, 29, 101, 71), 2, CXRect(8, 16, 112, 82),
         CXRect(10, 20, 110, 80), true},
        {"the whole image grown", true, CXRect(14, 24, 106, 76), 8, CXRect(0, 12, 118, 88), CXRect(10, 20, 110, 80),
         true},
        {"a crop grown over the image", true, CXRect(30, 30, 100, 70), 20, CXRect(8, 8, 120, 90),
         CXRect(10, 20, 110, 80), true},
        {"no box: the raw size", false, CXRect(50, 50, 90, 90), 0, CXRect(48, 48, 90, 90), CXRect(48, 48, 90, 90),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        auto document = CropGeometryDocument(c.fBox ? box : CXRect(), 0, 1);
        sRawCrop crop;
        crop.fSensorRect = c.fSensor;
        CXRect out;
        // The call leaves two rectangles: the grown and aligned one, which may reach outside the
        // image, in the crop, and its clipped form in the output argument. The result tells
        // whether the clipped one is the whole image.
        EXPECT_EQ(FitCropToImage(crop, out, document.get(), c.fMargin), c.fWhole);
        EXPECT_EQ(crop.fRawBufferRect, c.fWorking);
        EXPECT_EQ(out, c.fOut);
    }
}

// The shot flags of the older capture record: accepted when bits 8 and 9 read 01, else by the
// image height; nothing without the tag or for a record above 480 bytes.
TEST(CameraCaptureToolbox, StoredShotFlags)
{
    CInstalledStreamFactory factory;
    CInstalledDebugManager<> debug;
    // Builds the smallest file the lookup needs: a 4 x 3 preview in the first directory and,
    // unless the record is empty, the record bytes as a tag beside it.
    const auto file = [](const std::vector<uint8_t>& record) {
        CRawTiffHeader h;
        const std::vector<uint16_t> preview(4 * 3 * 3, 1000);
        EXPECT_TRUE(h.SetImageData(kIfd0, preview.data(), 16, 3, 4, 3, kSubfilePreview, true));
        if (!record.empty()) {
            void* data = CRawTiffTag::NewData(record.size());
            std::copy(record.begin(), record.end(), static_cast<uint8_t*>(data));
            EXPECT_TRUE(h.SetTagData(kIfd0, kRawDataHeader, data, uint32_t(record.size()), true, kTypeByte));
        }
        CMemoryFileStream stream(true);
        EXPECT_TRUE(h.WriteAllButTo(stream, nullptr, false, false, 0, false));
        return stream.Bytes();
    };
    const auto padded = [](std::vector<uint8_t> bytes, size_t padding) {
        bytes.resize(bytes.size() + padding, 0);
        return bytes;
    };
    // 0x1123 has bit 8 set and bit 9 clear, so it is accepted unchanged. 0x0200 has them the other
    // way round and 0x0000 has neither, so the height decides: 1200 gives 0x500 and 1000 gives
    // 0x100. The last row carries a valid word in 137 + 600 = 737 bytes, so its 0 can come only
    // from the size limit.
    const struct {
        const char* fWhat;
        std::vector<uint8_t> fRecord;
        uint16_t fFlags;
    } cases[] = {
        {"a valid word", OldLayoutShotRecord(0x1123, 48), 0x1123},
        {"an invalid word, a tall image", OldLayoutShotRecord(0x0200, 1200), 0x500},
        {"an invalid word, a small image", OldLayoutShotRecord(0x0000, 1000), 0x100},
        {"no record", {}, 0},
        {"a record above 480 bytes", padded(OldLayoutShotRecord(0x0123, 48), 600), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        CRawImageFile document(new CMemoryFileStream(true, file(c.fRecord)));
        CRawImageFile::CTempOpen open(&document, true);
        ASSERT_NE(document.GetImageFileDirectory(), nullptr);
        EXPECT_EQ(GetStoredShotFlags(document.GetImageFileDirectory()), c.fFlags);
    }
    EXPECT_EQ(GetStoredShotFlags(nullptr), 0);
}

// The shot flags and the preview gains reach the written file's capture record.
TEST(CameraCaptureToolbox, ShotFlagsAndPreviewGainsRoundTrip)
{
    CInstalledStreamFactory factory;
    CInstalledDebugManager<> debug;
    CCaptureOnDisk disk;
    const std::string path = disk.Write("record.vxf");
    // Each call opens the file anew. A block that checks values therefore reads what an earlier
    // block wrote to disk, not what a document still held in memory.
    const auto capture = [&]() {
        auto document = std::make_unique<CRawImageFile>(CFileSpec(path.c_str()), false, 0);
        EXPECT_NE(document->GetSourceInfo(), nullptr);
        return document;
    };
    {
        auto document = capture();
        // Bit 10 is set in 0x0D55 on purpose: storing the preview gains later has to clear it, and
        // 0x0D55 without 0x0400 is 0x0955.
        EXPECT_TRUE(SetStoredShotFlags(document.get(), 0x0D55));
    }
    {
        auto document = capture();
        ASSERT_NE(document->GetSourceInfo()->GetCaptureInfo(), nullptr);
        EXPECT_EQ(document->GetSourceInfo()->GetCaptureInfo()->GetShotFlags(), 0x0D55);
    }
    CToolboxCamera camera;
    // The buffer is 64 x 48 while the capture on disk is 24 x 16; storing the gains does not
    // require the two sizes to match.
    camera.UseRawBuffer(64, 48);
    // These gains are exact binary fractions, so a single-precision field holds them without
    // rounding.
    const double gains[3] = {1.5, 1.0, 2.25};
    camera.GetRawBuffer()->SetPreviewGains(gains);
    {
        auto document = capture();
        EXPECT_TRUE(camera.StorePreviewGains(document.get()));
    }
    {
        auto document = capture();
        const CRawCaptureInfo* record = document->GetSourceInfo()->GetCaptureInfo();
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->GetShotFlags(), 0x0955);   // bit 10 cleared
        double stored[3];
        record->GetBufferInfo().GetGains(stored);
        EXPECT_FLOAT_EQ(stored[0], 1.5);
        EXPECT_FLOAT_EQ(stored[1], 1.0);
        EXPECT_FLOAT_EQ(stored[2], 2.25);
    }
    EXPECT_FALSE(SetStoredShotFlags(nullptr, 1));
}

// Versions 2 and 5, with and without the gains; the level values only from a clean version 5
// buffer record.
TEST(CameraCaptureToolbox, CaptureRecordAppliedToTheRawBuffer)
{
    CInstalledDebugManager<> debug;
    // A record with info version 2 is refused and one with 15 is applied. The level values need
    // more: buffer version 5 and unused reserved bytes. Either condition failing drops only the
    // levels, while the borders, shot levels and gains are still taken over.
    const struct {
        const char* fWhat;
        int32_t fVersion;
        int32_t fBufferVersion;
        bool fReservedUsed;
        bool fGains;
        bool fApplied;
        bool fLevels;
    } cases[] = {
        {"version 2", 2, 5, false, true, false, false},
        {"version 5 with gains", 15, 5, false, true, true, true},
        {"version 5 without gains", 15, 5, false, false, true, true},
        {"an older buffer record", 15, 4, false, true, true, false},
        {"reserved bytes in use", 15, 5, true, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        CRawCaptureInfo record;
        record.fInfoVersion = c.fVersion;
        CRawImageBufferInfo& info = record.GetBufferInfo();
        info.fInfoVersion = c.fBufferVersion;
        info.fWidth = 64;
        info.fHeight = 48;
        info.fBorderLeft = 3;
        info.fBorderRight = 5;
        info.fBorderTop = 2;
        info.fBorderBottom = 6;
        info.fShotCount = 1;
        info.fLevelShot = 0;
        info.fChannelLevels[0] = 100;
        info.fChannelLevels[1] = 200;
        info.fChannelLevels[2] = 300;
        info.fChannelGains[0] = 1.25;
        info.fChannelGains[1] = 1.0;
        info.fChannelGains[2] = 1.75;
        info.fWhiteGains[0] = 2.0;
        info.fWhiteGains[1] = 1.0;
        info.fWhiteGains[2] = 1.5;
        info.fLevelCode = 1100;
        info.fBlackStdDev = 7;
        info.fBlackLevel = 256;
        if (c.fReservedUsed)
            info.fReserved[3] = 1;
        record.fCameraType = 141;
        CToolboxCamera camera;
        // The pointer starts as a non-null marker that is never dereferenced. Had it started as
        // null, the check below could not tell whether the call had set it.
        uint16_t* block = reinterpret_cast<uint16_t*>(1);
        EXPECT_EQ(camera.ApplyCaptureRecord(record, &block, c.fGains), c.fApplied);
        EXPECT_EQ(block, nullptr);   // the pool made anew has no shot block
        CRawImageBuffer* raw = camera.GetRawBuffer();
        ASSERT_NE(raw, nullptr);
        // The width is checked before the refused case is left, since even then the camera holds a
        // raw buffer of the record's size.
        EXPECT_EQ(raw->GetWidth(), 64);
        if (!c.fApplied)
            continue;
        EXPECT_EQ(raw->GetBorderLeft(), 3);
        EXPECT_EQ(raw->GetBorderRight(), 5);
        EXPECT_EQ(raw->GetBorderTop(), 2);
        EXPECT_EQ(raw->GetBorderBottom(), 6);
        EXPECT_EQ(raw->GetShotLevels(0)[2], 300);
        double channel[3], preview[3];
        raw->GetChannelGains(channel);
        raw->GetPreviewGains(preview);
        EXPECT_DOUBLE_EQ(channel[2], 1.75);
        // With the gains requested, the preview takes the record's channel gains, 1.25 first, and
        // the white gains go into the values after them. Without them the preview takes the white
        // gains, 2.0 first, and the values after stay at 1.0. The channel gains are copied either
        // way.
        EXPECT_DOUBLE_EQ(preview[0], c.fGains ? 1.25 : 2.0);
        // The camera value and, with the gains, the three values after the channel gains stay.
        EXPECT_EQ(raw->GetCameraValue(), 141);
        double after[3];
        raw->GetPreviewGainsAfter(after);
        EXPECT_DOUBLE_EQ(after[0], c.fGains ? 2.0 : 1.0);
        EXPECT_DOUBLE_EQ(after[2], c.fGains ? 1.5 : 1.0);
        EXPECT_EQ(raw->GetLevelCode(), c.fLevels ? 1100 : 0);
        EXPECT_EQ(raw->GetBlackStdDev(), c.fLevels ? 7 : 0);
        EXPECT_EQ(raw->GetInfoValue(), c.fLevels ? 256 : 0);
    }
    // A record of another size than the buffer it is copied into is refused.
    CRawCaptureInfo record;
    // The version is the one accepted above, so that the 10 x 10 size against the 8 x 8 buffer is
    // what gets the record refused.
    record.fInfoVersion = 15;
    record.GetBufferInfo().fWidth = 10;
    record.GetBufferInfo().fHeight = 10;
    CRawImageBuffer small(8, 8);
    int32_t type = 0;
    uint8_t indices[3];
    uint16_t flags = 0;
    EXPECT_FALSE(record.CopyToRawBuffer(small, type, indices, flags));
}

// The radial branch: the distortion set becomes (v, d1 z^2, d2 z^3, d3 z^4, d4 z^5) and is added
// to both chromatic sets (a model of the adjustment), then the margins of the grown crop add
// their largest plus 6. Illumination alone and a lens without coefficients leave the margin; a
// tilt/shift adapter replaces it by what the lens map needs.
TEST(CameraCaptureToolbox, LensCorrectionMargin)
{
    CInstalledStreamFactory factory;
    CInstalledDebugManager<> debug;
    const double white[3] = {1.8, 1.0, 1.4};
    {
        CCaptureOnDisk disk(eGeneratorLens::kIdentified);
        const std::string path = disk.Write("lens.vxf");
        CRawImageFile document(CFileSpec(path.c_str()), false, 0);
        sRawCrop crop;
        crop.fCCDType = 6;
        crop.fCropRect = CXRect(2, 3, 20, 14);
        int32_t margin = 4;
        CLensInfo lens;
        GetLensCorrectionMargin(crop, &document, margin, sLensMarginRequest{4}, lens, white);
        // Request flag 4 alone leaves the margin at its starting value, but the lens description
        // is still filled in; the model below takes its coefficients from it.
        EXPECT_EQ(margin, 4);
        ASSERT_TRUE(lens.HasCoefficients());

        int32_t width = 0, height = 0;
        document.GetImageSize(width, height);
        const double pitch = CSensorArea::GetPixelPitch(6);
        double coefficients[15];
        lens.GetCoefficients(coefficients);
        double zoom = 1.0;
        // The call gives two results: the returned value replaces the first distortion
        // coefficient, and the zoom comes back through the reference and scales the others by
        // rising powers.
        const double value = lens.GetDistortionZoom(width, height, zoom, pitch);
        // This is the crop (2, 3, 20, 14) grown by the starting margin of 4 on each side; it may
        // go below zero.
        const CXRect grown(-2, -1, 24, 18);
        for (const uint32_t flags : {1u, 2u, 3u}) {
            SCOPED_TRACE(testing::Message() << "flags " << flags);
            // The 15 coefficients are three sets of five: two chromatic sets, then the distortion
            // at index 10. With flag 1 alone they are used as read; flag 2 brings in the
            // adjustment, and the model's output replaces all 15.
            std::vector<double> adjusted(coefficients, coefficients + 15);
            if ((flags & 2) && NumpyAvailable()) {
                std::vector<double> input(coefficients, coefficients + 15);
                input.insert(input.end(), {value, zoom});
                ASSERT_TRUE(RunNumpy(R"(
c, v, z = data[:15].copy(), data[15], data[16]
d = c[10:15]
n = np.array([v, d[1] * z**2, d[2] * z**3, d[3] * z**4, d[4] * z**5])
out(c[0:5] + n, c[5:10] + n, n)
)",
                                     input, adjusted));
                ASSERT_EQ(adjusted.size(), 15u);
            } else if (flags & 2) {
                // Without numpy the adjusted sets cannot be modelled, so flags 2 and 3 are passed
                // over and only the unadjusted case is checked.
                continue;
            }
            CXRect margins;
            // The pitch is multiplied by 1000 here, whereas GetDistortionZoom above takes it
            // unscaled. Mixing up the two would change the radii and so the margins.
            ComputeLensCorrectionMargins(adjusted.data(), (flags & 2) != 0, width / 2.0, height / 2.0, grown, margins,
                                         pitch * 1000.0);
            const int32_t expected = 4 + std::max({margins.fLeft, margins.fTop, margins.fRight, margins.fBottom}) + 6;
            int32_t result = 4;
            CLensInfo info;
            GetLensCorrectionMargin(crop, &document, result, sLensMarginRequest{flags}, info, white);
            EXPECT_EQ(result, expected);
            // 10 is the starting 4 plus the fixed 6, so the largest side margin must not be
            // negative.
            EXPECT_GE(result, 10);
        }
    }
    {
        CCaptureOnDisk disk(eGeneratorLens::kNone);
        const std::string path = disk.Write("nolens.vxf");
        CRawImageFile document(CFileSpec(path.c_str()), false, 0);
        sRawCrop crop;
        crop.fCCDType = 6;
        crop.fCropRect = CXRect(2, 3, 20, 14);
        int32_t margin = 4;
        CLensInfo lens;
        // Both correction flags are requested, so the unchanged margin is due to the missing
        // coefficients and not to an empty request.
        GetLensCorrectionMargin(crop, &document, margin, sLensMarginRequest{3}, lens, white);
        ASSERT_FALSE(lens.HasCoefficients());
        EXPECT_EQ(margin, 4);
    }
    {
        CCaptureOnDisk disk(eGeneratorLens::kTiltShift);
        const std::string path = disk.Write("tilt.vxf");
        CRawImageFile document(CFileSpec(path.c_str()), false, 0);
        sRawCrop crop;
        crop.fCCDType = 6;
        crop.fCropRect = CXRect(2, 3, 20, 14);
        // The start value is deliberately large. If the result were added to it, as in the radial
        // branch, it could not end below 400, which the last check demands.
        int32_t margin = 400;
        CLensInfo lens;
        GetLensCorrectionMargin(crop, &document, margin, sLensMarginRequest{3}, lens, white);
        ASSERT_TRUE(lens.HasTiltShift());
        int32_t width = 0, height = 0;
        document.GetImageSize(width, height);
        CLensCorrection map(6, &lens, 3, width, height, document.GetOrientation(), 1);
        CXRect source;
        map.GetSourceRect(source, crop.fCropRect);
        // The expected margin is the largest of the four sides of the mapped rectangle, with left
        // and top negated, plus the map's own margin and 6. The starting margin has no part in it,
        // and a negative result is raised to 0.
        const int32_t expected =
            std::max({-source.fLeft, -source.fTop, source.fRight, source.fBottom}) + map.GetMarginSize() + 6;
        EXPECT_EQ(margin, std::max(expected, 0));
        EXPECT_LT(margin, 400);
    }
}
