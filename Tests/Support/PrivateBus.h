#pragma once
// A private session bus that a test starts (dbus-daemon without forking), with python3-dbusmock's
// notification daemon and a file manager whose ShowItems the test defines; everything it started
// ends with it.
#include "ExternalProgram.h"

#include <fstream>
#include <iterator>
#include <string>

class CPrivateBus {
public:
    // Whether the programs the bus needs are there; a test without them skips with kNeeds.
    static bool Available()
    {
        return HasProgram("dbus-daemon") && HasProgram("gdbus") &&
               RunCommand(std::string(kSystemPython) + " -c 'import dbusmock'", eErrorOutput::kDrop).fStatus == 0;
    }
    static constexpr const char* kNeeds = "dbus-daemon, gdbus and python3-dbusmock are needed";

    explicit CPrivateBus(const std::string& folder) : fFolder(folder)
    {
        const std::string python = kSystemPython;
        const std::string script =
            "cd '" + folder + "' && (dbus-daemon --session --nofork --print-address=3 3>address >/dev/null 2>&1 & "
            "echo $! > bus.pid) && for i in $(seq 50); do [ -s address ] && break; sleep 0.05; done && "
            "export DBUS_SESSION_BUS_ADDRESS=$(head -1 address) && "
            "(" + python + " -m dbusmock --template notification_daemon -l notify.log >/dev/null 2>&1 & "
            "echo $! > notify.pid) && "
            "(" + python + " -m dbusmock org.freedesktop.FileManager1 /org/freedesktop/FileManager1 "
            "org.freedesktop.FileManager1 -l files.log >/dev/null 2>&1 & echo $! > files.pid) && "
            "for i in $(seq 100); do gdbus call --session -d org.freedesktop.FileManager1 -o "
            "/org/freedesktop/FileManager1 -m org.freedesktop.DBus.Mock.AddMethod '' ShowItems ass '' '' "
            ">/dev/null 2>&1 && break; sleep 0.05; done && "
            "for i in $(seq 100); do gdbus introspect --session -d org.freedesktop.Notifications -o "
            "/org/freedesktop/Notifications >/dev/null 2>&1 && break; sleep 0.05; done && head -1 address";
        const sCommandResult started = RunCommand(script, eErrorOutput::kDrop);
        fAddress = started.fOutput.substr(0, started.fOutput.find('\n'));
    }
    ~CPrivateBus()
    {
        for (const char* pid : {"files.pid", "notify.pid", "bus.pid"})
            RunCommand("kill $(cat '" + fFolder + "/" + pid + "') 2>/dev/null", eErrorOutput::kDrop);
    }
    // Makes ShowItems run the Python code first (dbusmock's method code).
    bool SetShowItemsCode(const std::string& code)
    {
        return RunCommand("DBUS_SESSION_BUS_ADDRESS='" + fAddress + "' gdbus call --session -d "
                          "org.freedesktop.FileManager1 -o /org/freedesktop/FileManager1 -m "
                          "org.freedesktop.DBus.Mock.AddMethod '' ShowItems ass '' \"" + code + "\"",
                          eErrorOutput::kDrop)
                   .fStatus == 0;
    }
    std::string Log(const char* name) const
    {
        std::ifstream in(fFolder + "/" + name);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
    const std::string& Address() const { return fAddress; }
    // Ends the file manager; true once its name has no owner left.
    bool StopFileManager()
    {
        return RunCommand("kill -KILL $(cat '" + fFolder + "/files.pid') && for i in $(seq 100); do "
                          "DBUS_SESSION_BUS_ADDRESS='" + fAddress + "' gdbus call --session -d org.freedesktop.DBus "
                          "-o /org/freedesktop/DBus -m org.freedesktop.DBus.NameHasOwner org.freedesktop.FileManager1 "
                          "| grep -q false && exit 0; sleep 0.05; done; exit 1",
                          eErrorOutput::kDrop)
                   .fStatus == 0;
    }

private:
    std::string fFolder;
    std::string fAddress;
};
