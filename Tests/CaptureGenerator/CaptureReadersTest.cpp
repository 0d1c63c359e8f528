// Generated captures read by readers that are not ours: libtiff's tiffdump and tiffinfo, exiftool
// and python3's tifffile; lossless raw strips decode with the engine's lossless reader to the
// generator's samples, and the metadata options read back through the raw document.
#include "CaptureTestSupport.h"
#include "ExternalProgram.h"
#include "InstalledStreamFactory.h"
#include "UCaptureHeader.h"
#include "UCaptureGenerator.h"
#include "UGPSHelper.h"
#include "ULosslessJpegReader.h"
#include "URawImageFile.h"
#include "UXMPData.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

namespace {
// The tests build small captures in memory with MakeCapture, mostly from rows of the variant
// table, and let an independent reader judge the bytes. Outside programs get the capture as a file
// in a scratch folder and are judged by exit status and printed text, and a test skips itself
// where its program is missing. The other tests decode the strip or open the header in-process and
// compare with the samples, offsets and sizes that the capture result carries. IsLosslessCode
// divides the table, so that a row goes either to tifffile or to the lossless decoder for its
// sample comparison.
struct sVariant {
    const char* fName;
    int32_t fEncoding;
    bool fBigEndian;
    eTiffLayout fLayout;
    bool fExtras;                       // GPS, and a preview directory with a third SubIFDs value
};

// Two tests pick rows by index, so the order matters: the exiftool test starts from row 0, and the
// cut-stream test needs row 2 to be lossless with one sample per pixel.
const sVariant kVariants[] = {
    {"mosaic II", 1, false, eTiffLayout::kAsWritten, false},
    {"mosaic MM loose", 1, true, eTiffLayout::kLoose, true},
    {"lossless II", 3, false, eTiffLayout::kAsWritten, true},
    {"lossless MM loose", 3, true, eTiffLayout::kLoose, false},
    {"four-shot MM", 9, true, eTiffLayout::kAsWritten, false},
    {"four-shot lossless II", 10, false, eTiffLayout::kAsWritten, false},
    {"six-shot lossless MM", 8, true, eTiffLayout::kLoose, false},
    {"RGB 16 II", 5, false, eTiffLayout::kAsWritten, false},
    {"RGB 8 MM loose", 4, true, eTiffLayout::kLoose, false},
};

// The rows share one small size, so they differ only in encoding, byte order, layout and extras.
// fExtras switches the GPS data and the third SubIFDs value together. Tests change the returned
// copy before they call MakeCapture.
sCaptureParameters Parameters(const sVariant& v)
{
    sCaptureParameters p;
    p.fWidth = 64;
    p.fHeight = 48;
    p.fPreviewWidth = 32;
    p.fPreviewHeight = 24;
    p.fEncoding = v.fEncoding;
    p.fBigEndian = v.fBigEndian;
    p.fLayout = v.fLayout;
    p.fGps = v.fExtras;
    p.fThreeSubIfds = v.fExtras;
    p.fReservedGap = 1000;
    return p;
}

// A code listed here is passed over by the tifffile test and taken by the decoder test. A lossless
// encoding added to the table but not here would go to the wrong one of the two.
bool IsLosslessCode(int32_t code) { return code == 3 || code == 8 || code == 10 || code == 12; }
}

TEST(CaptureReaders, LibtiffReadsEveryVariant)
{
    if (!HasProgram("tiffdump") || !HasProgram("tiffinfo"))
        GTEST_SKIP() << "libtiff's tools are not installed";
    CScratchFolder folder;
    for (const sVariant& v : kVariants) {
        SCOPED_TRACE(v.fName);
        sCaptureResult capture;
        ASSERT_EQ(MakeCapture(Parameters(v), capture), 0);
        // One path serves all the variants, each write replacing the file before it, so both tools
        // have to run within the same round.
        const std::string path = folder / "capture.kvw";
        ASSERT_EQ(WriteFileAtomically(path, capture.fBytes), 0);
        for (const char* tool : {"tiffdump", "tiffinfo"}) {
            const sCommandResult run = RunCommand(std::string(tool) + " '" + path + "'");
            EXPECT_EQ(run.fStatus, 0) << tool << ": " << run.fOutput;
            // Leaving out the first letter matches both "Error" and "error". A complaint in the
            // output fails the test even when the tool exits with 0.
            EXPECT_EQ(run.fOutput.find("rror"), std::string::npos) << tool << ": " << run.fOutput;
        }
    }
}

TEST(CaptureReaders, ExiftoolFindsTheExifValuesAndTheMakerNote)
{
    if (!HasProgram("exiftool"))
        GTEST_SKIP() << "exiftool is not installed";
    CScratchFolder folder;
    for (const bool big : {false, true}) {
        SCOPED_TRACE(big ? "MM" : "II");
        // Row 0 is little-endian; overriding its byte order afterwards gives two captures that
        // differ in nothing else.
        sCaptureParameters p = Parameters(kVariants[0]);
        p.fBigEndian = big;
        p.fExposureDenominator = 250;
        p.fIso = 400;
        // No two digits are alike, so swapped bytes or halves would show in either byte order.
        // ImageUniqueID has 32 hex digits, and this 64-bit number fills the last 16 behind 16
        // zeros.
        p.fCaptureId = 0x0123456789ABCDEFull;
        sCaptureResult capture;
        ASSERT_EQ(MakeCapture(p, capture), 0);
        const std::string path = folder / "capture.kvw";
        ASSERT_EQ(WriteFileAtomically(path, capture.fBytes), 0);
        // -U makes exiftool list tags it does not know, without which the maker-note line would be
        // absent; -a keeps repeated tags, and -G1 with -s gives the bracketed group and the short
        // tag name that the expected lines begin with.
        const sCommandResult run = RunCommand("exiftool -a -G1 -U -s '" + path + "'");
        ASSERT_EQ(run.fStatus, 0) << run.fOutput;
        // The padding is exiftool's own column layout, so the spaces count. The test sets only the
        // exposure time, the ISO value and the capture ID; the f-number, the make and the
        // maker-note value are what the generator writes without being asked.
        for (const char* line : {"[ExifIFD]       ExposureTime                    : 1/250",
                                 "[ExifIFD]       ISO                             : 400",
                                 "[ExifIFD]       FNumber                         : 8.0",
                                 "[ExifIFD]       ImageUniqueID                   : 00000000000000000123456789ABCDEF",
                                 "[IFD0]          Make                            : Quellmarin",
                                 "[MakerUnknown]  Unknown_0x0011                  : 15"})
            EXPECT_NE(run.fOutput.find(line), std::string::npos) << line << "\n" << run.fOutput;
    }
}

TEST(CaptureReaders, TifffileReadsTheUncompressedRawSamples)
{
    // The script imports both modules, and the check asks the same /usr/bin/python3 that runs it
    // later, not whichever python3 comes first in the search path.
    if (!HasPython3Module("tifffile") || !HasPython3Module("numpy"))
        GTEST_SKIP() << "python3 tifffile is not installed";
    CScratchFolder folder;
    const std::string script = folder / "compare.py";
    {
        std::FILE* file = std::fopen(script.c_str(), "w");
        ASSERT_NE(file, nullptr);
        // The raw directory is IFD0's first sub-directory; its samples must equal the dump
        // (little-endian 16-bit, or bytes for 8-bit RGB) sample for sample.
        std::fputs("import sys, numpy, tifffile\n"
                   "path, dump, kind = sys.argv[1], sys.argv[2], sys.argv[3]\n"
                   "with tifffile.TiffFile(path) as t:\n"
                   "    raw = t.pages[0].pages[0]\n"
                   "    data = raw.asarray()\n"
                   "expected = numpy.fromfile(dump, dtype=numpy.uint8 if kind == '8' else '<u2')\n"
                   "print('shape', data.shape, 'subfiletype', raw.subfiletype)\n"
                   "print('SAME' if data.size == expected.size and (data.reshape(-1) == expected).all() else 'DIFFERENT')\n",
                   file);
        // Closing flushes the buffered text; the interpreter opens the script by name and could
        // otherwise find it empty or cut short.
        std::fclose(file);
    }
    for (const sVariant& v : kVariants) {
        if (IsLosslessCode(v.fEncoding))
            continue;
        SCOPED_TRACE(v.fName);
        sCaptureResult capture;
        ASSERT_EQ(MakeCapture(Parameters(v), capture), 0);
        const std::string path = folder / "capture.kvw", dump = folder / "samples.raw";
        ASSERT_EQ(WriteFileAtomically(path, capture.fBytes), 0);
        // The generator holds 8-bit samples in 16-bit words too. Each is narrowed to one byte
        // here, a sample of 200 becoming the single byte C8, because the script reads this dump as
        // uint8; two bytes a sample would double the expected count and fail the size comparison.
        if (v.fEncoding == 4) {
            std::vector<uint8_t> bytes(capture.fSamples.begin(), capture.fSamples.end());
            WriteBytes(dump, bytes.data(), bytes.size());
        } else {
            // The words go out in the host's order and are read as '<u2' for MM captures as well:
            // tifffile has already turned the file's byte order into plain values, so the dump is
            // not swapped to match it.
            WriteBytes(dump, capture.fSamples.data(), capture.fSamples.size() * 2);
        }
        const sCommandResult run = RunCommand("/usr/bin/python3 '" + script + "' '" + path + "' '" + dump + "' " +
                                              (v.fEncoding == 4 ? "8" : "16"));
        EXPECT_EQ(run.fStatus, 0) << run.fOutput;
        // The script exits with 0 whether or not the samples agree, so the printed word is the
        // verdict; "DIFFERENT" does not contain "SAME".
        EXPECT_NE(run.fOutput.find("SAME"), std::string::npos) << run.fOutput;
    }
}

TEST(CaptureReaders, LosslessStripsDecodeToTheSamples)
{
    for (const sVariant& v : kVariants) {
        if (!IsLosslessCode(v.fEncoding))
            continue;
        SCOPED_TRACE(v.fName);
        sCaptureResult capture;
        ASSERT_EQ(MakeCapture(Parameters(v), capture), 0);
        // The peek keeps a reference to the bytes, not a copy, so the capture has to outlive it.
        const CTiffPeek peek(capture.fBytes);
        const uint32_t raw = peek.RawDirectory();
        // Tags 273 and 279 are StripOffsets and StripByteCounts. The raw picture is expected in a
        // single strip, so both values stand in the entries themselves; with several strips fValue
        // would be the position of an array instead.
        const uint32_t offset = peek.Entry(raw, 273).fValue, count = peek.Entry(raw, 279).fValue;
        // Widening to 64 bits keeps the sum from wrapping, and the assertion stops the test before
        // the decoder is handed a range outside the buffer.
        ASSERT_LE(uint64_t(offset) + count, capture.fBytes.size());
        // A loose layout is held only to the check above, that its strip lies inside the file.
        if (v.fLayout == eTiffLayout::kAsWritten) {
            EXPECT_EQ(uint64_t(offset) + count, capture.fBytes.size()) << "the file ends at the raw samples";
        }
        std::vector<uint16_t> decoded(capture.fSamples.size());
        CLosslessJpegReader reader;
        reader.SetInput(capture.fBytes.data() + offset, count);
        reader.SetExpectedFrame(uint16_t(capture.fRawWidth), uint16_t(capture.fRawHeight), 16,
                                uint8_t(capture.fSamplesPerPixel));
        // The return value must equal the sample count with all the samples of a pixel counted, so
        // a decode that stops early fails here as well as in the comparison.
        EXPECT_EQ(reader.Decode(decoded.data(), 1, -1), int32_t(decoded.size()));
        EXPECT_EQ(decoded, capture.fSamples);
    }
}

// The header as the back stores it ends with its preview, in front of the calibration block:
// cut there (as a tethered capture's header is) or read as a storage image's fixed head of
// 512,000 bytes while the block alone is larger, it still gives its preview, named by its kind:
// the plain 8-bit preview as 16 with its tone table (a header that names none holds a fast
// preview), so that 16 x 12 pixels read as 16 x 12.
TEST(CaptureReaders, TheHeaderEndsWithItsPreviewInFrontOfTheCalibrationBlock)
{
    // fFormat 0 asks for the plain 8-bit preview, which has to read back as type 16, while 17
    // reads back as itself. fBytesPerPixel is three colours of one or two bytes, so the 16 x 12
    // preview takes 576 or 1152 bytes.
    struct sCase {
        const char* fName;
        int32_t fSensorType, fWidth, fHeight, fFormat;
        bool fBigEndian;
        const char* fCalibration;
        uint32_t fBytesPerPixel;
    };
    const sCase cases[] = {
        {"CMOS 960 x 640, full block", 15, 960, 640, 0, false, "full", 3},
        {"CCD MM, rows", 6, 96, 64, 0, true, "rows", 3},
        {"16-bit preview", 15, 96, 64, 17, false, "full", 6},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fName);
        sCaptureParameters p;
        p.fSensorType = c.fSensorType;
        p.fWidth = c.fWidth;
        p.fHeight = c.fHeight;
        p.fPreviewWidth = 16;
        p.fPreviewHeight = 12;
        p.fBackPreview.fFormat = c.fFormat;
        p.fBigEndian = c.fBigEndian;
        p.fCalibration = c.fCalibration;
        p.fEncoding = 1;
        sCaptureResult capture;
        ASSERT_EQ(MakeCapture(p, capture), 0);
        CCaptureHeader whole(capture.fBytes.data(), uint32_t(capture.fBytes.size()));
        ASSERT_TRUE(whole.ReadTiffHeader(false));
        // The start of the calibration block is the place to cut, so the preview and the extra
        // dark data must both end at or before it, which the checks below demand.
        const uint32_t block = whole.GetCorrectionDataOffset();
        ASSERT_GT(whole.GetCorrectionDataCount(), 0u);
        EXPECT_EQ(capture.fPreviewByteCount, 16u * 12u * c.fBytesPerPixel);
        EXPECT_LE(capture.fPreviewOffset + capture.fPreviewByteCount, block);
        EXPECT_LE(uint64_t(whole.GetExtraDarkDataOffset()) + whole.GetExtraDarkDataCount(), block);
        // A reader that takes only the first 512,000 bytes must get everything in front of the
        // block.
        EXPECT_LE(block, 512000u);
        // Only the large capture has a block longer than that fixed head, so the head is bound to
        // end inside it; the small captures are not held to this.
        if (c.fWidth == 960)
            EXPECT_GT(whole.GetCorrectionDataCount(), 512000u);

        // The bytes are the same and only the length is shorter, so the directory still names a
        // calibration block that now starts at the very end of the data. Reading the header must
        // succeed all the same.
        CCaptureHeader cut(capture.fBytes.data(), block);
        ASSERT_TRUE(cut.ReadTiffHeader(false));
        cut.LoadPreviewData();
        const CCaptureSettings& settings = cut.GetSettings();
        EXPECT_EQ(settings.fPreviewType, c.fFormat == 0 ? 16 : c.fFormat);
        EXPECT_EQ(settings.fPreviewWidth, 16);
        EXPECT_EQ(settings.fPreviewHeight, 12);
        ASSERT_NE(cut.GetPreviewData(), nullptr);
        // The reference is the position reported by the generator, not the one the header found,
        // so a wrongly read offset cannot confirm itself.
        EXPECT_EQ(std::memcmp(cut.GetPreviewData(), capture.fBytes.data() + capture.fPreviewOffset,
                              capture.fPreviewByteCount),
                  0);
        // The 8-bit preview's tone table, maker-note tag 28: 256 entries of red, green, blue.
        EXPECT_EQ(cut.GetExtraDarkDataCount(), c.fFormat == 0 ? 1536u : 0u);
        if (c.fFormat == 0)
            EXPECT_NE(cut.GetExtraDarkData(), nullptr);
    }
}

TEST(CaptureReaders, CutLosslessStreamStopsAfterItsRows)
{
    sCaptureParameters p = Parameters(kVariants[2]);
    // The stream is cut after ten rows, the number set in fDamageValue.
    p.fDamage = eCaptureDamage::kLosslessCutAfterRows;
    p.fDamageValue = 10;
    sCaptureResult capture;
    ASSERT_EQ(MakeCapture(p, capture), 0);
    const CTiffPeek peek(capture.fBytes);
    const uint32_t raw = peek.RawDirectory();
    const uint32_t offset = peek.Entry(raw, 273).fValue, count = peek.Entry(raw, 279).fValue;
    std::vector<uint16_t> decoded(capture.fSamples.size());
    CLosslessJpegReader reader;
    reader.SetInput(capture.fBytes.data() + offset, count);
    reader.SetExpectedFrame(uint16_t(capture.fRawWidth), uint16_t(capture.fRawHeight), 16, 1);
    // The result of the call is not checked: the test settles which samples come out, not how the
    // decoder reports the cut.
    reader.Decode(decoded.data(), 1, -1);
    // With one sample per pixel, ten rows are ten times the raw width; a width of 64 would give
    // 640 samples.
    const size_t kept = size_t(capture.fRawWidth) * 10;
    EXPECT_TRUE(std::equal(decoded.begin(), decoded.begin() + ptrdiff_t(kept), capture.fSamples.begin()));
    // As the first ten rows were just found equal, a difference can only lie behind them. The
    // buffer starts as zeros, so rows the decoder never reaches stay zero.
    EXPECT_NE(decoded, capture.fSamples) << "the rows after the cut cannot be decoded";
}

// The tool's GPS, XMP and IPTC options reach the capture in both byte orders: the raw document
// reads them back, and so does exiftool.
TEST(CaptureReaders, MetadataOptionsReadBackByTheDocumentAndExiftool)
{
    CInstalledStreamFactory factory;
    CScratchFolder folder;
    const std::string packet = folder / "packet.xmp";
    {
        // The escaped bytes are the UTF-8 byte order mark in the packet header. The creator is a
        // list of one and the subject a list of two, so both a lone value and a joined one are
        // read back.
        const std::string text =
            "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
            "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
            "<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n"
            "<dc:creator><rdf:Seq><rdf:li>Ana Byline</rdf:li></rdf:Seq></dc:creator>\n"
            "<dc:subject><rdf:Bag><rdf:li>harbour</rdf:li><rdf:li>night</rdf:li></rdf:Bag></dc:subject>\n"
            "</rdf:Description></rdf:RDF></x:xmpmeta>\n<?xpacket end=\"w\"?>";
        WriteBytes(packet, text.data(), text.size());
    }
    for (const char* order : {"II", "MM"}) {
        SCOPED_TRACE(order);
        const std::string path = folder / (std::string(order) + ".KVW");
        // Data set 80 is quoted for the space in its value, and 25 is given twice to show that a
        // repeated data set keeps both values.
        const sCommandResult run = RunCommand(
            std::string("'") + ZR_MAKECARD_TOOL + "' --capture '" + path + "' --size 64x48 --order " + order +
            " --gps-position -33.8568,151.2153,-10.5 --xmp '" + packet +
            "' --iptc '80=Ana Byline' --iptc 25=harbour --iptc 25=night");
        ASSERT_EQ(run.fStatus, 0) << run.fOutput;

        CRawImageFile document(CFileSpec(path.c_str()), false, 0);
        CGPSHelper* gps = document.GetGPSHelper();
        ASSERT_NE(gps, nullptr);
        // The sign turns into the reference letter and the rest is split: 0.8568 of a degree is
        // 51.408 minutes, and 0.408 of a minute is 24.48 seconds.
        EXPECT_EQ(gps->fLatitude.fReference, 'S');
        EXPECT_EQ(gps->fLatitude.fDegrees, 33);
        EXPECT_EQ(gps->fLatitude.fMinutes, 51);
        EXPECT_DOUBLE_EQ(gps->fLatitude.fSeconds, 24.48);
        // Likewise 0.2153 of a degree is 12.918 minutes, and 0.918 of a minute is 55.08 seconds; a
        // positive longitude is east.
        EXPECT_EQ(gps->fLongitude.fReference, 'E');
        EXPECT_EQ(gps->fLongitude.fDegrees, 151);
        EXPECT_EQ(gps->fLongitude.fMinutes, 12);
        EXPECT_DOUBLE_EQ(gps->fLongitude.fSeconds, 55.08);
        EXPECT_DOUBLE_EQ(gps->fAltitude, -10.5);
        ASSERT_TRUE(document.ReadXMPData());
        EXPECT_EQ(document.GetXMPData()->GetProperty(kXMPCreator), "Ana Byline");
        EXPECT_EQ(document.GetXMPData()->GetProperty(kXMPSubject), "harbour, night");
        document.ReadIPTC();
        const CIPTCHandler& iptc = document.GetIPTCHandler();
        // The second argument of GetTag picks the repetition, counted from 0 in the order of the
        // command line.
        EXPECT_EQ(iptc.GetTag(80, 0).GetValue(), "Ana Byline");
        EXPECT_EQ(iptc.GetTag(25, 0).GetValue(), "harbour");
        EXPECT_EQ(iptc.GetTag(25, 1).GetValue(), "night");

        // Going on with the loop instead of skipping the test lets the second byte order still
        // pass through the document checks.
        if (!HasProgram("exiftool"))
            continue;
        // -T prints the values on one line, separated by tabs, in the order asked for; -c turns
        // degrees, minutes and seconds back into decimal degrees with four places.
        const sCommandResult tags = RunCommand("exiftool -T -c '%.4f' -GPS:GPSLatitudeRef -GPS:GPSLatitude "
                                               "-GPS:GPSLongitudeRef -GPS:GPSLongitude -GPS:GPSAltitude -GPS:GPSAltitudeRef -IPTC:By-line -IPTC:Keywords "
                                               "-XMP-dc:Creator -XMP-dc:Subject '" + path + "'");
        ASSERT_EQ(tags.fStatus, 0) << tags.fOutput;
        // The whole output is compared, so an extra or missing value fails too. The signs show up
        // as words here: the altitude of -10.5 is 10.5 m with "Below Sea Level".
        EXPECT_EQ(tags.fOutput, "South\t33.8568\tEast\t151.2153\t10.5 m\tBelow Sea Level\tAna Byline\tharbour, night\t"
                                "Ana Byline\tharbour, night\n");
    }
}
