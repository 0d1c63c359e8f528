#pragma once
// The cards this user chose to start an application when they are mounted: volume UUID →
// the application's absolute path, kept in a preference domain of its own
// ("<application domain>.AutoLaunch") and saved at every change. While at least one card is
// registered, the XDG autostart entry of the card agent is installed, so that the agent starts
// with the user's session and launches the application when a registered card is mounted.
//
// Also the application's lock: the running application holds an flock on a file in its support
// folder, which the agent tests without blocking before it launches anything.
#include <cstdint>
#include <map>
#include <string>

class CPreferenceDomain;

using tAutoLaunchTable = std::map<std::string, std::string>;   // UUID → application path

// "<application domain>.AutoLaunch".
std::string AutoLaunchDomainName();
// Where the domain `name` keeps its file: <preferences folder>/<name>.plist.
std::string AutoLaunchFilePath(const std::string& name = AutoLaunchDomainName());
// $XDG_CONFIG_HOME/autostart/zevrin-razar-card-agent.desktop.
std::string AgentAutostartPath();
// This program's absolute path, its links resolved.
std::string CurrentExecutablePath();
// The agent's executable beside this program's.
std::string DefaultAgentPath();

// The table a registry file holds as it stands on disk, as the agent reads it. A missing file is
// an empty table; one that cannot be read or is no dictionary of strings is empty too, and
// `error` says why.
tAutoLaunchTable ReadAutoLaunchFile(const std::string& path, std::string* error = nullptr);

// The text of an Exec= value that runs `path` without arguments; empty when no desktop entry can
// name it (a line end in the path).
std::string DesktopExecValue(const std::string& path);

class CAutoLaunchRegistry {
public:
    explicit CAutoLaunchRegistry(const std::string& domainName = AutoLaunchDomainName(),
                                 std::string agentPath = DefaultAgentPath());

    std::string FilePath() const;
    // The application registered for the volume, empty when none.
    std::string PathFor(const std::string& uuid) const;
    tAutoLaunchTable Entries() const;

    // Whether the registry can be saved now: its folder is made when missing, and a file is made
    // and removed in it. 0, or the errno with a log line.
    int32_t CheckWritable() const;
    // Registers `path` for the volume (an empty path clears it), saves the registry, then
    // installs the agent's autostart entry when a card is registered or removes it when none is
    // left. 0, or the error of the first step that failed, with a log line.
    int32_t SetPath(const std::string& uuid, const std::string& path);

private:
    int32_t UpdateAutostartEntry() const;

    CPreferenceDomain& fDomain;
    std::string fAgentPath;
};

// The application's lock file: <support folder>/<application name>.lock.
std::string ApplicationLockPath();

// Holds the application's lock while it lives.
class CApplicationLock {
public:
    CApplicationLock() = default;
    ~CApplicationLock();
    CApplicationLock(const CApplicationLock&) = delete;
    CApplicationLock& operator=(const CApplicationLock&) = delete;

    // Takes the lock without waiting long (a test by the agent holds it for an instant only);
    // 0, or the errno with a log line (another instance holds it, or the file cannot be made).
    int32_t Acquire(const std::string& path = ApplicationLockPath());
    bool IsHeld() const { return fDescriptor >= 0; }

private:
    int fDescriptor = -1;
};

// Whether a process holds the lock at `path`, tested without blocking.
bool IsApplicationRunning(const std::string& path = ApplicationLockPath());
