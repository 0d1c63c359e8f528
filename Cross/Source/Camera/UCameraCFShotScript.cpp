/*
 * Runs one capture from the type checks to the clean-up, with result as the gate: once it is not
 * zero, the remaining exposure, read and merge stages are skipped but the clean-up is still
 * reached. GetCFShotScript picks the letters and MakeMorvaneCFShot walks them. An exposing letter
 * waits for the back, triggers it, waits for the picture, fetches the header, reads the samples
 * into the raw buffer and, in a series, hands them to fMultiShot. The saved exposure, picture ids
 * and carried header value pass from early letters to later ones, so script order matters.
 */
#include "UCamera.h"

#include "UCameraHW.h"
#include "UCameraMemory.h"
#include "UCaptureFetcher.h"
#include "UCaptureHeader.h"
#include "UQuellmarinHW.h"
#include "UAlignedBuffer.h"
#include "UClock.h"
#include "UDebugManager.h"
#include "UDevelopmentDriver.h"
#include "UFileReference.h"
#include "UHWInterface.h"
#include "UMessageFactory.h"
#include "UMorvaneCFCalibration.h"
#include "UMultiShot.h"
#include "UNoiseInterface.h"
#include "UProgress.h"
#include "URawCrop.h"
#include "URawImageBuffer.h"
#include "URawImageFile.h"
#include "URawImageFileData.h"
#include "USensorArea.h"
#include "UStream.h"
#include "UStreamFactory.h"
#include "UStreamedShotCorrection.h"
#include "UTaskManager.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// The card-back capture: a capture is a script of letters, one per exposure or step, that drives
// the back through its exposures, reads each one and merges a sensor-shift series. The reads
// themselves live in UCameraCFShot.cpp.
//
//   1  one single exposure            P  preshot: only checks that the back has settled
//   B  dark reference frame           A  first exposure of a series the back then continues
//   M  exposure stepped by the host   R  exposure the back took by itself (only read)
//   E  end of the script

namespace {

// Size of the header buffer that is reused for the letters and of the dump written from it.
constexpr uint32_t kHeaderBytes = 4096;
constexpr uint32_t kBayerHeaderBytes = 4 * 1024 * 1024;
constexpr int32_t kDarkFrameHostValue = 1024;
constexpr uint32_t kRemotePollMs = 100;
// Pause between two polls while a series waits for exposures that the back makes by itself. A
// cancel is noticed after such a pause, so within about a tenth of a second.
constexpr uint32_t kReadyPollMs = 35;
// The pause between two questions of the waits for the back's last capture and its picture.
constexpr uint32_t kWaitPollMs = 10;
// Limit for the picture-ready flag of a camera-triggered picture. With the 35 ms pause this allows
// roughly 86 questions before the run fails.
constexpr uint32_t kReadyWaitMs = 3000;
// How long the back may take, past the minimum interval between captures, to report its last
// capture complete before the next exposure: a back that never does ends the run with a failure
// instead of holding it for ever.
constexpr uint32_t kLastCaptureWaitMs = 30000;
// The one is widened to 64 bits before the shift; a plain int shifted by 48 would be undefined.
constexpr uint64_t kPictureReadyFlag = uint64_t(1) << 48;

// A back whose interface was taken away (unplugged, switched off) answers no question again: a
// wait for it ends instead of asking for ever.
bool BackGone(CCameraHW& hw)
{
    // A missing interface counts as gone just like a disconnected one, so the wait loops need a
    // single test.
    const CHWInterface* hwInterface = hw.GetInterface();
    return !hwInterface || !hwInterface->IsConnected();
}

std::string ScriptMessage(int32_t n, const std::vector<std::string>& arguments)
{
    // Without a message factory the text is empty, which callers pass on as an empty message and
    // do not treat as an error.
    return gMessageFactory ? gMessageFactory->GetScriptMessage(n, arguments) : std::string();
}

// The sensor's readout frame of a capture type: shots and the mode code of the progress.
void CaptureTypeTable(int32_t type, int32_t& shots, int32_t& modeCode)
{
    // The shot count has to agree with the number of A, M and R letters in the type's script,
    // because the remote wait compares the two. A type not listed gets zero for both values;
    // MakeMorvaneCFShot rejects such a type before a script is built.
    switch (type) {
    case 0: shots = 1; modeCode = 1; break;
    case 1: shots = 4; modeCode = 2; break;
    case 2: shots = 16; modeCode = 3; break;
    case 7: shots = 6; modeCode = 3; break;
    default: shots = 0; modeCode = 0; break;
    }
}

// The end index is exclusive, so passing index counts the letters before the current one and index
// + 1 includes it. In PBARRRE at index 3, the first R, counting AMR gives 1 with index and 2 with
// index + 1: a position from zero or a number from one.
int32_t CountLetters(const std::string& script, size_t end, const char* letters)
{
    int32_t count = 0;
    for (size_t i = 0; i < end && i < script.size(); ++i)
        if (std::strchr(letters, script[i]))
            ++count;
    return count;
}

// A new file in the temporary folder that takes the name only when it is committed.
std::unique_ptr<CReplacingStream> NewTemporaryFile(const char* name)
{
    // Returns null when there is no stream factory or no temporary folder. The caller owns the
    // stream and must test it before writing.
    if (!gStreamFactory)
        return nullptr;
    CFileSpec spec = gStreamFactory->GetTemporaryFolder();
    if (spec.GetPath().empty())
        return nullptr;
    spec.Append(name);
    return std::unique_ptr<CReplacingStream>(gStreamFactory->NewReplacingStream(spec));
}

} // namespace

// A camera-triggered run reads one picture per call, hence the single R. Otherwise the letters A,
// M and R add up to the shots of the type: type 2 has one A and fifteen R, or sixteen M. Without
// fast mode the M letters make the host trigger the shots one by one. The noPreshot flag changes
// the scripts of type 1 alone; types 2 and 7 keep their P letters. An unknown type yields an empty
// script.
std::string CCamera::GetCFShotScript(int32_t captureType, bool hostTriggered, bool noFastMicro, bool noPreshot)
{
    if (!hostTriggered)
        return "R";
    switch (captureType) {
    case 0:
        return "1";
    case 1:
        if (noFastMicro)
            return noPreshot ? "BMMMME" : "PBMMMME";
        return noPreshot ? "BARRRE" : "PBARRRE";
    case 2:
        if (noFastMicro)
            return "PPPPPB" + std::string(16, 'M') + "E";
        return "PBA" + std::string(15, 'R') + "E";
    case 7:
        return noFastMicro ? "PBMMMMMME" : "PBARRRRRE";
    default:
        return std::string();
    }
}

// Returns 0 on success, -1 on a failure, -2 on a cancel, -4 when the back cannot do the capture
// type, or the code of a failed read. There is a single exit at the bottom, so a failure sets
// result and falls through; an early return would leave the fetcher aside, capture flags pending
// and fMultiShot alive. The camera must have its fHW set.
int32_t CCamera::MakeMorvaneCFShot(int32_t captureType, bool hostTriggered, CProgressRelay& relay)
{
    CCameraHW& hw = *fHW;
    CRawImageFile* document = fCaptureInfo.GetDocument();
    CCaptureFetcher* const startFetcher = fCaptureFetcher.get();
    std::unique_ptr<CCaptureFetcher> heldFetcher;   // the fetcher while a run keeps it aside
    // Moves the fetcher out of the member, so that later tests of fCaptureFetcher see none and the
    // run claims its pictures from the back itself. Calling it again is harmless: with the member
    // empty, the held fetcher stays as it is. The completion puts it back.
    auto dropFetcher = [&]() {
        if (fCaptureFetcher)
            heldFetcher = std::move(fCaptureFetcher);
    };

    // ---- Preparation ----
    const int32_t connectionMode = hw.GetConnectionMode(false);
    // Applies to a single host-triggered shot. It selects the trigger kind and the Bayer dump
    // further down, and takes precedence over the calibration when the kind is chosen.
    const bool hostCorrection = hostTriggered && captureType == 0 && (connectionMode != 1 || NeedsHostRawCorrection());
    int32_t shots = 0, modeCode = 0;
    CaptureTypeTable(captureType, shots, modeCode);
    const bool noPreshot = IsDebugKeySet("NoPreshot");
    const bool useOldMulti = IsDebugKeySet("useoldMulti");
    int32_t result = 0;

    // A series needs the back's shift table, and types 2 and 7 also need fMicroShotReady. On
    // refusal no exposure is made, but the completion below still runs.
    if (captureType != 0) {
        const bool series = captureType == 1 || captureType == 2 || captureType == 7;
        if (!series || !hw.HasShiftTable() || ((captureType == 2 || captureType == 7) && !fMicroShotReady))
            result = -4;
    }

    // At most one of these two is set, and the choice decides which read routine runs. Both are
    // borrowed from fStreamedCorrection and must not be deleted here. When the candidate
    // calibration has no header, both stay null and the data are read plainly.
    CMorvaneCFCalibration* calibration = nullptr;
    CStreamedShotCorrection* readCorrection = nullptr;
    if (result == 0 && fStreamedCorrection) {
        const int32_t sensor = hw.GetSensorType();
        const bool stitched = sensor == 8 || sensor == 9 || (sensor >= 11 && sensor <= 14);
        if (connectionMode == 1 || stitched) {
            CMorvaneCFCalibration* candidate = fStreamedCorrection->GetCalibration();
            if (candidate && candidate->GetHeader()) {
                calibration = candidate;
                calibration->SetTopDarkAreaSize(hw.GetRawWidth(), hw.GetReadoutParameter());
            }
        } else {
            readCorrection = fStreamedCorrection.get();
        }
    }

    // Reports to the capture progress: host-triggered runs that passed the type checks.
    const bool reportToCapture = hostTriggered && result == 0;
    auto report = [&](int32_t mode, int32_t count) {
        if (CProgress* progress = GetProgress())
            progress->SetCaptureProgress(mode, count, 0);
    };
    // The two ways of triggering have different sources for a cancel, and the remote wait serves
    // both.
    auto captureCancelled = [&]() { return hostTriggered ? IsCaptureCancelled() : relay.IsCancelled(); };

    int32_t kind = 1;
    std::string script;
    if (result == 0) {
        if (hostTriggered) {
            kind = hostCorrection ? 2 : calibration ? 6 : 1;
            report(modeCode, 0);
            script = GetCFShotScript(captureType, true, IsDebugKeySet("NoFastMicro"), noPreshot);
        } else {
            // Negative counts from the back are raised to zero, so that a failed query cannot
            // lower the number of waiting pictures. With a fetcher, its own captures are added to
            // those still on the back.
            int32_t waiting = 0;
            if (fCaptureFetcher) {
                waiting = fCaptureFetcher->CountCaptures(false) + std::max(hw.CountRemoteImages(true, nullptr, nullptr), 0);
            } else {
                waiting = std::max(hw.CountRemoteImages(false, nullptr, nullptr), 0);
            }
            // The text built for several waiting pictures is a temporary that lives until the
            // SetText call returns, so its pointer is valid there but must not be stored for later
            // use.
            if (waiting < 2)
                relay.SetText("CameraProgress#23");
            else
                relay.SetText(ScriptMessage(31, {std::to_string(waiting)}).c_str());
            kind = 5;
            script = "R";
        }
    }

    // Removes a merge left by an earlier run. From here on a non-null fMultiShot is the sign that
    // this run merges, so it has to be null for a single shot.
    delete fMultiShot;
    fMultiShot = nullptr;
    if (result == 0 && (captureType == 1 || captureType == 2 || captureType == 7)) {
        double forced = 0;
        int32_t processors = fTaskManager ? fTaskManager->GetProcessorCount() : 1;
        // A debug key replaces the task manager's processor count for the merge.
        if (gDebugManager && gDebugManager->LookupKey("ForceNumProc", forced))
            processors = int32_t(forced);
        fMultiShot = new CMultiShot(captureType, false, false, processors, fTaskManager);
        uint8_t first[16] = {}, second[16] = {};
        // The pattern arrives as unsigned bytes and is reinterpreted as signed offsets, so 255
        // becomes -1. For type 7 the positions are adjusted first, because the camera, the merge
        // and the raw buffer must all receive the same offsets.
        if (hw.GetShiftPattern(first, second)) {
            int8_t x[16], y[16];
            std::memcpy(x, first, 16);
            std::memcpy(y, second, 16);
            if (captureType == 7)
                fMultiShot->FixSixShotPositions(x, y);
            SetMultiShotPosList(reinterpret_cast<const uint8_t*>(x), reinterpret_cast<const uint8_t*>(y), 16);
            fMultiShot->SetShotPositions(x, y, 16);
            if (fRawBuffer) {
                fRawBuffer->SetShotOffsets(CRawImageBuffer::kFourShotOffsets, x, y);
                fRawBuffer->SetShotOffsets(CRawImageBuffer::kSixteenShotOffsets, x, y);
            }
        }
    }

    // ---- The letters ----
    int32_t start = 0, end = 0;
    relay.GetProgress(start, end);
    // The progress range is split evenly over all letters, the closing E included. A range of 700
    // with PBARRRE gives 100 per letter; the share of E is used up by the merge of the last shot.
    // An empty script is tested for to avoid a division by zero.
    int32_t step = script.empty() ? 0 : (end - start) / int32_t(script.size());

    int32_t seriesCount = 0;
    uint32_t lastExposure = 0;
    bool exposed = false;
    int32_t preshotInterval = 0;
    // Exposure value that the dark frame has to be taken with. It comes from the preshot's or
    // single shot's header, or, with NoPreshot, from the back's current setting.
    uint32_t savedExposure = 0;
    // The first non-zero id found in a host-triggered run. It is written back to the raw buffer
    // after the letters, so that a series keeps one id although its headers differ.
    int32_t imageId = 0;
    // The id passed to NextRemote after a successful letter, then raised by one. In a
    // host-triggered series whose first header has id 40, the letters pass 40, 41, 42 and so on; a
    // skipped preshot uses up no id.
    int32_t releaseId = 0;
    int32_t firstOrientation = 0;
    bool haveOrientation = false;
    // Header value of the preshot, fed into the metadata call of the later letters as their
    // starting value.
    uint64_t carried = 0;
    // Set once an exposure has been triggered and cleared when the capture flags are written back
    // to 0. It makes sure that this happens once, whether in the remote wait or at the completion.
    bool flagsPending = false;
    bool skipPreshots = false;
    bool buildPreview = true;
    bool reachedA = false;
    int32_t aLetters = 0;
    std::vector<uint8_t> header(kHeaderBytes);
    const int32_t preshots = CountLetters(script, script.size(), "P");

    for (size_t index = 0; result == 0 && index < script.size(); ++index) {
        const char letter = script[index];
        if (letter == 'E')
            break;
        // Leaves before the progress start is advanced; the shares of the skipped letters have
        // already been spread over the remaining ones.
        if (letter == 'P' && skipPreshots)
            continue;
        const bool merge = fMultiShot != nullptr;
        const bool series = captureType == 1 || captureType == 2 || captureType == 7;
        const bool exposes = std::strchr("1ABMP", letter) != nullptr;
        const int32_t preshotNumber = CountLetters(script, index + 1, "P");
        const int32_t seriesNumber = CountLetters(script, index + 1, "AMR");
        const char next = index + 1 < script.size() ? script[index + 1] : 'E';
        bool remoteWaited = false;
        // In a host-triggered run a fifth of the letter's share goes to the wait for the picture
        // and the rest to reading and merging. A camera-triggered picture already exists, so its
        // share starts with the read.
        int32_t w = hostTriggered ? step / 5 : 0;

        // 1. The message.
        if (series) {
            std::string message;
            if (letter == 'P')
                message = ScriptMessage(33, {std::to_string(preshotNumber)});
            else if (letter == 'A' || letter == 'M' || letter == 'R')
                message = ScriptMessage(34, {std::to_string(seriesNumber), std::to_string(shots)});
            if (!hostTriggered)
                relay.SetMessage(message.c_str());
        }

        // 2. The back must have finished its last capture.
        if (exposes) {
            // The pauses between the questions count the wait, so that it reads no clock of its own.
            const sCaptureRecord* record = hw.GetCaptureRecord();
            // The capture record may be null, and then the fixed limit stands alone. With a
            // minimum interval of 2000 ms the limit is 32000 ms, or 3200 pauses of 10 ms; the time
            // spent in the questions themselves comes on top.
            const uint32_t most = kLastCaptureWaitMs + (record ? record->fMinimumInterval : 0);
            uint32_t waited = 0;
            while (!hw.IsCaptureComplete(true)) {
                relay.SetValue(start);
                if (relay.IsCancelled()) {
                    result = -2;
                    break;
                }
                if (BackGone(hw)) {
                    DebugLog("MakeMorvaneCFShot: the back went away while its last capture was awaited");
                    result = -1;
                    break;
                }
                if (waited >= most) {
                    DebugLog("MakeMorvaneCFShot: the back did not report its last capture complete within %u ms "
                             "(status word 0x%x)",
                             most, uint32_t(hw.GetShortStatus()));
                    result = -1;
                    break;
                }
                hw.Delay(kWaitPollMs);
                waited += kWaitPollMs;
            }
        }

        // 3. and 4. The header buffer and the timing.
        std::fill(header.begin(), header.end(), uint8_t(0));
        const bool dumpBack = hw.DumpBackData();
        const uint32_t now = uint32_t(CurrentClock().NowMilliseconds());
        // The unsigned subtraction stays right when the 32-bit clock value wraps: from 4294967000
        // to 704 it gives 1000 ms. The first letter has no predecessor and gets 0.
        const int32_t elapsed = exposed ? int32_t(now - lastExposure) : 0;
        lastExposure = now;
        exposed = true;
        if (preshotInterval == 0 && index >= 2 && script[index - 1] == 'P' && script[index - 2] == 'P')
            preshotInterval = elapsed;

        // 5. The exposure.
        const int32_t h = fPreviewTarget.fFactor;
        // Maps any error of the back to -1, and notes after a successful trigger that the capture
        // flags have to be reset later.
        auto take = [&](int32_t k, int32_t host, int32_t parameter, int32_t count, int32_t interval) {
            if (hw.TakePicture(k, host, parameter, count, interval, false) != 0)
                return -1;
            flagsPending = true;
            return 0;
        };
        // Waits until the back reports an exposure it made on its own and then claims it. It does
        // nothing for a single shot. Its failures go straight into result, so callers must not
        // assign result after calling it.
        auto remoteWait = [&]() {
            if (!series)
                return;
            remoteWaited = true;
            int32_t remoteCount = 0;
            while (!hw.PollForRemoteExposures(false, &remoteCount)) {
                hw.Delay(kRemotePollMs);
                if (captureCancelled()) {
                    result = -2;
                    break;
                }
            }
            report(modeCode, seriesCount + 1);
            if (result != 0)
                return;
            // With a fetcher in place the host does not claim the picture here. For A the fetcher
            // has just been put aside, so the claim is made.
            if (!fCaptureFetcher && hw.TakePicture(5, 0, 0, 1, -1, false) != 0) {
                result = -1;
                return;
            }
            // Resets the flags as soon as the shots already read plus those reported by the back
            // complete the series: one read and three reported make four of four. Doing it earlier
            // would happen while exposures are still outstanding.
            if (merge && flagsPending && seriesCount + remoteCount >= shots) {
                hw.WriteCaptureFlags(0);
                flagsPending = false;
            }
        };
        if (result == 0) {
            switch (letter) {
            case '1':
                report(1, 1);
                result = take(kind, 0, 0, 1, -1);
                break;
            case 'P':
                result = take(kind, h, 0, shots, -1);
                break;
            case 'M': {
                // The position of the shot in its series, counted from zero, is sent along with
                // the trigger. In the six-shot type the last two positions, 4 and 5, are sent as
                // 12 and 13.
                int32_t n = CountLetters(script, index, "AMR");
                if (captureType == 7 && (n == 4 || n == 5))
                    n += 8;
                result = take(kind, h, n, shots, -1);
                break;
            }
            case 'A': {
                // The fetcher goes aside before the trigger, because the remote wait that follows
                // decides by its absence whether to claim the picture.
                dropFetcher();
                reachedA = true;
                report(modeCode, seriesCount + 1);
                // The back needs an interval for the shots it continues by itself, while other
                // exposures pass -1. If no preshot interval was measured, the time since the
                // previous letter is taken, and at least 1: B stamped at 5000 ms and A at 7500 ms
                // gives 2500.
                const int32_t interval = preshotInterval ? preshotInterval : elapsed ? elapsed : 1;
                result = take(kind, h, 0, shots, interval);
                if (result == 0)
                    remoteWait();
                break;
            }
            case 'R':
                remoteWait();
                break;
            case 'B': {
                // The dark frame is taken with the saved exposure, and the back's current setting
                // is restored whether or not the trigger succeeded. Without the restore the series
                // would go on with the changed setting.
                const uint32_t current = hw.GetBackExposure();
                if (noPreshot && savedExposure == 0)
                    savedExposure = current;
                if (savedExposure != 0)
                    hw.SetBackExposure(savedExposure);
                // With NoPreshot the dark frame announces the shot count of the series, as a
                // preshot does; after a preshot it counts as one exposure.
                result = take(0, kDarkFrameHostValue, 0, noPreshot ? shots : 1, -1);
                hw.SetBackExposure(current);
                break;
            }
            default:
                break;
            }
        }

        uint64_t value = carried;
        int32_t orientation = 0, headerId = 0, rawWidth = 0, rawHeight = 0, extraWidth = 0, extraHeight = 0;
        uint32_t backExposure = 0;
        // False for the frame that supplies the values for the series: the preshot, or the dark
        // frame when NoPreshot is set. Runs without a merge pass false as well.
        const bool alreadyRead = merge && !(letter == 'P' || (noPreshot && letter == 'B'));

        // 6. Camera-triggered: the picture must be ready for download, then its header.
        if (result == 0 && !hostTriggered) {
            if (!fCaptureFetcher) {
                const uint32_t waitStart = uint32_t(CurrentClock().NowMilliseconds());
                while (!(hw.GetRemoteStatus() & kPictureReadyFlag)) {
                    if (uint32_t(CurrentClock().NowMilliseconds()) - waitStart >= kReadyWaitMs || relay.IsCancelled()) {
                        result = -1;
                        break;
                    }
                    hw.Delay(kReadyPollMs);
                }
                // The back serves a picture released on the camera only once the host has taken
                // it over; a series' remote wait asks for it, a single shot has no remote wait.
                if (result == 0 && !remoteWaited && hw.TakePicture(5, 0, 0, 1, -1, false) != 0)
                    result = -1;
            }
            if (result == 0) {
                // After a remote wait a preview is requested if the current slot holds a newer
                // image than the last one previewed: last id 41 and slot id 42 qualify, two equal
                // ids do not. If the slot state cannot be read, there is no preview.
                bool preview = !noPreshot;
                if (remoteWaited && fLastPreviewId != -1) {
                    sImageSlotEntry entry;
                    preview = preview && hw.GetCurrentMemorySlotState(&entry) &&
                              fLastPreviewId < int32_t(entry.fImageId);
                }
                if (!MetaDataFromMorvaneCF(alreadyRead, orientation, headerId, rawWidth, rawHeight, extraWidth,
                                           extraHeight, value, backExposure, preview, header.data()))
                    result = -1;
                if (result == 0) {
                    if (fRawBuffer)
                        fRawBuffer->SetHeaderValue(headerId);
                    releaseId = headerId;
                    if (calibration)
                        calibration->SetTopDarkAreaSize(extraWidth, extraHeight);
                }
            }
        }

        // 7. The picture wait.
        if (result == 0 && exposes) {
            int32_t status = 0, percent = 0;
            bool gone = false;
            while (!hw.PictureReady(status, percent)) {
                relay.SetValue(start + percent * w / 100);
                if (relay.IsCancelled()) {
                    result = -2;
                    break;
                }
                if (BackGone(hw)) {
                    DebugLog("MakeMorvaneCFShot: the back went away while its picture was awaited");
                    gone = true;
                    result = -1;
                    break;
                }
                hw.Delay(kWaitPollMs);
            }
            // A cancelled wait still ends the remote capture; a back that has gone is not
            // addressed again.
            if (!gone && !(!hostTriggered && fCaptureFetcher && connectionMode == 1))
                hw.SetRemoteCapture(0);
            if (result == 0 && status != 0)
                result = -1;
            // The loop tests for a cancel only while the picture is not ready, so a cancel that
            // came just before it was ready would be missed without this second test.
            if (result == 0 && relay.IsCancelled())
                result = -2;
        }

        // 8. Host-triggered: the header.
        std::unique_ptr<CReplacingStream> dumpFile;
        std::unique_ptr<uint16_t[]> dumpBuffer;
        int32_t dumpBufferSamples = 0;
        if (result == 0 && hostTriggered) {
            if (hostCorrection) {
                const int32_t width = hw.GetRawWidth();
                dumpFile = NewTemporaryFile("BayerDump.dng");
                // The header block is read into aligned memory of fixed size, and the length found
                // by the parser is held between 0 and that size before it is used for the write.
                // The header goes into the dump first because the later read receives the same
                // stream.
                CAlignedBuffer aligned(2048);
                if (auto* block = static_cast<uint8_t*>(aligned.Allocate(kBayerHeaderBytes))) {
                    std::memset(block, 0, kBayerHeaderBytes);
                    bool previewFlag = false;
                    if (hw.ReadImageHeaderBlock(block, &previewFlag, 50) == 0) {
                        CCaptureHeader parsed(block, kBayerHeaderBytes);
                        if (parsed.ReadTiffHeader(false) && dumpFile) {
                            const uint32_t length = std::min<uint32_t>(uint32_t(std::max(parsed.GetHeaderSize(), 0)),
                                                                       kBayerHeaderBytes);
                            dumpFile->WriteBytes(block, int32_t(length));
                        }
                    }
                }
                // A stitched sensor gets a work buffer of sixteen rows for the dump. If the
                // allocation fails, the pointer stays null and the sample count zero, so the two
                // remain consistent.
                if (CSensorArea::IsStitchedSensor(hw.GetSensorType()) && width > 0) {
                    dumpBuffer.reset(new (std::nothrow) uint16_t[size_t(16) * size_t(width)]);
                    dumpBufferSamples = dumpBuffer ? 16 * width : 0;
                }
            }
            // Requested for the first letter among 1, A, M and P: in PBARRRE this is the P, and
            // the A no longer qualifies.
            const bool preview = !noPreshot && CountLetters(script, index, "1AMP") == 0 &&
                                 std::strchr("1AMP", letter) != nullptr;
            if (!MetaDataFromMorvaneCF(alreadyRead, orientation, headerId, rawWidth, rawHeight, extraWidth,
                                       extraHeight, value, backExposure, preview, header.data()))
                result = -1;
            if (result == 0) {
                if (imageId == 0 && headerId != 0)
                    imageId = headerId;
                if (releaseId == 0)
                    releaseId = headerId;
                if (calibration) {
                    if (NeedsHostRawCorrection()) {
                        calibration->SetTopDarkAreaSize(0, 0);
                        calibration->SetCaptureLevels(50, 50.0);
                        if (calibration->GetCaptureLevelCount() == 0)
                            calibration->SetCaptureLevelCount(1);
                    } else {
                        calibration->SetTopDarkAreaSize(extraWidth, extraHeight);
                    }
                }
                // The orientation of the first header holds for the whole run. If the back were
                // turned between two shots, they would otherwise be rotated differently although
                // they belong to one picture.
                if (!haveOrientation) {
                    firstOrientation = orientation;
                    haveOrientation = true;
                } else {
                    orientation = firstOrientation;
                }
                // Without a preshot the dark frame takes over its role and supplies the exposure
                // and the value for the letters that follow.
                const bool preshotLike = letter == 'P' || (noPreshot && letter == 'B');
                if (letter == '1' || preshotLike)
                    savedExposure = backExposure;
                if (preshotLike)
                    carried = value;
            }
        }

        // 9. The read.
        if (result == 0) {
            // Two bytes per sample for the image and the extra area. The products are formed in 64
            // bits, so that large frames do not overflow before the result is narrowed.
            uint32_t dataLength =
                uint32_t(2 * (int64_t(rawWidth) * rawHeight + int64_t(extraWidth) * extraHeight));
            // A plain read takes the data as the back sends them: a compressed stream ends where
            // its raw directory says, before the length its samples would have. The pipeline
            // hands out a compressed capture decoded, at the length of its samples.
            uint32_t streamOffset = 0, streamBytes = 0;
            int32_t imageWidth = 0, imageHeight = 0;
            // Shortens the length if the raw directory describes a stream whose size differs from
            // width times height times two and which ends earlier. The end is rounded up to an
            // even number for 16-bit samples: offset 4096 plus 30000001 bytes gives 30004098.
            if (!calibration && !readCorrection && !ReadsFromFetcher() && document && document->GetRawHeader() &&
                document->GetRawDataLocation(streamOffset, streamBytes) &&
                CRawImageFileData::GetRawSize(document->GetRawHeader(), imageWidth, imageHeight) && streamBytes > 0 &&
                uint64_t(imageWidth) * uint64_t(imageHeight) * 2 != streamBytes &&
                uint64_t(streamOffset) + streamBytes < dataLength)
                dataLength = (streamOffset + streamBytes + 1) & ~1u;
            if (!hw.SupportsFeature(1))
                hw.SetDataLength(dataLength);
            // The rest of the share belongs to the read, or three quarters of it when a merge
            // follows. With a step of 100 and a wait of 20, the read runs from 20 to 80 and the
            // merge from 80 to 100.
            int32_t r = step - w;
            if (merge)
                r = r * 3 / 4;
            relay.SetProgress(start + w, start + w + r);
            // From the dark frame on, previews stay off, so PBARRRE shows the preshot. With
            // NoPreshot the rule below shows the first series shot instead, as nothing has been
            // merged yet at that point.
            if (letter == 'B')
                buildPreview = false;
            const bool previewNow = noPreshot ? (seriesCount == 0 && letter != 'B') : buildPreview;
            if (fRawBuffer)
                fRawBuffer->SetRotation(double(orientation));
            if (dumpBack)
                WriteDumpFile("dbd4096.tif", header.data(), kHeaderBytes);
            relay.Sync();
            CProgress* readProgress = relay.GetProgressObject();
            int32_t read = 0;
            if (calibration) {
                // The merge receives its block before the first calibrated read and keeps it for
                // the later letters.
                if (merge && !fMultiShot->fBuffer && fCameraMemory && fRawBuffer)
                    GiveMergeShotBlock(*fMultiShot, *fRawBuffer);
                // Tells the calibrated read where the frame stands in the series; 0 means no
                // merge. PBARRRE gives 1, 2, 4, 4, 4, 3 and BARRRE gives 2, 1, 4, 4, 3, so the
                // last shot is recognised by the E that follows it.
                int32_t shotKind = 0;
                if (merge) {
                    if (letter == 'P' || (noPreshot && letter == 'A'))
                        shotKind = 1;
                    else if (letter == 'B')
                        shotKind = 2;
                    else if (next == 'E')
                        shotKind = 3;
                    else
                        shotKind = 4;
                }
                read = ReadMorvaneCFShot2(calibration, shotKind, previewNow, readProgress);
            } else {
                read = ReadMorvaneCFShot(orientation, rawWidth, rawHeight, dataLength, readCorrection,
                                         fMultiShot, previewNow, dumpBack ? header.data() : nullptr, dumpFile.get(),
                                         dumpBuffer.get(), dumpBufferSamples, readProgress);
                // A shot that is not merged keeps the samples as the back sent them; corrected
                // rows stand in the plane in the correction's own layout.
                if (read == 0 && !merge && !readCorrection && !StorePlainShotData(dataLength))
                    read = -1;
            }
            if (calibration)
                fCalibrationLevel = calibration->GetCaptureLevel();
            if (read != 0)
                result = read;
        }
        dumpBuffer.reset();
        // The dump takes its final name after a successful letter. If the letter or the commit
        // fails, the temporary file is discarded.
        if (dumpFile) {
            if (result == 0 ? dumpFile->Commit() != 0 : true)
                dumpFile->Discard();
            dumpFile.reset();
        }

        // 10. After the read.
        if (result == 0 && merge) {
            uint16_t* plane = fRawBuffer ? fRawBuffer->GetPlane(CRawImageBuffer::kRawPlane) : nullptr;
            const int32_t width = fRawBuffer ? fRawBuffer->GetWidth() : 0;
            const int32_t height = fRawBuffer ? fRawBuffer->GetHeight() : 0;
            const int64_t pixels = fRawBuffer ? fRawBuffer->GetPixelCount() : 0;
            uint16_t* block = fCameraMemory ? fCameraMemory->GetShotBlock(0) : nullptr;
            // Copies the middle third of the rows into one of two places in the shot block: odd
            // numbers go behind the first plane, even ones to its start. Successive preshots thus
            // alternate, and the block holds the latest two for the comparison.
            auto copyMiddle = [&](int32_t k) {
                uint16_t* destination = block + (k % 2 ? pixels : 0);
                std::memcpy(destination, plane + int64_t(height / 3) * width,
                            size_t(height / 3) * size_t(width) * sizeof(uint16_t));
            };
            // Evaluates the dark frame while it is still in the raw plane; the next read
            // overwrites it. The resulting black image is copied, so fDarkFrameList does not
            // depend on the calibration's own storage.
            if (letter == 'B' && calibration) {
                relay.SetValue(start + step);
                if (plane)
                    calibration->CheckMultiBlackFrame(plane, savedExposure);
                if (!useOldMulti) {
                    const std::vector<int16_t>& black = calibration->GetBlackImage();
                    fDarkFrameList.assign(black.begin(), black.end());
                }
            } else if (letter == 'P') {
                // From the second preshot on, the last two are compared in the middle third of the
                // columns, and a match skips the remaining preshots. If a buffer is missing no
                // comparison is possible, and the second preshot ends the checking as well.
                const int32_t k = preshotNumber;
                if (!plane || !block) {
                    if (gDebugManager)
                        gDebugManager->Log("src or dst buffer NULL");
                    if (k >= 2)
                        skipPreshots = true;
                } else {
                    copyMiddle(k);
                    if (k >= 2 &&
                        ShotsMatch(block, block + pixels, width, 0, height / 3, width / 3, 2 * width / 3, k < 5))
                        skipPreshots = true;
                }
                // Spreads the remaining range over this letter and the later ones that are not
                // preshots. With a range of 2300 and 23 letters a step is 100; a match at the
                // second of five preshots leaves 2200 for 19 letters, so the step becomes 115.
                if (skipPreshots && k < preshots) {
                    int32_t left = 0;
                    for (size_t j = index; j < script.size(); ++j)
                        if (script[j] != 'P' || j == index)
                            ++left;
                    if (left > 0)
                        step = (end - start) / left;
                    w = hostTriggered ? step / 5 : 0;
                }
            } else if (letter == 'A' || letter == 'M') {
                if (noPreshot) {
                    if (letter == 'A')
                        ++aLetters;
                    if (plane && block)
                        copyMiddle(aLetters);
                } else if (captureType == 1 && block) {
                    std::memset(block, 0, size_t(3) * size_t(pixels) * sizeof(uint16_t));
                }
            }
            if (letter == 'A' || letter == 'M' || letter == 'R') {
                if (captureType == 1)
                    dropFetcher();
                // Hot pixels are treated in place over the whole plane, and this has to precede
                // the merge, which takes the shot from there. Without a document the gains fall
                // back to 1.0.
                if (useOldMulti && calibration && savedExposure != 0 && plane) {
                    sRawCrop crop;
                    crop.fIsoGain = document ? document->GetIsoGain() : 1.0;
                    crop.fAnalogGain = document ? document->GetAnalogGain() : 1.0;
                    crop.fSensitivityGain = GetCalibrationGain(-1);
                    crop.fExposureGain = 1.0;
                    crop.fBuffer = plane;
                    crop.fBufferComponents = 1;
                    crop.fWidth = width;
                    crop.fRawBufferRect.Set(0, 0, width, height);
                    crop.fSensorRect = crop.fRawBufferRect;
                    crop.fCropRect = crop.fRawBufferRect;
                    crop.fOutputRect = crop.fRawBufferRect;
                    crop.fExposureTimeMs = double(savedExposure);
                    crop.fSensorTemperature = document ? document->GetSensorTemperature() : -274.0;
                    crop.fInputBlackLevel = document ? document->GetInputBlackLevel() : 0;
                    CNoiseInterface::RunCFShotHotPixelNr(&crop);
                }
                // Recomputes where the read ended, and gives the merge the rest of the step. For
                // the last shot the range also covers the step of E, which the loop leaves without
                // doing any work.
                const int32_t r = (step - w) * 3 / 4;
                relay.SetProgress(start + w + r, start + (next == 'E' ? 2 * step : step));
                relay.Sync();
                // The merge must take the shot now, since the next letter reads into the same raw
                // plane. The count is raised afterwards, so that during a letter it equals the
                // shots already merged.
                fMultiShot->AddCameraShot(this, relay.GetProgressObject(), calibration ? 2 : 1);
                ++seriesCount;
            }
        }

        // 11. End of the letter.
        if (remoteWaited && !(fCaptureFetcher && connectionMode == 1 && fCameraState == 1))
            hw.NextRemote(-1);
        start += step;
        // Follows the read, so that a picture is passed on only after its samples have arrived;
        // after a failure its id is not passed on.
        if (result == 0 && releaseId != 0) {
            hw.NextRemote(releaseId);
            ++releaseId;
        }
        if (imageId != 0 && fRawBuffer)
            fRawBuffer->SetHeaderValue(imageId);
        // A cancel is honoured between letters as well. Once A has been reached the back may still
        // be continuing the series by itself, so its capture mode is reset. An earlier error code
        // is kept.
        if (hostTriggered && series && IsCaptureCancelled()) {
            if (reachedA)
                hw.ResetCaptureMode();
            if (result == 0)
                result = -2;
        }

        // 12. A failed letter.
        if (result != 0) {
            if (gDebugManager)
                gDebugManager->Log("MakeMorvaneCFShot");
            if (dumpBack)
                WriteDumpFile("dbd4096.tif", header.data(), kHeaderBytes);
        }
    }

    // ---- Completion ----
    if (calibration)
        calibration->FreePreComputedGA();
    if (fMultiShot) {
        // The merged stream, levels and bad-pixel figures are handed over only after success, so a
        // failed run leaves those of fCaptureStream and the raw buffer as they were. This has to
        // happen before fMultiShot is deleted.
        if (result == 0) {
            if (std::unique_ptr<CStream> stream = fMultiShot->TakeStream())
                fCaptureStream = std::move(stream);
            if (fRawBuffer) {
                for (int32_t shot = 0; shot < 16; ++shot) {
                    const sShotLevels& levels = fMultiShot->fShotLevels[shot];
                    const int32_t values[3] = {levels.fRed, levels.fGreen, levels.fBlue};
                    fRawBuffer->SetShotLevels(shot, values);
                }
                // The merge's count of bad pixels and the divisor of its limit, which the
                // acceptance of the capture measures against.
                fRawBuffer->SetBadPixelCount(fMultiShot->GetBadGreenCount());
                fRawBuffer->SetBadPixelDivisor(fMultiShot->fMaxBadPixelThrFactor);
            }
        }
        if (document) {
            // The positions are stored as x and y pairs, so shot 3 occupies entries 6 and 7. They
            // are recorded for a failed series too.
            std::vector<int32_t> table(size_t(2 * fMultiShot->fShotCount));
            for (int32_t shot = 0; shot < fMultiShot->fShotCount; ++shot) {
                table[size_t(2 * shot)] = fMultiShot->fShots[shot].fX;
                table[size_t(2 * shot + 1)] = fMultiShot->fShots[shot].fY;
            }
            document->SetMultiShotInfo(fMultiShot->fShotCount, table.data());
        }
        delete fMultiShot;
        fMultiShot = nullptr;
    }
    // The document's raw data need no write here: a single shot's strip came from the conversion
    // or the plain read, and a merge's shot block becomes the strip when the file is written. The
    // raw plane stored as well would be a second raw image nothing reads, and for a merge only its
    // last exposure.
    if (reportToCapture) {
        report(0, 0);
    } else if (CCaptureFetcher* fetcher = fCaptureFetcher.get(); fetcher && fetcher->GetProgress()) {
        int32_t id = 0;
        int32_t n = fetcher->CountCompleteAfter(&id);
        int32_t remainingMs = GetProgress() ? 2000 : 0;
        int32_t remoteId = 0;
        const int32_t remote = hw.CountRemoteImages(true, &remoteId, &remainingMs);
        if (remote >= 0)
            n += remote;
        // Milliseconds are rounded up to whole seconds, so that a short remainder does not show as
        // zero: 1500 becomes 2 and 1 becomes 1.
        fetcher->GetProgress()->SetCaptureProgress(n > 0 ? 1 : 0, n, (remainingMs + 999) / 1000);
    }
    // Catches the runs in which the remote wait did not reset the flags, such as single shots, M
    // series and failures after a trigger.
    if (flagsPending)
        hw.WriteCaptureFlags(0);
    // Gives the fetcher back to the camera after a failed or cancelled run as well; otherwise it
    // would be destroyed with the local pointer.
    if (heldFetcher)
        fCaptureFetcher = std::move(heldFetcher);
    (void)startFetcher;
    hw.SetBodyControl(1);
    if (result != 0 && gDebugManager)
        gDebugManager->Log("CCamera::MakeMorvaneCFShot() return %d", result);
    return result;
}
