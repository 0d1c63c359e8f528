#pragma once
// Ejecting volumes through the desktop's disk service (udisks2 on the system bus). The system bus
// comes from DBUS_SYSTEM_BUS_ADDRESS or its standard socket; it is never started from here.
#include <string>

// Unmounts the file system mounted at `mountPoint`, then ejects its drive when the drive is
// ejectable, else powers it off when it can be. True once the file system is unmounted (a drive
// that then refuses to eject or power off is logged, the card is already safe to take out). A
// refusal of the service (busy, not authorised) or no service on the bus answers false with one
// log line naming the error, and changes nothing.
bool EjectVolume(const std::string& mountPoint);

// Whether the folder at `path` can be ejected: it is a mount point, or the disk service says the
// drive holding it is removable.
bool VolumeCanEject(const std::string& path);
