#include "UQuellmarinHW.h"

#include "UCameraUtility.h"
#include "UDebugManager.h"

#include <cstdint>
#include <cstring>

// The camera-body table the back supplies, the identification of the body on which the back
// sits, and the writes of single body settings. The table holds the family records first and the
// body records after them, each record 88 bytes: a 16-bit value, the make text, the model text,
// further bytes and a flag word at byte 84.

namespace {

constexpr int32_t kNoBody = CCameraBodyStatus::kNoBody;
constexpr int32_t kBlackBoxBody = CCameraBodyStatus::kBlackBoxBody;
constexpr int32_t kWritableBody = 143;
constexpr uint32_t kFeatureBodySettings = 8192;
constexpr uint32_t kFeatureBodyExtras = 0x4000;
constexpr uint32_t kFeatureBodyStep = 0x8000;
constexpr int32_t kMakeOffset = 2;
constexpr int32_t kModelOffset = 34;
constexpr int32_t kTextLength = 32;

// The make and model texts of a record, always terminated inside the copies.
struct sRecordTexts {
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

// Whether a body of the system qualifies for the body settings by its house code and version.
bool BodyQualifies(uint32_t houseCode, uint32_t version)
{
    if (houseCode == 144)
        return version > 0xFFFF;
    if (houseCode < 100 || houseCode > 146)
        return false;
    return (version >= 0x10100 && version <= 0x6FFFF) || version > 0x902FF;
}

} // namespace

bool CQuellmarinHW::BodySupportsFeature(int32_t level)
{
    if (!SupportsFeature(kFeatureBodySettings) || fBodyStatus.fBodyType != kWritableBody)
        return false;
    uint32_t version = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(fStateMutex);
        version = fBody.fBv & 0x7FFFFF;
        if (!BodyQualifies(fBody.fHouseCode, version)) {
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

const uint8_t* CQuellmarinHW::BodyRecord(int32_t index) const
{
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

int32_t CQuellmarinHW::FindBodyTypeCode(int32_t bodyIndex)
{
    std::lock_guard<std::recursive_mutex> guard(fStateMutex);
    const uint8_t* record = BodyRecord(bodyIndex);
    if (!record)
        return kNoBody;
    const sRecordTexts texts = RecordTexts(record);
    if (CameraBodyMatches(kBlackBoxBody, texts.fMake, texts.fModel))
        return kBlackBoxBody;
    for (int32_t code = 147; code >= 100; --code)
        if (CameraBodyMatches(uint32_t(code), texts.fMake, texts.fModel))
            return code;
    return kNoBody;
}
