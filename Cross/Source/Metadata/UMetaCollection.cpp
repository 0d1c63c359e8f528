#include "UMetaCollection.h"

#include "UCameraUtility.h"
#include "UGPSHelper.h"
#include "UIPTCHandler.h"
#include "UImageFileDirectory.h"
#include "ULensCodes.h"
#include "ULensInfo.h"
#include "UMessageFactory.h"
#include "ULensTables.h"
#include "URawCaptureInfo.h"
#include "URawImageFile.h"
#include "USensorArea.h"
#include "USystemHelpers.h"
#include "UTiffTags.h"
#include "UXMPData.h"

#include <cassert>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {
constexpr size_t kBlockBytes = CRawCaptureInfo::kCameraSettingsBlockBytes;

// XMP property ids of the exported values.
enum : int32_t {
    kXMPExifVersion = 34, kXMPDateTimeOriginal, kXMPDateTimeDigitized, kXMPISOSpeedRatings, kXMPExposureTime,
    kXMPShutterSpeedValue, kXMPFNumber, kXMPApertureValue, kXMPFocalLength, kXMPFocalLengthIn35mmFilm,
    kXMPExposureProgram, kXMPFlash, kXMPMeteringMode, kXMPSubjectDistance, kXMPMaxApertureValue,
    kXMPFocalPlaneXResolution, kXMPFocalPlaneYResolution, kXMPFocalPlaneResolutionUnit, kXMPGPSVersionID,
    kXMPGPSLatitude, kXMPGPSLongitude, kXMPGPSAltitude, kXMPGPSAltitudeRef, kXMPGPSTimeStamp, kXMPLens,
    kXMPSerialNumber, kXMPMake, kXMPModel,
};

uint32_t Numerator(uint32_t packed) { return packed >> 16; }
uint32_t Denominator(uint32_t packed) { return packed & 0xFFFF; }

int32_t RoundHalfAway(double value)
{
    return int32_t(value < 0 ? -std::floor(-value + 0.5) : std::floor(value + 0.5));
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...)
{
    char text[256];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    return text;
}

std::string RationalText(uint32_t packed)
{
    return Format("%u/%u", Numerator(packed), Denominator(packed));
}

std::string DoubleRationalText(double value)
{
    int32_t numerator = 0, denominator = 1;
    DoubleToRational(value, numerator, denominator);
    return Format("%d/%d", numerator, denominator);
}

bool SettingsBlock(const CSourceInfo* source, uint8_t block[kBlockBytes])
{
    const CRawCaptureInfo* capture = source ? source->GetCaptureInfo() : nullptr;
    return capture && capture->GetCameraSettingsBlock(block);
}

// Shortest, longest and current focal lengths of the block's lens codes, less the converter.
void BlockFocalLengths(const uint8_t block[kBlockBytes], int32_t& shortest, int32_t& longest, int32_t& current)
{
    shortest = LensCodeToFocalLength(int32_t(block[17]) - block[19]);
    longest = LensCodeToFocalLength(int32_t(block[18]) - block[19]);
    current = LensCodeToFocalLength(int32_t(block[13]) - block[19]);
}

// "YYYY:MM:DD hh:mm:ss", the EXIF form, of the XMP form "YYYY-MM-DDThh:mm:ss"; other texts as
// they are.
std::string ExifDateText(const std::string& text)
{
    if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T')
        return text;
    std::string exif = text;
    exif[4] = exif[7] = ':';
    exif[10] = ' ';
    return exif;
}
}   // namespace

// ---- Display forms ------------------------------------------------------------------------------

std::string FormatExposureTime(uint32_t packed)
{
    if (Denominator(packed) == 0)
        return std::string();
    const double t = double(Numerator(packed)) / Denominator(packed);
    if (!(t > 0))
        return std::string();
    std::string text;
    if (t > 0.34) {
        if (t < 59.9) {
            text = Format("%.1f", t);
        } else {
            const int32_t seconds = int32_t(t);
            text = Format("%d:%02d", seconds / 60, seconds % 60);
        }
    } else if (Numerator(packed) * 45 == Denominator(packed)) {
        text = "1/45";
    } else {
        // The nominal shutter speeds, longest denominators first.
        static const std::vector<int32_t> series = [] {
            std::vector<int32_t> v;
            const struct { int32_t fFrom, fTo, fStep; } runs[] = {
                {8000, 4000, 200}, {3900, 2000, 100}, {1950, 1000, 50}, {975, 500, 25},
                {490, 130, 10},    {125, 60, 5},      {58, 30, 2},      {29, 1, 1},
            };
            for (const auto& run : runs)
                for (int32_t n = run.fFrom; n >= run.fTo; n -= run.fStep)
                    v.push_back(n);
            return v;
        }();
        int32_t chosen = series.back();
        for (size_t i = 0; i < series.size(); ++i) {
            const int32_t n = series[i];
            if (1.0 / n > t) {
                chosen = n;
                if (i > 0 && std::fabs(t - 1.0 / n) > std::fabs(t - 1.0 / series[i - 1]))
                    chosen = series[i - 1];
                break;
            }
        }
        text = Format("1/%d", chosen);
    }
    if (const size_t cut = text.find(".0"); cut != std::string::npos)
        text.resize(cut);
    return text;
}

std::string FormatFNumber(uint32_t packed)
{
    if (Denominator(packed) == 0)
        return std::string();
    const double n = double(Numerator(packed)) / Denominator(packed);
    if (!(n > 0))
        return std::string();
    if (n > 9.9)
        return Format("%d", RoundHalfAway(n));
    std::string text = Format("%.1f", n);
    static const char* const kNominal[][2] = {{"5.7", "5.6"}, {"7.2", "7.1"}, {"5.1", "5.0"},
                                              {"4.4", "4.5"}, {"3.6", "3.4"}, {"3.1", "3.2"}};
    for (const auto& pair : kNominal)
        if (text == pair[0])
            return pair[1];
    return text;
}

std::string FormatExtensionTube(uint8_t tube)
{
    if (tube == 0 || tube == 6)
        return std::string();
    return Format("%d mm", tube % 13 == 0 ? tube : tube - 6);
}

std::string FormatConverter(uint8_t converter, uint8_t tube)
{
    std::string text;
    if (converter != 0) {
        switch (converter) {
        case 15: text = "1.5X"; break;
        case 18: text = "1.7X"; break;
        case 33: text = "2.6X"; break;
        case 36: text = "2.9X"; break;
        default: return std::string();
        }
    }
    const bool macro = tube != 0 && tube % 13 != 0 && (tube - 6) % 13 == 0;
    if (macro)
        text = converter != 0 ? text + ", Macro Converter" : std::string("Macro Converter");
    return text;
}

std::string ExposureProgramText(int32_t code)
{
    static const char* const kTexts[] = {"",         "Manual", "Program",  "Aperture Prio", "Shutter Prio",
                                         "Creative", "Action", "Portrait", "Landscape",     "Program Var."};
    return code >= 1 && code <= 9 ? kTexts[code] : "";
}

std::string MeteringText(int32_t code)
{
    static const char* const kTexts[] = {"",        "Average", "Centre W", "Spot",    "M. Spot",
                                         "Pattern", "Partial", "Incident", "External"};
    if (code == 254)
        return "CentreSpot";
    return code >= 1 && code <= 8 ? kTexts[code] : "";
}

// ---- Settings-block lookups -------------------------------------------------------------------

namespace {
// The first manual lens whose three codes are those of the block; -1 when none.
int32_t MatchManualLens(const uint8_t* block)
{
    for (int32_t i = 0; i < kManualLensCount; ++i) {
        const sManualLensCodeRecord& lens = kManualLensCodes[i];
        if (lens.fShortestCode == block[17] && lens.fLongestCode == block[18] && lens.fCurrentCode == block[13])
            return i;
    }
    return -1;
}
}   // namespace

bool GetManualLensIndex(int32_t* index, const CSourceInfo* source)
{
    if (index)
        *index = -1;
    uint8_t block[kBlockBytes];
    if (!SettingsBlock(source, block))
        return true;
    return GetManualLensIndexFromBlock(index, block);
}

bool GetManualLensIndexFromBlock(int32_t* index, const uint8_t* block)
{
    if (index)
        *index = -1;
    if (!IsManualLensBlock(block))
        return false;
    if (index)
        *index = MatchManualLens(block);
    return true;
}

bool IsManualLensBlock(const uint8_t* block)
{
    return block && (block[23] & 1) != 0;
}

bool IsManualApertureKnownBlock(const uint8_t* block)
{
    return block && (block[23] & 2) != 0;
}

bool IsRQDLensBlock(const uint8_t* block)
{
    return block && (block[16] & 0x40) != 0;
}

bool IsZoomLensBlock(const uint8_t* block)
{
    return block && (block[16] & 0x10) != 0;
}

bool GetManualLensIndexOfSource(const CMetaCollection* collection, int32_t* index)
{
    if (!collection) {
        if (index)
            *index = -1;
        return false;
    }
    return GetManualLensIndex(index, collection->GetSourceInfo());
}

bool GetManualLensApertureOfSource(const CMetaCollection* collection, int32_t* aperture)
{
    return collection && CSourceInfo::GetCaptureHeaderFlag(aperture, collection->GetSourceInfo());
}

std::string FormatLensNameFromBlock(bool label, const uint8_t* block)
{
    if (!block)
        return std::string();
    if (IsManualLensBlock(block)) {
        const int32_t index = MatchManualLens(block);
        if (index >= 0)
            return label ? GetManualLensFocalLabel(index) : GetManualLensName(index);
        return gMessageFactory ? gMessageFactory->GetString("Label", 7) : std::string();
    }
    int32_t shortest, longest, current;
    BlockFocalLengths(block, shortest, longest, current);
    if (label)
        return IsZoomLensBlock(block) ? Format("%d-%d", shortest, longest) : Format("%d", shortest);
    return FormatLensName(false, IsRQDLensBlock(block), shortest, longest, current, block[22]);
}

std::string FormatGPSPositionText(CRawImageFile* document)
{
    const CGPSHelper* gps = document ? document->GetGPSHelper() : nullptr;
    return gps ? gps->fLatitude.FormatForDisplay() + " " + gps->fLongitude.FormatForDisplay() : std::string();
}

bool IsRQDLens(const CSourceInfo* source)
{
    uint8_t block[kBlockBytes];
    return SettingsBlock(source, block) && (block[16] & 0x40) != 0;
}

bool HasSettingsBlockBit6(const CSourceInfo* source)
{
    uint8_t block[kBlockBytes];
    return SettingsBlock(source, block) && (block[16] & 0x40) != 0;
}

std::string GetBackSerialNumberString(const CRawCaptureInfo* capture)
{
    if (!capture)
        return std::string();
    char text[64] = {};
    MakeBackSerialName(text, sizeof text, uint32_t(capture->fControllerSerial), uint32_t(capture->GetBackSerial()),
                       capture->GetBackType(), capture->GetCCDType());
    return text;
}

double GetCropFactor(int32_t ccdType)
{
    const double pitch = CSensorArea::GetPixelPitch(ccdType) * 1000.0;   // mm
    const double w = CSensorArea::GetImageWidth(ccdType) * pitch;
    const double h = CSensorArea::GetImageHeight(ccdType) * pitch;
    const double diagonal = std::sqrt(w * w + h * h);
    return diagonal > 0 ? 43.267 / diagonal : 0;
}

// ---- Collection -------------------------------------------------------------------------------

CMetaCollection::CMetaCollection() = default;

CMetaCollection::CMetaCollection(CRawImageFile* document) : fDocument(document)
{
    assert(document && "raw");
    if (!document)
        return;
    if (const CSourceInfo* source = document->GetSourceInfo())
        fSourceInfo = std::make_unique<CSourceInfo>(*source);
    fIPTCHandler = std::make_unique<CIPTCHandler>(document->GetIPTCHandler());
    fShortName = document->GetShortName();
    document->GetImageSize(fVisibleWidth, fVisibleHeight);
    FillTexts();
    FillGPSTexts();
    fCaptureDate = document->GetDateTimeOriginal();
    fDigitizedDate = document->GetDateTimeDigitized();
}

CMetaCollection::~CMetaCollection() = default;

void CMetaCollection::SetManualLens(int32_t index, int32_t apertureCode, double distance)
{
    fManualLensIndex = index;
    fApertureCode = apertureCode;
    fSubjectDistance = distance;
}

std::string CMetaCollection::GetExifLensName() const
{
    return fLensName.empty() ? GetManualLensName(fManualLensIndex) : fLensName;
}

std::string CMetaCollection::GetShootingSummary() const
{
    std::string summary;
    for (const std::string* text : {&fFocusMode, &fExposureProgram, &fMetering, &fFlash, &fExposureValue})
        if (!text->empty())
            summary += (summary.empty() ? "" : ", ") + *text;
    return summary;
}

std::string CMetaCollection::GetFocalLabel() const
{
    if (fFocalRange.empty() && fManualLensIndex >= 0)
        return GetManualLensFocalLabel(fManualLensIndex);
    return fFocalRange;
}

std::string CMetaCollection::GetApertureLabel() const
{
    if (fApertureText.empty() && fManualLensIndex >= 0) {
        // A lens without a chosen aperture has no label: "f/" alone would read as a value.
        if (const std::string label = GetFNumberLabel(fApertureCode); !label.empty())
            return "f/" + label;
    }
    return fApertureText;
}

void CMetaCollection::FillTexts()
{
    if (!fSourceInfo)
        return;
    fSizeText = Format("%dx%d", fVisibleWidth, fVisibleHeight);
    if (fSourceInfo->GetSourceType() != 1)
        return;
    const CRawCaptureInfo* capture = fSourceInfo->GetCaptureInfo();
    FillLensTexts(capture);
    if (!capture) {
        fBackSerial = fDocument->GetSerialNumber();
        fCameraModel = fDocument->GetModel();
        fExposureProgram = ExposureProgramText(fDocument->GetExposureProgram());
        fMetering = MeteringText(fDocument->GetMeteringMode());
        return;
    }
    int32_t backType = capture->GetBackType();
    if (backType == 0)
        backType = capture->GetCCDType() == 4 ? 8 : capture->GetCCDType() == 6 ? 11 : 0;
    fCameraModel = BackTypeName(backType, capture->GetCCDType());
    if (!IsBodyNameOmitted(backType))
        fCameraModel += " - " + CameraBodyName(uint32_t(capture->GetCameraType()));
    char serial[64] = {};
    MakeBackSerialName(serial, sizeof serial, uint32_t(capture->fControllerSerial),
                       uint32_t(capture->GetBackSerial()), backType, capture->GetCCDType());
    fBackSerial = serial;
    uint8_t block[kBlockBytes];
    FillCaptureTexts(*capture, capture->GetCameraSettingsBlock(block) ? block : nullptr);
    switch (capture->GetBufferInfo().GetShotCount()) {
    case 16: fSizeText += " microstep"; break;
    case 6: fSizeText += " 6-shot"; break;
    case 4: fSizeText += " multishot"; break;
    default: break;
    }
}

void CMetaCollection::FillLensTexts(const CRawCaptureInfo* capture)
{
    fFocalLengthText.clear();
    fLensName.clear();
    fFocalRange.clear();
    if (!capture) {
        fLensName = fDocument->GetLensModel();
        fExposureTimeText = FormatExposureTime(fDocument->GetExposureTime());
        if (const std::string f = FormatFNumber(fDocument->GetFNumber()); !f.empty())
            fApertureText = "f/" + f;
        if (fDocument->GetISO() > 0)
            fISOText = Format("%d", fDocument->GetISO());
        const uint32_t focal = fDocument->GetFocalLength();
        if (Denominator(focal) != 0) {
            const std::string digits = Format("%d", RoundHalfAway(double(Numerator(focal)) / Denominator(focal)));
            fFocalRange = digits;
            fFocalLengthText = digits + " mm";
            if (fLensName.empty())
                fLensName = fFocalLengthText;
        }
        return;
    }
    const uint32_t focal = capture->GetFocalLength();
    if (Denominator(focal) != 0 && Numerator(focal) >= 1)
        fFocalLengthText = Format("%d mm", RoundHalfAway(double(Numerator(focal)) / Denominator(focal)));
    fExposureTimeText = FormatExposureTime(capture->GetExposureTime(false));
    if (const std::string f = FormatFNumber(capture->GetAperture(false)); !f.empty())
        fApertureText = "f/" + f;
    if (capture->GetInfoVersion() >= 8 && capture->GetIsoValue() > 0)
        fISOText = Format("%d", capture->GetIsoValue());
    uint8_t block[kBlockBytes];
    if (capture->GetCameraSettingsBlock(block)) {
        int32_t shortest, longest, current;
        BlockFocalLengths(block, shortest, longest, current);
        fLensName = FormatLensName((block[23] & 1) != 0, (block[16] & 0x40) != 0, shortest, longest, current,
                                   block[22]);
        fFocalRange = FormatFocalRange(shortest, longest, current);
    } else {
        fLensName = fFocalLengthText;
        fFocalRange = fFocalLengthText;
    }
}

void CMetaCollection::FillCaptureTexts(const CRawCaptureInfo& capture, const uint8_t* block)
{
    if (block) {
        fExtensionTube = FormatExtensionTube(block[20]);
        fConverter = FormatConverter(block[19], block[20]);
        CSourceInfo copy(*fSourceInfo);
        CLensInfo lens(&copy, 5500, -1, 0, 0.0);
        double shift = 0, tilt = 0, rotation = 0, distance = 0;
        if (lens.HasTiltShift() && lens.GetTiltShift(shift, tilt, rotation, distance)) {
            constexpr double kDegrees = 57.29577957855229;
            const auto tenths = [](double v) { return RoundHalfAway(v * 10) / 10.0; };
            fTiltShift = Format("Tilt: %.1f Shift: %.1f Rot: %d", tenths(tilt * kDegrees), tenths(shift),
                                RoundHalfAway(rotation * kDegrees));
        }
    }
    int32_t code = 0;
    if (capture.GetFocusMode(code) && code >= 0 && code <= 3 && gMessageFactory)
        fFocusMode = gMessageFactory->GetStringQuiet("FocusMode", code);
    if (capture.GetExposureProgram(code))
        fExposureProgram = ExposureProgramText(code);
    bool fired = false;
    if (capture.GetFlashFired(fired) && fired)
        fFlash = "Flash";
    float compensation = 0;
    if (capture.GetCompensation(0, compensation) && compensation != 0)
        fCompensation = Format("%+.1f EV", compensation);
    if (capture.GetMeteringMode(code)) {
        fMetering = MeteringText(code);
        if (!fCompensation.empty())
            fMetering += (fMetering.empty() ? "" : " ") + fCompensation;
    }
    float ev = 0;
    if (capture.GetExposureValue(ev)) {
        // The value at the capture's ISO: one stop from ISO 14 on and one per doubling above 27.
        if (capture.GetInfoVersion() >= 8) {
            int32_t n = capture.GetIsoValue();
            if (n >= 14) {
                ev += 1;
                while (n > 27) {
                    n /= 2;
                    ev += 1;
                }
            }
        }
        fExposureValue = Format("EV: %.1f", ev);
    }
}

void CMetaCollection::FillGPSTexts()
{
    CGPSHelper* gps = fDocument->GetGPSHelper();
    if (!gps)
        return;
    fGPSPosition = FormatGPSPositionText(fDocument);
    fGPSLatitude = gps->fLatitude.FormatXMP();
    fGPSLongitude = gps->fLongitude.FormatXMP();
    // The altitude as a rational of 16-bit halves, with the fewest decimals that keep it.
    const uint16_t hundredths = uint16_t(int64_t(gps->fAltitude * 100));
    const uint32_t denominator = hundredths % 100 == 0 ? 1 : hundredths % 10 == 0 ? 10 : 100;
    const uint16_t numerator = uint16_t(int64_t(gps->fAltitude * denominator));
    fGPSAltitude = Format("%u/%u", unsigned(numerator), unsigned(denominator));
    fGPSTime = gps->GetTimeText();
}

// ---- Export -------------------------------------------------------------------------------------

bool CMetaCollection::FillExifSummary(sExifSummary& s) const
{
    s.Reset();
    if (!fSourceInfo || fSourceInfo->GetSourceType() != 1)
        return false;
    const bool manual = IsApertureInManualLensRange(fManualLensIndex, fApertureCode, fSubjectDistance);
    s.fLens = manual ? GetExifLensName() : fLensName;
    s.fSerialNumber = fBackSerial;
    if (const CRawCaptureInfo* r = fSourceInfo->GetCaptureInfo()) {
        if (r->GetInfoVersion() >= 8) {
            s.fISO = r->GetIsoValue();
            s.fHasISO = true;
        }
        const uint32_t t = r->GetExposureTime(true);
        if (Numerator(t) != 0 && Denominator(t) != 0) {
            s.fExposureTime = t;
            s.fHasExposureTime = true;
            s.fShutterSpeedValue = -std::log2(double(Numerator(t)) / Denominator(t));
            s.fHasShutterSpeedValue = true;
        }
        uint32_t a = r->GetAperture(!manual);
        if (!(Denominator(a) != 0 && Numerator(a) >= 1) && manual)
            a = FNumberLabelToRational(fApertureCode);
        if (Denominator(a) != 0 && Numerator(a) >= 1) {
            s.fFNumber = a;
            s.fHasFNumber = true;
            s.fApertureValue = 2 * std::log2(double(Numerator(a)) / Denominator(a));
            s.fHasApertureValue = true;
        }
        uint32_t focal = r->GetFocalLength();
        uint8_t block[kBlockBytes];
        if (manual) {
            s.fSubjectDistance = fSubjectDistance;
            s.fMaxApertureValue = GetManualLensMaxAperture(fManualLensIndex);
            focal = uint32_t(GetManualLensFocal(fManualLensIndex)) << 16 | 1;
        } else if (r->GetCameraSettingsBlock(block) && (block[23] & 1) == 0) {
            int32_t shortest, longest, current;
            BlockFocalLengths(block, shortest, longest, current);
            s.fSubjectDistance = GetLensFocusDistance(false, block[21], shortest, longest, current, block[22]) / 1000.0;
            s.fMaxApertureValue = GetLensMaxAperture(false, shortest, longest, current, block[22]);
        }
        if (Numerator(focal) != 0 && Denominator(focal) != 0) {
            s.fFocalLength = focal;
            s.fHasFocalLength = true;
            const double millimetres = double(Numerator(focal)) / Denominator(focal);
            s.fFocalLengthIn35mmFilm = int32_t(GetCropFactor(r->GetCCDType()) * millimetres);
            const double resolution = 0.01 / CSensorArea::GetPixelPitch(r->GetCCDType());
            if (resolution > 500 && resolution < 5000)
                s.fFocalPlaneResolution = resolution;
        }
        int32_t code = 0;
        if (r->GetExposureProgram(code)) {
            s.fExposureProgram = uint16_t(code);
            s.fHasExposureProgram = true;
        }
        bool fired = false;
        if (r->GetFlashFired(fired)) {
            s.fFlash = fired ? 1 : 0;
            s.fHasFlash = true;
        }
        if (r->GetMeteringMode(code)) {
            s.fMeteringMode = uint16_t(code);
            s.fHasMeteringMode = true;
        }
        if (r->GetBackType() != 0) {
            s.fModel = BackTypeName(r->GetBackType(), r->GetCCDType());
            const std::string body = CameraBodyName(uint32_t(r->GetCameraType()));
            if (body != "Unknown" && !IsBodyNameOmitted(r->GetBackType()))
                s.fModel += " - " + body;
        }
    } else {
        const int32_t iso = fDocument->GetISO();
        if (iso != 0) {
            s.fISO = uint16_t(iso);
            s.fHasISO = true;
        }
        const uint32_t a = fDocument->GetFNumber();
        if (Denominator(a) != 0 && Numerator(a) >= 1) {
            s.fFNumber = a;
            s.fHasFNumber = true;
            s.fApertureValue = 2 * std::log2(double(Numerator(a)) / Denominator(a));
            s.fHasApertureValue = true;
        }
        const uint32_t t = fDocument->GetExposureTime();
        if (Numerator(t) != 0 && Denominator(t) != 0) {
            s.fExposureTime = t;
            s.fHasExposureTime = true;
            s.fShutterSpeedValue = -std::log2(double(Numerator(t)) / Denominator(t));
            s.fHasShutterSpeedValue = true;
        }
        s.fSubjectDistance = fDocument->GetSubjectDistance();
        s.fMaxApertureValue = fDocument->GetMaxAperture();
        s.fModel = fDocument->GetModel();
        const int32_t program = fDocument->GetExposureProgram();
        if (program >= 1 && program <= 9) {
            s.fExposureProgram = uint16_t(program);
            s.fHasExposureProgram = true;
        }
        const int32_t metering = fDocument->GetMeteringMode();
        if ((metering >= 1 && metering <= 8) || metering == 254) {
            s.fMeteringMode = uint16_t(metering);
            s.fHasMeteringMode = true;
        }
    }
    const CDateTime date = fSourceInfo->GetDateTime();
    if (date.GetYear() != 0) {
        s.fDateTimeOriginal = Format("%04d-%02d-%02dT%02d:%02d:%02d", date.GetYear(), date.GetMonth(), date.GetDay(),
                                     date.GetHour(), date.GetMinute(), date.GetSecond());
        s.fDateTimeDigitized = s.fDateTimeOriginal;
    } else {
        s.fDateTimeOriginal = fCaptureDate;
        s.fDateTimeDigitized = fDigitizedDate;
    }
    s.fMake = "Quellmarin";
    return true;
}

void CMetaCollection::WriteExif(CImageFileDirectory* directory, int32_t width, int32_t height) const
{
    sExifSummary s;
    if (!directory || !FillExifSummary(s))
        return;
    directory->SetStringTag(kModel, s.fModel.c_str());
    directory->SetStringTag(kMake, s.fMake.c_str());
    CImageFileDirectory* exif = directory->GetSubDirectory(kExifIFDOffset);
    if (!exif)
        exif = directory->AddSubDirectory(kExifIFDOffset);
    if (!exif)
        return;
    const auto shortTag = [&](uint16_t tag, uint32_t value) { exif->SetSimpleTag(tag, 1, eTiffShort, value); };
    const auto packedRational = [&](uint16_t tag, uint32_t packed) {
        const uint32_t pair[2] = {Numerator(packed), Denominator(packed)};
        exif->SetTag(tag, 1, eTiffRational, pair, true);
    };
    const auto rational = [&](uint16_t tag, uint32_t numerator, uint32_t denominator) {
        const uint32_t pair[2] = {numerator, denominator};
        exif->SetTag(tag, 1, eTiffRational, pair, true);
    };
    exif->SetSimpleTag(kExifVersion, 4, eTiffUndefined, '0' | '2' << 8 | '1' << 16 | uint32_t('0') << 24);
    // EXIF dates take the form "YYYY:MM:DD hh:mm:ss"; the summary holds the XMP form.
    if (!s.fDateTimeOriginal.empty())
        exif->SetStringTag(kDateTimeOriginal, ExifDateText(s.fDateTimeOriginal).c_str());
    if (!s.fDateTimeDigitized.empty())
        exif->SetStringTag(kDateTimeDigitized, ExifDateText(s.fDateTimeDigitized).c_str());
    if (width > 0 && height > 0) {
        exif->SetSimpleTag(kPixelXDimension, 1, eTiffLong, uint32_t(width));
        exif->SetSimpleTag(kPixelYDimension, 1, eTiffLong, uint32_t(height));
    }
    if (s.fHasISO)
        shortTag(kISOSpeedRatings, s.fISO);
    if (s.fHasExposureProgram)
        shortTag(kExposureProgram, s.fExposureProgram);
    if (s.fHasMeteringMode)
        shortTag(kMeteringMode, s.fMeteringMode <= 6 ? s.fMeteringMode : 255);
    if (s.fHasFlash)
        shortTag(kFlash, s.fFlash);
    if (s.fHasExposureTime)
        packedRational(kExposureTime, s.fExposureTime);
    if (s.fHasShutterSpeedValue)
        exif->SetTag(kShutterSpeedValue, 1, eTiffSRational, &s.fShutterSpeedValue, false);
    if (s.fHasApertureValue)
        exif->SetTag(kApertureValue, 1, eTiffRational, &s.fApertureValue, false);
    if (s.fHasFNumber)
        packedRational(kFNumber, s.fFNumber);
    if (s.fHasFocalLength) {
        packedRational(kFocalLength, s.fFocalLength);
        if (s.fFocalLengthIn35mmFilm > 0)
            shortTag(kFocalLengthIn35mmFilm, uint32_t(s.fFocalLengthIn35mmFilm));
        if (s.fFocalPlaneResolution > 0) {
            const uint32_t value = uint32_t(s.fFocalPlaneResolution * 100 + 0.5);
            rational(kFocalPlaneXResolution, value, 100);
            rational(kFocalPlaneYResolution, value, 100);
            shortTag(kFocalPlaneResolutionUnit, 3);
        }
    }
    if (s.fSubjectDistance >= 0) {
        if (s.fSubjectDistance == 0) {
            rational(kSubjectDistance, 4294967295u, 1);
        } else {
            int32_t numerator = 0, denominator = 1;
            DoubleToRational(s.fSubjectDistance, numerator, denominator);
            rational(kSubjectDistance, uint32_t(numerator), uint32_t(denominator));
        }
    }
    if (s.fMaxApertureValue >= 0) {
        int32_t numerator = 0, denominator = 1;
        DoubleToRational(s.fMaxApertureValue, numerator, denominator);
        rational(kMaxApertureValue, uint32_t(numerator), uint32_t(denominator));
    }
    exif->Write();
}

bool CMetaCollection::FillXMPData(CXMPData& xmp) const
{
    sExifSummary s;
    const bool filled = FillExifSummary(s);
    if (filled) {
        xmp.SetProperty(kXMPModel, s.fModel);
        xmp.SetProperty(kXMPMake, s.fMake);
        if (!s.fSerialNumber.empty())
            xmp.SetProperty(kXMPSerialNumber, s.fSerialNumber);
        if (!s.fLens.empty() && s.fLens[0] != '@')
            xmp.SetProperty(kXMPLens, s.fLens.substr(0, s.fLens.find('@')));
        xmp.SetProperty(kXMPExifVersion, "0210");
        if (!s.fDateTimeOriginal.empty())
            xmp.SetProperty(kXMPDateTimeOriginal, s.fDateTimeOriginal);
        if (!s.fDateTimeDigitized.empty())
            xmp.SetProperty(kXMPDateTimeDigitized, s.fDateTimeDigitized);
        if (s.fHasISO)
            xmp.SetProperty(kXMPISOSpeedRatings, Format("%d", s.fISO));
        if (s.fHasExposureProgram)
            xmp.SetProperty(kXMPExposureProgram, Format("%d", s.fExposureProgram));
        if (s.fHasMeteringMode)
            xmp.SetProperty(kXMPMeteringMode, Format("%d", s.fMeteringMode <= 6 ? s.fMeteringMode : 255));
        if (s.fHasFlash)
            xmp.SetProperty(kXMPFlash, Format("%d", s.fFlash));
        if (s.fHasExposureTime)
            xmp.SetProperty(kXMPExposureTime, RationalText(s.fExposureTime));
        if (s.fHasShutterSpeedValue)
            xmp.SetProperty(kXMPShutterSpeedValue, RationalText(ScaleToFraction(s.fShutterSpeedValue)));
        if (s.fHasFNumber)
            xmp.SetProperty(kXMPFNumber, RationalText(s.fFNumber));
        if (s.fHasApertureValue)
            xmp.SetProperty(kXMPApertureValue, RationalText(ScaleToFraction(s.fApertureValue)));
        if (s.fHasFocalLength) {
            xmp.SetProperty(kXMPFocalLength, RationalText(s.fFocalLength));
            if (s.fFocalLengthIn35mmFilm > 0)
                xmp.SetProperty(kXMPFocalLengthIn35mmFilm, Format("%d", s.fFocalLengthIn35mmFilm));
            if (s.fFocalPlaneResolution > 0) {
                xmp.SetProperty(kXMPFocalPlaneXResolution, DoubleRationalText(s.fFocalPlaneResolution));
                xmp.SetProperty(kXMPFocalPlaneYResolution, DoubleRationalText(s.fFocalPlaneResolution));
                xmp.SetProperty(kXMPFocalPlaneResolutionUnit, "3");
            }
        }
        if (s.fSubjectDistance >= 0)
            xmp.SetProperty(kXMPSubjectDistance,
                            s.fSubjectDistance == 0 ? "-1/0" : DoubleRationalText(s.fSubjectDistance));
        if (s.fMaxApertureValue >= 0)
            xmp.SetProperty(kXMPMaxApertureValue, DoubleRationalText(s.fMaxApertureValue));
    }
    if (!fGPSLatitude.empty() && !fGPSLongitude.empty()) {
        xmp.SetProperty(kXMPGPSVersionID, "2.2.0.0");
        xmp.SetProperty(kXMPGPSLatitude, fGPSLatitude);
        xmp.SetProperty(kXMPGPSLongitude, fGPSLongitude);
        if (!fGPSAltitude.empty())
            xmp.SetProperty(kXMPGPSAltitude, fGPSAltitude);
        if (!fGPSTime.empty())
            xmp.SetProperty(kXMPGPSTimeStamp, fGPSTime);
    }
    return filled;
}
