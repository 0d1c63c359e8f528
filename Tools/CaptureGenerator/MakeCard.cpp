// Writes synthetic KVW captures: a whole card with its manifest, or one capture with chosen
// parameters. See --help.
#include "UCardWriter.h"
#include "UMultiShotDocument.h"
#include "UShotGenerator.h"
#include "UStreamFactory.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {
// Turns one command line into one of four jobs: a card, a single capture, a multi-shot document or
// a tethered shot. main reads the arguments in one pass into separate parameter sets, one for each
// job, and only afterwards checks that exactly one output was named, so options may stand before
// or after the output they belong to. WriteMultiShot and WriteShot take the shared settings (size,
// seed, byte order, 8-bit images) from the capture parameters, while cards and single captures are
// written in main itself. The building of the data is left to the generator headers. The exit
// status is 0 on success, 1 when a job fails and 2 when the arguments are refused.
const char* const kHelp =
    "Usage: ZevrinMakeCard --help | --version\n"
    "  ZevrinMakeCard --card ROOT [--seed N] [--divide N] [--types T,T,...]\n"
    "      Writes a card: ROOT/QM_CARD/DCIM/100QUELL/<name>.KVW and ROOT/Manifest.plist, about a dozen\n"
    "      captures of sensor types 4, 6, 7 and 15, then one of each stitched type (8, 9, 11, 13, 12\n"
    "      and 14), at the sensors' own sizes (up to about 61 megapixels), or with --divide N at 1/N\n"
    "      of them (stitched types keep their width; their height stays at least 1,024 rows, 3,584\n"
    "      for 12 and 14). --types uses these sensor types in turn instead of all of them.\n"
    "      The per-sensor dark files of the CMOS captures go to ROOT/Calibration, but for the\n"
    "      sensor of the \"F\" captures, whose captures cannot be imported without it.\n"
    "      --every-damage adds one capture of each kind of damage.\n"
    "      --road writes the card of the application's road instead: every capture that imports, the\n"
    "      dark files of all its CMOS sensors, dust on one sensor; with --adjustment DEFAULT.xml (the\n"
    "      factory default preset) also ROOT/\"Card Dust and Clarity.xml\", the user preset to import\n"
    "      it with (raised clarity and that sensor's dust points).\n"
    "      --damaged writes a card of three captures, the second one damaged.\n"
    "  ZevrinMakeCard --capture FILE [options]\n"
    "      Writes one capture. Options:\n"
    "        --type N              sensor type (default 15)\n"
    "        --size WxH            image size in free-size mode (even numbers); default the type's size\n"
    "        --encoding N          raw data format 1, 3, 4, 5, 7-12 (default 3: lossless mosaic)\n"
    "        --order II|MM         byte order (default II)\n"
    "        --rotation DEG        0, 90, 180 or 270 (default the sensor type's)\n"
    "        --layout written|loose\n"
    "        --calibration NAME    none, invalid, plain, rows or full (default full)\n"
    "        --block-version N     calibration block version (default 20; 5 for invalid)\n"
    "        --block-date Y-M-D    calibration date (default 2012-3-14)\n"
    "        --block-flags HEX     calibration header flags (0x20, 0x10)\n"
    "        --coded               column offsets, dark rows and pixel images as one code stream\n"
    "        --eight-bit           pixel images in the 8-bit layout\n"
    "        --dual                dual readout\n"
    "        --back-model N --serial N --flags HEX --seed N --iso N --exposure N/D\n"
    "        --date YYYY-MM-DDTHH:MM:SS\n"
    "        --preview WxH --gap BYTES --gps --preview-subifd --three-subifds --no-color-tags\n"
    "        --thumbnail\n"
    "        --chart DEG           the 14 x 10 colour chart, turned by DEG degrees about the centre, as the\n"
    "                              scene (a colour calibration's capture)\n"
    "        --gps-position LAT,LON[,ALT]  a GPS directory at that position: degrees, negative south\n"
    "                              and west; altitude in metres, negative below sea level\n"
    "        --xmp FILE            the XMP packet in FILE as IFD0's XMP tag\n"
    "        --iptc N=TEXT         IPTC dataset 2:N in IFD0 (repeatable), e.g. 25=keyword, 80=by-line\n"
    "        --lens KIND           the lens the settings block names: none, identified (one the\n"
    "                              lens tables know), unidentified, manual or tilt-shift (the\n"
    "                              known lens behind a tilt/shift adapter)\n"
    "        --damage KIND[:N]     cut:N, lossless-cut:N, raw-past-end, calibration-past-end,\n"
    "                              looping-ifd, bad-magic, empty or not-tiff\n"
    "  ZevrinMakeCard --multishot FILE [options]\n"
    "      Writes a multi-shot VXF document of a known scene, as the camera road stores it. Options:\n"
    "        --shots 4|6|16        shots per sensor position (default 4)\n"
    "        --size WxH            sensor positions (even; default 64x48)\n"
    "        --merged              the merged picture, three samples per position\n"
    "        --single-shot         shot 0 alone, as a single-shot document\n"
    "        --lossless            lossless raw data (data formats 10, 8, 12; 3 for a single shot)\n"
    "        --levels              per-shot level changes, recorded in the level table\n"
    "        --texture             the scene is a field of pixel-scale colour detail all over\n"
    "        --texture-scale N     ... changing from cell to cell of N output pixels\n"
    "        --misregister S:DX,DY shot S looks DX, DY output pixels off its place (repeatable)\n"
    "        --bad-columns C,C,... sensor columns wrong in every shot\n"
    "        --blemishes N --hot-pixels N   sensor pixels stuck high, and hot in the black frame\n"
    "        --black N             black level added to every sample\n"
    "        --truth STEM          the scene beside it: STEM.json and STEM.rgb (16-bit RGB)\n"
    "        --frames FILE         also the four shots as a four-frame pixel-shift file of another\n"
    "                              make, for an outside developer (four shots only)\n"
    "        --seed N --order II|MM\n"
    "  ZevrinMakeCard --shot STEM [options]\n"
    "      Writes a tethered shot as a back streams it: STEM.raw, the raw frame as little-endian\n"
    "      16-bit words (rows of 4192 words, or 7680 with --dual), and STEM.gain, the back's\n"
    "      calibration block (version 15, or 20 with --dual). Options:\n"
    "        --size WxH            image size (default 48x40; 4096x24420 is 100 megapixels)\n"
    "        --dual                rows of 7680 words read from both ends\n"
    "        --eight-bit           with --dual: dark and gain images as 8-bit codes\n"
    "        --saturated           samples of 0xFFFC and up, one of them at a listed defect\n"
    "        --defects             listed defect pixels of every kind and defect columns\n"
    "        --bright N            N columns brighter all the way down\n"
    "        --knots               linearisation knots\n"
    "        --seed N\n"
    "  Every file is written under a temporary name and renamed. The time taken is printed.\n";

// Succeeds only when both numbers are read, so "48x40" gives w 48 and h 40, while "48" fails with
// w already changed. The callers stop on failure, so a half-filled size is not used. The range is
// not checked here: WriteShot and WriteMultiShot keep their own default size unless both numbers
// are above zero.
bool ParseSize(const char* text, int32_t& w, int32_t& h) { return std::sscanf(text, "%dx%d", &w, &h) == 2; }

// Splits KIND[:N] at the first colon and looks KIND up among the names DamageName gives. "cut:200"
// gives the kind "cut" and the value 200. On an unknown kind it returns false with fDamageValue
// already overwritten, which does not matter because main then ends.
bool ParseDamage(const std::string& text, sCaptureParameters& p)
{
    // Without a colon, find returns npos and substr then yields the whole text, so a plain kind
    // needs no case of its own.
    const size_t colon = text.find(':');
    const std::string kind = text.substr(0, colon);
    // A kind given without a number gets the value 0, whatever an earlier --damage had set.
    p.fDamageValue = colon == std::string::npos ? 0 : uint32_t(std::strtoul(text.c_str() + colon + 1, nullptr, 10));
    // A new kind of damage has to be added to this list as well, or its name is refused on the
    // command line even if DamageName knows it.
    for (eCaptureDamage d : {eCaptureDamage::kCutAtByte, eCaptureDamage::kLosslessCutAfterRows,
                             eCaptureDamage::kRawOffsetPastEnd, eCaptureDamage::kCalibrationPastEnd,
                             eCaptureDamage::kLoopingNextIfd, eCaptureDamage::kBadBlockMagic,
                             eCaptureDamage::kEmptyFile, eCaptureDamage::kNotTiff})
        if (kind == DamageName(d)) {
            p.fDamage = d;
            return true;
        }
    return false;
}

// Prints the reason and then the whole help text to stderr, leaving stdout to --help and to the
// result lines. It returns the exit status rather than ending the program, so callers must write
// "return Usage(...)".
int Usage(const char* why)
{
    std::fprintf(stderr, "ZevrinMakeCard: %s\n\n%s", why, kHelp);
    return 2;
}

// Builds the document in memory, writes it, then writes the optional truth and frames files; an
// empty truthStem or framesPath means that output was not asked for. The parameters come by value
// because the shared settings from p are copied into them first.
int WriteMultiShot(const std::string& path, const std::string& truthStem, const std::string& framesPath,
                   sMultiShotParameters m, const sCaptureParameters& p)
{
    const auto start = std::chrono::steady_clock::now();
    // --seed and --order are parsed into the capture parameters only, so they must be carried over
    // before anything is generated.
    m.fSeed = p.fSeed;
    m.fBigEndian = p.fBigEndian;
    // A size of zero means that --size was not given, and the defaults of sMultiShotParameters
    // then stay. Both sides must be positive for either to be taken.
    if (p.fWidth > 0 && p.fHeight > 0) {
        m.fWidth = p.fWidth;
        m.fHeight = p.fHeight;
    }
    sMultiShotDocument document;
    std::string error;
    // A refusal by the generator is treated as a fault in the options, so it shows the help and
    // ends with 2; a failed write further down ends with 1.
    if (MakeMultiShotDocument(m, document, &error) != 0)
        return Usage(error.c_str());
    // The truth is written only after the document itself has been written, because || stops at
    // the first failure.
    if (WriteFileAtomically(path, document.fBytes) != 0 ||
        (!truthStem.empty() && WriteMultiShotTruth(truthStem, m, document) != 0)) {
        std::fprintf(stderr, "ZevrinMakeCard: cannot write %s\n", path.c_str());
        return 1;
    }
    // The frames are made from the same m as the document, seed included. The document is already
    // on disk by now, so a refusal or a failed write here leaves it in place.
    if (!framesPath.empty()) {
        std::vector<uint8_t> frames;
        if (MakePixelShiftFrames(m, frames, &error) != 0)
            return Usage(error.c_str());
        if (WriteFileAtomically(framesPath, frames) != 0) {
            std::fprintf(stderr, "ZevrinMakeCard: cannot write %s\n", framesPath.c_str());
            return 1;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("Wrote a document of %d x %d positions, data format %d, in %.2f s\n", document.fRawWidth,
                document.fRawHeight, document.fDataFormat, seconds);
    return 0;
}

// Fills in the shared settings, checks the size against the columns a row can hold, and writes the
// raw frame and the calibration block as two files with the same stem.
int WriteShot(const std::string& stem, sShotParameters shot, const sCaptureParameters& p)
{
    const auto start = std::chrono::steady_clock::now();
    if (p.fWidth > 0 && p.fHeight > 0) {
        shot.fWidth = p.fWidth;
        shot.fHeight = p.fHeight;
    }
    // The most columns an image may reach, which is less than the 7680 or 4192 words of a whole
    // row given in the help text.
    const int32_t columns = shot.fDualReadout ? 7346 : 4144;
    // The size is checked before MakeTetheredShot sees it. The upper limit on the width is tested
    // before the sum, so the sum stays small. With dual readout the left margin is rounded up to
    // an even number and counted twice: a margin of 5 becomes 6 and takes 12 columns, leaving 7346
    // - 12 = 7334 for the image. With a single readout the same margin counts once and leaves 4144
    // - 5 = 4139.
    if (shot.fWidth < 16 || shot.fHeight < 16 || shot.fWidth > 65535 || shot.fHeight > 65000
        || (shot.fDualReadout ? 2 * ((shot.fLeft + 1) & ~1) : shot.fLeft) + shot.fWidth > columns)
        return Usage("bad --size for a shot");
    // --eight-bit and --seed are stored in the capture parameters during parsing, so they are
    // copied here. The dual readout needs no copy, because --dual sets it in both places.
    shot.fEightBitImages = p.fEightBitImages;
    shot.fSeed = p.fSeed;
    const sTetheredShot made = MakeTetheredShot(shot);
    // Two bytes for each 16-bit word. The loop puts the low byte first by shifting, so the file is
    // little-endian whatever the byte order of the host: 0xFFFC becomes FC FF.
    std::vector<uint8_t> raw(made.fRaw.size() * 2);
    for (size_t i = 0; i < made.fRaw.size(); ++i) {
        raw[2 * i] = uint8_t(made.fRaw[i]);
        raw[2 * i + 1] = uint8_t(made.fRaw[i] >> 8);
    }
    // The .gain file is tried only once the .raw file is written, so a failure on the second
    // leaves the first behind.
    if (WriteFileAtomically(stem + ".raw", raw) != 0 || WriteFileAtomically(stem + ".gain", made.fBlock) != 0) {
        std::fprintf(stderr, "ZevrinMakeCard: cannot write %s.raw and %s.gain\n", stem.c_str(), stem.c_str());
        return 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The megapixels come from the image size, while the rows and words describe the whole frame
    // that was made. Converting the width to double first keeps the product out of integer
    // arithmetic.
    std::printf("Wrote a shot of %d rows of %d words (%.1f megapixels) in %.2f s\n", made.fRows, made.fRowWords,
        double(shot.fWidth) * shot.fHeight / 1e6, seconds);
    return 0;
}
}

// Parses every argument, checks that one job was chosen, and then runs it. --help and --version
// act as soon as they are reached, so options after them are not looked at. Options that belong to
// another job are accepted and have no effect.
int main(int argc, char** argv)
{
    // An empty string means that the job was not asked for. The check after the loop relies on
    // this, so these must not be given default values.
    std::string card, capture, shotStem;
    sShotParameters shot;
    sCardParameters cardParameters;
    // cardKind stays empty for the default card. --road and --damaged both write to it, so the
    // later one on the command line wins.
    std::string cardKind, adjustment;
    sCaptureParameters p;
    // Only the bytes and the image size of the result are used further down.
    p.fKeepSamples = false;
    std::string multiShot, truthStem, framesPath;
    sMultiShotParameters m;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // The next argument, or null at the end of the line. The test on !v sits below the plain
        // flags, so a flag may come last while the options below that test are sure of a value. A
        // new option that takes a value belongs below it.
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        // Steps past the value and returns it. It must be called exactly once for each option: v
        // is fixed for this turn of the loop, so a second call would skip an argument and return
        // the same text. The value is taken as it stands, so one that starts with a minus sign,
        // such as a negative latitude, works.
        auto take = [&]() { ++i; return v; };
        if (a == "--help" || a == "-h") {
            std::fputs(kHelp, stdout);
            return 0;
        } else if (a == "--version") {
            std::printf("%s %s\n", "ZevrinMakeCard", ZR_APPLICATION_VERSION);
            return 0;
        } else if (a == "--gps") p.fGps = true;
        else if (a == "--preview-subifd") p.fPreviewSubIfd = true;
        else if (a == "--three-subifds") p.fThreeSubIfds = true;
        else if (a == "--no-color-tags") p.fColorTags = false;
        else if (a == "--coded") p.fImageCoding = true;
        else if (a == "--eight-bit") p.fEightBitImages = true;
        else if (a == "--dual") p.fReadouts = 2, shot.fDualReadout = true;
        else if (a == "--saturated") shot.fSaturated = true;
        else if (a == "--defects") shot.fDefects = true;
        else if (a == "--knots") shot.fLinearisation = true;
        else if (a == "--thumbnail") p.fThumbnail = true;
        else if (a == "--every-damage") cardParameters.fEveryDamage = true;
        else if (a == "--road") cardKind = "road";
        else if (a == "--damaged") cardKind = "damaged";
        else if (a == "--adjustment") adjustment = take();
        else if (a == "--merged") m.fMerged = true;
        else if (a == "--single-shot") m.fSingleShot = true;
        else if (a == "--lossless") m.fLossless = true;
        else if (a == "--levels") m.fLevels = true;
        else if (a == "--texture") m.fTexture = true;
        else if (!v) return Usage(("missing value after " + a).c_str());
        else if (a == "--card") card = take();
        else if (a == "--capture") capture = take();
        else if (a == "--shot") shotStem = take();
        else if (a == "--multishot") multiShot = take();
        else if (a == "--truth") truthStem = take();
        else if (a == "--frames") framesPath = take();
        else if (a == "--shots") m.fShots = std::atoi(take());
        else if (a == "--texture-scale") m.fTextureScale = std::atoi(take());
        else if (a == "--blemishes") m.fBlemishes = std::atoi(take());
        else if (a == "--hot-pixels") m.fHotPixels = std::atoi(take());
        else if (a == "--black") m.fBlackLevel = std::atoi(take());
        else if (a == "--misregister") {
            // Each --misregister adds one entry, so several shots can be shifted. "2:0.5,-1" moves
            // shot 2 by half an output pixel in x and by -1 in y; all three numbers must be
            // present.
            sShotMisregistration shift;
            if (std::sscanf(take(), "%d:%lf,%lf", &shift.fShot, &shift.fDx, &shift.fDy) != 3)
                return Usage("bad --misregister");
            m.fMisregistration.push_back(shift);
        } else if (a == "--bad-columns") {
            // Walks a comma-separated list: for "3,7", strtol stops at the comma, the walk goes on
            // behind it, and the second number ends at the terminator. An empty value adds
            // nothing, and a repeated option adds to the list.
            for (const char* t = take(); *t;) {
                char* end = nullptr;
                m.fBadColumns.push_back(int32_t(std::strtol(t, &end, 10)));
                // strtol leaves end at t when it finds no number, as at the "x" of "3x". Without
                // this test t would never move on and the loop would not end. The 0 already added
                // does no harm, since the program stops here.
                if (end == t)
                    return Usage("bad --bad-columns");
                t = *end == ',' ? end + 1 : end;
            }
        }
        else if (a == "--bright") shot.fBrightColumns = std::atoi(take());
        else if (a == "--divide") cardParameters.fSizeDivisor = std::atoi(take());
        else if (a == "--seed") p.fSeed = cardParameters.fSeed = uint32_t(std::strtoul(take(), nullptr, 10));
        else if (a == "--type") p.fSensorType = std::atoi(take());
        else if (a == "--chart") {
            // The chart has its own switch because 0 degrees is a valid angle and could not mean
            // "no chart".
            p.fChartScene.fEnabled = true;
            p.fChartScene.fAngle = std::atof(take());
        }
        else if (a == "--size") { if (!ParseSize(take(), p.fWidth, p.fHeight)) return Usage("bad --size"); }
        else if (a == "--preview") { if (!ParseSize(take(), p.fPreviewWidth, p.fPreviewHeight)) return Usage("bad --preview"); }
        else if (a == "--encoding") p.fEncoding = std::atoi(take());
        else if (a == "--order") p.fBigEndian = std::string(take()) == "MM";
        else if (a == "--rotation") p.fRotation = std::atoi(take());
        else if (a == "--layout") p.fLayout = std::string(take()) == "loose" ? eTiffLayout::kLoose : eTiffLayout::kAsWritten;
        else if (a == "--calibration") p.fCalibration = take();
        else if (a == "--block-version") p.fBlockVersion = uint16_t(std::atoi(take()));
        else if (a == "--block-flags") p.fBlockFlags = uint16_t(std::strtoul(take(), nullptr, 16));
        else if (a == "--block-date") {
            // Read into plain ints because %d needs an int to write to, while the fields are
            // narrower. This m is the month and hides the multi-shot parameters inside this
            // branch.
            int32_t y = 0, m = 0, d = 0;
            if (std::sscanf(take(), "%d-%d-%d", &y, &m, &d) != 3)
                return Usage("bad --block-date");
            p.fBlockYear = uint16_t(y);
            p.fBlockMonth = uint8_t(m);
            p.fBlockDay = uint8_t(d);
        } else if (a == "--types") {
            // The same walk as for --bad-columns. The order is kept, because the types are used in
            // turn.
            for (const char* t = take(); *t;) {
                char* end = nullptr;
                cardParameters.fTypes.push_back(int32_t(std::strtol(t, &end, 10)));
                if (end == t)
                    return Usage("bad --types");
                t = *end == ',' ? end + 1 : end;
            }
        }
        else if (a == "--back-model") p.fBackModel = std::atoi(take());
        else if (a == "--serial") p.fSerial = uint32_t(std::strtoul(take(), nullptr, 10));
        else if (a == "--flags") p.fRawCorrectionFlags = int64_t(std::strtoull(take(), nullptr, 16));
        else if (a == "--iso") p.fIso = uint32_t(std::atoi(take()));
        else if (a == "--gap") p.fReservedGap = uint32_t(std::strtoul(take(), nullptr, 10));
        else if (a == "--exposure") {
            // Both parts are required, so a one-second exposure is written "1/1" and not "1".
            if (std::sscanf(take(), "%u/%u", &p.fExposureNumerator, &p.fExposureDenominator) != 2)
                return Usage("bad --exposure");
        } else if (a == "--date") {
            // All six numbers are needed, so a date without its time is refused.
            if (std::sscanf(take(), "%d-%d-%dT%d:%d:%d", &p.fYear, &p.fMonth, &p.fDay, &p.fHour, &p.fMinute,
                            &p.fSecond) != 6)
                return Usage("bad --date");
        } else if (a == "--gps-position") {
            // sscanf returns 2 for a position alone and 3 when an altitude follows, and this count
            // is what tells the two apart below.
            double altitude = 0;
            const int n = std::sscanf(take(), "%lf,%lf,%lf", &p.fGpsLatitude, &p.fGpsLongitude, &altitude);
            // The limits are written as !(x <= limit) so that a NaN, for which every comparison is
            // false, is refused as well. Writing x > limit instead would let it through.
            if (n < 2 || !(std::fabs(p.fGpsLatitude) <= 90) || !(std::fabs(p.fGpsLongitude) <= 180))
                return Usage("bad --gps-position");
            // Without a third number fGpsAltitude is left alone, so a missing altitude is not
            // turned into sea level.
            if (n == 3)
                p.fGpsAltitude = altitude;
            // A position implies the GPS directory, so --gps need not be given as well.
            p.fGps = true;
        } else if (a == "--lens") {
            if (!GeneratorLensFromWord(take(), p.fLens))
                return Usage("bad --lens");
        } else if (a == "--xmp") {
            // Opened in binary so that the packet goes into the capture byte for byte, without any
            // change of line ends.
            std::ifstream file(take(), std::ios::binary);
            std::ostringstream text;
            text << file.rdbuf();
            // The two tests catch different cases: the stream state shows a file that could not be
            // opened, and the empty text shows one that held nothing.
            if (!file || text.str().empty())
                return Usage("cannot read the --xmp file");
            p.fXmpPacket = text.str();
        } else if (a == "--iptc") {
            const std::string item = take();
            // Only the first equals sign separates, so the text may contain more of them: "25=a=b"
            // gives dataset 25 the text "a=b".
            const size_t equals = item.find('=');
            char* end = nullptr;
            const long number = std::strtol(item.c_str(), &end, 10);
            // The number must end exactly at the equals sign, which refuses "25x=a". For "=a"
            // strtol reads nothing and end does sit on the equals sign, but the number is then 0
            // and falls to the lower limit. The upper limit keeps the number within the one byte
            // it is stored in.
            if (equals == std::string::npos || end != item.c_str() + equals || number < 1 || number > 255)
                return Usage("bad --iptc");
            p.fIptc.emplace_back(uint8_t(number), item.substr(equals + 1));
        } else if (a == "--damage") {
            if (!ParseDamage(take(), p))
                return Usage("bad --damage");
        } else
            return Usage(("unknown option " + a).c_str());
    }
    // Counts the jobs that were named, so none at all and two at once are both refused; --card
    // with --capture adds up to 2.
    if (int(!card.empty()) + int(!capture.empty()) + int(!shotStem.empty()) + int(!multiShot.empty()) != 1)
        return Usage("give one of --card, --capture, --multishot and --shot");
    if (!shotStem.empty())
        return WriteShot(shotStem, shot, p);
    if (!multiShot.empty())
        return WriteMultiShot(multiShot, truthStem, framesPath, m, p);

    // The clock starts after parsing, so the time printed covers only the making and writing of
    // the files. The two jobs above keep their own clocks.
    const auto start = std::chrono::steady_clock::now();
    std::string error;
    double megapixels = 0;
    size_t files = 0;
    if (!card.empty()) {
        cardParameters.fRoot = card;
        // The list of captures is settled before anything is written and is used again below, for
        // the preset and for the megapixel total.
        const std::vector<sCardCapture> captures = cardKind == "road"      ? RoadCardCaptures(cardParameters, true)
                                                   : cardKind == "damaged" ? DamagedCardCaptures(cardParameters)
                                                                           : DefaultCardCaptures(cardParameters);
        if (WriteCard(cardParameters, captures, &error) != 0) {
            std::fprintf(stderr, "ZevrinMakeCard: %s\n", error.c_str());
            return 1;
        }
        // --adjustment has an effect only together with --road. The card has already been written
        // at this point, so a failure here leaves it on disk.
        if (cardKind == "road" && !adjustment.empty()) {
            CreateStreamFactory();
            // The preset is built from the parameters of the one capture whose name is
            // kRoadDustyCapture, so the list is searched for that name.
            for (const sCardCapture& c : captures)
                if (c.fName == kRoadDustyCapture &&
                    WriteRoadAdjustment(adjustment, card + "/" + kRoadAdjustmentName + ".xml", c.fParameters, &error) != 0) {
                    std::fprintf(stderr, "ZevrinMakeCard: %s\n", error.c_str());
                    return 1;
                }
        }
        // Adds up the sizes from the parameters, without reading the files back. A width or height
        // of 0 stands for the sensor's own, so it is looked up by type: with a width of 0 and a
        // height of 1024, only the width comes from the sensor.
        for (const sCardCapture& c : captures) {
            const sGeneratorSensor s = GeneratorSensorForType(c.fParameters.fSensorType);
            const double w = c.fParameters.fWidth ? c.fParameters.fWidth : s.fWidth;
            const double h = c.fParameters.fHeight ? c.fParameters.fHeight : s.fHeight;
            megapixels += w * h / 1e6;
        }
        files = captures.size();
    } else {
        // A single capture is made whole in memory and written only when MakeCapture succeeds, so
        // refused parameters leave no file behind.
        sCaptureResult result;
        if (MakeCapture(p, result, &error) != 0) {
            std::fprintf(stderr, "ZevrinMakeCard: %s\n", error.c_str());
            return 1;
        }
        if (WriteFileAtomically(capture, result.fBytes) != 0) {
            std::fprintf(stderr, "ZevrinMakeCard: cannot write %s\n", capture.c_str());
            return 1;
        }
        // The size comes from the result rather than from p, where a size that was not given is
        // still 0.
        megapixels = double(result.fImageWidth) * result.fImageHeight / 1e6;
        files = 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Shared by cards and single captures; files is 1 for a single capture, which drops the plural
    // "s".
    std::printf("Wrote %zu capture%s (%.1f megapixels) in %.2f s\n", files, files == 1 ? "" : "s", megapixels, seconds);
    return 0;
}
