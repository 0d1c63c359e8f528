#include "UTetherCaptures.h"

#include "UApplicationStart.h"
#include "UCamera.h"
#include "UCameraHW.h"
#include "UCameraProxyDirect.h"
#include "UCameraTestSize.h"
#include "UCaptureFetcher.h"
#include "UCaptureFetcherKvw.h"
#include "UCaptureFlowMacNG.h"
#include "UCaptureGenerator.h"
#include "UCaptureHeader.h"
#include "UCaptureManager.h"
#include "UCardImport.h"
#include "UClock.h"
#include "UCmosDark.h"
#include "UDarkFileWriter.h"
#include "UFileReference.h"
#include "UImageDataMacNG.h"
#include "URawImageBuffer.h"
#include "URawImageFile.h"
#include "USimBack.h"
#include "USimBackCorrection.h"
#include "USimPagesAux.h"
#include "USimPictures.h"
#include "USimReads.h"
#include "USimRemoteCaptures.h"
#include "USimSlots.h"
#include "USimStorage.h"
#include "USimTetheredBack.h"
#include "UStreamFactory.h"
#include "UTetherSeries.h"
#include "UTetherStart.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>

namespace fs = std::filesystem;

namespace {

// How long (real time) the main loop waits for the engine's threads to finish a fetch or a write
// before it calls the session stuck.
constexpr auto kMostWait = std::chrono::seconds(60);
// The clock's time a capture's takeover is given (ms): the session goes on at its end.
constexpr int64_t kTakeoverTime = 10000;

std::vector<uint8_t> FileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The stored 16-bit preview of a VXF (width x height pixels of three samples) as its reader
// unpacks it; empty when it has none.
std::vector<uint16_t> PreviewOf(const std::string& path, int32_t& width, int32_t& height)
{
    CRawImageFile document(CFileSpec(path.c_str()), false, 0);
    bool marked = false;
    width = height = 4000;   // the largest size taken
    if (document.ReadUngainedPreview(nullptr, width, height, marked, false, false) != 0 || width <= 0 || height <= 0)
        return {};
    std::vector<uint16_t> samples(size_t(width) * size_t(height) * 3);
    if (document.ReadUngainedPreview(samples.data(), width, height, marked, false, false) != 0)
        return {};
    return samples;
}

// The samples of a VXF's active area, row by row, and its size; empty when it cannot be read.
std::vector<uint16_t> ActiveSamplesOf(const std::string& path, int32_t& width, int32_t& height)
{
    width = height = 0;
    const std::vector<uint16_t> all = RawSamplesOf(path);
    CRawImageFile document(CFileSpec(path.c_str(), CFileSpec::kAccessReadOnly), false, 0);
    CRawImageFile::CTempOpen open(&document, true);
    CXPoint size;
    CXRect box;
    if (open.Failed() || !document.GetRawSize(size) || !document.GetBoundingBox(box) ||
        all.size() != size_t(size.fX) * size_t(size.fY) || box.fLeft < 0 || box.fTop < 0 || box.fRight > size.fX ||
        box.fBottom > size.fY || box.GetWidth() <= 0 || box.GetHeight() <= 0)
        return {};
    width = box.GetWidth();
    height = box.GetHeight();
    std::vector<uint16_t> active;
    for (int32_t y = box.fTop; y < box.fBottom; ++y) {
        const auto row = all.begin() + std::ptrdiff_t(y) * size.fX;
        active.insert(active.end(), row + box.fLeft, row + box.fRight);
    }
    return active;
}

// The captures a back's card holds: pictures of the scene far from the session's own, with ids
// of their own.
constexpr uint32_t kStoredCaptures = 2;
constexpr uint32_t kFirstStoredPicture = 500;
constexpr uint32_t kFirstStoredId = 9001;

// The most a sample of a VXF's 16-bit preview may differ from the card import's, in % of the
// import's highest sample.
constexpr double kMostPreviewDifference = 1.0;

// The sensor type of the CMOS backs, whose correction needs the back's dark file.
constexpr int32_t kCmosSensorType = 15;

}   // namespace

// A back's part: the captures generated for it that the host has not yet received, in the order
// they come, and those its card holds.
struct CTetherCaptures::sBack {
    CSimBack* fBack = nullptr;
    sTetherCaptureSettings fSettings;
    std::deque<sCaptureResult> fComing;    // released on the camera, not yet arrived
    std::vector<sCaptureResult> fStored;   // the captures its card holds
    std::unique_ptr<CSimPictures> fPictures;   // the pictures it takes for the host
    CSimPictures::sShotFault fShotFault;       // of their series
    int32_t fRawWidth = 0, fRawHeight = 0;     // its pictures' raw size (overscan and dark rows included)
    int32_t fPictureWidth = 0, fPictureHeight = 0;   // the picture's part of it, at its origin once read
};

// A VXF's 16-bit preview against the card import's: its size and the samples' differences.
struct CTetherCaptures::sPreviewCheck {
    bool fChecked = false;
    int32_t fWidth = 0, fHeight = 0;
    uint16_t fLow = 0, fHigh = 0;   // its samples' range
    uint16_t fScale = 0;            // the card import's highest sample
    double fMean = 0, fMost = 0;    // the differences, in % of that
    std::string fProblem;   // why they could not be compared
};

// A file the session wrote and the capture it came of, as the back generated it, with what its
// last check found.
struct CTetherCaptures::sFile {
    std::string fPath;
    std::string fBack;
    bool fKvw = false;
    sCaptureResult fSource;
    bool fChecked = false;
    std::string fProblem;   // how its raw data or samples differ; empty when equal
    sPreviewCheck fPreview;
    std::string fActiveOnly;   // how its samples were compared within the active areas, when so
    bool fSeries = false;     // a merged four- or sixteen-shot capture
    size_t fSeriesFrom = 0, fSeriesTo = 0;   // the back's pictures of it
};

void CTetherPreviews::Receive(int32_t width, int32_t height, int32_t rawWidth, int32_t rawHeight,
                              const uint16_t* pixels, void* data, double, const sCaptureSettingsBlock* header,
                              int32_t kind)
{
    auto* self = static_cast<CTetherPreviews*>(data);
    if (!self)
        return;
    sReceived received;
    received.fImageId = header ? header->GetInt32(sCaptureSettingsBlock::kImageIdOffset) : 0;
    received.fWidth = width;
    received.fHeight = height;
    received.fRawWidth = rawWidth;
    received.fRawHeight = rawHeight;
    received.fKind = kind;
    received.fPixels = pixels != nullptr;
    std::lock_guard<std::mutex> lock(self->fMutex);
    self->fReceived.push_back(received);
}

std::vector<CTetherPreviews::sReceived> CTetherPreviews::Take()
{
    std::lock_guard<std::mutex> lock(fMutex);
    return std::exchange(fReceived, {});
}

CTetherCaptures::CTetherCaptures(sEngine& engine, CTetherPreviews& previews, std::string folder, std::string scratch,
                                 std::function<void(const std::string&)> say)
    : fEngine(engine), fHardwarePreviews(previews), fFolder(std::move(folder)), fScratch(std::move(scratch)),
      fSay(std::move(say))
{
}

void CTetherCaptures::TakeHardwarePreviews()
{
    for (const CTetherPreviews::sReceived& r : fHardwarePreviews.Take()) {
        char line[160];
        if (r.fPixels)
            std::snprintf(line, sizeof line, "hardware preview of image %d: %d x %d of a raw area of %d x %d (kind %d)",
                          r.fImageId, r.fWidth, r.fHeight, r.fRawWidth, r.fRawHeight, r.fKind);
        else
            std::snprintf(line, sizeof line, "no hardware preview of image %d (reason %d)", r.fImageId, r.fKind);
        fSay(line);
        fUnchecked.push_back(r);
    }
}

void CTetherCaptures::TakeLeftOnBack()
{
    CCamera* camera = fEngine.fCameraProxy->GetCamera();
    CCaptureFetcher* fetcher = camera ? camera->GetCaptureFetcher() : nullptr;
    if (!fetcher)
        return;
    for (const CCaptureFetcher::sLeftOnBack& left : fetcher->TakeLeftOnBack()) {
        fSay("capture " + std::to_string(left.fId) + " was not saved (" + left.fWhy + "); it is still on the back");
        fLeftOnBack.push_back(std::to_string(left.fId) + " (" + left.fWhy + ")");
    }
}

CTetherCaptures::~CTetherCaptures()
{
    CCaptureHeader::SetSensorSizeCheck(true);
    SetCameraTestSensorSize(0, 0);
    std::error_code ignored;
    fs::remove_all(fScratch, ignored);
}

void CTetherCaptures::ApplySettings(const sTetherCaptureSettings& settings, sSimBackConfig& config)
{
    sCaptureParameters& p = config.fScene.Parameters();
    p.fWidth = settings.fWidth;
    p.fHeight = settings.fHeight;
    p.fEncoding = settings.fCompressed ? 3 : 1;
    p.fCalibration = "full";
    p.fPreviewWidth = 16;
    p.fPreviewHeight = 12;
    p.fReservedGap = 0;
    // A back's 8-bit preview is of kind 16, drawn through the tone table its header carries; a
    // 16-bit one is of kind 17. The generator names its plain 8-bit preview (format 0) kind 16 too.
    config.fPreviewFormat = settings.fPreviewBits == 16 ? 17 : settings.fPreviewBits == 8 ? 16 : 0;
    if (settings.fMultiShot)
        SimMakeMultiShot(config);
}

void CTetherCaptures::BackMade(const std::string& name, CSimBack& back, const sTetherCaptureSettings& settings,
                               bool calibration)
{
    // The headers of its captures carry their test size, not the sensor's, which the fetcher's
    // check of the sensor size would refuse.
    CCaptureHeader::SetSensorSizeCheck(false);
    auto entry = std::make_unique<sBack>();
    entry->fBack = &back;
    entry->fSettings = settings;
    back.Slots().SetSlotCount(8);
    // The back's pictures of its scene, with their own ids and short exposures.
    auto picture = [&back](uint32_t n, uint32_t id) {
        sCaptureParameters parameters = SimCaptureParameters(back.Config(), n, back.BackSerial());
        parameters.fExposureNumerator = 8;
        parameters.fExposureDenominator = 1000;
        parameters.fCaptureId = id;
        parameters.fSensorSeed = back.BackSerial();
        return parameters;
    };
    sCaptureResult first;
    if (MakeCapture(picture(0, 1), first) == 0) {
        // A multi-shot back's series is merged over the camera's raw buffer, which the camera
        // then lays out at the pictures' size, not the sensor's. Other backs keep the sensor's
        // layout, as their sessions always had it.
        if (settings.fMultiShot) {
            entry->fRawWidth = first.fRawWidth;
            entry->fRawHeight = first.fRawHeight;
            entry->fPictureWidth = first.fImageWidth;
            entry->fPictureHeight = first.fImageHeight;
            SetCameraTestSensorSize(first.fRawWidth, first.fRawHeight, first.fImageWidth, first.fImageHeight);
        }
        // The calibration block of the captures' size, which the generator gives every capture.
        if (calibration)
            back.Reads().SetCalibration(first.fCalibrationBlock);
        // A CMOS back's dark file, installed with the application as the back's calibration is.
        if (back.Config().fSensorType == kCmosSensorType && gStreamFactory) {
            const std::string path =
                gStreamFactory->GetSupportFilePath(CmosDarkFileName(int32_t(back.BackSerial())).c_str(), false);
            WriteDarkFile(fs::path(path).parent_path().string(), DarkFileForCapture(first));
        }
    }
    // Its card holds two captures of its own, taken before the session; a back without a card
    // reports none in its status.
    back.Storage().SetFiles({});
    if (!settings.fCard)
        SimAux(back).fCard.fFlags[0] = 0;
    for (uint32_t n = 0; n < (settings.fCard ? kStoredCaptures : 0); ++n) {
        sCaptureResult stored;
        if (MakeCapture(picture(kFirstStoredPicture + n, kFirstStoredId + n), stored) != 0)
            continue;
        char name[32];
        std::snprintf(name, sizeof name, "CF%06u.KVW", n + 1);
        back.Storage().AddImage(name, stored.fBytes, stored.fCaptureId);
        entry->fStored.push_back(std::move(stored));
    }
    fBacks[name] = std::move(entry);
}

bool CTetherCaptures::FetchEnded(CCaptureFetcher& fetcher, std::string& why)
{
    const auto until = std::chrono::steady_clock::now() + kMostWait;
    while (fetcher.IsFetchBusy()) {
        if (std::chrono::steady_clock::now() > until) {
            why = "a fetch did not end";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void CTetherCaptures::KeepImageTable()
{
    if (!fHostCapture)
        return;
    CCamera* camera = fEngine.fCameraProxy->GetCamera();
    if (CCameraHW* hw = camera ? camera->GetHW() : nullptr; hw && hw->GetConnectionMode(false) == 1)
        hw->PollForRemoteExposures(true, nullptr);
}

bool CTetherCaptures::AfterPoll(int32_t event, std::string& why)
{
    CCamera* camera = fEngine.fCameraProxy->GetCamera();
    CCaptureFetcher* fetcher = camera ? camera->GetCaptureFetcher() : nullptr;
    const auto until = std::chrono::steady_clock::now() + kMostWait;
    // The fetch the poll started and the conversions of the capture manager's slots.
    // The clock is only peeked at here: a read would move it on by as many steps as this loop
    // turns, which differs from run to run.
    CVirtualClock* clock = CurrentVirtualClock();
    auto busy = [camera, fetcher, clock] {
        if (fetcher && fetcher->IsFetchBusy())
            return true;
        if (CCaptureManager* manager = camera ? camera->GetCaptureManager() : nullptr)
            for (int32_t i = 0; i < manager->GetSlotCount(); ++i)
                if (CRemoteCapture* slot = manager->GetSlot(i);
                    slot && !slot->IsIdle() && !slot->IsReady(uint32_t(clock ? clock->Peek() : 0)))
                    return true;
        return false;
    };
    while (busy()) {
        if (std::chrono::steady_clock::now() > until) {
            why = "a fetch or a conversion did not end";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    TakeLeftOnBack();
    // The KVW fetcher writes into the capture folder under the flow's names, as the front end
    // sets it up once the poll has made it.
    if (auto* kvw = dynamic_cast<CCaptureFetcherKvw*>(fetcher);
        kvw && kvw->GetOutputFolder().GetPath().empty() && fEngine.fCaptureFlow->GetCaptureNameHandler())
        kvw->SetOutput(*fEngine.fCaptureFlow->GetCaptureNameHandler(), CFileSpec(fFolder.c_str()), false);
    if (event == 16 && camera) {
        // An instant preview of a fetched capture: shown, as the front end shows it.
        if (camera->ShowNextFetchedPreview() < 0)
            ++fPreviewsShown;
        TakeHardwarePreviews();
        return true;
    }
    if (event != 1)
        return true;
    struct sTold {
        CTetherCaptures& fSelf;
        ~sTold() { fSelf.TakeLeftOnBack(); }
    } told{*this};
    // The takeover waits on the clock while the engine's threads write the file, for as many
    // turns as their real time takes: the session goes on at a fixed time after its start, so
    // that every run logs the commands that follow alike.
    const int64_t start = clock ? clock->Peek() : 0;
    const bool taken = TakeOver(why);
    TakeHardwarePreviews();
    if (clock && taken) {
        const int64_t spent = clock->Peek() - start;
        if (spent > kTakeoverTime) {
            why = "taking the capture over took " + std::to_string(spent) + " ms of the clock, more than " +
                  std::to_string(kTakeoverTime);
            return false;
        }
        clock->Advance(kTakeoverTime - spent);
    }
    return taken;
}

// A file taken over is the oldest capture released and not yet arrived.
void CTetherCaptures::Arrived(const std::string& path, bool kvw)
{
    sFile written;
    written.fPath = path;
    written.fKvw = kvw;
    for (auto& [backName, back] : fBacks)
        if (!back->fComing.empty()) {
            written.fBack = backName;
            written.fSource = std::move(back->fComing.front());
            back->fComing.pop_front();
            break;
        }
    fFiles.push_back(std::move(written));
}

bool CTetherCaptures::TakeOver(std::string& why)
{
    // A capture the camera has ready, as the front end takes it over.
    if (fKvw) {
        for (;;) {
            CFileSpec file;
            const int32_t result = fEngine.fCameraProxy->SaveRemoteCapture(file, true);
            if (result != CCamera::kRemoteSaveDone)
                break;
            Arrived(file.GetPath(), true);
        }
        return true;
    }
    bool shown = false;
    fLastResult = fEngine.fCaptureFlow->Capture(0, &shown);
    if (fLastResult == 0) {
        Arrived(fEngine.fCaptureFlow->GetCaptureFileSpec().GetPath(), false);
    }
    return true;
}

bool CTetherCaptures::SetRemoteMode(bool kvw, double cancelAfter, std::string& why)
{
    // The switch runs on the camera's own thread while this loop goes on answering: it says that
    // it waits for the back when the switch takes long, and gives up once `cancelAfter` seconds
    // of the clock passed (0: never). The clock is only peeked at here.
    CCamera* camera = fEngine.fCameraProxy->GetCamera();
    if (!camera || !camera->StartRemoteKVWMode(kvw ? 1 : 0, nullptr, nullptr)) {
        why = "the camera refused the remote mode";
        return false;
    }
    CVirtualClock* clock = CurrentVirtualClock();
    const int64_t start = clock ? clock->Peek() : 0;
    const auto began = std::chrono::steady_clock::now();
    bool told = false;
    std::string message;
    CCamera::eRemoteSwitch state;
    while ((state = camera->RemoteSwitchState(&message)) == CCamera::eRemoteSwitch::kWaiting) {
        if (!told && std::chrono::steady_clock::now() - began > std::chrono::seconds(1)) {
            fSay("  waiting for the back ...");
            told = true;
        }
        if (cancelAfter > 0 && clock && double(clock->Peek() - start) >= cancelAfter * 1000)
            camera->CancelRemoteSwitch();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!message.empty())
        fSay("  " + message);
    if (state != CCamera::eRemoteSwitch::kDone && state != CCamera::eRemoteSwitch::kCancelled) {
        why = "the camera refused the remote mode";
        return false;
    }
    fKvw = camera->GetRemoteMode() == 1;
    return true;
}

bool CTetherCaptures::Release(const std::string& name, int32_t count, uint32_t cut, std::string& why)
{
    auto found = fBacks.find(name);
    if (found == fBacks.end()) {
        why = "the back \"" + name + "\" has no capture settings";
        return false;
    }
    sBack& back = *found->second;
    // An X1006 back tells of exposures taken on its camera only through its system status page:
    // without the page they would never arrive.
    if (back.fBack->Config().fGeneration == eSimGeneration::kX1006 && !back.fBack->Config().fSystemStatusPage) {
        why = "an X1006 back reports released exposures only through its system status page (status-page=yes)";
        return false;
    }
    std::vector<sSimRemoteCapture> captures;
    const uint32_t first = back.fBack->Slots().NextImageId();
    for (int32_t k = 0; k < count; ++k) {
        sSimRemoteCaptureSpec spec;
        spec.fImageId = first + uint32_t(k);
        spec.fWidth = back.fSettings.fWidth;
        spec.fHeight = back.fSettings.fHeight;
        spec.fCompressed = back.fSettings.fCompressed;
        spec.fSensorType = back.fBack->Config().fSensorType;
        spec.fPreviewFormat = back.fBack->Config().fPreviewFormat;
        // The back's own sensor, with the calibration it serves.
        spec.fSerial = back.fBack->BackSerial();
        spec.fSensorSeed = spec.fSerial;
        // A CCD back read through one output corrects the samples of a capture the host converts.
        spec.fBackCorrects = true;
        spec.fFirmwareRevision = back.fBack->FirmwareRevision();
        sSimRemoteCapture capture;
        sCaptureResult file;
        if (!MakeSimRemoteCapture(spec, capture, &file)) {
            why = "the generator refused the capture";
            return false;
        }
        captures.push_back(std::move(capture));
        back.fComing.push_back(std::move(file));
    }
    CVirtualClock* clock = CurrentVirtualClock();
    const uint64_t now = clock ? uint64_t(clock->Peek()) : 0;
    if (!ScriptSimRemoteBurst(*back.fBack, now + 10, 0, 0, std::move(captures))) {
        why = "the exposures could not be scripted on the back";
        return false;
    }
    if (cut > 0)
        back.fBack->Reads().SetDisconnect(first, cut);
    return true;
}

bool CTetherCaptures::Capture(const std::string& name, int32_t type, std::string& said, std::string& why)
{
    auto found = fBacks.find(name);
    if (found == fBacks.end()) {
        why = "the back \"" + name + "\" has no capture settings";
        return false;
    }
    sBack& back = *found->second;
    // The back takes the host's pictures from the first host capture on (its exposures released
    // on the camera come as before).
    if (!back.fPictures) {
        back.fPictures = std::make_unique<CSimPictures>(*back.fBack);
        back.fPictures->SetSamplesOnly(true);
        back.fPictures->SetReadoutTime(200);
        back.fPictures->SetShotFault(back.fShotFault);
    }
    // A back that streams the host no calibration (by its sensor and the firmware it runs now)
    // corrects its single shots itself.
    back.fPictures->SetCorrectsSingleShots(
        SimBackCorrectsWholly(back.fBack->Config().fSensorType, back.fBack->FirmwareRevision()));
    const size_t first = back.fPictures->Taken().size();
    // The raw buffer at the capturing back's raw size, active over its picture, when it is a
    // multi-shot one, else the sensor's.
    SetCameraTestSensorSize(back.fRawWidth, back.fRawHeight, back.fPictureWidth, back.fPictureHeight);
    bool shown = false;
    fHostCapture = true;
    fLastResult = fEngine.fCaptureFlow->Capture(type, &shown);
    fHostCapture = false;
    // What the camera's capture left in its status (2 done, 8 a shot's levels out of tolerance,
    // 9 the series rejected), which the flow received with the capture.
    CCamera* camera = fEngine.fCameraProxy->GetCamera();
    fLastStatus = camera ? camera->GetCaptureStatus() : 0;
    TakeHardwarePreviews();
    const size_t taken = back.fPictures->Taken().size();
    said = "result " + std::to_string(fLastResult) + ", " + std::to_string(taken - first) +
           (taken - first == 1 ? " exposure" : " exposures");
    if (fLastResult == 0) {
        sFile written;
        written.fPath = fEngine.fCaptureFlow->GetCaptureFileSpec().GetPath();
        written.fBack = name;
        // A single shot is the one picture the back took for it; a series is merged of the
        // pictures it took from its first on.
        if (type == 0 && taken == first + 1)
            written.fSource = back.fPictures->Capture(first);
        written.fSeries = type != 0;
        written.fSeriesFrom = first;
        written.fSeriesTo = taken;
        fFiles.push_back(std::move(written));
    }
    return true;
}

bool CTetherCaptures::SetShotFault(const std::string& name, const sTetherShotFault& fault, std::string& why)
{
    auto found = fBacks.find(name);
    if (found == fBacks.end()) {
        why = "the back \"" + name + "\" has no capture settings";
        return false;
    }
    sBack& back = *found->second;
    if (!back.fSettings.fMultiShot) {
        why = "the back \"" + name + "\" takes no series (multishot=yes)";
        return false;
    }
    CSimPictures::sShotFault& set = back.fShotFault;
    set = {};
    set.fDimEntry = fault.fDimEntry;
    set.fLight = fault.fLightPercent / 100.0;
    set.fMovedEntry = fault.fMovedEntry;
    set.fMoveX = fault.fMovedPixels;
    if (back.fPictures)
        back.fPictures->SetShotFault(set);
    return true;
}

bool CTetherCaptures::Transfer(const std::string& name, int32_t index, std::string& said, std::string& why)
{
    auto found = fBacks.find(name);
    if (found == fBacks.end()) {
        why = "the back \"" + name + "\" has no capture settings";
        return false;
    }
    const std::string path = fFolder + "/Storage " + std::to_string(index) + ".vxf";
    fLastResult = fEngine.fCameraProxy->TransferFromCameraStorage(CFileSpec(path.c_str()), index, nullptr, -1);
    said = "result " + std::to_string(fLastResult);
    if (fLastResult == 0) {
        // The proxy writes the converted capture; its 8-bit preview and thumbnail are rendered
        // with the current adjustments as the import of a camera-storage capture renders them.
        CRawImageFile document(CFileSpec(path.c_str()), false, 0);
        CImageData* data = fEngine.fImageData;
        if (!data || document.UpdateThumbnails(data->GetImageCorrection(), data->GetImageDescription(), nullptr) != 0) {
            why = "the previews of " + fs::path(path).filename().string() + " were not rendered";
            return false;
        }
    }
    if (fLastResult == 0) {
        // The capture the file is checked against is the one of its own unique id, not the one
        // stored at the index: after a delete another file holds that place on the card.
        sFile written;
        written.fPath = path;
        written.fBack = name;
        const uint64_t id = CRawImageFile(CFileSpec(path.c_str()), false, 0).GetImageUniqueID();
        const std::vector<sCaptureResult>& stored = found->second->fStored;
        const auto source = std::find_if(stored.begin(), stored.end(),
                                         [id](const sCaptureResult& capture) { return capture.fCaptureId == id; });
        if (source != stored.end())
            written.fSource = *source;
        else
            written.fProblem = fs::path(path).filename().string() + ": its unique id is that of no capture the back stored";
        written.fChecked = !written.fProblem.empty();
        fFiles.push_back(std::move(written));
    }
    return true;
}

void CTetherCaptures::WaitForWrites()
{
    const auto until = std::chrono::steady_clock::now() + kMostWait;
    for (const sFile& file : fFiles) {
        std::error_code error;
        while (!fs::exists(file.fPath, error) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The file against what the back generated, unless it was checked already: a KVW's raw data against the generated
// capture's; a VXF's raw samples and 16-bit preview against those of the card import of the
// generated capture's file.
void CTetherCaptures::Check(sFile& file)
{
    if (file.fChecked)
        return;
    file.fChecked = true;
    const std::string shown = fs::path(file.fPath).filename().string();
    const std::vector<uint8_t> written = FileBytes(file.fPath);
    if (file.fKvw) {
        // The raw data as the back sent it, bit for bit.
        const sCaptureResult& source = file.fSource;
        const size_t end = size_t(source.fRawOffset) + source.fRawByteCount;
        if (written.size() < end ||
            !std::equal(written.begin() + source.fRawOffset, written.begin() + std::ptrdiff_t(end),
                        source.fBytes.begin() + source.fRawOffset))
            file.fProblem = shown + ": its raw data differ from the generated capture's";
        return;
    }
    // The file road's conversion of the capture's file, as the card import makes it.
    const std::string card = fScratch + "/card", imported = fScratch + "/imported";
    std::error_code error;
    fs::remove_all(fScratch, error);
    fs::create_directories(card, error);
    const std::string kvw = card + "/" + fs::path(file.fPath).stem().string() + ".KVW";
    if (!WriteFileBytes(kvw, file.fSource.fBytes)) {
        file.fProblem = shown + ": the generated capture cannot be written";
        return;
    }
    CCardImporter importer(fEngine.fCaptureFlow, imported);
    const sCaptureOutcome outcome = importer.ImportCapture(kvw);
    if (outcome.fResult != 0) {
        file.fProblem = shown + ": the card import failed (" + std::to_string(outcome.fResult) + " " + outcome.fText + ")";
        return;
    }
    std::vector<uint16_t> want = RawSamplesOf(outcome.fPath), got = RawSamplesOf(file.fPath);
    // A back that corrects its captures for the host sends the image alone, where the card holds
    // the readout frame, whose overscan columns the card import keeps beside its active area: a
    // file that is its active area alone is compared with the import's active area, which must be
    // alike.
    if (!want.empty() && !got.empty() && got.size() != want.size()) {
        int32_t wantWidth = 0, wantHeight = 0, gotWidth = 0, gotHeight = 0;
        std::vector<uint16_t> wantActive = ActiveSamplesOf(outcome.fPath, wantWidth, wantHeight),
                              gotActive = ActiveSamplesOf(file.fPath, gotWidth, gotHeight);
        if (!wantActive.empty() && gotActive.size() == got.size() && wantWidth == gotWidth &&
            wantHeight == gotHeight) {
            file.fActiveOnly = "compared within the active areas (" + std::to_string(gotWidth) + " x " +
                               std::to_string(gotHeight) + "), of " + std::to_string(got.size()) +
                               " samples against the card import's " + std::to_string(want.size());
            want = std::move(wantActive);
            got = std::move(gotActive);
        }
    }
    if (want.empty() || got != want) {
        std::string first;
        if (got.size() == want.size()) {
            size_t differing = 0, at = 0;
            for (size_t k = got.size(); k-- > 0;)
                if (got[k] != want[k]) {
                    ++differing;
                    at = k;
                }
            first = ", " + std::to_string(differing) + " differ, the first at " + std::to_string(at) + ": " +
                    std::to_string(got[at]) + " for " + std::to_string(want[at]);
        }
        file.fProblem = shown + ": its raw samples (" + std::to_string(got.size()) + ") differ from the card import's (" +
                        std::to_string(want.size()) + ")" + first;
    }

    // The previews: the same size, and each sample's difference relative to the card import's
    // highest sample, on average and at most.
    sPreviewCheck& preview = file.fPreview;
    preview.fChecked = true;
    int32_t importWidth = 0, importHeight = 0;
    const std::vector<uint16_t> ours = PreviewOf(file.fPath, preview.fWidth, preview.fHeight),
                                theirs = PreviewOf(outcome.fPath, importWidth, importHeight);
    if (ours.empty() || theirs.empty()) {
        preview.fProblem = shown + (ours.empty() ? ": it has no 16-bit preview" : ": the card import's file has no 16-bit preview");
        return;
    }
    if (preview.fWidth != importWidth || preview.fHeight != importHeight) {
        preview.fProblem = shown + ": its preview is " + std::to_string(preview.fWidth) + " x " +
                           std::to_string(preview.fHeight) + ", the card import's " + std::to_string(importWidth) +
                           " x " + std::to_string(importHeight);
        return;
    }
    // A flat preview (a failed rendering) would compare equal with another flat one.
    const auto [low, high] = std::minmax_element(ours.begin(), ours.end());
    preview.fLow = *low;
    preview.fHigh = *high;
    if (*low == *high) {
        preview.fProblem = shown + ": every sample of its preview is " + std::to_string(*low);
        return;
    }
    double sum = 0;
    int32_t most = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
        const int32_t difference = std::abs(int32_t(ours[i]) - int32_t(theirs[i]));
        sum += difference;
        most = std::max(most, difference);
    }
    preview.fScale = *std::max_element(theirs.begin(), theirs.end());
    preview.fMean = 100.0 * sum / double(ours.size()) / std::max<double>(preview.fScale, 1);
    preview.fMost = 100.0 * most / std::max<double>(preview.fScale, 1);
}

// Every file of the back against what the back generated: "equal", or what differs first.
std::string CTetherCaptures::Compare(const std::string& name)
{
    WaitForWrites();
    int32_t compared = 0;
    for (sFile& file : fFiles) {
        if (file.fBack != name || file.fSource.fBytes.empty())
            continue;
        // Each file anew, as the files may have changed since the last look.
        file.fChecked = false;
        file.fPreview = sPreviewCheck();
        file.fProblem.clear();
        file.fActiveOnly.clear();
        Check(file);
        if (!file.fProblem.empty())
            return file.fProblem;
        if (!file.fActiveOnly.empty())
            fSay("  \"" + fs::path(file.fPath).filename().string() + "\": " + file.fActiveOnly);
        ++compared;
    }
    return compared ? "equal (" + std::to_string(compared) + ")" : "nothing to compare";
}

// Every VXF of the back: its 16-bit preview against the card import's (from the last check of the
// file, which the samples key makes, else checked now), each file's differences printed; "within 1 % (N)" when no sample of the N previews differs by more than 1 % of the card
// import's highest sample, else the first that does.
std::string CTetherCaptures::ComparePreviews(const std::string& name)
{
    WaitForWrites();
    int32_t compared = 0;
    std::string verdict;
    for (sFile& file : fFiles) {
        if (file.fBack != name || file.fKvw || file.fSource.fBytes.empty())
            continue;
        Check(file);
        const sPreviewCheck& preview = file.fPreview;
        const std::string shown = "\"" + fs::path(file.fPath).filename().string() + "\"";
        std::string problem = file.fProblem.empty() ? preview.fProblem : file.fProblem;
        if (problem.empty()) {
            char line[200];
            std::snprintf(line, sizeof line,
                          ": preview %d x %d, samples %u to %u; from the card import's, in %% of its highest "
                          "sample (%u): %.3f on average, %.3f at most",
                          preview.fWidth, preview.fHeight, unsigned(preview.fLow), unsigned(preview.fHigh),
                          unsigned(preview.fScale), preview.fMean, preview.fMost);
            fSay("  " + shown + line);
            if (preview.fMost > kMostPreviewDifference)
                problem = shown + ": its preview differs from the card import's by more than 1 %";
        }
        if (!problem.empty() && verdict.empty())
            verdict = problem;
        ++compared;
    }
    if (!verdict.empty())
        return verdict;
    return compared ? "within 1 % (" + std::to_string(compared) + ")" : "nothing to compare";
}

// Every merged series of the back developed with the multi-shot sequence, its CPSNR against the
// scene printed beside that of its first shot developed alone: "better (N)" when each of the N
// merges is above its first shot, else the first that is not.
std::string CTetherCaptures::CompareSeries(const std::string& name)
{
    WaitForWrites();
    auto found = fBacks.find(name);
    if (found == fBacks.end() || !found->second->fPictures)
        return "nothing to compare";
    const sBack& back = *found->second;
    const uint32_t seed = back.fBack->Config().fScene.Parameters().fSeed;
    int32_t compared = 0;
    std::string verdict;
    for (const sFile& file : fFiles) {
        if (file.fBack != name || !file.fSeries)
            continue;
        const std::string shown = "\"" + fs::path(file.fPath).filename().string() + "\"";
        std::error_code error;
        fs::create_directories(fScratch, error);
        const sTetherSeriesFigures figures =
            MeasureTetherSeries(file.fPath, *back.fPictures, file.fSeriesFrom, file.fSeriesTo, seed,
                                fScratch + "/first.vxf");
        std::string problem;
        if (!figures.fDeveloped) {
            problem = shown + ": not developed (" + std::to_string(figures.fShots) + " shots)";
        } else {
            char line[200];
            std::snprintf(line, sizeof line, ": %zu shots, CPSNR %.2f dB developed; the first shot alone%s %.2f dB",
                          figures.fShots, figures.fMerged, figures.fStep == 1 ? "" : " enlarged twice",
                          figures.fFirstAlone);
            fSay("  " + shown + line);
            if (!(figures.fMerged > figures.fFirstAlone))
                problem = shown + ": not above its first shot alone";
            else if (figures.fDarkEdgeLines > 0)
                problem = shown + ": " + std::to_string(figures.fDarkEdgeLines) + " edge rows or columns dark";
        }
        if (!problem.empty() && verdict.empty())
            verdict = problem;
        ++compared;
    }
    if (!verdict.empty())
        return verdict;
    return compared ? "better (" + std::to_string(compared) + ")" : "nothing to compare";
}

bool CTetherCaptures::Value(const std::string& key, std::string& value, std::string& why, bool& known)
{
    known = true;
    const size_t colon = key.find(':');
    const std::string what = key.substr(0, colon);
    if (what == "files") {
        WaitForWrites();
        std::vector<std::string> names;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(fFolder, error))
            if (entry.is_regular_file(error))
                names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        value.clear();
        for (const std::string& n : names)
            value += (value.empty() ? "\"" : " | \"") + n + "\"";
        if (value.empty())
            value = "none";
        return true;
    }
    if (key == "previews") {
        value = std::to_string(fPreviewsShown);
        return true;
    }
    if (key == "hw-previews") {
        // The previews the flow's preview target received since the last check, in order.
        TakeHardwarePreviews();
        value.clear();
        for (const CTetherPreviews::sReceived& r : std::exchange(fUnchecked, {})) {
            value += value.empty() ? "" : " | ";
            value += r.fPixels ? std::to_string(r.fWidth) + " x " + std::to_string(r.fHeight)
                               : "unavailable (" + std::to_string(r.fKind) + ")";
        }
        if (value.empty())
            value = "none";
        return true;
    }
    if (key == "left-on-back") {
        // The captures the fetcher told of as left on the back since the last check.
        TakeLeftOnBack();
        value.clear();
        for (const std::string& left : std::exchange(fLeftOnBack, {}))
            value += (value.empty() ? "" : " | ") + left;
        if (value.empty())
            value = "none";
        return true;
    }
    if (what == "back-slots" && colon != std::string::npos) {
        // The image ids the back's slots hold, in slot order.
        const auto found = fBacks.find(key.substr(colon + 1));
        if (found == fBacks.end()) {
            why = "the back \"" + key.substr(colon + 1) + "\" has no capture settings";
            return false;
        }
        value.clear();
        for (const sSimSlot& slot : found->second->fBack->Slots().Snapshot())
            if (slot.fState != 0)
                value += (value.empty() ? "" : " ") + std::to_string(slot.fImageId);
        if (value.empty())
            value = "none";
        return true;
    }
    if (what == "last-result") {
        value = std::to_string(fLastResult);
        return true;
    }
    if (key == "capture-status") {
        value = std::to_string(fLastStatus);
        return true;
    }
    if (what == "samples" && colon != std::string::npos) {
        value = Compare(key.substr(colon + 1));
        return true;
    }
    if (what == "series" && colon != std::string::npos) {
        value = CompareSeries(key.substr(colon + 1));
        return true;
    }
    if (what == "previews" && colon != std::string::npos) {
        value = ComparePreviews(key.substr(colon + 1));
        return true;
    }
    known = false;
    return false;
}
