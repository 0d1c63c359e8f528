// Runs a tethered session against simulated backs, as the application would run it with backs
// attached: see --help.
#include "UApplicationStart.h"
#include "UCameraHW.h"
#include "UCameraMac.h"
#include "UCameraProxyDirect.h"
#include "UCaptureFetcher.h"
#include "UCaptureFlowMacNG.h"
#include "UClock.h"
#include "UDebugPrint.h"
#include "UDevice.h"
#include "UDeviceManagerMac.h"
#include "UHWInterface.h"
#include "UScsiTaskRegistry.h"
#include "USimBack.h"
#include "USimBus.h"
#include "USimTetheredBack.h"
#include "UTetherCaptures.h"
#include "UTetherScript.h"
#include "UTetherStart.h"
#include "UUserInterfaceHeadless.h"
// live video and firmware
#include "UCameraBodyStatus.h"
#include "UCameraUtility.h"
#include "UFileReference.h"
#include "UFireWireAccess.h"
#include "UFirmwareImageGenerator.h"
#include "UProgress.h"
#include "UQPKGenerator.h"
#include "USimCameraBody.h"
#include "USimFireWire.h"
#include "USimFirmware.h"
#include "USimLiveVideo.h"
#include "USimPagesAux.h"
#include "UVideoCamera.h"
#include "UVideoCameraCMos.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <cxxabi.h>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char* const kHelp =
    "Usage: ZevrinTether [--help] [--version] SCRIPT [--log CDBLOG] [--out FOLDER]\n"
    "  Starts the engine as the application does, with simulated camera backs on a simulated\n"
    "  FireWire bus in place of the system's device discovery, on a virtual clock that starts at\n"
    "  the same time on every run (its calendar at 2026-01-15 10:00:00 UTC, shown in the zone of\n"
    "  TZ), and runs SCRIPT: one command a line, \"#\" to the end of a line\n"
    "  is a comment. The main loop is the capture flow's poll of the camera on the 0.3 s tick.\n"
    "  Questions are answered from the script, no when it gives no answer.\n"
    "\n"
    "  back NAME [KEY=VALUE...]   configures a back (before it is plugged):\n"
    "      generation=first|R36|Ostra|X1006 (first), sensor=N (the sensor type; 8),\n"
    "      loader=yes|no (runs its loader, firmware digits below 100; no),\n"
    "      not-ready=N (INQUIRYs it answers as still starting; 0),\n"
    "      calibration=yes|no (serves a calibration block; yes), serial=N, guid=HEX,\n"
    "      revision=N (its firmware revision; the generation's usual),\n"
    "      status-page=yes|no (has the system status page, whose alert follows a settings read; no)\n"
    "  plug NAME | unplug NAME | replug NAME\n"
    "                             plugs the back in, pulls its plug, plugs it in again (same GUID)\n"
    "  tick [N]                   N ticks of the main loop (1): the flow polls, the clock moves 0.3 s\n"
    "  wait-event E [within S]    ticks until the camera proxy reports event E, at most S seconds\n"
    "                             of virtual time (30)\n"
    "  answer yes|no              the answer to the next question\n"
    "  expect KEY VALUE...        stops the session with an error unless KEY has VALUE:\n"
    "      events             the proxy's events since the last \"expect events\", e.g. 2 18 10 0\n"
    "      registry           the device manager's registry calls since the last \"expect\n"
    "                         registry\", e.g. DeviceGone 9-0, DeviceReturned 9-0 (\"none\": none)\n"
    "      device-count       the entries of the device list\n"
    "      device-list        each entry as NAME [IDENTIFIER] ID, separated by \" | \"\n"
    "      selected-index     the selected entry (-1: none)\n"
    "      selected-id        the id of the selected entry's device, e.g. 9-0\n"
    "      id:NAME            the id the registry gave the back NAME (-1--1 before)\n"
    "      index:NAME         the device list's entry of the back NAME (-1: not listed)\n"
    "      ready, identity-valid, interface-connected   yes or no, as the proxy has them\n"
    "      sensor-type, sensor-variant, back-type, back-product-code, back-type-name,\n"
    "      image-prefix       the identity the proxy read when the back was attached\n"
    "      connection-mode    the camera's protocol object's: 1 normal firmware, 2 the loader\n"
    "      driver             the class of the camera's protocol object, e.g. CQuellmarinHW\n"
    "      elapsed            whole seconds of virtual time since the last plug, unplug or\n"
    "                         replug began (a back that is still starting is waited for there)\n"
    "      questions          the questions asked so far, separated by \" | \" (\"none\": none)\n"
    "      alerts             the alerts shown since the last check, each its message in quotes,\n"
    "                         separated by \" | \" (\"none\": none)\n"
    "  show KEY                   prints the value of KEY as expect reads it\n"
    "\n"
    "  live-video start overview|detail [sharpest=N] [pixels=N]\n"
    "                             starts the selected back's live video through the proxy, in its\n"
    "                             overview or in a detail window at the middle; the simulated scene\n"
    "                             (bright bars) is sharp in the run's frame N (10) and blurred the\n"
    "                             more the further a frame is from it; pixels= sets the overview's\n"
    "                             pixel count (the processor's own; the CMOS processor keeps its own)\n"
    "  live-video frames N        N frames shown, the clock moved on to each: each is rendered and\n"
    "                             its render time printed; in a detail window its focus measured\n"
    "                             at the middle (the overview measures none)\n"
    "  live-video stop\n"
    "  package NAME [version=N] [damage=KIND]\n"
    "                             generates a camera-body package (version 7) for the body the\n"
    "                             backs sit on: its test sequence asks for the upgrade (255), its\n"
    "                             upgrade writes a flash and an EEPROM image and resets the body\n"
    "                             (42); KIND spoils it as the package generator's damage does\n"
    "  install-package NAME       makes it the resources' Firmware/Combined.qpk, which the camera\n"
    "                             tests when the body identifies itself\n"
    "  test-package NAME | upgrade-package NAME\n"
    "                             runs its test sequence (on the body's model and firmware value)\n"
    "                             or, through the proxy, its upgrade (after the user's yes)\n"
    "  interrupt-download BACK    the back's own firmware download (after the user's yes) loses\n"
    "                             the back in its first block; switched off and on, the back's\n"
    "                             damaged image leaves it in its boot state\n"
    "  force-upload BACK [firmware=N] [revision=N]\n"
    "                             the forced upload of a boot image (133, 352) over the simulated\n"
    "                             FireWire bus into the back's flash; the bus reset boots it\n"
    "  Their keys: live-video (running, stopped), live-processor (CCD, CMOS), live-frames (shown\n"
    "      by the last \"frames\"), focus-peak (the back's frame of the highest focus there),\n"
    "      package-result (of the last test- or upgrade-package), poll-upgrades (the results of\n"
    "      the upgrades the camera's poll started, e.g. 42; none), question-count (the questions\n"
    "      asked so far), body-model (as the camera read it), body-mode:BACK (normal, service,\n"
    "      boot, absent), body-images:BACK (package: the last package's flash and EEPROM images;\n"
    "      unchanged; other), relay-messages:BACK (messages the body was sent), back-firmware:BACK\n"
    "      (sound, damaged, boot-state), firmware-number, firmware-revision (as the camera read them)\n"
    "  Captures (into the capture folder: FOLDER/captures with --out, else a temporary folder):\n"
    "  capture-settings NAME [width=N] [height=N] [compressed=yes|no] [card=yes|no]\n"
    "                   [multishot=yes|no] [preview=8|16]\n"
    "                             the captures the back NAME takes (before its plug): their image\n"
    "                             size (96 x 64), lossless or plain samples (no); the back's\n"
    "                             calibration block is then the one of that size; card=no: the\n"
    "                             back holds no card (yes: one with two captures of its own);\n"
    "                             multishot=yes: a multi-shot back (back type 32, the sixteen-shot\n"
    "                             shift table in its EEPROM, firmware revision 200 at least)\n"
    "                             preview=8 (also without the key): their headers carry an 8-bit\n"
    "                             RGB preview with its tone table (kind 16), preview=16 a 16-bit\n"
    "                             RGB one (kind 17)\n"
    "  remote-mode kvw|vxf [cancel-after=S]\n"
    "                             captures released on the camera arrive as KVW files through the\n"
    "                             KVW fetcher, or as VXF files through the capture manager (vxf);\n"
    "                             for the capture manager a CCD back read through one output\n"
    "                             corrects its samples with its calibration's pixel images first\n"
    "                             and sends the image without its readout frame; the switch\n"
    "                             waits for the back while the session goes on answering, and\n"
    "                             with cancel-after= gives up after S seconds of virtual time\n"
    "  release NAME [N] [cut=BYTES]\n"
    "                             N exposures released on the back's camera (1); the main loop\n"
    "                             takes each over when the camera reports it ready (event 1);\n"
    "                             cut=: the back's cable is pulled once the first of them has sent\n"
    "                             BYTES of its data (plug it in again with replug)\n"
    "  transfer NAME INDEX        the back's storage image INDEX into the capture folder\n"
    "  capture NAME single|four|sixteen\n"
    "                             a capture taken host-side through the capture flow, as the front\n"
    "                             end takes it; the events it pumps while it waits keep the\n"
    "                             driver's image table. Four and sixteen shots need a multi-shot\n"
    "                             back (else refused, -4), whose series is written merged; the\n"
    "                             camera lays its raw buffer out at the back's picture size while\n"
    "                             it is in the session\n"
    "  shot-fault NAME [light=N:PERCENT] [moved=N:PIXELS]\n"
    "                             from the multi-shot back's next series on, its exposure at shift\n"
    "                             table entry N (1 to 15) sees PERCENT of the light (a flash that\n"
    "                             fired weakly), or the scene moved across by PIXELS of the output\n"
    "                             grid (a subject that moved between the shots); no key: none\n"
    "  expect keys of captures:\n"
    "      files              the names in the capture folder in quotes, separated by \" | \"\n"
    "                         (\"none\": none)\n"
    "      last-result        the result of the last capture taken over or transfer\n"
    "      capture-status     the camera's capture status after the last host capture: 2 done,\n"
    "                         8 a shot's levels out of tolerance, 9 the series rejected\n"
    "      samples:NAME       \"equal (N)\" when each of the N files of the back's captures holds\n"
    "                         what the back generated: a KVW its raw data bit for bit, a single\n"
    "                         capture's VXF (remote, transferred or a host single shot) the raw\n"
    "                         samples the card import makes of it (within the active areas when\n"
    "                         the back sent the image alone: the import keeps the overscan)\n"
    "      previews:NAME      \"within 1 % (N)\" when the 16-bit preview of each of the N VXFs of\n"
    "                         the back's captures has the size of the card import's and no\n"
    "                         sample further from it than 1 % of its highest sample (each\n"
    "                         printed with its differences on average and at most)\n"
    "      back-slots:NAME    the image ids the back's slots hold (\"none\": none)\n"
    "      left-on-back       the captures not saved since the last check, each its id and\n"
    "                         why in brackets, which the back still holds (each also printed\n"
    "                         when it happens), separated by \" | \" (\"none\": none)\n"
    "      hw-previews        the previews the capture flow's preview target received since the\n"
    "                         last check, in order: each one's size (\"16 x 11\"), or\n"
    "                         \"unavailable (REASON)\" for a capture whose preview will not come;\n"
    "                         \"none\" (each also printed with its image id and raw area)\n"
    "      series:NAME        \"better (N)\" when each of the N merged four- and sixteen-shot\n"
    "                         VXFs of the back, developed with the multi-shot sequence, is\n"
    "                         nearer the back's scene (CPSNR, printed) than the series' first\n"
    "                         shot developed alone (enlarged twice for sixteen shots), and none\n"
    "                         of its rows and columns along the edges is dark in a channel\n"
    "\n"
    "  --log CDBLOG   writes every command the backs received, one line each (time on the\n"
    "                 virtual clock, command block, direction, length, status, sense, residual\n"
    "                 and checksum of the data); two runs of one script give the same file\n"
    "  --out FOLDER   made when missing; the log goes to FOLDER/cdb.log unless --log names\n"
    "                 another file, and what the session printed to FOLDER/session.txt\n"
    "  Exits with 0 when every command ran and every expectation held, 1 when one did not, and\n"
    "  2 on bad usage or a bad script (nothing runs then).\n";

constexpr int64_t kTick = 300;   // the main loop's poll interval, in milliseconds
// The session's calendar starts at 2026-01-15 10:00:00 UTC on every run: the dates the host
// hands to the backs are part of the log.
constexpr int64_t kCalendarStart = 1768471200;
constexpr uint64_t kFirstGuid = 0x0050C50000007001ull;

int Usage(const std::string& why)
{
    std::fprintf(stderr, "ZevrinTether: %s\n\n%s", why.c_str(), kHelp);
    return 2;
}

// The results of the camera-body upgrades the camera's poll started, from its log lines; the log
// goes nowhere else.
std::vector<int32_t> gPollUpgradeResults;
void KeepPollUpgradeResults(const char* text)
{
    constexpr const char kResult[] = "camera body firmware upgrade result ";
    if (const char* at = text ? std::strstr(text, kResult) : nullptr)
        gPollUpgradeResults.push_back(std::atoi(at + sizeof kResult - 1));
}

std::string YesNo(bool value)
{
    return value ? "yes" : "no";
}

// The class name of an object, as written in the source.
std::string ClassName(const std::type_info& type)
{
    int status = 0;
    char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string text = status == 0 && name ? name : type.name();
    std::free(name);
    return text;
}

std::string Joined(const std::vector<std::string>& items, const char* separator, const char* none)
{
    if (items.empty())
        return none;
    std::string text;
    for (const std::string& item : items)
        text += (text.empty() ? "" : separator) + item;
    return text;
}

// Writes the file under a temporary name, then renames it over the old one.
bool WriteWhole(const std::string& path, const std::string& text)
{
    const std::string temporary = path + ".partial";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        if (!out) {
            std::error_code ignored;
            fs::remove(temporary, ignored);
            return false;
        }
    }
    std::error_code error;
    fs::rename(temporary, path, error);
    if (error)
        fs::remove(temporary, error);
    return !error;
}

// The session's virtual clock, on which every run of a script puts the same times on the same
// commands. Only the main loop's reads of the time move it on (by the read step): the engine's
// threads read it as it stands, so that their reads, however they fall among the main loop's,
// never shift the main loop's times (their sleeps and waits move it as ever). And a fetch run
// the main loop's thread starts while the hold is set is waited for (in real time) right where
// it was handed to the fetch thread, before the starter reads the device again: the fetch thread
// and the rest of the poll then never talk to the back at the same time, what the fetch brought
// is reported at the same point of the same poll, and the main thread holds none of the device's
// locks while it waits (a wait at its next read of the time could come under the status poll's
// lock, which the fetch's first look at the back's slots takes as well).
class CTetherClock : public CVirtualClock {
public:
    CTetherClock() : fMain(std::this_thread::get_id())
    {
        InstallClock(this);
        sClock = this;
        CCaptureFetcher::SetStartHook(&FetchStarted);
    }
    ~CTetherClock() override
    {
        CCaptureFetcher::SetStartHook(nullptr);
        sClock = nullptr;
        InstallClock(nullptr);
    }
    CTetherClock(const CTetherClock&) = delete;
    CTetherClock& operator=(const CTetherClock&) = delete;

    int64_t NowMilliseconds() override
    {
        if (std::this_thread::get_id() != fMain && !fOtherThreadMoves)
            return Peek();
        return CVirtualClock::NowMilliseconds();
    }
    // Set while the main loop only waits for the camera's remote-mode switch, which talks to the
    // back from a thread of its own in its place: that thread's reads move the clock on as the
    // main loop's would.
    std::atomic<bool> fOtherThreadMoves{false};
    // Called with the fetcher when the main thread started a fetch run while set; set and
    // cleared on the main thread only.
    std::function<void(CCaptureFetcher&)> fHold;

private:
    static void FetchStarted(CCaptureFetcher& fetcher)
    {
        // Only the main loop's thread reads the hold (set before the engine starts, cleared after
        // it stopped, the clock outlives every fetcher).
        if (sClock && std::this_thread::get_id() == sClock->fMain && sClock->fHold)
            sClock->fHold(fetcher);
    }

    static inline CTetherClock* sClock = nullptr;
    const std::thread::id fMain;
};

// The platform's device manager, recording what the device registry tells it.
class CTetherDeviceManager : public CDeviceManagerMac {
public:
    using CDeviceManagerMac::CDeviceManagerMac;
    bool DeviceArrived(const CDeviceID& id, IScsiPassThrough* device) override
    {
        fCalls.push_back("DeviceArrived " + id.Print());
        return CDeviceManagerMac::DeviceArrived(id, device);
    }
    int32_t DeviceReturned(const CDeviceID& id) override
    {
        fCalls.push_back("DeviceReturned " + id.Print());
        return CDeviceManagerMac::DeviceReturned(id);
    }
    void DeviceGone(const CDeviceID& id) override
    {
        fCalls.push_back("DeviceGone " + id.Print());
        CDeviceManagerMac::DeviceGone(id);
    }
    std::vector<std::string> fCalls;
};

// The session's user interface: a question the message catalogue puts as an alert with a choice
// of buttons (its confirmations, such as a firmware upgrade's) takes the script's next answer as
// any other question does, its first button for yes and its second for no, and no when the script
// gave none. An alert with one button only shows.
class CTetherUserInterface : public CUserInterfaceHeadless {
public:
    CTetherUserInterface() : CUserInterfaceHeadless(false) {}
    // Events pumped while the engine waits (a capture's progress asks whether it was cancelled).
    void PumpEvents(bool) override
    {
        if (fPumped)
            fPumped();
    }
    std::function<void()> fPumped;
    int32_t ShowAlert(const sAlert& alert) override
    {
        if (alert.fButtons.size() < 2)
            return CUserInterfaceHeadless::ShowAlert(alert);
        return Confirm(alert.fMessage) ? 0 : 1;
    }
};

struct sTetherBack {
    sTetherBackSpec fSpec;
    std::unique_ptr<CSimTetheredBack> fSim;
    uint64_t fGuid = 0;
    uint32_t fSerial = 0;
    uint64_t fHandle = 0;       // 0 before the first plug
};

// The simulated bus with its backs and the device manager over it, for the engine's camera and
// proxy, and the script's commands run against them.
class CTetherSession {
public:
    CTetherSession(sEngine& engine, CTetherPreviews& previews, CTetherUserInterface& userInterface,
                   CTetherClock& clock, const std::string& captureFolder)
        : fEngine(engine), fUserInterface(userInterface), fClock(clock)
    {
        CScsiTaskRegistry::Instance().Reset();
        fManager = std::make_unique<CTetherDeviceManager>(engine.fCamera, &fBus);
        AttachTetherDeviceManager(engine, *fManager, captureFolder);
        fCaptures = std::make_unique<CTetherCaptures>(engine, previews, captureFolder, captureFolder + ".check",
                                                      [this](const std::string& line) { Say(line); });
        fUserInterface.fPumped = [this] { fCaptures->KeepImageTable(); };
    }
    // The engine must have been stopped first: its proxy shuts the device manager down.
    ~CTetherSession()
    {
        fUserInterface.fPumped = nullptr;
        fCaptures.reset();
        if (fResourcesReplaced)
            gResourcesFolderSpec = fSavedResources;
        if (!fFolder.empty()) {
            std::error_code ignored;
            fs::remove_all(fFolder, ignored);
        }
        fManager.reset();
        fBus.Stop();
        CScsiTaskRegistry::Instance().Reset();
    }
    CTetherSession(const CTetherSession&) = delete;
    CTetherSession& operator=(const CTetherSession&) = delete;

    // Runs the commands in turn; false at the first that fails, with the reason.
    bool Run(const std::vector<sTetherCommand>& commands, std::string& why);
    std::string CdbLog() { return fBus.Log().Text(); }
    const std::string& Transcript() const { return fTranscript; }

private:
    bool Configure(const sTetherBackSpec& spec);
    void MakeSim(sTetherBack& back, const sTetherCaptureSettings* captures);
    bool RunCaptureCommand(const sTetherCommand& command, std::string& said, std::string& why);
    bool Plug(const std::string& name, std::string& why);
    bool Unplug(const std::string& name, std::string& why);
    bool Replug(const std::string& name, std::string& why);
    void Tick();
    bool WaitEvent(int32_t event, double seconds, std::string& why);
    bool Value(const std::string& key, std::string& value, std::string& why);
    void Say(const std::string& line);
    static int64_t Now();

    // ---- Live video and firmware ----
    bool RunLiveVideoOrFirmware(const sTetherCommand& command, const std::string& at, std::string& why);
    bool LiveVideoOrFirmwareValue(const std::string& key, std::string& value);
    sTetherBack* SelectedBack();
    bool LiveVideoStart(const sTetherCommand& command, std::string& why);
    bool LiveVideoFrames(int32_t count, std::string& why);
    bool LiveVideoStop(std::string& why);
    bool MakePackage(const sTetherCommand& command, std::string& why);
    bool InstallPackage(const std::string& name, std::string& why);
    bool RunPackage(const std::string& name, bool upgrade, std::string& why);
    bool InterruptDownload(const std::string& name, std::string& why);
    bool ForceUpload(const sTetherCommand& command, std::string& why);
    // The session's own temporary folder (made on first use, removed with the session).
    const std::string& Folder();

    struct sLive {
        CVideoCameraInterface* fVideo = nullptr;   // the proxy's, while it runs
        CSimBack* fBack = nullptr;
        int32_t fSharpest = 10;
        int32_t fScale = 1;                         // sensor columns a frame's pixel stands for
        bool fDetail = false;
        int32_t fFrames = 0;                        // shown by the last "frames"
        uint32_t fPeakFrame = 0;                    // the back's frame of the highest focus there
    } fLive;
    struct sPackageFile {
        QPKGenerator::sPackage fPackage;
        std::string fPath;
    };
    std::map<std::string, sPackageFile> fPackages;
    std::string fLastPackage;                        // installed, tested or upgraded last
    std::map<std::string, std::pair<uint32_t, uint32_t>> fBodyAtStart;   // by back: flash and EEPROM sums
    int32_t fPackageResult = -1;
    std::string fFolder;
    CFileSpec fSavedResources;
    bool fResourcesReplaced = false;

    sEngine& fEngine;
    CTetherUserInterface& fUserInterface;
    CTetherClock& fClock;
    std::map<std::string, sTetherBack> fBacks;   // before the bus: they outlive it
    CSimBus fBus;
    std::unique_ptr<CTetherDeviceManager> fManager;
    std::vector<int32_t> fEvents;                // since the last "expect events"
    size_t fCallsSeen = 0;                       // registry calls before the last "expect registry"
    int64_t fTicks = 0;
    int64_t fPlugTime = 0;                       // the clock when the last plug, unplug or replug began
    size_t fAlertsChecked = 0;                   // the user interface's alerts an "alerts" check has seen
    std::string fTranscript;
    std::unique_ptr<CTetherCaptures> fCaptures;   // before the backs go
    std::string fStuck;                           // what a tick found not ending
};

int64_t CTetherSession::Now()
{
    CVirtualClock* clock = CurrentVirtualClock();
    return clock ? clock->Peek() : 0;
}

void CTetherSession::Say(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    fTranscript += line + "\n";
}

bool CTetherSession::Configure(const sTetherBackSpec& spec)
{
    sTetherBack& back = fBacks[spec.fName];
    back.fSpec = spec;
    back.fSerial = spec.fSerial ? spec.fSerial : uint32_t(1000 + fBacks.size());
    back.fGuid = spec.fGuid ? spec.fGuid : kFirstGuid + fBacks.size() - 1;
    MakeSim(back, nullptr);
    return true;
}

// The simulated back as its back line configures it, taking captures of the settings when given.
void CTetherSession::MakeSim(sTetherBack& back, const sTetherCaptureSettings* captures)
{
    const sTetherBackSpec& spec = back.fSpec;
    sSimBackConfig config = SimTetheredConfig(spec.fGeneration, back.fSerial);
    if (spec.fSensorType >= 0)
        config.fSensorType = spec.fSensorType;
    if (spec.fLoader) {
        config.fFirmwareNumber = 50;
        config.fLoaderCommandsOnly = true;
    }
    config.fNotReadyInquiries = spec.fNotReadyInquiries;
    if (spec.fRevision != 0)
        config.fFirmwareRevision = spec.fRevision;
    config.fSystemStatusPage = spec.fStatusPage;
    if (captures)
        CTetherCaptures::ApplySettings(*captures, config);
    back.fSim.reset();
    back.fSim = std::make_unique<CSimTetheredBack>(config, spec.fCalibration);
    fBodyAtStart[spec.fName] = {back.fSim->Back().Relay().FlashChecksum(), back.fSim->Back().Relay().EEPROMChecksum()};
    if (captures)
        fCaptures->BackMade(spec.fName, back.fSim->Back(), *captures, spec.fCalibration);
}

bool CTetherSession::Plug(const std::string& name, std::string& why)
{
    sTetherBack& back = fBacks.at(name);
    if (back.fHandle != 0) {
        why = "the back \"" + name + "\" was plugged before: replug it";
        return false;
    }
    back.fHandle = fBus.Plug(back.fSim->Back(), back.fGuid);
    return true;
}

bool CTetherSession::Unplug(const std::string& name, std::string& why)
{
    sTetherBack& back = fBacks.at(name);
    if (back.fHandle == 0 || !fBus.Unplug(back.fHandle)) {
        why = "the back \"" + name + "\" is not plugged";
        return false;
    }
    return true;
}

bool CTetherSession::Replug(const std::string& name, std::string& why)
{
    sTetherBack& back = fBacks.at(name);
    if (back.fHandle == 0 || !fBus.Replug(back.fHandle)) {
        why = "the back \"" + name + "\" was never plugged, or is plugged";
        return false;
    }
    return true;
}

// One turn of the main loop: the flow polls the camera, then the clock moves on a tick.
void CTetherSession::Tick()
{
    fEngine.fCaptureFlow->Poll();
    fClock.fHold = [this](CCaptureFetcher& fetcher) {
        if (std::string why; !fCaptures->FetchEnded(fetcher, why) && fStuck.empty())
            fStuck = why;
    };
    const int32_t event = fEngine.fCaptureFlow->PollCamera();
    fClock.fHold = nullptr;
    fEvents.push_back(event);
    if (std::string why; !fCaptures->AfterPoll(event, why) && fStuck.empty())
        fStuck = why;
    ++fTicks;
    if (CVirtualClock* clock = CurrentVirtualClock())
        clock->Advance(kTick);
}

bool CTetherSession::WaitEvent(int32_t event, double seconds, std::string& why)
{
    // The whole ticks that fit in the time (at least one), so that the wait stays within it.
    const int64_t ticks = std::max<int64_t>(1, int64_t(std::floor(seconds * 1000 / double(kTick) + 1e-9)));
    for (int64_t i = 0; i < ticks; ++i) {
        Tick();
        if (fEvents.back() == event) {
            Say("  event " + std::to_string(event) + " after " + std::to_string(i + 1) + " ticks");
            return true;
        }
    }
    why = "event " + std::to_string(event) + " not reported within " + std::to_string(ticks) + " ticks";
    return false;
}

// ---- Captures ----

bool CTetherSession::RunCaptureCommand(const sTetherCommand& command, std::string& said, std::string& why)
{
    switch (command.fKind) {
    case eTetherCommand::kCaptureSettings: {
        sTetherBack& back = fBacks.at(command.fName);
        const sTetherCaptureSettings& settings = command.fCaptureSettings;
        said = "capture-settings " + command.fName + " " + std::to_string(settings.fWidth) + " x " +
               std::to_string(settings.fHeight) + (settings.fCompressed ? " lossless" : " plain") +
               (settings.fMultiShot ? ", multi-shot" : "") +
               (settings.fPreviewBits == 16  ? ", 16-bit previews"
                : settings.fPreviewBits == 8 ? ", 8-bit previews"
                                             : "");
        if (back.fHandle != 0) {
            why = "the back \"" + command.fName + "\" was plugged before: its captures are set before its plug";
            return false;
        }
        MakeSim(back, &settings);
        return true;
    }
    case eTetherCommand::kRemoteMode:
    {
        said = std::string("remote-mode ") + (command.fKvw ? "kvw" : "vxf");
        fClock.fOtherThreadMoves = true;
        const bool switched = fCaptures->SetRemoteMode(command.fKvw, command.fSeconds, why);
        fClock.fOtherThreadMoves = false;
        return switched;
    }
    case eTetherCommand::kRelease:
        said = "release " + command.fName + " " + std::to_string(command.fCount) +
               (command.fCut > 0 ? " cut=" + std::to_string(command.fCut) : "");
        return fCaptures->Release(command.fName, command.fCount, command.fCut, why);
    case eTetherCommand::kCapture: {
        static const char* const kTypes[] = {"single", "four", "sixteen"};
        std::string what;
        const bool ok = fCaptures->Capture(command.fName, command.fCaptureType, what, why);
        said = "capture " + command.fName + " " + kTypes[command.fCaptureType] + ": " + what;
        return ok;
    }
    case eTetherCommand::kShotFault: {
        const sTetherShotFault& fault = command.fShotFault;
        said = "shot-fault " + command.fName;
        if (fault.fDimEntry > 0)
            said += " light " + std::to_string(fault.fLightPercent) + " % at shot " + std::to_string(fault.fDimEntry);
        if (fault.fMovedEntry > 0)
            said += " moved " + std::to_string(fault.fMovedPixels) + " at shot " + std::to_string(fault.fMovedEntry);
        if (fault.fDimEntry < 0 && fault.fMovedEntry < 0)
            said += " none";
        return fCaptures->SetShotFault(command.fName, fault, why);
    }
    case eTetherCommand::kTransfer: {
        std::string what;
        const bool ok = fCaptures->Transfer(command.fName, command.fIndex, what, why);
        said = "transfer " + command.fName + " " + std::to_string(command.fIndex) + ": " + what;
        return ok;
    }
    default:
        return false;
    }
}

bool CTetherSession::Value(const std::string& key, std::string& value, std::string& why)
{
    if (bool known = false; fCaptures->Value(key, value, why, known) || known)
        return why.empty();
    CCameraProxyDirect& proxy = *fEngine.fCameraProxy;
    const sCameraIdentity& identity = proxy.GetIdentity();
    CCameraHW* hw = proxy.GetCamera() ? proxy.GetCamera()->GetHW() : nullptr;
    const size_t colon = key.find(':');
    if (colon != std::string::npos) {
        const std::string what = key.substr(0, colon);
        const sTetherBack& back = fBacks.at(key.substr(colon + 1));
        if (what == "id") {
            value = back.fHandle ? fBus.DeviceID(back.fHandle).Print() : CDeviceID(-1, -1).Print();
            return true;
        }
        if (what == "index") {
            value = "-1";
            for (int32_t i = 0; i < fManager->DeviceCount(); ++i)
                if (CHWInterface* device = fManager->GetDevice(i)->GetInterface();
                    device && !device->IsVirtual() && device->GetDeviceKey() == back.fGuid) {
                    value = std::to_string(i);
                    break;
                }
            return true;
        }
        if (LiveVideoOrFirmwareValue(key, value))
            return true;
        why = "unknown key \"" + key + "\"";
        return false;
    }
    if (key == "events") {
        std::vector<std::string> events;
        for (int32_t event : fEvents)
            events.push_back(std::to_string(event));
        value = Joined(events, " ", "none");
    } else if (key == "registry") {
        const std::vector<std::string> calls(fManager->fCalls.begin() + std::ptrdiff_t(fCallsSeen),
                                             fManager->fCalls.end());
        value = Joined(calls, ", ", "none");
    } else if (key == "elapsed") {
        value = std::to_string((Now() - fPlugTime) / 1000);
    } else if (key == "device-count") {
        value = std::to_string(fManager->DeviceCount());
    } else if (key == "device-list") {
        std::vector<std::string> entries;
        for (int32_t i = 0; i < fManager->DeviceCount(); ++i) {
            const CDevice& device = *fManager->GetDevice(i);
            const CHWInterface* hw = device.GetInterface();
            entries.push_back(std::string(device.GetName()) + " [" + device.GetIdentifier() + "] " +
                              (hw ? hw->GetDeviceID().Print() : std::string("-")));
        }
        value = Joined(entries, " | ", "none");
    } else if (key == "selected-index") {
        value = std::to_string(fManager->GetSelectedIndex());
    } else if (key == "selected-id") {
        const CDevice* device = fManager->GetSelectedDevice();
        value = device && device->GetInterface() ? device->GetInterface()->GetDeviceID().Print() : "none";
    } else if (key == "ready") {
        value = YesNo(proxy.IsCameraReady());
    } else if (key == "identity-valid") {
        value = YesNo(proxy.IsIdentityValid());
    } else if (key == "interface-connected") {
        value = YesNo(proxy.IsInterfaceConnected());
    } else if (key == "sensor-type") {
        value = std::to_string(identity.fSensorType);
    } else if (key == "sensor-variant") {
        value = std::to_string(identity.fSensorVariant);
    } else if (key == "back-type") {
        value = std::to_string(identity.fBackType);
    } else if (key == "back-product-code") {
        value = std::to_string(identity.fBackProductCode);
    } else if (key == "back-type-name") {
        value = identity.fBackTypeName;
    } else if (key == "image-prefix") {
        value = identity.fImageNamePrefix;
    } else if (key == "connection-mode") {
        value = hw ? std::to_string(hw->GetConnectionMode(false)) : "none";
    } else if (key == "driver") {
        value = hw ? ClassName(typeid(*hw)) : "none";
    } else if (key == "questions") {
        value = Joined(fUserInterface.GetQuestions(), " | ", "none");
    } else if (key == "alerts") {
        // The alerts shown since the last check, each its message in quotes.
        const std::vector<sAlert>& alerts = fUserInterface.GetAlerts();
        std::vector<std::string> texts;
        for (size_t i = std::min(fAlertsChecked, alerts.size()); i < alerts.size(); ++i)
            texts.push_back("\"" + alerts[i].fMessage + "\"");
        fAlertsChecked = alerts.size();
        value = Joined(texts, " | ", "none");
    } else if (!LiveVideoOrFirmwareValue(key, value)) {
        why = "unknown key \"" + key + "\"";
        return false;
    }
    return true;
}

bool CTetherSession::Run(const std::vector<sTetherCommand>& commands, std::string& why)
{
    for (const sTetherCommand& command : commands) {
        const std::string where = "line " + std::to_string(command.fLine) + ": ";
        // The transcript gives the virtual time at which each command began.
        const std::string at = "line " + std::to_string(command.fLine) + " at " + std::to_string(Now()) + " ms: ";
        bool ok = true;
        std::string reason;
        switch (command.fKind) {
        case eTetherCommand::kBack:
            ok = Configure(command.fBack);
            Say(at + "back " + command.fBack.fName + " (" + TetherGenerationName(command.fBack.fGeneration) + ")");
            break;
        case eTetherCommand::kPlug:
            fPlugTime = Now();
            Say(at + "plug " + command.fName);
            ok = Plug(command.fName, reason);
            break;
        case eTetherCommand::kUnplug:
            fPlugTime = Now();
            Say(at + "unplug " + command.fName);
            ok = Unplug(command.fName, reason);
            break;
        case eTetherCommand::kReplug:
            fPlugTime = Now();
            Say(at + "replug " + command.fName);
            ok = Replug(command.fName, reason);
            break;
        case eTetherCommand::kTick: {
            const size_t first = fEvents.size();
            for (int32_t i = 0; i < command.fCount; ++i)
                Tick();
            std::string events;
            for (size_t i = first; i < fEvents.size(); ++i)
                events += " " + std::to_string(fEvents[i]);
            Say(at + "tick " + std::to_string(command.fCount) + ":" + events);
            break;
        }
        case eTetherCommand::kWaitEvent:
            Say(at + "wait-event " + std::to_string(command.fCount));
            ok = WaitEvent(command.fCount, command.fSeconds, reason);
            break;
        case eTetherCommand::kAnswer:
            fUserInterface.AddAnswer(command.fAnswer);
            Say(at + "answer " + YesNo(command.fAnswer));
            break;
        case eTetherCommand::kCaptureSettings:
        case eTetherCommand::kRemoteMode:
        case eTetherCommand::kRelease:
        case eTetherCommand::kCapture:
        case eTetherCommand::kShotFault:
        case eTetherCommand::kTransfer: {
            std::string said;
            ok = RunCaptureCommand(command, said, reason);
            Say(at + said);
            break;
        }
        case eTetherCommand::kShow: {
            std::string value;
            ok = Value(command.fKey, value, reason);
            if (ok)
                Say(at + command.fKey + " " + value);
            break;
        }
        case eTetherCommand::kExpect: {
            std::string value;
            ok = Value(command.fKey, value, reason);
            if (ok && value != command.fValue) {
                ok = false;
                reason = "expected " + command.fKey + " \"" + command.fValue + "\", found \"" + value + "\"";
            }
            if (ok)
                Say(at + "expect " + command.fKey + " " + value + ": ok");
            if (command.fKey == "events")
                fEvents.clear();
            else if (command.fKey == "registry")
                fCallsSeen = fManager->fCalls.size();
            break;
        }
        default:
            ok = RunLiveVideoOrFirmware(command, at, reason);
            break;
        }
        if (ok && !fStuck.empty()) {
            ok = false;
            reason = fStuck;
        }
        if (!ok) {
            why = where + reason;
            Say(at + reason);
            return false;
        }
    }
    return true;
}


// ---- Live video and firmware ----

// The detail window live video shows, centred on the sensor; the radius the focus is measured in.
constexpr int32_t kDetailWidth = 128, kDetailHeight = 32;
constexpr int32_t kFocusRadius = 10;
// The model the host reads for the body every tethered back sits on (SimMountKnownBody): the
// name of its body code 128.
constexpr uint32_t kTetheredBodyCode = 128;

void NoPackageLog(const char*) {}

// Bright bars on the sensor across and down, each `bar` sites wide, blurred by a box of
// 2 * `blur` + 1 sites in each direction: the fraction of the box's sites along one direction that
// fall on a bright bar.
double BrightShare(int32_t site, int32_t bar, int32_t blur)
{
    // Bright sites from 0 up to n (n >= 0): whole periods and the part of the last one.
    const auto bright = [bar](int64_t n) { return (n / (2 * bar)) * bar + std::min<int64_t>(n % (2 * bar), bar); };
    const int64_t shift = 2 * int64_t(bar) * (1 + blur / bar);   // keeps the box's start above 0
    const int64_t from = site - blur + shift, to = site + blur + 1 + shift;
    return double(bright(to) - bright(from)) / double(to - from);
}

// The scene of the live-video scripts: a chequerboard of bars `bar` sites wide, sharp in frame
// `sharpest` of the run and blurred by `scale` sites more for each frame away from it (seven at
// most, so that the bars stay apart). The back asks for every site of a frame: the shares along
// the rows and down the columns are worked out once a frame. The back builds its frames while it
// answers the session's commands, all sent from the session's one thread.
CSimLiveVideo::tScene FocusScene(int32_t sharpest, int32_t scale)
{
    struct sShares {
        uint32_t fFrame = UINT32_MAX;
        std::vector<float> fShares;   // by site, rows and columns alike
    };
    const int32_t bar = 8 * scale;
    auto shares = std::make_shared<sShares>();
    return [=](int32_t row, int32_t column, uint32_t frame) {
        sShares& s = *shares;
        const size_t across = size_t(std::max(column, 0)), down = size_t(std::max(row, 0));
        if (s.fFrame != frame || across >= s.fShares.size() || down >= s.fShares.size()) {
            const int32_t blur = std::min(std::abs(int32_t(frame) - sharpest), 7) * scale;
            s.fShares.resize(std::max({across + 1, down + 1, size_t(16384)}));
            for (size_t site = 0; site < s.fShares.size(); ++site)
                s.fShares[site] = float(BrightShare(int32_t(site), bar, blur));
            s.fFrame = frame;
        }
        const float a = s.fShares[across], d = s.fShares[down];
        return uint16_t(2000.5f + 8000.0f * (a + d - 2 * a * d));
    };
}

// The parameters of a live-video mode, from either processor.
const sLiveVideoParameters* ModeParameters(CVideoCameraInterface* video, int32_t mode)
{
    if (auto* ccd = dynamic_cast<CVideoCamera*>(video))
        return &ccd->GetModeRecord(mode).fParameters;
    if (auto* cmos = dynamic_cast<CVideoCameraCMos*>(video))
        return &cmos->GetModeRecord(mode).fParameters;
    return nullptr;
}

std::vector<uint8_t> Pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = uint8_t(seed + 13 * i);
    return bytes;
}

// A camera-body package for the body `model`. Its test sequence asks for the upgrade (exit 255)
// when the model is the body's and its firmware value lies below 0xFFFFFF. Its upgrade sequence
// activates the body and checks its normal mode, reads two EEPROM bytes (merged into nothing),
// writes the flash image (two blocks) and the EEPROM image (one), resets the body, waits 100 ms and
// checks the normal mode again: exit 42; each false branch exits with a value of its own.
QPKGenerator::sPackage BodyPackage(uint16_t version, QPKGenerator::eDamage damage, const std::string& model)
{
    using namespace QPKGenerator;
    sPackage package;
    package.fVersion = version;
    package.fNumber = 4712;
    package.fPackageVersion = 204;
    package.fName = "Body firmware 2.04";
    package.fDescription = "Main module flash and EEPROM";
    sTest modelTest;
    modelTest.fType = 6;
    modelTest.fText = model;
    sTest firmware;
    firmware.fType = 7;
    firmware.fCompare = 0xFFFFFF;
    firmware.fFilter = 0xFFFFFF;
    firmware.fComparator = 2;   // below
    sTest readout;
    readout.fType = 5;
    readout.fAddress = 0x100;
    readout.fByteCount = 2;
    readout.fFilter = 0;
    readout.fMergeMask = 0;
    readout.fFileIndex = 1;
    package.fTests = {modelTest, firmware, readout};
    sFile flash;
    flash.fType = 0;
    flash.fDescription = "Main module flash";
    flash.fBlocks = {{0x1000, Pattern(40, 2)}, {0x2000, Pattern(20, 3)}};
    sFile eeprom;
    eeprom.fType = 1;
    eeprom.fDescription = "Main module EEPROM";
    eeprom.fBlocks = {{0x100, Pattern(16, 4)}};
    package.fFiles = {flash, eeprom};
    package.fElements = {
        {5, 0, 1, 0xFF10},   // 0 activate and get mode
        {6, 1, 2, 0xFF11},   // 1 normal mode?
        {0, 2, 3, 0xFF12},   // 2 the EEPROM readout
        {1, 0, 4, 0xFF13},   // 3 flash
        {1, 1, 5, 0xFF14},   // 4 EEPROM
        {7, 0, 6, 0xFF15},   // 5 reset
        {8, 10, 7, 7},       // 6 100 ms
        {5, 0, 8, 0xFF16},   // 7 activate and get mode
        {6, 1, 0xFF2A, 0xFF17},   // 8 normal mode? exit 42
        {0, 0, 10, 0xFF00},  // 9 (the test sequence) the body's model?
        {0, 1, 0xFFFF, 0xFF01},   // 10 its firmware below the package's? exit 255
    };
    package.fUpgradeStart = 0;
    package.fTestStart = 9;
    package.fDamage = damage;
    return package;
}

// Whether the memory holds each block of the file.
bool Holds(const std::vector<uint8_t>& memory, const QPKGenerator::sFile& file)
{
    for (const QPKGenerator::sBlock& block : file.fBlocks)
        if (block.fStart + block.fData.size() > memory.size() ||
            !std::equal(block.fData.begin(), block.fData.end(), memory.begin() + std::ptrdiff_t(block.fStart)))
            return false;
    return true;
}

sTetherBack* CTetherSession::SelectedBack()
{
    const CDevice* device = fManager->GetSelectedDevice();
    CHWInterface* hw = device ? device->GetInterface() : nullptr;
    if (!hw || hw->IsVirtual())
        return nullptr;
    for (auto& [name, back] : fBacks)
        if (back.fHandle != 0 && back.fGuid == hw->GetDeviceKey())
            return &back;
    return nullptr;
}

const std::string& CTetherSession::Folder()
{
    if (fFolder.empty()) {
        std::string pattern = (fs::temp_directory_path() / "zr-tether-XXXXXX").string();
        if (mkdtemp(pattern.data()))
            fFolder = pattern;
    }
    return fFolder;
}

bool CTetherSession::LiveVideoStart(const sTetherCommand& command, std::string& why)
{
    if (fLive.fVideo) {
        why = "live video runs already";
        return false;
    }
    sTetherBack* back = SelectedBack();
    CSimLiveVideo* sim = back ? SimLiveVideo(back->fSim->Back()) : nullptr;
    CCameraProxyDirect& proxy = *fEngine.fCameraProxy;
    if (!sim || !proxy.IsCameraReady()) {
        why = "no ready back is selected";
        return false;
    }
    CVideoCameraInterface* video = proxy.GetVideoCamera(true);
    const int32_t mode = command.fDetail ? CVideoCamera::kDetail : CVideoCamera::kOverview;
    if (!video) {
        why = "the proxy gives no live video";
        return false;
    }
    if (command.fPixels > 0)
        video->ResetGeometry(command.fPixels);
    if (command.fDetail)
        video->SetZoomSize(CXPoint(kDetailWidth, kDetailHeight));
    video->SetMode(mode);
    if (command.fDetail)
        video->SetZoomCenter(Matrix2x1(0.5, 0.5), 0);
    const sLiveVideoParameters* parameters = ModeParameters(video, mode);
    if (!parameters) {
        why = "the live video's processor is of no known kind";
        return false;
    }
    // A CCD back sends dark reference rows before and after the image; a CMOS back reads the
    // columns the host asks for in a detail window, since the page names rows only.
    if (!video->IsCMos())
        SimAux(back->fSim->Back()).fLiveVideo.fReferenceRows = 4;
    if (video->IsCMos()) {
        CSimLiveVideo::sCMos cmos = sim->CMos();
        cmos.fFirstColumn = command.fDetail ? parameters->fWindowLefts[0] : 0;
        cmos.fColumns = command.fDetail ? uint32_t(parameters->fWindowWidths[0]) : 0;
        sim->SetCMos(cmos);
    }
    fLive.fScale = command.fDetail ? 1 : std::max({1, parameters->fSamplingFactor, parameters->fFirstSamplingFactor});
    fLive.fSharpest = command.fSharpest;
    fLive.fDetail = command.fDetail;
    sim->SetScene(FocusScene(fLive.fSharpest, fLive.fScale));
    if (!video->Start()) {
        why = "live video did not start";
        return false;
    }
    fLive.fVideo = video;
    fLive.fBack = &back->fSim->Back();
    fLive.fFrames = 0;
    fLive.fPeakFrame = 0;
    Say(std::string("  ") + (video->IsCMos() ? "CMOS" : "CCD") + " live video, " +
        (command.fDetail ? "detail" : "overview") + ", sampling " + std::to_string(fLive.fScale) + ", frames of " +
        std::to_string(sim->FrameBytes()) + " bytes");
    return true;
}

// The number of the back's frame the processor shows: one of the last three the back built.
// Only for detail windows, whose frames are small: the focus is measured in them alone.
uint32_t ShownFrame(CVideoCameraInterface* video, const CSimLiveVideo& sim)
{
    const uint8_t* data = nullptr;
    if (auto* ccd = dynamic_cast<CVideoCamera*>(video))
        data = ccd->GetHalfData(ccd->GetLastHalf());
    else if (auto* cmos = dynamic_cast<CVideoCameraCMos*>(video))
        data = reinterpret_cast<const uint8_t*>(cmos->GetFrameData());
    // The frame before the newest first: the newest is usually still being read.
    const uint32_t newest = sim.FramesReported();
    for (const uint32_t n : {newest - 1, newest, newest - 2}) {
        if (!data || n == 0 || n > newest)
            continue;
        const std::vector<uint8_t> built = sim.BuildFrame(n);
        if (std::equal(built.begin(), built.end(), data))
            return n;
    }
    return 0;
}

// Frames until `count` were shown, the clock moved on to each frame's time: each is rendered, its
// render time on the host printed, and in a detail window its focus measured at the middle.
bool CTetherSession::LiveVideoFrames(int32_t count, std::string& why)
{
    if (!fLive.fVideo) {
        why = "live video is not running";
        return false;
    }
    CSimLiveVideo& sim = *SimLiveVideo(*fLive.fBack);
    const uint32_t interval = std::max<uint32_t>(SimAux(*fLive.fBack).fLiveVideo.fIntervalMs, 1);
    fLive.fFrames = 0;
    fLive.fPeakFrame = 0;
    double peak = -1, slowest = 0;
    std::vector<float> rgb;
    for (int32_t attempt = 0; fLive.fFrames < count && attempt < 4 * count + 8; ++attempt) {
        const int64_t next = int64_t(sim.StartTime()) + int64_t(sim.FramesReported() + 1) * interval;
        if (CVirtualClock* clock = CurrentVirtualClock(); clock && next >= Now())
            clock->Advance(next - Now() + 1);
        bool shown = false;
        for (int32_t i = 0; i < 16 && !shown; ++i)
            shown = fLive.fVideo->Poll();
        if (!shown)
            continue;
        ++fLive.fFrames;
        const CXPoint size = fLive.fVideo->GetFrameSize();
        rgb.assign(size_t(std::max(size.fX, 0)) * size_t(std::max(size.fY, 0)) * 3, 0.0f);
        int32_t width = 0, height = 0;
        const auto start = std::chrono::steady_clock::now();
        const bool rendered = !rgb.empty() && fLive.fVideo->RenderFrame(rgb.data(), &width, &height, nullptr);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (!rendered) {
            why = "frame " + std::to_string(fLive.fFrames) + " did not render";
            return false;
        }
        slowest = std::max(slowest, ms);
        char line[160];
        if (fLive.fDetail) {
            const uint32_t number = ShownFrame(fLive.fVideo, sim);
            const double focus =
                fLive.fVideo->MeasureFocus(Matrix2x1(0.5, 0.5), 0, kFocusRadius, nullptr, nullptr).fValue;
            if (focus > peak) {
                peak = focus;
                fLive.fPeakFrame = number;
            }
            std::snprintf(line, sizeof line, "  frame %d (the back's %u): %d x %d, focus %.6f, rendered in %.1f ms of %u ms",
                          int(fLive.fFrames), unsigned(number), int(width), int(height), focus, ms, unsigned(interval));
        } else {
            std::snprintf(line, sizeof line, "  frame %d: %d x %d, rendered in %.1f ms of %u ms", int(fLive.fFrames),
                          int(width), int(height), ms, unsigned(interval));
        }
        Say(line);
    }
    char line[120];
    std::snprintf(line, sizeof line, "  %d frames shown, the slowest rendered in %.1f ms of %u ms", int(fLive.fFrames),
                  slowest, unsigned(interval));
    Say(line);
    if (fLive.fFrames < count) {
        why = "only " + std::to_string(fLive.fFrames) + " of " + std::to_string(count) + " frames were shown";
        return false;
    }
    return true;
}

bool CTetherSession::LiveVideoStop(std::string& why)
{
    if (!fLive.fVideo) {
        why = "live video is not running";
        return false;
    }
    const bool stopped = fLive.fVideo->Stop();
    fLive.fVideo = nullptr;
    if (!stopped)
        why = "live video did not stop";
    return stopped;
}

bool CTetherSession::MakePackage(const sTetherCommand& command, std::string& why)
{
    QPKGenerator::eDamage damage = QPKGenerator::eDamage::kNone;
    for (const QPKGenerator::sDamageName& name : QPKGenerator::DamageNames())
        if (command.fDamage == name.fName)
            damage = name.fDamage;
    sPackageFile& file = fPackages[command.fName];
    file.fPackage = BodyPackage(uint16_t(command.fPackageVersion), damage, CameraBodyName(kTetheredBodyCode));
    const std::vector<uint8_t> bytes = QPKGenerator::MakePackage(file.fPackage);
    if (Folder().empty()) {
        why = "no temporary folder can be made";
        return false;
    }
    file.fPath = (fs::path(Folder()) / (command.fName + ".qpk")).string();
    if (!WriteWhole(file.fPath, std::string(bytes.begin(), bytes.end()))) {
        why = "cannot write " + file.fPath;
        return false;
    }
    return true;
}

// The resources the camera reads "Firmware/Combined.qpk" from become a folder of the session's
// holding the application's resources (linked) and the package as that file.
bool CTetherSession::InstallPackage(const std::string& name, std::string& why)
{
    if (Folder().empty()) {
        why = "no temporary folder can be made";
        return false;
    }
    const fs::path resources = fs::path(Folder()) / "resources";
    std::error_code error;
    if (!fResourcesReplaced) {
        const fs::path own = gResourcesFolderSpec.GetPath();
        fs::create_directories(resources / "Firmware", error);
        for (const fs::path& folder : {own, own / "Firmware"}) {
            if (error || !fs::is_directory(folder))
                continue;
            for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
                const fs::path leaf = entry.path().filename();
                if (leaf == "Firmware" || leaf == "Combined.qpk")
                    continue;
                fs::create_symlink(entry.path(), resources / fs::relative(entry.path(), own), error);
                if (error)
                    break;
            }
        }
        if (error) {
            why = "cannot make the session's resources in " + resources.string() + ": " + error.message();
            return false;
        }
        fSavedResources = gResourcesFolderSpec;
        gResourcesFolderSpec = CFileSpec(resources.string().c_str());
        fResourcesReplaced = true;
    }
    const fs::path target = resources / "Firmware" / "Combined.qpk";
    fs::copy_file(fPackages.at(name).fPath, target.string() + ".partial", fs::copy_options::overwrite_existing, error);
    if (!error)
        fs::rename(target.string() + ".partial", target, error);
    if (error) {
        why = "cannot install the package: " + error.message();
        return false;
    }
    fLastPackage = name;
    return true;
}

bool CTetherSession::RunPackage(const std::string& name, bool upgrade, std::string& why)
{
    CCameraProxyDirect& proxy = *fEngine.fCameraProxy;
    CCamera* camera = proxy.GetCamera();
    CCameraHW* hw = camera ? camera->GetHW() : nullptr;
    if (!hw) {
        why = "no camera to run the package with";
        return false;
    }
    fLastPackage = name;
    const CFileSpec package(fPackages.at(name).fPath.c_str());
    if (upgrade) {
        CProgress progress;
        fPackageResult = proxy.UpgradeCameraBodyFirmware(&progress, package, &NoPackageLog, false);
    } else {
        const CCameraBodyStatus* body = hw->GetCameraBodyStatus(false);
        const std::string model = body ? CameraBodyName(uint32_t(body->fBodyType)) : std::string();
        fPackageResult = camera->TestCameraBodyFirmware(model.c_str(), hw->GetBodyRevision(), package);
    }
    Say("  result " + std::to_string(fPackageResult));
    return true;
}

// The back's own firmware download is offered (an image of revision 350), and the back
// goes off the bus in the first block of the image; switched off and on, it finds its image
// damaged and stays in its boot state, where only its FireWire node answers.
bool CTetherSession::InterruptDownload(const std::string& name, std::string& why)
{
    sTetherBack& back = fBacks.at(name);
    if (back.fHandle == 0 || SelectedBack() != &back) {
        why = "the back \"" + name + "\" is not the selected back";
        return false;
    }
    CSimBack& sim = back.fSim->Back();
    CSimFirmware& firmware = sim.Firmware();
    firmware.fBootStateOnDamage = true;
    FirmwareImageGenerator::sContainer container;
    container.fText = "QUELLMARIN FIRMWARE IMAGE";
    container.fVersion = 3;
    FirmwareImageGenerator::sEntry version;
    version.fId = 68;
    version.fValue = 350;   // a revision every sensor but type 13's takes
    version.fPayload.assign(1500, 0x3C);
    container.fEntries = {version};
    const std::vector<uint8_t> image = FirmwareImageGenerator::MakeContainer(container);
    sSimFault fault;
    fault.fSelector = 13;
    fault.fKind = eSimFaultKind::kDisappear;
    sim.Faults().Add(fault);
    const int32_t result = fEngine.fCameraProxy->CheckBackFirmware(nullptr, const_cast<std::vector<uint8_t>*>(&image), false);
    sim.Faults().Clear();
    Say("  the download of revision " + std::to_string(version.fValue) + " ended with " + std::to_string(result));
    // Switched off (the plug pulled, the main loop hears of it) and on again.
    fBus.Unplug(back.fHandle);
    Tick();
    firmware.PowerCycle();
    fBus.Replug(back.fHandle);
    return true;
}

bool CTetherSession::ForceUpload(const sTetherCommand& command, std::string& why)
{
    sTetherBack& back = fBacks.at(command.fName);
    CCamera* camera = fEngine.fCameraProxy->GetCamera();
    if (back.fHandle == 0 || !camera || !camera->GetHW()) {
        why = "the back \"" + command.fName + "\" is not plugged, or the camera has no protocol object";
        return false;
    }
    FirmwareImageGenerator::sContainer container;
    FirmwareImageGenerator::sEntry boot;
    boot.fId = 85;
    boot.fName = "boot";
    boot.fPayload = SimBootImage(sSimBootImage{command.fFirmwareNumber, uint16_t(command.fFirmwareRevision)});
    container.fEntries = {boot};
    const std::vector<uint8_t> block = FirmwareImageGenerator::MakeContainer(container);
    CSimFireWireBus fireWire(&back.fSim->Back());
    SetFireWireIo(&fireWire);
    camera->ForceFirmwareUpdate(block.data(), block.size());   // says how it went on the standard error
    SetFireWireIo(nullptr);
    const bool booted = !back.fSim->Back().FireWireNode().InBootState();
    Say("  " + std::to_string(fireWire.Writes()) + " FireWire writes, " + std::to_string(fireWire.Resets()) +
        " bus resets, " + (booted ? "booted" : "still in the boot state"));
    // The bus reset that booted the image lists the bus anew: the back's unit, gone while the back
    // was in its boot state, is found again, and the device registry hears it leave and return.
    if (booted && fBus.Unplug(back.fHandle))
        fBus.Replug(back.fHandle);
    return true;
}

bool CTetherSession::RunLiveVideoOrFirmware(const sTetherCommand& command, const std::string& at, std::string& why)
{
    switch (command.fKind) {
    case eTetherCommand::kLiveVideoStart:
        Say(at + "live-video start " + (command.fDetail ? "detail" : "overview") + " sharpest=" +
            std::to_string(command.fSharpest) + (command.fPixels > 0 ? " pixels=" + std::to_string(command.fPixels) : ""));
        return LiveVideoStart(command, why);
    case eTetherCommand::kLiveVideoFrames:
        Say(at + "live-video frames " + std::to_string(command.fCount));
        return LiveVideoFrames(command.fCount, why);
    case eTetherCommand::kLiveVideoStop:
        Say(at + "live-video stop");
        return LiveVideoStop(why);
    case eTetherCommand::kPackage:
        Say(at + "package " + command.fName + " version=" + std::to_string(command.fPackageVersion) + " damage=" +
            command.fDamage);
        return MakePackage(command, why);
    case eTetherCommand::kInstallPackage:
        Say(at + "install-package " + command.fName);
        return InstallPackage(command.fName, why);
    case eTetherCommand::kTestPackage:
    case eTetherCommand::kUpgradePackage: {
        const bool upgrade = command.fKind == eTetherCommand::kUpgradePackage;
        Say(at + (upgrade ? "upgrade-package " : "test-package ") + command.fName);
        return RunPackage(command.fName, upgrade, why);
    }
    case eTetherCommand::kInterruptDownload:
        Say(at + "interrupt-download " + command.fName);
        return InterruptDownload(command.fName, why);
    case eTetherCommand::kForceUpload:
        Say(at + "force-upload " + command.fName + " firmware=" + std::to_string(command.fFirmwareNumber) +
            " revision=" + std::to_string(command.fFirmwareRevision));
        return ForceUpload(command, why);
    default:
        why = "the command is not run here";
        return false;
    }
}

bool CTetherSession::LiveVideoOrFirmwareValue(const std::string& key, std::string& value)
{
    CCameraProxyDirect& proxy = *fEngine.fCameraProxy;
    CCameraHW* hw = proxy.GetCamera() ? proxy.GetCamera()->GetHW() : nullptr;
    const size_t colon = key.find(':');
    if (colon != std::string::npos) {
        const std::string what = key.substr(0, colon);
        sTetherBack& back = fBacks.at(key.substr(colon + 1));
        CSimBack& sim = back.fSim->Back();
        CSimCameraBody& body = sim.Relay();
        if (what == "body-mode") {
            static const char* const kModes[] = {"normal", "service", "boot", "absent"};
            value = kModes[size_t(body.fMode)];
        } else if (what == "body-images") {
            const auto found = fPackages.find(fLastPackage);
            const std::pair<uint32_t, uint32_t> now = {body.FlashChecksum(), body.EEPROMChecksum()};
            if (found != fPackages.end() && found->second.fPackage.fFiles.size() == 2 &&
                Holds(body.Flash(), found->second.fPackage.fFiles[0]) &&
                Holds(body.EEPROM(), found->second.fPackage.fFiles[1]))
                value = "package";
            else
                value = now == fBodyAtStart.at(back.fSpec.fName) ? "unchanged" : "other";
        } else if (what == "relay-messages") {
            value = std::to_string(std::count_if(body.Log().begin(), body.Log().end(),
                                                 [](const std::string& line) { return line.rfind("in ", 0) == 0; }));
        } else if (what == "back-firmware") {
            const CSimFirmware* firmware = sim.MadeFirmware();
            value = !firmware ? "sound" : firmware->IsInBootState() ? "boot-state"
                                      : firmware->IsDamaged()       ? "damaged"
                                                                    : "sound";
        } else {
            return false;
        }
        return true;
    }
    if (key == "live-video") {
        value = fLive.fVideo && fLive.fVideo->IsRunning() ? "running" : "stopped";
    } else if (key == "live-processor") {
        CVideoCameraInterface* video = proxy.GetVideoCamera(false);
        value = !video ? "none" : video->IsCMos() ? "CMOS" : "CCD";
    } else if (key == "live-frames") {
        value = std::to_string(fLive.fFrames);
    } else if (key == "focus-peak") {
        value = std::to_string(fLive.fPeakFrame);
    } else if (key == "package-result") {
        value = fPackageResult < 0 ? "none" : std::to_string(fPackageResult);
    } else if (key == "poll-upgrades") {
        std::vector<std::string> results;
        for (int32_t result : gPollUpgradeResults)
            results.push_back(std::to_string(result));
        value = Joined(results, " ", "none");
    } else if (key == "question-count") {
        value = std::to_string(fUserInterface.GetQuestions().size());
    } else if (key == "body-model") {
        const CCameraBodyStatus* body = hw ? hw->GetCameraBodyStatus(false) : nullptr;
        value = body ? CameraBodyName(uint32_t(body->fBodyType)) : "none";
    } else if (key == "firmware-number") {
        char text[16] = {};
        value = hw && hw->GetFirmwareText(text) ? std::to_string(std::atoi(text)) : "none";
    } else if (key == "firmware-revision") {
        value = hw ? std::to_string(hw->GetFirmwareRevision()) : "none";
    } else {
        return false;
    }
    return true;
}

}   // namespace

int main(int argc, char** argv)
{
    std::string scriptPath, logPath, outFolder;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kHelp, stdout);
            return 0;
        } else if (a == "--version") {
            std::printf("%s %s\n", "ZevrinTether", ZR_APPLICATION_VERSION);
            return 0;
        } else if (a == "--log" || a == "--out") {
            if (i + 1 >= argc)
                return Usage("missing value after " + a);
            (a == "--log" ? logPath : outFolder) = argv[++i];
        } else if (a.size() > 1 && a[0] == '-') {
            return Usage("unknown option " + a);
        } else if (scriptPath.empty()) {
            scriptPath = a;
        } else {
            return Usage("give one script");
        }
    }
    if (scriptPath.empty())
        return Usage("give the script");
    std::ifstream in(scriptPath, std::ios::binary);
    std::ostringstream text;
    if (!in || !(text << in.rdbuf())) {
        std::fprintf(stderr, "ZevrinTether: cannot read the script %s\n", scriptPath.c_str());
        return 2;
    }
    std::vector<sTetherCommand> commands;
    std::string why;
    if (!ParseTetherScript(text.str(), commands, why)) {
        std::fprintf(stderr, "ZevrinTether: %s: %s\n", scriptPath.c_str(), why.c_str());
        return 2;
    }
    if (!outFolder.empty()) {
        std::error_code error;
        fs::create_directories(outFolder, error);
        if (error || !fs::is_directory(outFolder)) {
            std::fprintf(stderr, "ZevrinTether: the folder %s cannot be made\n", outFolder.c_str());
            return 2;
        }
        if (logPath.empty())
            logPath = (fs::path(outFolder) / "cdb.log").string();
    }

    // The virtual clock before anything reads the time; then the application's start: the
    // foundation, and the engine in the application's order. Ended in reverse order.
    CTetherClock clock;
    clock.SetCalendar(kCalendarStart);
    SetDebugPrintHook(&KeepPollUpgradeResults);   // the log goes to its file, not to the output
    CTetherUserInterface userInterface;
    gUserInterface = &userInterface;
    // The flow's preview target, which the previews of the camera's captures reach.
    CTetherPreviews previews;
    sEngine engine;
    try {
        StartFoundation();
        engine = StartEngine(nullptr, nullptr, nullptr, nullptr, &CTetherPreviews::Receive, &previews);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "ZevrinTether: %s\n", failure.what());
        return 1;
    }
    // The capture folder: in the output folder, else a temporary one that goes at the end.
    std::string captureFolder, temporaryFolder;
    if (!outFolder.empty()) {
        captureFolder = (fs::path(outFolder) / "captures").string();
    } else {
        std::string pattern = (fs::temp_directory_path() / "zr-tether-XXXXXX").string();
        if (mkdtemp(pattern.data()))
            temporaryFolder = pattern;
        captureFolder = temporaryFolder + "/captures";
    }
    std::error_code folderError;
    fs::create_directories(captureFolder, folderError);
    bool ran = false;
    std::string cdbLog, transcript;
    {
        CTetherSession session(engine, previews, userInterface, clock, captureFolder);
        ran = session.Run(commands, why);
        StopEngine(engine);
        cdbLog = session.CdbLog();
        transcript = session.Transcript();
    }
    gUserInterface = nullptr;
    if (!temporaryFolder.empty())
        fs::remove_all(temporaryFolder, folderError);
    int exitCode = ran ? 0 : 1;
    if (!ran)
        std::fprintf(stderr, "ZevrinTether: %s: %s\n", scriptPath.c_str(), why.c_str());
    if (!logPath.empty() && !WriteWhole(logPath, cdbLog)) {
        std::fprintf(stderr, "ZevrinTether: cannot write the log %s\n", logPath.c_str());
        exitCode = 1;
    }
    if (!outFolder.empty() && !WriteWhole((fs::path(outFolder) / "session.txt").string(), transcript)) {
        std::fprintf(stderr, "ZevrinTether: cannot write %s/session.txt\n", outFolder.c_str());
        exitCode = 1;
    }
    return exitCode;
}
