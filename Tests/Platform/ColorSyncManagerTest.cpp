// The platform colour manager on lcms2: the built-in profiles, enumeration of ICC folders,
// profile bytes, transforms and line conversions, the lock and profile installation.
#include "ExternalProgram.h"
#include "InjectedProfiles.h"
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "MemoryFileStream.h"
#include "ScopedEnvironment.h"
#include "UColorSyncManagerNG.h"

#include <gtest/gtest.h>
#include <lcms2.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using CM = CColorManager;

namespace {

// A manager over the built-in profiles alone; the earlier lists come back afterwards.
struct sBuiltInManager {
    // Members are initialised in the order they are declared, so fSaved takes the shared lists
    // before fManager exists and this constructor body rebuilds them. Destruction runs the other
    // way, so the manager is gone before the earlier lists return. Swapping the two members would
    // break both.
    sBuiltInManager() : fManager({CColorSyncManagerNG::BuiltInProfileFolder()}) { fManager.BuildProfileLists(); }
    CInjectedProfiles fSaved{sProfileLists()};
    CColorSyncManagerNG fManager;
};

// The lists are reached through static calls, so this reads whatever manager built them last. The
// order of the list is kept, and the vector comparisons in the tests therefore check order as well
// as content.
std::vector<std::string> Descriptions(int32_t kind)
{
    std::vector<std::string> out;
    for (const sProfileInfo& info : CM::GetProfileList(kind))
        out.push_back(info.fDescription);
    return out;
}

// The process id keeps parallel test runs apart, and a leftover folder of the same name is emptied
// first. The caller removes the folder at the end.
fs::path MakeTemporaryFolder(const char* name)
{
    const fs::path folder = fs::temp_directory_path() / (std::string(name) + "-" + std::to_string(getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

// Saves an lcms2 profile of the class with the description; closes it.
void SaveProfile(cmsHPROFILE profile, cmsProfileClassSignature profileClass, const fs::path& path, const char* description)
{
    // An ASSERT returns from this helper alone, not from the calling test, which carries on and
    // fails later on the absent profile.
    ASSERT_NE(profile, nullptr);
    // Overwrites the class that lcms2 gave the profile when creating it. The colour space stays as
    // created, so one sRGB profile can pose as display, printer, scanner or colour space.
    cmsSetDeviceClass(profile, profileClass);
    cmsMLU* mlu = cmsMLUalloc(nullptr, 1);
    cmsMLUsetASCII(mlu, "en", "US", description);
    // lcms2 stores its own copy of the tag, which is why the text can be freed before the profile
    // is saved.
    cmsWriteTag(profile, cmsSigProfileDescriptionTag, mlu);
    cmsMLUfree(mlu);
    ASSERT_TRUE(cmsSaveProfileToFile(profile, path.c_str()));
    cmsCloseProfile(profile);
}

// The caller owns the returned handle; SaveProfile takes it over and closes it. The curve can be
// freed here because the profile holds a copy.
cmsHPROFILE GrayProfile()
{
    cmsToneCurve* curve = cmsBuildGamma(nullptr, 2.2);
    cmsHPROFILE profile = cmsCreateGrayProfile(cmsD50_xyY(), curve);
    cmsFreeToneCurve(curve);
    return profile;
}

}   // namespace

TEST(ColorSyncManager, BuiltInProfilesFillTheirLists)
{
    sBuiltInManager built;
    // The expected names stand in alphabetical order, and a change of sorting fails here just as a
    // missing profile does.
    EXPECT_EQ(Descriptions(CM::eProfileInput),
              (std::vector<std::string>{"KimbrelRGBInput", "Quellmarin L* ProPhoto RGB", "Quellmarin L* RGB",
                                        "Quellmarin L* XTreme RGB", "Quellmarin RGB"}));
    EXPECT_EQ(Descriptions(CM::eProfileRGB), (std::vector<std::string>{"sRGB IEC61966-2.1"}));
    // No CMYK profile is built in, so the loop below still asks for the default of that kind but
    // does not expect it to verify.
    EXPECT_TRUE(Descriptions(CM::eProfileCMYK).empty());
    EXPECT_EQ(Descriptions(CM::eProfileGray),
              (std::vector<std::string>{"Generic Gray Gamma 2.2 Profile", "Generic Gray Profile.icc"}));
    EXPECT_EQ(Descriptions(CM::eProfileLab), (std::vector<std::string>{"Generic Lab Profile"}));
    for (int32_t kind = 0; kind < 5; ++kind) {
        CFileSpec spec = built.fManager.GetDefaultProfileName(kind);
        if (kind != CM::eProfileCMYK) {
            EXPECT_NE(CM::VerifyProfile(kind, spec), -1) << kind;
        }
    }
}

// An independent reader of the ICC format: the colorant columns and the tone curve of each
// working profile are what the working-space table and the name promise.
TEST(ColorSyncManager, WorkingProfilesHoldTheirMatricesAndCurves)
{
    if (!HasProgram(kSystemPython))
        GTEST_SKIP() << "no python3";
    // Reads the tag table by hand rather than through lcms2, so an error shared with the library
    // cannot hide. Each path yields one line: class, space, nine colorants as red, green and blue
    // columns, then the curve's kind and numbers. A 'curv' tag is read as a single gamma in 8.8
    // fixed point.
    const std::string script = R"PY(
import struct, sys
def s15(b): return struct.unpack('>i', b)[0] / 65536.0
def read(path):
    data = open(path, 'rb').read()
    count = struct.unpack('>I', data[128:132])[0]
    tags = {}
    for i in range(count):
        sig, off, size = struct.unpack('>4sII', data[132 + 12 * i:144 + 12 * i])
        tags[sig.decode('latin-1')] = data[off:off + size]
    cols = [[s15(tags[t][8 + 4 * k:12 + 4 * k]) for k in range(3)] for t in ('rXYZ', 'gXYZ', 'bXYZ')]
    trc = tags['rTRC']
    kind = trc[0:4].decode()
    if kind == 'curv':
        curve = ('gamma', struct.unpack('>H', trc[12:14])[0] / 256.0)
    else:
        ftype = struct.unpack('>H', trc[8:10])[0]
        n = {0: 1, 1: 3, 2: 4, 3: 5, 4: 7}[ftype]
        curve = ('para%d' % ftype,) + tuple(s15(trc[12 + 4 * k:16 + 4 * k]) for k in range(n))
    return data[12:16].decode(), data[16:20].decode(), cols, curve
for path in sys.argv[1:]:
    cls, space, cols, curve = read(path)
    print(cls, space, ' '.join('%.6f' % v for c in cols for v in c), ' '.join(str(x) for x in curve))
)PY";
    const std::string folder = CColorSyncManagerNG::BuiltInProfileFolder();
    // Each row sums to about the D50 white, 0.9642, 1 and 0.8249, which is a quick check when
    // adding a case: 0.64912 + 0.18858 + 0.12649 = 0.96419.
    const struct {
        const char* fName;
        double fMatrix[9];   // rows X, Y, Z
        bool fLStar;
    } cases[] = {
        {"Quellmarin RGB", {0.64912, 0.18858, 0.12649, 0.29886, 0.65745, 0.04369, 0.00464, 0.04303, 0.77724}, false},
        {"Quellmarin L* RGB", {0.87226, 0.07622, 0.01574, 0.28112, 0.69989, 0.01899, 0, 0, 0.82521}, true},
        {"Quellmarin L* XTreme RGB",
         {0.96408, 0.00008, 0.00005, 0.00006, 0.99986, 0.00008, -0.00002, 0.00003, 0.82487}, true},
        {"KimbrelRGBInput", {0.79767, 0.13519, 0.03134, 0.28804, 0.71188, 0.00009, 0, 0, 0.82491}, true},
        {"Quellmarin L* ProPhoto RGB", {0.79767, 0.13519, 0.03134, 0.28804, 0.71188, 0.00009, 0, 0, 0.82491}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fName);
        // The single quotes keep the spaces and the asterisk in the names from being split or
        // expanded by a shell. One profile per run leaves a single line to parse.
        const sCommandResult result = RunPythonScript(script, "'" + folder + "/" + c.fName + "'");
        ASSERT_EQ(result.fStatus, 0) << result.fOutput;
        std::istringstream in(result.fOutput);
        std::string profileClass, space;
        in >> profileClass >> space;
        EXPECT_EQ(profileClass, "scnr");
        // The header holds four characters, "RGB" and a space; reading with >> drops the trailing
        // space.
        EXPECT_EQ(space, "RGB");
        for (int column = 0; column < 3; ++column)
            for (int row = 0; row < 3; ++row) {
                // The script prints column by column while the table is stored by rows, hence the
                // index. The second number read is column 0, row 1, and is compared with
                // fMatrix[3], the Y of red.
                double value = 0;
                in >> value;
                EXPECT_NEAR(value, c.fMatrix[row * 3 + column], 1e-4) << row << "," << column;
            }
        std::string curve;
        in >> curve;
        if (c.fLStar) {
            // Y = ((v + 0.16) / 1.16)^3 above 0.08, v * 27 / 243.89 below.
            double g = 0, a = 0, b = 0, cc = 0, d = 0;
            in >> g >> a >> b >> cc >> d;
            // The kind is compared after five numbers have been read; a curve of another type
            // would leave some of them unread or at 0 and fail the checks below too.
            EXPECT_EQ(curve, "para3");   // the ICC function of type 3: g, a, b, c, d
            EXPECT_NEAR(g, 3.0, 1e-4);
            EXPECT_NEAR(a, 1 / 1.16, 1e-4);
            EXPECT_NEAR(b, 0.16 / 1.16, 1e-4);
            // The same slope as 27 / 243.89, about 0.1107. Both branches give about 0.008856 at v
            // = 0.08, so the curve has no step there.
            EXPECT_NEAR(cc, 2700.0 / 24389.0, 1e-4);
            EXPECT_NEAR(d, 0.08, 1e-4);
        } else {
            double gamma = 0;
            in >> gamma;
            // Either encoding of a plain gamma will do. In 8.8 fixed point 2.2 becomes 563 / 256 =
            // 2.1992, which is why the tolerance is wider than for the other curves.
            EXPECT_TRUE(curve == "gamma" || curve == "para0") << curve;
            EXPECT_NEAR(gamma, 2.2, 1e-2);
        }
    }
}

// Each file pairs a device class with a colour space, and the expected lists show which pairs are
// taken. The RGB colour space profile and the gray scanner are well formed but belong to no list.
TEST(ColorSyncManager, FoldersFillTheListsByClassAndSpace)
{
    const fs::path folder = MakeTemporaryFolder("zr-icc");
    // Makes a new handle per call, since SaveProfile closes the one it is given.
    auto rgb = [] { return cmsCreate_sRGBProfile(); };
    SaveProfile(rgb(), cmsSigDisplayClass, folder / "a-display.icc", "RGB display");
    SaveProfile(rgb(), cmsSigOutputClass, folder / "b-printer.icc", "RGB printer");
    SaveProfile(rgb(), cmsSigInputClass, folder / "c-scanner.icc", "RGB scanner");
    SaveProfile(rgb(), cmsSigColorSpaceClass, folder / "d-space.icc", "RGB space");
    SaveProfile(cmsCreateLab4Profile(nullptr), cmsSigColorSpaceClass, folder / "e-lab.icc", "Lab space");
    SaveProfile(GrayProfile(), cmsSigInputClass, folder / "f-gray-scanner.icc", "Gray scanner");
    SaveProfile(GrayProfile(), cmsSigDisplayClass, folder / "g-gray-display.icc", "Gray display");
    {
        cmsToneCurve* curve = cmsBuildGamma(nullptr, 1.0);
        // All four inks share one linear curve. lcms2 copies the curves into the link, so the
        // single curve is freed once, after the profile is saved.
        cmsToneCurve* curves[4] = {curve, curve, curve, curve};
        // The link is created with the device link class; SaveProfile turns it into an output
        // profile, which puts it in the CMYK list.
        SaveProfile(cmsCreateLinearizationDeviceLink(cmsSigCmykData, curves), cmsSigOutputClass, folder / "h-cmyk.icc",
                    "CMYK printer");
        cmsFreeToneCurve(curve);
    }
    // Damaged files: a space code with a NUL, a truncated profile and a text file.
    std::vector<char> bytes;
    {
        std::ifstream in(folder / "a-display.icc", std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::vector<char> wrongSpace = bytes;
    // Bytes 16 to 19 of an ICC header hold the colour space. Clearing the last one turns "RGB"
    // plus a space into "RGB" plus a NUL, which must not pass as RGB.
    wrongSpace[19] = 0;
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // folder is scanned.
    std::ofstream(folder / "i-wrong-space.icc", std::ios::binary).write(wrongSpace.data(), std::streamsize(wrongSpace.size()));
    // Half the file keeps an intact header, so the class and space look right and the damage shows
    // in the size and the later tags.
    std::ofstream(folder / "j-truncated.icc", std::ios::binary).write(bytes.data(), std::streamsize(bytes.size() / 2));
    std::ofstream(folder / "k-text.icc") << "not a profile at all, but long enough to hold a header of a profile, "
                                            "which it does not: no signature is where one belongs in this file\n";

    // Must come before the manager, so that the lists saved are those from before this test's
    // rebuild.
    const CInjectedProfiles saved{sProfileLists()};
    // The second folder does not exist; enumeration has to pass over it and still fill the lists
    // from the first.
    CColorSyncManagerNG manager({folder.string(), (folder / "missing").string()});
    manager.BuildProfileLists();
    EXPECT_EQ(Descriptions(CM::eProfileInput), (std::vector<std::string>{"RGB scanner"}));
    EXPECT_EQ(Descriptions(CM::eProfileRGB), (std::vector<std::string>{"RGB display", "RGB printer"}));
    EXPECT_EQ(Descriptions(CM::eProfileCMYK), (std::vector<std::string>{"CMYK printer"}));
    EXPECT_EQ(Descriptions(CM::eProfileGray), (std::vector<std::string>{"Gray display"}));
    EXPECT_EQ(Descriptions(CM::eProfileLab), (std::vector<std::string>{"Lab space"}));
    // Index 1 is the second RGB entry, "RGB printer". fFileName is the bare name and fPath the
    // full path.
    const sProfileInfo info = manager.GetProfileInfo(CM::eProfileRGB, 1);
    EXPECT_EQ(info.fFileName, "b-printer.icc");
    EXPECT_EQ(info.fPath, (folder / "b-printer.icc").string());
    fs::remove_all(folder);
}

TEST(ColorSyncManager, ProfileBytesAndEmbedding)
{
    CInstalledDebugManager<> debug;
    sBuiltInManager built;
    CColorSyncManagerNG& manager = built.fManager;
    const std::string path = CColorSyncManagerNG::BuiltInProfileFolder() + "/sRGB Profile.icc";
    const uint32_t size = uint32_t(fs::file_size(path));
    // A null stream only measures: the size comes back and nothing is written. The name has no
    // extension, yet it must find "sRGB Profile.icc".
    EXPECT_EQ(manager.CopyProfileData(nullptr, CFileSpec("sRGB Profile"), CM::eProfileRGB), size);
    CMemoryFileStream stream(true);
    EXPECT_EQ(manager.CopyProfileData(&stream, CFileSpec("sRGB Profile"), CM::eProfileRGB), size);
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> file{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(stream.Bytes(), file);
    // Empties the log first, so that the message found below can come only from the failing copy.
    TakeLogEntries();
    EXPECT_EQ(manager.CopyProfileData(nullptr, CFileSpec("Nothing"), CM::eProfileRGB), 0u);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CColorSyncManagerNG::CopyProfileData - Nothing profile didn't verify"));

    // Converting into sRGB embeds sRGB: the measured size is what is written.
    manager.SetProfileByName(CM::eProfileInput, "");
    // With the built-in profiles alone, ".dMonitor" leads to sRGB, as the comparison with the
    // bytes of that file shows.
    manager.SetProfileByName(CM::eProfileRGB, ".dMonitor");
    manager.SetConvert(true);
    CMemoryFileStream embedded(true);
    EXPECT_EQ(manager.GetEmbeddedProfileSize(1), size);
    EXPECT_EQ(manager.WriteEmbeddedProfile(embedded, 1), size);
    EXPECT_EQ(embedded.Bytes(), file);
    // Without conversion the working profile is embedded.
    manager.SetConvert(false);
    EXPECT_EQ(manager.GetEmbeddedProfileSize(1),
              uint32_t(fs::file_size(CColorSyncManagerNG::BuiltInProfileFolder() + "/Quellmarin RGB")));
}

TEST(ColorSyncManager, LineConversions)
{
    sBuiltInManager built;
    CColorSyncManagerNG& manager = built.fManager;

    // sRGB to itself is the identity within one step.
    const CColorWorld identity(CFileSpec("sRGB Profile.icc"), CM::eProfileRGB, CFileSpec(".dMonitor"), CM::eProfileRGB);
    std::vector<uint16_t> line;
    // A fixed seed gives the same pixels on each run, so a failure can be repeated.
    std::mt19937 random(54);
    for (int i = 0; i < 3 * 500; ++i)
        line.push_back(uint16_t(random() & 0xFFFF));
    std::vector<uint16_t> original = line;
    // Conversion is in place, hence the copy above. The count is in pixels, so 500 covers all 1500
    // samples.
    manager.ConvertRGB16(identity, line.data(), 500);
    for (size_t i = 0; i < line.size(); ++i)
        ASSERT_NEAR(line[i], original[i], 1) << i;

    // The exact matrix path serves relative intents only; absolute colorimetry stays with lcms2.
    EXPECT_TRUE(manager.HasMatrixPath(identity));
    CColorWorld absolute;
    absolute.AddProfile(CFileSpec("Quellmarin RGB"), CM::eProfileInput, 3, 4);
    absolute.AddProfile(CFileSpec("sRGB Profile.icc"), CM::eProfileRGB, 3, 4);
    // The same two spaces do get the matrix path in the transicc test below, so the refusal comes
    // from the intent and not from the profiles.
    EXPECT_FALSE(manager.HasMatrixPath(absolute));

    // An unknown destination changes nothing, and a CMYK conversion without a transform writes nothing.
    const CColorWorld unknown(CFileSpec(""), CM::eProfileInput, CFileSpec("Nowhere"), CM::eProfileRGB);
    manager.ConvertRGB16(unknown, line.data(), 500);
    // The filler pattern makes a stray write visible; a buffer of zeros could hide one that wrote
    // zeros.
    std::vector<uint8_t> cmyk(4 * 500, 0xA5);
    manager.ConvertRGB16ToCMYK8(unknown, original.data(), cmyk.data(), 500);
    EXPECT_EQ(cmyk, std::vector<uint8_t>(4 * 500, 0xA5));
    // The line still holds the identity result, so the earlier tolerance of one step applies.
    for (size_t i = 0; i < line.size(); ++i)
        ASSERT_NEAR(line[i], original[i], 1) << i;
    // Worlds of one or of three profiles get no transform: the line stays bit for bit.
    CColorWorld one;
    one.AddProfile(CFileSpec("Quellmarin RGB"), CM::eProfileInput, 4, 4);
    CColorWorld three = one;
    three.AddProfile(CFileSpec("sRGB Profile.icc"), CM::eProfileRGB, 4, 4);
    three.AddProfile(CFileSpec("sRGB Profile.icc"), CM::eProfileRGB, 4, 4);
    const std::vector<uint16_t> before = line;
    for (const CColorWorld* world : std::initializer_list<const CColorWorld*>{&unknown, &one, &three}) {
        // A null transform is a normal answer here, and ConvertRGB16 must take it as leaving the
        // line alone.
        EXPECT_EQ(manager.GetTransform(*world), nullptr);
        manager.ConvertRGB16(*world, line.data(), 500);
        EXPECT_EQ(line, before);
    }

    // A world to a gray output converts luminance from the gray gamma 2.2 profile: 2.2 to 2.2 is the identity.
    const CColorWorld gray(CFileSpec(""), CM::eProfileInput, CFileSpec("Generic Gray Gamma 2.2 Profile"), CM::eProfileGray);
    std::vector<uint16_t> grayLine(70000);
    // The ramp spreads 0 to 65535 over 70,000 pixels; pixel 35000 gets 32767. The product reaches
    // 4,587,384,465, more than 32 bits hold, so the arithmetic relies on a 64-bit size_t.
    for (size_t i = 0; i < grayLine.size(); ++i)
        grayLine[i] = uint16_t(i * 65535 / (grayLine.size() - 1));
    const std::vector<uint16_t> grayOriginal = grayLine;
    manager.ConvertGray16(gray, grayLine.data(), int32_t(grayLine.size()));
    for (size_t i = 0; i < grayLine.size(); ++i)
        ASSERT_NEAR(grayLine[i], grayOriginal[i], 2) << i;
    // To the gamma 1.8 gray profile the middle darkens: the whole line of over 65,535 pixels converts.
    const CColorWorld gray18(CFileSpec(""), CM::eProfileInput, CFileSpec("Generic Gray Profile.icc"), CM::eProfileGray);
    manager.ConvertGray16(gray18, grayLine.data(), int32_t(grayLine.size()));
    // Pixel 69900 lies past 65,535, so a length cut to 16 bits would leave it unconverted. It
    // starts at 65442 and falls by about 20 steps, well beyond the 2 allowed above. The middle,
    // raised to 2.2 / 1.8, falls from 32767 to about 28,100.
    EXPECT_LT(grayLine[grayLine.size() - 100], grayOriginal[grayOriginal.size() - 100]);
    EXPECT_LT(grayLine[35000], grayOriginal[35000]);

    // 8-bit lines go through the same world.
    std::vector<uint8_t> line8 = {0, 0, 0, 255, 255, 255, 10, 128, 250};
    const std::vector<uint8_t> original8 = line8;
    manager.ConvertRGB8(identity, line8.data(), 3);
    for (size_t i = 0; i < line8.size(); ++i)
        EXPECT_NEAR(line8[i], original8[i], 1) << i;
}

// Checks the manager's own matrix arithmetic against the command line tool of lcms2, which works
// in floating point on the same profile files.
TEST(ColorSyncManager, WorkingSpaceToSRGBAgreesWithTransicc)
{
    if (!HasProgram("transicc"))
        GTEST_SKIP() << "no transicc";
    sBuiltInManager built;
    CColorSyncManagerNG& manager = built.fManager;
    const std::string folder = CColorSyncManagerNG::BuiltInProfileFolder();
    for (const char* working : {"Quellmarin RGB", "Quellmarin L* RGB", "Quellmarin L* XTreme RGB", "KimbrelRGBInput"}) {
        SCOPED_TRACE(working);
        const CColorWorld world(CFileSpec(working), CM::eProfileInput, CFileSpec(".dMonitor"), CM::eProfileRGB);
        // Matrix-shapers on both sides: the exact matrix path converts.
        EXPECT_TRUE(manager.HasMatrixPath(world));
        std::mt19937 random(7);
        std::vector<uint16_t> line(3 * 1000);
        for (uint16_t& v : line)
            v = uint16_t(random() & 0xFFFF);
        std::ostringstream input;
        input.precision(10);
        // 65535 / 255 = 257, so this maps 16-bit codes onto the tool's 0 to 255 scale without
        // rounding to whole steps. The results are multiplied by 257 on the way back.
        for (size_t i = 0; i < line.size(); i += 3)
            input << line[i] / 257.0 << ' ' << line[i + 1] / 257.0 << ' ' << line[i + 2] / 257.0 << '\n';
        const fs::path inputFile = fs::temp_directory_path() / ("zr-transicc-" + std::to_string(getpid()));
        std::ofstream(inputFile) << input.str();
        const sCommandResult result =
            RunCommand("cd '" + folder + "' && transicc -n -t0 -i '" + working + "' -o 'sRGB Profile.icc' < '" +
                           inputFile.string() + "'",
                       eErrorOutput::kDrop);
        // Removed before the status is asserted, so a failed run leaves no file behind.
        fs::remove(inputFile);
        ASSERT_EQ(result.fStatus, 0);
        // Has to come after the input text is made, because it overwrites the line in place.
        manager.ConvertRGB16(world, line.data(), 1000);
        std::istringstream out(result.fOutput);
        std::string token;
        std::vector<double> reference;
        while (out >> token) {
            char* end = nullptr;
            const double value = std::strtod(token.c_str(), &end);
            // Keeps tokens that are numbers as a whole and drops other words. The size check after
            // the loop catches any value lost or added this way.
            if (end && *end == '\0')
                reference.push_back(value * 257.0);
        }
        ASSERT_EQ(reference.size(), line.size());
        // The reference is unbounded; pixels outside sRGB's gamut are clipped differently by
        // 16-bit transforms, so only pixels inside it are compared.
        int worst = 0, compared = 0;
        for (size_t i = 0; i < line.size(); i += 3) {
            // A pixel counts only if all three channels lie within range, since clipping one
            // channel says nothing reliable about the others.
            bool inside = true;
            for (size_t k = 0; k < 3; ++k)
                inside = inside && reference[i + k] >= 0 && reference[i + k] <= 65535;
            if (!inside)
                continue;
            ++compared;
            for (size_t k = 0; k < 3; ++k)
                worst = std::max(worst, std::abs(int(line[i + k]) - int(std::lround(reference[i + k]))));
        }
        // Without this, a run in which no pixel was inside the gamut would pass with worst still
        // at 0.
        EXPECT_GT(compared, 100);
        EXPECT_LE(worst, 2);
    }
}

// The eight-lane matrix path gives the plain one's samples bit for bit: every code of each
// channel, black, white, saturated primaries far outside sRGB, near-black noise and random
// pixels, on lines whose lengths leave every tail the vector rounds do not cover.
TEST(ColorSyncManager, VectorMatrixPathEqualsThePlainOne)
{
#if defined(__x86_64__) || defined(__i386__)
    if (!__builtin_cpu_supports("avx2"))
        GTEST_SKIP() << "no AVX2 on this processor";
#else
    GTEST_SKIP() << "no x86 vector path";
#endif
    CInstalledDebugManager<> debug;
    std::vector<uint16_t> pixels;
    // Every channel passes through all 65,536 codes: the first rises, the second falls, and the
    // third is scattered, because an odd multiplier modulo 65536 repeats no code. Code 2 gives
    // 81006 - 65536 = 15470.
    for (uint32_t code = 0; code < 65536; ++code)
        pixels.insert(pixels.end(), {uint16_t(code), uint16_t(65535 - code), uint16_t((code * 40503u) & 0xFFFF)});
    // Puts one differing value in each channel in turn, so 21 pairs make 63 pixels, among them
    // black, white and the full primaries.
    for (const uint16_t a : {0, 1, 2, 3, 64, 65534, 65535})
        for (const uint16_t b : {0, 1, 65535})
            pixels.insert(pixels.end(), {a, b, b, b, a, b, b, b, a});
    std::mt19937 random(73);
    for (int i = 0; i < 100000; ++i) {
        const uint32_t v = random();
        if (i % 3 == 0)   // near black, where the curves are steepest
            pixels.insert(pixels.end(), {uint16_t(v & 0x3F), uint16_t((v >> 8) & 0x3F), uint16_t((v >> 16) & 0x3F)});
        else
            pixels.insert(pixels.end(), {uint16_t(v), uint16_t(v >> 16), uint16_t(random())});
    }
    const size_t count = pixels.size() / 3;
    for (const char* working : {"Quellmarin RGB", "Quellmarin L* XTreme RGB", "KimbrelRGBInput"}) {
        SCOPED_TRACE(working);
        std::vector<uint16_t> results[2];
        for (int run = 0; run < 2; ++run) {
            // Each manager makes its own transform, which picks its form when it is made.
            std::string key = "noavx2";
            // Run 0 leaves the key unset and takes the vector path; run 1 sets it and takes the
            // plain one. It must be set before the manager below makes its transform, as a later
            // change would not reach it.
            if (run == 1)
                debug.fManager.SetKey(key, false, 1);
            sBuiltInManager built;
            const CColorWorld world(CFileSpec(working), CM::eProfileInput, CFileSpec(".dMonitor"), CM::eProfileRGB);
            ASSERT_TRUE(built.fManager.HasMatrixPath(world));
            results[run] = pixels;
            // Lines of 1 to 40 pixels first (every tail), then the rest in long lines.
            size_t at = 0;
            // These lengths add up to 820 pixels, and at then points to the first one not yet
            // converted.
            for (size_t length = 1; length <= 40; at += length, ++length)
                built.fManager.ConvertRGB16(world, results[run].data() + 3 * at, int32_t(length));
            // 8400 is a multiple of eight, so the full lines leave no tail. The last line takes
            // the remaining 5179 pixels, 647 rounds of eight and 3 over.
            for (; at < count; at += 8400)
                built.fManager.ConvertRGB16(world, results[run].data() + 3 * at, int32_t(std::min<size_t>(8400, count - at)));
            debug.fManager.RemoveKey(key, false);
        }
        // Two runs that both left the pixels alone would agree as well; this rules that out.
        EXPECT_NE(results[0], pixels);
        size_t differing = 0;
        for (size_t k = 0; k < pixels.size(); ++k)
            differing += results[0][k] != results[1][k];
        EXPECT_EQ(differing, 0u);
    }
}

// Conversion takes the manager's lock. A worker that cannot get it in time must return with its
// pixels unconverted and must not release a lock it never held.
TEST(ColorSyncManager, WorkerWhoseWaitRunsOutLeavesItsPixels)
{
    CInstalledDebugManager<> debug;
    sBuiltInManager built;
    CColorSyncManagerNG& manager = built.fManager;
    // Keeps the test short, and bounds the join below: the main thread joins while holding the
    // lock, so a worker waiting without limit would hang the test.
    manager.SetWorkerWait(std::chrono::milliseconds(20));
    const CColorWorld world(CFileSpec(""), CM::eProfileInput, CFileSpec(".dMonitor"), CM::eProfileRGB);
    std::vector<uint16_t> line = {1000, 20000, 40000};
    const std::vector<uint16_t> original = line;
    TakeLogEntries();
    ASSERT_TRUE(manager.Lock());   // the main thread holds the lock
    std::thread worker([&] { manager.ConvertRGB16(world, line.data(), 1); });
    worker.join();
    manager.Unlock();
    EXPECT_EQ(line, original);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CColorSyncManagerNG::Lock - gave up waiting"));
    // The worker released nothing: the lock is free again and the conversion now runs.
    std::thread again([&] { manager.ConvertRGB16(world, line.data(), 1); });
    again.join();
    // The working space differs from sRGB, so a conversion that really ran changes this pixel.
    EXPECT_NE(line, original);
}

TEST(ColorSyncManager, InstallProfileCopiesIntoTheUserFolder)
{
    CInstalledDebugManager<> debug;
    const fs::path home = MakeTemporaryFolder("zr-icc-home");
    CScopedEnvironment environment;
    // Must be set before UserProfileFolder() is called for the manager below, or the test would
    // install into the real user folder.
    environment.Set("XDG_DATA_HOME", (home / "data").c_str());
    const fs::path sources = MakeTemporaryFolder("zr-icc-source");
    SaveProfile(cmsCreate_sRGBProfile(), cmsSigDisplayClass, sources / "Mine.icc", "My display");
    const CInjectedProfiles saved{sProfileLists()};
    CColorSyncManagerNG manager({CColorSyncManagerNG::BuiltInProfileFolder(), CColorSyncManagerNG::UserProfileFolder()});
    manager.BuildProfileLists();
    CFileSpec installed;
    EXPECT_EQ(manager.InstallProfile(CFileSpec((sources / "Mine.icc").c_str()), installed), 0);
    // The test itself creates neither "data" nor "data/icc", so the installation also has to work
    // from a missing folder.
    EXPECT_EQ(installed.GetPath(), (home / "data/icc/Mine.icc").string());
    std::vector<std::string> menu;
    // BuildProfileLists is not called again: the installation itself must have refreshed the
    // lists.
    manager.OutputProfiles(menu);
    EXPECT_NE(std::find(menu.begin(), menu.end(), "My display"), menu.end());
    // An equal file is done; a different one is replaced.
    EXPECT_EQ(manager.InstallProfile(CFileSpec((sources / "Mine.icc").c_str()), installed), 0);
    // Same file name with other contents, so the next installation meets an existing file that
    // differs.
    SaveProfile(cmsCreate_sRGBProfile(), cmsSigDisplayClass, sources / "Mine.icc", "My other display");
    EXPECT_EQ(manager.InstallProfile(CFileSpec((sources / "Mine.icc").c_str()), installed), 0);
    // The vector still holds the first menu. The check that "My display" is gone therefore also
    // needs OutputProfiles to replace the contents rather than append.
    manager.OutputProfiles(menu);
    EXPECT_NE(std::find(menu.begin(), menu.end(), "My other display"), menu.end());
    EXPECT_EQ(std::find(menu.begin(), menu.end(), "My display"), menu.end());
    EXPECT_EQ(manager.InstallProfile(CFileSpec((sources / "Missing.icc").c_str()), installed), CM::kNotAvailable);
    std::string name = "kept";
    EXPECT_EQ(manager.GetDisplayProfileName(name, 1), CM::kNotAvailable);
    // On failure the caller's name must stay as it was.
    EXPECT_EQ(name, "kept");
    fs::remove_all(home);
    fs::remove_all(sources);
}

// Readers never see a list half rebuilt: eight threads resolve names, read menus and convert
// while another installs profiles, each install rebuilding every list. Every list a reader sees
// holds the built-in profiles. (Run by hand under ThreadSanitizer as well.)
TEST(ColorSyncManager, ReadersAndAnInstallerShareTheLists)
{
    CInstalledDebugManager<> debug;
    const fs::path home = MakeTemporaryFolder("zr-icc-readers");
    CScopedEnvironment environment;
    environment.Set("XDG_DATA_HOME", (home / "data").c_str());
    const fs::path sources = MakeTemporaryFolder("zr-icc-readers-source");
    for (int i = 0; i < 4; ++i)
        SaveProfile(cmsCreate_sRGBProfile(), cmsSigDisplayClass, sources / ("Mine" + std::to_string(i) + ".icc"),
                    ("Reader display " + std::to_string(i)).c_str());
    const CInjectedProfiles saved{sProfileLists()};
    CColorSyncManagerNG manager(
        {CColorSyncManagerNG::BuiltInProfileFolder(), CColorSyncManagerNG::UserProfileFolder()});
    manager.BuildProfileLists();
    const CColorWorld world(CFileSpec(""), CM::eProfileInput, CFileSpec(".dMonitor"), CM::eProfileRGB);
    std::atomic<bool> done{false};
    // Readers count failures here instead of using test macros, and the main thread checks the
    // total once they have joined.
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 8; ++r)
        readers.emplace_back([&] {
            // Each reader has its own line, so the threads share the manager and its lists but no
            // pixels.
            std::vector<uint16_t> line(3 * 64, 30000);
            while (!done) {
                CFileSpec spec("sRGB Profile");
                if (CM::VerifyProfile(CM::eProfileRGB, spec) < 0)
                    ++bad;
                std::vector<std::string> menu;
                manager.OutputProfiles(menu);
                if (std::find(menu.begin(), menu.end(), "sRGB IEC61966-2.1") == menu.end())
                    ++bad;
                // The installed profiles are of the display class, so the input list keeps its
                // five built-in entries throughout; any other size means a list seen in
                // mid-rebuild.
                if (CM::GetProfileList(CM::eProfileInput).size() != 5)
                    ++bad;
                manager.ConvertRGB16(world, line.data(), 64);
            }
        });
    for (int round = 0; round < 3; ++round)
        for (int i = 0; i < 4; ++i) {
            CFileSpec installed;
            // EXPECT and not ASSERT: leaving the test here would destroy running threads, which
            // ends the whole program.
            EXPECT_EQ(
                manager.InstallProfile(CFileSpec((sources / ("Mine" + std::to_string(i) + ".icc")).c_str()), installed),
                0);
        }
    // Must precede the joins, since the readers loop until they see it.
    done = true;
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(bad, 0);
    // sRGB and the four installed displays. Twelve installations of four files must not add
    // duplicates.
    EXPECT_EQ(Descriptions(CM::eProfileRGB).size(), 5u);
    fs::remove_all(home);
    fs::remove_all(sources);
}
