// The stored previews of a raw document: the 8-bit preview read upright and written in sensor
// orientation with its thumbnail, the 16-bit ungained preview read, recalculated and stored, and
// the rendered preview the fast-preview export reads.
#include "ExternalProgram.h"
#include "InstalledDebugManager.h"
#include "InstalledStreamFactory.h"
#include "LogCapture.h"
#include "MiniVxf.h"
#include "RawDocumentSupport.h"
#include "TiffFixtures.h"
#include "UCameraImage.h"
#include "UCameraPreviewCorrection.h"
#include "UImageCache.h"
#include "UImageCorrection.h"
#include "UImageFileDirectory.h"
#include "URawImageFile.h"
#include "URawPreviewBuilder.h"
#include "URotateByOrientation.h"
#include "UStream.h"
#include "UTiffValues.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

// Each orientation turns the stored preview upright: a quarter turn exchanges the sides.
TEST(RawImageFilePreview, ReadsTheStoredPreviewUpright)
{
    CInstalledDebugManager<> manager;
    CFolder folder;
    const struct {
        uint16_t fOrientation;
        int32_t fTurn;   // the same turn as an orientation transform
    } cases[] = {{1, 1}, {6, 6}, {3, 3}, {8, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fOrientation);
        sMiniVxf vxf;
        vxf.fOrientation = c.fOrientation;
        const std::string path = folder.Write("a.vxf", vxf.Build());
        CRawImageFile document(CFileSpec(path.c_str()), false, 0);
        const bool sideways = c.fTurn >= 5;
        int32_t w = 0, h = 0;
        ASSERT_EQ(document.ReadPreview(nullptr, w, h), 0);
        EXPECT_EQ(w, sideways ? vxf.fPreviewHeight : vxf.fPreviewWidth);
        EXPECT_EQ(h, sideways ? vxf.fPreviewWidth : vxf.fPreviewHeight);

        std::vector<uint8_t> pixels(size_t(w) * size_t(h) * 3, 0xAB);
        ASSERT_EQ(document.ReadPreview(pixels.data(), w, h), 0);
        const std::vector<uint8_t> stored = vxf.Pixels();
        std::vector<uint8_t> upright(stored.size());
        OrientRGB8Image(vxf.fPreviewWidth, vxf.fPreviewHeight, stored.data(), upright.data(), c.fTurn);
        EXPECT_EQ(pixels, upright);
    }
}

// A buffer left unfilled is reported as a failure, not as a preview.
TEST(RawImageFilePreview, RefusesAStripLongerThanThePreview)
{
    CInstalledDebugManager<> manager;
    CFolder folder;
    sMiniVxf vxf;
    vxf.fExtraPreviewRows = 2;
    const std::string path = folder.Write("a.vxf", vxf.Build());
    CRawImageFile document(CFileSpec(path.c_str()), false, 0);
    int32_t w = 0, h = 0;
    std::vector<uint8_t> pixels(size_t(vxf.fPreviewWidth) * size_t(vxf.fPreviewHeight) * 3, 0xAB);
    EXPECT_EQ(document.ReadPreview(pixels.data(), w, h), -1);
    EXPECT_EQ(w, vxf.fPreviewWidth);
    EXPECT_EQ(h, vxf.fPreviewHeight);
    EXPECT_EQ(pixels, std::vector<uint8_t>(pixels.size(), 0xAB));
    EXPECT_TRUE(LogHas(TakeLogEntries(), "Invalid preview length 108 expected 72 file " + path));
}

TEST(RawImageFilePreview, ADocumentWithoutAnEightBitPreviewHasNone)
{
    CInstalledDebugManager<> manager;
    CFolder folder;
    const std::string path = folder.Path("missing.vxf");
    CRawImageFile missing(CFileSpec(path.c_str()), false, 0);
    int32_t w = 0, h = 0;
    EXPECT_EQ(missing.ReadPreview(nullptr, w, h), -1);
}

namespace {
// Samples 0, 7, 14, ... of a preview, distinct from anything the raw data gives.
std::vector<uint16_t> Ramp(int32_t width, int32_t height, uint16_t base)
{
    std::vector<uint16_t> samples(size_t(width) * size_t(height) * 3);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = uint16_t(base + i * 7);
    return samples;
}

// What the capture's preview correction alone makes of a document's samples with the given
// adjustments (mode 0, the document's ISO gain).
std::vector<uint16_t> CorrectedDirectly(CRawImageFile& document, CImageCorrection& correction,
                                        const std::vector<uint16_t>& samples, int32_t width, int32_t height)
{
    CCameraPreviewCorrection preview(nullptr, &correction, nullptr, document.GetSourceInfo(), 0,
                                     document.GetIsoGain());
    std::vector<uint16_t> corrected(samples.size());
    EXPECT_TRUE(preview.Correct(samples.data(), corrected.data(), width, height));
    return corrected;
}

bool AllSame(const std::vector<uint16_t>& samples)
{
    for (size_t i = 3; i < samples.size(); ++i)
        if (samples[i] != samples[i % 3])
            return false;
    return true;
}

std::vector<uint16_t> ReadUngained(CRawImageFile& document, int32_t& width, int32_t& height, int16_t& result,
                                   bool force = false)
{
    bool marked = false;
    width = height = 2000;
    if (document.ReadUngainedPreview(nullptr, width, height, marked, false, false) != 0) {
        result = -1;
        return {};
    }
    std::vector<uint16_t> samples(size_t(width) * size_t(height) * 3, 0xABCD);
    result = document.ReadUngainedPreview(samples.data(), width, height, marked, force, false);
    return samples;
}
}   // namespace

// Packed samples are expanded for the reduction class of the whole ISO gain (a gain of 3 is
// class 4, as the builder packs it), also while the capture is being converted, since the
// conversion stores its preview packed; legacy samples are divided by a gain of 2 or more; a
// turned preview directory reads upright.
TEST(RawImageFilePreview, UngainedSamplesReadAsTheirStoredFormSays)
{
    CInstalledDebugManager<> manager;
    CFolder folder;
    const struct {
        const char* fName;
        int32_t fWhiteLevel;        // ISO gain 65536 / (level + 1)
        uint32_t fFlags;
        bool fFresh;
        uint16_t fOrientation;
    } cases[] = {
        {"legacy, gain 1", 65535, 0, false, 1},
        {"legacy, gain 1.6", 40000, 0, false, 1},
        {"legacy, gain 4", 16383, 0, false, 1},
        {"packed, gain 4", 16383, 2, false, 1},
        {"packed, gain 4, fresh conversion", 16383, 2, true, 1},
        {"packed, gain 3", 21000, 2, false, 1},
        {"legacy, turned a quarter", 65535, 0, false, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fName);
        sMiniVxf vxf;
        vxf.fUngainedWidth = 4;
        vxf.fUngainedHeight = 3;
        vxf.fUngained = Ramp(4, 3, 0x0101);
        vxf.fUngainedOrientation = c.fOrientation;
        vxf.fWhiteLevel = c.fWhiteLevel;
        vxf.fPreviewFlags = c.fFlags;
        const std::string path = folder.Write("u.vxf", vxf.Build());
        CRawImageFile document(CFileSpec(path.c_str()), false, 0);
        document.SetPreviewsBuilt(c.fFresh);
        int32_t w = 0, h = 0;
        int16_t result = 0;
        const std::vector<uint16_t> samples = ReadUngained(document, w, h, result);
        ASSERT_EQ(result, 0);
        std::vector<uint16_t> expected = vxf.fUngained;
        int32_t ew = 4, eh = 3;
        if (c.fOrientation == 6) {
            std::vector<uint16_t> turned(expected.size());
            ASSERT_TRUE(CRawImageFileData::RotatePixels(turned.data(), expected.data(), ew, eh, 48, 90));
            expected = turned;
        }
        const int32_t gain = int32_t(65536.0 / (c.fWhiteLevel + 1));
        if (c.fFlags & 2) {
            ExpandPreviewSamples(expected.data(), PreviewReductionClass(gain), expected.size());
        } else if (gain >= 2) {
            for (uint16_t& s : expected)
                s = uint16_t(s / gain);
        }
        EXPECT_EQ(w, ew);
        EXPECT_EQ(h, eh);
        EXPECT_EQ(samples, expected);
    }
}

// A stored 16-bit preview one byte longer than its size is never trusted: a single shot gets it
// built again from the raw data; six- and sixteen-shot captures are never recalculated, and a
// bad preview directory then leaves no preview at all.
TEST(RawImageFilePreview, ABadUngainedPreviewIsRecalculatedButNeverForSixOrSixteenShots)
{
    CInstalledDebugManager<> manager;
    CFolder folder;
    for (const int32_t shots : {1, 6, 16}) {
        SCOPED_TRACE(shots);
        sMiniVxf vxf;
        vxf.fUngainedWidth = 4;
        vxf.fUngainedHeight = 3;
        vxf.fUngained = Ramp(4, 3, 1);
        vxf.fWhiteLevel = 65535;
        vxf.fShots = shots;
        const std::string path = folder.Write("b.vxf", vxf.Build());
        CRawImageFile document(CFileSpec(path.c_str()), false, 0);
        ASSERT_TRUE(document.GetRawHeader()->SetIntegerTag(kPreviewIfd, kStripByteCounts, 4 * 3 * 6 + 1, eTiffLong));
        int32_t w = 0, h = 0;
        int16_t result = 0;
        const std::vector<uint16_t> samples = ReadUngained(document, w, h, result);
        if (shots == 1) {
            ASSERT_EQ(result, 0);
            EXPECT_NE(samples, vxf.fUngained);
            EXPECT_TRUE(AllSame(samples));   // the raw data is one flat value
        } else {
            EXPECT_EQ(result, -1);
        }
    }
}

// Merged multi-shot data is fed to the builder in strips of at least two rows, however few
// rows the capture has.
TEST(RawImageFilePreview, AShortMultiShotCaptureIsRecalculated)
{
    CInstalledDebugManager<> manager;
    CFolder folder;
    sMiniVxf vxf;
    vxf.fUngainedWidth = 8;
    vxf.fUngainedHeight = 6;
    vxf.fUngained = Ramp(8, 6, 1);
    vxf.fWhiteLevel = 65535;
    vxf.fShots = 4;
    vxf.fRawSamples = 3;   // 32 x 24: fewer than 32 rows
    const std::string path = folder.Write("m.vxf", vxf.Build());
    CRawImageFile document(CFileSpec(path.c_str()), false, 0);
    int32_t w = 0, h = 0;
    int16_t result = 0;
    const std::vector<uint16_t> samples = ReadUngained(document, w, h, result, true);
    ASSERT_EQ(result, 0);
    EXPECT_NE(samples, vxf.fUngained);
    EXPECT_TRUE(AllSame(samples));
}

// The 8-bit preview is written in sensor orientation (a document at 90 degrees turns it by
// 270, its sizes exchanged in directory 0) and reads back upright; 14-bit samples become bytes
// by / 64, 0xC000 and above 255. The thumbnail keeps the preview's aspect within 300 x 300.
TEST(RawImageFilePreview, TheEightBitPreviewIsStoredInSensorOrientationWithItsThumbnail)
{
    CInstalledDebugManager<> manager;
    CFolder folder;
    const struct {
        uint16_t fOrientation;
        int32_t fWidth, fHeight;
        int32_t fThumbWidth, fThumbHeight;
    } cases[] = {{6, 5, 3, 300, 180}, {1, 400, 300, 300, 225}, {1, 300, 400, 225, 300}, {8, 4, 6, 200, 300}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fOrientation << ": " << c.fWidth << " x " << c.fHeight);
        sMiniVxf vxf;
        vxf.fOrientation = c.fOrientation;
        const std::string path = folder.Write("w.vxf", vxf.Build());
        std::vector<uint16_t> samples(size_t(c.fWidth) * size_t(c.fHeight) * 3);
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = uint16_t((i * 613) % 0x4000);
        samples[0] = 0xC000;
        samples[1] = 0xFFFF;
        samples[2] = 0xBFFF;
        {
            CRawImageFile document(CFileSpec(path.c_str()), false, 0);
            ASSERT_EQ(document.WritePreview(false, samples.data(), c.fWidth, c.fHeight, false), 0);
        }
        CRawImageFile document(CFileSpec(path.c_str()), false, 0);
        const bool sideways = c.fOrientation == 6 || c.fOrientation == 8;
        int32_t sw = 0, sh = 0;
        ASSERT_TRUE(document.GetPreviewSize(false, sw, sh));
        EXPECT_EQ(sw, sideways ? c.fHeight : c.fWidth);
        EXPECT_EQ(sh, sideways ? c.fWidth : c.fHeight);
        int32_t w = 0, h = 0;
        std::vector<uint8_t> pixels(samples.size());
        ASSERT_EQ(document.ReadPreview(pixels.data(), w, h), 0);
        EXPECT_EQ(w, c.fWidth);
        EXPECT_EQ(h, c.fHeight);
        std::vector<uint8_t> expected(samples.size());
        for (size_t i = 0; i < samples.size(); ++i)
            expected[i] = uint8_t(std::min(samples[i] / 64, 255));
        EXPECT_EQ(expected[0], 255);
        EXPECT_EQ(expected[1], 255);
        EXPECT_EQ(expected[2], 255);
        EXPECT_EQ(pixels, expected);
        int32_t tw = 0, th = 0;
        ASSERT_EQ(document.ReadThumbnail(tw, th, nullptr), 0);
        EXPECT_EQ(tw, c.fThumbWidth);
        EXPECT_EQ(th, c.fThumbHeight);
    }
}

// A document written through its directory tree keeps the 8-bit preview in its second directory
// and the 16-bit one in its third: 14-bit samples s are stored as s x 4 + s / 4096 (0x3FFF as
// 0xFFFF) and read back shifted; packed samples are stored as they are, marked.
TEST(RawImageFilePreview, ATreeWrittenDocumentStoresBothPreviews)
{
    CInstalledDebugManager<> manager;
    CFolder folder;
    const std::string path =
        folder.Write("t.vxf", MakeRgb(false, 4, 3, 8, 3, {Ascii(kMake, "Quellmarin")}).Bytes());
    std::vector<uint16_t> samples = Ramp(4, 3, 0);
    samples[0] = 0x3FFF;
    samples[1] = 0x1000;
    {
        CRawImageFile document(CFileSpec(path.c_str()), false, 0);
        ASSERT_EQ(document.GetRawHeader(), nullptr);
        EXPECT_EQ(document.WritePreview(true, samples.data(), 4, 3, false), -1);   // no 8-bit directory yet
        ASSERT_EQ(document.WritePreview(false, samples.data(), 4, 3, false), 0);
        ASSERT_EQ(document.WritePreview(true, samples.data(), 4, 3, false), 0);
        EXPECT_FALSE(document.IsPackedPreviewWritten());
    }
    CRawImageFile document(CFileSpec(path.c_str()), false, 0);
    ASSERT_EQ(document.Open(true), 0);
    const CImageFileDirectory* third = document.GetImageFileDirectory()->GetNextDirectory()->GetNextDirectory();
    ASSERT_NE(third, nullptr);
    uint32_t bytes = 0;
    CStream* strip = third->GetStripStream(0, &bytes);
    ASSERT_NE(strip, nullptr);
    ASSERT_EQ(bytes, 4u * 3 * 6);
    uint16_t first[2] = {};
    ASSERT_EQ(strip->ReadBytes(first, 4), 4);
    EXPECT_EQ(first[0], 0xFFFF);
    EXPECT_EQ(first[1], 0x4001);
    document.Close();

    bool marked = true;
    int32_t w = 3, h = 3;
    EXPECT_EQ(document.ReadUngainedPreview(nullptr, w, h, marked, false, false), -1);   // wider than allowed
    int32_t tw = 0, th = 0;
    int16_t result = 0;
    EXPECT_EQ(ReadUngained(document, tw, th, result), samples);
    EXPECT_EQ(result, 0);

    ASSERT_EQ(document.WritePreview(true, samples.data(), 4, 3, true), 0);
    EXPECT_TRUE(document.IsPackedPreviewWritten());
    w = h = 2000;
    ASSERT_EQ(document.ReadUngainedPreview(nullptr, w, h, marked, false, false), 0);
    EXPECT_TRUE(marked);
}

// The fast preview's source: updating the thumbnails of an imported file renders its 16-bit
// preview and stores it as the 8-bit preview of directory 0, which is what ReadPreview gives
// and what the thumbnail shows.
TEST(RawImageFilePreview, UpdatingTheThumbnailsStoresTheRenderedPreview)
{
    CInstalledDebugManager<> manager;
    CFolder folder;
    sMiniVxf vxf;
    vxf.fUngainedWidth = 8;
    vxf.fUngainedHeight = 6;
    vxf.fUngained.assign(8 * 6 * 3, 0x8000);
    vxf.fWhiteLevel = 65535;
    const std::string path = folder.Write("f.vxf", vxf.Build());
    // Without adjustments the preview is rendered with the default ones, not passed through.
    std::vector<uint8_t> expected;
    {
        CRawImageFile document(CFileSpec(path.c_str()), false, 0);
        int32_t uw = 0, uh = 0;
        int16_t result = 0;
        const std::vector<uint16_t> ungained = ReadUngained(document, uw, uh, result);
        ASSERT_EQ(result, 0);
        CImageCorrection defaults;
        const std::vector<uint16_t> corrected = CorrectedDirectly(document, defaults, ungained, uw, uh);
        ASSERT_TRUE(AllSame(corrected));
        ASSERT_NE(corrected[0], 0x8000 >> 2);
        for (const uint16_t sample : corrected)
            expected.push_back(uint8_t(sample / 64));
        document.UpdateThumbnails(nullptr, nullptr, nullptr);
    }
    CRawImageFile document(CFileSpec(path.c_str()), false, 0);
    int32_t w = 0, h = 0;
    ASSERT_EQ(document.ReadPreview(nullptr, w, h), 0);
    ASSERT_EQ(w, 8);
    ASSERT_EQ(h, 6);
    std::vector<uint8_t> pixels(8 * 6 * 3);
    ASSERT_EQ(document.ReadPreview(pixels.data(), w, h), 0);
    EXPECT_EQ(pixels, expected);
    int32_t tw = 0, th = 0;
    ASSERT_EQ(document.ReadThumbnail(tw, th, nullptr), 0);
    ASSERT_EQ(tw, 300);
    ASSERT_EQ(th, 225);
    std::vector<uint8_t> thumbnail(size_t(tw) * th * 3);
    ASSERT_EQ(document.ReadThumbnail(tw, th, thumbnail.data()), 0);
    for (size_t i = 0; i < thumbnail.size(); ++i)
        ASSERT_EQ(thumbnail[i], expected[i % 3]) << i;
    if (!HasProgram("tiffinfo"))
        GTEST_SKIP() << "tiffinfo missing";
    const sCommandResult info = RunCommand("tiffinfo -0 " + path);
    EXPECT_EQ(info.fStatus, 0) << info.fOutput;
    EXPECT_NE(info.fOutput.find("Image Width: 8 Image Length: 6"), std::string::npos) << info.fOutput;
    EXPECT_NE(info.fOutput.find("Bits/Sample: 8"), std::string::npos) << info.fOutput;
    EXPECT_NE(info.fOutput.find("Samples/Pixel: 3"), std::string::npos) << info.fOutput;
}

// Invalidating a document's cache removes its entry, named by its full path, from the browser's
// image cache and lets the browser queue its preview again.
TEST(RawImageFilePreview, InvalidatingTheCacheDropsTheDocumentsEntry)
{
    CInstalledDebugManager<> manager;
    CInstalledStreamFactory factory;
    CFolder folder;
    const std::string path = folder.Write("c.vxf", sMiniVxf().Build());
    CRawImageFile document(CFileSpec(path.c_str()), false, 0);
    EXPECT_FALSE(document.IsInImageCache());
    document.InvalidateCache();   // no cache: nothing to drop
    CImageCache cache(3000000, 270008, nullptr);
    CRawImageFile::SetImageCache(&cache);
    const std::vector<uint8_t> pixels(6 * 4 * 3, 7);
    ASSERT_TRUE(cache.Put(CFileSpec(path.c_str()).GetFullPath(), 6, 4, pixels.data()));
    ASSERT_TRUE(cache.Put("other", 6, 4, pixels.data()));
    *document.PreviewRequestedFlag() = true;
    EXPECT_TRUE(document.IsInImageCache());
    document.InvalidateCache();
    EXPECT_FALSE(document.IsInImageCache());
    EXPECT_TRUE(cache.Contains("other"));
    EXPECT_FALSE(*document.PreviewRequestedFlag());
    CRawImageFile::SetImageCache(nullptr);
}

// Highlight recovery over a legacy preview asks for the preview to be recalculated: the corrected
// preview is then built from the raw data and stored back packed, with the flag that says so.
// Without that need the stored preview is rendered as it is and the file stays unchanged.
TEST(RawImageFilePreview, HighlightRecoveryOverALegacyPreviewRebuildsIt)
{
    CInstalledDebugManager<> manager;
    CFolder folder;
    for (const bool recovery : {false, true}) {
        SCOPED_TRACE(recovery);
        sMiniVxf vxf;
        vxf.fUngainedWidth = 4;
        vxf.fUngainedHeight = 3;
        vxf.fUngained = Ramp(4, 3, 0x100);
        vxf.fWhiteLevel = 65535;
        const std::string path = folder.Write("h.vxf", vxf.Build());
        CImageCorrection correction;
        correction.SetApplyEV(true);
        correction.SetHighlightRecovery(recovery ? 50 : 0);
        CRawImageFile document(CFileSpec(path.c_str()), false, 0);
        int32_t w = 2000, h = 2000;
        std::unique_ptr<uint16_t[]> corrected(document.CorrectedPreviewImage(&correction, nullptr, w, h));
        ASSERT_NE(corrected, nullptr);
        ASSERT_EQ(w, 4);
        ASSERT_EQ(h, 3);
        const std::vector<uint16_t> shown(corrected.get(), corrected.get() + 4 * 3 * 3);
        EXPECT_EQ(document.GetPreviewGainFlag(), recovery);
        if (!recovery) {
            EXPECT_EQ(shown, CorrectedDirectly(document, correction, vxf.fUngained, 4, 3));
            continue;
        }
        EXPECT_TRUE(AllSame(shown));
        document.Close();
        // What was stored renders as what was shown.
        CRawImageFile again(CFileSpec(path.c_str()), false, 0);
        int32_t rw = 0, rh = 0;
        int16_t result = 0;
        const std::vector<uint16_t> stored = ReadUngained(again, rw, rh, result);
        ASSERT_EQ(result, 0);
        EXPECT_EQ(CorrectedDirectly(again, correction, stored, rw, rh), shown);
    }
}

// A capture's stored 16-bit preview is checked before use: without its two preview directories
// (or without a source to rebuild it) the check fails.
TEST(RawImageFilePreview, VerifyingAPreviewNeedsBothPreviewDirectories)
{
    CInstalledDebugManager<> manager;
    CFolder folder;
    const std::vector<uint16_t> samples = Ramp(4, 3, 0);
    CCameraImage source;
    for (const bool eightBit : {false, true}) {
        SCOPED_TRACE(eightBit);
        const std::string path =
            folder.Write("v.vxf", MakeRgb(false, 4, 3, 8, 3, {Ascii(kMake, "Quellmarin")}).Bytes());
        CRawImageFile document(CFileSpec(path.c_str()), false, 0);
        if (eightBit) {
            ASSERT_EQ(document.WritePreview(false, samples.data(), 4, 3, false), 0);
        }
        document.Close();
        EXPECT_EQ(document.VerifyPreview(&source), -1);
        EXPECT_EQ(document.VerifyPreview(nullptr), -1);
    }
}

// A file without a 16-bit preview gets one built from its raw data, stored as its preview
// directory when asked; a file that has one is left to ReadUngainedPreview.
TEST(RawImageFilePreview, AMissingSixteenBitPreviewIsBuiltFromTheRawData)
{
    CInstalledDebugManager<> manager;
    CInstalledStreamFactory factory;
    CFolder folder;
    const std::string path = folder.Write("g.vxf", sMiniVxf().Build());
    {
        CRawImageFile document(CFileSpec(path.c_str()), false, 0);
        int32_t w = 0, h = 0;
        std::unique_ptr<uint16_t[]> preview(document.GetPreviewImage(w, h, 48, true, true));
        ASSERT_NE(preview, nullptr);
        ASSERT_GT(w, 0);
        ASSERT_GT(h, 0);
        EXPECT_EQ(document.GetPreviewImage(w, h, 48, true, true), nullptr);   // stored now
    }
    CRawImageFile document(CFileSpec(path.c_str()), false, 0);
    ASSERT_NE(document.GetRawHeader(), nullptr);
    int32_t w = 0, h = 0, pw = 0, ph = 0;
    ASSERT_TRUE(document.GetPreviewSize(true, w, h));
    EXPECT_EQ(document.ReadPreview(nullptr, pw, ph), 0);   // the 8-bit preview stays
    int16_t result = 0;
    const std::vector<uint16_t> samples = ReadUngained(document, w, h, result);
    EXPECT_EQ(result, 0);
}

// A preview strip that runs past the end of the file is a failed read, not a black preview.
TEST(RawImageFilePreview, AStripPastTheEndOfTheFileFails)
{
    CInstalledDebugManager<> manager;
    CFolder folder;
    sMiniVxf vxf;
    std::vector<uint8_t> bytes = vxf.Build();
    ASSERT_EQ(bytes[0], 'I');
    auto get32 = [&](size_t at) {
        return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
               uint32_t(bytes[at + 3]) << 24;
    };
    const uint32_t ifd = get32(4);
    const uint32_t entries = uint32_t(bytes[ifd]) | uint32_t(bytes[ifd + 1]) << 8;
    bool patched = false;
    for (uint32_t i = 0; i < entries; ++i) {
        const size_t entry = ifd + 2 + 12 * i;
        if ((uint32_t(bytes[entry]) | uint32_t(bytes[entry + 1]) << 8) == 273) {
            const uint32_t offset = uint32_t(bytes.size()) - 10;
            for (int b = 0; b < 4; ++b)
                bytes[entry + 8 + b] = uint8_t(offset >> (8 * b));
            patched = true;
        }
    }
    ASSERT_TRUE(patched);
    const std::string path = folder.Write("short.vxf", bytes);
    CRawImageFile document(CFileSpec(path.c_str()), false, 0);
    int32_t w = 0, h = 0;
    std::vector<uint8_t> pixels(size_t(vxf.fPreviewWidth) * size_t(vxf.fPreviewHeight) * 3);
    EXPECT_EQ(document.ReadPreview(pixels.data(), w, h), -1);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CRawImageFile::ReadPreview - the preview of " + path + " cannot be read"));
}
