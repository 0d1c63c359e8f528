#pragma once
// The file-system UUID of a mounted volume, as blkid prints it ("239E-44FE" for FAT), from the
// mount's source: a disk image (a regular file) is probed directly; a device is looked up through
// libblkid's default cache, which answers without privileges for devices udev has probed; when
// that gives nothing, the link in the by-uuid folder that points at the source names it.
#include <string>

// Empty when the source has no UUID that can be found.
std::string VolumeUUID(const std::string& source, const std::string& byUuidFolder = "/dev/disk/by-uuid");

// The name of the link in `byUuidFolder` that points at `source` (both with their links
// resolved); empty when none does.
std::string UUIDFromLinks(const std::string& source, const std::string& byUuidFolder);
