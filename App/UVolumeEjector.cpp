#include "UVolumeEjector.h"

#include "UDebugManager.h"
#include "UMountWatcher.h"

#include <gio/gio.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

constexpr const char* kService = "org.freedesktop.UDisks2";
constexpr const char* kManagerPath = "/org/freedesktop/UDisks2";
constexpr const char* kBlock = "org.freedesktop.UDisks2.Block";
constexpr const char* kFilesystem = "org.freedesktop.UDisks2.Filesystem";
constexpr const char* kDrive = "org.freedesktop.UDisks2.Drive";
constexpr int kQueryTimeoutMs = 5000;
// Unmounting flushes the card's buffers and may wait for the user to authorise it.
constexpr int kActionTimeoutMs = 120000;

struct sUnref {
    void operator()(GVariant* value) const { g_variant_unref(value); }
    void operator()(GDBusConnection* bus) const { g_object_unref(bus); }
    void operator()(GError* error) const { g_error_free(error); }
};
using tVariant = std::unique_ptr<GVariant, sUnref>;
using tBus = std::unique_ptr<GDBusConnection, sUnref>;
using tError = std::unique_ptr<GError, sUnref>;

std::string SystemBusAddress()
{
    if (const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"); address && *address)
        return address;
    return "unix:path=/var/run/dbus/system_bus_socket";
}

// The name of a D-Bus error ("org.freedesktop.UDisks2.Error.DeviceBusy"), or of the local
// failure with its message.
std::string ErrorName(const GError* error)
{
    if (!error)
        return "unknown error";
    if (gchar* remote = g_dbus_error_get_remote_error(error)) {
        std::string name = remote;
        g_free(remote);
        return name;
    }
    return std::string(g_quark_to_string(error->domain)) + " " + std::to_string(error->code) + " (" + error->message +
           ")";
}

// A private connection to the system bus, never autolaunched. It is kept for the process (the
// source items ask for every folder they show) and made again when the address changes or the
// bus closed it.
tBus OpenSystemBus(GError** error)
{
    static std::mutex mutex;
    static std::string keptAddress;
    static GDBusConnection* kept = nullptr;
    const std::string address = SystemBusAddress();
    std::lock_guard<std::mutex> lock(mutex);
    if (kept && (address != keptAddress || g_dbus_connection_is_closed(kept))) {
        g_object_unref(kept);
        kept = nullptr;
    }
    if (!kept) {
        kept =
            g_dbus_connection_new_for_address_sync(address.c_str(),
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, error);
        if (!kept)
            return nullptr;
        keptAddress = address;
    }
    return tBus(G_DBUS_CONNECTION(g_object_ref(kept)));
}

// What the service knows of the file system at one mount point.
struct sVolumeObjects {
    std::string fBlock;   // object path of the block device holding the file system
    std::string fDrive;   // its drive, "/" when none
    bool fEjectable = false;
    bool fCanPowerOff = false;
    bool fRemovable = false;
};

bool BoolProperty(GVariant* properties, const char* name)
{
    gboolean value = FALSE;
    return properties && g_variant_lookup(properties, name, "b", &value) && value;
}

// Whether one of the byte strings of Filesystem.MountPoints (NUL-terminated) names `folder`;
// with `below`, the longest mount point that `folder` lies at or below, by its length.
size_t MatchingMountPoint(GVariant* filesystem, const std::string& folder, bool below)
{
    tVariant points(filesystem ? g_variant_lookup_value(filesystem, "MountPoints", G_VARIANT_TYPE("aay")) : nullptr);
    if (!points)
        return 0;
    size_t best = 0;
    const gsize count = g_variant_n_children(points.get());
    for (gsize i = 0; i < count; ++i) {
        tVariant bytes(g_variant_get_child_value(points.get(), i));
        gsize length = 0;
        const auto* data = static_cast<const char*>(g_variant_get_fixed_array(bytes.get(), &length, 1));
        std::string point(data ? data : "", data ? strnlen(data, length) : 0);
        while (point.size() > 1 && point.back() == '/')
            point.pop_back();
        const bool equal = point == folder;
        const bool inside = below && folder.size() > point.size() && folder.compare(0, point.size(), point) == 0 &&
                            (point == "/" || folder[point.size()] == '/');
        if ((equal || inside) && point.size() + 1 > best)
            best = point.size() + 1;
    }
    return best;
}

// Finds the block device mounted at `folder` (or, with `below`, the one holding it) in the
// service's objects; false with `error` set when the service does not answer.
bool FindVolume(GDBusConnection* bus, const std::string& folder, bool below, sVolumeObjects& found, GError** error)
{
    tVariant reply(g_dbus_connection_call_sync(bus, kService, kManagerPath, "org.freedesktop.DBus.ObjectManager",
                                               "GetManagedObjects", nullptr, G_VARIANT_TYPE("(a{oa{sa{sv}}})"),
                                               G_DBUS_CALL_FLAGS_NONE, kQueryTimeoutMs, nullptr, error));
    if (!reply)
        return false;
    tVariant objects(g_variant_get_child_value(reply.get(), 0));
    size_t best = 0;
    GVariantIter iter;
    g_variant_iter_init(&iter, objects.get());
    const gchar* path = nullptr;
    GVariant* interfaces = nullptr;
    while (g_variant_iter_next(&iter, "{&o@a{sa{sv}}}", &path, &interfaces)) {
        tVariant owned(interfaces);
        tVariant filesystem(g_variant_lookup_value(interfaces, kFilesystem, G_VARIANT_TYPE("a{sv}")));
        tVariant block(g_variant_lookup_value(interfaces, kBlock, G_VARIANT_TYPE("a{sv}")));
        const size_t match = MatchingMountPoint(filesystem.get(), folder, below);
        if (!block || match <= best)
            continue;
        best = match;
        found.fBlock = path;
        const gchar* drive = "/";
        g_variant_lookup(block.get(), "Drive", "&o", &drive);
        found.fDrive = drive;
    }
    if (found.fBlock.empty() || found.fDrive == "/")
        return true;
    // The drive's flags, from the same answer.
    g_variant_iter_init(&iter, objects.get());
    while (g_variant_iter_next(&iter, "{&o@a{sa{sv}}}", &path, &interfaces)) {
        tVariant owned(interfaces);
        if (found.fDrive != path)
            continue;
        tVariant drive(g_variant_lookup_value(interfaces, kDrive, G_VARIANT_TYPE("a{sv}")));
        found.fEjectable = BoolProperty(drive.get(), "Ejectable");
        found.fCanPowerOff = BoolProperty(drive.get(), "CanPowerOff");
        found.fRemovable = BoolProperty(drive.get(), "Removable") || BoolProperty(drive.get(), "MediaRemovable");
    }
    return true;
}

// Calls one method that takes an options dictionary (empty here) and answers nothing.
bool CallWithOptions(GDBusConnection* bus, const std::string& object, const char* interface, const char* method,
                     GError** error)
{
    tVariant reply(g_dbus_connection_call_sync(
        bus, kService, object.c_str(), interface, method,
        g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)), nullptr,
        G_DBUS_CALL_FLAGS_ALLOW_INTERACTIVE_AUTHORIZATION, kActionTimeoutMs, nullptr, error));
    return reply != nullptr;
}

std::string WithoutTrailingSlash(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::string ResolvedPath(const std::string& path)
{
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : WithoutTrailingSlash(path);
}

}   // namespace

bool EjectVolume(const std::string& mountPoint)
{
    const std::string folder = ResolvedPath(mountPoint);
    GError* raw = nullptr;
    tBus bus = OpenSystemBus(&raw);
    tError error(raw);
    if (!bus) {
        DebugMessage("Volume ejector - %s is not ejected, the system bus does not answer: %s", folder.c_str(),
                     ErrorName(error.get()).c_str());
        return false;
    }
    sVolumeObjects volume;
    raw = nullptr;
    const bool answered = FindVolume(bus.get(), folder, false, volume, &raw);
    error.reset(raw);
    if (!answered) {
        DebugMessage("Volume ejector - %s is not ejected, the disk service does not answer: %s", folder.c_str(),
                     ErrorName(error.get()).c_str());
        return false;
    }
    if (volume.fBlock.empty()) {
        DebugMessage("Volume ejector - %s is not ejected, the disk service knows no file system mounted there",
                     folder.c_str());
        return false;
    }
    raw = nullptr;
    const bool unmounted = CallWithOptions(bus.get(), volume.fBlock, kFilesystem, "Unmount", &raw);
    error.reset(raw);
    if (!unmounted) {
        DebugMessage("Volume ejector - %s is not unmounted: %s", folder.c_str(), ErrorName(error.get()).c_str());
        return false;
    }
    const char* last = volume.fEjectable ? "Eject" : volume.fCanPowerOff ? "PowerOff" : nullptr;
    if (last && volume.fDrive != "/") {
        raw = nullptr;
        const bool done = CallWithOptions(bus.get(), volume.fDrive, kDrive, last, &raw);
        error.reset(raw);
        if (!done)
            DebugMessage("Volume ejector - %s is unmounted, but its drive refused %s: %s", folder.c_str(), last,
                         ErrorName(error.get()).c_str());
    }
    return true;
}

bool VolumeCanEject(const std::string& path)
{
    if (IsMountPoint(path))
        return true;
    GError* raw = nullptr;
    tBus bus = OpenSystemBus(&raw);
    tError error(raw);
    if (!bus)
        return false;   // asked for every folder shown: a missing service is not worth a line each time
    sVolumeObjects volume;
    raw = nullptr;
    const bool answered = FindVolume(bus.get(), ResolvedPath(path), true, volume, &raw);
    error.reset(raw);
    return answered && volume.fRemovable;
}
