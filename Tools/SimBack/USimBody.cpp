#include "USimBody.h"

#include "USimBack.h"
#include "USimCameraBody.h"
#include "USimFields.h"
#include "USimPagesAux.h"
#include "USimPagesCapture.h"

#include <algorithm>
#include <memory>
#include <mutex>

namespace {

constexpr uint8_t kCameraBodyPage = 0x25;
// The host pushes settings in this form whatever length the back reports.
constexpr uint32_t kCameraBody2FixedLength = 140;
// Fields before this page byte hold the command mask; a shorter body page says nothing.
constexpr uint32_t kCameraBodyMaskEnd = 8;
constexpr uint32_t kEventsOffset = 80;

constexpr uint32_t kMaskReportRanges = 0x20;
constexpr uint32_t kMaskReportSettings = 0x1000;
constexpr uint32_t kMaskBodyEvents = 0x10000;

using sBody = sSimCameraBody;

using sField = sSimField<sBody>;

// Reported by every read.
constexpr sField kBodyFields[] = {
    {3, 1, &sBody::fLayoutVersion}, {8, 2, &sBody::fBodyIndex}, {10, 2, &sBody::fFamilyIndex},
    {20, 4, &sBody::fAperture},     {24, 4, &sBody::fShutter},  {28, 4, &sBody::fValue28},
    {56, 2, &sBody::fTimeout},      {58, 1, &sBody::fValue58},
    {72, 2, &sBody::fIdentification1}, {74, 2, &sBody::fIdentification2},
};

// Reported by the read after a request for the ranges or for everything.
constexpr sField kRangeFields[] = {
    {32, 4, &sBody::fSmallestAperture},       {36, 4, &sBody::fLargestAperture},
    {40, 4, &sBody::fShortestShutter},        {44, 4, &sBody::fLongestShutter},
    {48, 4, &sBody::fShortestFocalLength},    {52, 4, &sBody::fLongestFocalLength},
    {60, 4, &sBody::fCameraCapabilities},     {64, 4, &sBody::fLiveVideoCapabilities},
    {68, 4, &sBody::fFurtherCapabilities},    {76, 4, &sBody::fValue76},
    {110, 4, &sBody::fFurtherCapabilityBits},
};

// Reported after a request for everything, or while events are pending.
constexpr sField kSettingFields[] = {
    {84, 4, &sBody::fShutter},        {88, 4, &sBody::fAperture},
    {92, 2, &sBody::fExposureMode},   {94, 2, &sBody::fExposureCompensation},
    {96, 4, &sBody::fLightMeterMode}, {100, 4, &sBody::fAutofocusMode},
    {104, 2, &sBody::fBodyValue},     {106, 2, &sBody::fMirrorPosition},
    {108, 2, &sBody::fCameraStep},
};

// What a write changes, by the bit of its command mask.
constexpr struct {
    uint32_t fBit;
    sField fField;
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

// The body member of each setting the photographer changes, in event-bit order; none for the
// settings the back keeps.
constexpr uint32_t sBody::*kSettingMembers[] = {
    &sBody::fExposureMode, &sBody::fShutter, &sBody::fAperture, nullptr, nullptr, &sBody::fLightMeterMode,
    &sBody::fExposureCompensation, &sBody::fAutofocusMode, &sBody::fBodyValue, &sBody::fMirrorPosition,
    &sBody::fCameraStep,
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
        SimPutFields(fBody, kBodyFields, bytes, length);
        if (fReportRanges || fReportSettings)
            SimPutFields(fBody, kRangeFields, bytes, length);
        const bool events = fBody.fEventsEnabled && fBody.fEvents != 0;
        if (fReportSettings || events)
            SimPutFields(fBody, kSettingFields, bytes, length);
        if (events && kEventsOffset + 4 <= length) {
            SimPutLE(bytes + kEventsOffset, 4, fBody.fEvents);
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
        const uint32_t mask = SimGetLE(bytes + 4, 4);
        for (const auto& masked : kMaskedFields)
            if (mask & masked.fBit)
                SimTakeField(fBody, masked.fField, bytes, length);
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

    bool AcceptsLength(const CSimBack& back, uint32_t length) const override
    {
        return length == Length(back) || length == kCameraBody2FixedLength;
    }

    sBody fBody;
    bool fReportRanges = false;
    bool fReportSettings = false;
    mutable bool fEventsRead = false;   // events went out since the last write
};

// The back owns its pages and hands them out read-only; the body changes its own under the
// back's lock.
CSimCameraBody2Page& BodyPage(CSimBack& back)
{
    return const_cast<CSimCameraBody2Page&>(dynamic_cast<const CSimCameraBody2Page&>(*back.Page(kCameraBodyPage)));
}

}   // namespace

void CSimBody::Register()
{
    fBack.RegisterPage(std::make_unique<CSimCameraBody2Page>());
}

sSimCameraBody CSimBody::Settings() const
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    return BodyPage(fBack).fBody;
}

void CSimBody::SetSettings(const sSimCameraBody& body)
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    BodyPage(fBack).fBody = body;
}

void CSimBody::ChangeOnBody(eSimBodySetting setting, uint32_t value)
{
    const size_t index = size_t(setting);
    if (index >= std::size(kSettingMembers))
        return;
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    sBody& body = BodyPage(fBack).fBody;
    if (kSettingMembers[index])
        body.*kSettingMembers[index] = value;
    body.fEvents |= 1u << index;
}

void CSimBody::SetVersion(uint32_t version, uint16_t houseCode)
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    sSimRelay& relay = SimAux(fBack).fRelay;
    relay.fBodyValue = version;
    relay.fHouseCode = houseCode;
}

void CSimBody::StopAnswering()
{
    sSimFault silent;
    silent.fPage = kCameraBodyPage;
    silent.fKind = eSimFaultKind::kCheckCondition;
    silent.fSenseKey = kSimSenseNotReady;
    silent.fAsc = kSimAscNotReady;
    silent.fCount = -1;
    fBack.Faults().Add(silent);
}

sSimCameraBody SimCameraBody(CSimBack& back)
{
    return back.Body().Settings();
}

void SetSimCameraBody(CSimBack& back, const sSimCameraBody& body)
{
    back.Body().SetSettings(body);
}
