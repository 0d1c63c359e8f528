// Files written by other programs, read by our directory reader and by libtiff's tiffdump:
// both must see the same entries with the same values, and our rows must be the pixels.
#include "TiffFixtures.h"
#include "UImageFileDirectory.h"
#include "UTiffTags.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <unistd.h>

namespace {
struct sCommandResult {
    int fStatus = -1;
    std::string fOutput;
};

sCommandResult RunCommand(const std::string& command)
{
    sCommandResult result;
    std::FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return result;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        result.fOutput.append(buffer, n);
    result.fStatus = pclose(pipe);
    return result;
}

std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// One entry as tiffdump prints it: "ImageWidth (256) SHORT (3) 1<5>" or "34665 (0x8769) LONG (4) 1<218>".
struct sDumpedEntry {
    uint32_t fTag;
    uint16_t fType;
    uint32_t fCount;
    std::string fValues;
};

std::vector<sDumpedEntry> TiffDump(const std::string& path, uint32_t offset, bool& ok)
{
    const sCommandResult dump = RunCommand("tiffdump -m 100000 -o " + std::to_string(offset) + " " + path);
    ok = dump.fStatus == 0;
    static const std::regex line(R"(^\S+ \((0x[0-9a-f]+|\d+)\) \w+ \((\d+)\) (\d+)<(.*)>$)");
    std::vector<sDumpedEntry> entries;
    std::istringstream in(dump.fOutput);
    std::smatch match;
    for (std::string text; std::getline(in, text);)
        if (std::regex_match(text, match, line))
            entries.push_back({uint32_t(std::stoul(match[1], nullptr, 0)), uint16_t(std::stoul(match[2])),
                               uint32_t(std::stoul(match[3])), match[4]});
    return entries;
}

// Our values of a tag as numbers, in the form tiffdump prints them.
std::vector<double> OurNumbers(const CImageFileDirectory& directory, const CTag& tag)
{
    const uint32_t unit = uint32_t(CTag::GetDataSize(1, tag.GetType()));
    std::vector<uint8_t> buffer(size_t(tag.GetCount()) * unit + 4);
    uint32_t count = 0;
    uint16_t type = 0;
    const int32_t n = directory.GetTagValues(tag.GetTagNumber(), count, type, uint32_t(buffer.size()), buffer.data(), false);
    std::vector<double> numbers;
    for (int32_t i = 0; i < std::min<int32_t>(n, int32_t(count)); ++i) {
        const uint8_t* at = buffer.data() + size_t(i) * unit;
        auto get = [&](auto value) { std::memcpy(&value, at, sizeof value); return value; };
        switch (type) {
        case eTiffShort: numbers.push_back(get(uint16_t())); break;
        case eTiffSShort: numbers.push_back(get(int16_t())); break;
        case eTiffLong: numbers.push_back(get(uint32_t())); break;
        case eTiffSLong: numbers.push_back(get(int32_t())); break;
        case eTiffSByte: numbers.push_back(get(int8_t())); break;
        case eTiffFloat: numbers.push_back(get(float())); break;
        case eTiffRational:
        case eTiffSRational:
        case eTiffDouble: numbers.push_back(get(double())); break;
        default: numbers.push_back(*at); break;
        }
    }
    return numbers;
}

void ExpectSameEntries(const CImageFileDirectory& directory, const std::string& path)
{
    bool ok = false;
    const std::vector<sDumpedEntry> dumped = TiffDump(path, directory.GetOffset(), ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(dumped.size(), directory.GetTagCount());
    for (const sDumpedEntry& entry : dumped) {
        SCOPED_TRACE(testing::Message() << "tag " << entry.fTag << " <" << entry.fValues << ">");
        const CTag* tag = directory.FindTag(entry.fTag);
        ASSERT_NE(tag, nullptr);
        EXPECT_EQ(tag->GetType(), entry.fType);
        EXPECT_EQ(tag->GetCount(), entry.fCount);
        if (entry.fType == eTiffAscii) {
            EXPECT_EQ(directory.GetStringTag(entry.fTag), entry.fValues.substr(0, entry.fValues.find("\\0")));
            continue;
        }
        std::vector<double> theirs;
        std::istringstream values(entry.fValues);
        for (std::string token; values >> token;)
            theirs.push_back(token.rfind("0x", 0) == 0 ? double(std::stoul(token, nullptr, 16)) : std::stod(token));
        const std::vector<double> ours = OurNumbers(directory, *tag);
        ASSERT_EQ(ours.size(), theirs.size());
        for (size_t i = 0; i < ours.size(); ++i)
            EXPECT_NEAR(ours[i], theirs[i], 1e-5 * std::max(1.0, std::fabs(theirs[i]))) << "value " << i;
    }
}

class CScratchFolder {
public:
    CScratchFolder() : fPath(testing::TempDir() + "/independent-" + std::to_string(getpid())) { RunCommand("mkdir -p " + fPath); }
    ~CScratchFolder() { RunCommand("rm -rf " + fPath); }
    std::string File(const std::string& name) const { return fPath + "/" + name; }

private:
    std::string fPath;
};
}   // namespace

TEST(IndependentReader, FilesOfLibtiffAndExiftoolReadAsTiffdumpSeesThem)
{
    const CScratchFolder folder;
    struct sSource {
        std::string fPath;
        int fBits;
    };
    std::vector<sSource> sources;
    for (int bits : {8, 16}) {
        const std::string path = folder.File("ours-" + std::to_string(bits) + ".tif");
        const std::vector<uint8_t> bytes = MakeRgb(false, 5, 4, bits, 4).Bytes();
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        sources.push_back({path, bits});
    }
    // The imaging library's own TIFF writer, when it is there.
    const std::string pil = folder.File("pil.tif");
    if (RunCommand("/usr/bin/python3 -c \"from PIL import Image; Image.open('" + sources[0].fPath + "').save('" + pil + "')\"").fStatus == 0)
        sources.push_back({pil, 8});

    for (const sSource& source : sources) {
        for (const char* order : {"-L", "-B"}) {
            SCOPED_TRACE(source.fPath + " " + order);
            const std::string path = folder.File("written.tif");
            std::remove(path.c_str());
            const sCommandResult copy = RunCommand(std::string("tiffcp ") + order + " -r 2 " + source.fPath + " " + path);
            ASSERT_EQ(copy.fStatus, 0) << copy.fOutput;
            const sCommandResult tags = RunCommand("exiftool -q -overwrite_original -Make=Quellmarin -ExposureTime=1/125 -FNumber=5.6 "
                                            "-ISO=200 -DateTimeOriginal='2024:05:06 07:08:09' -GPSLatitude=48.1375 "
                                            "-GPSLatitudeRef=N -GPSLongitude=11.575 -GPSLongitudeRef=E -GPSAltitude=519.5 " + path);
            ASSERT_EQ(tags.fStatus, 0) << tags.fOutput;

            std::vector<uint8_t> bytes = ReadFile(path);
            auto stream = StreamOver(bytes);
            CImageFileDirectory tree(stream.get(), true, false);
            ASSERT_TRUE(tree.IsValid());
            EXPECT_EQ(tree.IsBigEndian(), std::string(order) == "-B");
            EXPECT_EQ(tree.GetMake(), "Quellmarin");
            EXPECT_EQ(tree.GetStripCount(), 2u);
            CImageFileDirectory* exif = tree.GetSubDirectory(kExifIFDOffset);
            CImageFileDirectory* gps = tree.GetSubDirectory(kTagGPS);
            ASSERT_NE(exif, nullptr);
            ASSERT_NE(gps, nullptr);
            ExpectSameEntries(tree, path);
            ExpectSameEntries(*exif, path);
            ExpectSameEntries(*gps, path);
            EXPECT_EQ(exif->GetStringTag(kDateTimeOriginal), "2024:05:06 07:08:09");
            EXPECT_EQ(CImageFileDirectory::GetPathName(gps), "0-Gps");

            for (uint32_t y = 0; y < tree.GetHeight(); ++y) {
                std::vector<uint16_t> row(tree.GetWidth() * 3);
                ASSERT_TRUE(tree.ReadRow(y, row.data()));
                for (uint32_t i = 0; i < row.size(); ++i) {
                    const uint32_t v = TestSample(i / 3, y, i % 3, source.fBits);
                    ASSERT_EQ(row[i], source.fBits == 8 ? v << 6 : v >> 2) << "row " << y << " sample " << i;
                }
            }
        }
    }
}
