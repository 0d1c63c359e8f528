#pragma once
// A generated card as a mounted volume: the card folder's contents written into a FAT image
// (mkfs.vfat, then mcopy -s -m) and mounted read-only by fusefat in the foreground, the test
// holding the daemon's pid, so that it can take the card away mid-read by killing the daemon
// (every later access then fails, as on a volume that went away). Where /dev/fuse or the
// programs are missing, a tmpfs filled from the card folder stands in (fFuse false) and the test
// says so. Mounting needs root, in a private mount namespace (MountNamespace.h).
#include "ExternalProgram.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

struct sCardImage {
    bool fMounted = false;
    bool fFuse = false;
    std::string fWhy;   // why nothing is mounted, or why the stand-in is a tmpfs
    std::string fImage, fMountPoint;
    pid_t fDaemon = -1;

    // Makes the image of `folder` (its contents at the volume's root) and mounts it.
    bool Mount(const std::string& folder, const std::string& image, const std::string& mountPoint,
               const std::string& label)
    {
        fImage = image;
        fMountPoint = mountPoint;
        std::filesystem::create_directories(mountPoint);
        const bool fuse = access("/dev/fuse", R_OK | W_OK) == 0 && HasProgram("fusefat") && HasProgram("mkfs.vfat") &&
                          HasProgram("mcopy");
        if (!fuse) {
            fWhy = "no /dev/fuse, fusefat, mkfs.vfat or mcopy here: a tmpfs stands in for the card";
            std::fprintf(stderr, "sCardImage: %s\n", fWhy.c_str());
            if (mount("zr-card", mountPoint.c_str(), "tmpfs", 0, "size=256m") != 0) {
                fWhy = "no tmpfs can be mounted for the card";
                return false;
            }
            RunCommand("cp -a '" + folder + "/.' '" + mountPoint + "/'");
            mount(nullptr, mountPoint.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr);
            fMounted = true;
            return true;
        }
        if (!std::filesystem::exists(image)) {
            const sCommandResult made = RunCommand("mkfs.vfat -C -n '" + label + "' '" + image + "' 65536");
            const sCommandResult copied = RunCommand("mcopy -s -m -i '" + image + "' '" + folder + "'/* ::/");
            if (made.fStatus != 0 || copied.fStatus != 0) {
                fWhy = "the FAT image was not made: " + made.fOutput + copied.fOutput;
                return false;
            }
        }
        return Remount();
    }

    // Mounts the image again (after the card was taken away).
    bool Remount()
    {
        Unmount();
        struct stat before {};
        stat(fMountPoint.c_str(), &before);
        const std::string options = "ro,fsname=" + fImage;
        const pid_t parent = getpid();
        fDaemon = fork();
        if (fDaemon == 0) {
            // The daemon ends with the test, even one that aborts.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent)
                _exit(127);
            // The daemon in the foreground reports every access: none of it in the test's output.
            const int null = open("/dev/null", O_WRONLY);
            if (null >= 0) {
                dup2(null, 1);
                dup2(null, 2);
            }
            execlp("fusefat", "fusefat", "-f", "-o", options.c_str(), fImage.c_str(), fMountPoint.c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int attempt = 0; attempt < 500; ++attempt) {
            struct stat now {};
            if (stat(fMountPoint.c_str(), &now) == 0 && now.st_dev != before.st_dev) {
                fMounted = fFuse = true;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        fWhy = "fusefat did not mount the image";
        KillDaemon();
        return false;
    }

    // The card goes: its daemon dies, and every access to the volume fails from now on.
    void KillDaemon()
    {
        if (fDaemon > 0) {
            kill(fDaemon, SIGKILL);
            waitpid(fDaemon, nullptr, 0);
            fDaemon = -1;
        }
    }

    void Unmount()
    {
        KillDaemon();
        if (fMounted)
            umount2(fMountPoint.c_str(), MNT_DETACH);
        fMounted = false;
    }

    ~sCardImage() { Unmount(); }
};
