#pragma once
// The desktop services the workflow reaches: opening files with an application, showing files
// in the file manager and desktop notifications. Each is an interface with one Linux
// implementation (GIO and the freedesktop services on the session bus) and a recording fake.
// The session bus is taken only from DBUS_SESSION_BUS_ADDRESS or $XDG_RUNTIME_DIR/bus; no bus
// is ever started. Without a bus or the service each call answers its failure and logs one line
// per process.
#include "UFileReference.h"

#include <memory>
#include <string>
#include <vector>

class CApplicationLauncher {
public:
    virtual ~CApplicationLauncher() = default;
    // Opens each file in turn with the application a desktop-file id or a desktop file's path
    // names: the status of the last (0 when it launched), -1 when the application is unknown
    // or the list is empty.
    virtual int32_t OpenFiles(const std::string& application, const std::vector<CFileSpec>& files) = 0;
};

class CFileRevealer {
public:
    virtual ~CFileRevealer() = default;
    // Shows the files in the file manager: 0 when it was asked, else -1.
    virtual int32_t Reveal(const std::vector<CFileSpec>& files) = 0;
};

class CNotifier {
public:
    virtual ~CNotifier() = default;
    virtual void Notify(const std::string& title, const std::string& subtitle, const std::string& text) = 0;
};

// GIO's desktop applications.
class CApplicationLauncherLinux : public CApplicationLauncher {
public:
    int32_t OpenFiles(const std::string& application, const std::vector<CFileSpec>& files) override;
};

// org.freedesktop.FileManager1.ShowItems with a 2-second time-out; where no program owns that
// name, the files' folders open with the default folder handler, each once (-1 when one does
// not open). -1 without a session bus.
class CFileRevealerLinux : public CFileRevealer {
public:
    int32_t Reveal(const std::vector<CFileSpec>& files) override;
};

// org.freedesktop.Notifications.Notify ("Zevrin Razar", the title as summary, subtitle and text
// as body with markup characters escaped), 2-second time-out.
class CNotifierLinux : public CNotifier {
public:
    void Notify(const std::string& title, const std::string& subtitle, const std::string& text) override;
};

// Fakes that record what they were asked.
class CApplicationLauncherFake : public CApplicationLauncher {
public:
    int32_t OpenFiles(const std::string& application, const std::vector<CFileSpec>& files) override;
    std::vector<std::pair<std::string, std::string>> fOpened;   // application, path
    int32_t fStatus = 0;
};

class CFileRevealerFake : public CFileRevealer {
public:
    int32_t Reveal(const std::vector<CFileSpec>& files) override;
    std::vector<std::string> fRevealed;
    int32_t fStatus = 0;
};

class CNotifierFake : public CNotifier {
public:
    void Notify(const std::string& title, const std::string& subtitle, const std::string& text) override;
    std::vector<std::string> fNotices;   // "title|subtitle|text"
};

// The session bus address this process may use; empty when there is none.
std::string SessionBusAddress();
// The text with "&", "<", ">", '"' and "'" as markup entities.
std::string EscapeMarkup(const std::string& text);
