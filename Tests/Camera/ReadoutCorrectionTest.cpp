// The software readout correction of four-output backs, its dark analysis, and the quadrant
// seam matching and unsigned-sample stages: edge cases by hand, everything else against an
// independent numpy model (ReadoutCorrectionModel.py), run once per test on small geometries.
#include "UDalsaCorrection.h"
#include "UFpgaDarkAnalysis.h"

#include "ExternalProgram.h"
#include "InstalledDebugManager.h"
#include "NumpyReference.h"
#include "ScopedEnvironment.h"
#include "UGeometry.h"
#include "URawImageFile.h"
#include "URawImageFileData.h"
#include "URawTiffHeader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using namespace FourOutputForm;

namespace {

// A readout frame of w x h samples (readout width + extra columns, readout rows + overscan).
struct sGeometry {
    // The geometries are filled by position, so the order of these fields is part of each
    // initialiser, and swapping two of them would compile and quietly move values. In kSmall the
    // 72 x 56 samples hold a 64 x 48 readout area, which leaves 8 extra columns on each row and 8
    // overscan rows.
    int32_t w, h, readoutWidth, readoutHeight, split, splitRow, width, height;
    int32_t left, top, right, bottom, leftEnd, rightStart;
};
// The small geometry, and one with room for a 4 x 4 block grid of the short black.
constexpr sGeometry kSmall{72, 56, 64, 48, 32, 24, 64, 48, 1, 1, 63, 47, 9, 54};
// Both halves are 64 wide and 64 high, enough for two blocks of 30 on either side of each split.
// kSmall, with its split row at 24, has no room for even one, and the dark frame tests rely on
// that difference.
constexpr sGeometry kGrid{136, 144, 128, 128, 64, 64, 128, 128, 3, 3, 125, 125, 11, 116};

// Copies a geometry into a new correction object. No coefficient or table is set here, so a test
// adds just the stages it wants to see at work. Values are narrowed to 16 bits and must stay below
// 65536.
std::unique_ptr<CDalsaCorrection> Object(const sGeometry& g)
{
    auto d = std::make_unique<CDalsaCorrection>();
    d->fReadoutWidth = uint16_t(g.readoutWidth);
    d->fReadoutHeight = uint16_t(g.readoutHeight);
    d->fSplitColumn = uint16_t(g.split);
    d->fSplitRow = uint16_t(g.splitRow);
    d->fWidth = uint16_t(g.width);
    d->fHeight = uint16_t(g.height);
    d->fRefLeft = uint16_t(g.left);
    d->fRefTop = uint16_t(g.top);
    d->fRefRight = uint16_t(g.right);
    d->fRefBottom = uint16_t(g.bottom);
    d->fRefLeftEnd = uint16_t(g.leftEnd);
    d->fRefRightStart = uint16_t(g.rightStart);
    // The crop starts out as the whole image. ProcessShotModes moves only its left and top edges
    // and expects these two values back as the right and bottom of the raw file's crop.
    d->fCropRight = uint16_t(g.width);
    d->fCropBottom = uint16_t(g.height);
    return d;
}

// A linear congruential generator whose unsigned arithmetic wraps at 32 bits. A fixed seed repeats
// the same data in each run, so a failure can be reproduced; inserting a draw changes everything
// drawn after it in that test.
struct sRandom {
    uint32_t seed;
    uint32_t Next()
    {
        seed = seed * 1664525u + 1013904223u;
        // The low bits of such a generator have short periods; with an odd factor and an odd
        // increment the lowest one simply alternates. Dropping eight bits leaves a 24-bit number
        // whose remainders are usable.
        return seed >> 8;
    }
    // Both ends are included. In(24, 40) has 17 values: a remainder of 0 to 16 is added to 24.
    // High must not be below low, because low - 1 would make the divisor zero.
    int32_t In(int32_t low, int32_t high) { return low + int32_t(Next() % uint32_t(high - low + 1)); }
};

// Joins the values without spaces, so the list stays one key=value word of a manifest line. A
// comma follows the last value too: 3 and -2 become "3,-2,". The list typed by hand for the low
// pixels has the same form.
template <class T>
std::string List(const T* values, size_t count)
{
    std::string text;
    for (size_t i = 0; i < count; ++i)
        text += std::to_string(values[i]) + ",";
    return text;
}

// A folder of inputs, a manifest and the model's results.
class CModel {
public:
    // The process id in the name keeps test processes that run side by side out of each other's
    // folder. The path ends in a slash because file names are appended to it directly.
    explicit CModel(const char* tag)
        : fFolder(::testing::TempDir() + "zr-readout-" + tag + "-" + std::to_string(getpid()) + "/")
    {
        // Files left by an earlier process that had the same id would otherwise be read as results
        // of this run.
        std::filesystem::remove_all(fFolder);
        std::filesystem::create_directories(fFolder);
    }
    // The destructor deletes the folder, so a copy going out of scope would take the files away
    // from the object still using them.
    CModel(const CModel&) = delete;
    CModel& operator=(const CModel&) = delete;
    ~CModel() { std::filesystem::remove_all(fFolder); }

    // Stores the bare values in the machine's byte order, with no header, so the reader has to
    // know type and count. The name is returned so that a call can stand inside the manifest line
    // that refers to the file.
    template <class T>
    std::string Write(const std::string& name, const T* values, size_t count)
    {
        if (std::FILE* f = std::fopen((fFolder + name).c_str(), "wb")) {
            std::fwrite(values, sizeof(T), count, f);
            std::fclose(f);
        }
        return name;
    }
    template <class T>
    std::string Write(const std::string& name, const std::vector<T>& values)
    {
        return Write(name, values.data(), values.size());
    }
    // A missing or short file is reported as a failed expectation and the test goes on. The vector
    // keeps the requested size with zeros where nothing was read, so callers can index it without
    // another check.
    template <class T>
    std::vector<T> Read(const std::string& name, size_t count) const
    {
        std::vector<T> values(count);
        std::FILE* f = std::fopen((fFolder + name).c_str(), "rb");
        const size_t read = f ? std::fread(values.data(), sizeof(T), count, f) : 0;
        if (f)
            std::fclose(f);
        EXPECT_EQ(read, count) << name;
        return values;
    }
    // Lines are gathered in memory and reach the disk only in Run, so each one has to be added
    // before that. The input files, in contrast, are written at once.
    void Line(const std::string& text) { fManifest += text + "\n"; }
    // The header values of the object, and its tables as files.
    void Calibration(const std::string& name, const CDalsaCorrection& d)
    {
        // The line and its table files are a snapshot of the object at this moment. Coefficients,
        // flags and tables have to be set before the call; what changes afterwards is unknown to
        // the model.
        std::string line = "cal " + name;
        // Widening to 64 bits lets signed and unsigned fields of different sizes, the flag word
        // among them, go through one helper without changing value.
        auto add = [&](const char* key, int64_t value) { line += std::string(" ") + key + "=" + std::to_string(value); };
        add("fW", d.fWidth);
        add("fH", d.fHeight);
        add("RW", d.fReadoutWidth);
        add("RH", d.fReadoutHeight);
        add("SC", d.fSplitColumn);
        add("SR", d.fSplitRow);
        add("left", d.fRefLeft);
        add("top", d.fRefTop);
        add("right", d.fRefRight);
        add("bottom", d.fRefBottom);
        add("leftEnd", d.fRefLeftEnd);
        add("rightStart", d.fRefRightStart);
        add("bottomStart", d.fRefBottomStart);
        add("topEnd", d.fRefTopEnd);
        add("shift", d.fChannelShift);
        add("crosstalk", d.fCrosstalkShift);
        add("flags", int64_t(d.fCorrectionFlags));
        add("linshift", d.fLinearisationShift);
        line += " coef=" + List(d.fChannelCoef, 16) + " ramp=" + List(d.fRampCoef, 8);
        // A table is named only if the object has one, so a missing key stands for a stage without
        // a table. The file name begins with the calibration's name, which keeps several
        // calibrations apart in one folder.
        if (!d.fLinearisation.empty())
            line += " lin=" + Write(name + "-lin.bin", d.fLinearisation);
        if (!d.fGainTable.empty())
            line += " gain=" + Write(name + "-gain.bin", d.fGainTable);
        if (!d.fCoefficientTable.empty())
            line += " coeft=" + Write(name + "-coef.bin", d.fCoefficientTable);
        if (!d.fDarkFrame.empty())
            line += " dark=" + Write(name + "-dark.bin", d.fDarkFrame);
        Line(line);
    }
    // Writes the collected manifest and runs the script on the folder, one process for all lines
    // of the test. True means exit status 0. ZR_READOUT_MODEL has to expand to a string literal,
    // since it is joined with its neighbours at compile time.
    bool Run()
    {
        Write("manifest.txt", fManifest.data(), fManifest.size());
        return RunCommand(std::string(kSystemPython) + " '" ZR_READOUT_MODEL "' '" + fFolder + "'", eErrorOutput::kShow)
                   .fStatus
               == 0;
    }

    std::string fFolder, fManifest;
};

// Values are compared as 64-bit integers, so int16_t -1 and uint16_t 65535 count as different
// although their bits agree. The counter advances only on a mismatch; the first five are printed
// and the rest just counted. Unequal lengths add one, so a common prefix alone does not give 0.
template <class T, class U>
int32_t CountDifferences(const std::vector<T>& ours, const std::vector<U>& model, const char* what)
{
    int32_t differences = 0;
    for (size_t i = 0; i < std::min(ours.size(), model.size()); ++i)
        if (int64_t(ours[i]) != int64_t(model[i]) && differences++ < 5)
            ADD_FAILURE() << what << " at " << i << ": " << ours[i] << " against " << model[i];
    return differences + int32_t(ours.size() != model.size());
}

// A debug key and the dump folder for the life of the object.
class CDumpKey {
public:
    // The folder variable is set before the key, so there is no moment at which dumping is on
    // without a folder to go to. The manager is held by reference and must outlive this object.
    CDumpKey(CDebugManager& manager, const std::string& folder) : fManager(manager)
    {
        fEnvironment.Set("ZR_DUMP_DIR", folder.c_str());
        std::string key = "DumpFpga";
        fManager.SetKey(key, false, 1);
    }
    // The body runs before the members are destroyed, so the key is gone while fEnvironment still
    // exists: the reverse of the order in the constructor.
    ~CDumpKey()
    {
        std::string key = "DumpFpga";
        fManager.RemoveKey(key, false);
    }

private:
    CDebugManager& fManager;
    CScopedEnvironment fEnvironment;
};

// Fills the whole frame, extra columns and overscan rows included, with values from low to high,
// both possible. Whether the result stands for image order or readout order is up to the caller.
std::vector<uint16_t> RandomFrame(const sGeometry& g, sRandom& random, int32_t low, int32_t high)
{
    std::vector<uint16_t> frame(size_t(g.w) * g.h);
    for (uint16_t& s : frame)
        s = uint16_t(random.In(low, high));
    return frame;
}

// A raw document of a shot of the geometry with the given integration time.
std::unique_ptr<CRawImageFile> Document(int32_t w, int32_t h, int32_t milliseconds)
{
    auto* raw = new CRawTiffHeader();
    CRawImageFileData::SetRawSize(raw, w, h);
    // The first of the seven values is the integration time in milliseconds. A document made with
    // 100 is what the tests compare with a direct correction at 0.1 seconds.
    const int32_t timing[7] = {milliseconds, 0, 0, 0, 0, 0, 0};
    CRawImageFileData::SetExposureTimingVariables(raw, timing);
    // A flag set beforehand, so that ProcessShotModes can check that the correction adds its own
    // flags and keeps those already there.
    CRawImageFileData::SetRawCorrectionFlags(raw, 0x1000000);
    return std::make_unique<CRawImageFile>(raw, "/nonexistent/shot.kvw", 0);
}

} // namespace

TEST(ReadoutCorrection, EdgeCases)
{
    int32_t offsets[8];
    // A fractional level is spread over eight whole offsets. Here five are 2 and three are 3, a
    // sum of 19 and a mean of 2.375, the nearest eighth to 2.4.
    CDalsaCorrection::RowOffsets(2.4, offsets);
    EXPECT_EQ(std::vector<int32_t>(offsets, offsets + 8), (std::vector<int32_t>{2, 3, 2, 3, 2, 2, 3, 2}));
    // Below zero the first offset is -3; cutting towards zero would have given -2.
    CDalsaCorrection::RowOffsets(-2.5, offsets);
    EXPECT_EQ(offsets[0], -3);

    // A saturated raw sample is the defect code, and the next sample of its output is corrected
    // as if it followed 32767.
    auto d = Object(kSmall);
    d->fChannelCoef[1] = 5;   // output 0: B
    d->fChannelShift = 1;
    // The four outputs are interleaved, so elements 0 and 4 belong to output 0 and elements 1 and
    // 5 to output 1. Each output therefore yields two samples, which is why the rows of out have
    // length 2.
    const uint16_t run[8] = {0xFFFF, 10, 11, 12, 1000, 20, 21, 22};
    int16_t out[4][2] = {};
    int16_t* const rows[4] = {out[0], out[1], out[2], out[3]};
    const int32_t strides[4] = {1, 1, 1, 1};
    d->CorrectChannels(rows, strides, run, 0, 8);
    EXPECT_EQ(uint16_t(out[0][0]), 0x8001);
    // 65534 is twice 32767, the value taken for the saturated predecessor. 5 * 65534 = 327670,
    // shifted right by 12 gives 79 and by one more 39, so 961 is expected. Output 1 has no
    // coefficient and keeps its 20.
    EXPECT_EQ(out[0][1], 1000 - (((5 * 65534) >> 12) >> 1));
    EXPECT_EQ(out[1][1], 20);
    // ToOutput is given no size, so the frame is declared as a single sample first; converted has
    // room for just one.
    d->SetFrameSize(1, 1);
    uint16_t converted;
    d->ToOutput(&converted, &out[0][0]);
    EXPECT_EQ(converted, 65535);

    struct sCode {
        int16_t sample;
        int32_t decoded;
    };
    // Codes are the bit patterns 0x8000 to 0xBFFF, which as int16_t lie below -16384; -16384
    // itself is still a value. The cases show one code that decodes to 0, one to 32767, and one,
    // 0x8010, that passes through as -32752.
    for (const sCode& c : {sCode{1234, 1234}, sCode{-16384, -16384}, sCode{int16_t(0xA001), 0}, sCode{int16_t(0x8004), 32767},
                           sCode{int16_t(0x8010), int16_t(0x8010)}})
        EXPECT_EQ(CDalsaCorrection::DecodeFlaggedSample(c.sample), c.decoded) << c.sample;

    // Readout order is told by the channel tags at row 100, column 100.
    std::vector<uint16_t> frame(104 * 101, 0);
    const uint16_t tags[2][4] = {{0, 1, 2, 3}, {0, 0, 1, 2}};
    for (int k = 0; k < 2; ++k) {
        for (int i = 0; i < 4; ++i)
            frame[104 * 100 + 100 + size_t(i)] = uint16_t(400 + tags[k][i]);
        EXPECT_EQ(d->IsReadoutOrder(frame.data(), 104, 101), k == 0);
    }
    EXPECT_FALSE(d->IsReadoutOrder(frame.data(), 104, 100));   // no row 100

    for (double seconds : {0.0, 0.25, 1.0, 1000.0})
        EXPECT_FALSE(d->WantsDarkFrame(seconds));

    // A readout frame that does not cover the image changes nothing.
    std::vector<int16_t> image(size_t(kSmall.width) * kSmall.height, 77);
    std::vector<uint16_t> small(size_t(kSmall.w) * (kSmall.height - 1), 500);
    double mean[4], intercept[4], slope[4];
    EXPECT_FALSE(d->FpgaCorrect(image.data(), kSmall.w, kSmall.height - 1, small.data(), mean, intercept, 0.1, slope, nullptr));
    EXPECT_TRUE(std::all_of(image.begin(), image.end(), [](int16_t s) { return s == 77; }));
}

// Rearranges a known frame, corrects it with an object that has no coefficients, and undoes the
// scaling of the dumped working frame. If the correction puts each sample back where
// ToReadoutOrder took it from, the dump equals the first image.
TEST(ReadoutCorrection, RearrangementGivesTheFrameBackAndDumpsOnlyUnderTheKey)
{
    CInstalledDebugManager<> debug;
    const std::string folder = ::testing::TempDir() + "zr-readout-dumps-" + std::to_string(getpid()) + "/";
    std::filesystem::remove_all(folder);
    sRandom random{7};
    auto d = Object(kSmall);
    // The dump holds twice the sample plus 512. With 30000 as the upper limit the largest is
    // 60512, which still fits 16 bits.
    const std::vector<uint16_t> image = RandomFrame(kSmall, random, 0, 30000);
    std::vector<uint16_t> readout(image.size());
    d->ToReadoutOrder(readout.data(), const_cast<uint16_t*>(image.data()), kSmall.w, kSmall.h);
    std::vector<uint16_t> inPlace = image;
    // A null destination makes the call rearrange the source itself. It works on a copy, since
    // image is needed untouched for the comparison at the end.
    d->ToReadoutOrder(nullptr, inPlace.data(), kSmall.w, kSmall.h);
    EXPECT_EQ(inPlace, readout);

    std::vector<int16_t> output(size_t(kSmall.width) * kSmall.height);
    double mean[4], intercept[4], slope[4];
    {
        // The folder variable alone must not cause a dump; the debug key is needed as well. The
        // readout frame corrected here is used again below, and the dump of that second pass is
        // what gets compared.
        CScopedEnvironment environment;
        environment.Set("ZR_DUMP_DIR", folder.c_str());
        ASSERT_TRUE(d->FpgaCorrect(output.data(), kSmall.w, kSmall.h, readout.data(), mean, intercept, 0.5, slope, nullptr));
        EXPECT_FALSE(std::filesystem::exists(folder + "Temps.raw"));
        EXPECT_FALSE(std::filesystem::exists(folder + "Fpga.raw"));
    }
    {
        CDumpKey key(debug.fManager, folder);
        ASSERT_TRUE(d->FpgaCorrect(output.data(), kSmall.w, kSmall.h, readout.data(), mean, intercept, 0.5, slope, nullptr));
    }
    EXPECT_TRUE(std::filesystem::exists(folder + "Fpga.raw"));
    std::vector<uint16_t> temporary(image.size());
    std::FILE* f = std::fopen((folder + "Temps.raw").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::fread(temporary.data(), 2, temporary.size(), f), temporary.size());
    std::fclose(f);
    std::filesystem::remove_all(folder);
    // The subtraction is done in 32 bits, so a stored value below 512 would turn negative and show
    // up as a difference instead of wrapping. A sample of 7 is stored as 526, and (526 - 512) / 2
    // gives 7 again.
    std::vector<int32_t> back(temporary.size());
    for (size_t i = 0; i < back.size(); ++i)
        back[i] = (int32_t(temporary[i]) - 512) / 2;
    EXPECT_EQ(CountDifferences(back, image, "rearranged"), 0);
}

// First all inputs and manifest lines are prepared, then the model runs once, then each C++ call
// is compared with its result. The second word of a manifest line names the result files:
// "darkpixels dark7" ends up in dark7.out, "fpga image" in image.out and image.fit. Arguments
// written into a line have to be repeated exactly in the matching call below.
TEST(ReadoutCorrection, MatchesTheModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    CModel model("model");
    sRandom random{2026};

    // Linearisation, channel coefficients and pixel tables on the small geometry.
    auto d = Object(kSmall);
    d->fLinearisation.resize(CDalsaCorrection::kLinearisationValues);
    // The table consists of 256 pairs. The second number of a pair rises by 480 every four entries
    // and reaches at most 63 * 480 + 20 = 30260, so it fits int16_t.
    for (int32_t e = 0; e < 256; ++e) {
        d->fLinearisation[size_t(2 * e)] = int16_t(random.In(24, 40));
        d->fLinearisation[size_t(2 * e + 1)] = int16_t((e >> 2) * 480 + random.In(-20, 20));
    }
    d->fLinearisationShift = 4;
    const int16_t coefficients[16] = {30, 3, 200, -2, -20, -2, 90, 1, 45, 1, -150, 3, 10, 0, 0, 0};
    std::copy(coefficients, coefficients + 16, d->fChannelCoef);
    d->fChannelShift = 1;
    const size_t pixels = size_t(kSmall.width) * kSmall.height;
    d->fGainTable.resize(pixels);
    d->fCoefficientTable.resize(pixels);
    d->fDarkFrame.resize(pixels);
    for (size_t i = 0; i < pixels; ++i) {
        d->fGainTable[i] = uint16_t(random.In(29000, 37000));
        d->fCoefficientTable[i] = int16_t(random.In(-300, 300));
        d->fDarkFrame[i] = int16_t(random.In(-40, 40));
    }
    // Has to follow the filling of the tables above, because they are written to files in this
    // call.
    model.Calibration("a", *d);

    std::vector<uint16_t> run(160);
    for (uint16_t& s : run)
        s = uint16_t(random.In(0, 0xFFFF));
    // Random samples seldom hit the topmost values, so two are planted. By their position modulo 4
    // they fall to outputs 1 and 2.
    run[9] = 0xFFFF;
    run[30] = 0xFFFC;
    model.Line("channels channels cal=a start=136 input=" + model.Write("run.bin", run));

    std::vector<int16_t> half(size_t(kSmall.split));
    // The random range ends at -16384, the lowest plain value, so the three samples set next are
    // the only codes in this half row.
    for (int16_t& s : half)
        s = int16_t(random.In(-16384, 32767));
    half[3] = int16_t(0xA004);
    half[4] = int16_t(0x8002);
    half[5] = int16_t(0x8010);
    const int32_t rowOffsets[8] = {3, -2, 5, 0, 1, 7, -4, 2};
    const std::string offsetList = List(rowOffsets, 8);
    model.Write("half.bin", half);
    model.Line("pixels pixels cal=a input=half.bin offsets=" + offsetList + " factor=9 column=32 row=5");
    model.Line("darkpixels dark7 cal=a input=half.bin offsets=" + offsetList + " column=32 darkrow=7");
    model.Line("darkpixels darknone cal=a input=half.bin offsets=" + offsetList + " column=0 darkrow=-1");
    model.Line("coefterm coefterm cal=a count=32 factor=-13 column=0 row=3");

    std::vector<uint16_t> raw = RandomFrame(kSmall, random, 0, 0xFFFF);
    // The step of 97 leaves a remainder of 1 when divided by 4, so the planted samples visit the
    // four outputs in turn.
    for (size_t i = 5; i < raw.size(); i += 97)
        raw[i] = 0xFFFE;
    model.Write("raw.bin", raw);
    // output=1 and noise=1 stand for the image and rms pointers passed to FpgaCorrect below. The
    // short black further down has 0 for both and passes null pointers.
    model.Line("fpga image cal=a w=72 h=56 exposure=0.7 output=1 noise=1 input=raw.bin");

    // A dark frame on the grid geometry: the short black is rebuilt.
    auto grid = Object(kGrid);
    model.Calibration("g", *grid);
    std::vector<uint16_t> dark = RandomFrame(kGrid, random, 900, 1100);
    for (size_t i = 11; i < dark.size(); i += 501)
        dark[i] = 0xFFFF;
    model.Write("darkraw.bin", dark);
    model.Line("fpga short cal=g w=136 h=144 exposure=0.1 output=0 noise=0 input=darkraw.bin");

    // A forward model: offsets, slopes and ramps per output, a dark line per quadrant, a gain table.
    auto scene = Object(kSmall);
    const int16_t forward[16] = {40, 2, 100, 1, -30, 1, 60, 0, 25, 3, 0, 0, 50, 0, -80, 2};
    std::copy(forward, forward + 16, scene->fChannelCoef);
    // Written without a gain table: the model supplies that one itself, along with the raw frame
    // and the scene it started from.
    model.Calibration("f", *scene);
    model.Line("forward scene cal=f w=72 h=56 seed=5");
    ASSERT_TRUE(model.Run());

    std::vector<int16_t> channels(run.size());
    // One vector holds the results of all outputs one after the other, 160 / 4 = 40 samples each,
    // in the layout that channels.out is compared with.
    int16_t* const rows[4] = {&channels[0], &channels[40], &channels[80], &channels[120]};
    const int32_t ones[4] = {1, 1, 1, 1};
    d->CorrectChannels(rows, ones, run.data(), 136, int32_t(run.size()));
    EXPECT_EQ(CountDifferences(channels, model.Read<int16_t>("channels.out", run.size()), "channels"), 0);

    std::vector<int16_t> out(half.size());
    d->CorrectPixels(out.data(), half.data(), kSmall.split, rowOffsets, 9, 32, 5);
    EXPECT_EQ(CountDifferences(out, model.Read<int16_t>("pixels.out", half.size()), "pixels"), 0);
    for (int32_t darkRow : {7, -1}) {
        // The dark pixels are corrected in place, so each round starts again from the unchanged
        // half row. Dark row 7 goes with column 32 and -1 with column 0, as in the two manifest
        // lines.
        out = half;
        d->CorrectDarkPixels(out.data(), kSmall.split, rowOffsets, darkRow < 0 ? 0 : 32, darkRow);
        const std::string name = darkRow < 0 ? "darknone.out" : "dark7.out";
        EXPECT_EQ(CountDifferences(out, model.Read<int16_t>(name, half.size()), name.c_str()), 0);
    }
    d->CoefficientTerm(out.data(), 32, -13, 0, 3);
    EXPECT_EQ(CountDifferences(out, model.Read<int16_t>("coefterm.out", 32), "coefficient term"), 0);

    std::vector<int16_t> image(pixels);
    double mean[4], intercept[4], slope[4], rms[4] = {0, 0, 0, 0};
    ASSERT_TRUE(d->FpgaCorrect(image.data(), kSmall.w, kSmall.h, raw.data(), mean, intercept, 0.7, slope, rms));
    EXPECT_EQ(CountDifferences(image, model.Read<int16_t>("image.out", pixels), "image"), 0);
    // The 24 numbers are six groups of four outputs: slope, intercept, mean, rms, then slope and
    // intercept once more from polyfit. The first three groups must agree to the last bit, so the
    // order of the floating-point steps matters on both sides; polyfit takes another route and
    // gets a tolerance.
    const std::vector<double> fit = model.Read<double>("image.fit", 24);
    for (int q = 0; q < 4; ++q) {
        EXPECT_EQ(slope[q], fit[size_t(q)]) << q;
        EXPECT_EQ(intercept[q], fit[size_t(4 + q)]) << q;
        EXPECT_EQ(mean[q], fit[size_t(8 + q)]) << q;
        // The tolerance is relative to the expected value. If both sides were 0 this would pass,
        // so the next line also demands a positive result.
        EXPECT_NEAR(rms[q], fit[size_t(12 + q)], 1e-9 * fit[size_t(12 + q)]) << q;
        EXPECT_GT(rms[q], 0) << q;
        EXPECT_NEAR(slope[q], fit[size_t(16 + q)], 1e-9) << "polyfit " << q;
        EXPECT_NEAR(intercept[q], fit[size_t(20 + q)], 1e-9) << "polyfit " << q;
    }

    // With a null output and a short exposure the call produces no image but rebuilds the dark
    // frame, and that is what is compared. The object had none before, so its size is checked
    // along with its values.
    ASSERT_TRUE(grid->FpgaCorrect(nullptr, kGrid.w, kGrid.h, dark.data(), mean, intercept, 0.1, slope, nullptr));
    const size_t gridPixels = size_t(kGrid.width) * kGrid.height;
    EXPECT_EQ(CountDifferences(grid->fDarkFrame, model.Read<int16_t>("short.dark", gridPixels), "short black"), 0);

    const size_t frame = size_t(kSmall.w) * kSmall.h;
    std::vector<uint16_t> forwardRaw = model.Read<uint16_t>("scene.raw", frame);
    // The gain table with which the model made the raw frame has to be in place before the
    // correction, otherwise the scene would not come back.
    scene->fGainTable = model.Read<uint16_t>("scene.gain", pixels);
    const std::vector<int16_t> truth = model.Read<int16_t>("scene.scene", pixels);
    ASSERT_TRUE(scene->FpgaCorrect(image.data(), kSmall.w, kSmall.h, forwardRaw.data(), mean, intercept, 0.01, slope, nullptr));
    // The scene passes through whole-number samples on the way to the raw frame and back, so this
    // check allows a deviation of up to 2 instead of asking for equality.
    int32_t worst = 0;
    for (size_t i = 0; i < pixels; ++i)
        worst = std::max(worst, std::abs(int32_t(image[i]) - truth[i]));
    EXPECT_LE(worst, 2);
}

// Dark frames are corrected with a null output on either side of the limit. The learned frame
// starts as all 5, and any change counts as a renewal: 0.25 seconds still renews it, 0.26 does
// not.
TEST(ReadoutCorrection, DarkFramesAtTheExposureLimit)
{
    sRandom random{99};
    const std::vector<uint16_t> image = RandomFrame(kGrid, random, 950, 1050);
    std::vector<uint16_t> readout(image.size());
    struct sCase {
        double exposure;
        bool renewed;
    };
    for (const sCase& c : {sCase{0.25, true}, sCase{0.26, false}}) {
        auto d = Object(kGrid);
        d->fDarkFrame.assign(size_t(kGrid.width) * kGrid.height, 5);
        const std::vector<int16_t> before = d->fDarkFrame;
        d->ToReadoutOrder(readout.data(), const_cast<uint16_t*>(image.data()), kGrid.w, kGrid.h);
        ASSERT_TRUE(d->CorrectFrame(nullptr, readout.data(), kGrid.w, kGrid.h, nullptr, c.exposure));
        EXPECT_EQ(d->fDarkFrame != before, c.renewed) << c.exposure;
    }

    // Fewer than 30 rows before the split row: no grid, the dark frame stays.
    auto d = Object(kSmall);
    d->fDarkFrame.assign(size_t(kSmall.width) * kSmall.height, 5);
    std::vector<uint16_t> small = RandomFrame(kSmall, random, 950, 1050);
    // At 0.1 seconds the exposure would allow a renewal, so the missing room for blocks is the one
    // thing that holds it back. The call still reports success.
    ASSERT_TRUE(d->CorrectFrame(nullptr, small.data(), kSmall.w, kSmall.h, nullptr, 0.1));
    EXPECT_TRUE(std::all_of(d->fDarkFrame.begin(), d->fDarkFrame.end(), [](int16_t s) { return s == 5; }));
}

// The last argument of ProcessShot chooses the mode: -1 corrects a single shot, 0 keeps it for a
// pair, and +1 takes the shot as the black frame of the kept one. Expected results come from a
// second object that is driven step by step.
TEST(ReadoutCorrection, ProcessShotModes)
{
    CInstalledDebugManager<> debug;
    sRandom random{314};
    const int32_t w = kGrid.w, h = kGrid.h;
    std::vector<uint16_t> image = RandomFrame(kGrid, random, 2000, 20000);
    std::vector<uint16_t> black = RandomFrame(kGrid, random, 900, 1100);
    for (size_t i = 0; i < 4; ++i)
        black[size_t(w) * 100 + 100 + i] &= ~3;   // image order too
    for (size_t i = 0; i < 4; ++i)
        image[size_t(w) * 100 + 100 + i] = uint16_t((image[size_t(w) * 100 + 100 + i] & ~3) | (i == 0 ? 0 : i - 1));
    const size_t pixels = size_t(kGrid.width) * kGrid.height;
    // ProcessShot returns the size of the output in bytes, 128 * 128 * 2 = 32768 here, and 0 when
    // it refuses a shot.
    const int32_t bytes = int32_t(pixels * 2);
    auto readoutOf = [&](const std::vector<uint16_t>& frame) {
        auto d = Object(kGrid);
        std::vector<uint16_t> readout(frame.size());
        d->ToReadoutOrder(readout.data(), const_cast<uint16_t*>(frame.data()), w, h);
        return readout;
    };

    // A single shot in image order is rearranged first; the raw data gets the object's flags,
    // the crop, the size and black 512.
    auto d = Object(kGrid);
    d->fCropLeft = 2;
    d->fCropTop = 3;
    auto document = Document(w, h, 100);
    // ProcessShot is handed a writable buffer, so it works on a copy; the original is still needed
    // for the expected result and for later calls.
    std::vector<uint16_t> shot = image, output(pixels);
    ASSERT_EQ(d->ProcessShot(output.data(), shot.data(), document.get(), -1), bytes);
    auto reference = Object(kGrid);
    std::vector<uint16_t> expected(pixels);
    ASSERT_TRUE(reference->CorrectAndConvert(expected.data(), readoutOf(image).data(), w, h, 0.1));
    EXPECT_EQ(output, expected);
    CRawTiffHeader* raw = document->GetRawHeader();
    // 0x1000000 came with the document and must survive; 0x5FE is what the correction adds.
    EXPECT_EQ(CRawImageFileData::GetRawCorrectionFlags(raw), 0x1000000u | 0x5FEu);
    int32_t width = 0, height = 0, level = 0;
    EXPECT_TRUE(CRawImageFileData::GetRawSize(raw, width, height));
    EXPECT_EQ(width, kGrid.width);
    EXPECT_EQ(height, kGrid.height);
    EXPECT_TRUE(CRawImageFileData::GetBlackLevel(raw, level));
    EXPECT_EQ(level, 512);
    CXRect crop;
    EXPECT_TRUE(CRawImageFileData::GetRawCrop(raw, crop));
    EXPECT_EQ(crop, CXRect(2, 3, kGrid.width, kGrid.height));

    // A shot already in readout order (tags 0, 1, 2, 3 at row 100, column 100) is taken as it is.
    std::vector<uint16_t> readout = readoutOf(image);
    // Changing the tags changes the samples themselves, so the expected output is computed anew
    // from the tagged frame before the comparison.
    for (size_t i = 0; i < 4; ++i)
        readout[size_t(w) * 100 + 100 + i] = uint16_t((readout[size_t(w) * 100 + 100 + i] & ~3) | i);
    ASSERT_TRUE(reference->CorrectAndConvert(expected.data(), readout.data(), w, h, 0.1));
    shot = readout;
    ASSERT_EQ(d->ProcessShot(output.data(), shot.data(), Document(w, h, 100).get(), -1), bytes);
    EXPECT_EQ(output, expected);

    // Mode 0 keeps the shot and writes nothing; +1 subtracts the black frame from it.
    auto pairDocument = Document(w, h, 100);
    shot = image;
    // The light shot comes first and is merely kept; the return value is the same as for a
    // finished one. The missing black level in the header shows that nothing has been written yet.
    ASSERT_EQ(d->ProcessShot(output.data(), shot.data(), pairDocument.get(), 0), bytes);
    EXPECT_FALSE(CRawImageFileData::GetBlackLevel(pairDocument->GetRawHeader(), level));
    shot = black;
    const std::string folder = ::testing::TempDir() + "zr-readout-shot-" + std::to_string(getpid()) + "/";
    std::filesystem::remove_all(folder);
    {
        CDumpKey key(debug.fManager, folder);
        ASSERT_EQ(d->ProcessShot(output.data(), shot.data(), pairDocument.get(), 1), bytes);
    }
    EXPECT_TRUE(std::filesystem::exists(folder + "BlackSub.raw"));
    EXPECT_TRUE(std::filesystem::exists(folder + "CDalsaCorrection.txt"));
    // The kept shot is given up once the pair is done. The later call with +1 depends on this: it
    // finds no partner and corrects its shot alone.
    EXPECT_TRUE(d->fSavedFrame.empty());
    {
        std::vector<int16_t> blackOut(pixels), imageOut(pixels);
        double rms[4] = {0, 0, 0, 0};
        ASSERT_TRUE(reference->CorrectFrame(blackOut.data(), readoutOf(black).data(), w, h, nullptr, 0.1));
        // The noise is asked for with the light frame, not the black one, and goes into the
        // subtraction. Both frames are corrected to signed samples first and converted only by
        // SubtractBlackFrame.
        ASSERT_TRUE(reference->CorrectFrame(imageOut.data(), readoutOf(image).data(), w, h, nullptr, 0.1, nullptr, nullptr, rms));
        reference->SubtractBlackFrame(expected.data(), imageOut.data(), blackOut.data(), rms);
        EXPECT_EQ(output, expected);
    }
    // Without the key no file appears; +1 without a kept shot corrects it alone.
    std::filesystem::remove_all(folder);
    {
        CScopedEnvironment environment;
        environment.Set("ZR_DUMP_DIR", folder.c_str());
        shot = image;
        ASSERT_EQ(d->ProcessShot(output.data(), shot.data(), Document(w, h, 100).get(), 1), bytes);
        // Even the folder must not be created, not just the files.
        EXPECT_FALSE(std::filesystem::exists(folder));
    }
    ASSERT_TRUE(reference->CorrectAndConvert(expected.data(), readoutOf(image).data(), w, h, 0.1));
    EXPECT_EQ(output, expected);

    // No document, or a raw size that does not cover the image: 0.
    shot = image;
    EXPECT_EQ(d->ProcessShot(output.data(), shot.data(), nullptr, -1), 0);
    EXPECT_EQ(d->ProcessShot(output.data(), shot.data(), Document(w, kGrid.height - 1, 100).get(), -1), 0);
    EXPECT_EQ(d->ProcessShot(output.data(), shot.data(), Document(2 * kGrid.split - 1, h, 100).get(), -1), 0);
}

// A tethered shot of a back that leaves its readout correction to the host becomes, in place,
// what a back that corrects itself stores: the image as FpgaCorrect corrects it, in the frame's
// own layout (the import's finishing pass applies the defect lists and the output form). The learned dark frame is read, never renewed by a light shot; a frame that does
// not cover the readout is left as it is.
TEST(ReadoutCorrection, AReadoutShotBecomesWhatTheBackStores)
{
    sRandom random{2718};
    const int32_t w = kGrid.w, h = kGrid.h;
    const std::vector<uint16_t> image = RandomFrame(kGrid, random, 2000, 20000);
    std::vector<int16_t> dark(size_t(kGrid.width) * kGrid.height);
    for (size_t i = 0; i < dark.size(); ++i)
        dark[i] = int16_t(int32_t(i % 9) - 4);
    auto reference = Object(kGrid);
    reference->fDarkFrame = dark;
    std::vector<uint16_t> readout(image.size());
    reference->ToReadoutOrder(readout.data(), const_cast<uint16_t*>(image.data()), w, h);
    for (size_t i = 0; i < readout.size(); ++i)
        readout[i] = uint16_t((readout[i] & ~3u) | (i & 3));
    std::vector<int16_t> expected(size_t(kGrid.width) * kGrid.height);
    double mean[4], intercept[4], slope[4];
    std::vector<uint16_t> input = readout;
    ASSERT_TRUE(reference->FpgaCorrect(expected.data(), w, h, input.data(), mean, intercept, 0.1, slope, nullptr));

    {
        auto d = Object(kGrid);
        d->fDarkFrame = dark;
        std::vector<uint16_t> frame = readout;
        ASSERT_TRUE(d->CorrectReadoutShot(frame.data(), w, h, 0.1));
        // The corrected samples are signed but lie in the caller's unsigned buffer. Reading them
        // through the signed type of the same size is allowed by the language.
        const auto* samples = reinterpret_cast<const int16_t*>(frame.data());
        size_t differing = 0;
        for (int32_t r = 0; r < kGrid.height; ++r)
            for (int32_t c = 0; c < kGrid.width; ++c)
                differing += samples[size_t(r) * w + c] != expected[size_t(r) * kGrid.width + c];
        EXPECT_EQ(differing, 0u);
        EXPECT_TRUE(d->fDarkFrame == dark);
    }

    auto d = Object(kGrid);
    std::vector<uint16_t> small(size_t(w) * (kGrid.readoutHeight - 2), 1000);
    const std::vector<uint16_t> before = small;
    EXPECT_FALSE(d->CorrectReadoutShot(small.data(), w, kGrid.readoutHeight - 2, 0.1));
    EXPECT_TRUE(small == before);
}

// Covers where a dark frame's time is recorded for short and long exposures, and then the format
// of the hot-pixel list by merging a frame with values set by hand.
TEST(ReadoutCorrection, DarkFrameLearningAndHotPixels)
{
    sRandom random{4242};
    auto d = Object(kGrid);
    d->fDarkFrame.assign(size_t(kGrid.width) * kGrid.height, 5);
    std::vector<uint16_t> frame = RandomFrame(kGrid, random, 950, 1050);
    d->LearnFromDarkFrame(frame.data(), 1000.0, 0.1, kGrid.w, kGrid.h);
    EXPECT_EQ(d->fDarkFrameTime, 1000.0);
    EXPECT_NE(d->fDarkFrame[size_t(kGrid.width) * 10 + 10], 5);
    EXPECT_TRUE(d->fHotPixelList.empty());

    // A long exposure starts the hot-pixel list: one empty entry per row.
    frame = RandomFrame(kGrid, random, 950, 1050);
    d->LearnFromDarkFrame(frame.data(), 2000.0, 600.0, kGrid.w, kGrid.h);
    // A 600-second frame is booked under its own time; the time of the short dark frame stays at
    // 1000.
    EXPECT_EQ(d->fLongExposureTime, 2000.0);
    EXPECT_EQ(d->fDarkFrameTime, 1000.0);
    ASSERT_EQ(d->fHotPixelList.size(), 2 * size_t(kGrid.height));

    // From a document's raw size and integration time.
    auto other = Object(kGrid);
    frame = RandomFrame(kGrid, random, 950, 1050);
    other->LearnFromRawFile(frame.data(), Document(kGrid.w, kGrid.h, 100).get());
    EXPECT_EQ(other->fDarkFrame.size(), size_t(kGrid.width) * kGrid.height);

    // Three merges over a small frame: hits grow, new pixels are appended, listed columns skipped.
    auto m = Object(kSmall);
    // Each row begins with the length of its record and the number of pairs, then come the pairs.
    // Row 0 is 2, 0 (empty); row 1 is 4, 1, 7, 5, one pair with column 7 and type 5.
    m->fRowList = {2, 0, 4, 1, 7, 5};   // row 1 lists column 7 (type 5)
    for (int32_t r = 2; r < kSmall.height; ++r) {
        m->fRowList.push_back(2);
        m->fRowList.push_back(0);
    }
    std::vector<int16_t> corrected(size_t(kSmall.width) * kSmall.height, 0);
    // There is one threshold per quadrant. Row 1, column 3 lies in the first and row 30, column 40
    // in the last, beyond split row 24 and split column 32, so 41 is measured against 40.
    const double thresholds[4] = {10.9, 20, 30, 40};
    corrected[size_t(kSmall.width) * 1 + 7] = 500;   // listed column
    corrected[size_t(kSmall.width) * 1 + 3] = 11;    // above 10
    corrected[size_t(kSmall.width) * 1 + 5] = -10;   // within
    corrected[size_t(kSmall.width) * 30 + 40] = 41;  // bottom right, above 40
    // The first merge only sets up empty records, as the size check shows, and counts nothing.
    // Columns 3 and 40 thus end with 2 hits after three merges, and column 9, added before the
    // third, with 1.
    m->MergeHotPixels(corrected.data(), thresholds);
    ASSERT_EQ(m->fHotPixelList.size(), 2 * size_t(kSmall.height));
    m->MergeHotPixels(corrected.data(), thresholds);
    corrected[size_t(kSmall.width) * 1 + 9] = 300;
    m->MergeHotPixels(corrected.data(), thresholds);
    std::vector<int16_t> expected;
    for (int32_t r = 0; r < kSmall.height; ++r) {
        if (r == 1)
            expected.insert(expected.end(), {6, 2, 3, 2, 9, 1});
        else if (r == 30)
            expected.insert(expected.end(), {4, 1, 40, 2});
        else
            expected.insert(expected.end(), {2, 0});
    }
    EXPECT_EQ(m->fHotPixelList, expected);
}

TEST(ReadoutCorrection, StatisticsOnlyIntoAnOpenDebugText)
{
    CInstalledDebugManager<> debug;
    const std::string folder = ::testing::TempDir() + "zr-readout-text-" + std::to_string(getpid()) + "/";
    std::filesystem::remove_all(folder);
    auto d = Object(kSmall);
    std::vector<int16_t> samples(size_t(kSmall.w) * kSmall.h, 3);
    d->OpenDebugText();
    EXPECT_EQ(d->fDebugText, nullptr);
    // No text is open at this point. The label used here must not turn up in the file read back
    // below.
    d->DumpStatistics(samples.data(), kSmall.w, "label", false, true);
    {
        CDumpKey key(debug.fManager, folder);
        d->OpenDebugText();
        ASSERT_NE(d->fDebugText, nullptr);
        d->DumpStatistics(samples.data(), kSmall.w, "FpgaCorrect - Temp", false, true);
    }
    d->OpenDebugText();   // closes it, and opens none without the key
    EXPECT_EQ(d->fDebugText, nullptr);
    // Read only after the text has been closed, since buffered output may not be in the file
    // before that.
    std::FILE* f = std::fopen((folder + "CDalsaCorrection.txt").c_str(), "r");
    ASSERT_NE(f, nullptr);
    // All zeros, and at most 63 bytes are read, so the text is terminated for the string
    // comparison.
    char text[64] = {};
    EXPECT_GT(std::fread(text, 1, sizeof text - 1, f), 0u);
    std::fclose(f);
    EXPECT_STREQ(text, "FpgaCorrect - Temp\n");   // another geometry than the fixed one: the label alone
    std::filesystem::remove_all(folder);

    // Values come with 512 added, codes as they are.
    std::vector<int16_t> one(4);
    one[0] = 7;
    EXPECT_EQ(d->FetchSample(0, 0, one.data(), 4, false, true), 519);
    one[0] = int16_t(0x8001);
    // The code comes back as the positive number 32769, not as the negative int16_t it is stored
    // as.
    EXPECT_EQ(d->FetchSample(0, 0, one.data(), 4, false, true), 0x8001);
}

TEST(ReadoutCorrection, ReferenceFrames)
{
    auto d = Object(kSmall);
    EXPECT_TRUE(d->RunReferenceTest("/nonexistent/zr-"));   // no input frame: nothing to test
    // The frames have 9216 x 7170 samples, so this part runs only on request. The check above it
    // needs no files and is done in any case.
    const char* full = std::getenv("ZR_FULL_SIZE_CAPTURES");
    if (!full || std::string(full) != "1")
        GTEST_SKIP() << "the full-size reference frames run with ZR_FULL_SIZE_CAPTURES=1";
    if (!NumpyAvailable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    constexpr sGeometry kFull{9216, 7170, 9044, 6796, 4522, 3398, 9044, 6796, 2, 2, 9042, 6794, 30, 9012};
    auto reference = Object(kFull);
    CModel model("reference");
    model.Calibration("r", *reference);
    model.Line("reference frames cal=r seed=11");
    // The model writes the frames into its folder as well as the gain table, so the run has to
    // come before both the reading of the gains and the reference test.
    ASSERT_TRUE(model.Run());
    const size_t pixels = size_t(kFull.width) * kFull.height;
    reference->fGainTable = model.Read<uint16_t>("gain.bin", pixels);
    reference->fDarkFrame.assign(pixels, 0);
    EXPECT_TRUE(reference->RunReferenceTest(model.fFolder));
    // The reference test must leave the object's dark frame as it found it.
    EXPECT_TRUE(std::all_of(reference->fDarkFrame.begin(), reference->fDarkFrame.end(), [](int16_t s) { return s == 0; }));

    // One expected sample changed fails the test; without the expected frame it passes.
    std::FILE* f = std::fopen((model.fFolder + "LB4.RAW").c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    uint16_t sample = 0;
    // Row 3000, column 4000 at two bytes a sample is byte 55304000. The full frame width is the
    // row length, not the image width.
    std::fseek(f, long(2 * (size_t(3000) * kFull.w + 4000)), SEEK_SET);
    ASSERT_EQ(std::fread(&sample, 2, 1, f), 1u);
    sample = uint16_t(sample + 1);
    // The read has moved the position on by one sample, and C requires a repositioning between
    // reading and writing on the same stream.
    std::fseek(f, long(2 * (size_t(3000) * kFull.w + 4000)), SEEK_SET);
    ASSERT_EQ(std::fwrite(&sample, 2, 1, f), 1u);
    // The change has to be on disk before the test opens the file on its own.
    std::fclose(f);
    EXPECT_FALSE(reference->RunReferenceTest(model.fFolder));
    std::remove((model.fFolder + "LB4.RAW").c_str());
    EXPECT_TRUE(reference->RunReferenceTest(model.fFolder));
}

// The frame correction put together from the per-sample operations, one sample after another.
void CorrectSampleBySample(CDalsaCorrection& d, int16_t* output, int32_t w, int32_t h, const uint16_t* input,
                           double exposure, double mean[4], double intercept[4], double slope[4])
{
    std::vector<int16_t> frame(size_t(w) * h, 0);
    const int32_t rows = d.fReadoutHeight, columns = d.fReadoutWidth;
    // The right-hand outputs are read from the outer edge inwards, so they are written with a step
    // of -1.
    const int32_t strides[4] = {1, -1, 1, -1};
    for (int32_t i = 0; i < h / 2; ++i) {
        // Each step handles one row from the top and one from the bottom, moving inwards; the
        // overscan pairs do the same below the readout area. With 48 readout rows of 56, pair 0
        // fills rows 0 and 47, pair 23 rows 23 and 24, pair 24 rows 48 and 55, and pair 27 rows 51
        // and 52.
        int16_t* t = frame.data() + size_t(i < rows / 2 ? i : rows / 2 + i) * w;
        int16_t* b = frame.data() + size_t(i < rows / 2 ? rows - 1 - i : rows / 2 + h - 1 - i) * w;
        const uint16_t* pair = input + size_t(i) * 2 * w;
        int16_t* const first[4] = {t, t + columns - 1, b, b + columns - 1};
        // The first part of the pair is the readout area. In kSmall these are 128 samples, 32 for
        // each output, and the two outputs of a row meet at the split column.
        d.CorrectChannels(first, strides, pair, 0, 2 * columns);
        int16_t* const second[4] = {t + columns, t + w - 1, b + columns, b + w - 1};
        // The remaining samples are the extra columns, which again fill from both ends: 16 samples
        // in kSmall, 4 for each output, to columns 64 to 67 and 71 to 68. The start position tells
        // CorrectChannels where in the pair they lie.
        d.CorrectChannels(second, strides, pair + 2 * columns, 2 * columns, 2 * (w - columns));
    }
    CFpgaDarkAnalysis fit(d, w, h, frame.data());
    // The fit reads the working frame, so it can run only after all row pairs are in place, and
    // its results are needed for the first corrected row.
    fit.FitOutputLevels(slope, intercept, mean, nullptr);
    for (int32_t r = 0; r < d.fHeight; ++r)
        for (int32_t half = 0; half < 2; ++half) {
            const int32_t q = (r < d.fSplitRow ? 0 : 2) + half, column = half * d.fSplitColumn;
            int32_t offsets[8];
            // The fitted line counts rows from the outer edge of each quadrant: a lower quadrant
            // uses rows - 1 - r, so the last of 48 rows is 0, just like the first row of an upper
            // one.
            CDalsaCorrection::RowOffsets(intercept[q] + slope[q] * (r < d.fSplitRow ? r : rows - 1 - r), offsets);
            // The coefficient factor is the mean level times the exposure. It is limited while
            // still a double, because converting a value outside the int32_t range would be
            // undefined.
            d.CorrectPixels(output + size_t(r) * d.fWidth + column, frame.data() + size_t(r) * w + column,
                            d.fSplitColumn, offsets, int32_t(std::clamp(mean[q] * exposure + 0.5, -1e9, 1e9)), column, r);
        }
}

// The row kernels of the frame correction against the operations one sample at a time, on random
// frames full of codes and limits, with random coefficients and tables, each frame corrected twice
// by one object (which keeps its working frame). Each instruction set's kernels in turn ("noavx512"
// and "noavx2" step down), on the small geometry and on a wider one whose runs and half rows end
// in part of a vector.
TEST(ReadoutCorrection, RowKernelsEqualTheSampleBySampleForm)
{
    // Half a row is 83 samples and the extra columns give each output 5, both odd, so the vector
    // loops end with a remainder. The 32 and 4 of kSmall exercise other lengths.
    constexpr sGeometry kWide{176, 56, 166, 48, 83, 24, 166, 48, 1, 1, 165, 47, 9, 156};
    struct sCase {
        bool linearisation, tables;
        double exposure;   // 40 s puts the coefficient factor beyond 16 bits
    };
    const sCase cases[] = {{false, true, 0.01}, {true, true, 0.7}, {false, false, 40}, {true, true, 40}};
    sRandom random{114};
    for (const char* narrow : {"", "noavx512", "noavx2"})
        for (const sGeometry& g : {kSmall, kWide})
            for (const sCase& c : cases) {
                SCOPED_TRACE(testing::Message()
                             << c.linearisation << c.tables << " " << c.exposure << " " << g.w << " " << narrow);
                // One manager per combination, so a key that narrows the instruction set does not
                // carry over into the next one.
                CInstalledDebugManager<> debug;
                std::string key = narrow;
                if (!key.empty())
                    debug.fManager.SetKey(key, false, 1);
                auto d = Object(g);
                // The full range of int16_t is drawn on purpose, to drive intermediate results
                // into the limits, not to resemble a real calibration.
                for (int16_t& k : d->fChannelCoef)
                    k = int16_t(random.In(-32768, 32767));
                d->fChannelShift = int16_t(random.In(0, 3));
                if (c.linearisation) {
                    d->fLinearisation.resize(CDalsaCorrection::kLinearisationValues);
                    for (int16_t& v : d->fLinearisation)
                        v = int16_t(random.In(-32768, 32767));
                    d->fLinearisationShift = random.In(0, 8);
                }
                const size_t pixels = size_t(g.width) * g.height;
                if (c.tables)
                    for (size_t i = 0; i < pixels; ++i) {
                        d->fGainTable.push_back(uint16_t(random.In(0, 65535)));
                        d->fCoefficientTable.push_back(int16_t(random.In(-32768, 32767)));
                        d->fDarkFrame.push_back(int16_t(random.In(-32768, 32767)));
                    }
                // The second round meets the working frame left by the first; stale samples in it
                // would make the two forms differ.
                for (int32_t frame = 0; frame < 2; ++frame) {
                    std::vector<uint16_t> raw = RandomFrame(g, random, 0, 0xFFFF);
                    for (uint16_t& s : raw)
                        if (random.In(0, 19) == 0)
                            s = uint16_t(random.In(0xFFFC, 0xFFFF));
                        else if (random.In(0, 3) == 0)
                            s = uint16_t(random.In(0, 600));
                    std::vector<int16_t> fast(pixels), slow(pixels);
                    double mean[4], intercept[4], slope[4], mean2[4], intercept2[4], slope2[4];
                    ASSERT_TRUE(
                        d->FpgaCorrect(fast.data(), g.w, g.h, raw.data(), mean, intercept, c.exposure, slope, nullptr));
                    CorrectSampleBySample(*d, slow.data(), g.w, g.h, raw.data(), c.exposure, mean2, intercept2, slope2);
                    double largest = 0;
                    for (int q = 0; q < 4; ++q) {
                        EXPECT_EQ(mean[q], mean2[q]);
                        EXPECT_EQ(intercept[q], intercept2[q]);
                        largest = std::max(largest, std::abs(mean[q] * c.exposure));
                    }
                    // Guards the test itself: the 40-second cases really have to reach a factor
                    // beyond 16 bits, and the others must not. At 40 seconds this takes a mean
                    // level of about 1638.4.
                    EXPECT_EQ(largest >= 65536, c.exposure > 1) << largest;
                    ASSERT_EQ(fast, slow);
                    // Equality would prove little on harmless data, so the frames must also
                    // contain codes and values at the limits.
                    EXPECT_TRUE(std::any_of(fast.begin(), fast.end(), [](int16_t v) { return IsCode(v); }));
                    EXPECT_TRUE(std::any_of(fast.begin(), fast.end(),
                                            [](int16_t v) { return v == kMaxValue || v == kMinValue; }));
                }
            }
}

TEST(FpgaDarkAnalysis, WindowsGridAndFit)
{
    struct sFive {
        int16_t samples[5];
        bool valid;
        int32_t value;
    };
    // A repeated smallest value counts twice, so 3 is the second smallest of 7, 3, 9, 3, 8. One
    // code anywhere makes the window invalid with the value 0; value starts at -1 so that the 0 is
    // seen to be written.
    for (const sFive& c : {sFive{{7, 3, 9, 3, 8}, true, 3}, sFive{{5, 1, 4, 2, 6}, true, 2},
                           sFive{{5, 1, int16_t(0x8000), 2, 6}, false, 0}, sFive{{5, 1, 4, 2, int16_t(0xBFFF)}, false, 0}}) {
        int32_t value = -1;
        EXPECT_EQ(CFpgaDarkAnalysis::SecondSmallestOfFive(c.samples, value), c.valid);
        EXPECT_EQ(value, c.value);
    }
    // Every column's median is 12.
    const int16_t block[3][5] = {{12, 1, 30, 12, 12}, {40, 12, 12, 12, 9}, {3, 50, 11, 90, 12}};
    int32_t value = 0;
    // The pointer names the centre of the window, which reaches one row up and down and two
    // columns to either side; the 5 is the row length.
    EXPECT_TRUE(CFpgaDarkAnalysis::MedianOfColumnMedians(&block[1][2], 5, value));
    EXPECT_EQ(value, 12);
    int16_t marked[3][5];
    std::copy(&block[0][0], &block[0][0] + 15, &marked[0][0]);
    // A single code in the far corner is enough to reject the whole window, even though the other
    // columns still have their median.
    marked[2][4] = int16_t(0x9000);
    EXPECT_FALSE(CFpgaDarkAnalysis::MedianOfColumnMedians(&marked[1][2], 5, value));
    EXPECT_EQ(value, 0);

    // The grid geometry puts 4 x 4 blocks of 30 from (4, 4); centres at 19, 49 | 79, 109.
    auto d = Object(kGrid);
    std::vector<int16_t> frame(size_t(kGrid.w) * kGrid.h, 0);
    CFpgaDarkAnalysis analysis(*d, kGrid.w, kGrid.h, frame.data());
    std::vector<int16_t> grid(16);
    for (int32_t gy = 0; gy < 4; ++gy)
        for (int32_t gx = 0; gx < 4; ++gx)
            grid[size_t(gy * 4 + gx)] = int16_t(100 * gy + 10 * gx);
    // Small values of both signs replace the left and right ends of the first two grid rows, so
    // that points halfway between them land exactly on 2.5 and -2.5.
    grid[0] = 2, grid[4] = 3, grid[3] = -2, grid[7] = -3;
    std::vector<int16_t> black(size_t(kGrid.width) * kGrid.height, 7777);
    analysis.InterpolateBlockGrid(black.data(), grid, 4, 4, 30);
    auto at = [&](int32_t r, int32_t c) { return black[size_t(r) * kGrid.width + c]; };
    struct sPoint {
        int32_t row, column, value;
    };
    // Between centres the values are interpolated, but not across a split: rows 49 to 63 keep the
    // upper value and rows 64 to 79 take the lower one. Halves round upwards: 2.5 gives 3, -2.5
    // gives -2, and (3 + 110) / 2 = 56.5 gives 57. Point 94, 94 is the middle of 220, 230, 320 and
    // 330.
    const sPoint points[] = {
        {49, 49, 110},  {49, 79, 120},  {19, 109, -2},  // centre rows and columns take the grid
        {55, 49, 110},  {63, 60, 110},  {64, 60, 210},  {78, 63, 210},   // up to and from the split row
        {49, 63, 110},  {49, 64, 120},  {49, 78, 120},  // beside the split column
        {0, 0, 2},      {10, 127, -2},  {127, 0, 300},  {127, 127, 330}, // the outer margins
        {34, 0, 3},     {34, 127, -2},  // 2.5 and -2.5
        {49, 34, 57},   {94, 94, 275}};
    for (const sPoint& p : points)
        EXPECT_EQ(at(p.row, p.column), p.value) << p.row << ", " << p.column;
    // 7777 cannot come from a grid whose largest value is 330, so none left means that the whole
    // image was written.
    EXPECT_EQ(std::count(black.begin(), black.end(), int16_t(7777)), 0);

    // The fit: without a noise array no noise; right outputs outside the working frame keep the
    // caller's noise and get a flat line; an empty overscan band has mean 0.
    sRandom random{8};
    std::vector<int16_t> working(size_t(119) * kGrid.readoutHeight);
    for (int16_t& s : working)
        s = int16_t(random.In(-20, 20));
    // At 119 columns the frame ends before the right reference columns, which reach to 125, while
    // the left ones are complete. Its height is exactly the readout height, which leaves no
    // overscan rows for the mean.
    CFpgaDarkAnalysis narrow(*d, 119, kGrid.readoutHeight, working.data());
    double slope[4], intercept[4], mean[4], noise[4] = {7.5, 7.5, 7.5, 7.5};
    narrow.FitOutputLevels(slope, intercept, mean, noise);
    for (int q = 0; q < 4; ++q) {
        EXPECT_EQ(mean[q], 0) << q;
        if (q & 1) {
            EXPECT_EQ(noise[q], 7.5) << q;
            EXPECT_EQ(slope[q], 0) << q;
            EXPECT_EQ(intercept[q], 0) << q;
        } else {
            EXPECT_NE(noise[q], 7.5) << q;
            EXPECT_GT(noise[q], 0) << q;
        }
    }

    // A black frame smaller than the readout area, or blocks outside the working frame: no rebuild.
    std::vector<int16_t> kept(size_t(kGrid.width) * kGrid.height, 5);
    auto small = Object(kGrid);
    // The image is now narrower than the 128 readout columns, which is reason enough to refuse.
    // The next call has the full image but a working frame of 100 rows, while the lowest blocks
    // are centred on row 109.
    small->fWidth = 100;
    CFpgaDarkAnalysis(*small, kGrid.w, kGrid.h, frame.data()).RebuildShortBlack(kept.data());
    CFpgaDarkAnalysis(*d, kGrid.w, 100, frame.data()).RebuildShortBlack(kept.data());
    EXPECT_TRUE(std::all_of(kept.begin(), kept.end(), [](int16_t s) { return s == 5; }));
    std::vector<int16_t> built;
    int32_t columns = -1, rows = -1;
    EXPECT_FALSE(CFpgaDarkAnalysis(*d, kGrid.w, 100, frame.data()).BuildBlockGrid(30, built, columns, rows));
    EXPECT_TRUE(built.empty());
    EXPECT_TRUE(CFpgaDarkAnalysis(*d, kGrid.w, kGrid.h, frame.data()).BuildBlockGrid(30, built, columns, rows));
    EXPECT_EQ(columns, 4);
    EXPECT_EQ(rows, 4);
}

namespace {

// A frame of 2,100 x 128 with the split column at 1,050: bands of 999 columns either side.
std::unique_ptr<CDalsaCorrection> SeamObject(int32_t topEnd)
{
    // Sets the band limits that Object leaves alone. With topEnd 3 the upper band has rows 2 and
    // 3; with 2 it shrinks, and the "short" case expects no change from that even when forced.
    auto d = std::make_unique<CDalsaCorrection>();
    d->fWidth = 2100;
    d->fHeight = 128;
    d->fSplitColumn = 1050;
    d->fSplitRow = 64;
    d->fRefLeft = 0;
    d->fRefLeftEnd = 20;
    d->fRefRightStart = 2078;
    d->fRefRight = 2099;
    d->fRefTop = 2;
    d->fRefTopEnd = uint16_t(topEnd);
    d->fRefBottomStart = 121;
    d->fRefBottom = 124;
    // MatchQuadrantSeams receives just the samples and the force flag, so the frame size has to be
    // known to the object beforehand.
    d->SetFrameSize(2100, 128);
    return d;
}

} // namespace

TEST(QuadrantSeams, MatchTheModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    CModel model("seams");
    sRandom random{77};
    const int32_t w = 2100, h = 128;
    struct sSeam {
        const char* name;
        int32_t topEnd;
        // States by hand whether the frame should change. Without it, a model and a correction
        // that both did nothing would agree and pass.
        bool force, changes;
        std::vector<int16_t> frame;
    };
    // A level of 100 everywhere except for the right half of two rows in each band. A step of 1 is
    // left alone in "quiet", and a step of 2 with force is corrected in "forced".
    auto flat = [&](int32_t topRight, int32_t bottomRightOdd) {
        std::vector<int16_t> f(size_t(w) * h, 100);
        for (int32_t c = 1050; c < 2070; ++c) {
            f[size_t(2) * w + c] = f[size_t(3) * w + c] = int16_t(topRight);
            f[size_t(120) * w + c] = f[size_t(121) * w + c] = int16_t(bottomRightOdd);
        }
        return f;
    };
    std::vector<int16_t> quadrants(size_t(w) * h);
    for (int32_t r = 0; r < h; ++r)
        for (int32_t c = 0; c < w; ++c)
            quadrants[size_t(r) * w + c] =
                int16_t((r < 64 ? (c < 1050 ? 100 : 106) : (c < 1050 ? 95 : 103)) + random.In(-3, 3));
    // A code in the middle of a quadrant, to see that it is handled as the model handles it and
    // not as a very low value.
    quadrants[size_t(40) * w + 500] = int16_t(0x8001);
    std::vector<sSeam> seams = {{"quiet", 3, false, false, flat(101, 101)},
                                {"forced", 3, true, true, flat(102, 101)},
                                {"short", 2, true, false, flat(102, 101)},
                                {"rows", 3, false, true, quadrants},
                                {"columns", 3, true, true, quadrants}};
    for (const sSeam& s : seams) {
        model.Calibration(std::string("s") + s.name, *SeamObject(s.topEnd));
        model.Line(std::string("seams ") + s.name + " cal=s" + s.name + " w=2100 h=128 force=" + (s.force ? "1" : "0")
                   + " input=" + model.Write(std::string(s.name) + ".bin", s.frame));
    }

    // The unsigned stages, each alone and all together, on two channel rows.
    auto stages = std::make_unique<CDalsaCorrection>();
    // Half of this row is 20 samples. With the stride of 2 they spread over 40 elements, which is
    // why the buffers are that long.
    stages->fWidth = 40;
    const int16_t thresholds[4] = {1000, 300, 2000, 50}, ramps[8] = {20000, -15000, 3000, 2500, 18000, 1000, -2000, 1500};
    std::copy(thresholds, thresholds + 4, stages->fChannelCoef);
    std::copy(ramps, ramps + 8, stages->fRampCoef);
    stages->fCrosstalkShift = 12;
    std::vector<uint16_t> input(40), gains(40);
    std::vector<int16_t> errors(40), errorInput(80), coefficients(80);
    for (size_t i = 0; i < 40; ++i) {
        input[i] = uint16_t(random.In(0, 65535));
        gains[i] = uint16_t(random.In(28000, 38000));
        errors[i] = int16_t(random.In(-15, 15));
    }
    input[6] = 65533;
    for (size_t i = 0; i < 80; ++i) {
        errorInput[i] = int16_t(random.In(-32768, 32767));
        coefficients[i] = int16_t(random.In(-2000, 2000));
    }
    model.Write("hin.bin", input);
    model.Write("hgains.bin", gains);
    model.Write("herr.bin", errors);
    model.Write("herrin.bin", errorInput);
    model.Write("hcoef.bin", coefficients);
    // Each flag on its own first, then 0xFA, which is the sum of the six, so an error can be
    // traced to one stage or to their interplay.
    const uint64_t flagSets[] = {0x2, 0x8, 0x10, 0x40, 0x20, 0x80, 0xFA};
    for (uint64_t flags : flagSets)
        for (int32_t channel : {1, 2}) {
            // Calibration records the flags, so they are set before it. The comparison loop
            // further down sets them again, since the one object is shared by all 14 runs.
            stages->fCorrectionFlags = flags;
            const std::string name = "h" + std::to_string(flags) + "-" + std::to_string(channel);
            model.Calibration(name, *stages);
            model.Line("halfrow " + name + " cal=" + name + " size=40 stride=2 channel=" + std::to_string(channel)
                       + " offset=37 d=20.0 e=3.0 input=hin.bin errors=herr.bin errin=herrin.bin coefs=hcoef.bin gains=hgains.bin");
        }

    // Listed pixels of unsigned rows: kernel inside, kernel at the edge, neighbours, none.
    std::vector<uint16_t> small(12 * 10);
    for (uint16_t& s : small)
        s = uint16_t(random.In(0, 65535));
    model.Write("repair.bin", small);
    // An entry holds the row, the number of pairs, and then pairs of a column and a value that
    // selects the repair: 0x400 for the kernel, smaller values for neighbours, 0 for none. The
    // first entry is row 4 with five pairs, the second row 1 with two.
    const std::vector<std::vector<int16_t>> entries = {{4, 5, 5, 0x400, 1, 0x400, 8, 0x18, 10, 0xFF, 6, 0},
                                                       {1, 2, 4, 0x400, 3, 0xE7}};
    const int32_t entryRows[2] = {4, 1};
    for (size_t k = 0; k < entries.size(); ++k)
        model.Line("repairu repair" + std::to_string(k) + " w=12 h=10 row=" + std::to_string(entryRows[k])
                   + " entry=" + List(entries[k].data(), entries[k].size()) + " input=repair.bin");

    // Reference levels: a line per quadrant in the reference columns over noise.
    auto levels = std::make_unique<CDalsaCorrection>();
    levels->fWidth = 64;
    levels->fReadoutHeight = 48;
    levels->fSplitColumn = 32;
    levels->fSplitRow = 24;
    levels->fRefLeft = 1;
    levels->fRefLeftEnd = 12;
    levels->fRefRightStart = 50;
    levels->fRefRight = 62;
    levels->fRefTop = 1;
    levels->fRefBottom = 47;
    std::vector<uint16_t> reference(64 * 56);
    for (int32_t r = 0; r < 56; ++r)
        for (int32_t c = 0; c < 64; ++c)
            reference[size_t(r) * 64 + c] = uint16_t(210 + (c < 32 ? r / 3 : 40 - r / 2) + random.In(0, 30));
    model.Calibration("levels", *levels);
    model.Line("measure levels cal=levels stride=64 h=56 input=" + model.Write("levels.bin", reference));

    // Low pixels against their same-colour neighbours.
    std::vector<uint16_t> low(10 * 10);
    for (uint16_t& s : low)
        s = uint16_t(random.In(150, 170));
    // Row 4, column 4 is a moderately low pixel and row 5, column 5 a very low one. Their
    // same-colour neighbours are two samples away, so neither influences the other.
    low[44] = 100;
    low[22] = 155;
    low[55] = 20;
    model.Line("fixlow fixlow stride=10 threshold=-60 rows=4,4,5,5, columns=4,5,4,5, input=" + model.Write("low.bin", low));
    ASSERT_TRUE(model.Run());

    for (sSeam& s : seams) {
        auto d = SeamObject(s.topEnd);
        const std::vector<int16_t> before = s.frame;
        d->MatchQuadrantSeams(s.frame.data(), s.force);
        // Compared before the model is consulted, so a seam that was wrongly left alone or wrongly
        // moved is reported by name.
        EXPECT_EQ(s.frame != before, s.changes) << s.name;
        EXPECT_EQ(CountDifferences(s.frame, model.Read<int16_t>(std::string(s.name) + ".out", s.frame.size()), s.name), 0);
    }

    for (uint64_t flags : flagSets)
        for (int32_t channel : {1, 2}) {
            stages->fCorrectionFlags = flags;
            const std::string name = "h" + std::to_string(flags) + "-" + std::to_string(channel);
            std::vector<uint16_t> out(40, 0);
            // The errors are updated in place, so each run gets its own copy. The log has room for
            // a count and two numbers for each of the 20 samples.
            std::vector<int16_t> accumulator = errors, log(41, 0);
            stages->CorrectHalfRowUnsigned(out.data(), input.data(), 2, channel, 37, 20.0, 3.0, accumulator.data(),
                                           errorInput.data(), coefficients.data(), gains.data(), log.data());
            EXPECT_EQ(CountDifferences(out, model.Read<uint16_t>(name + ".out", 40), name.c_str()), 0);
            EXPECT_EQ(CountDifferences(accumulator, model.Read<int16_t>(name + ".errors", 40), name.c_str()), 0);
            // Only the used part of the log is compared: a count of 3 means 1 + 6 = 7 numbers. A
            // differing count still shows, as the first element.
            const size_t logged = 1 + 2 * size_t(log[0]);
            log.resize(logged);
            EXPECT_EQ(CountDifferences(log, model.Read<int16_t>(name + ".log", logged), name.c_str()), 0);
        }

    for (size_t k = 0; k < entries.size(); ++k) {
        std::vector<uint16_t> frame = small;
        auto d = std::make_unique<CDalsaCorrection>();
        d->SetFrameSize(12, 10);
        d->RepairListedPixelsUnsigned(frame.data(), entryRows[k], entries[k].data());
        EXPECT_EQ(CountDifferences(frame, model.Read<uint16_t>("repair" + std::to_string(k) + ".out", frame.size()), "repair"), 0);
    }

    double intercept[4], slope[4], level[4], rms[4];
    std::vector<uint16_t> columns;
    levels->MeasureReferenceLevels(reference.data(), intercept, slope, level, columns, rms, 64, 56);
    // Sixteen numbers in groups of four quadrants: intercept, slope, level, rms. Unlike in
    // image.fit, the intercept comes first.
    const std::vector<double> expected = model.Read<double>("levels.out", 16);
    for (int q = 0; q < 4; ++q) {
        EXPECT_NEAR(intercept[q], expected[size_t(q)], 1e-9) << q;
        EXPECT_NEAR(slope[q], expected[size_t(4 + q)], 1e-9) << q;
        EXPECT_NEAR(level[q], expected[size_t(8 + q)], 1e-12) << q;
        EXPECT_NEAR(rms[q], expected[size_t(12 + q)], 1e-9 * expected[size_t(12 + q)]) << q;
    }
    EXPECT_EQ(columns.size(), 4 * size_t(64));

    std::vector<uint16_t> fixed = low;
    // Positions 44, 45, 54 and 55 are the rows and columns listed in the manifest, in the same
    // order.
    for (int32_t p : {44, 45, 54, 55})
        CDalsaCorrection::FixLowPixel(&fixed[size_t(p)], -60, 10);
    EXPECT_NE(fixed[44], 100);
    // 20 lies at least 130 below its neighbours of 150 to 170, far beyond the threshold of -60,
    // and is left as it is; the 100 at position 44 is raised.
    EXPECT_EQ(fixed[55], 20);
    EXPECT_EQ(CountDifferences(fixed, model.Read<uint16_t>("fixlow.out", fixed.size()), "low pixels"), 0);
}

TEST(QuadrantSeams, UnsignedBlackOffsetAndMarks)
{
    auto d = std::make_unique<CDalsaCorrection>();
    d->fWidth = 6;
    d->fCorrectionFlags = 0x2;
    const uint16_t input[3] = {150, 65530, 65532};
    uint16_t output[3] = {};
    // With flag 0x2 alone only the black offset is applied, so the error, coefficient, gain and
    // log pointers can be null. A width of 6 makes the half row three samples long.
    d->CorrectHalfRowUnsigned(output, input, 1, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr);
    // The offset is 200: 150 would become -50 and is held at 0, and 65530 becomes 65330. 65532 is
    // a mark, not a level, and turns into 65535 without the subtraction.
    EXPECT_EQ(output[0], 0);
    EXPECT_EQ(output[1], 65330);
    EXPECT_EQ(output[2], 65535);

    const uint16_t five[5] = {9, 4, 7, 4, 8};
    // Both functions take a pointer to the centre and a step. The five samples contain 4 twice, so
    // the second smallest is 4; the median looks only at 4, 7, 4.
    EXPECT_EQ(CDalsaCorrection::SecondSmallestOfFive(&five[2], 1), 4);
    EXPECT_EQ(CDalsaCorrection::Median3(&five[2], 1), 4);
    const int32_t values[5] = {5, -1, 9, 3, 4};
    // Sorted, the values are -1, 3, 4, 5, 9. Unlike the two above, this function takes the start
    // of the array.
    EXPECT_EQ(CDalsaCorrection::Median5(values), 4);
}
