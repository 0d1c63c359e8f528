// The event poll: on every tick of the main loop the capture pipeline is built when it is
// missing, the device's status is read and turned into one event number, and the connection
// phase shapes what the proxy sees. Main thread only; the fetcher and the capture manager guard
// their own data.
#include "UCamera.h"

#include "UCameraBodyFirmware.h"
#include "UCameraHW.h"
#include "UCameraBodyStatus.h"
#include "UCameraMemory.h"
#include "UCameraPreferences.h"
#include "UCameraUtility.h"
#include "UCaptureFetcher.h"
#include "UCaptureFetcherKvw.h"
#include "UCaptureFlow.h"
#include "UCaptureManager.h"
#include "UDebugManager.h"
#include "UFileReference.h"
#include "UHWInterface.h"
#include "UImageData.h"
#include "UMessageFactory.h"
#include "UMutex.h"
#include "UProgress.h"
#include "URawImageBuffer.h"
#include "UStreamedShotCorrection.h"
#include "UTaskManager.h"
#include "UVideoCamera.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Bits of the capture status.
constexpr uint16_t kControllerInitialised = 0x01;
constexpr uint16_t kFirstControllerInit = 0x80;
// Set once CheckBodyLink succeeds; until then PollStateIdle tries again on idle polls. A change of
// back clears it.
constexpr uint16_t kBodyLinkDone = 0x40;

// Flags of the device status.
constexpr uint32_t kFlagBackEvent = 0x01;
// Together with kFlagBackEvent this marks a back event on a device that is ready; without it
// PollEvent reports one of the waiting or capture events.
constexpr uint32_t kFlagReady = 0x02;
constexpr uint32_t kFlagCaptureCondition = 0x08;
constexpr uint32_t kFlagCapturing = 0x20;
constexpr uint32_t kFlagDisplaySetup = 0x400;
constexpr uint32_t kFlagEleventh = 0x800;
constexpr uint32_t kFlagStorage = 0x1000;
constexpr uint32_t kFlagBodyEvent = 0x2000;
constexpr uint32_t kFlagAlert = 0x4000;

// The poll record's flag word (the tether mode word) has this bit while the back is tethered to
// the host without confirmation, which is when it announces new images to the host.
constexpr uint32_t kNewImageFlag = 0x08;

// The lines of a camera-body firmware upgrade the poll starts go to the debug log.
void LogBodyFirmware(const char* line)
{
    DebugLog("%s", line);
}

constexpr int32_t kStatusTimeout = 100;
// Milliseconds, like the waits and the test window below.
constexpr uint32_t kTraceAge = 10000;
constexpr uint32_t kFetchMinimumWait = 5000;
constexpr uint32_t kFetchProgressWait = 2000;
constexpr uint32_t kTestModeWindow = 60000;
constexpr int32_t kTestModeValue = 48;
constexpr int32_t kTestModeTimed = 102;
constexpr int32_t kTestModeReady = 103;
// fEventLetters needs one character more than this for the terminating zero.
constexpr int32_t kEventLetterCount = 15;
constexpr int32_t kUnavailableAfterUpdate = 5;

bool KeyInt(const char* name, int32_t& value)
{
    // Without a debug manager the answer is false and the caller's default stays in value.
    return gDebugManager && gDebugManager->GetKeyInt(name, value);
}

CCaptureFlow* FlowOf(CImageData* imageData)
{
    // Only the capture flow binds itself there.
    return imageData && imageData->fCaptureFlow ? static_cast<CCaptureFlow*>(imageData->fCaptureFlow) : nullptr;
}

// The connection phase's filter of an event.
void ApplyConnectionPhase(int32_t& event, int32_t& phase)
{
    // The event passes unchanged, but the phase moves on so that the next 18 is not turned into a
    // second 10.
    if (phase == 3 && (event == 10 || event == 21)) {
        phase = 4;
        return;
    }
    switch (event) {
    // A missing device is reported once: the first 6 passes and sets phase -1, and further ones
    // become 0.
    case 6:
        if (phase == -1)
            event = 0;
        else
            phase = -1;
        break;
    case 2:
        if (phase == 0)
            phase = 1;
        break;
    // A waiting device first appears as 2, then stays silent as 0 until another event moves the
    // phase.
    case 3:
        if (phase == 2) {
            event = 0;
        } else if (phase == -1 || phase == 0) {
            event = 2;
            phase = 1;
        } else {
            event = 0;
            phase = 2;
        }
        break;
    // From phase 0, four idle polls in a row are seen as 2, 18, 10 and 0: the phase goes to 1, 3
    // and 4 and stays there, so the proxy is led through the connection even if the device was
    // ready from the start.
    case 18:
        if (phase == 0) {
            event = 2;
            phase = 1;
        } else if (phase == 3) {
            event = 10;
            phase = 4;
        } else if (phase == 4) {
            event = 0;
        } else if (phase <= 2) {
            phase = 3;
        }
        break;
    default:
        break;
    }
}

}  // namespace

int32_t CCamera::PreviewModeForPoll() const
{
    return fPreviewTarget.fMode;
}

bool CCamera::UsesCaptureManager() const
{
    // When this is false although a fetcher exists, PollCaptureManager reports complete captures
    // directly as event 1.
    return fCaptureManager && fCaptureFetcher && fHW && fHW->GetConnectionMode(false) == 1 && fRemoteMode != 1;
}

bool CCamera::IsCaptureAvailable()
{
    // A busy camera counts as having a capture, so that CanCapture and IsReadyToShoot refuse a new
    // one during an initialisation.
    if (fBusy)
        return true;
    if (fCaptureFetcher && fHW && fHW->GetConnectionMode(false) == 1)
        return fCaptureFetcher->IsFetchBusy() || fCaptureFetcher->FirstCompleteCapture() > 0;
    return false;
}

bool CCamera::CanCapture()
{
    return !IsCaptureAvailable() && !fBusy;
}

// Unlike IsCaptureAvailable this ignores fBusy and asks the capture slots: a slot that is still
// working on a capture counts too.
bool CCamera::HasCaptureAvailable()
{
    if (!fCaptureFetcher || !fHW || fHW->GetConnectionMode(false) != 1)
        return false;
    if (fCaptureFetcher->IsFetchBusy())
        return true;
    if (!UsesCaptureManager())
        return false;
    for (int32_t i = 0; i < fCaptureManager->GetSlotCount(); ++i)
        if (CRemoteCapture* slot = fCaptureManager->GetSlot(i); slot && !slot->IsIdle())
            return true;
    return false;
}

bool CCamera::IsReadyToShoot()
{
    if (fBusy || IsCaptureAvailable() || !fHW)
        return false;
    const int32_t backType = fHW->GetBackType();
    // Just the back types 50 to 53 are asked whether they can shoot, and not with body type 125;
    // other combinations are ready once nothing is busy or waiting.
    if (backType < 50 || backType > 53 || fBodyType == 125)
        return true;
    return fHW->AbleToShoot(0, false, nullptr, 0, 1);
}

void CCamera::PushPreviewSize()
{
    // The flag limits the transfer to one per change. PollEvent raises it again after event 2 so
    // that the size is sent anew.
    if (!fPreviewSizeChanged)
        return;
    if (fHW)
        fHW->SetCaptureTiming(fPreviewWidth, fPreviewHeight);
    fPreviewSizeChanged = false;
}

void CCamera::PollStateIdle()
{
    // The capture setup takes this poll for itself; the body link and the burst wait for a later
    // one.
    if ((fCaptureStatus & kCaptureReady) == 0) {
        InitCapture();
        return;
    }
    if ((fCaptureStatus & kBodyLinkDone) == 0 && fHW && fHW->CheckBodyLink(true))
        fCaptureStatus |= kBodyLinkDone;
    // The default of -1 keeps an absent key from looking like 0. The value 0 releases one picture,
    // guarded by fBurstStarted; positive values are handled in PollCaptureManager.
    int32_t interval = -1;
    if (!fBurstStarted && fHW && fHW->CanReleaseFromHost() && KeyInt("BurstInterval", interval) && interval == 0) {
        fBurstStarted = true;
        fHW->TakePictureFromCamera();
    }
}

// Decides whether the captures waiting on the device are fetched in this poll. It starts nothing
// itself: PollEvent calls StartFetch when the answer is true.
bool CCamera::FetchCapturesNow()
{
    if (!fCaptureFetcher)
        return false;
    CCaptureFlow* flow = FlowOf(fImageData);
    CProgress* progress = flow && flow->GetProgress() ? flow->GetProgress() : fProgress;
    const uint32_t wait = progress ? kFetchProgressWait : 0;
    // The count of captures waiting on the device; the fetcher asks the same.
    int32_t remainingTime = 0;
    const int32_t pending = fHW ? fHW->CountRemoteImages(false, nullptr, &remainingTime) : 0;
    bool answer = pending > 0;
    int32_t minimum = 0;
    // With a minimum of 3 and two captures waiting, the fetch is held back until a third arrives
    // or the count has stayed at two for more than 5000 ms.
    if (answer && KeyInt("FetchCapturesMinimum", minimum) && pending < minimum) {
        const uint32_t now = GetMilliseconds();
        // A changed count restarts the wait, so a running series is collected before it is
        // fetched.
        if (pending != fFetchWaitCount) {
            fFetchWaitCount = pending;
            fFetchWaitSince = now;
        }
        answer = now - fFetchWaitSince > kFetchMinimumWait;
    } else if (!answer) {
        // Forgetting the count makes the next capture start a new wait; otherwise an equal count
        // would be measured from an old time.
        fFetchWaitCount = 0;
    }
    if (!answer && wait > 0 && progress)
        progress->SetValue(int32_t(progress->GetLastValue()));   // keeps the progress alive
    return answer;
}

// Passes complete captures to the manager and looks for a result to report. Setting handled makes
// PollEvent skip the device status in this poll, while event changes just when there is something
// to tell.
void CCamera::PollCaptureManager(bool& handled, int32_t& event, bool fromOpenDevice)
{
    if (!fCaptureFetcher)
        return;
    const bool ignoreCF = IsDebugKeySet("ignoreCF");
    CCaptureFlow* flow = FlowOf(fImageData);
    CProgress* progress = flow && flow->GetProgress() ? flow->GetProgress() : fProgress;
    if (fCaptureFetcher->FirstCompleteCapture() > 0) {
        handled = true;
        if (!ignoreCF) {
            if (UsesCaptureManager()) {
                // Runs on each poll with a complete capture, which is cheap: SetMode returns at
                // once when neither the mode nor a larger slot count asks for work.
                if (fCameraMemory)
                    fCameraMemory->SetMode(3, uint32_t(fCaptureManager->GetSlotCount()));
                fCaptureManager->CaptureAvailable(progress, false);
            } else {
                event = 1;
            }
        }
    }
    if (UsesCaptureManager()) {
        int32_t interval = 0;
        // Despite its name the value is used as a number of captures in flight: with 2, a picture
        // is released while fewer than two slots are occupied and no fetch is running.
        if (fHW->CanReleaseFromHost() && KeyInt("BurstInterval", interval) && interval > 0) {
            int32_t inFlight = 0;
            for (int32_t i = 0; i < fCaptureManager->GetSlotCount(); ++i)
                if (CRemoteCapture* slot = fCaptureManager->GetSlot(i); slot && !slot->IsIdle())
                    ++inFlight;
            if (inFlight < interval && !fCaptureFetcher->IsFetchBusy()) {
                fHW->TakePictureFromCamera();
                fBurstStarted = true;
            }
        }
        const uint32_t now = GetMilliseconds();
        int32_t readyId = -1;
        // Instant previews are reported for an open device alone. Finished captures are also
        // reported after the device has closed, through the branch below.
        if (fromOpenDevice && fCaptureManager->InstantPreviewAvailable(PreviewModeForPoll(), fLastPreviewId)) {
            event = 16;
            int32_t minimum = 0;
            // With a minimum of 500 ms and the last preview 300 ms ago, a finished capture wins
            // and event 1 replaces 16; without a finished capture the preview is still reported. A
            // negative minimum counts as 0.
            if (KeyInt("MinimumPreviewTime", minimum) && fLastPreviewTime != 0 &&
                now - fLastPreviewTime <= uint32_t(minimum < 0 ? 0 : minimum) && fCaptureManager->CaptureReady(&readyId)) {
                // A young preview waits while a finished capture can be taken instead.
                char text[48];
                std::snprintf(text, sizeof text, " Ready(%d %.3f)", readyId, double(now - fStartTime) / 1000.0);
                fCaptureDebug += text;
                event = 1;
            }
        } else if (fCaptureManager->CaptureReady(&readyId)) {
            char text[48];
            std::snprintf(text, sizeof text, " Ready(%d %.3f)", readyId, double(now - fStartTime) / 1000.0);
            fCaptureDebug += text;
            event = 1;
        }
    }
    // A capture whose download failed before a slot took it holds no data any more (the fetch
    // thread deleted it): it is reported too, or it would vanish without a word once the back is
    // gone or nothing else is in flight.
    if (!handled && event != 1 && event != 16 &&
        (fCaptureFetcher->CountCapturesHoldingData() > 0 || fCaptureFetcher->HasUnreportedReadError()))
        event = 20;
    // In this mode UsesCaptureManager is false, so the caller has to take the capture itself; it
    // is told even when ignoreCF held the event back above.
    if (fRemoteMode == 1 && handled)
        event = 1;
}

void CCamera::RecordEventLetter(int32_t event)
{
    // The table is read for events 0 to 20. Anything else, such as event 21, shows as an
    // exclamation mark.
    const char letter = event >= 0 && event <= 20 ? kEventLetters[event] : '!';
    size_t length = std::char_traits<char>::length(fEventLetters);
    if (length >= size_t(kEventLetterCount)) {
        // Drops the oldest letter. Moving length - 1 characters leaves out the terminator, which
        // is written anew below.
        std::memmove(fEventLetters, fEventLetters + 1, length - 1);
        --length;
    }
    fEventLetters[length] = letter;
    fEventLetters[length + 1] = 0;
}

// Measures how long images take to arrive: the polls between two image events are counted with
// their first and last time, then logged and reset by the next event 1 or 16.
void CCamera::TimeTestModeEvent(int32_t event, uint32_t now)
{
    const auto seconds = [this](uint32_t time) { return double(time - fStartTime) / 1000.0; };
    if (event == 1 || event == 16) {
        DebugLog("PollEvent(): %d %d[%.3f %.3f] Time=%.3f", event, fTimedPolls, seconds(fTimedFirst),
                 seconds(fTimedLast), seconds(now));
        fTimedPolls = 0;
        fTimedFirst = fTimedLast = fTimedEvent = now;
        fTimerStopped = false;
        return;
    }
    if (fTimerStopped)
        return;
    // The unsigned difference stays right when the millisecond counter wraps around.
    if (now - fTimedEvent <= kTestModeWindow) {
        if (fTimedPolls == 0)
            fTimedFirst = now;
        fTimedLast = now;
        ++fTimedPolls;
        return;
    }
    DebugLog("PollEvent(): %d %d[%.3f %.3f] Time=%.3f", event, fTimedPolls, seconds(fTimedFirst),
             seconds(fTimedLast), seconds(now));
    // After 60 seconds without an image one line is logged and counting rests until the next image
    // event, which keeps an idle camera from filling the log.
    fTimerStopped = true;
}

// Produces one event per call. The pipeline is built first, then either live video or the device
// status supplies a raw event, and fCameraState is set from that. After this the connection phase
// and the test modes may change the number, so what is returned can differ from fCameraState.
// While fBusy is set, neither the pipeline nor the device status is touched and the raw event is
// 0.
int32_t CCamera::PollEvent()
{
    // The device belongs to the remote-mode switch while it runs.
    if (IsSwitchingRemoteMode())
        return 0;
    // 1. Clock, timing text and task manager.
    uint32_t now = GetMilliseconds();
    // Zero means not started yet. The times in the logs here and in InitCamera count from this
    // value.
    if (fStartTime == 0)
        fStartTime = now;
    {
        // "PollEvent Time=" and the seconds with three decimals, written as integers: a poll comes
        // every tick of the main loop, and formatting a double costs more than the rest of an idle
        // poll.
        static constexpr char kPrefix[] = "PollEvent Time=";
        char text[48];
        // A 32-bit millisecond count has at most seven digits of seconds, so the four characters
        // written behind them fit into the buffer.
        char* end = std::to_chars(text, text + 32, now / 1000).ptr;
        const uint32_t fraction = now % 1000;
        // For 12045 ms the number gives "12" and these four lines append ".045", with the leading
        // zero kept. No terminator is written, hence the explicit length in the append.
        end[0] = '.';
        end[1] = char('0' + fraction / 100);
        end[2] = char('0' + fraction / 10 % 10);
        end[3] = char('0' + fraction % 10);
        fCaptureDebug.assign(kPrefix, sizeof kPrefix - 1);
        fCaptureDebug.append(text, size_t(end + 4 - text));
    }
    CCaptureFlow* flow = FlowOf(fImageData);
    // The fetcher needs the task manager for its mutexes, so no pipeline is built until a capture
    // flow has supplied one or it was set before.
    if (!fTaskManager && flow)
        fTaskManager = flow->GetTaskManager();
    if (fRawBuffer)
        fRawBuffer->PollHook(0);
    const bool normalMode = fHW && fHW->GetConnectionMode(false) == 1;

    // 2. The capture pipeline.
    if (!fBusy) {
        if (!fCaptureFetcher && fTaskManager && !IsDebugKeySet("nocf")) {
            // The device's lock first, so that the fetcher's threads never see the old one.
            if (fHW)
                fHW->SetHWMutex(fTaskManager->NewMutex());
            if (fRemoteMode == 1) {
                fCaptureFetcher = std::make_unique<CCaptureFetcherKvw>(fHW.get(), fTaskManager, fRemoteCallback != nullptr,
                                                                       fCameraMemory.get(), GetGPSStack());
                if (fRemoteCallback)
                    fRemoteCallback(fRemoteCallbackData, true);
            } else {
                fCaptureFetcher = std::make_unique<CCaptureFetcher>(fHW.get(), fTaskManager);
            }
            if (!fFetcherMutex)
                fFetcherMutex.reset(fTaskManager->NewMutex());
            fCaptureFetcher->SetPreviewOption(fPreviewTarget.fMode == 2 || fPreviewTarget.fMode == 3);
            // A manager that already exists has to learn of the new fetcher, since it was handed
            // its fetcher when it was made.
            if (fCaptureManager)
                fCaptureManager->SetFetcher(fCaptureFetcher.get());
        }
        // Waits for the finished capture setup and for the streamed correction, whose calibration
        // the new manager is given below.
        if (fCaptureFetcher && fRemoteMode == 0 && (fCaptureStatus & kCaptureReady) != 0 && fHW &&
            fStreamedCorrection) {
            int32_t depth = 0;
            // Without the debug key the manager gets three slots in connection mode 1 and is
            // dropped in other modes.
            if (!KeyInt("maxcaptures", depth))
                depth = normalMode ? 3 : 0;
            if (depth < 1) {
                fCaptureManager.reset();
            } else if (fCaptureManagerAllowed && (!fCaptureManager || fCaptureManager->GetSlotCount() != depth)) {
                // Destroyed before its successor is made, so that two managers never use the
                // fetcher and the camera memory together.
                fCaptureManager.reset();
                fCaptureManager = std::make_unique<CCaptureManager>(fCaptureFetcher.get(), depth, fTaskManager,
                                                                    fHW->GetTimeSource(), fCameraMemory.get(),
                                                                    fHW->GetTimingLog());
                fCaptureManager->SetCalibration(fStreamedCorrection->GetCalibration());
                // A copy, because the values being passed come from the very field that the call
                // is about to set.
                const sPreviewTarget target = fPreviewTarget;
                SetPreviewTarget(target.fCallback, target.fUserData, target.fFactor, target.fMode);
                if (fRawBuffer)
                    fRawBuffer->SetupPreview(fPreviewTarget);
            }
        }
        if (fCaptureFetcher) {
            CProgress* progress = flow && flow->GetProgress() ? flow->GetProgress() : fProgress;
            // With a manager the fetcher gets no progress of its own; the manager receives it
            // through CaptureAvailable.
            fCaptureFetcher->SetProgress(fCaptureManager ? nullptr : progress);
        }
    }

    int32_t event = 0;
    uint32_t flags = 0;
    if (fLiveVideo && fLiveVideo->IsRunning()) {
        // 3. Live video takes the poll.
        if (!fHW || !fHW->IsOpen())
            event = 15;
        else
            event = fLiveVideo->Poll() ? 14 : 0;
    } else if (!fBusy) {
        // 4. The device's status.
        fCameraState = kStateNoCamera;
        if (!(gCameraPreferences && gCameraPreferences->fWorkWithoutDevice) && fHW) {
            std::string trace;
            bool tracing = false;
            {
                char tether[40] = {};
                const uint32_t stamp = fHW->GetLastTetherText(tether, sizeof tether);
                // Tracing is on for polls within ten seconds of the last tether text, which keeps
                // the log to the time around a device exchange.
                if (stamp != 0 && now - stamp < kTraceAge) {
                    tracing = true;
                    char text[32];
                    std::snprintf(text, sizeof text, "%d:PollEvent() ", int32_t(now - stamp));
                    trace = text;
                }
            }
            const bool ignoreCF = IsDebugKeySet("ignoreCF");
            bool initRequest = false;
            bool handled = false;
            // The answer if no device is open, and also in connection mode 2, where neither branch
            // below runs.
            event = 6;
            if (!fHW->IsOpen()) {
                // Captures that are already on the host can still be finished and reported after
                // the device has closed.
                if (fCaptureFetcher && normalMode && !ignoreCF)
                    PollCaptureManager(handled, event, false);
            } else if (!fHW->IsConnectionMode2()) {
                // Stands for an open device with nothing to tell; the checks below replace it when
                // they find something.
                event = 18;
                bool quiet = false;
                if (fCaptureFetcher && normalMode) {
                    sPollRecord* record = fHW->GetPollRecord();
                    // A back that does not announce images to the host is neither fetched from nor
                    // reported for waiting captures. Without a poll record it is treated as
                    // announcing.
                    quiet = record && (record->fTetherMode & kNewImageFlag) == 0;
                    if (!quiet) {
                        if (fCaptureFetcher->IsFetchBusy()) {
                            handled = true;
                        } else if (FetchCapturesNow()) {
                            fCaptureFetcher->StartFetch(nullptr);
                            handled = true;
                            fPendingFetchId = -1;
                        } else if (fPendingFetchId > 0) {
                            if (fRawBuffer) {
                                for (int32_t id = fPendingFetchId; id > 0; id = fCaptureFetcher->NextAvailableCapture(id))
                                    fRawBuffer->ReportImageUnavailable(fBackSerial, id, kUnavailableAfterUpdate);
                            }
                            fPendingFetchId = -1;
                        }
                    }
                    PollCaptureManager(handled, event, true);
                }
                if (!handled) {
                    int16_t zero = 0, pending = 0;
                    // Also delivers the number of captures waiting on the device, which decides
                    // between events 1 and 4 further down.
                    const int32_t result = fHW->ReadCaptureState(&flags, &zero, &pending, kStatusTimeout);
                    if (tracing) {
                        char text[64];
                        std::snprintf(text, sizeof text, "Status(0x%x, %d)=%d Init=%d ", flags, pending, result,
                                      fCaptureStatus);
                        trace += text;
                    }
                    // Until both low status bits are set, only events 2 and 3 are produced here
                    // and the other status flags are left for later polls.
                    if ((fCaptureStatus & 3) != 3) {
                        if (result != 0) {
                            event = 3;
                        } else if ((flags & kFlagReady) != 0) {
                            event = 2;
                            // With the controller still to do, the initialisation runs in this
                            // same poll. If it is done already, event 2 goes on to the caller and
                            // nothing is started here.
                            initRequest = (fCaptureStatus & kControllerInitialised) == 0;
                        } else {
                            event = (flags & kFlagBackEvent) != 0 ? 2 : 3;
                        }
                        // Takes back the event and the request together, so InitCamera does not
                        // run in this poll.
                        if (event == 2 && normalMode && fHW->GetDeviceValue(22) == 0) {
                            event = 3;
                            initRequest = false;
                        }
                        if (result == 0 && (flags & 3) == kFlagBackEvent)
                            fHW->SetStatusByte(0);
                    } else if (result == -18) {
                        event = 15;
                    } else if (result == -1) {
                        event = 2;
                    } else if (result != 0) {
                        CHWInterface* hwInterface = fHW->GetInterface();
                        // A failed read on an interface that is still connected is passed over as
                        // idle and tried again on the next poll; otherwise the connection counts
                        // as lost.
                        event = hwInterface && hwInterface->IsConnected() ? 18 : 15;
                    } else {
                        event = 18;
                        if ((flags & 3) == 3) {
                            // A back event: the same back again, or another one.
                            fHW->ReadBackInfo();
                            const int32_t serial = fHW->GetBackSerial();
                            // A stored serial of 0 or -1 means that the back was not known, so it
                            // is handled like a different one.
                            if (fBackSerial == 0 || fBackSerial == -1 || fBackSerial != serial) {
                                // Keeps the controller bits and clears the rest, including the
                                // capture setup and the body link. The next InitCamera therefore
                                // goes straight to its back stage.
                                fCaptureStatus = uint16_t((fCaptureStatus & kFirstControllerInit) | kControllerInitialised);
                                event = 2;
                            } else {
                                // The same back has announced itself again: nothing is initialised
                                // anew, but it is given the body type and the settings once more.
                                fHW->WriteCameraBodyType(fBodyType, true);
                                fHW->SetStatusByte(0);
                                fHW->SyncCameraSettings();
                            }
                        } else if ((flags & kFlagReady) != 0) {
                            // At most one of these branches runs per poll, so their order is the
                            // priority between conditions that are flagged together.
                            if ((flags & kFlagDisplaySetup) != 0) {
                                if (fHW->ReadDisplaySetup() == 0) {
                                    CCameraBodyStatus* body = fHW->GetCameraBodyStatus(false);
                                    const std::string model =
                                        body ? CameraBodyName(uint32_t(body->fBodyType)) : std::string();
                                    // The name is empty when no body status exists, and then no
                                    // package is tested.
                                    if (!model.empty() && !fHW->NoFirmwareUpdate()) {
                                        const CFileSpec package(
                                            (gResourcesFolderSpec.GetPath() + "/Firmware/Combined.qpk").c_str());
                                        if (TestCameraBodyFirmware(model.c_str(), fHW->GetBodyRevision(), package) ==
                                            kBodyFirmwareUpgradeWanted) {
                                            std::unique_ptr<CProgress> upgrade(
                                                gMessageFactory ? gMessageFactory->NewProgress() : nullptr);
                                            // The upgrade is started from within the poll, and its
                                            // result is logged without changing the event. The
                                            // progress is null if there is no message factory.
                                            const int32_t result =
                                                UpgradeCameraBodyFirmware(upgrade.get(), package, &LogBodyFirmware, true);
                                            DebugLog("PollEvent: camera body firmware upgrade result %d", int(result));
                                        }
                                    }
                                }
                                if (fLiveVideo)
                                    fLiveVideo->ResetGeometry(0);
                                if (!fHW->TakeStatusToggle())
                                    event = 10;
                                fHW->SetSettingsChanged(0);
                            } else if ((flags & kFlagBodyEvent) != 0) {
                                bool ok = true;
                                // Both ways lead to event 10, but the alert is just cleared,
                                // whereas without it the display setup must be read successfully
                                // first.
                                if ((flags & kFlagAlert) != 0)
                                    fHW->ClearBodyEvent();
                                else
                                    ok = fHW->ReadDisplaySetup() == 0;
                                if (ok && !fHW->TakeStatusToggle())
                                    event = 10;
                            } else if ((flags & kFlagStorage) != 0) {
                                uint32_t words[18] = {};
                                // If the card cannot be read the event stays 18. A non-zero low
                                // byte in the second word means a card is present and gives 13,
                                // zero gives 12.
                                if (fHW->ReadCardInfo(words, true))
                                    event = (words[1] & 0xFF) != 0 ? 13 : 12;   // the card's first flag byte
                                fHW->SetStorageChanged(false);
                            } else if (fHW->TakeStatusEvent()) {
                                event = 10;
                            } else if ((flags & kFlagAlert) != 0) {
                                fHW->ClearBodyEvent();
                                event = 21;
                            }
                            // Waiting captures come after the events above: if a setting or card
                            // change was found, event 1 has to wait for a later poll.
                            if (event == 2 || event == 18) {
                                if (pending > 0 && (fCaptureStatus & kCaptureReady) != 0 && !quiet)
                                    event = 1;
                                else if ((flags & kFlagEleventh) != 0)
                                    event = 11;
                                else if (event == 18)
                                    PushPreviewSize();
                            }
                        }
                        // A device that is not ready overrides what was chosen so far. Flags 0x08
                        // give 4; 0x20 gives 4 with nothing pending and 1 with two captures
                        // pending; neither flag gives 5.
                        if ((flags & kFlagReady) == 0) {
                            if ((flags & kFlagCaptureCondition) != 0)
                                event = 4;
                            else if (!quiet && (flags & kFlagCapturing) != 0)
                                event = pending < 1 ? 4 : 1;
                            else
                                event = 5;
                        }
                        if (event == 18 || (event == 0 && fCameraState == 18)) {
                            fCameraState = 18;
                            PollStateIdle();
                        } else if (event == 1 && fCaptureFetcher && normalMode) {
                            // The fetch is started here and the poll counts as idle. The capture
                            // is reported by PollCaptureManager on a later poll, once it has been
                            // processed.
                            fCaptureFetcher->StartFetch(nullptr);
                            event = 18;
                        }
                    }
                }
            }
            // h. The immediate initialisation and the state.
            if (tracing) {
                char text[32];
                std::snprintf(text, sizeof text, "res=%d %c ", event, initRequest ? 'T' : 'F');
                trace += text;
            }
            // Called without progress and settings, so the gains fall back to 1. The proxy sees 0,
            // since the initialisation it would be asked for has just been tried.
            if (event == 2 && initRequest) {
                InitCamera(nullptr, nullptr);
                event = 0;
            }
            // A change of settings leaves the device in its idle state, so 10 is kept as 18 here
            // while the event itself is still reported.
            if (event == 10)
                fCameraState = 18;
            else if (!(event == 0 && fCameraState == 18))
                fCameraState = event;
            // i.
            if (ignoreCF && event == 1)
                event = 18;
            if (tracing) {
                char text[16];
                std::snprintf(text, sizeof text, "res=%d", event);
                trace += text;
                DebugLog("%s", trace.c_str());
            }
            if (event == 6 || event == 10 || event == 11)
                if (sPollRecord* record = fHW->GetPollRecord())
                    record->fLastPoll = 0;
        }
    }

    // 6. The connection phase.
    ApplyConnectionPhase(event, fConnectionPhase);
    // The status line is written for what the proxy is told.
    if (event != 18 && IsDebugKeySet("SynchCamera"))
        DebugLog("PollEvent: statusBits %08X event %ld", flags, long(event));

    // 7. Developer test modes.
    now = GetMilliseconds();
    // Both modes turn an idle poll into event 1, which makes the caller act as if a capture had
    // arrived.
    const int32_t testMode = debugValue[kTestModeValue];
    if (testMode == kTestModeTimed || testMode == kTestModeReady) {
        if (event == 18)
            event = 1;
        if (testMode == kTestModeTimed)
            TimeTestModeEvent(event, now);
    }

    // A lost connection is what the back firmware download waits for while the back restarts.
    if (event == 15)
        fDisconnectSeen = true;

    // 8.
    if (event == 13)
        std::fputs("StorageMediaInserted\n", stderr);
    else if (event == 12)
        std::fputs("StorageMediaRemoved\n", stderr);

    // 9. and 10.
    RecordEventLetter(event);
    if (event == 2) {
        fDeviceResetSeen = true;
        // A width of 0 means that no preview size was chosen, so there is nothing to send again.
        if (fPreviewWidth != 0)
            fPreviewSizeChanged = true;
    }

    // 11. The ring of the reported events.
    if (event != 1)
        fCaptureDebug.clear();
    // These states repeat from poll to poll and would push everything else out of the eight
    // entries, so they are returned without being recorded.
    if (event == 3 || event == 6 || event == 18)
        return event;
    // The count is never reduced and its low three bits choose the entry: with nine events
    // recorded, the next one goes to index 1. LogInitState reads the ring with the same mask.
    fEvents[fEventCount & 7] = sEvent{now, event};
    ++fEventCount;
    return event;
}
