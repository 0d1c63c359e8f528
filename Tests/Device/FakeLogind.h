#pragma once
// A private bus standing in for the system bus (dbus-daemon without forking) with
// python3-dbusmock's login manager on it, which emits PrepareForSleep when asked. The test names
// the bus in DBUS_SYSTEM_BUS_ADDRESS; everything started here ends with the object.
#include "ExternalProgram.h"

#include <string>

class CFakeLogind {
public:
    static bool Available()
    {
        return HasProgram("dbus-daemon") && HasProgram("gdbus") &&
               RunCommand(std::string(kSystemPython) + " -c 'import dbusmock.templates.logind'", eErrorOutput::kDrop)
                       .fStatus == 0;
    }
    static constexpr const char* kNeeds = "dbus-daemon, gdbus and python3-dbusmock are needed";

    explicit CFakeLogind(const std::string& folder) : fFolder(folder)
    {
        const std::string script =
            "cd '" + folder +
            "' && (dbus-daemon --session --nofork --print-address=3 3>address >/dev/null 2>&1 & "
            "echo $! > bus.pid) && for i in $(seq 50); do [ -s address ] && break; sleep 0.05; done && "
            "export DBUS_SYSTEM_BUS_ADDRESS=$(head -1 address) && (" +
            std::string(kSystemPython) +
            " -m dbusmock --system --template logind -l logind.log >logind.out 2>&1 & echo $! > logind.pid) && "
            "for i in $(seq 100); do gdbus introspect --system -d org.freedesktop.login1 -o "
            "/org/freedesktop/login1 >/dev/null 2>&1 && break; sleep 0.05; done && head -1 address";
        const sCommandResult started = RunCommand(script, eErrorOutput::kDrop);
        fAddress = started.fOutput.substr(0, started.fOutput.find('\n'));
    }
    ~CFakeLogind()
    {
        for (const char* pid : {"logind.pid", "bus.pid"})
            RunCommand("[ -s '" + fFolder + "/" + pid + "' ] && kill $(cat '" + fFolder + "/" + pid + "')",
                       eErrorOutput::kDrop);
    }
    CFakeLogind(const CFakeLogind&) = delete;
    CFakeLogind& operator=(const CFakeLogind&) = delete;

    const std::string& Address() const { return fAddress; }
    // The login manager's signal before sleep (true) and after waking (false).
    bool PrepareForSleep(bool sleeping) const
    {
        return RunCommand("DBUS_SYSTEM_BUS_ADDRESS='" + fAddress + "' gdbus call --system -d org.freedesktop.login1 "
                          "-o /org/freedesktop/login1 -m org.freedesktop.DBus.Mock.EmitSignal "
                          "org.freedesktop.login1.Manager PrepareForSleep b '[<" +
                              std::string(sleeping ? "true" : "false") + ">]'",
                          eErrorOutput::kDrop)
                   .fStatus == 0;
    }

private:
    std::string fFolder;
    std::string fAddress;
};
