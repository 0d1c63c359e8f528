/*
 * Builds lists of synthetic camera captures, each with the import result it should give, and
 * writes them out as a memory card with a manifest. DefaultCardCaptures turns fixed tables into
 * parameters; the road and damaged cards pick from its list after changing the caller's
 * sCardParameters, so the same object should go on to WriteCard. WriteCard makes each capture's
 * bytes, writes the file and any dark file its sensor still needs, and collects a manifest entry,
 * saving the manifest last. WriteRoadAdjustment stands apart: it makes the dusty capture itself to
 * derive the dust points it merges into a preset.
 */
#include "UCardWriter.h"

#include "UDarkFileWriter.h"
#include "UX12Transfer.h"

#include "MemoryFileStream.h"
#include "UDustPoint.h"
#include "UImageCorrection.h"
#include "UImageSetting.h"
#include "USetupHandler.h"
#include "UStreamFactory.h"

#include "UKeyCoderMac.h"
#include "UResultCodes.h"
#include "UStream.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <memory>

#include <sys/stat.h>

namespace {
// A small packet in the schemas the engine reads: creator, keywords, rating and rights.
constexpr const char* kCardXmpPacket =
    "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
    " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
    "  <rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\n"
    "    xmlns:xap=\"http://ns.adobe.com/xap/1.0/\" xap:Rating=\"3\">\n"
    "   <dc:creator><rdf:Seq><rdf:li>Card Photographer</rdf:li></rdf:Seq></dc:creator>\n"
    "   <dc:subject><rdf:Bag><rdf:li>card</rdf:li><rdf:li>test</rdf:li></rdf:Bag></dc:subject>\n"
    "   <dc:rights><rdf:Alt><rdf:li xml:lang=\"x-default\">Free to test</rdf:li></rdf:Alt></dc:rights>\n"
    "  </rdf:Description>\n"
    " </rdf:RDF>\n"
    "</x:xmpmeta>\n"
    "<?xpacket end=\"w\"?>";

// Makes each missing folder from the outermost inward, since mkdir makes one level at a time. For
// "/tmp/card" it tries "/tmp", then, when no further slash is found, the whole path, and stops.
bool MakeFolders(const std::string& path)
{
    for (size_t slash = 1; slash != std::string::npos;) {
        slash = path.find('/', slash + 1);
        const std::string part = path.substr(0, slash);
        // A level that is already there counts as made, so a second run into the same root goes
        // on.
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

// Reads the capture's date as UTC, so the file time does not shift with the machine's time zone
// and agrees with the "Z" date in the manifest.
time_t CaptureTime(const sCaptureParameters& p)
{
    struct tm when {};
    when.tm_year = p.fYear - 1900;
    // struct tm counts months from 0 and years from 1900, but days from 1: May 3 becomes month 4,
    // day 3.
    when.tm_mon = p.fMonth - 1;
    when.tm_mday = p.fDay;
    when.tm_hour = p.fHour;
    when.tm_min = p.fMinute;
    when.tm_sec = p.fSecond;
    return timegm(&when);
}

const char* LayoutName(eTiffLayout layout) { return layout == eTiffLayout::kLoose ? "loose" : "as written"; }
}

// The names go into the manifest as the "Damage" value. The switch has no default label, so a
// compiler can warn when a new kind is left out; the last return serves values outside the
// enumeration.
const char* DamageName(eCaptureDamage damage)
{
    switch (damage) {
    case eCaptureDamage::kNone: return "none";
    case eCaptureDamage::kCutAtByte: return "cut";
    case eCaptureDamage::kLosslessCutAfterRows: return "lossless-cut";
    case eCaptureDamage::kRawOffsetPastEnd: return "raw-past-end";
    case eCaptureDamage::kCalibrationPastEnd: return "calibration-past-end";
    case eCaptureDamage::kLoopingNextIfd: return "looping-ifd";
    case eCaptureDamage::kBadBlockMagic: return "bad-magic";
    case eCaptureDamage::kEmptyFile: return "empty";
    case eCaptureDamage::kNotTiff: return "not-tiff";
    }
    return "none";
}

// A damaged capture is refused: the import keeps no file of a capture it cannot read whole. A
// directory chain that loops back is read once, and the capture it leaves whole imports.
constexpr int32_t kNoDocument = -17;

const char* ExpectedOutcome(eCaptureDamage damage)
{
    return damage == eCaptureDamage::kNone || damage == eCaptureDamage::kLoopingNextIfd ? "imported" : "refused";
}

// A file that opens neither as a capture nor as an image gives the import no document: its job
// ends with -17 before it imports anything.
int32_t ExpectedCode(eCaptureDamage damage)
{
    // Tested first, because ExpectedOutcome says "refused" for these two as well and they would
    // otherwise get kTransferFailed.
    if (damage == eCaptureDamage::kEmptyFile || damage == eCaptureDamage::kNotTiff)
        return kNoDocument;
    // Wrapped in std::string to compare the characters; comparing the two pointers would not be
    // reliable.
    return std::string(ExpectedOutcome(damage)) == "imported" ? 0 : kTransferFailed;
}

// The order matters: DefaultCardCaptures derives name, seed, hour and byte order of its extra
// captures from it. kNone is left out because it is no damage.
std::vector<eCaptureDamage> DamageKinds()
{
    return {eCaptureDamage::kCutAtByte,      eCaptureDamage::kLosslessCutAfterRows, eCaptureDamage::kRawOffsetPastEnd,
            eCaptureDamage::kCalibrationPastEnd, eCaptureDamage::kLoopingNextIfd,  eCaptureDamage::kBadBlockMagic,
            eCaptureDamage::kEmptyFile,      eCaptureDamage::kNotTiff};
}

namespace {

// A capture's size on a card whose sizes are divided: the sensor's sides divided, but for a
// stitched sensor, whose seams lie at fixed columns (and for 12 and 14 at row 3,366): it keeps
// its width, and its height is divided to no less than 1,024 rows (3,584 for 12 and 14).
void DividedSize(int32_t sensorType, int32_t divisor, int32_t& width, int32_t& height)
{
    // Needs a divisor above 0; the caller leaves the size alone otherwise.
    const sGeneratorSensor sensor = GeneratorSensorForType(sensorType);
    if (GeneratorIsStitched(sensorType)) {
        const int32_t least = sensorType == 12 || sensorType == 14 ? 3584 : 1024;
        width = sensor.fWidth;
        // The outer min keeps the height from growing past the sensor when the least height is
        // larger than the sensor's own. Clearing the lowest bit rounds down to an even number.
        height = std::min(sensor.fHeight, std::max(least, sensor.fHeight / divisor)) & ~1;
        return;
    }
    // The floors of 16 and 12 keep a large divisor from giving an empty frame: a side of 1,000
    // divided by 100 gives 10, which becomes 16 for the width and 12 for the height.
    width = std::max(16, sensor.fWidth / divisor) & ~1;
    height = std::max(12, sensor.fHeight / divisor) & ~1;
}

}   // namespace

// Adds the plain rows, then the extra damaged captures, then the stitched rows. One running index
// feeds seeds and varied settings, so moving a row changes the captures after it.
std::vector<sCardCapture> DefaultCardCaptures(const sCardParameters& card)
{
    struct sRow {
        const char* fName;
        int32_t fType, fEncoding;
        bool fBigEndian;
        const char* fCalibration;
        int32_t fMonth, fDay, fHour;
        eCaptureDamage fDamage;
    };
    // Names as the backs give them: a letter, then a running number.
    static const sRow kRows[] = {
        {"A0001001", 15, 3, false, "full", 5, 3, 9, eCaptureDamage::kNone},
        {"A0001002", 15, 1, true, "full", 5, 3, 10, eCaptureDamage::kNone},
        {"A0001003", 15, 3, false, "plain", 5, 17, 14, eCaptureDamage::kNone},
        {"B0002001", 4, 3, false, "rows", 5, 21, 11, eCaptureDamage::kNone},
        {"B0002002", 4, 1, true, "full", 5, 28, 16, eCaptureDamage::kNone},
        {"C0003001", 6, 3, true, "rows", 6, 2, 8, eCaptureDamage::kNone},
        {"C0003002", 6, 1, false, "full", 6, 2, 9, eCaptureDamage::kNone},
        {"D0004001", 7, 3, false, "none", 6, 9, 13, eCaptureDamage::kNone},
        {"D0004002", 7, 1, true, "plain", 6, 9, 15, eCaptureDamage::kNone},
        {"E0005001", 7, 3, true, "full", 6, 15, 18, eCaptureDamage::kNone},
        {"F0006001", 15, 3, false, "rows", 6, 22, 12, eCaptureDamage::kNone},
        {"F0006002", 6, 3, false, "rows", 6, 24, 19, eCaptureDamage::kLosslessCutAfterRows},
    };
    // The stitched sensors, after every other capture (so that the others keep their seeds).
    static const sRow kStitchedRows[] = {
        {"S0008001", 8, 3, false, "plain", 6, 26, 9, eCaptureDamage::kNone},
        {"S0009001", 9, 1, true, "plain", 6, 26, 10, eCaptureDamage::kNone},
        {"S0011001", 11, 3, true, "plain", 6, 26, 11, eCaptureDamage::kNone},
        {"S0013001", 13, 3, false, "rows", 6, 26, 12, eCaptureDamage::kNone},
        {"S0012001", 12, 3, false, "plain", 6, 26, 13, eCaptureDamage::kNone},
        {"S0014001", 14, 1, false, "plain", 6, 26, 14, eCaptureDamage::kNone},
    };
    // Shared by the lambdas below through references: each add appends here and advances the
    // index.
    std::vector<sCardCapture> captures;
    uint32_t index = 0;
    const auto add = [&](const sRow& row) {
        sCardCapture c;
        c.fName = row.fName;
        sCaptureParameters& p = c.fParameters;
        // The index is counted up here, so the seed uses it from 0 and the lines below see it from
        // 1. With card seed 1 the first capture gets 1000 and the second 1001.
        p.fSeed = card.fSeed * 1000 + index++;
        // A list of types replaces the table's types in turn: {4, 6} gives 4, 6, 4, 6 down the
        // rows, whatever the names suggest.
        p.fSensorType = card.fTypes.empty() ? row.fType : card.fTypes[(index - 1) % card.fTypes.size()];
        // Without a divisor the width and height keep their defaults; later steps take a height of
        // 0 as the sensor's own.
        if (card.fSizeDivisor > 0)
            DividedSize(p.fSensorType, card.fSizeDivisor, p.fWidth, p.fHeight);
        p.fEncoding = row.fEncoding;
        p.fBigEndian = row.fBigEndian;
        p.fCalibration = row.fCalibration;
        // A back without calibration is model 13; the others are 20 plus the sensor type, so type
        // 15 gives 35.
        p.fBackModel = std::string(row.fCalibration) == "none" ? 13 : 20 + p.fSensorType;
        if (std::string(row.fCalibration) == "none")
            p.fRawCorrectionFlags = 1;          // a back without calibration leaves every step to do
        // The letter of the name sets the serial: A gives 1000, F 1005, S 1018. Captures with the
        // same letter thus share one sensor, and one dark file serves them.
        p.fSerial = 1000 + uint32_t(row.fName[0] - 'A');
        p.fMonth = row.fMonth;
        p.fDay = row.fDay;
        p.fHour = row.fHour;
        // Spreads the settings without chance: the first capture gets minute 7, 1/60 as
        // denominator 60 and ISO 100, while the ninth gets minute 63 % 60 = 3, denominator 480 and
        // ISO 50.
        p.fMinute = int32_t(index * 7 % 60);
        p.fExposureDenominator = 30u << (index % 5);
        p.fIso = 50u << (index % 3);
        // The lenses in turn: one the lens tables know, one they do not, a manual lens.
        p.fLens = eGeneratorLens(1 + (index - 1) % 3);
        // Counting from 1, these are B0002002 and D0004002. The stitched rows start at 13 at the
        // earliest, so they match none of the tests on single index values.
        p.fGps = index == 5 || index == 9;
        if (p.fGps) {
            // The capture whose exports carry every kind of metadata.
            p.fGpsAltitude = 1000;
            p.fXmpPacket = kCardXmpPacket;
            p.fIptc = {{80, "Card Photographer"}, {25, "card"}, {25, "test"}};
        }
        // A0001003, A0001002 and E0005001 each carry one of these three variations, so that a
        // failure points to a single feature.
        p.fPreviewSubIfd = index == 3;
        p.fImageCoding = index == 2;
        p.fEightBitImages = index == 10;
        p.fDamage = row.fDamage;
        // The cut comes after a third of the rows, but after one at least. A height of 300 gives
        // 100; a height still 0 falls back to the sensor's.
        if (row.fDamage == eCaptureDamage::kLosslessCutAfterRows)
            p.fDamageValue = uint32_t(std::max(1, (p.fHeight ? p.fHeight : GeneratorSensorForType(p.fSensorType).fHeight) / 3));
        p.fKeepSamples = false;
        c.fExpectedOutcome = ExpectedOutcome(row.fDamage);
        c.fExpectedCode = ExpectedCode(row.fDamage);
        // Only an undamaged capture changes its expectation here; a damaged one keeps its refusal.
        // By default serial 1005 is missing, which concerns the F rows.
        if (row.fDamage == eCaptureDamage::kNone && IsCmosType(p.fSensorType) &&
            std::count(card.fMissingSensorFiles.begin(), card.fMissingSensorFiles.end(), p.fSerial) != 0) {
            c.fExpectedOutcome = "missing-calibration";
            c.fExpectedCode = -14;
        }
        captures.push_back(std::move(c));
    };
    for (const sRow& row : kRows)
        add(row);
    // Called at both returns so that the stitched rows come last. When extra damaged captures were
    // added first, the stitched seeds start later: at 1019 instead of 1012 for card seed 1.
    const auto stitched = [&] {
        if (card.fStitchedTypes && card.fTypes.empty())
            for (const sRow& row : kStitchedRows)
                add(row);
        return captures;
    };
    if (!card.fEveryDamage)
        return stitched();
    // One more of each kind not on the card yet, CCD captures of type 6 in turn in both orders.
    uint32_t number = 1;
    // The table already holds a lossless cut, so the loop skips that kind and adds the other
    // seven.
    for (const eCaptureDamage damage : DamageKinds()) {
        if (std::any_of(captures.begin(), captures.end(),
                        [&](const sCardCapture& c) { return c.fParameters.fDamage == damage; }))
            continue;
        // Copied by position, so the sixth row of the table must stay the wanted base. The copy
        // keeps its serial, 1002, and its lens, minute and exposure; with fTypes set it also has
        // the type that fell to that row.
        sCardCapture c = captures[5];           // a type 6 capture of June, lossless, "MM"
        char name[16];
        // The number grows only when a capture is added, so the names run from G0007001 without
        // gaps.
        std::snprintf(name, sizeof name, "G%07u", 7000 + number);
        c.fName = name;
        sCaptureParameters& p = c.fParameters;
        p.fSeed = card.fSeed * 1000 + index++;
        // Odd numbers are written "II" and even ones "MM"; the hours run from 9 upward in the same
        // step.
        p.fBigEndian = number % 2 == 0;
        p.fDay = 25;
        p.fHour = int32_t(8 + number);
        p.fDamage = damage;
        // Clears any value carried over from the base; only the byte cut below needs one.
        p.fDamageValue = 0;
        if (damage == eCaptureDamage::kCutAtByte) {
            // Cut inside the raw data: the capture made whole first, to find where that lies.
            sCaptureParameters whole = p;
            whole.fDamage = eCaptureDamage::kNone;
            sCaptureResult result;
            // Half-way into the raw data: an offset of 4,096 and 100,000 raw bytes give a cut at
            // byte 54,096. If the whole capture cannot be made, the value stays 0.
            if (MakeCapture(whole, result) == 0)
                p.fDamageValue = result.fRawOffset + result.fRawByteCount / 2;
        }
        c.fExpectedOutcome = ExpectedOutcome(damage);
        c.fExpectedCode = ExpectedCode(damage);
        captures.push_back(std::move(c));
        ++number;
    }
    return stitched();
}

std::vector<sCardCapture> RoadCardCaptures(sCardParameters& card, bool stitched)
{
    // Cleared in the caller's object before the list is made: otherwise captures would be marked
    // "missing-calibration" and filtered out, and WriteCard would leave out their dark files.
    card.fMissingSensorFiles.clear();
    card.fEveryDamage = false;
    card.fStitchedTypes = stitched;
    std::vector<sCardCapture> captures;
    // With fTypes set there are no stitched captures even when asked for, since
    // DefaultCardCaptures leaves them out then.
    for (sCardCapture& c : DefaultCardCaptures(card))
        if (c.fExpectedOutcome == "imported" && c.fParameters.fDamage == eCaptureDamage::kNone) {
            if (c.fName == kRoadDustyCapture) {
                // Dust on the sensor, in the image's frame: two disks of the import adjustment.
                sCaptureParameters& p = c.fParameters;
                // The disks are given in the image's frame, so the capture must not be turned.
                p.fRotation = 0;
                const sGeneratorSensor sensor = GeneratorSensorForType(p.fSensorType);
                const double w = p.fWidth > 0 ? p.fWidth : sensor.fWidth, h = p.fHeight > 0 ? p.fHeight : sensor.fHeight;
                // Position and size follow the frame, so the dust fits a divided card too. At a
                // width of 1,200 the first disk's size is 20; below 240 it stays at 4 so the disk
                // does not vanish.
                p.fDust = {{w * 0.3, h * 0.35, std::max(4.0, w / 60), 0.25}, {w * 0.7, h * 0.6, std::max(5.0, w / 45), 0.2}};
            }
            captures.push_back(std::move(c));
        }
    return captures;
}

std::vector<sCardCapture> DamagedCardCaptures(sCardParameters& card)
{
    card.fMissingSensorFiles.clear();
    card.fEveryDamage = false;
    card.fStitchedTypes = false;
    std::vector<sCardCapture> all = DefaultCardCaptures(card), captures;
    // The names lead the outer loop so that the damaged capture lands in the middle; in the
    // default card's order it would come last.
    for (const char* name : {"C0003001", "F0006002", "D0004001"})
        for (sCardCapture& c : all)
            if (c.fName == name)
                captures.push_back(c);
    return captures;
}

int32_t WriteRoadAdjustment(const std::string& factoryDefault, const std::string& path, const sCaptureParameters& dusty,
                            std::string* error)
{
    // Callers get kErrFailed for each failure here, whatever code the failed step gave; the text
    // tells them apart, and a null error is allowed.
    const auto fail = [error](const std::string& why) {
        if (error)
            *error = why;
        return kErrFailed;
    };
    sCaptureResult capture;
    std::string why;
    if (MakeCapture(dusty, capture, &why) != 0)
        return fail("the dusty capture: " + why);
    std::string dustText;
    if (MakeDustImportSetting(dusty, capture, dustText, &why) != 0)
        return fail("the dust points: " + why);
    // The global factory must be set up before this call, as both reading and writing go through
    // it.
    if (!gStreamFactory)
        return fail("no stream factory to read and write presets with");
    // The coder is declared after the stream it reads, so it is destroyed first. True also means
    // the setting has an image correction, which lets the code below use the pointer without
    // another test.
    const auto read = [](std::vector<uint8_t> bytes, CImageSetting& setting) {
        CMemoryFileStream stream(false, bytes);
        const std::unique_ptr<CKeyCoder> coder(gStreamFactory->NewKeyCoder(&stream, uint32_t(bytes.size())));
        if (!coder || !coder->HasKey(CSetupHandler::kSettingKey))
            return false;
        coder->GetObject(CSetupHandler::kSettingKey, setting);
        return setting.GetImageCorrection() != nullptr;
    };
    std::ifstream in(factoryDefault, std::ios::binary);
    // A file that cannot be opened leaves the list empty, which the test below reports as a failed
    // read.
    const std::vector<uint8_t> factoryBytes((std::istreambuf_iterator<char>(in)), {});
    CImageSetting setting, dust;
    if (factoryBytes.empty() || !read(factoryBytes, setting))
        return fail("cannot read the factory default preset " + factoryDefault);
    if (!read(std::vector<uint8_t>(dustText.begin(), dustText.end()), dust))
        return fail("cannot read the dust points back");
    // The changes are made through the setting's own correction, so the PutObject below writes
    // them with everything else the factory default holds.
    CImageCorrection* correction = setting.GetImageCorrection();
    correction->SetClarity(kRoadAdjustmentClarity);
    correction->SetApplyDustRemoval(true);
    correction->GetDustPoints() = dust.GetImageCorrection()->GetDustPoints();
    // Points and serial number come from the same read-back setting, so they belong together.
    correction->SetDustSerialNumber(dust.GetImageCorrection()->GetDustSerialNumber());
    const std::unique_ptr<CKeyCoder> coder(gStreamFactory->NewKeyCoder(nullptr, 0));
    coder->PutInt("Default", 0);
    coder->PutObject(CSetupHandler::kSettingKey, setting);
    CMemoryFileStream out(false);
    // The preset is encoded in memory first, so a failed encoding never touches the file at the
    // path.
    if (coder->WriteToStream(out, false) != 0 || WriteFileAtomically(path, out.Bytes()) != 0)
        return fail("cannot write " + path);
    return 0;
}

// Stops at the first failure and leaves the files already written in place, without writing a
// manifest for them.
int32_t WriteCard(const sCardParameters& card, const std::vector<sCardCapture>& captures, std::string* error)
{
    const std::string folder = card.fRoot + "/" + card.fVolume + "/DCIM/" + card.fFolder;
    if (!MakeFolders(folder)) {
        if (error)
            *error = "cannot make the folder " + folder;
        return kErrFailed;
    }
    CKeyCoderMac manifest;
    manifest.PutString("Volume", card.fVolume);
    manifest.PutInt("Seed", int32_t(card.fSeed));
    // The entries own their coders until the end, because the array put into the manifest is
    // handed plain pointers to them.
    std::vector<std::unique_ptr<CKeyCoderMac>> entries;
    std::vector<uint32_t> sensorFiles;
    for (const sCardCapture& c : captures) {
        sCaptureResult result;
        std::string why;
        if (int32_t err = MakeCapture(c.fParameters, result, &why); err != 0) {
            if (error)
                *error = c.fName + ": " + why;
            return err;
        }
        // Relative to the root, so the manifest's paths stay right when the whole root is moved.
        const std::string relative = card.fVolume + "/DCIM/" + card.fFolder + "/" + c.fName + ".KVW";
        const sCaptureParameters& p = c.fParameters;
        if (int32_t err = WriteFileAtomically(card.fRoot + "/" + relative, result.fBytes, CaptureTime(p)); err != 0) {
            if (error)
                *error = "cannot write " + relative;
            return err;
        }
        // The dark file of each CMOS sensor once, unless the card leaves it out.
        const bool sensorFile = IsCmosType(p.fSensorType) &&
                                std::count(card.fMissingSensorFiles.begin(), card.fMissingSensorFiles.end(),
                                           p.fSerial) == 0;
        // The first capture of a serial decides the dark file's frame size.
        if (sensorFile && std::count(sensorFiles.begin(), sensorFiles.end(), p.fSerial) == 0) {
            sDarkFileParameters dark = DarkFileForCapture(result);
            // Set from the parameters so that the file name, the manifest's "Serial" and the list
            // of written serials agree, whatever the calibration block holds.
            dark.fSerial = p.fSerial;
            const std::string calibration = card.fRoot + "/Calibration";
            if (!MakeFolders(calibration) || WriteDarkFile(calibration, dark) != 0) {
                if (error)
                    *error = "cannot write the dark file of sensor " + std::to_string(p.fSerial);
                return kErrFailed;
            }
            sensorFiles.push_back(p.fSerial);
        }
        auto entry = std::make_unique<CKeyCoderMac>();
        entry->PutString("Path", relative);
        entry->PutString("Name", c.fName);
        entry->PutInt("Seed", int32_t(p.fSeed));
        entry->PutInt("SensorType", p.fSensorType);
        entry->PutInt("BackModel", p.fBackModel);
        entry->PutInt("Serial", int32_t(p.fSerial));
        entry->PutInt("ImageWidth", result.fImageWidth);
        entry->PutInt("ImageHeight", result.fImageHeight);
        entry->PutInt("RawWidth", result.fRawWidth);
        entry->PutInt("RawHeight", result.fRawHeight);
        entry->PutInt("TopDarkRows", result.fTopDarkRows);
        entry->PutInt("Overscan", result.fOverscan);
        entry->PutInt("Encoding", p.fEncoding);
        entry->PutString("ByteOrder", p.fBigEndian ? "MM" : "II");
        entry->PutString("Layout", LayoutName(p.fLayout));
        entry->PutString("Calibration", p.fCalibration);
        entry->PutLong("RawCorrectionFlags", int64_t(result.fRawCorrectionFlags));
        entry->PutString("CaptureId", std::to_string(result.fCaptureId));
        char date[32];
        // For the first default capture the text contains "05-03T09:07"; the month is not shifted
        // here as it is for struct tm.
        std::snprintf(date, sizeof date, "%04d-%02d-%02dT%02d:%02d:%02dZ", p.fYear, p.fMonth, p.fDay, p.fHour,
                      p.fMinute, p.fSecond);
        entry->PutString("Date", date);
        entry->PutInt("ExposureNumerator", int32_t(p.fExposureNumerator));
        entry->PutInt("ExposureDenominator", int32_t(p.fExposureDenominator));
        entry->PutInt("ISO", int32_t(p.fIso));
        entry->PutInt("Orientation", result.fOrientation);
        // GPS directory, XMP packet and IPTC datasets, which exports of the capture carry on.
        entry->PutBool("Metadata", p.fGps && !p.fXmpPacket.empty() && !p.fIptc.empty());
        entry->PutString("Lens", GeneratorLensWord(p.fLens));
        // A document of kind 1 comes from a capture with a colour matrix, kind 0 from one without.
        entry->PutInt("DocumentKind", p.fColorTags ? 1 : 0);
        entry->PutString("Damage", DamageName(p.fDamage));
        entry->PutString("ExpectedOutcome", c.fExpectedOutcome);
        entry->PutInt("ExpectedCode", c.fExpectedCode);
        // Whole-frame CMOS captures are converted with the sensor's own dark file.
        entry->PutBool("NeedsSensorFile", IsCmosType(p.fSensorType));
        entry->PutBool("SensorFileWritten", sensorFile);
        entry->PutInt("FileSize", int32_t(result.fBytes.size()));
        entries.push_back(std::move(entry));
    }
    std::vector<const CKeyCoder*> coders;
    for (const auto& entry : entries)
        coders.push_back(entry.get());
    manifest.PutCoderArray("Captures", coders);

    // A size of 4 or less gives an empty buffer instead of wrapping round, and an empty buffer
    // counts as failure below.
    const uint32_t size = manifest.GetStreamSize();
    std::vector<uint8_t> xml(size > 4 ? size - 4 : 0);
    // The stream writes straight into the vector's memory, so the vector must not be resized until
    // the writing is done.
    CStreamDirectMemory stream(xml.data(), uint32_t(xml.size()));
    if (xml.empty() || manifest.WriteToStream(stream, false) != 0 ||
        WriteFileAtomically(card.fRoot + "/Manifest.plist", xml) != 0) {
        if (error)
            *error = "cannot write the manifest";
        return kErrFailed;
    }
    return 0;
}
