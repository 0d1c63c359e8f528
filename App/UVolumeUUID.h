#pragma once
// The file-system UUID of a mounted volume, as blkid prints it ("239E-44FE" for FAT), from the
// mount's source: a disk image (a regular file) is probed directly; a device is looked up through
// libblkid's default cache, which answers without privileges for devices udev has probed; when
// that gives nothing, the link in the by-uuid folder that points at the source names it.
#include <string>

// Empty when the source has no UUID that can be found.
std::string VolumeUUID(const std::string& source, const std::string& byUuidFolder = "/dev/disk/by-uuid");

// The UUID of the volume mounted at `mountPoint` from `source`. A FUSE mount names no file as
// its source (fusefat gives "fusefat"): the disk image its daemon serves, the last operand before
// the mount point on the daemon's command line (`proc` names the process folder), is probed.
std::string MountedVolumeUUID(const std::string& source, const std::string& mountPoint,
                              const std::string& byUuidFolder = "/dev/disk/by-uuid", const std::string& proc = "/proc");

// The disk image the FUSE daemon serving `mountPoint` was given, or empty when no daemon under
// `proc` names the mount point.
std::string FuseImageOf(const std::string& mountPoint, const std::string& proc = "/proc");

// The name of the link in `byUuidFolder` that points at `source` (both with their links
// resolved); empty when none does.
std::string UUIDFromLinks(const std::string& source, const std::string& byUuidFolder);
