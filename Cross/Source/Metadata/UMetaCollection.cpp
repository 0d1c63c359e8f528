#include "UMetaCollection.h"

#include "UCameraUtility.h"
#include "UGPSHelper.h"
#include "UIPTCHandler.h"
#include "UImageFileDirectory.h"
#include "ULensCodes.h"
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

// ---- Settings-block lookups -------------------------------------------------------------------

bool GetManualLensIndex(int32_t* index, const CSourceInfo* source)
{
    if (index)
        *index = -1;
    uint8_t block[kBlockBytes];
    if (!SettingsBlock(source, block))
        return true;
    if ((block[23] & 1) == 0)
        return false;
    for (int32_t i = 0; i < kManualLensCount; ++i) {
        const sManualLensCodeRecord& lens = kManualLensCodes[i];
        if (lens.fShortestCode == block[17] && lens.fLongestCode == block[18] && lens.fCurrentCode == block[13]) {
            if (index)
                *index = i;
            break;
        }
    }
    return true;
}

bool IsRQDLens(const CSourceInfo* source)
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

void CMetaCollection::FillGPSTexts()
{
    CGPSHelper* gps = fDocument->GetGPSHelper();
    if (!gps)
        return;
    fGPSPosition = gps->fLatitude.FormatForDisplay() + " " + gps->fLongitude.FormatForDisplay();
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
