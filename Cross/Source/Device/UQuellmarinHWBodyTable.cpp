/*
 * Keeps track of which camera body the back sits on, searches the records of the table read from
 * the back, and passes changed settings on to the body. LoadBodyTable fills the table that the
 * record searches and CheckBodyType rely on; until it succeeds, no record is found. The setting
 * writers store the wanted value first and then call SynchronizeWithCamera with an item number;
 * aperture and shutter go on to ReadBodySettings when that call returns false. fStateMutex guards
 * the table and fBody, and it has to be recursive because methods holding it call others that lock
 * it again.
 */
#include "UQuellmarinHW.h"

#include "UCameraUtility.h"
#include "UDebugManager.h"
#include "UModePagesBody.h"
#include "UMutex.h"
#include "USensorTables.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

// The camera-body table the back supplies, the identification of the body on which the back
// sits, and the writes of body settings. The table holds the family records first and the body
// records after them, each record 88 bytes: a 16-bit value, the make text, the model text,
// further bytes and a flag word at byte 84. Older backs deliver 72-byte records, which are widened
// here by 16 zero bytes after the model text.

namespace {

constexpr int32_t kNoBody = CCameraBodyStatus::kNoBody;
constexpr int32_t kBlackBoxBody = CCameraBodyStatus::kBlackBoxBody;
constexpr int32_t kWritableBody = 143;
constexpr int32_t kPinholeBody = 126;
constexpr const char* kBlackBoxKeyword = "ISDPIQVDQCCCUUBVBF";
constexpr uint32_t kFeatureBodySettings = 8192;
constexpr uint32_t kFeatureBodyExtras = 0x4000;
constexpr uint32_t kFeatureBodyStep = 0x8000;
constexpr uint32_t kFeatureFocusMask = 0x10000;
constexpr uint8_t kBodyTableSelector = 82;
constexpr uint32_t kTablePiece = 1024;
constexpr uint32_t kShortRecordSize = 72;
constexpr uint32_t kShortRecordLastRevision = 133;
constexpr uint32_t kWidenAt = 66;                  // the end of the model text
constexpr uint32_t kWidenBy = 16;
constexpr int32_t kFamilyLimit = 100;
constexpr int32_t kBodyLimit = 500;
constexpr int32_t kMakeOffset = 2;
constexpr int32_t kModelOffset = 34;
constexpr int32_t kTextLength = 32;
constexpr int32_t kFlagOffset = 84;
constexpr uint32_t kUnselectable = 0x4;
constexpr uint32_t kAperture13Steps = 1u << 23;    // the aperture moves in thirds of a stop
constexpr uint32_t kShortestExposureMs = 125;

// Rationals packed as numerator << 16 | denominator.
constexpr uint32_t Rational(uint32_t numerator, uint32_t denominator)
{
    // Both parts must fit in 16 bits, as a larger denominator would run into the numerator. 1/250
    // packs to 0x000100FA.
    return numerator << 16 | denominator;
}
// These two carry a zero denominator and so have no numeric value; code that divides has to sort
// them out first.
constexpr uint32_t kShutterBulb = Rational(1, 0);
constexpr uint32_t kShutterTime = Rational(3, 0);

uint32_t Denominator(uint32_t rational)
{
    return rational & 0xFFFF;
}

uint32_t Numerator(uint32_t rational)
{
    return rational >> 16;
}

// The make and model texts of a record, always terminated inside the copies.
struct sRecordTexts {
    // The copies are one byte longer than the fields and start zeroed, so a text that fills all 32
    // bytes still ends.
    char fMake[kTextLength + 1] = {};
    char fModel[kTextLength + 1] = {};
};

sRecordTexts RecordTexts(const uint8_t* record)
{
    sRecordTexts texts;
    std::memcpy(texts.fMake, record + kMakeOffset, kTextLength);
    std::memcpy(texts.fModel, record + kModelOffset, kTextLength);
    return texts;
}

uint32_t RecordFlags(const uint8_t* record)
{
    const uint8_t* p = record + kFlagOffset;
    // Put together from single bytes, lowest first, so that neither the host's byte order nor the
    // record's alignment matters.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Whether a body of the system qualifies for the body settings by its house code and version.
bool BodyQualifies(uint32_t houseCode, uint32_t version)
{
    if (houseCode == 144)
        return version > 0xFFFF;
    if (houseCode < 100 || houseCode > 146)
        return false;
    // Two separate ranges pass: 0x80000, for example, is above the first and below the second and
    // is refused.
    return (version >= 0x10100 && version <= 0x6FFFF) || version > 0x902FF;
}

// A range end the body left open gets the usual value.
uint32_t RangeEnd(uint32_t value, uint32_t fallback)
{
    // One zero half is enough to count as open, so callers get a value that can be divided either
    // way round.
    return Numerator(value) == 0 || Denominator(value) == 0 ? fallback : value;
}

} // namespace

// ---- Feature levels ----

bool CQuellmarinHW::BodySupportsFeature(int32_t level)
{
    // Levels 0 and 1 need no more than a qualifying body, 2 adds the extras feature, and 3 further
    // adds the step feature and a version above 0x20000. Other levels are refused.
    if (!SupportsFeature(kFeatureBodySettings) || fBodyStatus.fBodyType != kWritableBody)
        return false;
    uint32_t version = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(fStateMutex);
        version = fBody.fBv & 0x7FFFFF;
        if (!BodyQualifies(fBody.fHouseCode, version)) {
            // The question has a side effect: a body that does not qualify also loses its record
            // of changed settings.
            fBodySettingsChanged = 0;
            return false;
        }
    }
    switch (level) {
    case 0:
    case 1: return true;
    case 2: return SupportsFeature(kFeatureBodyExtras);
    case 3: return SupportsFeature(kFeatureBodyExtras) && version > 0x20000 && SupportsFeature(kFeatureBodyStep);
    default: return false;
    }
}

// ---- Lens capabilities ----

bool CQuellmarinHW::ReadLensCapabilities(CModePageCameraBody2& page)
{
    // The page is written with this mask and then read back into the same object. A failed write
    // skips the read, and after either failure fBody keeps its earlier values.
    page.SetCommandMask(CModePageCameraBody2::kMaskReportRanges);
    const bool read = WriteModePage(page, kModePageCameraBody) == 0 && ReadModePage(page, kModePageCameraBody) == 0;
    sBackBodySettings body;
    {
        std::lock_guard<std::recursive_mutex> guard(fStateMutex);
        if (read) {
            fBody.fCCap = page.GetCameraCapabilities();
            fBody.fLvCap = page.GetLiveVideoCapabilities();
            fBody.fMCap = page.GetFurtherCapabilities();
            fBody.fFocusModeMask = SupportsFeature(kFeatureFocusMask) ? page.GetFurtherCapabilityBits() : 0;
            // Index 0 takes the smallest aperture and index 1 the largest. AdjustCameraAperture
            // depends on this order when it reports which end was reached.
            fBody.fApertureRange[0] = RangeEnd(page.GetSmallestAperture(), Rational(8, 1));
            fBody.fApertureRange[1] = RangeEnd(page.GetLargestAperture(), Rational(8, 1));
            fBody.fShutterRange[0] = RangeEnd(page.GetShortestShutter(), Rational(1, 250));
            fBody.fShutterRange[1] = RangeEnd(page.GetLongestShutter(), Rational(32, 1));
            fBody.fFocalRange[0] = page.GetShortestFocalLength();
            fBody.fFocalRange[1] = page.GetLongestFocalLength();
        }
        // A copy taken under the lock lets the logging below run without holding it.
        body = fBody;
    }
    if (IsDebugKeySet("SynchCamera")) {
        const auto n = [](uint32_t r) { return int32_t(Numerator(r)); };
        const auto d = [](uint32_t r) { return int32_t(Denominator(r)); };
        gDebugManager->Log("ReadLensCapabilities() cCap=0x%x lvCap=0x%x mCap=0x%x A[%d/%d .. %d/%d] S[%d/%d .. %d/%d]"
                           " F[%d/%d .. %d/%d]",
                           body.fCCap, body.fLvCap, body.fMCap, n(body.fApertureRange[0]), d(body.fApertureRange[0]),
                           n(body.fApertureRange[1]), d(body.fApertureRange[1]), n(body.fShutterRange[0]),
                           d(body.fShutterRange[0]), n(body.fShutterRange[1]), d(body.fShutterRange[1]),
                           n(body.fFocalRange[0]), d(body.fFocalRange[0]), n(body.fFocalRange[1]),
                           d(body.fFocalRange[1]));
    }
    return true;
}

// ---- Aperture and shutter ----

int32_t CQuellmarinHW::WriteCameraApertureRational(uint32_t rational, bool send)
{
    if (Denominator(rational) == 0)
        return -4;
    if (fLiveVideoRunning && IsDebugKeySet("livevideotimer"))
        gDebugManager->Log("CQuellmarinHW::WriteCameraApertureRational(%d/%d %c) Time=%.3f", int32_t(Numerator(rational)),
                           int32_t(Denominator(rational)), send ? 'T' : 'F', Now() / 1000.0);
    if (fBodyStatus.fBodyType == kBlackBoxBody)
        return 0;
    {
        std::lock_guard<std::recursive_mutex> guard(fStateMutex);
        // The median of the request and the two range ends keeps the request inside the range,
        // whichever end is numerically larger. With ends 22/1 and 4/1, a request of 32/1 becomes
        // 22/1.
        fBody.fAperture = MedianRational(fBody.fApertureRange[0], rational, fBody.fApertureRange[1]);
    }
    if (!send)
        return 0;
    int32_t status = 0;
    // A true result means that status holds the outcome. Otherwise the settings are read from the
    // body and that read decides the result.
    if (SynchronizeWithCamera(&status, 0))
        return status;
    return ReadBodySettings(true, false);
}

int32_t CQuellmarinHW::WriteCameraShutterRational(uint32_t rational)
{
    // Bulb and time pass in spite of their zero denominator; any other value without a denominator
    // is refused.
    if (Denominator(rational) == 0 && rational != kShutterBulb && rational != kShutterTime)
        return -4;
    if (fBodyStatus.fBodyType == kBlackBoxBody)
        return -1;
    {
        std::lock_guard<std::recursive_mutex> guard(fStateMutex);
        fBody.fShutter = rational;
    }
    int32_t status = 0;
    if (!SynchronizeWithCamera(&status, 1))
        status = ReadBodySettings(true, false);
    // Bulb and time give no duration, so for them the back's exposure time stays as it was.
    if (Denominator(rational) != 0) {
        // Rounded to whole milliseconds and then raised to at least 125: 1/30 gives 33 and is set
        // as 125, while 2/1 gives 2000.
        const double ms = std::floor(1000.0 * Numerator(rational) / Denominator(rational) + 0.5);
        SetBackExposure(std::max(kShortestExposureMs, uint32_t(std::min(ms, 4294967295.0))));
    }
    return status;
}

uint32_t CQuellmarinHW::AdjustCameraAperture(int32_t* limit, double factor)
{
    // Cleared at once, so that the early returns below also leave a defined value.
    if (limit)
        *limit = 0;
    if (IsDebugKeySet("SynchCamera"))
        gDebugManager->Log("AdjustCameraAperture(%.2f)", factor);
    // Written as a negated comparison so that a NaN factor is turned away too. In these cases the
    // result is 0, not the current aperture.
    if (factor == 1.0 || fBodyStatus.fBodyType == kBlackBoxBody || !(factor > 0.0))
        return 0;
    uint32_t current = 0;
    uint32_t cCap = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(fStateMutex);
        current = fBody.fAperture;
        cCap = fBody.fCCap;
    }
    // An aperture the body has not reported cannot be scaled.
    if (Denominator(current) == 0)
        return 0;
    // A factor strictly between 0.5 and 2 gives just its direction and is replaced by a fixed one;
    // factors from 2 upwards or 0.5 downwards are used as given. At 8/1 without the thirds flag,
    // 1.1 becomes 1.41 and 11.28 results, sent as 113/10.
    if (factor > 1.0 && factor < 2.0)
        factor = (cCap & kAperture13Steps) ? 1.26 : 1.41;
    else if (factor > 0.5 && factor < 1.0)
        factor = (cCap & kAperture13Steps) ? 0.79 : 0.71;
    const double fNumber = double(Numerator(current)) / double(Denominator(current)) * factor;
    // The lower bound keeps the numerator from becoming zero, the upper one keeps it within the 16
    // bits of a packed rational.
    const double tenths = std::clamp(std::floor(fNumber * 10.0 + 0.5), 1.0, 65535.0);
    WriteCameraApertureRational(Rational(uint32_t(tenths), 10), true);
    // Looked at after the write, because the write limits the request to the range and the stored
    // value can differ from what was asked.
    std::lock_guard<std::recursive_mutex> guard(fStateMutex);
    if (limit) {
        if (fBody.fAperture == fBody.fApertureRange[1])
            *limit = 1;
        else if (fBody.fAperture == fBody.fApertureRange[0])
            *limit = -1;
    }
    return fBody.fAperture;
}

// ---- Single body settings ----

int32_t CQuellmarinHW::WriteBodySetting(int32_t item)
{
    if (fBodyStatus.fBodyType == kBlackBoxBody)
        return -4;
    int32_t status = 0;
    // When SynchronizeWithCamera returns false there is no status to pass on, and -2 stands for
    // that.
    return SynchronizeWithCamera(&status, item) ? status : -2;
}

// This and the five setters below follow one pattern. The value goes into fBodyStatus first,
// because WriteBodySetting passes an item number and no value. Bodies other than the writable one
// skip the storing but still go through WriteBodySetting, which answers -4 for the black box.
int32_t CQuellmarinHW::WriteExposureMode(int32_t mode)
{
    if (fBodyStatus.fBodyType == kWritableBody)
        fBodyStatus.SetExposureMode(mode);
    return WriteBodySetting(2);
}

int32_t CQuellmarinHW::WriteCameraStep(int32_t step)
{
    if (fBodyStatus.fBodyType == kWritableBody)
        fBodyStatus.SetStep(step);
    return WriteBodySetting(10);
}

int32_t CQuellmarinHW::WriteMirrorPosition(int32_t position)
{
    if (fBodyStatus.fBodyType == kWritableBody)
        fBodyStatus.SetMirroPosition(position);
    return WriteBodySetting(11);
}

int32_t CQuellmarinHW::WriteLightmeterMode(int32_t mode)
{
    if (fBodyStatus.fBodyType == kWritableBody)
        fBodyStatus.SetLightmeterMode(mode);
    return WriteBodySetting(5);
}

int32_t CQuellmarinHW::WriteFocusMode(int32_t mode)
{
    if (fBodyStatus.fBodyType == kWritableBody)
        fBodyStatus.SetFocusMode(mode);
    return WriteBodySetting(7);
}

int32_t CQuellmarinHW::WriteEvAdjust(double adjust)
{
    if (fBodyStatus.fBodyType == kWritableBody)
        fBodyStatus.SetEvAdjust(adjust);
    return WriteBodySetting(6);
}

// ---- Body type ----

void CQuellmarinHW::SetBodyTypeCode(int32_t code)
{
    // The keyword is looked up for the pinhole code alone, and before the lock is taken, so other
    // threads are not held up by it.
    if (code == kPinholeBody && ReadServiceKeyword(kBlackBoxKeyword))
        code = kBlackBoxBody;
    // Taken before SetType, so that the test below can tell a fresh change to the black box from
    // setting it again.
    const int32_t previous = fBodyStatus.fBodyType;
    fBodyStatus.SetType(code);
    std::lock_guard<std::recursive_mutex> guard(fStateMutex);
    fBody.fHouseCode = uint32_t(code);
    // While this is 0, SetBackExposure and SetCaptureTiming write no capture page.
    fBodyPresent = 0;
    if (code != kBlackBoxBody) {
        // The capability bits belong to the body before, so they go until ReadLensCapabilities
        // fetches new ones. Entering the black box keeps them and resets the further values and
        // the step offset instead.
        fBody.fCCap = 0;
    } else if (previous != kBlackBoxBody) {
        fBody.fFurther[0] = 0;
        fBody.fFurther[1] = 0;
        fStepOffset = 0;
    }
}

bool CQuellmarinHW::IsSelectableBody(int32_t code)
{
    std::lock_guard<std::recursive_mutex> guard(fStateMutex);
    if (!fBodyTable || code == kNoBody)
        return false;
    for (int32_t i = 0; i < fBodyRecordCount; ++i) {
        const uint8_t* record = BodyRecord(i);
        // A flagged record is passed over but the search goes on, so one unflagged record is
        // enough to make a code selectable.
        if ((RecordFlags(record) & kUnselectable) == 0 && BodyRecordMatches(record, code, 0))
            return true;
    }
    return false;
}

// bodyType goes in and out: with allowFamily set, a code that is not selectable may be replaced by
// the first selectable one from its system's list. On false it is unchanged.
bool CQuellmarinHW::CheckBodyType(int32_t* bodyType, bool allowFamily)
{
    if (!bodyType || !fIdentified || !fDeviceInfo.fValid)
        return false;
    if (*bodyType == kBlackBoxBody)
        return true;
    if (IsSelectableBody(*bodyType))
        return true;
    // Negative codes are turned away before the cast, which would make them huge unsigned values.
    if (!allowFamily || *bodyType < 0 || !IsCameraSystemBody(uint32_t(*bodyType)))
        return false;
    sCameraBodyList list;
    FillCameraSystemBodyList(list);
    bool found = false;
    // The loop ends through its condition rather than a return, so that the list is freed on both
    // outcomes.
    for (int32_t i = 0; i < list.fCount && !found; ++i) {
        if (IsSelectableBody(int32_t(list.fCodes[i]))) {
            *bodyType = int32_t(list.fCodes[i]);
            found = true;
        }
    }
    FreeCameraBodyList(list);
    return found;
}

int32_t CQuellmarinHW::WriteCameraBodyType(int32_t bodyType, bool skipRead)
{
    if (!fIdentified || !fDeviceInfo.fValid)
        return -1;
    // The black box may be set again at any time; another code has to differ from the current type
    // and pass CheckBodyType, which may change bodyType before it is stored below.
    if (bodyType != kBlackBoxBody &&
        (bodyType == fBodyStatus.fBodyType || !CheckBodyType(&bodyType, true)))
        return -1;
    SetBodyTypeCode(bodyType);
    if (skipRead)
        return 0;
    return ReadBodySettings(true, false);
}

// ---- The camera-body table ----

int32_t CQuellmarinHW::LoadBodyTable(int32_t familyCount, int32_t bodyCount)
{
    {
        // The old table goes before anything is checked or read, so a failed load leaves no table
        // instead of an outdated one. The lock is not held during the transfer; lookups made
        // meanwhile find nothing.
        std::lock_guard<std::recursive_mutex> guard(fStateMutex);
        fBodyTable.reset();
        fBodyRecords = nullptr;
        fFamilyRecordCount = 0;
        fBodyRecordCount = 0;
    }
    // These limits keep the sizes below small: at most 99 + 499 = 598 records, or 52624 bytes at
    // 88 each.
    if (familyCount < 0 || bodyCount < 0 || familyCount >= kFamilyLimit || bodyCount >= kBodyLimit)
        return -4;
    const uint32_t records = uint32_t(familyCount + bodyCount);
    const bool shortRecords = fDeviceType != 4 && GetFirmwareRevision() <= kShortRecordLastRevision;
    const uint32_t recordSize = shortRecords ? kShortRecordSize : uint32_t(kBodyRecordSize);
    // Three families and 20 bodies in short records make 23 * 72 = 1656 bytes, rounded up to 2048
    // and read in two pieces. The bytes after the last record are ignored.
    const uint32_t total = RoundUp(records * recordSize, 512);
    std::vector<uint8_t> wire(total);
    for (uint32_t done = 0; done < total;) {
        const uint32_t piece = std::min(kTablePiece, total - done);
        // Each read after a forced status poll, as every data read: the back is known idle. Both
        // under the device's mutex, so that no other thread's command comes between.
        int32_t status = 0;
        {
            CMutexProtector hold(GetHWMutex());
            PollDeviceStatusNow();
            status = ReadVendorData(kBodyTableSelector, 0, piece, wire.data() + done, false);
        }
        if (status != 0)
            return status;
        done += piece;
    }
    // Without records the pointer is still not null, and ReadBodyPageAndTable takes that as
    // loaded, so an empty table is not requested again.
    auto table = std::make_unique<uint8_t[]>(std::max<size_t>(size_t(records) * kBodyRecordSize, 1));
    for (uint32_t i = 0; i < records; ++i) {
        const uint8_t* from = wire.data() + size_t(i) * recordSize;
        uint8_t* to = table.get() + size_t(i) * kBodyRecordSize;
        if (shortRecords) {
            // Bytes 0 to 65 keep their place and the last 6 move from 66 to 82. The flag word at
            // byte 68 of a short record thus arrives at 84, where RecordFlags looks.
            std::memcpy(to, from, kWidenAt);
            std::memset(to + kWidenAt, 0, kWidenBy);
            std::memcpy(to + kWidenAt + kWidenBy, from + kWidenAt, kShortRecordSize - kWidenAt);
        } else {
            std::memcpy(to, from, kBodyRecordSize);
        }
    }
    std::lock_guard<std::recursive_mutex> guard(fStateMutex);
    // Pointers and counts change under one lock, so no lookup sees a mixture. fBodyRecords points
    // into fBodyTable and owns nothing; with three families it starts at byte 264.
    fBodyTable = std::move(table);
    fBodyRecords = fBodyTable.get() + size_t(familyCount) * kBodyRecordSize;
    fFamilyRecordCount = familyCount;
    fBodyRecordCount = bodyCount;
    return 0;
}

const uint8_t* CQuellmarinHW::BodyRecord(int32_t index) const
{
    // The pointer leads into the table and lasts until LoadBodyTable drops it, so callers hold
    // fStateMutex while they use it. An index of -1 from FindBodyRecord ends here as null.
    if (!fBodyTable || index < 0 || index >= fBodyRecordCount)
        return nullptr;
    return fBodyRecords + size_t(index) * kBodyRecordSize;
}

const uint8_t* CQuellmarinHW::FamilyRecord(int32_t index) const
{
    if (!fBodyTable || index < 0 || index >= fFamilyRecordCount)
        return nullptr;
    return fBodyTable.get() + size_t(index) * kBodyRecordSize;
}

int32_t CQuellmarinHW::FindBodyRecord(int32_t code)
{
    std::lock_guard<std::recursive_mutex> guard(fStateMutex);
    if (!fBodyTable || code == kNoBody)
        return -1;
    // Searched from the end, so the last of several matching records wins. Flagged records count
    // here, unlike in IsSelectableBody.
    for (int32_t i = fBodyRecordCount - 1; i >= 0; --i)
        if (BodyRecordMatches(BodyRecord(i), code, 0))
            return i;
    return -1;
}

int32_t CQuellmarinHW::FindBodyVariant(int32_t familyIndex)
{
    std::lock_guard<std::recursive_mutex> guard(fStateMutex);
    const uint8_t* record = FamilyRecord(familyIndex);
    if (!record)
        return 0;
    const sRecordTexts texts = RecordTexts(record);
    // The highest matching variant wins; 0 means no match or no such family record.
    for (int32_t variant = 11; variant >= 1; --variant)
        if (CameraFamilyMatches(variant, texts.fMake, texts.fModel))
            return variant;
    return 0;
}

int32_t CQuellmarinHW::FindBodyTypeCode(int32_t bodyIndex)
{
    std::lock_guard<std::recursive_mutex> guard(fStateMutex);
    const uint8_t* record = BodyRecord(bodyIndex);
    if (!record)
        return kNoBody;
    const sRecordTexts texts = RecordTexts(record);
    // The black box is tried before the numbered codes, and those run downwards, so a text that
    // fits several codes gets the highest.
    if (CameraBodyMatches(kBlackBoxBody, texts.fMake, texts.fModel))
        return kBlackBoxBody;
    for (int32_t code = 147; code >= 100; --code)
        if (CameraBodyMatches(uint32_t(code), texts.fMake, texts.fModel))
            return code;
    return kNoBody;
}

// ---- Operations nothing calls ----

bool CQuellmarinHW::BodyRecordMatches(const uint8_t* record, int32_t code, int32_t family)
{
    if (!record)
        return false;
    const sRecordTexts texts = RecordTexts(record);
    // A given code decides alone; the family is looked at when code is kNoBody, and family 0
    // matches nothing.
    if (code != kNoBody)
        return code >= 0 && CameraBodyMatches(uint32_t(code), texts.fMake, texts.fModel);
    return family != 0 && CameraFamilyMatches(family, texts.fMake, texts.fModel);
}

bool CQuellmarinHW::CopyBodyRecord(uint32_t* values, int32_t code)
{
    std::lock_guard<std::recursive_mutex> guard(fStateMutex);
    // The lock spans search and copy so that the record cannot be freed in between. The caller
    // provides room for 22 words, of which the last, index 21, is the flag word.
    const uint8_t* record = BodyRecord(FindBodyRecord(code));
    if (!record || !values)
        return false;
    for (int32_t i = 0; i < kBodyRecordSize / 4; ++i) {
        const uint8_t* p = record + 4 * i;
        values[i] = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    }
    return true;
}

int32_t CQuellmarinHW::ReadBodyPageAndTable(CModePageCameraBody2& page)
{
    if (const int32_t status = ReadModePage(page, kModePageCameraBody); status != 0)
        return status;
    bool loaded = false;
    {
        // The page is read on each call, the table just until a load succeeds. After a failure
        // fBodyTable is still null and the next call tries again.
        std::lock_guard<std::recursive_mutex> guard(fStateMutex);
        loaded = fBodyTable != nullptr;
    }
    if (loaded)
        return 0;
    // A table the back could not deliver is reported rather than passed over.
    return LoadBodyTable(page.GetBodyIdentification1(), page.GetBodyIdentification2());
}
