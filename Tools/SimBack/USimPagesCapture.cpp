#include "USimPagesCapture.h"

#include "USimBack.h"
#include "USimCameraBody.h"
#include "USimSlots.h"

#include <algorithm>
#include <memory>
#include <mutex>

namespace {

constexpr uint8_t kCapturePage = 0x23;
constexpr uint8_t kCameraBodyPage = 0x25;
// The host's fixed-length forms of the pages, which it writes whatever length the back reports.
constexpr uint32_t kCapture2FixedLength = 51;
constexpr uint32_t kCameraBody2FixedLength = 140;
// Fields before this page byte hold the command mask; a shorter body page says nothing.
constexpr uint32_t kCameraBodyMaskEnd = 8;

constexpr uint32_t kMaskReportRanges = 0x20;
constexpr uint32_t kMaskReportSettings = 0x1000;
constexpr uint32_t kMaskBodyEvents = 0x10000;

// The page lengths of firmware revisions, our own: each step of the firmware added fields.
constexpr struct {
    uint16_t fFromRevision;
    uint32_t fCapture2;
    uint32_t fCameraBody2;
} kPageLengths[] = {
    {0, 51, 95},      // capture settings and picture size; the body without its later settings
    {110, 63, 103},   // capture flags to the file values; exposure compensation, light-meter mode
    {120, 80, 111},   // to the ISO range; autofocus mode
    {130, 96, 140},   // every field
};

uint32_t GetLE(const uint8_t* bytes, uint32_t width)
{
    uint32_t value = 0;
    for (uint32_t i = 0; i < width; ++i)
        value |= uint32_t(bytes[i]) << (8 * i);
    return value;
}

void PutLE(uint8_t* bytes, uint32_t width, uint32_t value)
{
    for (uint32_t i = 0; i < width; ++i)
        bytes[i] = uint8_t(value >> (8 * i));
}

// One field of a page held in a record: page byte, width, member.
template <class Record>
struct sField {
    uint32_t fOffset;
    uint32_t fWidth;
    uint32_t Record::*fMember;
};

template <class Record, size_t N>
void PutFields(const Record& record, const sField<Record> (&fields)[N], uint8_t* bytes, uint32_t length)
{
    for (const auto& field : fields)
        if (field.fOffset + field.fWidth <= length)
            PutLE(bytes + field.fOffset, field.fWidth, record.*field.fMember);
}

template <class Record>
void TakeField(Record& record, const sField<Record>& field, const uint8_t* bytes, uint32_t length)
{
    if (field.fOffset + field.fWidth <= length)
        record.*field.fMember = GetLE(bytes + field.fOffset, field.fWidth);
}

// ---- page 0x23 ----

using sSettings = sSimCaptureSettings;
using sReport = sSimCaptureReport;

// The fields the host writes.
constexpr sField<sSettings> kSettingsFields[] = {
    {4, 2, &sSettings::fCaptureMode},
    {22, 4, &sSettings::fExposureTime},
    {46, 2, &sSettings::fIso},
    {48, 2, &sSettings::fValue48},
    {51, 4, &sSettings::fCaptureFlags},
    {55, 1, &sSettings::fShotKind},
    {56, 1, &sSettings::fShotParameter},
    {57, 1, &sSettings::fFileType},
    {58, 2, &sSettings::fFileValue1},
    {60, 2, &sSettings::fFileValue2},
    {62, 2, &sSettings::fStorageTarget},
    {64, 2, &sSettings::fShotInterval},
    {66, 2, &sSettings::fHostValue},
    {68, 2, &sSettings::fOrientationOption},
    {70, 2, &sSettings::fValue70},
    {76, 2, &sSettings::fSkipVerticalShift},
    {80, 2, &sSettings::fSelectedOutput},
    {84, 2, &sSettings::fFlushMode},
    {86, 2, &sSettings::fVerticalClockScale},
    {88, 2, &sSettings::fHorizontalClockScale},
    {90, 2, &sSettings::fTimingWord1},
    {92, 2, &sSettings::fTimingWord2},
    {94, 2, &sSettings::fReadoutMode},
};

// The fields the back reports.
constexpr sField<sReport> kReportFields[] = {
    {3, 1, &sReport::fLayoutVersion},     {6, 2, &sReport::fPictureDimension1},
    {8, 2, &sReport::fPictureDimension2}, {10, 4, &sReport::fPictureDataSize},
    {72, 2, &sReport::fBaseIso},          {74, 2, &sReport::fIsoFactor},
    {78, 2, &sReport::fSupportedOutputs}, {82, 2, &sReport::fSupportedFlushModes},
};

class CSimCapture2Page : public CSimPage {
public:
    uint8_t Code() const override { return kCapturePage; }

    uint32_t Length(const CSimBack& back) const override
    {
        return back.PageLength(kCapturePage, SimCapture2PageLength(back.Config().fFirmwareRevision));
    }

    void Fill(const CSimBack& back, uint8_t, uint8_t* bytes) const override
    {
        const uint32_t length = Length(back);
        PutFields(fSettings, kSettingsFields, bytes, length);
        sReport report = fReport;
        if (fReportHook)
            fReportHook(SimClockNow(), report);
        PutFields(report, kReportFields, bytes, length);
    }

    // The host writes the page it read, or its 51-byte form; each setting is taken as far as
    // the written page reaches.
    bool Select(CSimBack& back, const uint8_t* bytes, uint32_t length) override
    {
        if (SimHasFirstLayouts(back.Config()))   // USimCameraBody: the first layout
            return SimTakeFirstBodyPage(back, bytes, std::min(length, Length(back)));
        length = std::min(length, Length(back));   // a field the back does not have stays as it is
        for (const auto& field : kSettingsFields)
            TakeField(fSettings, field, bytes, length);
        ++fSettings.fWrites;
        return true;
    }

    bool AcceptsLength(const CSimBack& back, uint32_t length) const override
    {
        const uint32_t own = Length(back);
        return length == own || (length >= kCapture2FixedLength && length <= own);
    }

    sSettings fSettings;
    sReport fReport;
    SimCaptureReportHook fReportHook;
};

// ---- page 0x25 ----

using sBody = sSimCameraBody;

// Reported by every read.
constexpr sField<sBody> kBodyFields[] = {
    {3, 1, &sBody::fLayoutVersion}, {8, 2, &sBody::fBodyIndex}, {10, 2, &sBody::fFamilyIndex},
    {20, 4, &sBody::fAperture},     {24, 4, &sBody::fShutter},  {28, 4, &sBody::fValue28},
    {56, 2, &sBody::fTimeout},      {58, 1, &sBody::fValue58},
};

// Reported by the read after a request for the ranges.
constexpr sField<sBody> kRangeFields[] = {
    {32, 4, &sBody::fSmallestAperture},       {36, 4, &sBody::fLargestAperture},
    {40, 4, &sBody::fShortestShutter},        {44, 4, &sBody::fLongestShutter},
    {48, 4, &sBody::fShortestFocalLength},    {52, 4, &sBody::fLongestFocalLength},
    {60, 4, &sBody::fCameraCapabilities},     {64, 4, &sBody::fLiveVideoCapabilities},
    {68, 4, &sBody::fFurtherCapabilities},    {72, 2, &sBody::fIdentification1},
    {74, 2, &sBody::fIdentification2},        {76, 4, &sBody::fValue76},
    {110, 4, &sBody::fFurtherCapabilityBits},
};

// Reported after a request for all settings, or while events are pending.
constexpr sField<sBody> kSettingFields[] = {
    {84, 4, &sBody::fShutter},        {88, 4, &sBody::fAperture},
    {92, 2, &sBody::fExposureMode},   {94, 2, &sBody::fExposureCompensation},
    {96, 4, &sBody::fLightMeterMode}, {100, 4, &sBody::fAutofocusMode},
    {104, 2, &sBody::fBodyValue},     {106, 2, &sBody::fMirrorPosition},
    {108, 2, &sBody::fCameraStep},
};

// What a write changes, by the bit of its command mask.
constexpr struct {
    uint32_t fBit;
    sField<sBody> fField;
} kMaskedFields[] = {
    {0x1, {8, 2, &sBody::fBodyIndex}},
    {0x2, {12, 4, &sBody::fAperture}},
    {0x4, {16, 4, &sBody::fShutter}},
    {0x80, {56, 2, &sBody::fTimeout}},
    {0x2000, {92, 2, &sBody::fExposureMode}},
    {0x4000, {84, 4, &sBody::fShutter}},
    {0x8000, {88, 4, &sBody::fAperture}},
    {0x20000, {96, 4, &sBody::fLightMeterMode}},
    {0x40000, {94, 2, &sBody::fExposureCompensation}},
    {0x80000, {100, 4, &sBody::fAutofocusMode}},
    {0x100000, {106, 2, &sBody::fMirrorPosition}},
    {0x200000, {108, 2, &sBody::fCameraStep}},
};

class CSimCameraBody2Page : public CSimPage {
public:
    uint8_t Code() const override { return kCameraBodyPage; }

    uint32_t Length(const CSimBack& back) const override
    {
        if (SimHasFirstLayouts(back.Config()))   // USimCameraBody: the first layout
            return back.PageLength(kCameraBodyPage, kSimFirstBodyPageLength);
        return back.PageLength(kCameraBodyPage, SimCameraBody2PageLength(back.Config().fFirmwareRevision));
    }

    // A read answers what the last write asked for. Its length probe is a read as well, so
    // reading spends nothing: the next write replaces the requests and acknowledges the events
    // read since.
    void Fill(const CSimBack& back, uint8_t, uint8_t* bytes) const override
    {
        const uint32_t length = Length(back);
        if (SimHasFirstLayouts(back.Config()))   // USimCameraBody: the first layout
            return SimFillFirstBodyPage(back, bytes, length);
        PutFields(fBody, kBodyFields, bytes, length);
        if (fReportRanges)
            PutFields(fBody, kRangeFields, bytes, length);
        const bool events = fBody.fEventsEnabled && fBody.fEvents != 0;
        if (fReportSettings || events)
            PutFields(fBody, kSettingFields, bytes, length);
        if (events && 80 + 4 <= length) {
            PutLE(bytes + 80, 4, fBody.fEvents);
            fEventsRead = true;
        }
    }

    bool Select(CSimBack& back, const uint8_t* bytes, uint32_t length) override
    {
        if (SimHasFirstLayouts(back.Config()))   // USimCameraBody: the first layout
            return SimTakeFirstBodyPage(back, bytes, std::min(length, Length(back)));
        length = std::min(length, Length(back));   // a field the back does not have stays as it is
        if (length < kCameraBodyMaskEnd)
            return false;
        const uint32_t mask = GetLE(bytes + 4, 4);
        for (const auto& masked : kMaskedFields)
            if (mask & masked.fBit)
                TakeField(fBody, masked.fField, bytes, length);
        if (mask & kMaskBodyEvents)
            fBody.fEventsEnabled = true;
        if (fEventsRead)
            fBody.fEvents = 0;
        fEventsRead = false;
        fReportRanges = (mask & kMaskReportRanges) != 0;
        fReportSettings = (mask & kMaskReportSettings) != 0;
        fBody.fLastMask = mask;
        ++fBody.fWrites;
        return true;
    }

    // Settings are pushed in the 140-byte form whatever length the back reports.
    bool AcceptsLength(const CSimBack& back, uint32_t length) const override
    {
        return length == Length(back) || length == kCameraBody2FixedLength;
    }

    sBody fBody;
    bool fReportRanges = false;
    bool fReportSettings = false;
    mutable bool fEventsRead = false;   // events went out since the last write
};

// The back owns its pages and hands them out read-only; the simulator's own accessors change
// them under the back's lock.
template <class Page>
Page& Registered(CSimBack& back, uint8_t code)
{
    return const_cast<Page&>(dynamic_cast<const Page&>(*back.Page(code)));
}

}   // namespace

uint32_t SimCapture2PageLength(uint16_t firmwareRevision)
{
    uint32_t length = kPageLengths[0].fCapture2;
    for (const auto& step : kPageLengths)
        if (firmwareRevision >= step.fFromRevision)
            length = step.fCapture2;
    return length;
}

uint32_t SimCameraBody2PageLength(uint16_t firmwareRevision)
{
    uint32_t length = kPageLengths[0].fCameraBody2;
    for (const auto& step : kPageLengths)
        if (firmwareRevision >= step.fFromRevision)
            length = step.fCameraBody2;
    return length;
}

void RegisterSimCapturePages(CSimBack& back)
{
    back.RegisterPage(std::make_unique<CSimCapture2Page>());
    back.RegisterPage(std::make_unique<CSimCameraBody2Page>());
}

sSimCaptureSettings SimCaptureSettings(CSimBack& back)
{
    std::lock_guard<std::recursive_mutex> lock(back.Mutex());
    return Registered<CSimCapture2Page>(back, kCapturePage).fSettings;
}

sSimCaptureReport SimCaptureReport(CSimBack& back)
{
    std::lock_guard<std::recursive_mutex> lock(back.Mutex());
    return Registered<CSimCapture2Page>(back, kCapturePage).fReport;
}

void SetSimCaptureReport(CSimBack& back, const sSimCaptureReport& report)
{
    std::lock_guard<std::recursive_mutex> lock(back.Mutex());
    Registered<CSimCapture2Page>(back, kCapturePage).fReport = report;
}

sSimCameraBody SimCameraBody(CSimBack& back)
{
    std::lock_guard<std::recursive_mutex> lock(back.Mutex());
    return Registered<CSimCameraBody2Page>(back, kCameraBodyPage).fBody;
}

void SetSimCaptureReportHook(CSimBack& back, SimCaptureReportHook hook)
{
    std::lock_guard<std::recursive_mutex> lock(back.Mutex());
    Registered<CSimCapture2Page>(back, kCapturePage).fReportHook = std::move(hook);
}

void SetSimCameraBody(CSimBack& back, const sSimCameraBody& body)
{
    std::lock_guard<std::recursive_mutex> lock(back.Mutex());
    Registered<CSimCameraBody2Page>(back, kCameraBodyPage).fBody = body;
}
