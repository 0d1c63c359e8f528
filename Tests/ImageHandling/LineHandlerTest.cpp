// The line handlers by image mode, chaining, the thumbnail size and the sharpness report; with
// lcms2 profiles, the RGB handlers write the colour manager's own conversion.
#include "InjectedProfiles.h"
#include "MemoryFileStream.h"
#include "UColorSyncManagerNG.h"
#include "UImageCorrection.h"
#include "UImageDataMacNG.h"
#include "UImageDescription.h"
#include "ULineCorrection.h"
#include "ULineHandler.h"

#include <gtest/gtest.h>
#include <lcms2.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

struct sHub {
    CPlainColorManager fManager;
    CImageCorrection fCorrection;
    CImageDescription fDescription;
    CImageDataMacNG fData{&fManager, &fCorrection, &fDescription};
};

std::vector<uint16_t> Line(std::initializer_list<uint16_t> samples)
{
    return std::vector<uint16_t>(samples);
}

// Writes one line through the handler of the mode into a big-endian memory stream.
std::vector<uint8_t> Written(sHub& hub, int32_t mode, std::vector<uint16_t> line, uint16_t threshold = 127)
{
    CMemoryFileStream stream(true);
    std::unique_ptr<CLineHandler> handler(
        CLineCorrection::NewLineHandler(mode, &hub.fData, &stream, uint32_t(line.size() / 3), threshold));
    handler->HandleLine(line.data());
    return stream.Bytes();
}

class CRecordingHandler : public CLineHandler {
public:
    int16_t HandleLine(uint16_t* line) override
    {
        fLines.emplace_back(line, line + size_t(fWidth) * 3);
        return fResult;
    }
    int16_t Finish() override
    {
        ++fFinished;
        return 0;
    }
    std::vector<std::vector<uint16_t>> fLines;
    int16_t fResult = 7;
    int fFinished = 0;
};

// A small CMYK printer profile: Lab to CMYK by a plain separation without black, and back.
cmsInt32Number SeparateLab(const cmsUInt16Number in[], cmsUInt16Number out[], void*)
{
    cmsCIELab lab;
    cmsLabEncoded2Float(&lab, in);
    const double ink = 1.0 - std::clamp(lab.L / 100.0, 0.0, 1.0);
    out[0] = cmsUInt16Number(std::clamp(ink - lab.a / 400.0 - lab.b / 400.0, 0.0, 1.0) * 65535);
    out[1] = cmsUInt16Number(std::clamp(ink + lab.a / 200.0, 0.0, 1.0) * 65535);
    out[2] = cmsUInt16Number(std::clamp(ink + lab.b / 200.0, 0.0, 1.0) * 65535);
    out[3] = 0;
    return 1;
}

cmsInt32Number CombineInks(const cmsUInt16Number in[], cmsUInt16Number out[], void*)
{
    cmsCIELab lab;
    lab.L = 100.0 * (1.0 - (in[0] + in[1] + in[2]) / (3.0 * 65535)) * (1.0 - in[3] / 65535.0);
    lab.a = 100.0 * (in[1] - in[0]) / 65535.0;
    lab.b = 100.0 * (in[2] - in[0]) / 65535.0;
    cmsFloat2LabEncoded(out, &lab);
    return 1;
}

cmsPipeline* SampledPipeline(cmsUInt32Number in, cmsUInt32Number out, cmsSAMPLER16 sampler)
{
    cmsPipeline* pipeline = cmsPipelineAlloc(nullptr, in, out);
    cmsStage* table = cmsStageAllocCLut16bit(nullptr, 9, in, out, nullptr);
    cmsStageSampleCLut16bit(table, sampler, nullptr, 0);
    cmsPipelineInsertStage(pipeline, cmsAT_END, cmsStageAllocToneCurves(nullptr, in, nullptr));
    cmsPipelineInsertStage(pipeline, cmsAT_END, table);
    cmsPipelineInsertStage(pipeline, cmsAT_END, cmsStageAllocToneCurves(nullptr, out, nullptr));
    return pipeline;
}

bool SaveCmykProfile(const std::filesystem::path& path, const char* description)
{
    cmsHPROFILE profile = cmsCreateProfilePlaceholder(nullptr);
    cmsSetProfileVersion(profile, 2.1);
    cmsSetDeviceClass(profile, cmsSigOutputClass);
    cmsSetColorSpace(profile, cmsSigCmykData);
    cmsSetPCS(profile, cmsSigLabData);
    cmsPipeline* toLab = SampledPipeline(4, 3, CombineInks);
    cmsPipeline* toInks = SampledPipeline(3, 4, SeparateLab);
    cmsMLU* text = cmsMLUalloc(nullptr, 1);
    cmsMLUsetASCII(text, "en", "US", description);
    const bool written = cmsWriteTag(profile, cmsSigProfileDescriptionTag, text) &&
                         cmsWriteTag(profile, cmsSigMediaWhitePointTag, cmsD50_XYZ()) &&
                         cmsWriteTag(profile, cmsSigAToB0Tag, toLab) && cmsWriteTag(profile, cmsSigBToA0Tag, toInks) &&
                         cmsSaveProfileToFile(profile, path.c_str());
    cmsMLUfree(text);
    cmsPipelineFree(toLab);
    cmsPipelineFree(toInks);
    cmsCloseProfile(profile);
    return written;
}

}   // namespace

TEST(LineHandler, ImageModes)
{
    sHub hub;
    // Mode 0, Convert off: shifted, the high byte.
    EXPECT_EQ(Written(hub, 0, Line({16383, 0, 8192})), (std::vector<uint8_t>{255, 0, 128}));
    // Mode 1 with convert and shift off: the samples unchanged, in the stream's byte order,
    // the caller's line native.
    {
        CMemoryFileStream stream(true);
        CRGB16LineHandler handler;
        handler.Init(&hub.fData, &stream, 1);
        handler.SetColorConvert(false);
        handler.SetShift(false);
        std::vector<uint16_t> line = Line({0x0102, 0x3FFF, 7});
        handler.HandleLine(line.data());
        EXPECT_EQ(stream.Bytes(), (std::vector<uint8_t>{0x01, 0x02, 0x3F, 0xFF, 0x00, 0x07}));
        EXPECT_EQ(line, Line({0x0102, 0x3FFF, 7}));
    }
    // Mode 1 by default: shifted.
    EXPECT_EQ(Written(hub, 1, Line({1, 2, 3})), (std::vector<uint8_t>{0, 4, 0, 8, 0, 12}));
    // Grey: 0.2125 R + 0.7154 G + 0.0721 B of the shifted line, truncated.
    const uint16_t r = 1000, g = 2000, b = 3000;
    const uint16_t gray = uint16_t(0.2125 * (4 * r) + 0.7154 * (4 * g) + 0.0721 * (4 * b));
    EXPECT_EQ(Written(hub, 5, Line({r, g, b})), (std::vector<uint8_t>{uint8_t(gray >> 8), uint8_t(gray & 0xFF)}));
    EXPECT_EQ(Written(hub, 2, Line({r, g, b})), (std::vector<uint8_t>{uint8_t(gray >> 8)}));
    // Any other mode: the raw line in native order.
    const std::vector<uint8_t> raw = Written(hub, 9, Line({0x0102, 0x0304, 0x0506}));
    EXPECT_EQ(raw, (std::vector<uint8_t>{0x02, 0x01, 0x04, 0x03, 0x06, 0x05}));
    // CMYK without a CMYK profile: no transform, defined bytes (zeros), 4 per pixel.
    EXPECT_EQ(Written(hub, 4, Line({1, 2, 3, 4, 5, 6})), std::vector<uint8_t>(8, 0));
}

TEST(LineHandler, LineArtBitsAndThreshold)
{
    sHub hub;
    // A 14-bit pixel whose shifted grey is exactly (threshold + 1) x 256 - 1 = 32767 is written 0.
    std::vector<uint16_t> edge;
    for (uint16_t green = 8180; green < 8200 && edge.empty(); ++green)
        for (uint16_t red = 8000; red < 8400 && edge.empty(); ++red) {
            const uint16_t shifted[3] = {uint16_t(4 * red), uint16_t(4 * green), uint16_t(4 * green)};
            uint16_t value = 0;
            hub.fManager.RgbToGray16(shifted, &value, 1);
            if (value == 32767)
                edge = {red, green, green};
        }
    ASSERT_FALSE(edge.empty());
    std::vector<uint16_t> line;
    for (int x = 0; x < 9; ++x) {
        if (x == 0 || x == 8)
            line.insert(line.end(), {16383, 16383, 16383});
        else if (x == 4)
            line.insert(line.end(), edge.begin(), edge.end());
        else
            line.insert(line.end(), {0, 0, 0});
    }
    // Width 9: two bytes, the last pixel in the top bit of the second.
    EXPECT_EQ(Written(hub, 3, line, 127), (std::vector<uint8_t>{0x80, 0x80}));
    EXPECT_EQ(Written(hub, 3, line, 126), (std::vector<uint8_t>{0x88, 0x80}));
}

TEST(LineHandler, ChainThumbnailAndSharpnessReport)
{
    sHub hub;
    CMemoryFileStream stream(false);
    CLineHandler first;
    first.Init(&hub.fData, &stream, 2);
    auto* next = new CRecordingHandler;
    next->Init(&hub.fData, nullptr, 2);
    first.SetNext(next);
    std::vector<uint16_t> line = Line({1, 2, 3, 4, 5, 6});
    EXPECT_EQ(first.HandleLine(line.data()), 7);
    first.Finish();
    EXPECT_EQ(next->fLines.size(), 1u);
    EXPECT_EQ(next->fLines[0], line);
    EXPECT_EQ(next->fFinished, 1);
    EXPECT_EQ(stream.Bytes().size(), 12u);

    std::vector<uint8_t> thumbnail(250 * 150 * 3, 0xEE);
    CLineHandlerThumbnail thumb(1000, 600, 256, thumbnail.data());
    EXPECT_EQ(thumb.GetThumbWidth(), 250);
    EXPECT_EQ(thumb.GetThumbHeight(), 150);
    std::vector<uint16_t> grey(1000 * 3, 6400);
    for (int y = 0; y < 600; ++y)
        thumb.HandleLine(grey.data());
    EXPECT_EQ(thumbnail.front(), 100);
    EXPECT_EQ(thumbnail.back(), 100);

    // Six sums of ((G - next G) / 20)^2 per segment, tab separated, a carriage return at the end.
    CMemoryFileStream report(false);
    CSharpDebugLineHandler sharp;
    sharp.Init(&hub.fData, &report, 12);
    std::vector<uint16_t> ramp(12 * 3, 0);
    for (int x = 0; x < 12; ++x)
        ramp[3 * size_t(x) + 1] = uint16_t(x * 100 + (x % 2) * 45);
    sharp.HandleLine(ramp.data());
    sharp.HandleLine(ramp.data());   // the second line is no report
    std::string text(report.Bytes().begin(), report.Bytes().end());
    // Pairs (0,1), (2,3), ...: (145 / 20)^2 = 49 each.
    EXPECT_EQ(text, std::string("49\0\t49\0\t49\0\t49\0\t49\0\t49\0\r", 6 * 4));
}

// With Convert on and lcms2 profiles, the RGB handlers write exactly the colour manager's
// conversion of the shifted line.
TEST(LineHandler, ConvertingHandlersWriteTheManagersConversion)
{
    const CInjectedProfiles saved{sProfileLists()};
    CColorSyncManagerNG manager({CColorSyncManagerNG::BuiltInProfileFolder()});
    manager.BuildProfileLists();
    CImageCorrection correction;
    CImageDescription description;
    correction.SetConvert(true);
    correction.SetRGBProfile(CFileSpec("sRGB Profile.icc"));
    CImageDataMacNG data(&manager, &correction, &description);
    const uint32_t width = 257;
    std::vector<uint16_t> line(width * 3);
    std::mt19937 random(49);
    for (uint16_t& v : line)
        v = uint16_t(random() % 16384);
    std::vector<uint16_t> expected = line;
    for (uint16_t& v : expected)
        v = uint16_t(v << 2);
    const CColorWorld world(CFileSpec("Quellmarin RGB"), CColorManager::eProfileInput, CFileSpec("sRGB Profile.icc"),
                            CColorManager::eProfileRGB);
    ASSERT_TRUE(world.IsValid());
    manager.ConvertRGB16(world, expected.data(), int32_t(width));
    ASSERT_NE(expected[0], uint16_t(line[0] << 2));   // the conversion changed something

    CMemoryFileStream stream16(true);
    std::unique_ptr<CLineHandler> rgb16(CLineCorrection::NewLineHandler(1, &data, &stream16, width, 0));
    std::vector<uint16_t> copy = line;
    rgb16->HandleLine(copy.data());
    ASSERT_EQ(stream16.Bytes().size(), size_t(width) * 6);
    for (size_t k = 0; k < expected.size(); ++k)
        ASSERT_EQ((stream16.Bytes()[2 * k] << 8) | stream16.Bytes()[2 * k + 1], expected[k]) << k;

    CMemoryFileStream stream8(true);
    std::unique_ptr<CLineHandler> rgb8(CLineCorrection::NewLineHandler(0, &data, &stream8, width, 0));
    copy = line;
    rgb8->HandleLine(copy.data());
    EXPECT_EQ(rgb8->Finish(), 0);   // a line this wide may still be converting until then
    ASSERT_EQ(stream8.Bytes().size(), size_t(width) * 3);
    for (size_t k = 0; k < expected.size(); ++k)
        ASSERT_EQ(stream8.Bytes()[k], expected[k] >> 8) << k;
}

// Lines handed to a pooled handler come out converted and in their order, for a picture of
// fewer lines than its ring of slots holds and for one that goes round the ring (the slots get
// their buffers as the lines first reach them).
TEST(LineHandler, PooledHandlersWriteEveryLineInOrderWhetherOrNotTheRingFills)
{
    const CInjectedProfiles saved{sProfileLists()};
    CColorSyncManagerNG manager({CColorSyncManagerNG::BuiltInProfileFolder()});
    manager.BuildProfileLists();
    CImageCorrection correction;
    CImageDescription description;
    correction.SetConvert(true);
    correction.SetRGBProfile(CFileSpec("sRGB Profile.icc"));
    CImageDataMacNG data(&manager, &correction, &description);
    const CColorWorld world(CFileSpec("Quellmarin RGB"), CColorManager::eProfileInput, CFileSpec("sRGB Profile.icc"),
                            CColorManager::eProfileRGB);
    ASSERT_TRUE(world.IsValid());
    const uint32_t width = 300;
    for (const int32_t lines : {5, 2500}) {
        SCOPED_TRACE(lines);
        std::mt19937 random{uint32_t(lines)};
        std::vector<uint8_t> expected;
        CMemoryFileStream stream(true);
        std::unique_ptr<CLineHandler> rgb8(CLineCorrection::NewLineHandler(0, &data, &stream, width, 0));
        for (int32_t y = 0; y < lines; ++y) {
            std::vector<uint16_t> line(width * 3);
            for (uint16_t& v : line)
                v = uint16_t(random() % 16384);
            std::vector<uint16_t> converted = line;
            for (uint16_t& v : converted)
                v = uint16_t(v << 2);
            manager.ConvertRGB16(world, converted.data(), int32_t(width));
            for (const uint16_t v : converted)
                expected.push_back(uint8_t(v >> 8));
            ASSERT_EQ(rgb8->HandleLine(line.data()), 0);
        }
        EXPECT_EQ(rgb8->Finish(), 0);
        ASSERT_EQ(stream.Bytes().size(), expected.size());
        EXPECT_TRUE(stream.Bytes() == expected);
    }
}

// The CMYK handler converts through its world into the CMYK profile whether Convert is set or
// not: it writes exactly the colour manager's conversion of the shifted line.
TEST(LineHandler, CmykHandlerConvertsWhateverConvertSays)
{
    namespace fs = std::filesystem;
    const fs::path folder = fs::temp_directory_path() / ("zr-cmyk-" + std::to_string(getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    ASSERT_TRUE(SaveCmykProfile(folder / "press.icc", "Test Press"));
    const CInjectedProfiles saved{sProfileLists()};
    CColorSyncManagerNG manager({CColorSyncManagerNG::BuiltInProfileFolder(), folder.string()});
    manager.BuildProfileLists();
    CImageCorrection correction;
    CImageDescription description;
    correction.SetConvert(false);
    correction.SetCMYKProfile(CFileSpec("Test Press"));
    CImageDataMacNG data(&manager, &correction, &description);

    const uint32_t width = 101;
    std::vector<uint16_t> line(width * 3);
    std::mt19937 random(4949);
    for (uint16_t& v : line)
        v = uint16_t(random() % 16384);
    std::vector<uint16_t> shifted = line;
    for (uint16_t& v : shifted)
        v = uint16_t(v << 2);
    const CColorWorld world(CFileSpec(kWorkingProfileNames[1]), CColorManager::eProfileInput, CFileSpec("Test Press"),
                            CColorManager::eProfileCMYK);
    ASSERT_TRUE(world.IsValid());
    std::vector<uint8_t> expected(size_t(width) * 4, 0xA5);
    manager.ConvertRGB16ToCMYK8(world, shifted.data(), expected.data(), int32_t(width));
    ASSERT_NE(expected, std::vector<uint8_t>(expected.size(), 0xA5));   // the world converts

    for (const bool convert : {false, true}) {
        SCOPED_TRACE(convert);
        correction.SetConvert(convert);
        CMemoryFileStream stream(true);
        std::unique_ptr<CLineHandler> handler(CLineCorrection::NewLineHandler(4, &data, &stream, width, 0));
        std::vector<uint16_t> copy = line;
        handler->HandleLine(copy.data());
        EXPECT_EQ(stream.Bytes(), expected);
    }
    fs::remove_all(folder);
}
