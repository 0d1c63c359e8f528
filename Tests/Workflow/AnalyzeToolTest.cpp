// The capture analysis tool on hand-made 16-bit RGB TIFFs: the limits of its parameter file, the
// verdict and every column of its table, checked against a python3 model of the table written
// from the description of the rows, and the pictures it must refuse.
#include "ExternalProgram.h"
#include "InstalledDebugManager.h"
#include "InstalledStreamFactory.h"
#include "LogCapture.h"
#include "MemoryFileStream.h"
#include "NumpyReference.h"
#include "TemporarySupportFolder.h"
#include "UAnalyzeTool.h"
#include "UCaptureFlow.h"
#include "UDateTime.h"
#include "UResultCodes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// An uncompressed RGB TIFF in either byte order, as one strip or as strips of fRowsPerStrip rows:
// the directory first, the strips after it in order.
struct sRgbTiff {
    // With the defaults the file describes 8 x 6 pixels of 48 bytes a row, 288 bytes of samples in
    // one strip.
    uint32_t fWidth = 8, fHeight = 6;
    bool fBigEndian = false;
    uint32_t fRowsPerStrip = 0;     // 0: one strip of every row
    uint16_t fBits = 16;
    std::function<uint16_t(uint32_t x, uint32_t y, uint32_t c)> fSample = [](uint32_t, uint32_t, uint32_t) {
        return uint16_t(21000);
    };
    // Changes just the count written for the first strip. The samples still follow in full, so the
    // directory and the data can be made to disagree.
    int64_t fClaimedBytes = -1;     // one strip: the byte count the directory states (-1: the real one)
    uint32_t fCutAfter = 0;         // drop this many bytes from the end of the file

    std::vector<uint8_t> Build() const
    {
        // Rounding up gives a shorter last strip its own entry: 6 rows at 4 per strip make (6 + 3)
        // / 4 = 2 strips.
        const uint32_t rows = fRowsPerStrip ? fRowsPerStrip : fHeight;
        const uint32_t strips = (fHeight + rows - 1) / rows;
        const uint32_t rowBytes = fWidth * 3 * fBits / 8;
        std::vector<uint8_t> bytes;
        // Takes 32 bits so that callers can pass a half of a larger value; just the low 16 bits
        // are written.
        const auto put16 = [&](uint32_t v) {
            const uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
            bytes.push_back(fBigEndian ? b[1] : b[0]);
            bytes.push_back(fBigEndian ? b[0] : b[1]);
        };
        // The halves change places as well as the bytes within them: big-endian writes the high
        // half first, little-endian the low one.
        const auto put32 = [&](uint32_t v) {
            put16(fBigEndian ? v >> 16 : v & 0xFFFF);
            put16(fBigEndian ? v & 0xFFFF : v >> 16);
        };
        const uint32_t entries = 9;
        // Positions are computed before anything is written, because the entries point forward.
        // The directory starts at 8 and takes 2 + 9 * 12 + 4 bytes, so the bit depths lie at 122,
        // the offsets at 128 and, for one strip, the samples at 136. A tenth entry needs the count
        // above changed too.
        const uint32_t bitsAt = 8 + 2 + entries * 12 + 4;
        const uint32_t offsetsAt = bitsAt + 6, countsAt = offsetsAt + 4 * strips, dataAt = countsAt + 4 * strips;
        bytes = {uint8_t(fBigEndian ? 'M' : 'I'), uint8_t(fBigEndian ? 'M' : 'I')};
        put16(42);
        put32(8);
        put16(entries);
        const auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
            put16(tag);
            put16(type);
            put32(count);
            // A single 16-bit value must fill the first two bytes of the four-byte field. Written
            // with put32 in big-endian order it would land in the last two and be read as 0.
            if (type == 3 && count == 1) {
                put16(value);
                put16(0);
            } else {
                put32(value);
            }
        };
        std::vector<uint32_t> offsets, counts;
        // The last strip takes the rows that remain. Six rows at 4 per strip give strips of 192
        // and 96 bytes, at 144 and 336.
        for (uint32_t s = 0, at = dataAt; s < strips; ++s) {
            const uint32_t count = std::min(rows, fHeight - s * rows) * rowBytes;
            offsets.push_back(at);
            counts.push_back(count);
            at += count;
        }
        // Applied after the offsets are laid out, so a false count doesn't move any strip.
        if (fClaimedBytes >= 0)
            counts[0] = uint32_t(fClaimedBytes);
        entry(256, 4, 1, fWidth);
        entry(257, 4, 1, fHeight);
        entry(258, 3, 3, bitsAt);
        entry(259, 3, 1, 1);
        entry(262, 3, 1, 2);
        // One offset fits in the entry's own value field; several don't, and the entry then holds
        // the position of their table. The byte counts in tag 279 follow the same rule.
        entry(273, 4, strips, strips == 1 ? offsets[0] : offsetsAt);
        entry(277, 3, 1, 3);
        entry(278, 4, 1, rows);
        entry(279, 4, strips, strips == 1 ? counts[0] : countsAt);
        put32(0);
        // Three 16-bit depths take 6 bytes, too many for an entry, which is why tag 258 points
        // here.
        for (int i = 0; i < 3; ++i)
            put16(fBits);
        // Both tables are written even for a single strip whose entries hold the values
        // themselves, because dataAt counts their 8 bytes.
        for (uint32_t v : offsets)
            put32(v);
        for (uint32_t v : counts)
            put32(v);
        // The header, directory and tables already add up to dataAt, so the size stays the same;
        // the samples must begin exactly here for the strip offsets to hold.
        bytes.resize(dataAt, 0);
        for (uint32_t y = 0; y < fHeight; ++y)
            for (uint32_t x = 0; x < fWidth; ++x)
                for (uint32_t c = 0; c < 3; ++c) {
                    // Samples run row by row with the three channels interleaved, which puts the
                    // strips one after another without gaps. At 8 bits the low byte of the sample
                    // is written and the byte order plays no part.
                    if (fBits == 16)
                        put16(fSample(x, y, c));
                    else
                        bytes.push_back(uint8_t(fSample(x, y, c)));
                }
        // The minimum keeps the subtraction from wrapping round when the cut is longer than the
        // file.
        bytes.resize(bytes.size() - std::min<size_t>(fCutAfter, bytes.size()));
        return bytes;
    }
};

// A picture whose channel c has the mean and standard deviation given exactly: a checkerboard of
// mean - sd and mean + sd (an even width gives every row as many of each).
std::function<uint16_t(uint32_t, uint32_t, uint32_t)> Checkerboard(const double means[3], const double sds[3])
{
    // The lambda outlives this call, so it holds copies of the figures instead of pointers into
    // the caller's arrays.
    const std::vector<double> m(means, means + 3), s(sds, sds + 3);
    return [m, s](uint32_t x, uint32_t y, uint32_t c) {
        // Both mean - sd and mean + sd must be whole numbers from 0 to 65535, or the cast spoils
        // the exact figures. A mean of 19999.5 with a deviation of 0.5 works: the samples are
        // 19999 and 20000.
        return uint16_t(m[c] + (((x + y) & 1) ? s[c] : -s[c]));
    };
}

// Reads in binary so that line ends are compared as stored. A file that can't be opened gives an
// empty text, which the callers' comparisons then report.
std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The table as described, rebuilt from each case's recorded values and designed figures, with
// the verdict judged against the built-in limits; also each case's state and verdict.
constexpr const char* kTableModel = R"(
import json, sys
cases = json.load(open(sys.argv[1]))
out = open(sys.argv[2], 'w')
out.write('%20s %12s %32s %5s %3s ' % ('Date', 'Serial', 'Firmware', 'Temp', 'BSD'))
for names in (('GainR', 'GainG', 'GainB'), ('MeanR', 'MeanG', 'MeanB'), ('SdR', 'SdG', 'SdB')):
    out.write('%8s %8s %8s ' % names)
out.write('%12s %6s\n' % ('NoiseLevel', 'Result'))
minE, maxE, target, minT, maxT, corr, limit, factor = 20000, 22000, 40.0, 39.0, 41.0, 1.0, 42.0, 9.0
for c in cases:
    t = c['temp']
    remarks = ''
    if c['measured']:
        means, sds = c['means'], c['sds']
        average = sum(means) / 3
        noise = (abs(sds[0] - sds[1]) + abs(sds[0] - sds[2])) / factor + sum(sds) / 3 + (target - t) * corr
        state, passed = 0, True
        if average < minE or average > maxE:
            state, passed = state | 4, False
        if t < minT or t > maxT:
            state, passed = state | 2, False
        if noise > limit:
            remarks += ' Noise too high'
            state, passed = state or 1, False
        elif passed:
            state = 1
        if state & 4:
            remarks += ' Exposure too high' if average > maxE else ' Exposure too low'
        if state & 2:
            remarks += ' Temperature too high' if t > maxT else ' Temperature too low'
    else:
        means, sds, noise, state, passed = [0, 0, 0], [0, 0, 0], 0, 8, False
        remarks = ' internal or I/O error - contact R&D'
    out.write('%20s %12s %32s ' % (c['date'], c['serial'], c['firmware']))
    out.write('%5g %3g ' % (t, c['black']))
    for v in c['gains'] + means + sds:
        out.write('%8g ' % v)
    out.write('%12g ' % noise)
    out.write('%6s' % ('Passed' if passed else 'Failed') + remarks + '\n')
    print(state, int(passed))
)";

// Googletest builds a new fixture for each test, so no parameter file or table carries over from
// one test to the next. Within a test the folder is shared, and cases run in a loop see the files
// of earlier cases.
class AnalyzeToolTest : public testing::Test {
protected:
    std::string SupportFile(const char* name) const { return fSupport.Path() + "/" + name; }
    void WriteSupportFile(const char* name, const std::string& text) const
    {
        // The temporary stream closes at the end of the statement, so the text is on disk before a
        // tool is constructed. An existing file is replaced.
        std::ofstream(SupportFile(name), std::ios::binary) << text;
    }

    CInstalledDebugManager<> fDebug;
    CInstalledStreamFactory fFactory;
    CTemporarySupportFolder fSupport;
    // A fixed time makes the date column predictable: it appears in the rows as 260514T103007.
    const CDateTime fWhen{2026, 5, 14, 10, 30, 7, 0};
};

std::string Plist(const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + body + "</dict>\n</plist>\n";
}

}   // namespace

TEST_F(AnalyzeToolTest, LimitsComeFromTheParameterFileKeyByKey)
{
    // The initialisers below are positional and follow this order, not the order of keys in the
    // files: the case with every key names the target 35.5 first, but it stands fifth here.
    struct sLimits {
        int32_t fMinExposure, fMaxExposure;
        double fMinTemperature, fMaxTemperature, fTarget, fCorrection, fNoiseLimit, fFactor;
    };
    // These must agree with the limits written into kTableModel, since the verdict tests run
    // without a parameter file and so rely on the built-in values.
    const sLimits defaults = {20000, 22000, 39, 41, 40, 1, 42, 9};
    const struct {
        const char* fName;
        const char* fText;      // null: no file
        bool fLoaded;
        sLimits fLimits;
    } cases[] = {
        {"no file", nullptr, false, defaults},
        {"only the exposure limits",
         "<key>MinExposureLimit</key><integer>18000</integer>\n<key>MaxExposureLimit</key><integer>25000</integer>\n",
         true, {18000, 25000, 39, 41, 40, 1, 42, 9}},
        {"every key",
         "<key>MinExposureLimit</key><integer>100</integer><key>MaxExposureLimit</key><integer>200</integer>"
         "<key>TargetSensorTemp</key><real>35.5</real><key>TemperatureCorrectionFactor</key><real>0.5</real>"
         "<key>NoiseLevelLimit</key><real>12.25</real><key>NoiseCalcFactor</key><real>3</real>"
         "<key>MinTemperature</key><real>30</real><key>MaxTemperature</key><real>37.5</real>\n",
         true, {100, 200, 30, 37.5, 35.5, 0.5, 12.25, 3}},
        {"a damaged file", "<?xml version=\"1.0\"?><plist><dict><key>MinExposureLimit</key><inte", false, defaults},
        {"no property list", "MinExposureLimit = 5\n", false, defaults},
        {"an empty file", "", false, defaults},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fName);
        // The cases share one folder, so the previous case's file has to go, or "no file" would
        // depend on the order of the cases.
        fs::remove(SupportFile("AnalyzeParams_1.xml"));
        // Texts that start with a key are wrapped into a complete property list. The others are
        // written as they stand, because being malformed or empty is their point.
        if (c.fText)
            WriteSupportFile("AnalyzeParams_1.xml",
                             std::string(c.fText).rfind("<key>", 0) == 0 ? Plist(c.fText) : std::string(c.fText));
        // Drops what was logged earlier, so that the loop below sees the entries made while the
        // tool is constructed.
        TakeLogEntries();
        const CAnalyzeTool tool(nullptr);
        // The tool says nothing of its own; the key coder and the factory name what they cannot parse.
        for (const std::string& line : TakeLogEntries())
            EXPECT_TRUE(line.find("cannot be decoded") != std::string::npos ||
                        line.find("NewKeyCoder - unable to parse") != std::string::npos)
                << line;
        // A file with some of the keys counts as loaded and leaves the other limits at their
        // defaults; one that can't be parsed counts as not loaded and changes none.
        EXPECT_EQ(tool.GetParamsLoaded(), c.fLoaded);
        EXPECT_EQ(tool.GetMinExposureLimit(), c.fLimits.fMinExposure);
        EXPECT_EQ(tool.GetMaxExposureLimit(), c.fLimits.fMaxExposure);
        EXPECT_EQ(tool.GetMinTemperature(), c.fLimits.fMinTemperature);
        EXPECT_EQ(tool.GetMaxTemperature(), c.fLimits.fMaxTemperature);
        EXPECT_EQ(tool.GetTargetSensorTemp(), c.fLimits.fTarget);
        EXPECT_EQ(tool.GetTemperatureCorrectionFactor(), c.fLimits.fCorrection);
        EXPECT_EQ(tool.GetNoiseLevelLimit(), c.fLimits.fNoiseLimit);
        EXPECT_EQ(tool.GetNoiseCalcFactor(), c.fLimits.fFactor);
        EXPECT_EQ(tool.GetLogPath(), SupportFile("AnalyzeLog.txt"));
        // State 0 means that no picture has been judged yet; a finished analysis gives another
        // value whether it passes or fails.
        EXPECT_EQ(tool.GetState(), 0);
        EXPECT_FALSE(tool.GetPassed());
    }
}

// Each case's picture analysed into one table that did not exist before; the table must equal the
// model's, and state and verdict the model's too.
TEST_F(AnalyzeToolTest, VerdictsAndRowsMatchTheModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "python3 is not available";
    struct sCase {
        const char* fName;
        double fTemperature;
        double fMeans[3], fSds[3];
        bool fBigEndian;
        uint32_t fRowsPerStrip;
        // False for pictures the tool must refuse. The model then ignores the means and deviations
        // and expects a row of zeros with state 8.
        bool fMeasured = true;
        std::function<void(sRgbTiff&)> fDamage = nullptr;
        const char* fLogText = nullptr;
    };
    // The model's noise is (|sdR - sdG| + |sdR - sdB|) / 9, plus the average deviation, plus 40
    // minus the temperature. Deviations 20, 29, 38 at 40.5 degrees give 3 + 29 - 0.5 = 31.5, a
    // pass. Deviations of 45 at 42 degrees give 45 - 2 = 43, above the limit of 42. The damaged
    // strips are measured against the true 288 bytes: 288 + 6 = 294 and 288 - 48 = 240.
    const sCase cases[] = {
        {"at the lower exposure limit", 40, {20000, 20000, 20000}, {10, 10, 10}, false, 0},
        {"half a level below it", 40, {19999.5, 19999.5, 19999.5}, {0.5, 0.5, 0.5}, true, 0},
        {"two degrees below the target", 38, {21000, 21000, 21000}, {10, 10, 10}, false, 1},
        {"thirty at the target", 40, {21000, 21000, 21000}, {30, 30, 30}, true, 4},
        {"too hot and too noisy", 42, {21000, 21000, 21000}, {45, 45, 45}, false, 5},
        {"overexposed", 40, {23000, 22500, 22800}, {5, 5, 5}, true, 2},
        {"channels that differ", 40.5, {21500, 21000, 20500}, {20, 29, 38}, false, 0},
        {"strip longer than the picture", 40, {21000, 21000, 21000}, {10, 10, 10}, false, 0, false,
         [](sRgbTiff& t) { t.fClaimedBytes = int64_t(t.fWidth) * t.fHeight * 6 + 6; },
         "GetPictureReadStream() : length=294"},
        {"strip shorter than the picture", 40, {21000, 21000, 21000}, {10, 10, 10}, true, 0, false,
         [](sRgbTiff& t) { t.fClaimedBytes = int64_t(t.fWidth) * t.fHeight * 6 - 48; },
         "GetPictureReadStream() : length=240"},
        {"strip of no bytes", 40, {21000, 21000, 21000}, {10, 10, 10}, false, 0, false,
         [](sRgbTiff& t) { t.fClaimedBytes = 0; }, "GetPictureReadStream() : length=0"},
        {"last row past the end of the file", 40, {21000, 21000, 21000}, {10, 10, 10}, true, 1, false,
         [](sRgbTiff& t) { t.fCutAfter = 10; }, "ifd->GetLine( 5) returned false"},
        {"eight bits per sample", 40, {100, 100, 100}, {10, 10, 10}, false, 0, false,
         [](sRgbTiff& t) { t.fBits = 8; }, "bitsPerSample=8"},
    };
    const double gains[3] = {1.25, 1, 1.5};
    std::string json = "[";
    std::vector<std::pair<int32_t, bool>> outcomes;
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fName);
        sRgbTiff tiff;
        tiff.fBigEndian = c.fBigEndian;
        tiff.fRowsPerStrip = c.fRowsPerStrip;
        tiff.fSample = Checkerboard(c.fMeans, c.fSds);
        // Runs after the ordinary settings so that the damage can override them.
        if (c.fDamage)
            c.fDamage(tiff);
        CMemoryFileStream stream(false, tiff.Build());
        CAnalyzeTool tool(nullptr);
        tool.SetRecordedValues("SN-4711", "QB firmware 3.2", c.fTemperature, 1.5, gains);
        TakeLogEntries();
        // The table is opened anew for each case and the rows collect in one file. The header must
        // appear just once, as in the model, because the file exists from the second case on.
        tool.AnalyzePicture(stream, tool.OpenTable(), fWhen);
        const std::vector<std::string> log = TakeLogEntries();
        if (c.fLogText)
            EXPECT_TRUE(LogHas(log, c.fLogText)) << c.fLogText;
        if (c.fMeasured) {
            // Exact comparison works here because the sums over 48 pixels are small enough for
            // doubles to hold without rounding: a mean of 21000 and a deviation of 10 give a mean
            // square of 441000100.
            for (int32_t k = 0; k < 3; ++k) {
                EXPECT_EQ(tool.GetMean(k), c.fMeans[k]);
                EXPECT_EQ(tool.GetStdDev(k), c.fSds[k]);
            }
            EXPECT_TRUE(LogHas(log, "Final Stats: 8 x 6 pixels; bitsPerSample=16"));
        }
        // Kept until after the loop, because the model runs once over all cases. Both values are
        // needed: state 1 stands for a pass and also for a failure by noise alone.
        outcomes.emplace_back(tool.GetState(), tool.GetPassed());
        char text[1024];
        // Seventeen significant digits carry a double through the text unchanged, so the model
        // computes with the same values as the tool. A comma is put in front once the text holds
        // more than the opening bracket.
        std::snprintf(text, sizeof text,
                      "%s{\"date\": \"260514T103007\", \"serial\": \"SN-4711\", \"firmware\": \"QB firmware 3.2\", "
                      "\"temp\": %.17g, \"black\": 1.5, \"gains\": [1.25, 1, 1.5], \"means\": [%.17g, %.17g, %.17g], "
                      "\"sds\": [%.17g, %.17g, %.17g], \"measured\": %s}",
                      json.size() > 1 ? ", " : "", c.fTemperature, c.fMeans[0], c.fMeans[1], c.fMeans[2], c.fSds[0],
                      c.fSds[1], c.fSds[2], c.fMeasured ? "true" : "false");
        json += text;
    }
    json += "]";
    const std::string input = SupportFile("cases.json"), expected = SupportFile("expected.txt");
    // The temporary stream closes here, before the script opens the file.
    std::ofstream(input) << json;
    const sCommandResult model = RunPythonScript(kTableModel, "'" + input + "' '" + expected + "'");
    ASSERT_EQ(model.fStatus, 0) << model.fOutput;
    std::istringstream verdicts(model.fOutput);
    for (size_t i = 0; i < outcomes.size(); ++i) {
        SCOPED_TRACE(cases[i].fName);
        // If the model prints too few lines the reads leave -1 in place, which matches no state,
        // so a short output fails.
        int32_t state = -1, passed = -1;
        verdicts >> state >> passed;
        EXPECT_EQ(outcomes[i].first, state);
        EXPECT_EQ(outcomes[i].second, passed == 1);
    }
    const std::string table = ReadText(SupportFile("AnalyzeLog.txt"));
    // Compares the whole file byte for byte, which covers the header, the column widths, the
    // number formats and the order of the remarks.
    EXPECT_EQ(table, ReadText(expected));
    // The spot checks the model must agree with, written out.
    EXPECT_NE(table.find("Passed\n"), std::string::npos);
    // Comes from the case at 19999.5; the one at exactly 20000 passes, since the limit itself is
    // allowed.
    EXPECT_NE(table.find("Failed Exposure too low\n"), std::string::npos);
    EXPECT_NE(table.find("          30 Passed\n"), std::string::npos);
    // Fixes the order of the remarks: noise comes before temperature, although the model tests the
    // temperature first.
    EXPECT_NE(table.find("Failed Noise too high Temperature too high\n"), std::string::npos);
    // A refused picture keeps its recorded gains in the row, while the means, deviations and noise
    // level are all written as 0.
    EXPECT_NE(table.find(" 1.25        1      1.5        0        0        0        0        0        0            0 "
                         "Failed internal or I/O error - contact R&D\n"),
              std::string::npos)
        << table;
}

TEST_F(AnalyzeToolTest, AnExistingEmptyTableGetsNoHeader)
{
    // Creates the file with no content. The header depends on whether the file exists, not on
    // whether it is empty.
    std::ofstream(SupportFile("AnalyzeLog.txt")).close();
    const double means[3] = {21000, 21000, 21000}, sds[3] = {2, 2, 2}, gains[3] = {1, 1, 1};
    sRgbTiff tiff;
    tiff.fSample = Checkerboard(means, sds);
    CMemoryFileStream stream(false, tiff.Build());
    CAnalyzeTool tool(nullptr);
    tool.SetRecordedValues("S", "F", 40, 1, gains);
    tool.AnalyzePicture(stream, tool.OpenTable(), fWhen);
    const std::string table = ReadText(SupportFile("AnalyzeLog.txt"));
    // Searching backwards from position 0 tests whether the table begins with this text. The date
    // has 13 characters and is padded to 20, hence the seven spaces.
    EXPECT_EQ(table.rfind("       260514T103007", 0), 0u) << table;
    EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 1);
    EXPECT_EQ(tool.GetState(), 1);
    EXPECT_TRUE(tool.GetPassed());
}

// A nearly flat picture large enough that the sums in doubles give a negative variance: the
// tool does not judge noise from it.
TEST_F(AnalyzeToolTest, ANegativeVarianceIsAnInternalError)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "numpy is not available";
    sRgbTiff tiff;
    tiff.fWidth = 2048;
    tiff.fHeight = 1040;
    // One sample of 2,129,920 is a level lower, so the true variance is about 4.7e-7, roughly the
    // spacing of doubles near 65535 squared. The sum of squares also passes 2^53, beyond which not
    // every whole number can be held, so rounding decides the sign.
    tiff.fSample = [](uint32_t x, uint32_t y, uint32_t) { return uint16_t(x == 7 && y == 3 ? 65534 : 65535); };
    // numpy, summing in the same order, gets a negative variance too.
    std::vector<double> expected;
    // A cumulative sum adds the values one after another; np.sum may add them in pairs, round
    // differently and hide the effect.
    ASSERT_TRUE(RunNumpy("v = np.full(2048 * 1040, 65535.0)\n"
                         "v[3 * 2048 + 7] = 65534.0\n"
                         "n = float(len(v))\n"
                         "m = np.cumsum(v)[-1] / n\n"
                         "out(np.cumsum(v * v)[-1] / n - m * m)\n",
                         {0.0}, expected));
    ASSERT_EQ(expected.size(), 1u);
    // Checks the premise: without a negative variance from this picture, the expectations below
    // would say nothing about how the tool handles one.
    ASSERT_LT(expected[0], 0);

    CMemoryFileStream stream(false, tiff.Build());
    CAnalyzeTool tool(nullptr);
    const double gains[3] = {1, 1, 1};
    tool.SetRecordedValues("S", "F", 40, 1, gains);
    TakeLogEntries();
    tool.AnalyzePicture(stream, tool.OpenTable(), fWhen);
    const std::vector<std::string> log = TakeLogEntries();
    EXPECT_TRUE(LogHas(log, "Warning! invalid variances in CMosaicImage::GetStats()"));
    EXPECT_TRUE(LogHas(log, "rgbImage 2048x 1040 GetStats() returned false"));
    // The noise figure must not even be computed, so its log line is absent, and the level checked
    // below stays 0.
    EXPECT_FALSE(LogHas(log, "TotalNoiseLevelJT"));
    // The same state as for a picture that can't be read, although here every row was available
    // and the statistics failed.
    EXPECT_EQ(tool.GetState(), 8);
    EXPECT_FALSE(tool.GetPassed());
    EXPECT_EQ(tool.GetNoiseLevel(), 0);
    const std::string table = ReadText(SupportFile("AnalyzeLog.txt"));
    EXPECT_NE(table.find("Failed internal or I/O error - contact R&D\n"), std::string::npos) << table;
}

// Without a current file there is nothing to develop: no row, state 0, and the usual answer.
TEST_F(AnalyzeToolTest, NoCurrentFileWritesNoRow)
{
    CCaptureFlow flow;
    CAnalyzeTool tool(&flow);
    EXPECT_EQ(tool.NoiseAnalyze(nullptr), kErrFailed);
    // State 0 sets this apart from a picture that was tried and failed, which gives 8.
    EXPECT_EQ(tool.GetState(), 0);
    EXPECT_FALSE(tool.GetPassed());
    const std::string table = ReadText(SupportFile("AnalyzeLog.txt"));
    // The table is created with its header even though no row follows.
    EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 1) << table;   // the header alone
    // The title is right-aligned in a column of 20, so its four letters start at position 16.
    EXPECT_EQ(table.find("Date"), 16u);
}
