#pragma once
// The platform colour manager, on lcms2: the lock, the installed-profile enumeration (the
// built-in profiles, then the user's ICC folders, then the system's), profile bytes, transforms
// of two-profile colour worlds and their application to lines, and profile installation. This
// platform has no display-profile service.
#include "UColorManager.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

class CColorSyncManagerNG : public CColorManager {
public:
    // Builds the profile lists from the default folders when list 0 is empty.
    CColorSyncManagerNG();
    // Uses the given folders, in order, for every later BuildProfileLists; builds nothing.
    explicit CColorSyncManagerNG(std::vector<std::string> folders);
    ~CColorSyncManagerNG() override;

    // The built-in profiles' folder, then $XDG_DATA_HOME/icc, ~/.color/icc and each
    // $XDG_DATA_DIRS entry's color/icc.
    static std::vector<std::string> DefaultProfileFolders();
    // The folder of the built-in profiles: Resources/Profiles when present, else the build's.
    static std::string BuiltInProfileFolder();

    bool IsAvailable() override { return true; }
    bool Lock() override;
    void Unlock() override;
    void BuildProfileLists() override;
    uint32_t CopyProfileData(CStream* stream, const CFileSpec& spec, int32_t kind) override;
    // The profile's bytes, or none when it does not resolve or cannot be read.
    static std::unique_ptr<std::vector<uint8_t>> CopyProfileData(const CFileSpec& spec, int32_t kind);
    void ReleaseTransform(void* transform) override;
    void* CreateTransform(const CColorWorld& world) override;
    void ConvertToGrayProfile16(uint16_t* line, int32_t count) override;
    void ConvertGray16(const CColorWorld& world, uint16_t* line, int32_t count) override;
    void ConvertRGB16ToCMYK16(const CColorWorld& world, const uint16_t* source, uint16_t* destination,
                              int32_t count) override;
    void ConvertRGB16ToCMYK8(const CColorWorld& world, const uint16_t* source, uint8_t* destination,
                             int32_t count) override;
    void ConvertRGB16(const CColorWorld& world, uint16_t* line, int32_t count) override;
    void ConvertRGB8(const CColorWorld& world, uint8_t* line, int32_t count) override;
    int32_t InstallProfile(const CFileSpec& source, CFileSpec& installed) override;

    // Whether the world's 16-bit RGB lines take the exact matrix path instead of lcms2's pipeline.
    bool HasMatrixPath(const CColorWorld& world);
    // How long a worker waits for the lock (20 s); tests shorten it.
    void SetWorkerWait(std::chrono::milliseconds wait) { fWorkerWait = wait; }
    // The folder InstallProfile copies into: $XDG_DATA_HOME/icc.
    static std::string UserProfileFolder();

private:
    struct sLock;
    std::unique_ptr<sLock> fSemaphore;
    std::vector<std::string> fFolders;
    std::chrono::milliseconds fWorkerWait{20000};
};
