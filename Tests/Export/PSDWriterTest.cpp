// The layered document writer over TIFF images built in the test: the bytes it writes, read
// back by an independent parser of the format and by psd-tools and ImageMagick; the TIFF files
// it refuses; its limits, cancels and failed writes.
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "MemoryFileStream.h"
#include "PSDTestSupport.h"
#include "UPSDWriter.h"
#include "UProgress.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

namespace {

class PSDWriter : public testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/zr-psd-XXXXXX";
        fFolder = mkdtemp(pattern) ? pattern : "";
        ASSERT_FALSE(fFolder.empty());
    }
    void TearDown() override { std::filesystem::remove_all(fFolder); }

    // Adds each image's TIFF in turn; the results.
    static std::vector<int16_t> AddAll(CPSDWriter& writer, const std::vector<sTestTiff>& images,
                                       std::vector<std::unique_ptr<CMemoryFileStream>>& streams,
                                       CProgress* progress = nullptr)
    {
        std::vector<int16_t> results;
        for (const sTestTiff& image : images) {
            streams.push_back(std::make_unique<CMemoryFileStream>(true, image.Build()));
            results.push_back(writer.AddImage(streams.back().get(), progress));
        }
        return results;
    }
    std::string Save(const std::string& name, const std::vector<uint8_t>& bytes) const
    {
        const std::string path = fFolder + "/" + name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return path;
    }
    static std::vector<CFileSpec> Sources(const std::vector<std::string>& names)
    {
        std::vector<CFileSpec> sources;
        for (const std::string& name : names)
            sources.emplace_back(("/captures/" + name).c_str());
        return sources;
    }

    CInstalledDebugManager<> fDebug;
    std::string fFolder;
};

// A progress object that reports a cancel once it has been asked `fAfter` times.
class CCancellingProgress : public CProgress {
public:
    explicit CCancellingProgress(int32_t after) : fAfter(after) { SetSubRange(0, 1); }
    bool IsCancelled() override { return ++fAsked > fAfter; }
    int32_t fAfter, fAsked = 0;
};

// A stream whose positions start just below 4 GiB, as the end of a very large file would.
class CFarStream : public CMemoryFileStream {
public:
    CFarStream() : CMemoryFileStream(true) {}
    uint32_t GetPosition() override { return CMemoryFileStream::GetPosition() + kOffset; }
    void SetPosition(uint32_t position) override { CMemoryFileStream::SetPosition(position - kOffset); }
    static constexpr uint32_t kOffset = 0xFFFFFF00u;   // 255 bytes from the limit
};

}   // namespace

// Every field of the document checked by the independent parser: the header, the resources (an
// XMP text of 4 bytes writes none, one of 5 a resource of size 6; odd EXIF data counts its pad),
// lengths equal to the bytes that follow them, layer records with their channels (a
// transparency channel from the second layer on) and names padded to 4, each layer's samples
// and the first image again as the composite. Also for CMYK (inverted samples) and for a
// little-endian TIFF, read in its own byte order.
TEST_F(PSDWriter, AnIndependentParserReadsEveryField)
{
    const auto image = [](uint32_t w, uint32_t h, uint16_t samples, uint16_t bits, uint16_t photometric,
                          uint32_t seed, bool bigEndian = true, uint32_t strips = 1) {
        sTestTiff t;
        t.fWidth = w, t.fHeight = h, t.fSamples = samples, t.fBits = bits, t.fPhotometric = photometric;
        t.fSeed = seed, t.fBigEndian = bigEndian, t.fStrips = strips;
        return t;
    };
    const struct {
        const char* fWhat;
        std::vector<sTestTiff> fImages;
        std::vector<std::string> fNames;
        std::string fXMP;
        std::vector<uint8_t> fExif;
        uint16_t fMode;
    } cases[] = {
        {"16-bit RGB 3 x 2, three layers",
         {image(3, 2, 3, 16, 2, 1), image(3, 2, 3, 16, 2, 2, true, 2), image(3, 2, 3, 16, 2, 3)},
         {"abc", "abcd", "capture_0001.vxf"}, "<x/>", {1, 2, 3}, 3},
        {"8-bit grey 3 x 3, three layers of odd length", {image(3, 3, 1, 8, 1, 4), image(3, 3, 1, 8, 1, 5),
                                                           image(3, 3, 1, 8, 1, 6, false, 3)},
         {"a", "ab", "abc"}, "<x:x/>", {}, 1},
        {"8-bit CMYK, one image", {image(2, 2, 4, 8, 5, 7)}, {"c.tif"}, "", {9, 8}, 4},
        {"16-bit RGB little-endian, one image in three strips", {image(5, 3, 3, 16, 2, 8, false, 3)}, {"le.tif"},
         "<xmp>", {}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        CMemoryFileStream output(true);
        CPSDWriter writer(&output, nullptr, Sources(c.fNames));
        writer.SetXMPBlock(c.fXMP);
        writer.SetEXIFBlock(c.fExif.data(), int32_t(c.fExif.size()));
        std::vector<std::unique_ptr<CMemoryFileStream>> streams;
        EXPECT_EQ(AddAll(writer, c.fImages, streams), std::vector<int16_t>(c.fImages.size(), 0));
        const sTestTiff& first = c.fImages[0];
        EXPECT_EQ(writer.GetWidth(), first.fWidth);
        EXPECT_EQ(writer.GetColorMode(), c.fMode);

        const sPsdRead read = ReadPsd(Save("doc.psd", output.Bytes()));
        ASSERT_TRUE(read.fError.empty()) << read.fError;
        EXPECT_EQ(read.One("header"),
                  (std::vector<std::string>{"header", "1", std::to_string(first.fSamples), std::to_string(first.fHeight),
                                            std::to_string(first.fWidth), std::to_string(first.fBits),
                                            std::to_string(c.fMode)}));
        // Resources: 300 pixels per inch, shown in centimetres; the XMP from 5 bytes on.
        const auto resources = read.All("resource");
        ASSERT_GE(resources.size(), 1u);
        EXPECT_EQ(resources[0], (std::vector<std::string>{"resource", "1005", "ResolutionInfo", "16",
                                                          "012c0000000100020" "12c000000010002"}));
        size_t next = 1;
        if (c.fXMP.size() >= 5) {
            ASSERT_GT(resources.size(), next);
            const std::vector<uint8_t> xmp(c.fXMP.begin(), c.fXMP.end());
            EXPECT_EQ(resources[next++], (std::vector<std::string>{"resource", "1060", "XMP",
                                                                   std::to_string(xmp.size() + (xmp.size() & 1)),
                                                                   Hex(xmp) + (xmp.size() & 1 ? "00" : "")}));
        }
        if (!c.fExif.empty()) {
            ASSERT_GT(resources.size(), next);
            EXPECT_EQ(resources[next++][3], std::to_string(c.fExif.size() + (c.fExif.size() & 1)));
        }
        EXPECT_EQ(resources.size(), next);
        EXPECT_EQ(read.One("resources_exact"), (std::vector<std::string>{"resources_exact", "1"}));
        EXPECT_EQ(read.One("layers_exact"), (std::vector<std::string>{"layers_exact", "1"}));

        const uint32_t plane = first.fWidth * first.fHeight * first.fBits / 8;
        const auto layers = read.All("layer");
        if (c.fImages.size() > 1) {
            ASSERT_EQ(layers.size(), c.fImages.size());
            EXPECT_EQ(read.One("layerinfo_exact"), (std::vector<std::string>{"layerinfo_exact", "1"}));
            for (size_t i = 0; i < layers.size(); ++i) {
                SCOPED_TRACE(i);
                std::string channels = i > 0 ? "-1:" + std::to_string(plane + 2) : "";
                for (uint32_t s = 0; s < first.fSamples; ++s)
                    channels += (channels.empty() ? "" : ",") + std::to_string(s) + ":" + std::to_string(plane + 2);
                const size_t nameBytes = (1 + c.fNames[i].size() + 3) / 4 * 4;
                EXPECT_EQ(layers[i], (std::vector<std::string>{"layer", std::to_string(i), "0", "0",
                                                               std::to_string(first.fHeight), std::to_string(first.fWidth),
                                                               "8BIMnorm", "255", "40",
                                                               [] { std::string r; for (int k = 0; k < 10; ++k) r += "0000ffff"; return r; }(),
                                                               c.fNames[i], std::to_string(nameBytes), channels}));
            }
            const auto data = read.All("channel");
            size_t d = 0;
            for (size_t i = 0; i < c.fImages.size(); ++i) {
                if (i > 0) {
                    ASSERT_LT(d, data.size());
                    EXPECT_EQ(data[d++], (std::vector<std::string>{"channel", std::to_string(i), "-1", "0",
                                                                   std::string(plane * 2, 'f')}));
                }
                for (uint32_t s = 0; s < first.fSamples; ++s) {
                    ASSERT_LT(d, data.size());
                    EXPECT_EQ(data[d++], (std::vector<std::string>{"channel", std::to_string(i), std::to_string(s), "0",
                                                                   Hex(c.fImages[i].Plane(s))}));
                }
            }
            EXPECT_EQ(d, data.size());
        } else {
            EXPECT_TRUE(layers.empty());
        }
        std::vector<std::string> composite = {"composite", "0", "1"};
        for (uint32_t s = 0; s < first.fSamples; ++s)
            composite.push_back(Hex(first.Plane(s)));
        EXPECT_EQ(read.One("composite"), composite);
    }
}

// The names fill 4 bytes for up to 3 characters and 8 for 4 to 7, and the document's size is
// the one the writer reckons before it writes anything.
TEST_F(PSDWriter, NamesAndSizeAreWhatTheWriterReckons)
{
    for (const int32_t layers : {1, 3}) {
        SCOPED_TRACE(layers);
        CMemoryFileStream output(true);
        CPSDWriter writer(&output, nullptr, layers);
        writer.SetLayerName("abc", 0);
        writer.SetLayerName("abcd", 1);
        writer.SetLayerName("a name longer than thirty-one bytes", 2);
        sTestTiff tiff;
        tiff.fWidth = 5, tiff.fHeight = 3, tiff.fBits = 8;
        std::vector<std::unique_ptr<CMemoryFileStream>> streams;
        EXPECT_EQ(AddAll(writer, std::vector<sTestTiff>(size_t(layers), tiff), streams),
                  std::vector<int16_t>(size_t(layers), 0));
        const uint64_t names = layers > 1 ? 4 + 8 + 32 : 0;
        // ResolutionInfo alone: 4 + 2 + 16 + 4 + 16 bytes.
        EXPECT_EQ(CPSDWriter::DocumentBytes(5, 3, 1, 3, layers, 42, names), output.GetSize());
        if (layers > 1) {
            const auto read = ReadPsd(Save("names.psd", output.Bytes())).All("layer");
            ASSERT_EQ(read.size(), 3u);
            EXPECT_EQ(read[2][10], "a_name_longer_than_thirty-one_b");
        }
    }
    // 25 layers of a 100-megapixel 16-bit RGB capture pass the 32-bit lengths of the format.
    EXPECT_GT(CPSDWriter::DocumentBytes(11608, 8708, 2, 3, 25, 60000, 25 * 20), uint64_t(UINT32_MAX));
    EXPECT_LT(CPSDWriter::DocumentBytes(11608, 8708, 1, 3, 1, 60000, 0), uint64_t(UINT32_MAX));
}

// TIFF files the reader does not take are refused with -1 and nothing is written; a second
// image of another size or number of channels with -2, and nothing is written for it.
TEST_F(PSDWriter, RefusesTiffsItCannotCopy)
{
    const auto with = [](auto change) {
        sTestTiff t;
        t.fStrips = 2;
        change(t);
        return t;
    };
    const struct {
        const char* fWhat;
        sTestTiff fTiff;
    } refused[] = {
        {"LZW compression", with([](sTestTiff& t) { t.fCompression = 5; })},
        {"PhotometricInterpretation 0", with([](sTestTiff& t) { t.fPhotometric = 0; })},
        {"strips with a gap", with([](sTestTiff& t) { t.fGap = true; })},
        {"strips stored last first", with([](sTestTiff& t) { t.fDecreasing = true; })},
        {"no ImageWidth", with([](sTestTiff& t) { t.fWithout = 256; })},
        {"no BitsPerSample", with([](sTestTiff& t) { t.fWithout = 258; })},
        {"no Compression", with([](sTestTiff& t) { t.fWithout = 259; })},
        {"no StripByteCounts", with([](sTestTiff& t) { t.fWithout = 279; })},
        {"cut inside its directory", with([](sTestTiff& t) { t.fKeep = 40; })},
        {"cut inside its pixels", with([](sTestTiff& t) { t.fKeep = t.Build().size() - 1; })},
        {"12 bits per sample", with([](sTestTiff& t) { t.fBits = 12; })},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.fWhat);
        CMemoryFileStream output(true);
        CPSDWriter writer(&output, nullptr, Sources({"a.vxf", "b.vxf"}));
        std::vector<std::unique_ptr<CMemoryFileStream>> streams;
        EXPECT_EQ(AddAll(writer, {c.fTiff}, streams), std::vector<int16_t>{-1});
        EXPECT_EQ(output.GetSize(), 0u);
        EXPECT_EQ(writer.GetWidth(), 0u);
    }
    const struct {
        const char* fWhat;
        sTestTiff fTiff;
    } different[] = {
        {"one pixel narrower", with([](sTestTiff& t) { t.fWidth = 2; })},
        {"8 bits", with([](sTestTiff& t) { t.fBits = 8; })},
        {"grey", with([](sTestTiff& t) { t.fSamples = 1, t.fPhotometric = 1; })},
    };
    for (const auto& c : different) {
        SCOPED_TRACE(c.fWhat);
        CMemoryFileStream output(true);
        CPSDWriter writer(&output, nullptr, Sources({"a.vxf", "b.vxf", "c.vxf"}));
        std::vector<std::unique_ptr<CMemoryFileStream>> streams;
        ASSERT_EQ(AddAll(writer, {sTestTiff()}, streams), std::vector<int16_t>{0});
        const uint32_t size = output.GetSize();
        EXPECT_EQ(AddAll(writer, {c.fTiff}, streams), std::vector<int16_t>{-2});
        EXPECT_EQ(output.GetSize(), size);
        EXPECT_EQ(AddAll(writer, {sTestTiff(), sTestTiff()}, streams), (std::vector<int16_t>{0, 0}));
    }
}

// A strip table is sized by its count only once its values are known to lie in the file: a count
// of 2^29 with a type of no known size once took 4 GiB for two tables before the values were read.
TEST_F(PSDWriter, StripTablesAreBoundByTheFile)
{
    // Entries in sTestTiff's order: StripOffsets is the sixth, StripByteCounts the ninth.
    const auto patched = [](uint16_t offsetsType, uint32_t count, uint32_t valueAt) {
        std::vector<uint8_t> bytes = sTestTiff().Build();
        const auto put = [&](size_t at, uint32_t value, int width) {
            for (int i = 0; i < width; ++i)
                bytes[at + size_t(i)] = uint8_t(value >> (8 * (width - 1 - i)));
        };
        for (const size_t entry : {size_t(10 + 5 * 12), size_t(10 + 8 * 12)}) {
            put(entry + 4, count, 4);
            put(entry + 8, valueAt, 4);
        }
        put(10 + 5 * 12 + 2, offsetsType, 2);
        return bytes;
    };
    const struct {
        const char* fWhat;
        std::vector<uint8_t> fBytes;
    } cases[] = {
        {"a type of no known size", patched(9, 0x20000000, 8)},
        {"values past the end", patched(4, 8, 0xFFFFFF00)},
        {"values running out of the file", patched(4, 30, 100)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        TakeLogEntries();
        CMemoryFileStream input(true, c.fBytes);
        std::unique_ptr<sTiffImageInfo> image;
        EXPECT_EQ(CSimpleTiffReader::OpenTiff(&input, image), -1);
        EXPECT_FALSE(image);
        EXPECT_TRUE(LogHas(TakeLogEntries(), "refused: more strips than the file holds"));
    }
}

// At most 25 images: a job of 26 sources writes 25 layer records, a complete document of the
// first 25, and refuses the 26th with -5 and a log line naming the limit.
TEST_F(PSDWriter, TheTwentySixthImageIsRefused)
{
    std::vector<std::string> names;
    std::vector<sTestTiff> images(26);
    for (int32_t i = 0; i < 26; ++i) {
        names.push_back("s" + std::to_string(i) + ".vxf");
        images[size_t(i)].fSeed = uint32_t(i);
        images[size_t(i)].fBits = 8;
    }
    CMemoryFileStream output(true);
    CPSDWriter writer(&output, nullptr, Sources(names));
    EXPECT_EQ(writer.GetLayerCount(), 25);
    std::vector<std::unique_ptr<CMemoryFileStream>> streams;
    TakeLogEntries();
    std::vector<int16_t> expected(25, 0);
    expected.push_back(-5);
    EXPECT_EQ(AddAll(writer, images, streams), expected);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "at most 25 layers"));
    const sPsdRead read = ReadPsd(Save("many.psd", output.Bytes()));
    EXPECT_EQ(read.All("layer").size(), 25u);
    EXPECT_EQ(read.One("layers_exact"), (std::vector<std::string>{"layers_exact", "1"}));
    const std::vector<std::string> composite = read.One("composite");
    ASSERT_GE(composite.size(), 3u);
    EXPECT_EQ(composite[2], "1");
}

// A cancel between the records and the channels, a disk that fills, and a document that would
// pass 4 GiB: each is reported, the last before a byte is written.
TEST_F(PSDWriter, CancelsFullDisksAndHugeDocumentsAreReported)
{
    const std::vector<sTestTiff> images(3);
    {
        CMemoryFileStream output(true);
        CPSDWriter writer(&output, nullptr, Sources({"a", "b", "c"}));
        CCancellingProgress progress(0);
        std::vector<std::unique_ptr<CMemoryFileStream>> streams;
        EXPECT_EQ(AddAll(writer, {images[0]}, streams, &progress), std::vector<int16_t>{-6});
    }
    for (const uint64_t capacity : {10u, 200u, 400u}) {
        SCOPED_TRACE(capacity);
        CMemoryFileStream output(true);
        output.SetCapacity(capacity);
        CPSDWriter writer(&output, nullptr, Sources({"a", "b", "c"}));
        std::vector<std::unique_ptr<CMemoryFileStream>> streams;
        const std::vector<int16_t> results = AddAll(writer, images, streams);
        EXPECT_NE(std::find(results.begin(), results.end(), CPSDWriter::kResultWriteFailed), results.end());
    }
    CFarStream far;
    CPSDWriter writer(&far, nullptr, Sources({"a", "b", "c"}));
    std::vector<std::unique_ptr<CMemoryFileStream>> streams;
    TakeLogEntries();
    EXPECT_EQ(AddAll(writer, {images[0]}, streams), std::vector<int16_t>{CPSDWriter::kResultTooLarge});
    EXPECT_EQ(far.Bytes().size(), 0u);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "4 GiB"));
}

// psd-tools and ImageMagick read 8- and 16-bit RGB and grey documents, one image or three layers
// of a picture large enough to take several passes of the work buffer: the layers' and the
// composite's pixels are the TIFFs'.
TEST_F(PSDWriter, PsdToolsAndImageMagickReadTheDocuments)
{
    if (!HasPsdTools() || !HasProgram("identify"))
        FAIL() << "python3-psd-tools and imagemagick are needed (scripts/install-packages.sh)";
    const struct {
        uint16_t fSamples, fBits;
        size_t fLayers;
    } cases[] = {{3, 8, 3}, {3, 16, 3}, {1, 8, 1}, {1, 16, 3}, {3, 16, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fSamples << " x " << c.fBits << " bits, " << c.fLayers << " layers");
        std::vector<sTestTiff> images(c.fLayers);
        std::vector<std::string> names;
        for (size_t i = 0; i < c.fLayers; ++i) {
            images[i].fWidth = 400, images[i].fHeight = 300, images[i].fStrips = 7;
            images[i].fSamples = c.fSamples, images[i].fBits = c.fBits;
            images[i].fPhotometric = c.fSamples == 1 ? 1 : 2;
            images[i].fSeed = uint32_t(i + 11);
            names.push_back("capture_" + std::to_string(i) + ".vxf");
        }
        CMemoryFileStream output(true);
        CPSDWriter writer(&output, nullptr, Sources(names));
        std::vector<std::unique_ptr<CMemoryFileStream>> streams;
        ASSERT_EQ(AddAll(writer, images, streams), std::vector<int16_t>(c.fLayers, 0));
        const std::string path = Save("read.psd", output.Bytes());

        const sCommandResult read = RunPythonScript(kPsdToolsReader, "'" + path + "'");
        ASSERT_EQ(read.fStatus, 0) << read.fOutput;
        std::istringstream lines(read.fOutput);
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        EXPECT_EQ(line, "size 400 300 " + std::to_string(c.fBits) + " " + std::to_string(c.fLayers > 1 ? c.fLayers : 0));
        const auto planes = [](const sTestTiff& t) {
            std::string text;
            for (uint32_t s = 0; s < t.fSamples; ++s)
                text += (s ? " " : "") + Hex(t.Plane(s));
            return text;
        };
        for (size_t i = 0; c.fLayers > 1 && i < c.fLayers; ++i) {
            ASSERT_TRUE(std::getline(lines, line));
            EXPECT_TRUE(line == "layer " + names[i] + " " + planes(images[i])) << line.substr(0, 80);
        }
        ASSERT_TRUE(std::getline(lines, line));
        EXPECT_TRUE(line == "composite " + planes(images[0])) << line.substr(0, 80);

        // ImageMagick lists the composite and then each layer, of the document's size and depth.
        const sCommandResult listed = RunCommand("identify -format '%w %h %z\\n' '" + path + "'", eErrorOutput::kDrop);
        EXPECT_EQ(listed.fStatus, 0);
        std::string expected;
        for (size_t i = 0; i < (c.fLayers > 1 ? c.fLayers + 1 : 1); ++i)
            expected += "400 300 " + std::to_string(c.fBits) + "\n";
        EXPECT_EQ(listed.fOutput, expected);
    }
}

// Each call of a layered document fills its share of the progress to the end: the first with the
// header, records and its layer, the last with its layer and the composite.
TEST_F(PSDWriter, EachImageFillsItsShareOfTheProgress)
{
    CMemoryFileStream output(true);
    CPSDWriter writer(&output, nullptr, Sources({"a", "b", "c"}));
    CProgress progress;
    progress.Start(3000, nullptr, false, false);
    std::vector<std::unique_ptr<CMemoryFileStream>> streams;
    for (int32_t i = 0; i < 3; ++i) {
        sTestTiff tiff;
        tiff.fWidth = 400, tiff.fHeight = 300, tiff.fBits = 8, tiff.fSeed = uint32_t(i);
        progress.SetSubRange(i / 3.0, (i + 1) / 3.0);
        EXPECT_EQ(AddAll(writer, {tiff}, streams, &progress), std::vector<int16_t>{0});
        EXPECT_EQ(progress.GetLastValue(), 1000 * (i + 1)) << i;
    }
}

// The resource block's appenders keep 32-bit values on multiples of 4 and 16-bit ones on
// multiples of 2, zeros in between, and refuse what does not fit; the stream helpers write
// big-endian fields.
TEST(PSDResourceBlock, AppendsAlignedBigEndianValues)
{
    CPSDResourceBlock block(1005, 12);
    EXPECT_TRUE(block.Append8(0x11));
    EXPECT_TRUE(block.Append16(0x2233));
    EXPECT_TRUE(block.Append32(0x44556677));
    EXPECT_TRUE(block.Append8(0x88));
    EXPECT_FALSE(block.Append32(1));
    EXPECT_TRUE(block.Append16(0x99AA));
    EXPECT_FALSE(block.Append8(0));
    EXPECT_EQ(block.GetData(), (std::vector<uint8_t>{0x11, 0, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0, 0x99, 0xAA}));
    CMemoryFileStream stream(true);
    EXPECT_EQ(PSDWriteByte(stream, 1), 0);
    EXPECT_EQ(PSDWrite16(stream, 0x0203), 0);
    EXPECT_EQ(PSDWrite32(stream, 0x04050607), 0);
    EXPECT_EQ(PSDWriteZero32(stream), 0);
    EXPECT_EQ(stream.Bytes(), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 0, 0, 0, 0}));
    stream.SetPosition(1);
    EXPECT_EQ(PSDReadByte(stream), 2);
}
