#pragma once
// Test support for the colour manager: profile lists put in place for the life of the object
// (the earlier lists come back after), and a manager without a platform that converts nothing.
#include "UColorManager.h"

#include <initializer_list>
#include <mutex>
#include <string>

struct sInjectedProfile {
    int32_t fKind;
    std::string fDescription;
    std::string fPath;   // full path; the file name is its last component
};

inline sProfileInfo MakeProfileInfo(const std::string& description, const std::string& path)
{
    sProfileInfo info;
    info.fDescription = description;
    info.fFileSpec = CFileSpec(path.c_str());
    info.fPath = path;
    const size_t slash = path.rfind('/');
    info.fFileName = slash == std::string::npos ? path : path.substr(slash + 1);
    return info;
}

class CInjectedProfiles {
public:
    explicit CInjectedProfiles(std::initializer_list<sInjectedProfile> profiles) : fSaved(CColorManager::ProfileLists())
    {
        sProfileLists lists;
        for (const sInjectedProfile& p : profiles)
            lists.fLists[p.fKind].push_back(MakeProfileInfo(p.fDescription, p.fPath));
        CColorManager::SetProfileLists(std::move(lists));
    }
    explicit CInjectedProfiles(sProfileLists lists) : fSaved(CColorManager::ProfileLists())
    {
        CColorManager::SetProfileLists(std::move(lists));
    }
    CInjectedProfiles(const CInjectedProfiles&) = delete;
    CInjectedProfiles& operator=(const CInjectedProfiles&) = delete;
    ~CInjectedProfiles() { CColorManager::SetProfileLists(*fSaved); }

private:
    std::shared_ptr<const sProfileLists> fSaved;
};

// A manager whose platform operations do nothing; CreateTransform answers a fixed token and
// counts its calls, CopyProfileData answers a fixed size.
class CPlainColorManager : public CColorManager {
public:
    bool Lock() override
    {
        fMutex.lock();
        return true;
    }
    void Unlock() override { fMutex.unlock(); }
    void BuildProfileLists() override {}
    uint32_t CopyProfileData(CStream*, const CFileSpec& spec, int32_t kind) override
    {
        CFileSpec resolved = spec;
        return VerifyProfile(kind, resolved) == -1 ? 0 : fProfileSize;
    }
    void ReleaseTransform(void*) override {}
    void* CreateTransform(const CColorWorld& world) override
    {
        ++fCreated;
        return world.IsValid() && world.CountProfiles() == 2 && fTransforms ? &fToken : nullptr;
    }
    void ConvertGray16(const CColorWorld&, uint16_t*, int32_t) override {}
    void ConvertRGB16ToCMYK16(const CColorWorld&, const uint16_t*, uint16_t*, int32_t) override {}
    void ConvertRGB16ToCMYK8(const CColorWorld&, const uint16_t*, uint8_t*, int32_t) override {}
    void ConvertRGB16(const CColorWorld&, uint16_t*, int32_t) override {}
    void ConvertRGB8(const CColorWorld&, uint8_t*, int32_t) override {}

    int fCreated = 0;
    bool fTransforms = true;
    uint32_t fProfileSize = 0;

private:
    std::mutex fMutex;
    int fToken = 0;
};
