// Reading and writing the keyed XML of one image setting of about 200 keys, as every raw file
// carries and a folder browser reads for each file it shows. The same document is read and
// written by python3's plistlib on the same machine; the counter "x_plistlib" is plistlib's time
// over ours (above 1: we are faster), "plistlib_us" plistlib's time per document.
#include "UKeyCoderMac.h"
#include "UStream.h"
#include "UStreamable.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>

namespace {
// Tool groups of an image correction: each a nested record of mixed values.
constexpr const char* kGroups[] = {"Exposure", "Levels",   "Curves",    "ColorBalance", "WhiteBalance", "Saturation",
                                   "Sharpening", "NoiseReduction", "Moire", "HighlightRecovery", "ShadowRecovery",
                                   "Clarity", "LensCorrection", "Keystone", "Vignetting", "DustRemoval", "Output"};

// Every value derives from the seed, so the groups differ from each other while the document stays
// the same from run to run.
class CToolGroup : public CStreamable {
public:
    explicit CToolGroup(int32_t seed) : fSeed(seed) {}
    int16_t Encode(CKeyCoder& coder) const override
    {
        CStreamable::Encode(coder);
        // Seed 1 gives Enabled true, Mode 1, Amount 0.137, Radius 0.25 and Threshold -0.0025;
        // seeds divisible by 3 are disabled.
        coder.PutBool("Enabled", fSeed % 3 != 0);
        coder.PutInt("Mode", fSeed % 5);
        coder.PutDouble("Amount", fSeed * 0.137);
        coder.PutDouble("Radius", 1.0 / (fSeed + 3));
        coder.PutDouble("Threshold", fSeed * -2.5e-3);
        // The escaped bytes are an en dash in UTF-8, so each group carries a string that is not
        // plain ASCII.
        coder.PutString("PresetName", "Preset " + std::to_string(fSeed) + " \xE2\x80\x93 standard");
        const double points[] = {0, 0.1 * fSeed, 0.25, 0.5, 0.75, 1.0};
        coder.PutDoubleArray("Points", points, 6);
        const int32_t levels[] = {0, 16383, 128 * fSeed, -fSeed};
        coder.PutIntArray("Levels", levels, 4);
        // The top bit puts the value beyond int32_t: seed 1 gives 2147483649, which a signed
        // 32-bit path would turn negative.
        coder.PutUInt("Flags", 0x80000000u | uint32_t(fSeed));
        return 0;
    }

private:
    int32_t fSeed;
};

// 200 keys: the setting's own keys, its date, its description and seventeen tool groups.
std::unique_ptr<CKeyCoderMac> MakeSetting()
{
    auto setting = std::make_unique<CKeyCoderMac>();
    CKeyCoderMac& coder = *setting;
    coder.PutInt("streamableVersion", 7);
    coder.PutString("Name", "Studio portrait, warm");
    coder.PutUnicodeString("Comment", u"F\u00FCr den Druck \u2013 Korrektur 2");
    coder.PutInt("Rating", 4);
    std::string thumbnail(600, '\0');
    // 131 is odd, so the low byte runs through all 256 values before it repeats; the 600 bytes
    // therefore include zeros and bytes above 127, and the length has to be passed along.
    for (size_t i = 0; i < thumbnail.size(); ++i)
        thumbnail[i] = char(i * 131);
    coder.PutData("Mask", thumbnail.data(), thumbnail.size());
    for (const char* key : {"Approval", "Orientation", "Label"})
        coder.PutInt(key, 2);
    coder.PutString("ColorProfile", "Wide-gamut working RGB");
    coder.PutString("OutputPreset", "Full-size JPEG");
    const std::string keywords[] = {"studio", "portrait", "Br\xC3\xBCssel"};
    coder.PutStringArray("Keywords", keywords, 3);
    CKeyCoderMac date;
    for (const char* key : {"Year", "Month", "Day", "Hour", "Minute", "Second", "GMT"})
        date.PutInt(key, 12);
    coder.PutCoder("Date", &date);
    CKeyCoderMac description;
    for (const char* key : {"Zoom", "Rotation", "Mirror", "ResolutionX", "ResolutionY", "ISO", "Shutter", "Aperture"})
        description.PutDouble(key, 1.5);
    for (const char* key : {"Left", "Top", "Right", "Bottom"})
        description.PutInt(key, 1234);
    coder.PutCoder("ImageDescription", &description);
    CKeyCoderMac correction;
    // Seeds run from 1 to 17, following the size of kGroups; a name added there lengthens the
    // document and raises the key count.
    for (int32_t i = 0; i < int32_t(std::size(kGroups)); ++i)
        correction.PutObject(kGroups[i], CToolGroup(i + 1));
    coder.PutCoder("ImageCorrection", &correction);
    return setting;
}

std::string SettingXml()
{
    // Built on the first call and kept, so the parse benchmark and plistlib work on identical
    // bytes.
    static const std::string xml = [] {
        CStreamDirectMemory stream(nullptr, 65536);
        MakeSetting()->WriteToStream(stream, false);
        // The position after writing is the document's length. The bytes are copied into the
        // string before the local stream goes away.
        return std::string(reinterpret_cast<const char*>(stream.GetBlock()), stream.GetPosition());
    }();
    return xml;
}

// Seconds per call of plistlib reading and writing the document, each timed for a second.
constexpr const char* kTimingScript = R"(
import plistlib, sys, time
data = open(sys.argv[1], 'rb').read()
def per_call(f):
    n, start = 0, time.perf_counter()
    while time.perf_counter() - start < 1.0:
        f()
        n += 1
    return (time.perf_counter() - start) / n
value = plistlib.loads(data)
print(per_call(lambda: plistlib.loads(data)), per_call(lambda: plistlib.dumps(value, fmt=plistlib.FMT_XML)))
)";

// Zeros mean that no measurement was obtained; Report then shows a ratio of 0.
struct sPlistlibTimes {
    double fParseSeconds = 0;
    double fWriteSeconds = 0;
};

// plistlib's seconds per document for reading and for writing the same XML, measured once.
const sPlistlibTimes& PlistlibTimes()
{
    // The script spends at least a second on each of its two measurements, so both benchmarks
    // share one run. They ask for it before starting their own clocks.
    static const sPlistlibTimes times = [] {
        sPlistlibTimes result;
        // An array rather than a pointer to a literal, because mkdtemp writes the final name into
        // it.
        char folder[] = "/tmp/zr-bench-plist-XXXXXX";
        if (!mkdtemp(folder))
            return result;
        const std::string path = std::string(folder) + "/setting.plist", script = std::string(folder) + "/time.py";
        std::FILE* file = std::fopen(path.c_str(), "wb");
        std::FILE* code = std::fopen(script.c_str(), "w");
        const std::string xml = SettingXml();
        bool written = file && code && std::fwrite(xml.data(), 1, xml.size(), file) == xml.size();
        written = written && std::fputs(kTimingScript, code) >= 0;
        // Closing flushes the buffered bytes, so both files must be closed before python3 opens
        // them.
        if (file)
            std::fclose(file);
        if (code)
            std::fclose(code);
        const std::string command = "/usr/bin/python3 " + script + " " + path;
        // The pipe stays null when writing failed or popen did, and the zeros remain.
        if (std::FILE* pipe = written ? popen(command.c_str(), "r") : nullptr) {
            // Both numbers must be read; after a partial read the result is reset, so that no half
            // measurement is reported.
            if (std::fscanf(pipe, "%lf %lf", &result.fParseSeconds, &result.fWriteSeconds) != 2)
                result = {};
            // pclose waits for the script to end, so the files are removed only after it is done
            // with them.
            pclose(pipe);
        }
        std::remove(path.c_str());
        std::remove(script.c_str());
        // rmdir removes only an empty folder, hence the two files go first.
        rmdir(folder);
        return result;
    }();
    return times;
}

// Turns total seconds into time per document. For example, 2 s over 10,000 iterations is 200 us;
// against 0.001 s for plistlib the ratio is 5.
void Report(benchmark::State& state, double ourSeconds, double theirSeconds, size_t bytes)
{
    const double perDocument = state.iterations() > 0 ? ourSeconds / double(state.iterations()) : 0;
    state.counters["us"] = perDocument * 1e6;
    state.counters["plistlib_us"] = theirSeconds * 1e6;
    state.counters["x_plistlib"] = perDocument > 0 ? theirSeconds / perDocument : 0;
    // Bytes per document times iterations lets the library print a throughput.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

// Counts leaf values recursively: a nested record adds its contents but not itself, so "Date" adds
// 7 and an empty record 0. The setting has 11 values of its own, 7 in the date, 12 in the
// description and 9 in each of 17 groups, 183 in all, plus whatever CStreamable::Encode puts into
// each group.
int32_t CountKeys(const CKeyCoder& coder)
{
    int32_t keys = 0;
    for (const std::string& key : coder.GetKeys()) {
        const std::unique_ptr<CKeyCoder> nested = coder.GetCoder(key.c_str());
        keys += nested ? CountKeys(*nested) : 1;
    }
    return keys;
}

void BM_KeyCoderParse(benchmark::State& state)
{
    std::string xml = SettingXml();
    const double theirs = PlistlibTimes().fParseSeconds;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // A new stream and coder each round start at the first byte; building and destroying both
        // is part of the measured time.
        CStreamDirectMemory stream(xml.data(), uint32_t(xml.size()));
        CKeyCoderMac coder(stream, uint32_t(xml.size()));
        // Makes the result count as used, so the compiler cannot drop the parse.
        benchmark::DoNotOptimize(coder.GetDictionary().get());
    }
    const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Report(state, ours, theirs, xml.size());
    // Parses once more outside the timing, so the counter shows the keys that really came out of
    // the XML.
    CStreamDirectMemory stream(xml.data(), uint32_t(xml.size()));
    state.counters["keys"] = CountKeys(CKeyCoderMac(stream, uint32_t(xml.size())));
}
BENCHMARK(BM_KeyCoderParse)->Unit(benchmark::kMicrosecond);

void BM_KeyCoderWrite(benchmark::State& state)
{
    // Built before the clock starts, so only the writing is measured.
    const std::unique_ptr<CKeyCoderMac> setting = MakeSetting();
    const double theirs = PlistlibTimes().fWriteSeconds;
    CStreamDirectMemory stream(nullptr, 65536);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // Rewinding makes each round write over the previous document in the same stream instead
        // of appending to it.
        stream.SetPosition(0);
        setting->WriteToStream(stream, true);
        benchmark::DoNotOptimize(stream.GetBlock());
    }
    const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Since every round starts at 0, the final position is the size of one document, not of all of
    // them.
    Report(state, ours, theirs, stream.GetPosition());
    state.counters["keys"] = CountKeys(*setting);
}
BENCHMARK(BM_KeyCoderWrite)->Unit(benchmark::kMicrosecond);
}   // namespace
