// Independent codecs both ways: lossless JPEG written by dcmtk's encoder decodes with our
// readers, and our standard streams inside a DNG decode with LibRaw.
#include "ExternalProgram.h"
#include "LosslessStreamSupport.h"
#include "MiniDng.h"
#include "ULosslessHuffEncode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <unistd.h>

namespace {
// Three tests check this project's lossless JPEG codecs against independent programs. Each makes
// an image in memory, writes its files to a temporary folder, runs a command-line tool there and
// compares the samples bit for bit. For dcmtk the image or stream is wrapped in a minimal DICOM
// file, and the result is cut out of the DICOM file that the tool writes. The procedural codec
// moves its bytes through callbacks that share file-level buffers, so those are reset, and the
// callbacks installed, under the encoder's lock before each call.
class CTempFolder {
public:
    CTempFolder()
    {
        // mkdtemp overwrites the X characters in place, so this has to be a writable array and not
        // a pointer to a literal.
        char name[] = "/tmp/zr-lossless-XXXXXX";
        fPath = mkdtemp(name) ? name : "";
    }
    ~CTempFolder()
    {
        // An empty path means that no folder was created, so there is nothing to remove. The
        // destructor also runs when a failed ASSERT returns from the test early.
        if (!fPath.empty())
            std::system(("rm -rf '" + fPath + "'").c_str());
    }
    std::string operator/(const std::string& name) const { return fPath + "/" + name; }
    std::string fPath;
};

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    // The stream is a temporary: it is flushed and closed at the end of this statement, so a
    // program started afterwards sees the whole file.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::vector<uint8_t> ReadFile(const std::string& path)
{
    // A file that cannot be opened reads as an empty vector, which the size and content checks in
    // the tests then report.
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

bool RunQuietly(const std::string& command)
{
    return RunCommand(command).fStatus == 0;
}

// A 16-bit monochrome secondary-capture DICOM file in explicit little-endian form: the smallest
// input dcmtk's encoder takes; with `jpeg`, that stream encapsulated as lossless JPEG instead of
// the samples.
std::vector<uint8_t> MakeDicom(uint16_t width, uint16_t height, const std::vector<uint16_t>& samples,
                               const std::vector<uint8_t>* jpeg = nullptr)
{
    std::vector<uint8_t> out;
    auto put16 = [&](std::vector<uint8_t>& d, uint16_t v) { d.push_back(uint8_t(v)); d.push_back(uint8_t(v >> 8)); };
    auto put32 = [&](std::vector<uint8_t>& d, uint32_t v) { put16(d, uint16_t(v)); put16(d, uint16_t(v >> 16)); };
    auto element = [&](std::vector<uint8_t>& d, uint16_t group, uint16_t tag, const char* vr, std::vector<uint8_t> value) {
        // DICOM values have even length: UI values are padded with a NUL, the others here with a
        // space. "MONOCHROME2" has 11 characters and is stored as 12.
        if (value.size() % 2)
            value.push_back(vr[0] == 'U' && vr[1] == 'I' ? 0 : ' ');
        put16(d, group);
        put16(d, tag);
        d.push_back(uint8_t(vr[0]));
        d.push_back(uint8_t(vr[1]));
        // In explicit form OB and OW have two reserved bytes and a 32-bit length; the other types
        // used here have a 16-bit length directly after the type.
        if (std::string(vr) == "OB" || std::string(vr) == "OW") {
            put16(d, 0);
            put32(d, uint32_t(value.size()));
        } else {
            put16(d, uint16_t(value.size()));
        }
        d.insert(d.end(), value.begin(), value.end());
    };
    auto text = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
    auto us = [&](uint16_t v) { std::vector<uint8_t> d; put16(d, v); return d; };
    const std::string sopClass = "1.2.840.10008.5.1.4.1.1.7", instance = "1.2.826.0.1.3680043.2.1143.1";
    // The meta group is built apart from the output because its total size has to be written in
    // front of it, in element (2,0).
    std::vector<uint8_t> meta;
    element(meta, 2, 1, "OB", {0, 1});
    element(meta, 2, 2, "UI", text(sopClass));
    element(meta, 2, 3, "UI", text(instance));
    // The transfer syntax tells the reader how the pixel data is stored: lossless JPEG or plain
    // explicit little-endian samples. It must agree with the branch taken at the end.
    element(meta, 2, 0x10, "UI", text(jpeg ? "1.2.840.10008.1.2.4.57" : "1.2.840.10008.1.2.1"));
    out.assign(128, 0);
    out.insert(out.end(), {'D', 'I', 'C', 'M'});
    std::vector<uint8_t> length;
    put32(length, uint32_t(meta.size()));
    element(out, 2, 0, "UL", length);
    out.insert(out.end(), meta.begin(), meta.end());
    element(out, 8, 0x16, "UI", text(sopClass));
    element(out, 8, 0x18, "UI", text(instance));
    element(out, 0x28, 2, "US", us(1));
    element(out, 0x28, 4, "CS", text("MONOCHROME2"));
    element(out, 0x28, 0x10, "US", us(height));
    element(out, 0x28, 0x11, "US", us(width));
    // 16 bits allocated, 16 stored, highest bit 15, unsigned: the full range 0 to 65535 survives,
    // which the differences of -32768 need.
    element(out, 0x28, 0x100, "US", us(16));
    element(out, 0x28, 0x101, "US", us(16));
    element(out, 0x28, 0x102, "US", us(15));
    element(out, 0x28, 0x103, "US", us(0));
    if (jpeg) {
        // Undefined length: an empty offset table, one fragment, the sequence delimiter.
        put16(out, 0x7FE0);
        put16(out, 0x10);
        out.insert(out.end(), {'O', 'B', 0, 0, 0xFF, 0xFF, 0xFF, 0xFF});
        auto item = [&](uint16_t tag, const std::vector<uint8_t>& value) {
            put16(out, 0xFFFE);
            put16(out, tag);
            put32(out, uint32_t(value.size()));
            out.insert(out.end(), value.begin(), value.end());
        };
        item(0xE000, {});
        // Fragments need an even length too, so the copy may get a zero byte, which lands after
        // the stream's own end.
        std::vector<uint8_t> fragment = *jpeg;
        if (fragment.size() % 2)
            fragment.push_back(0);
        item(0xE000, fragment);
        item(0xE0DD, {});
        return out;
    }
    std::vector<uint8_t> pixels;
    for (uint16_t s : samples)
        put16(pixels, s);
    element(out, 0x7FE0, 0x10, "OW", pixels);
    return out;
}

// The fragments of the encapsulated pixel data, after the offset table, joined.
std::vector<uint8_t> CutJpegFromDicom(const std::vector<uint8_t>& file)
{
    const uint8_t pixelData[] = {0xE0, 0x7F, 0x10, 0x00, 'O', 'B', 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    // The elements are not parsed: the search looks for the pixel data tag with type OB and
    // undefined length. A file with native samples does not match and gives an empty result.
    auto at = std::search(file.begin(), file.end(), std::begin(pixelData), std::end(pixelData));
    std::vector<uint8_t> jpeg;
    if (at == file.end())
        return jpeg;
    size_t p = size_t(at - file.begin()) + sizeof pixelData;
    for (int item = 0; p + 8 <= file.size(); ++item) {
        // The group comes first and each half is little-endian, so the item tag FE FF 00 E0 reads
        // as 0xE000FFFE. The top byte is widened before its shift because shifting an int by 24
        // could reach the sign bit.
        const uint32_t tag = uint32_t(file[p]) | file[p + 1] << 8 | file[p + 2] << 16 | uint32_t(file[p + 3]) << 24;
        const uint32_t length = uint32_t(file[p + 4]) | file[p + 5] << 8 | file[p + 6] << 16 | uint32_t(file[p + 7]) << 24;
        p += 8;
        if (tag != 0xE000FFFE || p + length > file.size())
            break;                              // the sequence delimiter
        // Item 0 is the offset table, which holds no JPEG data.
        if (item > 0)
            jpeg.insert(jpeg.end(), file.begin() + int64_t(p), file.begin() + int64_t(p + length));
        p += length;
    }
    return jpeg;
}

// The samples of a native DICOM file's pixel data (explicit little-endian OW).
std::vector<uint16_t> SamplesOfDicom(const std::vector<uint8_t>& file)
{
    const uint8_t pixelData[] = {0xE0, 0x7F, 0x10, 0x00, 'O', 'W', 0, 0};
    auto at = std::search(file.begin(), file.end(), std::begin(pixelData), std::end(pixelData));
    std::vector<uint16_t> samples;
    if (at == file.end() || size_t(file.end() - at) < sizeof pixelData + 4)
        return samples;
    size_t p = size_t(at - file.begin()) + sizeof pixelData;
    const uint32_t length = uint32_t(file[p]) | file[p + 1] << 8 | file[p + 2] << 16 | uint32_t(file[p + 3]) << 24;
    p += 4;
    // Both bounds matter: the declared length ends the samples, and the file size stops a
    // truncated file from being read past its end. An odd last byte is dropped.
    for (uint32_t i = 0; i + 1 < length && p + i + 1 < file.size(); i += 2)
        samples.push_back(uint16_t(file[p + i] | file[p + i + 1] << 8));
    return samples;
}

// The callbacks have no context argument, so their data has to live at file level.
std::vector<uint8_t> gSource, gWritten;
size_t gSourcePosition = 0;

int32_t ReadSource(uint8_t* buffer, int32_t length, int32_t* status)
{
    // Hands out at most what is left, so a read at the end of the source returns 0.
    const size_t n = std::min(gSource.size() - gSourcePosition, size_t(length));
    std::copy(gSource.begin() + std::ptrdiff_t(gSourcePosition), gSource.begin() + std::ptrdiff_t(gSourcePosition + n), buffer);
    gSourcePosition += n;
    return int32_t(n);
}

int32_t WriteResult(const uint8_t* data, int32_t length)
{
    // Appends, so the encoder may deliver its stream in several pieces; the caller clears the
    // buffer first.
    gWritten.insert(gWritten.end(), data, data + length);
    return 0;
}

// Bands of noise of every amplitude (so that an encoder's optimised table holds every category
// from 0 on), and rows of 0, 32768, 0, ... for differences of -32768.
std::vector<uint16_t> BandedImage(int32_t width, int32_t height)
{
    std::vector<uint16_t> image(size_t(width) * height);
    // A fixed seed gives the same image on every run.
    std::mt19937 random(7);
    for (int32_t y = 0; y < height; ++y) {
        const int32_t band = y / 8;
        for (int32_t x = 0; x < width; ++x) {
            uint16_t& s = image[size_t(y) * width + x];
            // Band n from 1 to 15 spans 2^(n-1) values: band 5 holds 20000 to 20015, so neighbours
            // differ by at most 15, category 4. Band 16 covers the whole range, and band 17 needs
            // at least 137 rows to appear.
            if (band >= 17)
                s = x % 2 ? 32768 : 0;
            else if (band == 0)
                s = 5000;
            else if (band < 16)
                s = uint16_t(20000 + random() % (1u << (band - 1)));
            else
                s = uint16_t(random());
        }
    }
    return image;
}
}   // namespace

TEST(LosslessExternal, ReadsStreamsOfAnIndependentEncoder)
{
    CTempFolder folder;
    // 144 rows make 18 bands of 8, so the last one, with the differences of -32768, is included.
    const int32_t width = 64, height = 144;
    const std::vector<uint16_t> image = BandedImage(width, height);
    WriteFile(folder / "in.dcm", MakeDicom(width, height, image));
    // The seven standard predictor selections, each through three readers: whole stream, stream in
    // blocks, and procedural with callbacks.
    for (int selection = 1; selection <= 7; ++selection) {
        SCOPED_TRACE(selection);
        const std::string out = folder / ("out" + std::to_string(selection) + ".dcm");
        ASSERT_TRUE(RunQuietly("dcmcjpeg +el +sv " + std::to_string(selection) + " '" + (folder / "in.dcm") + "' '" + out + "'"))
            << "dcmcjpeg (Debian package dcmtk) must be installed";
        const std::vector<uint8_t> jpeg = CutJpegFromDicom(ReadFile(out));
        ASSERT_GT(jpeg.size(), 100u);
        const sDecoded d = DecodeStream(jpeg, width, height, 1);
        EXPECT_EQ(d.fError, 0);
        EXPECT_EQ(d.fSamples, image);
        const sStreamDecoded streamed = DecodeWithRandomBlocks(jpeg, width, height, 1, uint32_t(selection));
        EXPECT_EQ(streamed.fResult, 0);
        EXPECT_EQ(streamed.fSamples, image);
        // Held to the end of the iteration, because the installed callback and the source buffer
        // must stay unchanged until decoding is done.
        CLosslessHuffEncodeLock lock;
        gSource = jpeg;
        gSourcePosition = 0;
        SetLosslessJpegCallbacks(ReadSource, nullptr);
        std::vector<uint16_t> procedural(image.size());
        EXPECT_EQ(DecodeLosslessJpeg(procedural.data(), int64_t(procedural.size())), 0);
        EXPECT_EQ(procedural, image);
    }
}

TEST(LosslessExternal, AnIndependentDecoderReadsTheProceduralEncodersStreams)
{
    CTempFolder folder;
    const int32_t width = 64, height = 144;
    const std::vector<uint16_t> image = BandedImage(width, height);
    std::vector<uint8_t> jpeg;
    {
        // The inner block releases the lock before the external program runs; the result is copied
        // out while it is still held.
        CLosslessHuffEncodeLock lock;
        gWritten.clear();
        SetLosslessJpegCallbacks(nullptr, WriteResult);
        ASSERT_EQ(EncodeLosslessJpeg(image.data(), width, height, 1), 0);
        jpeg = gWritten;
    }
    // With a stream given, the samples passed here are not written, so the comparison below can
    // only succeed through the decoded JPEG.
    WriteFile(folder / "p6.dcm", MakeDicom(width, height, image, &jpeg));
    ASSERT_TRUE(RunQuietly("dcmdjpeg '" + (folder / "p6.dcm") + "' '" + (folder / "plain.dcm") + "'"))
        << "dcmdjpeg (Debian package dcmtk) must be installed";
    EXPECT_EQ(SamplesOfDicom(ReadFile(folder / "plain.dcm")), image);
}

TEST(LosslessExternal, LibRawReadsOurStandardStreamsInADng)
{
    CTempFolder folder;
    const int32_t width = 64, height = 40;
    std::vector<uint16_t> image = MakeImage(eImage::kRandom, width, height, 1, 3);
    // The first row is predicted from the left neighbour whatever the selection, so 0 followed by
    // 32768 gives this difference in all three streams.
    image[1] = 0;                               // then 32768: a difference of -32768
    image[2] = 32768;
    for (int selection : {1, 6, 7}) {
        SCOPED_TRACE(selection);
        const std::string dng = folder / ("s" + std::to_string(selection) + ".dng");
        WriteFile(dng, MakeMiniDng(width, height, EncodeImage(image, width, height, selection, 1)));
        ASSERT_TRUE(RunQuietly("cd '" + folder.fPath + "' && unprocessed_raw -q '" + dng + "'"))
            << "unprocessed_raw (Debian package libraw-bin) must be installed";
        const std::vector<uint8_t> pgm = ReadFile(dng + ".pgm");
        const std::string header = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n65535\n";
        // Comparing the whole header also checks the image size and the 16-bit depth. The minimum
        // keeps a short or missing file from being read past its end.
        ASSERT_EQ(std::string(pgm.begin(), pgm.begin() + int64_t(std::min(pgm.size(), header.size()))), header);
        // The header is 15 bytes here and the samples 64 x 40 x 2 = 5120, so 5135 bytes in all;
        // the loop below relies on this size.
        ASSERT_EQ(pgm.size(), header.size() + image.size() * 2);
        std::vector<uint16_t> samples(image.size());
        // PGM stores 16-bit samples with the high byte first, unlike the DICOM files above.
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = uint16_t(pgm[header.size() + 2 * i] << 8 | pgm[header.size() + 2 * i + 1]);
        EXPECT_EQ(samples, image);
    }
}
