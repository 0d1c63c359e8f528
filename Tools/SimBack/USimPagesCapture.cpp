#include "USimPagesCapture.h"

#include "USimBack.h"
#include "USimCameraBody.h"
#include "USimFields.h"
#include "USimSlots.h"

#include <algorithm>
#include <memory>
#include <mutex>

namespace {

constexpr uint8_t kCapturePage = 0x23;
// The host's fixed-length forms of the pages, which it writes whatever length the back reports.
constexpr uint32_t kCapture2FixedLength = 51;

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

// ---- page 0x23 ----

using sSettings = sSimCaptureSettings;
using sReport = sSimCaptureReport;

// The fields the host writes.
constexpr sSimField<sSettings> kSettingsFields[] = {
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
constexpr sSimField<sReport> kReportFields[] = {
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
        SimPutFields(fSettings, kSettingsFields, bytes, length);
        sReport report = fReport;
        if (fReportHook)
            fReportHook(SimClockNow(), report);
        SimPutFields(report, kReportFields, bytes, length);
    }

    // The host writes the page it read, or its 51-byte form; each setting is taken as far as
    // the written page reaches.
    bool Select(CSimBack& back, const uint8_t* bytes, uint32_t length) override
    {
        if (SimHasFirstLayouts(back.Config()))   // USimCameraBody: the first layout
            return SimTakeFirstBodyPage(back, bytes, std::min(length, Length(back)));
        length = std::min(length, Length(back));   // a field the back does not have stays as it is
        for (const auto& field : kSettingsFields)
            SimTakeField(fSettings, field, bytes, length);
        ++fSettings.fWrites;
        if (fWriteHook)
            fWriteHook(fSettings);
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
    SimCaptureWriteHook fWriteHook;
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

void SetSimCaptureReportHook(CSimBack& back, SimCaptureReportHook hook)
{
    std::lock_guard<std::recursive_mutex> lock(back.Mutex());
    Registered<CSimCapture2Page>(back, kCapturePage).fReportHook = std::move(hook);
}

void SetSimCaptureWriteHook(CSimBack& back, SimCaptureWriteHook hook)
{
    std::lock_guard<std::recursive_mutex> lock(back.Mutex());
    Registered<CSimCapture2Page>(back, kCapturePage).fWriteHook = std::move(hook);
}
