#pragma once
// A private bus standing in for the system bus (dbus-daemon without forking), with the stand-in
// disk service of FakeUDisks2.py on it unless a test wants the bus without it. The test names the
// bus in DBUS_SYSTEM_BUS_ADDRESS; everything started here ends with the object.
#include "ExternalProgram.h"

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

struct sFakeCard {
    std::string fName;   // "sdb": the block device's and the drive's object names
    std::string fMountPoint;
    bool fEjectable = false;
    bool fCanPowerOff = true;
    bool fRemovable = true;
    std::string fUnmountError;   // a D-Bus error name Unmount answers instead of unmounting
    std::string fDriveError;     // the same for Eject and PowerOff
};

class CFakeUDisks2 {
public:
    static bool Available()
    {
        return HasProgram("dbus-daemon") && HasProgram("gdbus") &&
               RunCommand(std::string(kSystemPython) + " -c 'import dbusmock'", eErrorOutput::kDrop).fStatus == 0;
    }
    static constexpr const char* kNeeds = "dbus-daemon, gdbus and python3-dbusmock are needed";

    // `withService` false leaves the bus without any disk service.
    CFakeUDisks2(const std::string& folder, const std::vector<sFakeCard>& cards, bool withService = true)
        : fFolder(folder)
    {
        std::ofstream(folder + "/parameters.json") << Parameters(cards);
        const std::string script =
            "cd '" + folder +
            "' && (dbus-daemon --session --nofork --print-address=3 3>address >/dev/null 2>&1 & "
            "echo $! > bus.pid) && for i in $(seq 50); do [ -s address ] && break; sleep 0.05; done && "
            "export DBUS_SYSTEM_BUS_ADDRESS=$(head -1 address) && " +
            (withService ? "(" + std::string(kSystemPython) +
                               " -m dbusmock --system --template '" ZR_SOURCE_DIR
                               "/Tests/Support/FakeUDisks2.py' --parameters \"$(cat parameters.json)\" -l service.log "
                               ">service.out 2>&1 & echo $! > service.pid) && "
                               "for i in $(seq 100); do gdbus introspect --system -d org.freedesktop.UDisks2 -o "
                               "/org/freedesktop/UDisks2 >/dev/null 2>&1 && break; sleep 0.05; done && "
                         : std::string()) +
            "head -1 address";
        const sCommandResult started = RunCommand(script, eErrorOutput::kDrop);
        fAddress = started.fOutput.substr(0, started.fOutput.find('\n'));
    }
    ~CFakeUDisks2()
    {
        for (const char* pid : {"service.pid", "bus.pid"})
            RunCommand("[ -s '" + fFolder + "/" + pid + "' ] && kill $(cat '" + fFolder + "/" + pid + "')",
                       eErrorOutput::kDrop);
    }
    CFakeUDisks2(const CFakeUDisks2&) = delete;
    CFakeUDisks2& operator=(const CFakeUDisks2&) = delete;

    const std::string& Address() const { return fAddress; }
    // The methods called so far, one "<Method> <object path>" line each.
    std::string Calls() const { return Read("calls"); }
    // Tells the service that the card's file system is mounted at `mountPoint` again (after its
    // Unmount, when the test mounts the card anew); true when the service took it.
    bool SetMounted(const std::string& name, const std::string& mountPoint) const
    {
        return RunCommand("DBUS_SYSTEM_BUS_ADDRESS='" + fAddress + "' gdbus call --system -d org.freedesktop.UDisks2 -o "
                          "/org/freedesktop/UDisks2/block_devices/" + name + " -m "
                          "org.freedesktop.DBus.Mock.UpdateProperties org.freedesktop.UDisks2.Filesystem "
                          "\"{'MountPoints': <[b'" + mountPoint + "']>}\"",
                          eErrorOutput::kDrop)
                   .fStatus == 0;
    }
    // What the service printed (for a failing test's message).
    std::string Output() const { return Read("service.out"); }

private:
    std::string Parameters(const std::vector<sFakeCard>& cards) const
    {
        const auto text = [](const std::string& value) { return "\"" + value + "\""; };
        const auto flag = [](bool value) { return value ? "true" : "false"; };
        std::string json = "{\"calls\": " + text(fFolder + "/calls") + ", \"cards\": [";
        for (size_t i = 0; i < cards.size(); ++i) {
            const sFakeCard& card = cards[i];
            json += std::string(i ? ", " : "") + "{\"name\": " + text(card.fName) +
                    ", \"mount_point\": " + text(card.fMountPoint) + ", \"ejectable\": " + flag(card.fEjectable) +
                    ", \"can_power_off\": " + flag(card.fCanPowerOff) + ", \"removable\": " + flag(card.fRemovable) +
                    ", \"unmount_error\": " + text(card.fUnmountError) +
                    ", \"drive_error\": " + text(card.fDriveError) + "}";
        }
        return json + "]}";
    }
    std::string Read(const char* name) const
    {
        std::ifstream in(fFolder + "/" + name);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }

    std::string fFolder;
    std::string fAddress;
};
