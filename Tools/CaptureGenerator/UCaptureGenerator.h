#pragma once
// The synthetic capture generator: KVW captures as a back delivers them, with a seeded scene, the
// back's calibration block and optional damage, laid out by the generator's own TIFF emitter.
// The same parameters give the same bytes.
#include "UTiffEmitter.h"

#include <cstdint>
#include <ctime>
#include <limits>
#include <string>
#include <utility>
#include <vector>

struct sCalibrationBlock;

enum class eCaptureDamage {
    kNone,
    kCutAtByte,             // the file ends at fDamageValue
    kLosslessCutAfterRows,  // the lossless stream stops after fDamageValue rows
    kRawOffsetPastEnd,
    kCalibrationPastEnd,
    kLoopingNextIfd,        // IFD0's next-directory offset points at IFD0
    kBadBlockMagic,
    kEmptyFile,             // no bytes at all
    kNotTiff                // a file of text named as a capture
};

enum class eGeneratorLens { kNone, kIdentified, kUnidentified, kManual, kTiltShift };

// What the scene shows: the busy default scene; a dark flat field (no light); an even grey
// surface (fFlatScene's level, a deep shadow of 150 without one); a texture of shadowed and
// mid-grey diagonal bars with a fine ripple, whose edges cross the middle of the frame; saturated blobs on the middle column; or the busy scene
// with its first row flooded to saturation, as blooming leaves it.
enum class eGeneratorScene { kBusy, kDarkFlat, kFlat, kTextured, kSaturatedBlobs, kBloomingRow };

// A seam planted in the image a stitched sensor's capture converts to (types 8, 9, 11 to 14).
// From the sensor's seam column (half its full width) on, samples of channel c (0 even row and
// column, 1 even row odd column, 2 odd row even column, 3 odd row and column) read higher by
// fRightOffset[c], plus fLevelStep times their signal, plus fRowDrift times the row as a
// fraction of the image's height; types 11 and 13 carry this step only within their stitch band
// (rows 4 to 6,159 and 4 to 5,505). Types 12 and 14 also add fQuadrant[q][c] in each quadrant
// around column 4,522 and row 3,366 (q: 0 top left, 1 top right, 2 bottom left, 3 bottom right).
// Types 12 and 14 also have eight segments, between the columns 2,266, 4,522 and 6,778 and either
// side of row 3,366 (segment s left to right, s + 4 below the row), whose signal of channel c is
// multiplied by 1 + fSegmentGain[s][c] x (1 + fSegmentWave x sin(x / 900 + y / 700 + c)): steps
// that change along each seam, as a flat field of the back does not show them.
// All zero: no seam, which gives the seam-free twin of the same scene and noise.
struct sPlantedSeam {
    double fRightOffset[4] = {0, 0, 0, 0};
    double fLevelStep = 0;
    double fRowDrift = 0;
    double fQuadrant[4][4] = {};
    double fSegmentGain[8][4] = {};
    double fSegmentWave = 0;
    bool Any() const;
    // What the seam adds to a signal at image (x, y) of channel c of a sensor type; width and
    // height are the image's.
    double Step(int32_t sensorType, int32_t x, int32_t y, int32_t channel, double signal, int32_t height) const;
    bool operator==(const sPlantedSeam&) const = default;
};

// A colour chart scene in place of the default one: the 14 x 10 chart's reference colours seen by
// a camera of known response, turned by a small angle about the frame's centre on a grey ground.
// Camera RGB = inverse(fCameraToXYZ) x XYZ; then channel fExponentChannel (when 0 to 2) is raised
// to fExponent, each channel takes fCrossTalk of each other channel (losing twice that of its
// own), and the light falls off towards the frame's corners by fFallOff. A perfect white gives
// fWhite sensor levels in every channel.
struct sGeneratorChartScene {
    bool fEnabled = false;
    double fCameraToXYZ[9] = {0.4360, 0.3851, 0.1431, 0.2225, 0.7169, 0.0606, 0.0139, 0.0971, 0.7139};
    int32_t fExponentChannel = -1;
    double fExponent = 1;
    double fCrossTalk = 0;
    double fFallOff = 0;
    double fAngle = 0;            // degrees, counter-clockwise as shown
    double fFraction = 0.8;       // the chart's sides as fractions of the frame's (1: the whole frame)
    double fWhite = 8000;         // whites stay below the developed preview's ceiling (4095)
    bool operator==(const sGeneratorChartScene&) const = default;
};

// A picture as the scene, in place of the default one: reflectances in linear RGB of the sRGB
// primaries (1, 1, 1 reflecting all of a D65 white), three per pixel row by row, stretched over the
// whole frame (sampled bilinearly at each site's centre) and seen by the camera of the sensor type
// as the chart's patches are, under a light that gives a perfect white fLight sensor levels in the
// green sites. Empty: no picture.
struct sGeneratorPictureScene {
    int32_t fWidth = 0, fHeight = 0;
    std::vector<float> fReflectance;
    double fLight = 11000;
    bool operator==(const sGeneratorPictureScene&) const = default;
};

// A dust disk on the sensor: the light at distance d from its centre is multiplied by
// 1 - fDarkening x (1 + cos(pi d / fRadius)) / 2 inside the radius (fDarkening at the centre,
// fading softly to none at the edge). The centre is in pixels of the image area, column fX and
// row fY, the frame of the image as shown for a capture that is not turned.
struct sGeneratorDust {
    double fX = 0, fY = 0;
    double fRadius = 0;
    double fDarkening = 0;   // 0.2: 20 % darker at the centre
    // The transmission of the disk at image position (x, y).
    double Transmission(double x, double y) const;
    bool operator==(const sGeneratorDust&) const = default;
};

// The back's own preview of a capture, as it comes with the capture's header, its format named
// by maker-note tag 30 (a header without the tag holds a fast preview): 16 is the 8-bit preview
// with a tone table of 256 entries (red, green, blue interleaved) as maker-note tag 28, 17 makes
// IFD0 a 16-bit RGB preview; format 0, the default, is written as 16. Four-quadrant sensors
// (types 12 and 14) show their readout: a level added to each quadrant of the preview (top left,
// top right, bottom left, bottom right; on the 16-bit scale, an eighth of it on the 8-bit one)
// and single samples set to a value. A colour matrix of 9 values writes maker-note tag 14.
struct sGeneratorPreviewSpike {
    int32_t fX = 0, fY = 0;
    int32_t fChannel = 0;
    uint16_t fValue = 0;        // 16-bit scale; the 8-bit preview takes the high byte
    bool operator==(const sGeneratorPreviewSpike&) const = default;
};

// Any other format (not 0, 16 or 17) is a fast preview (UBackFastPreview.h): IFD0 holds a frame
// of raw-like 16-bit values, a dark row and then one picture row per preview row, so that its
// height is the preview height + 1. The fields below shape it.
struct sGeneratorBackPreview {
    int32_t fFormat = 0;
    int32_t fQuadrantOffsets[4] = {0, 0, 0, 0};
    std::vector<sGeneratorPreviewSpike> fSpikes;
    std::vector<uint16_t> fToneTable;   // format 16: 768 values; empty: i x 257 in each channel
    std::vector<double> fColorMatrix;   // 9 values or none
    // Fast previews: the dark level of the left and right sensor half (other sensors: the first),
    // the levels the halves' dark level rises from one picture row to the next, and for stitched
    // sensors a companion block of dark rows (maker-note tags 28 and 29) of this width.
    int32_t fFastBlacks[2] = {256, 256};
    int32_t fFastBlackDrift = 0;
    int32_t fCompanionWidth = 0;        // 0: no companion block
    int32_t fCompanionClaimedRows = 0;  // a damaged header: the size claims these rows (0: the block's)
    // The back calibration's preview cross-talk (red and blue from green, green from blue, in
    // 1/32768) and its two half gains (0x8000 meaning 1.0; a half gain above that is a weaker
    // half), which a stitched sensor's fast preview carries and a "full" calibration block
    // describes; all at their defaults, the block is as it always was.
    int16_t fCrossTalk[2] = {0, 0};
    uint16_t fHalfGains[2] = {0x8000, 0x8000};
    // The header's preview gain value (the raw white level becomes 65536 / it); 0: the white level
    // of the sensor.
    int32_t fGainValue = 0;
    bool operator==(const sGeneratorBackPreview&) const = default;
};

struct sCaptureParameters {
    uint32_t fSeed = 1;
    // The seed of the sensor's own marks, its hot pixels and its calibration block, which every
    // capture of one back shares; 0: fSeed, so that each scene has marks of its own.
    uint32_t fSensorSeed = 0;
    int32_t fSensorType = 15;
    int32_t fWidth = 0;                 // calibrated image size; 0: the sensor type's size
    int32_t fHeight = 0;
    int32_t fRotation = -1;             // 0, 90, 180 or 270 degrees; -1: the sensor type's
    int32_t fBackModel = 20;
    uint32_t fSerial = 1001;
    int64_t fRawCorrectionFlags = -1;   // -1: what the calibration profile and the sensor give
    int32_t fYear = 2026, fMonth = 5, fDay = 14, fHour = 10, fMinute = 30, fSecond = 0;
    uint32_t fExposureNumerator = 1, fExposureDenominator = 125;
    uint32_t fFNumberNumerator = 8, fFNumberDenominator = 1;
    uint32_t fIso = 100;
    uint32_t fFocalNumerator = 80, fFocalDenominator = 1;
    uint64_t fCaptureId = 0;            // 0: from the serial and the date
    int32_t fEncoding = 3;              // raw data format code: 1, 3, 4, 5 or 7 to 12
    bool fBigEndian = false;
    eTiffLayout fLayout = eTiffLayout::kAsWritten;
    uint32_t fReservedGap = 10240;
    std::string fCalibration = "full";  // "none", "invalid", "plain", "rows" or "full"
    uint16_t fBlockVersion = 0;         // 0: the profile's version
    bool fImageCoding = false;          // column offsets, dark rows and pixel images as a code stream
    bool fEightBitImages = false;       // section B in the 8-bit layout
    uint16_t fReadouts = 1;             // 2: dual readout
    uint16_t fBlockYear = 2012;         // calibration date
    uint8_t fBlockMonth = 3, fBlockDay = 14;
    uint16_t fBlockFlags = 0;           // the header's flags (0x20, 0x10)
    bool fColorTags = true;             // ColorMatrix1, AnalogBalance, AsShotNeutral
    bool fGps = false;                  // a GPS directory with the position below
    double fGpsLatitude = 55 + 40 / 60.0 + 12.34 / 3600;    // degrees, negative south
    double fGpsLongitude = 12 + 34 / 60.0 + 56.78 / 3600;   // degrees, negative west
    double fGpsAltitude = std::numeric_limits<double>::quiet_NaN();   // metres; NaN: none written
    std::string fXmpPacket;             // written as IFD0's XMP packet (tag 700) when not empty
    std::vector<std::pair<uint8_t, std::string>> fIptc;     // record 2 datasets in IFD0's tag 33723
    bool fPreviewSubIfd = false;        // a 16-bit preview directory
    bool fThreeSubIfds = false;         // a third SubIFD, a black frame of the raw size (implies the preview directory)
    int32_t fApprovalTag = 1;           // maker-note tag 20 (approval + 1); -1: none
    uint32_t fLinkedImageId = 0;        // maker-note tag 43 (LONG), the id of a linked image; 0: none
    bool fThumbnail = false;            // the 8-bit thumbnail tag with its 16-bit header
    // The lens the camera settings block names: none (the imprint holds two text descriptors),
    // an 80 mm autofocus lens the lens tables know, an autofocus lens they do not know, or a
    // manual lens, which does not report itself.
    eGeneratorLens fLens = eGeneratorLens::kNone;
    int32_t fPreviewWidth = 0;          // 0: the larger side 384, the other by the aspect
    int32_t fPreviewHeight = 0;
    sGeneratorBackPreview fBackPreview;  // the format and marks of the preview above
    eCaptureDamage fDamage = eCaptureDamage::kNone;
    uint32_t fDamageValue = 0;
    bool fKeepSamples = true;           // keep the raw samples and the block in the result
    bool fMarkClipped = false;          // mosaic samples clipped at the white level stored as 0xFFFF
    // The light falling on the scene: a radial fall-off, gain 1 - a r^2 with r 1 in the corners
    // (0.35 leaves the corners 35 % darker), and a colour cast, red, green and blue gains that
    // change linearly from the left edge to the right.
    double fFallOff = 0;
    double fCastLeft[3] = {1, 1, 1};
    double fCastRight[3] = {1, 1, 1};
    // An even grey surface of this level (sensor levels of a channel that takes white light
    // whole) in place of the busy scene; 0 for the busy scene.
    int32_t fFlatScene = 0;
    // The noise of the image's samples, uniform from -fImageNoise to fImageNoise levels (the dark
    // rows and the reference columns keep 4).
    int32_t fImageNoise = 4;
    sGeneratorChartScene fChartScene;
    sGeneratorPictureScene fPicture;
    eGeneratorScene fScene = eGeneratorScene::kBusy;
    sPlantedSeam fSeam;
    // Dust on the sensor, darkening the scene's light (also the stored preview).
    std::vector<sGeneratorDust> fDust;

    // ---- Captures as a tethered back hands them over ----
    // Bit 6 (0x40) of byte 16 of the camera settings block, the first byte of the imprint's
    // second half: 1 sets it, 0 clears it, -1 leaves what the imprint holds (the default text
    // imprint has it set, the lens imprints clear).
    int32_t fSettingsBlockBit6 = -1;
    // No light inside a border of fDarkBorder of the frame's width and height on each side: the
    // inner area of the capture, and so of every preview made of it, is dark; the border keeps
    // the scene.
    bool fDarkInside = false;
    double fDarkBorder = 0.1;
    // Field by field (fGpsAltitude's NaN, "none written", is unequal to itself).
    bool operator==(const sCaptureParameters&) const = default;
};

struct sCaptureResult {
    std::vector<uint8_t> fBytes;
    int32_t fImageWidth = 0, fImageHeight = 0;
    int32_t fRawWidth = 0, fRawHeight = 0;      // the raw directory's size (overscan included)
    int32_t fSamplesPerPixel = 1;
    int32_t fTopDarkRows = 0;
    int32_t fOverscan = 0;
    int32_t fOrientation = 1;
    uint64_t fRawCorrectionFlags = 0;
    uint64_t fCaptureId = 0;
    std::vector<uint16_t> fSamples;             // the raw samples as encoded, in row order
    std::vector<uint16_t> fTopDark;             // the top dark rows
    std::vector<uint16_t> fBlackFrame;          // the third directory's black frame, when kept
    std::vector<uint8_t> fCalibrationBlock;
    uint32_t fRawOffset = 0, fRawByteCount = 0;
    uint32_t fPreviewOffset = 0, fPreviewByteCount = 0;   // IFD0's 8-bit preview strip
    sPlantedSeam fSeam;                         // the seam planted in the image (zero when none)
};

// The sensor geometry the generator gives a sensor type (1 to 15; others get the default size).
// Kept here rather than taken from the device layer, so that a wrong table there shows.
struct sGeneratorSensor {
    int32_t fWidth;
    int32_t fHeight;
    int32_t fRotation;                  // degrees
};
sGeneratorSensor GeneratorSensorForType(int32_t type);
// Sensors read out in two halves that meet at a seam: 8, 9, 11, 12, 13, 14; the seam column is
// half the sensor's full width. 12 and 14 are also split at row 3,366.
bool GeneratorIsStitched(int32_t type);
int32_t GeneratorSeamColumn(int32_t type);
constexpr int32_t kGeneratorSplitRow = 3366;
constexpr int32_t kGeneratorSegmentColumns[3] = {2266, 4522, 6778};
// The scene's chart of coloured patches: four across and three down in the sensor fractions
// 0.03 to 0.51 across and 0.22 to 0.58 down, each patch a reflectance in linear RGB of the sRGB
// primaries (1, 1, 1 reflecting all of a D65 white), lit by kGeneratorChartLight, the level a
// perfect white would give the green sites above the black level.
constexpr int32_t kGeneratorChartPatches = 12;
constexpr int32_t kGeneratorChartColumns = 4;
constexpr double kGeneratorChartLeft = 0.03, kGeneratorChartTop = 0.22, kGeneratorChartSide = 0.12;
constexpr double kGeneratorChartLight = 11000;
struct sGeneratorChartPatch {
    const char* fName;
    double fReflectance[3];
};
const sGeneratorChartPatch& GeneratorChartPatch(int32_t index);
// The patch at sensor fractions (fx, fy), or -1.
int32_t GeneratorChartPatchAt(double fx, double fy);

// How the camera of a sensor type sees colour, from the camera colour table the conversion uses
// for it: the white of the capture's light in the camera's channels (green 1), which the capture
// records as its as-shot neutral, and the camera's response to colours under that light.
struct sCameraColour {
    double fNeutral[3] = {1, 1, 1};
    double fXyzToCamera[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};   // D50-relative XYZ to white-balanced camera RGB
    bool fFromTable = false;                                // false: the table could not be read
    // The camera's channels for a reflectance in linear sRGB, white giving the neutral.
    void Response(const double reflectance[3], double camera[3]) const;
};
sCameraColour CameraColourForType(int32_t sensorType);

// The whole-frame CMOS type, converted with its per-sensor dark file; the others are CCDs,
// whose back corrects defective pixels row by row.
inline bool IsCmosType(int32_t type) { return type == 15; }

// "none", "identified", "unidentified", "manual" or "tilt-shift"; false for another word.
bool GeneratorLensFromWord(const std::string& word, eGeneratorLens& lens);
const char* GeneratorLensWord(eGeneratorLens lens);

// The chart scene's sensor signal (camera RGB in sensor levels) at a point of the frame given as
// fractions of its width and height; the frame's aspect (width / height) places the turned chart.
void GeneratorChartSignal(const sGeneratorChartScene& scene, double fx, double fy, double aspect, double rgb[3]);
// What straightens and crops a preview of width x height to the chart: the rotation (degrees,
// as an image description holds it) and the relative crop of the turned image (left, top,
// right, bottom).
void GeneratorChartDescription(const sGeneratorChartScene& scene, int32_t width, int32_t height, double& rotation,
                               double crop[4]);

// Builds the capture; 0, or kErrInvalidArgument with `error` saying why.
int32_t MakeCapture(const sCaptureParameters& parameters, sCaptureResult& result, std::string* error = nullptr);

// The key-coded text of an import setting (a user preset file) that removes the planted dust of
// a capture made by MakeCapture: the default adjustments with dust removal on, one dust point per
// disk (type 0, amount 1, the disk's centre and radius) and the back serial the capture's
// document names under "DustSerialNumber". kErrInvalidArgument with `error` saying why for a
// turned capture (its disks lie in the sensor's frame, not the image's) or a capture that does
// not open.
int32_t MakeDustImportSetting(const sCaptureParameters& parameters, const sCaptureResult& capture, std::string& text,
                              std::string* error = nullptr);

// The calibration block of a profile for an image of this size, as MakeCapture writes it.
// Defective pixels of the scene (column, row) go into the defective-pixel section.
sCalibrationBlock MakeCalibrationProfile(const sCaptureParameters& parameters, int32_t width, int32_t height,
                                         int32_t rawWidth, int32_t topDarkRows,
                                         const std::vector<std::pair<int32_t, int32_t>>& hotPixels);

// Writes the bytes beside the path under a temporary name, flushes them and renames; sets the
// modification time when one is given. 0 or a failure code; nothing is left behind on failure.
int32_t WriteFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes, time_t modified = 0);
