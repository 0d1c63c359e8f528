/*
 * Starts captures on the back, follows them until the picture can be read, and changes single
 * fields of the capture page. TakePicture either addresses the first slot entry, for type 5, or
 * writes a page and then sends the release; on success it leaves the start and expected ready
 * times in fCaptureRecord. PictureReady measures progress against those times and afterwards
 * fetches the picture's dimensions and size. The page setters fill a page through
 * PrepareCapturePage, change it and write it, and they write nothing if the filling fails.
 */
#include "UQuellmarinHW.h"

#include "UCamera.h"
#include "UDebugManager.h"
#include "UModePagesAux.h"
#include "UModePagesCapture.h"
#include "USensorTables.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

// Picture taking on the first-generation back: a capture is set up in the Capture2 page and
// started with the release command 0xE1; pictures taken on the camera side are taken over from
// the image slot table. The small setters below each change one field of the same page.

namespace {

constexpr int32_t kBlackBoxBody = CCameraBodyStatus::kBlackBoxBody;
constexpr int32_t kNoBody = CCameraBodyStatus::kNoBody;
constexpr uint32_t kShortestExposureMs = 125;
constexpr uint32_t kFeatureLongCapturePage = 256;
constexpr uint32_t kFeatureStorageTarget = 0x80000;
constexpr uint32_t kFeatureCaptureOption = 0x100000;
constexpr uint32_t kFeatureCaptureFileType = 0x200000;
constexpr uint32_t kFeaturePartialRead = 0x400000;
constexpr uint32_t kClearedCaptureFlag = 0x800;
constexpr int32_t kFileValueMax = 32767;
constexpr uint32_t kShortestCapturePageForBuffer = 77;

uint16_t RoundedIso(double iso)
{
    // Halves round up, and the clamp comes before the cast so that the value fits 16 bits: 99.5
    // gives 100, 70000 gives 65535.
    const double rounded = std::floor(iso + 0.5);
    return uint16_t(std::clamp(rounded, 0.0, 65535.0));
}

} // namespace

int32_t CQuellmarinHW::TakePicture(int32_t type, int32_t hostValue, int32_t shotParameter, int32_t shotCount,
                                   int32_t interval, bool skipWait)
{
    // Kept because types 3, 7 and 8 are treated as 2 from here on, while type 3 still affects the
    // release command.
    const int32_t typeGiven = type;
    if (type == 3 || type == 7 || type == 8)
        type = 2;
    const uint32_t exposure = std::max(fCaptureRecord.fBackExposure, kShortestExposureMs);
    int32_t result = 0;

    if (type == 5) {
        sImageSlotEntry first;
        bool have = false;
        {
            // The entry is copied under the lock, so the slot command can be sent without holding
            // it.
            std::lock_guard<std::recursive_mutex> guard(fStateMutex);
            have = fSlots.fCount > 0;
            if (have)
                first = fSlots.fEntries[0];
        }
        if (IsDebugKeySet("capturetiming"))
            gDebugManager->Log("TakePicture() remote Time=%.3f, slot: %d", Now() / 1000.0, have ? first.fSlot : 0);
        if (!have) {
            std::lock_guard<std::recursive_mutex> guard(fStateMutex);
            fSingleFrameLiveVideo = 0;
            return -2;
        }
        result = SendSlotCommand(true, first.fSlot);
        uint32_t size = first.fTotalSize;
        // With partial reading, a slot that is not finished counts as holding no data yet.
        if (SupportsFeature(kFeaturePartialRead) && fPartialRead)
            size = first.fFinished ? first.fCurrentSize : 0;
        fCaptureRecord.fDataLength = size;
    } else {
        if (IsDebugKeySet("SynchCamera"))
            gDebugManager->Log("TakePicture");
        if (IsDebugKeySet("capturetiming"))
            gDebugManager->Log("TakePicture() host Time=%.3f", Now() / 1000.0);
        CModePageCapture2 page(SupportsFeature(kFeatureLongCapturePage));
        if (!PrepareCapturePage(page)) {
            result = -1;
        } else {
            // The black box gets the exposure as stored; other bodies get at least 125 ms.
            page.SetExposureTime(GetCameraBodyType() == kBlackBoxBody ? fCaptureRecord.fBackExposure : exposure);
            int32_t shotInterval = 0;
            if (shotCount >= 2 && interval >= 0) {
                // The wait between shots matters when there are fewer slots than shots. With 16
                // shots, 6 slots and an interval of 2000, it is 11 * 2000 / 16 = 1375. The product
                // is formed in 64 bits, and the result is raised to the minimum interval even when
                // the slots suffice.
                const int32_t slots = GetImageSlotCount();
                if (slots < shotCount)
                    shotInterval = int32_t(int64_t(shotCount + 1 - slots) * interval / shotCount);
                shotInterval = int32_t(std::min<int64_t>(std::max<int64_t>(shotInterval, fCaptureRecord.fMinimumInterval), INT32_MAX));
            }
            page.SetShotInterval(uint16_t(std::clamp(shotInterval, 0, 0xFFFF)));
            page.SetHostValue(type == 0 ? uint16_t(hostValue) : 0);
            // Set for single shots and for a negative interval. A later type 5 capture reads it to
            // decide which size to report.
            fPartialRead = interval < 0 || shotCount < 4 ? 1 : 0;
            // For 16, 6 and 4 shots the count and the sign of the interval choose the kind; for
            // other counts the type alone does, 2 for type 0 and 1 for the rest.
            uint8_t kind = type == 0 ? 2 : 1;
            if (shotCount == 16)
                kind = interval < 0 ? 4 : 7;
            else if (shotCount == 6)
                kind = interval < 0 ? 8 : 9;
            else if (shotCount == 4)
                kind = interval < 0 ? 3 : 6;
            page.SetShotKind(kind);
            page.SetShotParameter(shotCount > 1 ? uint8_t(shotParameter) : 0);
            if (type != 0) {
                // Types not named here use mode 1. Types 2 and 4, and those treated as 2, leave
                // the page's ISO alone.
                uint16_t mode = 1;
                if (type == 2)
                    mode = 0;
                else if (type == 4)
                    mode = 0x8001;
                else if (type == 6)
                    mode = 2;
                page.SetCaptureMode(mode);
                if (type != 2 && type != 4 && fCamera)
                    page.SetIso(RoundedIso(fCamera->GetISO()));
            }
            page.SetCaptureFlags(page.GetCaptureFlags() & ~kClearedCaptureFlag);
            result = WriteModePage(page, kModePageCapture);
            // The release goes out after the page was accepted. A page failure keeps its own
            // status, a failed release becomes -2.
            if (result == 0 && SendSlotCommand(skipWait || typeGiven == 3, -1) != 0)
                result = -2;
        }
        SetProgress(nullptr, 0);
    }

    {
        std::lock_guard<std::recursive_mutex> guard(fStateMutex);
        fSingleFrameLiveVideo = 0;
    }
    // A slot command's 1 counts as started, like 0; other results leave the times of the previous
    // capture in place.
    if (result == 0 || result == 1) {
        const uint32_t now = Now();
        fCaptureRecord.fLastCaptureStart = now;
        // Newer firmware and device type 4 get a flat second. Otherwise a release delay of 200 and
        // an exposure of 500 put the ready time 700 ticks ahead.
        if (GetFirmwareRevision() >= 110 || GetDeviceType() == 4)
            fCaptureRecord.fReadyTime = now + 1000;
        else
            fCaptureRecord.fReadyTime = now + fCaptureRecord.fReleaseDelay + fCaptureRecord.fBackExposure;
        fDataSource = 1;
    }
    return result;
}

bool CQuellmarinHW::PictureReady(int32_t& status, int32_t& percent)
{
    // status goes in and out: 0 means nothing is pending, 1 that a command is still under way, and
    // any other value ends the query.
    if (status != 0 && status != 1) {
        percent = 0;
        return false;
    }
    if (status == 1) {
        if (PollAsyncCommand()) {
            percent = 0;
            if (status != 0)
                return false;
        } else {
            // The command is through, so the call goes on to the time check at once.
            status = 0;
            percent = 0;
        }
    }

    const uint32_t now = Now();
    const uint32_t start = fCaptureRecord.fLastCaptureStart;
    const uint32_t expected = fCaptureRecord.fReadyTime;
    // Tick differences, so that the comparison survives the tick's wrap.
    if (int32_t(now - expected) < 0) {
        if (fPollRecord.fRemoteCapture) {
            percent = 0;
            return false;
        }
        PollStatus(0, 1000, nullptr);
        const uint32_t span = expected - start;
        const uint64_t elapsed = uint32_t(now - start);
        // Held at 99 until the picture has been looked at. Started at 1000 and expected at 3000, a
        // call at 2500 gives 75.
        percent = span == 0 ? 99 : int32_t(std::min<uint64_t>(elapsed * 100 / span, 99));
        int32_t pollStatus = 0;
        if (!PollDeviceStatus(pollStatus, true) && pollStatus == 0) {
            percent = 99;
            // The back is idle before the expected time. Moving that time to now sends the next
            // call past this branch to the page read; this call still returns false.
            fCaptureRecord.fReadyTime = Now();
        }
        return false;
    }

    int32_t pollStatus = 0;
    if (PollDeviceStatus(pollStatus, true)) {
        percent = 99;
        return false;
    }
    bool ready = true;
    CModePageCapture2 page(SupportsFeature(kFeatureLongCapturePage));
    if (ReadModePage(page, kModePageCapture) == 0) {
        fCaptureRecord.fImageValue1 = page.GetPictureDimension1();
        fCaptureRecord.fImageValue2 = page.GetPictureDimension2();
        fCaptureRecord.fDataLength = page.GetPictureDataSize();
        // When the page could be read, a zero dimension or size means that there is no picture to
        // fetch yet.
        ready = fCaptureRecord.fImageValue1 != 0 && fCaptureRecord.fImageValue2 != 0 &&
                fCaptureRecord.fDataLength != 0;
        if (!ready && gDebugManager)
            gDebugManager->Log("CQuellmarinHW::PictureReady() %d %d %d\n", int32_t(fCaptureRecord.fImageValue1),
                               int32_t(fCaptureRecord.fImageValue2), int32_t(fCaptureRecord.fDataLength));
    }
    fDataSource = 1;
    percent = 100;
    return ready;
}

bool CQuellmarinHW::IsCaptureComplete(bool checkInterval)
{
    // The interval test comes first and spares the status poll when it fails.
    if (checkInterval && !CaptureIntervalElapsed())
        return false;
    if (PollStatus(1, 500, nullptr) < 0)
        return false;
    // Ready and nothing else under way. A card in the back sets its bit (12) in the same word for
    // as long as it sits there; it says nothing of the capture, so it is left out.
    constexpr int32_t kCardBit = 0x1000;
    // Ready with a card present reads 0x1001 and passes; any further bit, as in 0x1003, means that
    // something is still going on.
    return (GetShortStatus() & ~kCardBit) == 1;
}

void CQuellmarinHW::SetBackExposure(uint32_t milliseconds)
{
    CCameraHW::SetBackExposure(milliseconds);
    // SetBodyTypeCode clears the capability bits for bodies other than the black box, so after a
    // change nothing is written here until they have been read again.
    if (!fBodyPresent || GetCameraBodyType() == kBlackBoxBody || !(fBody.fCCap & 0x10))
        return;
    CModePageCapture2 page(SupportsFeature(kFeatureLongCapturePage));
    if (!PrepareCapturePage(page))
        return;
    page.SetExposureTime(fCaptureRecord.fBackExposure);
    WriteModePage(page, kModePageCapture);
}

void CQuellmarinHW::SetCaptureTiming(int32_t word1, int32_t word2)
{
    if (!fBodyPresent || GetCameraBodyType() == kBlackBoxBody)
        return;
    CModePageCapture2 page(SupportsFeature(kFeatureLongCapturePage));
    if (!PrepareCapturePage(page))
        return;
    page.SetTimingWord1(uint16_t(word1));
    page.SetTimingWord2(uint16_t(word2));
    WriteModePage(page, kModePageCapture);
}

int32_t CQuellmarinHW::WriteCaptureSettings()
{
    const int32_t body = GetCameraBodyType();
    if (body == kNoBody || body == kBlackBoxBody || fBackNotInitialised)
        return -8;
    CModePageCapture2 page(SupportsFeature(kFeatureLongCapturePage));
    if (!PrepareCapturePage(page))
        return -8;
    double iso = fCamera ? fCamera->GetISO() : 0.0;
    // The base value is the lower limit and also serves when there is no camera object: 50 with a
    // base of 100 is sent as 100.
    iso = std::max(iso, GetBaseIso());
    page.SetIso(RoundedIso(iso));
    return WriteModePage(page, kModePageCapture);
}

double CQuellmarinHW::GetBaseIso()
{
    double value = 0;
    // The debug key comes before the stored value, and that before the one for the sensor type.
    // GetMaxIso multiplies this result, so a key of 200 with the default factor gives 1600.
    if (gDebugManager && gDebugManager->LookupKey("maxiso", value))
        return value;
    if (fCaptureRecord.fBaseIso != 0)
        return fCaptureRecord.fBaseIso;
    return BaseIsoForType(GetSensorType(), fBackInfo.fBackProductCode);
}

double CQuellmarinHW::GetMaxIso()
{
    const double factor = fCaptureRecord.fIsoFactor != 0 ? fCaptureRecord.fIsoFactor : 8;
    return GetBaseIso() * factor;
}

int32_t CQuellmarinHW::WriteCaptureFlags(uint8_t shotKind)
{
    CModePageCapture2 page(SupportsFeature(kFeatureLongCapturePage));
    if (!PrepareCapturePage(page))
        return -1;
    // The shot kind is what changes; the flags go out as prepared.
    page.SetShotKind(shotKind);
    return WriteModePage(page, kModePageCapture);
}

int32_t CQuellmarinHW::SelectCaptureBuffer(int32_t index)
{
    CModePageCapture2 page(true);
    // This page is not written back; its length tells whether the back can select a buffer.
    if (!PrepareCapturePage(page) ||
        page.GetUsedLength() <= kShortestCapturePageForBuffer + CModePage::kParameterHeaderLength)
        return -3;
    // The product is formed in 64 bits so that large unit counts cannot overflow.
    if (index < 0 || int64_t(index) >= int64_t(GetTransferUnit()) * GetTransferUnitCount())
        return -4;
    CModePageDebugFeatures features;
    // Read first so that the fields not set below go back as the back reported them.
    if (ReadModePage(features, kModePageDebugFeatures) != 0)
        return -3;
    features.SetFeatures(1, uint32_t(index), 0);
    return WriteModePage(features, kModePageDebugFeatures);
}

int32_t CQuellmarinHW::SetStorageTarget(int32_t target)
{
    if (!SupportsFeature(kFeatureStorageTarget) || target < 0 || target > 4 || target == 1)
        return -3;
    const int32_t old = fStorageTarget;
    // The target is not put into the page here, so the member is set before the page is prepared.
    // Either failure restores the old one.
    fStorageTarget = target;
    CModePageCapture2 page(true);
    if (!PrepareCapturePage(page)) {
        fStorageTarget = old;
        return -3;
    }
    const int32_t result = WriteModePage(page, kModePageCapture);
    if (result != 0)
        fStorageTarget = old;
    return result;
}

int32_t CQuellmarinHW::SetCaptureOption(bool flag)
{
    if (!SupportsFeature(kFeatureCaptureOption))
        return -3;
    CModePageCapture2 page(true);
    if (!PrepareCapturePage(page))
        return -3;
    page.SetOrientationOption(flag ? 0 : -1);
    return WriteModePage(page, kModePageCapture);
}

int32_t CQuellmarinHW::SetCaptureFileType(int32_t fileType, int32_t value1, int32_t value2)
{
    if (!SupportsFeature(kFeatureCaptureFileType))
        return -3;
    const uint8_t old = fCaptureFileType;
    // Set before the page is prepared and put back if preparing or writing fails.
    fCaptureFileType = uint8_t(fileType);
    CModePageCapture2 page(true);
    if (!PrepareCapturePage(page)) {
        fCaptureFileType = old;
        return -3;
    }
    fFileValues[0] = uint16_t(std::clamp(value1, 0, kFileValueMax));
    fFileValues[1] = uint16_t(std::clamp(value2, 0, kFileValueMax));
    // Types outside 0 to 2 leave the page's file type as prepared, but the page is still written.
    if (fileType >= 0 && fileType <= 2)
        page.SetFileType(uint8_t(fileType), fFileValues[0], fFileValues[1]);
    const int32_t result = WriteModePage(page, kModePageCapture);
    if (result != 0)
        fCaptureFileType = old;
    return result;
}

void CQuellmarinHW::SetBodyControl(int32_t value)
{
    // Holds until the next capture started from the host, for which TakePicture sets the same
    // field anew.
    fPartialRead = value != 0 ? 1 : 0;
}

void CQuellmarinHW::GetLastPictureGeometry(int32_t* value1, int32_t* value2, int32_t* dataSize, int32_t* zero)
{
    // Callers may pass null for values they do not need. The dimensions come from the last page
    // PictureReady read; the size may also come from a type 5 capture.
    if (value1)
        *value1 = int32_t(fCaptureRecord.fImageValue1);
    if (value2)
        *value2 = int32_t(fCaptureRecord.fImageValue2);
    if (dataSize)
        *dataSize = int32_t(fCaptureRecord.fDataLength);
    if (zero)
        *zero = 0;
}
