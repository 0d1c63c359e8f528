/*
 * Hands files, folders and messages to the desktop through GIO and the session bus, and offers
 * fakes that only record the request. Revealing and notifying share one path: find the bus
 * address, open a private connection, make blocking calls and drop the connection before
 * returning. Opening files takes no such connection and goes through a desktop entry instead. The
 * Linux classes keep no state between calls except static flags that limit repeated log lines.
 */
#include "UDesktopServices.h"

#include "UDebugManager.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <sys/stat.h>

namespace {

constexpr int kTimeoutMs = 2000;

// One log line per process and kind of failure.
void LogOnce(std::atomic<bool>& logged, const char* text)
{
    // The exchange returns the old value while setting the flag, so when several threads fail at
    // once only the first one logs.
    if (!logged.exchange(true))
        DebugMessage("%s", text);
}

// A private connection to the session bus, never autolaunched; null without one.
GDBusConnection* OpenSessionBus(std::atomic<bool>& logged, const char* service)
{
    // The caller owns the returned connection and must unref it. The flag belongs to the calling
    // function and covers both failures here, so a missing bus that has been logged also silences
    // a later bus that does not answer.
    const std::string address = SessionBusAddress();
    if (address.empty()) {
        std::string line = std::string("Desktop services - no session bus: ") + service + " is not reached";
        LogOnce(logged, line.c_str());
        return nullptr;
    }
    GError* error = nullptr;
    // The message-bus flag makes GIO perform the Hello exchange that a bus daemon expects before
    // any other call; without it this would be a plain peer connection.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus) {
        std::string line = std::string("Desktop services - the session bus does not answer: ") +
                           (error ? error->message : "") + " (" + service + ")";
        LogOnce(logged, line.c_str());
        if (error)
            g_error_free(error);
    }
    return bus;
}

// A failed or timed-out query also counts as no owner, which sends Reveal to its folder fallback.
bool NameHasOwner(GDBusConnection* bus, const char* name)
{
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr,
                                                  nullptr);
    // This has to be a gboolean: g_variant_get writes an int-sized value for "b", which would
    // overrun a C++ bool.
    gboolean owned = FALSE;
    if (reply) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    return owned;
}

std::string FolderOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    // "/home/a/b.txt" gives "/home/a". For "/b.txt" the slash is at 0 and the substring would be
    // empty, so the root is returned instead.
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

}   // namespace

std::string SessionBusAddress()
{
    // A variable that is set but empty counts as unset and falls through to the runtime folder.
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
        return address;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        const std::string socket = std::string(runtime) + "/bus";
        struct stat status = {};
        // Only an existing socket is accepted. Whether something listens on it shows only when
        // OpenSessionBus connects.
        if (::stat(socket.c_str(), &status) == 0 && S_ISSOCK(status.st_mode))
            return "unix:path=" + socket;
    }
    return {};
}

std::string EscapeMarkup(const std::string& text)
{
    std::string out;
    // Each input character is looked at once, so the ampersands of inserted entities are not
    // escaped again: "a<b" becomes "a&lt;b", while an input of "&lt;" becomes "&amp;lt;".
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

int32_t CApplicationLauncherLinux::OpenFiles(const std::string& application, const std::vector<CFileSpec>& files)
{
    if (application.empty() || files.empty())
        return -1;
    // A slash anywhere marks a desktop file's path; a name without one is looked up as a
    // desktop-file id.
    GDesktopAppInfo* info = application.find('/') != std::string::npos
                                ? g_desktop_app_info_new_from_filename(application.c_str())
                                : g_desktop_app_info_new(application.c_str());
    if (!info) {
        DebugMessage("Desktop services - no application \"%s\" to open files with", application.c_str());
        return -1;
    }
    int32_t status = -1;
    for (const CFileSpec& spec : files) {
        GFile* file = g_file_new_for_path(spec.GetPath().c_str());
        GList* list = g_list_append(nullptr, file);
        GError* error = nullptr;
        const bool launched = g_app_info_launch(G_APP_INFO(info), list, nullptr, &error);
        // Each pass overwrites the status, so an earlier failure followed by a success returns 0
        // and shows only in the log.
        status = launched ? 0 : -1;
        if (!launched) {
            DebugMessage("Desktop services - %s did not open with %s: %s", spec.GetPath().c_str(),
                         application.c_str(), error ? error->message : "no reason given");
            if (error)
                g_error_free(error);
        }
        // g_list_free releases the list nodes but not their contents, so the file needs its own
        // unref.
        g_list_free(list);
        g_object_unref(file);
    }
    g_object_unref(info);
    return status;
}

int32_t CFileRevealerLinux::Reveal(const std::vector<CFileSpec>& files)
{
    static std::atomic<bool> logged{false};
    if (files.empty())
        return -1;
    GDBusConnection* bus = OpenSessionBus(logged, "the file manager");
    if (!bus)
        return -1;
    int32_t status = -1;
    if (NameHasOwner(bus, "org.freedesktop.FileManager1")) {
        GVariantBuilder uris;
        g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
        for (const CFileSpec& spec : files) {
            gchar* uri = g_filename_to_uri(spec.GetPath().c_str(), nullptr, nullptr);
            // A path that cannot be turned into a URI, such as a relative one, is left out and the
            // others are still sent.
            if (uri) {
                g_variant_builder_add(&uris, "s", uri);
                g_free(uri);
            }
        }
        GError* error = nullptr;
        // If the file manager quits after the ownership check, the no-auto-start flag keeps the
        // bus from launching it again. The call then fails with -1 and the folder fallback is not
        // tried.
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kTimeoutMs,
            nullptr, &error);
        if (reply) {
            g_variant_unref(reply);
            status = 0;
        } else {
            DebugMessage("Desktop services - the file manager did not show the files: %s",
                         error ? error->message : "no reason given");
            if (error)
                g_error_free(error);
        }
    } else {
        // No file manager on the bus: the folders open with the default folder handler, each
        // folder once however many of its files are shown.
        std::set<std::string> opened;
        // Unlike in OpenFiles, one failure here sticks: later folders are still opened, but the
        // result stays -1.
        status = 0;
        for (const CFileSpec& spec : files) {
            const std::string folder = FolderOf(spec.GetPath());
            // For /a/x, /a/y and /b/z the second insert finds /a already present, so only /a and
            // /b are opened.
            if (!opened.insert(folder).second)
                continue;
            gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
            GError* error = nullptr;
            const bool launched = uri && g_app_info_launch_default_for_uri(uri, nullptr, &error);
            if (!launched) {
                status = -1;
                DebugMessage("Desktop services - the folder of %s did not open: %s", spec.GetPath().c_str(),
                             error ? error->message : "no folder handler");
            }
            if (error)
                g_error_free(error);
            g_free(uri);
        }
    }
    g_object_unref(bus);
    return status;
}

void CNotifierLinux::Notify(const std::string& title, const std::string& subtitle, const std::string& text)
{
    static std::atomic<bool> logged{false};
    GDBusConnection* bus = OpenSessionBus(logged, "notifications");
    if (!bus)
        return;
    // The newline appears only between two non-empty parts: "One" and "Two" give two lines, while
    // an empty subtitle leaves the text alone.
    std::string body = subtitle;
    if (!text.empty())
        body += (body.empty() ? "" : "\n") + text;
    GVariantBuilder actions, hints;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "Notify",
        g_variant_new("(susssasa{sv}i)", "Zevrin Razar", 0u, "", title.c_str(), EscapeMarkup(body).c_str(), &actions,
                      &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kTimeoutMs, nullptr, &error);
    if (reply) {
        g_variant_unref(reply);
    } else {
        // This flag is separate from the connection's, so a rejected notification is still logged
        // once after a missing bus has been reported.
        static std::atomic<bool> failed{false};
        std::string line = std::string("Desktop services - the notification was not shown: ") +
                           (error ? error->message : "no reason given");
        LogOnce(failed, line.c_str());
        if (error)
            g_error_free(error);
    }
    g_object_unref(bus);
}

// Records one pair per file in call order and then returns the preset status, so a simulated
// failure still leaves its request recorded. Empty input is refused as in the Linux class and
// records nothing.
int32_t CApplicationLauncherFake::OpenFiles(const std::string& application, const std::vector<CFileSpec>& files)
{
    if (application.empty() || files.empty())
        return -1;
    for (const CFileSpec& file : files)
        fOpened.emplace_back(application, file.GetPath());
    return fStatus;
}

int32_t CFileRevealerFake::Reveal(const std::vector<CFileSpec>& files)
{
    if (files.empty())
        return -1;
    for (const CFileSpec& file : files)
        fRevealed.push_back(file.GetPath());
    return fStatus;
}

// The parts are joined unescaped and empty ones keep their separators, so "A", "" and "C" are
// recorded as "A||C".
void CNotifierFake::Notify(const std::string& title, const std::string& subtitle, const std::string& text)
{
    fNotices.push_back(title + "|" + subtitle + "|" + text);
}
