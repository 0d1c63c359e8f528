// Runs a tethered session against simulated backs, as the application would run it with backs
// attached: see --help.
#include "UApplicationStart.h"
#include "UCameraHW.h"
#include "UCameraMac.h"
#include "UCameraProxyDirect.h"
#include "UCaptureFlowMacNG.h"
#include "UClock.h"
#include "UDebugPrint.h"
#include "UDevice.h"
#include "UDeviceManagerMac.h"
#include "UHWInterface.h"
#include "UPreferences.h"
#include "UScsiTaskRegistry.h"
#include "USimBack.h"
#include "USimBus.h"
#include "USimTetheredBack.h"
#include "UTetherCaptures.h"
#include "UTetherScript.h"
#include "UUserInterfaceHeadless.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char* const kHelp =
    "Usage: ZevrinTether [--help] SCRIPT [--log CDBLOG] [--out FOLDER]\n"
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
    "      calibration=yes|no (serves a calibration block; yes), serial=N, guid=HEX\n"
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
    "  show KEY                   prints the value of KEY as expect reads it\n"
    "\n"
    "  Captures (into the capture folder: FOLDER/captures with --out, else a temporary folder):\n"
    "  capture-settings NAME [width=N] [height=N] [compressed=yes|no]\n"
    "                             the captures the back NAME takes (before its plug): their image\n"
    "                             size (96 x 64), lossless or plain samples (no); the back's\n"
    "                             calibration block is then the one of that size\n"
    "  remote-mode kvw|vxf        captures released on the camera arrive as KVW files through the\n"
    "                             KVW fetcher, or as VXF files through the capture manager (vxf)\n"
    "  release NAME [N]           N exposures released on the back's camera (1); the main loop\n"
    "                             takes each over when the camera reports it ready (event 1)\n"
    "  transfer NAME INDEX        the back's storage image INDEX into the capture folder\n"
    "  expect keys of captures:\n"
    "      files              the names in the capture folder in quotes, separated by \" | \"\n"
    "                         (\"none\": none)\n"
    "      last-result        the result of the last capture taken over or transfer\n"
    "      samples:NAME       \"equal (N)\" when each of the N files of the back's captures holds\n"
    "                         what the back generated: a KVW its raw data bit for bit, a single\n"
    "                         capture's VXF the raw samples the card import makes of it\n"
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

void Quiet(const char*) {}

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
    CTetherSession(sEngine& engine, CUserInterfaceHeadless& userInterface, const std::string& captureFolder)
        : fEngine(engine), fUserInterface(userInterface)
    {
        CScsiTaskRegistry::Instance().Reset();
        fManager = std::make_unique<CTetherDeviceManager>(engine.fCamera, &fBus);
        // The device list at its start: nothing real is found, so the virtual device stands in. It
        // is selected, since the device manager takes an arrival only while the selected device
        // is virtual or not connected: the first back to arrive then takes its place.
        fManager->Rescan(false, nullptr);
        fManager->SelectIndex(0);
        engine.fCameraProxy->SetDeviceManager(fManager.get());
        // The capture folder is the last one the photographer chose.
        if (gPreferences)
            gPreferences->SetLastRecentCapture(gPreferences->AddRecent(
                CPreferences::kRecent, new CFileSpec(captureFolder.c_str()), CPreferences::kCaptureList));
        fCaptures = std::make_unique<CTetherCaptures>(engine, captureFolder, captureFolder + ".check");
    }
    // The engine must have been stopped first: its proxy shuts the device manager down.
    ~CTetherSession()
    {
        fCaptures.reset();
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

    sEngine& fEngine;
    CUserInterfaceHeadless& fUserInterface;
    std::map<std::string, sTetherBack> fBacks;   // before the bus: they outlive it
    CSimBus fBus;
    std::unique_ptr<CTetherDeviceManager> fManager;
    std::vector<int32_t> fEvents;                // since the last "expect events"
    size_t fCallsSeen = 0;                       // registry calls before the last "expect registry"
    int64_t fTicks = 0;
    int64_t fPlugTime = 0;                       // the clock when the last plug, unplug or replug began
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

// The simulated back of the spec, taking captures of the settings when given.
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
    if (captures)
        CTetherCaptures::ApplySettings(*captures, config);
    back.fSim.reset();
    back.fSim = std::make_unique<CSimTetheredBack>(config, spec.fCalibration);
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
    const int32_t event = fEngine.fCaptureFlow->PollCamera();
    fEvents.push_back(event);
    if (std::string why; !fCaptures->AfterPoll(event, why) && fStuck.empty())
        fStuck = why;
    ++fTicks;
    if (CVirtualClock* clock = CurrentVirtualClock())
        clock->Advance(kTick);
}

bool CTetherSession::WaitEvent(int32_t event, double seconds, std::string& why)
{
    const int64_t ticks = int64_t(std::ceil(seconds * 1000 / double(kTick)));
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
               std::to_string(settings.fHeight) + (settings.fCompressed ? " lossless" : " plain");
        if (back.fHandle != 0) {
            why = "the back \"" + command.fName + "\" was plugged before: its captures are set before its plug";
            return false;
        }
        MakeSim(back, &settings);
        return true;
    }
    case eTetherCommand::kRemoteMode:
        said = std::string("remote-mode ") + (command.fKvw ? "kvw" : "vxf");
        return fCaptures->SetRemoteMode(command.fKvw, why);
    case eTetherCommand::kRelease:
        said = "release " + command.fName + " " + std::to_string(command.fCount);
        return fCaptures->Release(command.fName, command.fCount, why);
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
    } else {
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

}   // namespace

int main(int argc, char** argv)
{
    std::string scriptPath, logPath, outFolder;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kHelp, stdout);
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
    CScopedVirtualClock clock;
    clock->SetCalendar(kCalendarStart);
    SetDebugPrintHook(&Quiet);      // the log goes to its file, not to the output
    CUserInterfaceHeadless userInterface(false);
    gUserInterface = &userInterface;
    sEngine engine;
    try {
        StartFoundation();
        engine = StartEngine(nullptr, nullptr, nullptr, nullptr);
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
        CTetherSession session(engine, userInterface, captureFolder);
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
