// The CCD live-video frame rendering: reordering, dark references, demosaic with its sampling,
// defect, hot-pixel and clip rules, rotation, colour and tone, and the frame dumps, against an
// independent numpy model (LiveVideoRenderModel.py) on small synthetic frames.
#include "UVideoCamera.h"

#include "ExternalProgram.h"
#include "FlowTestCamera.h"
#include "InstalledDebugManager.h"
#include "NumpyReference.h"
#include "UCamera.h"
#include "UCameraHW.h"
#include "UGradation.h"
#include "URawImageBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// A device that answers only its back type.
class CBackTypeHW : public CCameraHW {
public:
    CBackTypeHW(CCamera* camera, int32_t backType) : CCameraHW(camera), fBackType(backType) {}
    int32_t GetBackType() override { return fBackType; }

private:
    int32_t fBackType;
};

class CRenderTestCamera : public CFlowTestCamera {
public:
    void SetBackType(int32_t backType) { fHW = std::make_unique<CBackTypeHW>(this, backType); }
};

// A camera whose raw buffer carries the rotation, with a device of the given back type.
struct sRotatedCamera {
    explicit sRotatedCamera(int32_t rotation, int32_t backType = 0)
    {
        if (backType != 0)
            camera.SetBackType(backType);
        if (rotation == 0)
            return;
        // The smallest sensor the camera knows (its border layout does not matter here).
        camera.SetupSensorGeometryForSize(3120, 2060);
        if (camera.GetRawBuffer())
            camera.GetRawBuffer()->SetRotation(rotation);
    }
    CRenderTestCamera camera;
};

// A processor whose frame, block and defect state the test sets directly.
class CRenderProbe : private sRotatedCamera, public CVideoCamera {
public:
    explicit CRenderProbe(int32_t rotation = 0, int32_t backType = 0)
        : sRotatedCamera(rotation, backType), CVideoCamera(&camera, 0)
    {
    }

    void Use(int32_t mode, const sLiveVideoParameters& block)
    {
        fMode = uint16_t(mode);
        fModes[mode & 1].fParameters = block;
        fModes[mode & 1].fColorMatrix = DefaultLiveVideoColorMatrix();
    }
    void Defects(const std::vector<int32_t>& columns, int32_t offset, int32_t width)
    {
        fColumnBitmapBytes = (width + 7) / 8;
        fColumnBitmap = std::make_unique<uint8_t[]>(size_t(fColumnBitmapBytes));
        for (int32_t c : columns)
            fColumnBitmap[size_t(c >> 3)] |= uint8_t(0x80 >> (c & 7));
        fColumnOffset = offset;
    }
    bool Defective(int32_t bit) const { return fColumnBitmap && (fColumnBitmap[size_t(bit >> 3)] & (0x80 >> (bit & 7))); }
    void TopTrim(int32_t rows) { fTopTrim = rows; }
    void Border(int32_t border) { fColorBorder = border; }
    const Matrix3x3& Matrix() { return Current().fColorMatrix; }

    // A double buffer laid out as the reading does, the given frame received in the lower half.
    void Receive(const std::vector<uint16_t>& frame)
    {
        const sLiveVideoParameters& p = Current().fParameters;
        ASSERT_TRUE(AllocateFrameBuffer(p));
        std::memcpy(fDataStart + fLeadingSkip, frame.data(), size_t(p.fFrameBytes));
        fStatus = kRunning | kFrameAvailable | kUpperHalf;   // the lower half was completed last
        ++fFramesRead;
    }
    void Linearisation(bool on)
    {
        if (!on) {
            fLinearTable.reset();
            return;
        }
        fLinearTable = std::make_unique<int16_t[]>(65536);
        for (int32_t i = 0; i < 65536; ++i)
            fLinearTable[size_t(i)] = int16_t(2 * ((i * 7 + 13) & 0x3FFF));
    }

    CXPoint fSize{0, 0};
    CXPoint GetFrameSize() override { return fSize; }
};

struct sFrameCase {
    const char* name;
    int32_t pattern, F, R, Rc, V, Q, s, phase, rotation, windows, topTrim, columnOffset;
    bool plant;   // hot pixels, clipped samples and defective columns
    int32_t backType = 0;   // the device's; none without
};

struct sModel {
    std::string folder, manifest;
    sModel()
    {
        char pattern[] = "/tmp/zr-livevideo-XXXXXX";
        folder = mkdtemp(pattern) ? pattern : "";
    }
    ~sModel()
    {
        if (!folder.empty())
            std::filesystem::remove_all(folder);
    }
    template <class T>
    std::string Write(const std::string& name, const std::vector<T>& values)
    {
        std::ofstream out(folder + "/" + name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(values.data()), std::streamsize(values.size() * sizeof(T)));
        return name;
    }
    template <class T>
    std::vector<T> Read(const std::string& name)
    {
        std::ifstream in(folder + "/" + name, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<T> values(bytes.size() / sizeof(T));
        std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
        return values;
    }
    bool Run()
    {
        std::ofstream(folder + "/manifest.txt") << manifest;
        return RunCommand(std::string(kSystemPython) + " '" ZR_LIVE_VIDEO_MODEL "' '" + folder + "'", eErrorOutput::kShow)
                   .fStatus
               == 0;
    }
};

std::string List(const int32_t* values, int32_t count)
{
    std::string text;
    for (int32_t i = 0; i < count; ++i)
        text += (i ? "," : "") + std::to_string(values[i]);
    return text;
}

std::string BlockArguments(const sLiveVideoParameters& p)
{
    return " rw=" + std::to_string(p.fRowWidth) + " rows=" + std::to_string(p.fFrameBytes / p.fRowWidth / 2)
           + " S=" + std::to_string(p.fSplitPosition) + " Q=" + std::to_string(p.fQuadrantSplitRow)
           + " R=" + std::to_string(p.fRowCount) + " F=" + std::to_string(p.fFirstImageRow)
           + " Rc=" + std::to_string(p.fReferenceRowCount) + " V=" + std::to_string(p.fVerticalTrim)
           + " pattern=" + std::to_string(p.fReadoutPattern) + " s=" + std::to_string(p.fFirstSamplingFactor)
           + " samp=" + std::to_string(p.fSamplingFactor) + " phase=" + std::to_string(p.fPhaseFlags)
           + " count=" + std::to_string(p.fWindowCount) + " tops=" + List(p.fWindowTops, 3)
           + " lefts=" + List(p.fWindowLefts, 3) + " heights=" + List(p.fWindowHeights, 3)
           + " widths=" + List(p.fWindowWidths, 3) + " zones=" + std::to_string(p.fZoneCount)
           + " zs=" + List(p.fZoneStarts, 3) + " ze=" + List(p.fZoneEnds, 3)
           + " g2=" + std::to_string(p.fSensorGeometry[1]);
}

// A frame of the case's layout: dark top rows, the image (a gradient with noise), reference rows
// whose leading ones still carry charge, and spare rows below.
std::vector<uint16_t> BuildFrame(const sLiveVideoParameters& p, std::mt19937& random)
{
    const int32_t rows = p.fFrameBytes / p.fRowWidth / 2;
    std::vector<uint16_t> frame(size_t(rows) * p.fRowWidth);
    std::uniform_int_distribution<int32_t> noise(0, 400), dark(180, 260);
    for (int32_t y = 0; y < rows; ++y)
        for (int32_t x = 0; x < p.fRowWidth; ++x) {
            int32_t v = 1500 + 40 * x + 25 * y + noise(random) + ((x & 1) ? 700 : 0) + ((y & 1) ? 0 : 300);
            if (y < p.fFirstImageRow)
                v = dark(random);
            const int32_t reference = y - (p.fFirstImageRow + p.fRowCount);
            if (reference >= 0)
                v = reference < 2 ? 3000 + noise(random) : dark(random);
            frame[size_t(y) * p.fRowWidth + x] = uint16_t(std::min(v, 60000));
        }
    return frame;
}

sLiveVideoParameters Block(const sFrameCase& c)
{
    sLiveVideoParameters p;
    const bool overview = c.s > 1;
    const int32_t windowWidth = 10, windowHeight = c.R;
    p.fRowWidth = overview ? windowWidth * c.s + 16 : 48;
    const int32_t rows = std::max(c.F, 8) + c.R + c.Rc + 12;
    p.fFrameBytes = p.fRowWidth * rows * 2;
    p.fReadoutPattern = c.pattern;
    p.fFirstImageRow = c.F;
    p.fRowCount = c.R;
    p.fReferenceRowCount = c.Rc;
    p.fVerticalTrim = c.V;
    p.fQuadrantSplitRow = c.Q;
    p.fFirstSamplingFactor = c.s;
    p.fSamplingFactor = overview ? c.s : 1;
    p.fPhaseFlags = c.phase;
    p.fSensorGeometry[1] = overview ? 3 : 0;
    p.fWindowCount = c.windows;
    for (int32_t w = 0; w < c.windows; ++w) {
        p.fWindowLefts[w] = overview ? 0 : 5 + 13 * w;
        p.fWindowWidths[w] = overview ? windowWidth : 24;
        p.fWindowTops[w] = 100 + (windowHeight + 4) * w;
        p.fWindowHeights[w] = c.windows > 1 ? windowHeight / c.windows : windowHeight;
    }
    p.fZoneCount = c.windows;
    for (int32_t w = 0; w < c.windows; ++w) {
        p.fZoneStarts[w] = p.fWindowTops[w];
        p.fZoneEnds[w] = p.fWindowTops[w] + p.fWindowHeights[w];
    }
    return p;
}

bool Close(double ours, double model)
{
    return std::fabs(ours - model) <= 1e-6 * std::max(1.0, std::fabs(model));
}

}   // namespace

// Every readout pattern, sampling, phase, rotation and window count against the model.
TEST(LiveVideoRender, RenderRawMatchesTheModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "python3 with numpy is missing";
    // name, pattern, F, R, Rc, V, Q, s, phase, rotation, windows, top trim, column offset, plant
    const sFrameCase cases[] = {
        {"p1-detail", 1, 8, 20, 6, 0, 0, 1, 0, 0, 1, 0, 3, true},
        {"p3-trimmed-top", 3, 8, 20, 6, 0, 0, 1, 0, 0, 1, 5, 0, true},
        {"p1-no-references", 1, 2, 18, 0, 0, 0, 1, 0, 0, 1, 0, 0, false},
        {"p5-even-odd", 5, 9, 20, 4, 0, 0, 1, 2, 0, 1, 0, 0, true},
        {"p7-default-halves", 7, 0, 24, 16, 1, 0, 1, 0, 0, 1, 0, 0, false},
        {"p7-few-references", 7, 0, 24, 4, 0, 0, 1, 0, 0, 1, 0, 0, false},
        {"p7-first-row", 7, 16, 24, 16, 1, 0, 1, 0, 0, 1, 0, 0, false},
        {"p7-quadrant-above", 7, 16, 24, 16, 0, 130, 1, 0, 0, 1, 0, 0, false},
        {"p6-quadrant-below", 6, 16, 24, 16, 1, 90, 1, 2, 0, 1, 0, 0, false},
        {"sampling-3", 1, 8, 16, 6, 0, 0, 3, 0, 0, 1, 0, 0, true},
        {"sampling-5-phase", 1, 8, 16, 6, 0, 0, 5, 2, 0, 1, 0, 1, true},
        {"sampling-7", 1, 8, 16, 6, 0, 0, 7, 0, 0, 1, 0, 0, false},
        {"sampling-9", 5, 8, 16, 6, 0, 0, 9, 2, 0, 1, 0, 0, false},
        {"sampling-11", 1, 8, 16, 6, 0, 0, 11, 0, 0, 1, 0, 0, false},
        {"sampling-13", 1, 8, 12, 6, 0, 0, 13, 0, 0, 1, 0, 0, false},
        {"rotation-90", 1, 8, 20, 6, 0, 0, 1, 0, 90, 1, 0, 0, true},
        {"rotation-180", 1, 8, 20, 6, 0, 0, 3, 0, 180, 1, 0, 0, true},
        {"rotation-270", 3, 8, 20, 6, 0, 0, 1, 2, 270, 1, 0, 0, true},
        {"two-windows", 1, 8, 20, 6, 0, 0, 1, 0, 0, 2, 0, 0, true},
        // New backs: sampled, the first row less the top trim; at full resolution with the
        // quadrant split row in window 0, the halves meet where the source rows say.
        {"p7-new-back-sampled", 7, 20, 24, 16, 0, 0, 3, 0, 0, 1, 2, 0, false, 50},
        {"p7-old-back-sampled", 7, 20, 24, 16, 0, 0, 3, 0, 0, 1, 2, 0, false, 49},
        {"p7-new-back-quadrant", 7, 16, 24, 16, 0, 110, 1, 0, 0, 1, 0, 0, false, 53},
        {"p7-new-back-quadrant-trimmed", 7, 16, 24, 16, 1, 110, 1, 2, 0, 1, 0, 0, false, 51},
        {"p7-new-back-quadrant-outside", 6, 16, 24, 16, 0, 90, 1, 0, 0, 1, 0, 0, false, 52},
    };
    sModel model;
    struct sRun {
        std::string name;
        int32_t window, width, height;
        std::vector<float> ours;
    };
    std::vector<sRun> runs;
    std::mt19937 random(151);
    for (const sFrameCase& c : cases) {
        CRenderProbe probe(c.rotation, c.backType);
        const sLiveVideoParameters p = Block(c);
        probe.Use(c.s > 1 ? 0 : 1, p);
        probe.TopTrim(c.topTrim);
        std::vector<uint16_t> frame = BuildFrame(p, random);
        std::vector<int32_t> defects;
        if (c.plant) {
            const int32_t first = p.fFirstImageRow, left = c.s > 1 ? 2 : p.fWindowLefts[0], s = c.s;
            // Hot pixels at red and blue sites, clipped samples beside and on sites.
            for (int32_t k = 0; k < 6; ++k) {
                const int32_t x = left + (4 + 2 * k) * s, y = first + 2 + 3 * k;
                frame[size_t(y) * p.fRowWidth + x] = uint16_t(20000 + 1000 * k);
                frame[size_t(y + 1) * p.fRowWidth + x + s + 1] = uint16_t(0xFFFC + (k & 3));
            }
            frame[size_t(first + 5) * p.fRowWidth + left + 2 * s] = 0xFFFF;
            // Defective columns on a site and left and right of sites (bits before the offset).
            for (int32_t x : {left + 3 * s, left + 6 * s - 1, left + 9 * s + 1, left})
                defects.push_back(x - c.columnOffset);
            probe.Defects(defects, c.columnOffset, p.fRowWidth + 8);
        }
        const std::string frameFile = model.Write(std::string(c.name) + ".frame", frame);
        const std::string defectFile = c.plant ? model.Write(std::string(c.name) + ".defects", defects) : "none";
        for (int32_t w = 0; w < c.windows; ++w) {
            int32_t width = p.fWindowWidths[0];
            int32_t height = (c.pattern & ~1) == 6 ? p.fWindowHeights[0] - 2 * c.V : p.fWindowHeights[0];
            if (c.rotation == 90 || c.rotation == 270)
                std::swap(width, height);
            sRun run{std::string(c.name) + "-w" + std::to_string(w), w, width, height, {}};
            run.ours.assign(size_t(width) * height * 3, -1.0f);
            probe.RenderRaw(frame.data(), w, run.ours.data(), width, height);
            model.manifest += "render " + run.name + " frame=" + frameFile + BlockArguments(p) + " window="
                              + std::to_string(w) + " width=" + std::to_string(width) + " height="
                              + std::to_string(height) + " rotation=" + std::to_string(c.rotation)
                              + " toptrim=" + std::to_string(c.topTrim) + " offset=" + std::to_string(c.columnOffset)
                              + " defects=" + defectFile + " newback="
                              + std::to_string(c.backType >= 50 && c.backType <= 53 ? 1 : 0) + "\n";
            runs.push_back(std::move(run));
        }
    }
    ASSERT_TRUE(model.Run());
    for (const sRun& run : runs) {
        const std::vector<double> expected = model.Read<double>(run.name + ".rgb");
        ASSERT_EQ(expected.size(), run.ours.size()) << run.name;
        int32_t differences = 0;
        for (size_t i = 0; i < expected.size(); ++i)
            if (!Close(run.ours[i], expected[i]) && differences++ < 4)
                ADD_FAILURE() << run.name << " pixel " << i / 3 << " channel " << i % 3 << ": " << run.ours[i]
                              << " against " << expected[i];
        EXPECT_EQ(differences, 0) << run.name;
    }
}

// A column whose reference rows all carry charge and that has no top rows renders against 0xFFFE.
TEST(LiveVideoRender, ColumnWithoutReferencesRendersAgainstNoReference)
{
    CRenderProbe probe;
    // Two rows above the image (no top rows to average) and no reference rows after it.
    sLiveVideoParameters p = Block({"x", 1, 2, 8, 0, 0, 0, 1, 0, 0, 1, 0, 0, false});
    probe.Use(1, p);
    const int32_t rows = p.fFrameBytes / p.fRowWidth / 2;
    const std::vector<uint16_t> frame(size_t(rows) * p.fRowWidth, 0xFFF0);
    std::vector<float> rgb(size_t(24) * 8 * 3);
    probe.RenderRaw(frame.data(), 0, rgb.data(), 24, 8);
    // Red and blue sites render their own sample against it (the last row's lower neighbours
    // are the row that holds the reference itself).
    for (int32_t r = 0; r < 7; ++r)
        for (int32_t i = 0; i < 24; ++i) {
            const int32_t column = p.fWindowLefts[0] + i;
            if ((column & 1) == (r & 1))
                ASSERT_EQ(rgb[(size_t(r) * 24 + i) * 3 + ((r & 1) ? 2 : 0)], float(0xFFF0 - 0xFFFE)) << r << "," << i;
        }
}

// Two- and four-output frames come out in sensor order, the four-output values through the
// linearisation table when there is one; the two-output ones never use it.
TEST(LiveVideoRender, ReorderingMatchesTheModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "python3 with numpy is missing";
    struct sCase {
        const char* name;
        int32_t split, quadrant, table;
    } const cases[] = {{"two", 12, 0, 0}, {"two-table", 12, 0, 1}, {"four", 12, 40, 0}, {"four-table", 12, 40, 1},
                       {"none", 0, 0, 1}};
    sModel model;
    std::vector<std::pair<std::string, std::vector<uint16_t>>> ours;
    std::mt19937 random(7);
    std::uniform_int_distribution<int32_t> values(0, 65535);
    for (const sCase& c : cases) {
        CRenderProbe probe;
        sLiveVideoParameters p;
        p.fRowWidth = 24;
        p.fSplitPosition = c.split;
        p.fQuadrantSplitRow = c.quadrant;
        p.fFirstImageRow = 3;
        p.fRowCount = 11;
        p.fVerticalTrim = 1;
        p.fReferenceRowCount = 6;
        const int32_t rows = 20;   // 12 image rows, 6 reference rows, 2 more
        p.fFrameBytes = p.fRowWidth * rows * 2;
        probe.Use(1, p);
        probe.Linearisation(c.table != 0);
        std::vector<uint16_t> frame(size_t(rows) * p.fRowWidth);
        for (uint16_t& v : frame)
            v = uint16_t(values(random));
        probe.Receive(frame);
        const uint16_t* sorted = probe.GetFrameData(0);
        ASSERT_NE(sorted, nullptr) << c.name;
        ours.emplace_back(c.name, std::vector<uint16_t>(sorted, sorted + frame.size()));
        std::string table = "none";
        if (c.table && probe.GetLinearisationTable())
            table = model.Write(std::string(c.name) + ".table",
                                std::vector<int16_t>(probe.GetLinearisationTable(), probe.GetLinearisationTable() + 65536));
        model.manifest += std::string("reorder ") + c.name + " in=" + model.Write(std::string(c.name) + ".in", frame)
                          + BlockArguments(p) + " table=" + table + "\n";
        // Processed once per frame: asking again changes nothing.
        EXPECT_EQ(probe.GetFrameData(0), sorted);
        EXPECT_TRUE(std::equal(sorted, sorted + frame.size(), ours.back().second.begin())) << c.name;
    }
    ASSERT_TRUE(model.Run());
    for (const auto& [name, values] : ours)
        EXPECT_EQ(values, model.Read<uint16_t>(name + ".out")) << name;
}

// With both keys set, each frame writes both dumps under one number: 16-bit images of row width
// by frame rows. A support folder path of 200 characters writes nothing.
TEST(LiveVideoRender, DumpsBothFramesUnderOneNumber)
{
    if (!HasProgram("tiffinfo"))
        GTEST_SKIP() << "tiffinfo is missing";
    CInstalledDebugManager<> installed;
    for (std::string key : {"DumpLiveVideo", "DumpLiveVideoOut"})
        installed.fManager.SetKey(key, false, 1);
    const std::string folder = installed.fFolder.Path();

    CRenderProbe probe;
    sLiveVideoParameters p;
    p.fRowWidth = 20;
    p.fSplitPosition = 10;
    p.fFrameBytes = 20 * 7 * 2;
    probe.Use(1, p);
    std::vector<uint16_t> frame(20 * 7, 1234);
    for (int32_t n = 0; n < 2; ++n) {
        probe.Receive(frame);
        ASSERT_NE(probe.GetFrameData(0), nullptr);
        probe.GetFrameData(0);   // the same frame again: no further dump
    }
    for (const char* name : {"LiveVideo_0.tif", "LiveVideoOut_0.tif", "LiveVideo_1.tif", "LiveVideoOut_1.tif"}) {
        const std::string path = folder + "/" + name;
        ASSERT_TRUE(std::filesystem::exists(path)) << name;
        const std::string info = RunCommand("tiffinfo '" + path + "'").fOutput;
        EXPECT_NE(info.find("Image Width: 20 Image Length: 7"), std::string::npos) << info;
        EXPECT_NE(info.find("Bits/Sample: 16"), std::string::npos) << info;
    }
    EXPECT_FALSE(std::filesystem::exists(folder + "/LiveVideo_2.tif"));

    // A folder path longer than 199 characters.
    std::string deep = folder + "/";
    deep += std::string(200 - deep.size() - 1, 'd');
    ASSERT_EQ(deep.size(), 199u);
    deep += "e";
    std::filesystem::create_directories(deep);
    const CFileSpec saved = gSupportFolderSpec;
    gSupportFolderSpec = CFileSpec(deep.c_str());
    probe.Receive(frame);
    EXPECT_NE(probe.GetFrameData(0), nullptr);
    gSupportFolderSpec = saved;
    EXPECT_TRUE(std::filesystem::is_empty(deep));
}

// Colour and tone against the model, with and without a white-balance pick.
TEST(LiveVideoRender, ColorAndToneMatchTheModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "python3 with numpy is missing";
    const uint16_t* toneTable = GetToneTable(eToneTable::kStrong);
    ASSERT_NE(toneTable, nullptr);
    struct sCase {
        const char* name;
        int32_t width, height, border, scale;
        bool pick;
    } const cases[] = {{"bright", 17, 11, 1, 60000, false},
                       {"dim", 16, 9, 1, 9000, false},
                       {"no-border", 8, 6, 0, 40000, false},
                       {"pick", 15, 10, 1, 20000, true}};
    sModel model;
    const std::string table = model.Write("tone.table", std::vector<uint16_t>(toneTable, toneTable + 65536));
    std::vector<std::pair<std::string, std::vector<float>>> ours;
    std::vector<Matrix3x3> matrices;
    std::mt19937 random(11);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (const sCase& c : cases) {
        CRenderProbe probe;
        sLiveVideoParameters p;
        probe.Use(1, p);
        probe.Border(c.border);
        probe.fSize = CXPoint(c.width, c.height);
        std::vector<float> image(size_t(c.width) * c.height * 3);
        for (size_t i = 0; i < image.size(); ++i)
            image[i] = unit(random) * float(c.scale) * (i % 3 == 2 ? 0.5f : 1.0f) - 300.0f;
        const int32_t px = c.width / 3, py = c.height / 2;
        if (c.pick) {
            probe.SetWhiteBalancePoint(Matrix2x1((px + 0.5) / c.width, (py + 0.5) / c.height));
            for (int32_t i = 0; i < 3; ++i)
                image[(size_t(py + 1) * c.width + px + 1) * 3 + i] = 5000.0f + 3000.0f * i;
        }
        std::string line = std::string("tone ") + c.name + " in=" + model.Write(std::string(c.name) + ".in", image)
                           + " width=" + std::to_string(c.width) + " height=" + std::to_string(c.height)
                           + " border=" + std::to_string(c.border) + " wb=" + std::to_string(int32_t(c.pick))
                           + " wbx=" + std::to_string(px) + " wby=" + std::to_string(py) + " table=" + table
                           + " matrix=1600000,-200000,-400000,-100000,1200000,-100000,-200000,-400000,1600000\n";
        model.manifest += line;
        probe.ApplyColorAndTone(image.data(), c.width, c.height);
        ours.emplace_back(c.name, image);
        matrices.push_back(probe.Matrix());
    }
    ASSERT_TRUE(model.Run());
    for (size_t k = 0; k < ours.size(); ++k) {
        const auto& [name, values] = ours[k];
        const std::vector<double> expected = model.Read<double>(name + ".rgb");
        ASSERT_EQ(expected.size(), values.size()) << name;
        for (size_t i = 0; i < values.size(); ++i)
            ASSERT_LE(std::fabs(values[i] - expected[i]), 1.0 / 65535 + 1e-7) << name << " at " << i;
        const std::vector<double> matrix = model.Read<double>(name + ".matrix");
        ASSERT_EQ(matrix.size(), 9u);
        for (int32_t i = 0; i < 9; ++i)
            EXPECT_NEAR(matrices[k].GetElement(i), matrix[size_t(i)], 1e-9) << name;
    }
}

// Maxima below 30,000 are scaled up so that the smallest becomes 30,000: (20,000, 25,000,
// 10,000) normalise as (60,000, 75,000, 30,000).
TEST(LiveVideoRender, SmallMaximaAreScaledBeforeNormalising)
{
    CRenderProbe probe;
    probe.Use(1, sLiveVideoParameters());
    probe.Border(0);
    // An identity matrix: the normalisation divides by the largest scaled maximum, 75,000.
    probe.ModeRecord(1).fColorMatrix = Matrix3x3();
    std::vector<float> image = {20000, 25000, 10000, 7500, 7500, 7500};
    probe.ApplyColorAndTone(image.data(), 2, 1);
    const uint16_t* tone = GetToneTable(eToneTable::kStrong);
    EXPECT_FLOAT_EQ(image[0], float(tone[int32_t(20000.0 / 75000 * 65535)] / 65535.0));
    EXPECT_FLOAT_EQ(image[1], float(tone[int32_t(25000.0 / 75000 * 65535)] / 65535.0));
    EXPECT_FLOAT_EQ(image[3], float(tone[int32_t(7500.0 / 75000 * 65535)] / 65535.0));
}

// A pick on a grey patch balances it: the three channel means come out equal.
TEST(LiveVideoRender, WhiteBalancePickEqualisesAGreyPatch)
{
    CRenderProbe probe;
    probe.Use(1, sLiveVideoParameters());
    probe.Border(1);
    const int32_t width = 20, height = 12;
    probe.fSize = CXPoint(width, height);
    std::vector<float> image(size_t(width) * height * 3);
    std::mt19937 random(3);
    std::uniform_real_distribution<float> noise(-20.0f, 20.0f);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            float* px = &image[(size_t(y) * width + x) * 3];
            const bool patch = x >= 6 && x < 14 && y >= 3 && y < 9;
            const float level = patch ? 12000.0f : 30000.0f + 300.0f * x;
            px[0] = level * 1.3f + noise(random);   // a warm light
            px[1] = level + noise(random);
            px[2] = level * 0.6f + noise(random);
        }
    probe.SetWhiteBalancePoint(Matrix2x1(0.5, 0.5));
    probe.ApplyColorAndTone(image.data(), width, height);
    double means[3] = {0, 0, 0};
    for (int32_t y = 3; y < 9; ++y)
        for (int32_t x = 6; x < 14; ++x)
            for (int32_t c = 0; c < 3; ++c)
                means[c] += image[(size_t(y) * width + x) * 3 + c];
    EXPECT_NEAR(means[0] / means[1], 1.0, 0.01);
    EXPECT_NEAR(means[2] / means[1], 1.0, 0.01);
}

// The 16-bit output maps 1.0 to 65535 and 0.5 to 32767, below 0 to 0 and above 1 to 65535.
TEST(LiveVideoRender, SixteenBitOutputTruncatesAndClamps)
{
    class CFixedFrame : public CRenderProbe {
    public:
        CFixedFrame() { fSize = CXPoint(2, 2); }
        bool RenderFrame(float* rgb, int32_t* width, int32_t* height, float* second) override
        {
            const float values[12] = {1.0f, 0.5f, 0.0f, -0.25f, 1.5f, 0.99999f, 0.25f, 0.3f, 0.75f, 2.0f, 0.1f, 0.6f};
            for (float* out : {rgb, second})
                if (out)
                    std::copy(values, values + 12, out);
            *width = 2;
            *height = 2;
            return true;
        }
    } probe;
    std::vector<uint16_t> out(12), second(12);
    int32_t width = 0, height = 0;
    ASSERT_TRUE(probe.RenderFrame16(out.data(), &width, &height, second.data()));
    const std::vector<uint16_t> expected = {65535, 32767, 0, 0, 65535, 65534, 16383, 19660, 49151, 65535, 6553, 39321};
    EXPECT_EQ(out, expected);
    EXPECT_EQ(second, expected);
}

// Without an available frame nothing is rendered; with one, window 0 and the second window of a
// detail frame come out toned, and the frame is reordered only once.
TEST(LiveVideoRender, RenderFrameNeedsAnAvailableFrame)
{
    CRenderProbe probe;
    sLiveVideoParameters p = Block({"x", 1, 8, 20, 6, 0, 0, 1, 0, 0, 2, 0, 0, false});
    probe.Use(1, p);
    probe.fSize = CXPoint(p.fWindowWidths[0], p.fWindowHeights[0]);
    std::vector<float> rgb(size_t(probe.fSize.fX) * probe.fSize.fY * 3, -1.0f), second(rgb);
    int32_t width = 0, height = 0;
    EXPECT_FALSE(probe.RenderFrame(rgb.data(), &width, &height, second.data()));
    EXPECT_EQ(rgb[0], -1.0f);

    std::mt19937 random(5);
    probe.Receive(BuildFrame(p, random));
    ASSERT_TRUE(probe.RenderFrame(rgb.data(), &width, &height, second.data()));
    EXPECT_EQ(width, probe.fSize.fX);
    EXPECT_EQ(height, probe.fSize.fY);
    for (const std::vector<float>* image : {&rgb, &second})
        for (float v : *image)
            ASSERT_TRUE(v >= 0.0f && v <= 1.0f) << v;
    EXPECT_NE(rgb, second);
}

// A block that claims more frame bytes than the buffer was laid out for (beyond the last 512-byte
// unit it has room for) is neither reordered nor rendered.
TEST(LiveVideoRender, FrameBeyondItsBufferIsNotRendered)
{
    CRenderProbe probe;
    sLiveVideoParameters p = Block({"x", 1, 8, 20, 6, 0, 0, 1, 0, 0, 1, 0, 0, false});
    p.fSplitPosition = p.fRowWidth / 2;
    probe.Use(1, p);
    probe.fSize = CXPoint(p.fWindowWidths[0], p.fWindowHeights[0]);
    std::mt19937 random(9);
    probe.Receive(BuildFrame(p, random));
    probe.ModeRecord(1).fParameters.fFrameBytes += 4 * p.fRowWidth + 512;
    std::vector<float> rgb(size_t(probe.fSize.fX) * probe.fSize.fY * 3, -1.0f);
    int32_t width = 0, height = 0;
    EXPECT_EQ(probe.GetFrameData(0), nullptr);
    EXPECT_FALSE(probe.RenderFrame(rgb.data(), &width, &height, nullptr));
    EXPECT_EQ(rgb[0], -1.0f);
}

// Columns whose value in the row is 4,095 or less are marked; the bitmap starts clear.
TEST(LiveVideoRender, MarksColumnsFromARow)
{
    CRenderProbe probe;
    probe.Defects({1, 2, 3}, 0, 16);
    const std::vector<uint16_t> row = {5000, 4095, 4096, 0, 65535, 12, 4097, 4094, 9000, 1};
    probe.MarkColumnsFromRow(row.data(), int32_t(row.size()));
    for (int32_t c = 0; c < 10; ++c)
        EXPECT_EQ(probe.Defective(c), row[size_t(c)] <= 4095) << c;
}

// Relative points land in sensor columns and window rows by the rotation; a point that is not a
// number counts as 0 and a huge one stops at 2^30 instead of overflowing the conversion.
TEST(LiveVideoRender, MapsPointsByRotation)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct sCase {
        int32_t rotation;
        double px, py;
        int32_t x, y;
    } const cases[] = {{0, 0.25, 0.5, 125, 40},    {90, 0.25, 0.5, 150, 59},  {180, 0.25, 0.5, 174, 39},
                       {270, 0.25, 0.5, 149, 20},  {0, 0.0, 0.0, 100, 0},     {180, 0.0, 0.0, 199, 79},
                       {90, 1.0, 1.0, 200, -1},    {270, 0.999, 0.0, 199, 79}, {0, nan, inf, 100, 0},
                       {90, 1e300, -1e300, -(1 << 30), -(1 << 30)},          {0, 3e7, 1e9, 1 << 30, 1 << 30}};
    for (const sCase& c : cases) {
        CRenderProbe probe(c.rotation);
        sLiveVideoParameters p;
        p.fWindowCount = 1;
        p.fWindowLefts[0] = 100;
        p.fWindowWidths[0] = 100;
        p.fWindowHeights[0] = 80;
        probe.Use(1, p);
        const CXPoint point = probe.MapPointToSensor(Matrix2x1(c.px, c.py), 0);
        EXPECT_EQ(point.fX, c.x) << c.rotation << " " << c.px << "," << c.py;
        EXPECT_EQ(point.fY, c.y) << c.rotation << " " << c.px << "," << c.py;
    }
}

namespace {

// FNV-1a over the bytes of the rendered values.
uint64_t Fingerprint(const std::vector<float>& values, uint64_t hash = 14695981039346656037ull)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(values.data());
    for (size_t i = 0; i < values.size() * sizeof(float); ++i)
        hash = (hash ^ bytes[i]) * 1099511628211ull;
    return hash;
}

// A detail block of two windows wide enough for whole runs of common sites.
sLiveVideoParameters WideDetailBlock(int32_t pattern, int32_t phase)
{
    sLiveVideoParameters p = Block({"x", pattern, 8, 40, 6, 0, 0, 1, phase, 0, 2, 0, 0, false});
    p.fRowWidth = 160;
    p.fFrameBytes = p.fRowWidth * (8 + 40 + 6 + 12) * 2;
    for (int32_t w = 0; w < 2; ++w) {
        p.fWindowLefts[w] = 7 + 31 * w;
        p.fWindowWidths[w] = 96;
    }
    return p;
}

}   // namespace

// The detail frame against the scene: three colour planes, each a plane in the sensor's rows and
// columns with even slopes, over a flat dark level, render as the planes themselves at every
// pixel whose rows lie inside the window (the demosaic's averages of a plane are the plane).
TEST(LiveVideoRender, DetailFrameRendersTheScenesPlanes)
{
    const auto plane = [](int32_t colour, int32_t x, int32_t y) {
        const int32_t base[3] = {6000, 9000, 4000}, dx[3] = {6, 4, 2}, dy[3] = {-2, 8, 4};
        return base[colour] + dx[colour] * x + dy[colour] * y;
    };
    for (const int32_t phase : {0, 2})
        for (const int32_t rotation : {0, 90}) {
            SCOPED_TRACE("phase " + std::to_string(phase) + " rotation " + std::to_string(rotation));
            CRenderProbe probe(rotation);
            const sLiveVideoParameters p = WideDetailBlock(1, phase);
            probe.Use(1, p);
            const int32_t rows = p.fFrameBytes / p.fRowWidth / 2, h = p.fWindowHeights[0];
            std::vector<uint16_t> frame(size_t(rows) * p.fRowWidth, 200);
            // Both windows' rows start on an even frame row, so one layout serves the image.
            for (int32_t y = p.fFirstImageRow; y < p.fFirstImageRow + p.fRowCount; ++y)
                for (int32_t x = 0; x < p.fRowWidth; ++x) {
                    const bool oddRow = (((y - p.fFirstImageRow) & 1) != 0) != (phase == 2);
                    const int32_t colour = ((x & 1) != 0) != oddRow ? 1 : ((x & 1) ? 2 : 0);
                    frame[size_t(y) * p.fRowWidth + x] = uint16_t(200 + plane(colour, x, y));
                }
            const int32_t width = p.fWindowWidths[0];
            for (int32_t w = 0; w < 2; ++w) {
                std::vector<float> rgb(size_t(width) * h * 3, -1.0f);
                const bool sideways = rotation == 90;
                probe.RenderRaw(frame.data(), w, rgb.data(), sideways ? h : width, sideways ? width : h);
                for (int32_t r = 2; r < h - 2; ++r)
                    for (int32_t i = 0; i < width; ++i) {
                        const int32_t x = p.fWindowLefts[w] + i, y = p.fFirstImageRow + h * w + r;
                        const size_t at = sideways ? size_t(i) * h + size_t(h - 1 - r) : size_t(r) * width + i;
                        for (int32_t c = 0; c < 3; ++c)
                            ASSERT_EQ(rgb[at * 3 + c], float(plane(c, x, y))) << "window " << w << " row " << r
                                                                              << " column " << i << " colour " << c;
                    }
            }
        }
}

// The toned detail frame, noise, hot pixels, clipped samples and defective columns included,
// bit for bit as the renderer gave it when the scene check above and the model held: a change
// of speed must not change a pixel. With and without the vector paths.
TEST(LiveVideoRender, DetailFrameKeepsItsBits)
{
    struct sCase {
        int32_t pattern, phase, rotation;
        uint64_t fingerprint;
    } const cases[] = {
        {1, 0, 0, 2203522314203349561ull},
        {5, 2, 0, 3451603591635920052ull},
        {1, 2, 90, 5655167608011799153ull},
        {3, 0, 270, 6551984491718297161ull},
    };
    for (const sCase& c : cases)
        for (const char* narrow : {"", "noavx512", "noavx2"}) {
            SCOPED_TRACE("pattern " + std::to_string(c.pattern) + " rotation " + std::to_string(c.rotation) + " "
                         + narrow);
            CInstalledDebugManager<> debug;
            std::string key = narrow;
            if (!key.empty())
                debug.fManager.SetKey(key, false, 1);
            CRenderProbe probe(c.rotation);
            const sLiveVideoParameters p = WideDetailBlock(c.pattern, c.phase);
            probe.Use(1, p);
            const bool sideways = c.rotation == 90 || c.rotation == 270;
            const int32_t width = p.fWindowWidths[0], height = p.fWindowHeights[0];
            probe.fSize = sideways ? CXPoint(height, width) : CXPoint(width, height);
            std::mt19937 random(151);
            std::vector<uint16_t> frame = BuildFrame(p, random);
            const int32_t first = p.fFirstImageRow;
            for (int32_t k = 0; k < 12; ++k) {
                const int32_t x = 12 + 9 * k, y = first + 3 + 3 * k;
                frame[size_t(y) * p.fRowWidth + x] = uint16_t(30000 + 1000 * k);
                frame[size_t(y + 1) * p.fRowWidth + x + 5] = uint16_t(0xFFFC + (k & 3));
            }
            probe.Defects({20, 61, 90}, 0, p.fRowWidth);
            probe.Receive(frame);
            std::vector<float> rgb(size_t(width) * height * 3, -1.0f), second(rgb);
            int32_t w = 0, h = 0;
            ASSERT_TRUE(probe.RenderFrame(rgb.data(), &w, &h, second.data()));
            EXPECT_EQ(Fingerprint(second, Fingerprint(rgb)), c.fingerprint);
        }
}

// The overview's robust sums eight positions at a time against the site rules position by
// position (the path without vector runs), bit for bit: every readout pattern's references, both
// phases, a rotation, samplings whose positions reach none to nine either side, and samples across
// the whole range (clipped ones, hot pixels, samples below their references) in columns up to the
// frame's edges.
TEST(LiveVideoRender, OverviewRobustSumsKeepTheSiteRulesBits)
{
    struct sCase {
        int32_t pattern, s, phase, rotation;
    } const cases[] = {
        {1, 7, 0, 0}, {5, 11, 2, 0}, {3, 13, 0, 90}, {1, 15, 2, 0}, {7, 17, 0, 0}, {1, 27, 0, 0},
    };
    std::mt19937 random(1511);
    CInstalledDebugManager<> debug;
    for (const sCase& c : cases) {
        SCOPED_TRACE("pattern " + std::to_string(c.pattern) + " sampling " + std::to_string(c.s));
        sLiveVideoParameters p = Block({"x", c.pattern, 8, 12, 6, 0, 0, c.s, c.phase, c.rotation, 1, 0, 0, false});
        // Forty outputs from column 0 over a row that ends four columns after the last one's
        // site: the first and (from sampling 9) the last read beyond the row.
        p.fRowWidth = 39 * c.s + 4;
        p.fFrameBytes = p.fRowWidth * (8 + 12 + 6 + 12) * 2;
        p.fWindowWidths[0] = 40;
        p.fSensorGeometry[1] = 0;
        std::vector<uint16_t> frame = BuildFrame(p, random);
        std::uniform_int_distribution<int32_t> anything(0, 65535), place(0, int32_t(frame.size()) - 1);
        for (int32_t k = 0; k < int32_t(frame.size()) / 8; ++k)
            frame[size_t(place(random))] = uint16_t(anything(random));
        const bool sideways = c.rotation == 90 || c.rotation == 270;
        const int32_t width = sideways ? 12 : 40, height = sideways ? 40 : 12;
        CRenderProbe probe(c.rotation);
        probe.Use(0, p);
        probe.Defects({3 * c.s, 9 * c.s + 1}, 0, p.fRowWidth);
        std::vector<float> rendered[2];
        for (int32_t plain = 0; plain < 2; ++plain) {
            std::string key = "noavx2";
            if (plain)
                debug.fManager.SetKey(key, false, 1);
            else
                debug.fManager.RemoveKey(key, false);
            rendered[plain].assign(size_t(width) * height * 3, -1.0f);
            probe.RenderRaw(frame.data(), 0, rendered[plain].data(), width, height);
        }
        ASSERT_EQ(std::memcmp(rendered[0].data(), rendered[1].data(), rendered[0].size() * sizeof(float)), 0);
        EXPECT_EQ(std::count(rendered[0].begin(), rendered[0].end(), -1.0f), 0);
    }
}
