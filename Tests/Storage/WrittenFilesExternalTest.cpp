// Files of the directory writer read by libtiff (tiffinfo, tiffdump) and exiftool: the entries
// they see agree with ours, the pixels libtiff decodes are the ones we wrote, and neither tool
// reports more than the warnings listed for each layout.
#include "ExternalTools.h"
#include "WriterFixtures.h"
#include "UTiffTags.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <map>
#include <set>

namespace {
// The TIFF/EP tags for a colour filter mosaic: the size of the repeating cell block, then one byte
// for each cell. BuildDng sets both on the raw directory.
constexpr uint16_t kCFARepeatPatternDim = 33421;
constexpr uint16_t kCFAPattern = 33422;

// An image of TestSample values that a layout holds, found by its directory's offset.
struct sImage {
    // Handed to tiffinfo as the directory to start from, so it must be read once the directory has
    // its place in the file.
    uint32_t fOffset;
    uint32_t fWidth, fHeight, fSamples;
    int fBits;
    // Zero means the image is stored in strips; the pixel comparison chooses between whole rows
    // and tiles by fTileWidth.
    uint32_t fTileWidth = 0, fTileLength = 0;
};

// Holds its own copy of the file's bytes, because the stream a builder writes to is gone when the
// builder returns.
struct sLayout {
    std::vector<uint8_t> fBytes;
    std::vector<sImage> fImages;
};

// Rows [top, top + rows) of the TestSample image.
std::vector<uint8_t> Rows(uint32_t width, uint32_t top, uint32_t rows, uint32_t samples, int bits, bool bigEndian)
{
    // Samples depend on the absolute row, so the image is made from row 0 and the rows above `top`
    // are cut off. For width 7, 3 samples, 16 bits, top 2 and rows 2, a row is 42 bytes and the
    // last 84 of 168 remain.
    const std::vector<uint8_t> all = TestPixels(width, top + rows, samples, bits, bigEndian);
    const size_t rowBytes = size_t(width) * samples * (bits / 8);
    return std::vector<uint8_t>(all.begin() + std::ptrdiff_t(rowBytes * top), all.end());
}

// One tile of the TestSample image, zero outside the image.
std::vector<uint8_t> Tile(const sImage& image, uint32_t index, bool bigEndian)
{
    // Rounded up, so that a partly filled column of tiles counts. Width 40 with 16-pixel tiles
    // gives 55 / 16 = 3 across; tile 4 then starts at left 16 (4 % 3 = 1) and top 16 (4 / 3 = 1).
    const uint32_t across = (image.fWidth + image.fTileWidth - 1) / image.fTileWidth;
    const uint32_t left = index % across * image.fTileWidth, top = index / across * image.fTileLength;
    const uint32_t sampleBytes = uint32_t(image.fBits) / 8;
    // Edge tiles are stored at full size too: 16 x 16 x 3 = 768 bytes at 8 bits. The loop below
    // skips pixels beyond the image, which leaves this zero fill as their padding.
    std::vector<uint8_t> tile(size_t(image.fTileWidth) * image.fTileLength * image.fSamples * sampleBytes, 0);
    for (uint32_t y = 0; y < image.fTileLength; ++y)
        for (uint32_t x = 0; x < image.fTileWidth; ++x)
            for (uint32_t c = 0; c < image.fSamples && left + x < image.fWidth && top + y < image.fHeight; ++c) {
                const uint32_t v = TestSample(left + x, top + y, c, image.fBits);
                // The row stride is the tile's width, not the image's. In a 16-wide RGB tile at 8
                // bits, y 1, x 2, channel 1 lands at (16 + 2) * 3 + 1 = 55.
                uint8_t* at = &tile[((size_t(y) * image.fTileWidth + x) * image.fSamples + c) * sampleBytes];
                TiffValues::Encode(at, v, sampleBytes, bigEndian);
            }
    return tile;
}

// The constructor writes the directory itself, and the pixels follow with a plain stream write.
// That works only while the stream is left standing where the single strip begins, so nothing may
// move it between the two steps.
sLayout Rgb8(bool bigEndian)
{
    CMemoryFileStream stream(bigEndian);
    CImageFileDirectory image(&stream, 100, 100, eKindRGB8, 72, 2, 0, 0, 0);
    EXPECT_TRUE(image.IsWritten());
    EXPECT_TRUE(WriteBytes(&stream, TestPixels(100, 100, 3, 8, bigEndian)));
    return {stream.Bytes(), {{image.GetOffset(), 100, 100, 3, 8}}};
}

// A 16-bit image in three strips with a text, and a grey thumbnail chained after it.
sLayout StripsAndChain()
{
    CMemoryFileStream stream(true);
    CImageFileDirectory image(&stream, false, false);
    image.SetWidth(7);
    image.SetHeight(5);
    image.SetImageType(eKindRGB16, 0, 3);
    image.SetResolution(240);
    // Three strips of two rows for five rows: the last strip holds one row. The loops below use
    // min(2, 5 - 2 * i) for this, giving strips of 84, 84 and 42 bytes at 7 pixels of 6 bytes.
    image.SetStrips(3, 2);
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_NE(image.CreateStrip(std::min(2u, 5 - 2 * i) * 7 * 6, i), nullptr);
    image.SetStringTag(kImageDescription, "Three strips of sixteen-bit samples");
    CImageFileDirectory* thumbnail = image.AppendDirectory();
    thumbnail->SetNewSubfileType(1);
    thumbnail->SetWidth(3);
    thumbnail->SetHeight(2);
    thumbnail->SetImageType(eKindGray8, 0, 1);
    // Writes both directories of the chain. The pixels go in afterwards through WriteStripData,
    // which addresses a strip by index and a byte position within it.
    EXPECT_TRUE(image.WriteAll());
    for (uint32_t i = 0; i < 3; ++i) {
        const std::vector<uint8_t> rows = Rows(7, 2 * i, std::min(2u, 5 - 2 * i), 3, 16, true);
        EXPECT_TRUE(image.WriteStripData(i, 0, rows.data(), uint32_t(rows.size())));
    }
    // The thumbnail never calls CreateStrip; its 6 bytes go to strip 0, which must exist once the
    // tree is written.
    const std::vector<uint8_t> small = TestPixels(3, 2, 1, 8, true);
    EXPECT_TRUE(thumbnail->WriteStripData(0, 0, small.data(), uint32_t(small.size())));
    return {stream.Bytes(), {{image.GetOffset(), 7, 5, 3, 16}, {thumbnail->GetOffset(), 3, 2, 1, 8}}};
}

sLayout Tiles()
{
    CMemoryFileStream stream(false);
    // Height comes before width in this constructor: the image is 40 wide and 20 high, as the
    // sImage below states.
    CImageFileDirectory image(&stream, 20, 40, eKindRGB8, 300, 2, 0, 16, 16);
    EXPECT_TRUE(image.IsWritten());
    const sImage tiled{image.GetOffset(), 40, 20, 3, 8, 16, 16};
    // Three tiles across and two down. At 768 bytes a tile that makes 4608 bytes where the bare
    // image needs 40 * 20 * 3 = 2400, the two numbers in exiftool's expected oversize warning.
    EXPECT_EQ(image.GetTileCount(), 6u);
    for (uint32_t t = 0; t < image.GetTileCount(); ++t) {
        const std::vector<uint8_t> tile = Tile(tiled, t, false);
        EXPECT_TRUE(image.WriteStripData(t, 0, tile.data(), uint32_t(tile.size())));
    }
    return {stream.Bytes(), {tiled}};
}

// IFD0 with a preview and the camera's tags, the raw mosaic in a SubIFD, EXIF with a maker note
// that forms one block under MakerNoteSafety. Its large data first sit where the tag was set,
// then join the maker-note block; compaction closes the hole they leave.
struct sDngTree {
    // Must stay declared before fRoot, which keeps a pointer to it: members are built in this
    // order and destroyed in reverse. For the same reason the tree is passed by reference and not
    // copied.
    CMemoryFileStream fStream{false};
    CImageFileDirectory fRoot{&fStream, false, false};
};

// Fills the tree in memory first, then writes it with one WriteAll, and puts the preview and the
// mosaic into their strips last. Both tests start from this state, before compaction.
void BuildDng(sDngTree& dng)
{
    CImageFileDirectory& root = dng.fRoot;
    root.SetNewSubfileType(1);
    root.SetWidth(16);
    root.SetHeight(12);
    root.SetImageType(eKindRGB8, 0, 3);
    root.SetResolution(72);
    const uint8_t version[4] = {1, 4, 0, 0}, backward[4] = {1, 1, 0, 0};
    root.SetTag(kDNGVersion, 4, eTiffByte, version, false);
    root.SetTag(kDNGBackwardVersion, 4, eTiffByte, backward, false);
    root.SetStringTag(kMake, "Quellmarin");
    root.SetStringTag(kModel, "QM-Test");
    root.SetStringTag(kDNGUniqueCameraModel, "Quellmarin QM-Test");
    root.SetSimpleTag(kOrientation, 1, eTiffShort, 1);
    root.SetSimpleTag(kDNGMakerNoteSafety, 1, eTiffShort, 1);
    const double matrix[9] = {1.2, -0.3, -0.1, -0.4, 1.3, 0.1, 0.05, -0.2, 0.9};
    root.SetTag(kDNGColorMatrix1, 9, eTiffSRational, matrix, false);
    root.SetSimpleTag(kDNGCalibrationIlluminant1, 1, eTiffShort, 21);
    const double neutral[3] = {0.5, 1.0, 0.75};
    root.SetTag(kDNGAsShotNeutral, 3, eTiffRational, neutral, false);

    CImageFileDirectory* raw = root.AddSubIFD();
    raw->SetWidth(8);
    raw->SetHeight(6);
    // The photometric value is given explicitly here, while the other images pass 0; the read-back
    // test expects 32803 again.
    raw->SetImageType(eKindGray16, 32803, 1);
    const uint16_t repeat[2] = {2, 2};
    const uint8_t pattern[4] = {0, 1, 1, 2};
    raw->SetTag(kCFARepeatPatternDim, 2, eTiffShort, repeat, false);
    raw->SetTag(kCFAPattern, 4, eTiffByte, pattern, false);
    // The largest value a 16-bit sample can hold.
    raw->SetSimpleTag(kDNGWhiteLevel, 1, eTiffLong, 65535);

    CImageFileDirectory* exif = root.AddSubDirectory(kExifIFDOffset);
    const double exposure = 1.0 / 125, aperture = 5.6;
    exif->SetTag(kExposureTime, 1, eTiffRational, &exposure, false);
    exif->SetTag(kFNumber, 1, eTiffRational, &aperture, false);
    exif->SetSimpleTag(kISOSpeedRatings, 1, eTiffShort, 100);
    // Four characters packed into one integer with the first in the lowest byte: "0230" becomes
    // 0x30333230. In this little-endian file the bytes then stand in reading order.
    exif->SetSimpleTag(kExifVersion, 4, eTiffUndefined, '0' | '2' << 8 | '3' << 16 | '0' << 24);
    exif->SetStringTag(kDateTimeOriginal, "2024:05:06 07:08:09");

    CImageFileDirectory* note = exif->AddSubDirectory(kMakerNote);
    note->SetStringTag(kSerialNumberMaker, "QM-1234-5678");
    note->SetSimpleTag(kCompressionMaker, 1, eTiffShort, 1);
    // Far more than the four bytes an entry can hold, so the data must lie outside the entry. The
    // place they leave when the block is formed is the 5000 bytes that the compaction test expects
    // back.
    const std::vector<uint8_t> calibration(5000, 0xA5);
    note->SetTag(kColorMatrixMaker, uint32_t(calibration.size()), eTiffUndefined, calibration.data(), false);

    EXPECT_TRUE(root.WriteAll());
    const std::vector<uint8_t> preview = TestPixels(16, 12, 3, 8, false);
    // The byte order of both pixel buffers must match fStream, which is little-endian. They take
    // 16 * 12 * 3 = 576 and 8 * 6 * 2 = 96 bytes.
    const std::vector<uint8_t> mosaic = TestPixels(8, 6, 1, 16, false);
    EXPECT_TRUE(root.WriteStripData(0, 0, preview.data(), uint32_t(preview.size())));
    EXPECT_TRUE(raw->WriteStripData(0, 0, mosaic.data(), uint32_t(mosaic.size())));
}

// The maker note as one block: its count covers its entries and then each tag's data, in tag order.
void ExpectMakerNoteBlock(CImageFileDirectory& exif)
{
    CImageFileDirectory* note = exif.GetSubDirectory(kMakerNote);
    ASSERT_NE(note, nullptr);
    // The first byte after the directory: 2 bytes of entry count, 12 for each entry and 4 for the
    // next-directory offset. Three entries would take 42 bytes.
    uint32_t at = note->GetOffset() + note->GetTagCount() * 12 + 6;
    for (uint32_t i = 0; i < note->GetTagCount(); ++i) {
        const CTag* tag = note->GetTagAtIndex(i);
        if (!tag->HasExternalData())
            continue;
        // Data must follow the previous tag's data directly; even a single padding byte fails
        // here. Values held inside their entry were skipped above and take no room.
        EXPECT_EQ(tag->GetValueField(), at) << "tag " << tag->GetTagNumber();
        at += uint32_t(tag->GetDataSize());
    }
    // The count in the parent's entry is the block's length in bytes, from the start of the
    // directory to the end of the last tag's data, so a copy of that many bytes takes the whole
    // note along.
    EXPECT_EQ(exif.FindTag(kMakerNote)->GetCount(), at - note->GetOffset());
}

// The bytes libtiff decodes for the directory at `offset`, strip after strip or tile after tile.
std::vector<uint8_t> LibtiffPixels(const std::string& path, uint32_t offset)
{
    // With -o tiffinfo starts at the directory at that file offset, which also reaches a SubIFD
    // outside the main chain; -d prints the decoded data as hex text, which is parsed back below.
    const sCommandResult info = RunCommand("tiffinfo -D -d -o " + std::to_string(offset) + " " + path);
    EXPECT_EQ(info.fStatus, 0) << info.fOutput;
    std::vector<uint8_t> bytes;
    std::istringstream in(info.fOutput);
    bool data = false;
    int directories = 0;
    const auto isHexLine = [](const std::string& line) {
        // A data line is a run of " xx" groups, so its length is a multiple of three: " 0a 1b" has
        // six characters. An empty line would pass that test and the loop, hence its own check.
        if (line.empty() || line.size() % 3 != 0)
            return false;
        for (size_t i = 0; i < line.size(); i += 3)
            if (line[i] != ' ' || !std::isxdigit(uint8_t(line[i + 1])) || !std::isxdigit(uint8_t(line[i + 2])))
                return false;
        return true;
    };
    for (std::string line; std::getline(in, line);) {
        // tiffinfo goes on to the directories chained after the chosen one. Stopping at the second
        // heading keeps the thumbnail's bytes out of the main image's.
        if (line.rfind("TIFF Directory", 0) == 0 && ++directories > 1)
            break;   // the chain after it
        // Hex lines count only after the first strip or tile heading, so nothing in the directory
        // listing can be taken for pixels.
        if (line.rfind("Strip ", 0) == 0 || line.rfind("Tile ", 0) == 0)
            data = true;
        else if (data && isHexLine(line))
            for (size_t i = 1; i + 1 < line.size(); i += 3)
                bytes.push_back(uint8_t(std::stoul(line.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// Everything libtiff said on standard error: its warnings and errors.
std::set<std::string> LibtiffMessages(const std::string& output)
{
    // A set, so a message repeated for several directories counts once, and the order does not
    // matter.
    std::set<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        lines.insert(line);
    return lines;
}

// exiftool's report of several files, by file: each follows a "======== path" line.
std::map<std::string, std::string> ExiftoolOutputsByFile(const std::string& output)
{
    std::map<std::string, std::string> outputs;
    std::istringstream in(output);
    // Points into the map across later insertions, which is sound because std::map does not move
    // its elements. Lines before the first file heading are dropped while it is null.
    std::string* current = nullptr;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("======== ", 0) == 0)
            current = &outputs[line.substr(9)];
        else if (current)
            *current += line + "\n";
    }
    return outputs;
}

// The texts of exiftool's "Warning : ..." lines.
std::set<std::string> ExiftoolWarnings(const std::string& output)
{
    // The text starts after the first ": ", past the padded label, so colons within the warning
    // itself are kept. Repeated warnings of one file merge into one.
    std::set<std::string> texts;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Warning ", 0) == 0 && line.find(": ") != std::string::npos)
            texts.insert(line.substr(line.find(": ") + 2));
    return texts;
}
}   // namespace

// Builds the layouts, validates their files in one exiftool run, then compares for each layout the
// warnings, the entries of its directories and the decoded pixels.
TEST(WrittenFiles, IndependentReadersAgree)
{
    const CScratchFolder folder;
    sDngTree dng;
    // Built before the table, whose last builder captures `dng` and `raw` by reference and reads
    // them when it is called.
    BuildDng(dng);
    CImageFileDirectory* raw = dng.fRoot.GetSubIFD(0);
    // Every image directory carries the private preview-flags tag, which neither tool knows;
    // exiftool also wants strips in a tiled image and judges full edge tiles oversized.
    const std::string unknownTag = "TIFFReadDirectory: Warning, Unknown field with tag 50460 (0xc51c) encountered.";
    // The warning sets are compared for equality, so an expected warning that no longer appears
    // fails the test just as a new one does.
    const struct {
        const char* fName;
        std::function<sLayout()> fBuild;
        std::set<std::string> fLibtiffWarnings;
        std::set<std::string> fExiftoolWarnings;
        const char* fExtension = ".tif";
    } layouts[] = {
        {"rgb8-ii", [] { return Rgb8(false); }, {unknownTag}, {"[minor] Unknown IFD0 tag 0xc51c"}},
        {"rgb8-mm", [] { return Rgb8(true); }, {unknownTag}, {"[minor] Unknown IFD0 tag 0xc51c"}},
        {"strips-and-chain", StripsAndChain, {unknownTag}, {"[minor] Unknown IFD0 tag 0xc51c", "[minor] Unknown IFD1 tag 0xc51c"}},
        {"tiles", Tiles, {unknownTag},
         {"[minor] Unknown IFD0 tag 0xc51c", "[minor] Oversized IFD0 TileByteCounts (4608 bytes, but expected 2400)",
          "Missing required TIFF IFD0 tag 0x0111 StripOffsets", "Missing required TIFF IFD0 tag 0x0116 RowsPerStrip",
          "Missing required TIFF IFD0 tag 0x0117 StripByteCounts"}},
        {"dng",
         [&] {
             // Taken without compaction, so the external tools also see a file with the hole that
             // the maker note's data left.
             return sLayout{dng.fStream.Bytes(),
                            {{dng.fRoot.GetOffset(), 16, 12, 3, 8}, {raw->GetOffset(), 8, 6, 1, 16}}};
         },
         {unknownTag}, {"[minor] Unknown IFD0 tag 0xc51c", "[minor] Unknown SubIFD tag 0xc51c"}, ".dng"},
    };
    // Every file first, so that one run of exiftool validates them all.
    std::vector<sLayout> written;
    // -a keeps duplicate tags, so several warnings for one file are all listed. exiftool prints
    // its "========" headings only when given more than one file, and the split by file depends on
    // them.
    std::string validate = "exiftool -validate -warning -a";
    for (const auto& layout : layouts) {
        // Kept in the order of `layouts`, since the loop below uses one index for both.
        written.push_back(layout.fBuild());
        const std::string path = folder.File(std::string(layout.fName) + layout.fExtension);
        WriteFile(path, written.back().fBytes);
        validate += " " + path;
    }
    const sCommandResult exiftool = RunCommand(validate);
    EXPECT_EQ(exiftool.fStatus, 0) << exiftool.fOutput;
    const std::map<std::string, std::string> exiftoolOutputs = ExiftoolOutputsByFile(exiftool.fOutput);

    for (size_t i = 0; i < std::size(layouts); ++i) {
        const auto& layout = layouts[i];
        SCOPED_TRACE(layout.fName);
        const std::string path = folder.File(std::string(layout.fName) + layout.fExtension);

        // libtiff complains on standard error; the listing itself is not needed.
        const sCommandResult info = RunCommand("{ tiffinfo -D " + path + " >/dev/null; }");
        // -D makes tiffinfo read and decode the image data as well, so damage in the strips or
        // tiles can surface here and not just faults in the directories.
        EXPECT_EQ(info.fStatus, 0) << info.fOutput;
        EXPECT_EQ(LibtiffMessages(info.fOutput), layout.fLibtiffWarnings) << info.fOutput;

        // The key is the path as exiftool echoes it, so it must be spelled exactly as on the
        // command line.
        const auto output = exiftoolOutputs.find(path);
        ASSERT_NE(output, exiftoolOutputs.end()) << exiftool.fOutput;
        EXPECT_EQ(ExiftoolWarnings(output->second), layout.fExiftoolWarnings) << output->second;

        sReread again = Reread(written[i].fBytes);
        ASSERT_TRUE(again.fTree->IsValid());
        // The walk covers chained directories, SubIFDs, EXIF and the maker note, so their entries
        // are compared too.
        for (CImageFileDirectory* directory : AllDirectories(again.fTree.get())) {
            SCOPED_TRACE(CImageFileDirectory::GetPathName(directory));
            ExpectSameEntries(*directory, path);
        }

        for (const sImage& image : written[i].fImages) {
            SCOPED_TRACE(testing::Message() << "image at " << image.fOffset);
            std::vector<uint8_t> expected;
            if (image.fTileWidth == 0) {
                // Little-endian even for the files written big-endian: libtiff turns 16-bit
                // samples into the host's byte order when decoding, so this comparison assumes a
                // little-endian host. Strips need no special care, as one after another they are
                // simply the image's rows.
                expected = TestPixels(image.fWidth, image.fHeight, image.fSamples, image.fBits, false);
            } else {
                const uint32_t tiles = ((image.fWidth + image.fTileWidth - 1) / image.fTileWidth) *
                                       ((image.fHeight + image.fTileLength - 1) / image.fTileLength);
                // Whole tiles in index order, zero padding included, because tiffinfo prints full
                // tiles: six of 768 bytes for the tiled layout.
                for (uint32_t t = 0; t < tiles; ++t) {
                    const std::vector<uint8_t> tile = Tile(image, t, false);
                    expected.insert(expected.end(), tile.begin(), tile.end());
                }
            }
            EXPECT_EQ(LibtiffPixels(path, image.fOffset), expected);
        }
    }
}

// The DNG tree's structure as written and as read again: the single SubIFD's offset in its
// entry, the maker note one block, and the same offsets as tiffdump finds; compaction closes the
// hole the maker note's data left and keeps the block whole.
TEST(WrittenFiles, DngTreeReadsBackAndCompacts)
{
    sDngTree dng;
    BuildDng(dng);
    CImageFileDirectory& root = dng.fRoot;
    CImageFileDirectory* exif = root.GetSubDirectory(kExifIFDOffset);
    ASSERT_NE(exif, nullptr);
    ExpectMakerNoteBlock(*exif);
    // A single LONG fits into the entry, so the value field is the SubIFD's offset itself. With
    // two or more it would point to an array of offsets, and the next check would not hold.
    EXPECT_EQ(root.FindTag(kTESubIFD)->GetCount(), 1u);
    EXPECT_EQ(root.FindTag(kTESubIFD)->GetValueField(), root.GetSubIFD(0)->GetOffset());

    const uint32_t before = uint32_t(dng.fStream.Bytes().size());
    const uint32_t end = root.Compact();
    // Zero would mean that compaction gave no file end; it would also slip through the upper bound
    // below.
    EXPECT_GT(end, 0u);
    // At least the 5000 bytes of the calibration data's first place must be gone.
    EXPECT_LE(end, before - 5000);
    EXPECT_EQ(dng.fStream.Bytes().size(), end);
    // The same in-memory directory is used as before: compaction has to update the offsets of the
    // live tree, not just the bytes in the stream.
    ExpectMakerNoteBlock(*exif);

    sReread again = Reread(dng.fStream.Bytes());
    CImageFileDirectory& tree = *again.fTree;
    ASSERT_TRUE(tree.IsValid());
    CImageFileDirectory* raw = tree.GetSubIFD(0);
    ASSERT_NE(raw, nullptr);
    EXPECT_TRUE(raw->IsValid());
    EXPECT_EQ(raw->GetPhotometric(), 32803u);
    EXPECT_EQ(tree.FindTag(kTESubIFD)->GetValueField(), raw->GetOffset());
    CImageFileDirectory* readExif = tree.GetSubDirectory(kExifIFDOffset);
    ASSERT_NE(readExif, nullptr);
    ExpectMakerNoteBlock(*readExif);
    CImageFileDirectory* note = readExif->GetSubDirectory(kMakerNote);
    // A sub-directory's kind is the number of the tag that leads to it.
    EXPECT_EQ(note->GetKind(), kMakerNote);
    EXPECT_EQ(note->GetStringTag(kSerialNumberMaker), "QM-1234-5678");
    uint64_t size = 0;
    // Gives the file's stream standing at the tag's data, with the length in `size`. The read must
    // follow before another call moves the stream.
    CStream* data = note->GetTagStream(kColorMatrixMaker, &size);
    ASSERT_NE(data, nullptr);
    std::vector<uint8_t> calibration(size);
    data->ReadBytes(calibration.data(), int32_t(size));
    EXPECT_EQ(calibration, std::vector<uint8_t>(5000, 0xA5));
    // The live tree and the one read from the file must agree on where the preview went.
    EXPECT_EQ(tree.GetStripOffset(0), root.GetStripOffset(0));
    ExpectTestImage(tree, 3, 8);

    // tiffdump walks the same chain and finds every directory where we put it.
    const CScratchFolder folder;
    const std::string path = folder.File("compacted.tif");
    WriteFile(path, dng.fStream.Bytes());
    const sCommandResult dump = RunCommand("tiffdump " + path);
    // The space after the number matters: without it, offset 8 would also match a directory at 80.
    EXPECT_NE(dump.fOutput.find("Directory 0: offset " + std::to_string(tree.GetOffset()) + " "), std::string::npos)
        << dump.fOutput;
    for (CImageFileDirectory* directory : {&tree, raw, readExif, note}) {
        SCOPED_TRACE(CImageFileDirectory::GetPathName(directory));
        ExpectSameEntries(*directory, path);
    }
}
