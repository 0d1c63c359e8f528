// A card as the generator writes it, its manifest read back by python3's plistlib, and the tool.
#include "CaptureTestSupport.h"
#include "ExternalProgram.h"
#include "UCardWriter.h"
#include "WholeFileBytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include <sys/stat.h>

namespace {
// One test writes a whole card of reduced captures into a scratch folder and checks each file's
// date, preview size and maker-note flags, then has python3 summarise the manifest. The list from
// DefaultCardCaptures is both the input of WriteCard and the yardstick for the files. The other
// test runs the command-line tool as a separate process and looks at its help, its exit status and
// one capture. The bytes returned here must be kept in a variable while a CTiffPeek looks at them,
// since it holds only a reference.
std::vector<uint8_t> ReadFile(const std::string& path)
{
    return WholeFileBytes(path);
}
}

TEST(Card, CapturesFilesDatesAndManifest)
{
    CScratchFolder folder;
    sCardParameters card;
    card.fStitchedTypes = false;   // stitched captures: StitchedImportTest (minutes more here)
    card.fRoot = folder.Path();
    card.fSizeDivisor = 32;                 // small captures for the test; the tool writes full sizes
    // The card's settings have to be complete by now, because this call and WriteCard both take
    // them.
    const std::vector<sCardCapture> captures = DefaultCardCaptures(card);
    std::string error;
    ASSERT_EQ(WriteCard(card, captures, &error), 0) << error;

    // Every file where a camera puts it, dated with its capture, with a preview large enough to
    // import.
    for (const sCardCapture& c : captures) {
        SCOPED_TRACE(c.fName);
        const std::string path = folder.Path() + "/QM_CARD/DCIM/100QUELL/" + c.fName + ".KVW";
        struct stat status {};
        ASSERT_EQ(stat(path.c_str(), &status), 0);
        struct tm when {};
        const time_t modified = status.st_mtime;
        // The time is broken down in UTC, so the expected hour does not depend on the time zone of
        // the machine. tm_mon counts from 0, hence the 1 added below: May is 4 + 1 = 5.
        gmtime_r(&modified, &when);
        EXPECT_EQ(when.tm_mon + 1, c.fParameters.fMonth);
        EXPECT_EQ(when.tm_mday, c.fParameters.fDay);
        EXPECT_EQ(when.tm_hour, c.fParameters.fHour);
        const std::vector<uint8_t> bytes = ReadFile(path);
        const CTiffPeek peek(bytes);
        const uint32_t ifd0 = peek.FirstDirectory();
        // Tags 256 and 257 are the width and height of the preview in IFD0. The longer side
        // counts, so an upright picture passes as well, and the size divisor of 32 must not take
        // the preview below 300.
        EXPECT_GE(std::max(peek.Entry(ifd0, 256).fValue, peek.Entry(ifd0, 257).fValue), 300u);
        // CCD captures come with their defective pixels repaired by the back; CMOS ones do not. A
        // back without calibration leaves every step to the conversion.
        const uint32_t flags = peek.Entry(peek.MakerNoteDirectory(), 19).fValue;
        // Without calibration the whole value has to be 1, which leaves bit 0x400 clear even for a
        // CCD type; otherwise only that bit is looked at.
        if (c.fParameters.fCalibration == "none")
            EXPECT_EQ(flags, 1u);
        else
            EXPECT_EQ((flags & 0x400) != 0, !IsCmosType(c.fParameters.fSensorType));
    }

    // The checks on the files have already run here; only the manifest part is left out.
    if (!HasProgram("/usr/bin/python3"))
        GTEST_SKIP() << "python3 is not installed";
    const std::string script = folder / "manifest.py";
    // Sets are printed sorted, so each line is one fixed string whatever the order of the
    // captures. Characters 5 and 6 of a YYYY-MM-DD date are the month, and summing true values
    // counts them.
    const char* const text =
        "import plistlib, sys\n"
        "m = plistlib.load(open(sys.argv[1], 'rb'))\n"
        "c = m['Captures']\n"
        "print('count', len(c))\n"
        "print('types', sorted({e['SensorType'] for e in c}))\n"
        "print('encodings', sorted({e['Encoding'] for e in c}))\n"
        "print('orders', sorted({e['ByteOrder'] for e in c}))\n"
        "print('damaged', sum(e['Damage'] != 'none' for e in c))\n"
        "print('sensor files', sorted({e['SensorType'] for e in c if e['NeedsSensorFile']}))\n"
        "print('months', sorted({e['Date'][5:7] for e in c}))\n"
        "print('letters', ''.join(sorted({e['Name'][0] for e in c})))\n"
        "print('with metadata', sum(e['Metadata'] for e in c))\n"
        "print('lenses', sorted({e['Lens'] for e in c}))\n";
    WriteBytes(script, text, std::strlen(text));
    const sCommandResult run = RunCommand("/usr/bin/python3 '" + script + "' '" + (folder / "Manifest.plist") + "'");
    ASSERT_EQ(run.fStatus, 0) << run.fOutput;
    // These lines describe the default card without stitched types, so a change to the default
    // captures has to be repeated here.
    for (const char* line : {"count 12", "types [4, 6, 7, 15]", "encodings [1, 3]", "orders ['II', 'MM']",
                             "damaged 1", "sensor files [15]", "months ['05', '06']", "letters ABCDEF", "with metadata 2",
                             "lenses ['identified', 'manual', 'unidentified']"})
        EXPECT_NE(run.fOutput.find(line), std::string::npos) << line << "\n" << run.fOutput;
}

TEST(Card, ToolDocumentsItsOptionsAndWritesACapture)
{
    const sCommandResult help = RunCommand(std::string("'") + ZR_MAKECARD_TOOL + "' --help");
    EXPECT_EQ(help.fStatus, 0);
    for (const char* option : {"--card", "--capture", "--size", "--encoding", "--calibration", "--damage",
                               "--gps-position", "--xmp", "--iptc"})
        EXPECT_NE(help.fOutput.find(option), std::string::npos) << option;
    // An unknown option must end in a nonzero status, not be passed over.
    EXPECT_NE(RunCommand(std::string("'") + ZR_MAKECARD_TOOL + "' --bogus").fStatus, 0);

    CScratchFolder folder;
    const std::string path = folder / "one.KVW";
    const sCommandResult run = RunCommand(std::string("'") + ZR_MAKECARD_TOOL + "' --capture '" + path +
                                          "' --type 7 --size 96x64 --order MM --calibration rows");
    EXPECT_EQ(run.fStatus, 0) << run.fOutput;
    EXPECT_NE(run.fOutput.find("Wrote 1 capture"), std::string::npos) << run.fOutput;
    const std::vector<uint8_t> bytes = ReadFile(path);
    // This also guards the access to the first byte below, as an empty file would have none.
    ASSERT_GT(bytes.size(), 8u);
    // A big-endian TIFF file starts with "MM", which shows that --order reached the file.
    EXPECT_EQ(bytes[0], 'M');
}
