/*
 * Turns the names people and files use for ICC profiles into installed profiles, remembers the
 * chosen profile of each kind, and hands out cached transforms between two of them. Names pass
 * through ApplyPseudoNames and VerifyProfile, which search one snapshot of the lists, so nothing
 * resolves until SetProfileLists has published some. CColorWorld resolves its two profiles the
 * same way while it is built, and GetTransform uses the finished world as its cache key. Embedding
 * builds on both: GetOutputProfile picks the profile, and the subclass supplies the lock, the
 * profile bytes and the transforms.
 */
#include "UColorManager.h"

#include "UDebugManager.h"
#include "UStream.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <mutex>

CColorManager* gColorManager = nullptr;

namespace {

// The published lists. A rebuild makes a new snapshot and swaps the pointer under this mutex, so
// a reader holds either the old lists or the new ones, never a list half rebuilt.
std::mutex sListsMutex;
// Returns the shared pointer itself, not a copy, so callers must hold sListsMutex for as long as
// they use the reference. The first call creates empty lists, which is why readers get a usable
// snapshot before any build.
std::shared_ptr<const sProfileLists>& CurrentLists()
{
    static std::shared_ptr<const sProfileLists> lists = std::make_shared<const sProfileLists>();
    return lists;
}

// The bounds match the five entries of fLists, so a kind that passes can index the array directly.
bool ValidKind(int32_t kind)
{
    return kind >= 0 && kind <= 4;
}

// A name without a slash comes back whole. A path that ends in a slash gives an empty string,
// which VerifyProfile treats as not found.
std::string FileNameOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Cuts at the last dot only, so "a.b.icc" gives "a.b".
std::string StemOf(const std::string& file)
{
    const size_t dot = file.rfind('.');
    return dot == std::string::npos ? file : file.substr(0, dot);
}

// The defaults and pseudo names, applied before a lookup.
void ApplyPseudoNames(int32_t kind, CFileSpec& spec)
{
    const std::string path = spec.GetPath();
    // This test must come first: for the input kind an empty path or ".dp:" means the default
    // working profile, while for other kinds ".dp:" is cleared by the last branch and an empty
    // path stays empty.
    if (kind == CColorManager::eProfileInput && (path.empty() || path == ".dp:"))
        spec.SetPath(kWorkingProfileNames[1]);
    else if (kind == CColorManager::eProfileRGB && path == ".dMonitor")
        spec.SetPath("sRGB Profile.icc");
    else if (path == ".dfR:" || path == ".dfC:" || path == ".dfG:" || path == ".dMonitor" || path == ".dp:")
        spec.SetPath("");
}

std::string Upper(const std::string& text)
{
    std::string upper = text;
    // Descriptions are UTF-8, whose bytes above 127 can be negative as plain char. std::toupper is
    // undefined for such values, hence the cast to unsigned char.
    for (char& c : upper)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return upper;
}

}   // namespace

// ---------------------------------------------------------------------------------------------
// Colour worlds

CColorWorld::CColorWorld(CFileSpec source, int32_t sourceKind, CFileSpec destination, int32_t destinationKind)
{
    // Both profiles are appended even when one does not resolve, so the source is at index 0 and
    // the destination at index 1 in an invalid world too.
    AddProfile(std::move(source), sourceKind, 4, 4);
    AddProfile(std::move(destination), destinationKind, 4, 4);
}

int16_t CColorWorld::AddProfile(CFileSpec spec, int32_t kind, int32_t intent, int32_t tag)
{
    if (!ValidKind(kind)) {
        fValid = false;
    } else {
        ApplyPseudoNames(kind, spec);
        if (CColorManager::VerifyProfile(kind, spec) == -1)
            fValid = false;
    }
    // The three vectors grow together, so one index addresses a profile with its intent and tag.
    // After a successful lookup the stored path is the profile's file path, so a description and a
    // file name of the same profile store the same path.
    fProfiles.push_back(spec);
    fIntents.push_back(intent);
    fTransformTags.push_back(tag);
    return int16_t(fProfiles.size() - 1);
}

CFileSpec CColorWorld::GetProfile(int32_t index) const
{
    return index >= 0 && size_t(index) < fProfiles.size() ? fProfiles[size_t(index)] : CFileSpec();
}

int32_t CColorWorld::GetIntent(int32_t index) const
{
    // An index out of range gives 4, the same value the constructor stores, so the result cannot
    // tell a missing entry from a default one.
    return index >= 0 && size_t(index) < fIntents.size() ? fIntents[size_t(index)] : 4;
}

int32_t CColorWorld::GetTransformTag(int32_t index) const
{
    return index >= 0 && size_t(index) < fTransformTags.size() ? fTransformTags[size_t(index)] : 4;
}

bool CColorWorld::operator==(const CColorWorld& other) const
{
    // Neither the kinds nor the validity flag take part in the comparison; two worlds are equal
    // when their profiles, intents and tags match in the same order.
    return fProfiles == other.fProfiles && fIntents == other.fIntents && fTransformTags == other.fTransformTags;
}

// ---------------------------------------------------------------------------------------------
// The manager

CColorManager::CColorManager() : fCubeRootTable(kGammaDecodeSize)
{
    GammaEncodeTable();   // the first manager builds the process-wide gamma tables
    // Entry i is the cube root of i / 16383: entry 16383 is 1, and the six entries after it lie
    // slightly above 1.
    for (size_t i = 0; i < fCubeRootTable.size(); ++i)
        fCubeRootTable[i] = float(std::cbrt(double(i) / 16383.0));
}

// Destroying a cache entry does not release its transform, and the subclass's ReleaseTransform can
// no longer be reached from here. A subclass whose transforms need releasing has to do it in its
// own destructor.
CColorManager::~CColorManager() = default;

std::shared_ptr<const sProfileLists> CColorManager::ProfileLists()
{
    // The returned pointer is copied before the guard unlocks. That copy keeps the snapshot alive
    // for the reader after a later swap.
    const std::lock_guard<std::mutex> guard(sListsMutex);
    return CurrentLists();
}

void CColorManager::SetProfileLists(sProfileLists lists)
{
    // The new snapshot is allocated before the lock is taken, so readers wait only for the pointer
    // swap.
    auto fresh = std::make_shared<const sProfileLists>(std::move(lists));
    const std::lock_guard<std::mutex> guard(sListsMutex);
    CurrentLists() = std::move(fresh);
}

tProfileList CColorManager::GetProfileList(int32_t kind)
{
    return ValidKind(kind) ? ProfileLists()->fLists[kind] : tProfileList();
}

// A description match returns at once and beats a file name match, even one found earlier. With
// entry 0 having file "A.icc" and description "X", and entry 1 having description "A.icc", the
// name "A.icc" first records entry 0 and then returns 1.
int16_t CColorManager::VerifyProfile(int32_t kind, CFileSpec& spec, std::string* description)
{
    ApplyPseudoNames(kind, spec);
    if (!ValidKind(kind))
        return -1;
    const std::string whole = spec.GetPath();
    const std::string file = FileNameOf(whole);
    if (file.empty()) {
        spec.SetPath("");
        return -1;
    }
    std::string stem = StemOf(file);
    // These literals are reached only when the name carries an extension, because StemOf would
    // otherwise cut at the dot after K. The replaced stem is compared with file name stems only;
    // the description test uses the unchanged path.
    if (stem == "Tarvex 330% Skel.K.  75-30%")
        stem = "Tarvex 330% Skel.K.  75/30%";
    else if (stem == "Tarvex 350% Skel.K. 90-30%")
        stem = "Tarvex 350% Skel.K. 90/30%";

    // This pointer must outlive the search, because list and fileMatch refer into the snapshot.
    const std::shared_ptr<const sProfileLists> lists = ProfileLists();
    const tProfileList& list = lists->fLists[kind];
    const sProfileInfo* fileMatch = nullptr;
    int32_t fileIndex = -1;
    for (size_t index = 0; index < list.size(); ++index) {
        const sProfileInfo& info = list[index];
        // A damaged entry is skipped but still counted, so a returned index is a position in the
        // full list.
        if (!info.IsValid()) {
            DebugMessage("CColorSyncManagerNG::VerifyProfile - Couldn't verify ColorSync profile! list: %i, index: %i",
                         int(kind), int(index));
            continue;
        }
        if (whole == info.fDescription) {
            spec.SetPath(info.fFileSpec.GetPath());
            if (description)
                *description = whole;
            return int16_t(index);
        }
        // Only the first file match is kept. Directories are ignored, and so is the extension:
        // "Foo.icm" finds an installed "Foo.icc".
        if (!fileMatch && (file == info.fFileName || stem == StemOf(info.fFileName))) {
            fileMatch = &info;
            fileIndex = int32_t(index);
        }
    }
    if (fileMatch) {
        spec.SetPath(fileMatch->fFileSpec.GetPath());
        if (description)
            *description = fileMatch->fDescription.empty() ? fileMatch->fFileName : fileMatch->fDescription;
        return int16_t(fileIndex);
    }
    // Failure wipes the caller's path, so whoever still needs the original name must pass in a
    // copy.
    spec.SetPath("");
    return -1;
}

CFileSpec CColorManager::GetDefaultProfileName(int32_t kind)
{
    switch (kind) {
    case eProfileInput: return CFileSpec(kWorkingProfileNames[1]);
    case eProfileRGB: return CFileSpec("sRGB Profile.icc");
    // No CMYK profile ships, so the default CMYK name is empty: an RGB profile's name here would
    // make a CMYK sink convert through a profile of the wrong colour space.
    case eProfileCMYK: return CFileSpec();
    case eProfileGray: return CFileSpec("Generic Gray Profile.icc");
    case eProfileLab: return CFileSpec("Generic Lab Profile");
    default: return CFileSpec();
    }
}

bool CColorManager::Store(CFileSpec& stored, const CFileSpec& spec)
{
    // The result tells whether the stored value changed, not whether the profile exists.
    if (stored == spec)
        return false;
    stored = spec;
    return true;
}

bool CColorManager::SetProfileByName(int32_t kind, const std::string& name)
{
    CFileSpec spec(name.c_str());
    // An unknown name is emptied here and the empty reference is then stored, so it replaces the
    // earlier choice instead of leaving it alone.
    VerifyProfile(kind, spec);
    switch (kind) {
    case eProfileInput: return SetInputProfileSpec(spec);
    case eProfileRGB: return SetRGBProfileSpec(spec);
    case eProfileCMYK: return SetCMYKProfileSpec(spec);
    case eProfileGray: return SetGrayProfileSpec(spec);
    default: return false;
    }
}

CFileSpec CColorManager::GetProfileSpec(int32_t kind) const
{
    // Lab falls to the default and gives an empty reference, in line with the methods below that
    // accept only kinds 0 to 3.
    switch (kind) {
    case eProfileInput: return fInputProfile;
    case eProfileRGB: return fRGBProfile;
    case eProfileCMYK: return fCMYKProfile;
    case eProfileGray: return fGrayProfile;
    default: return CFileSpec();
    }
}

CFileSpec CColorManager::GetResolvedProfileSpec(int32_t kind) const
{
    if (kind < 0 || kind > 3)
        return CFileSpec();
    return ResolveProfileName(kind, GetProfileSpec(kind));
}

CFileSpec CColorManager::ResolveProfileName(int32_t kind, const CFileSpec& spec) const
{
    // The lookup rewrites its argument, so the caller's reference is protected by a copy.
    CFileSpec copy = spec;
    return ResolveProfileName(kind, copy, true);
}

CFileSpec CColorManager::ResolveProfileName(int32_t kind, CFileSpec& spec, bool) const
{
    CFileSpec result;
    // The empty path is stopped here because VerifyProfile would turn an empty input name into the
    // default working profile. The result holds the description, while spec itself ends up with
    // the file path.
    if (!spec.GetPath().empty() && kind >= 0 && kind <= 3) {
        std::string description;
        if (VerifyProfile(kind, spec, &description) != -1)
            result.SetPath(description);
    }
    return result;
}

CFileSpec CColorManager::GetProfileName(int32_t kind, int32_t index) const
{
    CFileSpec result;
    if (kind < 0 || kind > 3)
        return result;
    // A negative index asks for the currently chosen profile. With no input profile set, the
    // resolved reference is empty, and VerifyProfile then answers with the default working profile
    // if it is installed.
    if (index < 0) {
        CFileSpec spec = GetResolvedProfileSpec(kind);
        std::string description;
        if (VerifyProfile(kind, spec, &description) == -1)
            DebugMessage("CColorManager::GetProfileName - profile %s, type %i was not found", spec.GetPath().c_str(),
                         int(kind));
        else
            result.SetPath(description);
        return result;
    }
    result.SetPath(GetProfileInfo(kind, index).fDescription);
    return result;
}

sProfileInfo CColorManager::GetProfileInfo(int32_t kind, int32_t index) const
{
    long size = 0;
    if (kind >= 0 && kind <= 3) {
        const std::shared_ptr<const sProfileLists> lists = ProfileLists();
        const tProfileList& list = lists->fLists[kind];
        if (index >= 0 && size_t(index) < list.size() && list[size_t(index)].IsValid())
            return list[size_t(index)];
        size = long(list.size());
    }
    DebugMessage("CColorManager::GetProfileInfo - No info for profile: type %i, list size: %li, index: %i", int(kind), size,
                 int(index));
    // This blank record carries intact guards and passes IsValid, so a caller recognises failure
    // by its empty fields.
    return sProfileInfo();
}

int32_t CColorManager::FindProfileKind(const std::string& name) const
{
    // The order decides when several lists know the name. Since 0 is also the input kind, a result
    // of 0 means no match here.
    for (const int32_t kind : {eProfileRGB, eProfileCMYK, eProfileGray, eProfileLab}) {
        CFileSpec spec(name.c_str());
        if (VerifyProfile(kind, spec) != -1)
            return kind;
    }
    return 0;
}

CFileSpec CColorManager::ResolveProfileSpec(const CFileSpec& spec, int32_t kind) const
{
    CFileSpec copy = spec;
    if (kind != -1) {
        VerifyProfile(kind, copy);
        return copy;
    }
    for (int32_t k = 0; k <= 4; ++k) {
        // Each pass starts from the original again, because a failed lookup has emptied the copy.
        copy = spec;
        if (VerifyProfile(k, copy) != -1)
            return copy;
    }
    // With kind -1 an unknown name comes back unchanged, whereas a lookup for one given kind
    // returns an empty path.
    copy = spec;
    return copy;
}

CFileSpec CColorManager::DefaultInputProfileSpec() const
{
    return ResolveProfileSpec(CFileSpec(kWorkingProfileNames[1]), eProfileInput);
}

void CColorManager::InputProfiles(std::vector<std::string>& out) const
{
    out.clear();
    const std::shared_ptr<const sProfileLists> lists = ProfileLists();
    const tProfileList& list = lists->fLists[eProfileInput];
    for (size_t index = 0; index < list.size(); ++index) {
        if (!list[index].IsValid()) {
            DebugMessage("CColorManager::InputProfiles - Couldn't obtain info for profile! index: %li", long(index));
            continue;
        }
        out.push_back(list[index].fDescription);
    }
}

// Each kind adds its preferred profiles, then a separator if anything precedes, then the rest
// sorted without regard to case. RGB profiles "sRGB A", "Adobe RGB B", "Zeta" and "beta" with one
// gray "Gray C" give "Adobe RGB B", "sRGB A", separator, "beta", "Zeta", separator, "Gray C".
void CColorManager::OutputProfiles(std::vector<std::string>& out) const
{
    out.clear();
    const std::shared_ptr<const sProfileLists> lists = ProfileLists();
    static const char* const kPreferred[3] = {"Adobe RGB", "sRGB", "ProPhoto"};
    std::vector<std::string> working;
    for (int32_t kind = eProfileRGB; kind <= eProfileGray; ++kind) {
        const tProfileList& list = lists->fLists[kind];
        std::string preferred[3];
        bool have[3] = {false, false, false};
        for (size_t index = 0; index < list.size(); ++index) {
            const sProfileInfo& info = list[index];
            if (!info.IsValid()) {
                DebugMessage("CColorManager::OutputProfiles - Couldn't obtain info for Output profile! list: %i, index: %li",
                             int(kind), long(index));
                continue;
            }
            int group = -1;
            if (kind == eProfileRGB)
                for (int g = 0; g < 3 && group < 0; ++g)
                    if (info.fDescription.rfind(kPreferred[g], 0) == 0)
                        group = g;
            // A preferred group shows only the first profile in list order whose description
            // starts with its prefix; later ones with that prefix are left out of the menu.
            if (group < 0) {
                working.push_back(info.fDescription);
            } else if (!have[group]) {
                have[group] = true;
                preferred[group] = info.fDescription;
            }
        }
        for (int g = 0; g < 3; ++g)
            if (have[g])
                out.push_back(preferred[g]);
        if (!working.empty()) {
            if (!out.empty())
                out.push_back(kWorkingProfileNames[0]);
            // The stable sort keeps names that differ only in case in their list order.
            std::stable_sort(working.begin(), working.end(),
                             [](const std::string& a, const std::string& b) { return Upper(a) < Upper(b); });
            out.insert(out.end(), working.begin(), working.end());
            working.clear();
        }
    }
}

int32_t CColorManager::GetOutputProfile(int32_t mode, CFileSpec& spec, int32_t& kind)
{
    if (mode == -1 || mode == 3)
        return -1;
    // The input profile is the standing answer; it is replaced only if the conversion to the
    // destination can really be set up. Modes -1 and 3 have returned before this and leave spec
    // and kind untouched.
    kind = eProfileInput;
    spec = GetProfileName(eProfileInput, -1);
    if (spec.ActualName(true).empty())
        return -1;
    if (!fConvert)
        return 0;
    int32_t destinationKind;
    switch (mode) {
    case 0:
    case 1: destinationKind = eProfileRGB; break;
    case 2:
    case 5: destinationKind = eProfileGray; break;
    case 4:
    case 6: destinationKind = eProfileCMYK; break;
    default: return -1;
    }
    const CColorWorld world(fInputProfile, eProfileInput, GetProfileSpec(destinationKind), destinationKind);
    // Validity is tested first so that no transform is requested for an unresolved profile. The
    // request is a real one: it may add a cache entry, and a lock that times out leaves the input
    // profile as the answer.
    if (world.IsValid() && GetTransform(world)) {
        const CFileSpec description = GetProfileName(destinationKind, -1);
        if (!description.GetPath().empty()) {
            kind = destinationKind;
            spec = description;
        }
    }
    return 0;
}

uint32_t CColorManager::GetEmbeddedProfileSize(int32_t mode)
{
    CFileSpec spec;
    int32_t kind = 0;
    GetOutputProfile(mode, spec, kind);
    const std::string name = spec.ActualName(true);
    // An empty name or a byte count of 0 both end in the log message and a result of 0.
    if (!name.empty())
        if (const uint32_t count = CopyProfileData(nullptr, spec, kind))
            return count;
    LogEmbedFailure(mode, name);
    return 0;
}

uint32_t CColorManager::WriteEmbeddedProfile(CStream& stream, int32_t mode)
{
    CFileSpec spec;
    int32_t kind = 0;
    // The profile is chosen afresh here, so the size measured earlier holds only if the profiles,
    // the lists and the convert flag have not changed in between.
    GetOutputProfile(mode, spec, kind);
    const std::string name = spec.ActualName(true);
    if (!name.empty())
        if (const uint32_t count = CopyProfileData(&stream, spec, kind))
            return count;
    LogEmbedFailure(mode, name);
    return 0;
}

void CColorManager::LogEmbedFailure(int32_t mode, const std::string& embedded) const
{
    const std::string input = fInputProfile.ActualName(true);
    if (fConvert && mode != -1 && mode != 3) {
        // This repeats the mode mapping of GetOutputProfile, with modes not named here counted as
        // RGB; change the two together.
        const int32_t kind = (mode == 4 || mode == 6) ? eProfileCMYK : (mode == 2 || mode == 5) ? eProfileGray : eProfileRGB;
        DebugMessage("Failed to embed profile - image mode = %i, inpProfile = %s , facProfile = %s, outProfile = %s, "
                     "embProfile = %s",
                     int(mode), input.c_str(), kWorkingProfileNames[1], GetProfileSpec(kind).ActualName(true).c_str(),
                     embedded.c_str());
    } else {
        DebugMessage("Failed to embed profile - image mode = %i, inpProfile = %s , facProfile = %s, embProfile = %s",
                     int(mode), input.c_str(), kWorkingProfileNames[1], embedded.c_str());
    }
}

void* CColorManager::GetTransform(const CColorWorld& world)
{
    // A worker whose wait for the lock ran out gets no transform and leaves its pixels.
    if (!Lock())
        return nullptr;
    for (const auto& entry : fWorldCache) {
        if (*entry->fWorld == world) {
            // A new entry starts at 0, so the count is the number of hits after creation: three
            // successful calls for one world leave it at 2.
            ++entry->fUseCount;
            if (entry->fTransform) {
                void* transform = entry->fTransform;
                Unlock();
                return transform;
            }
            break;
        }
    }
    const CColorWorld copy(world);
    // The lock stays held while the subclass builds the transform, so another thread asking for
    // the same world waits and then finds the entry.
    void* transform = CreateTransform(copy);
    // Failures are not cached, so the next call tries again. A cached transform is shared by later
    // callers, so a caller must not release what it receives.
    if (transform)
        fWorldCache.push_back(std::make_unique<CCachedColorWorld>(copy, transform));
    Unlock();
    return transform;
}

int32_t CColorManager::CachedUseCount(const CColorWorld& world) const
{
    for (const auto& entry : fWorldCache)
        if (*entry->fWorld == world)
            return entry->fUseCount;
    return -1;
}

void CColorManager::ConvertToGrayProfile16(uint16_t*, int32_t) {}

// The base class leaves the output argument untouched here, as it does with the name in
// GetDisplayProfileName, so callers must check the result before using either.
int32_t CColorManager::InstallProfile(const CFileSpec&, CFileSpec&)
{
    return kNotAvailable;
}

int32_t CColorManager::SetDisplayProfile(const std::string&, uint32_t)
{
    return kNotAvailable;
}

int32_t CColorManager::GetDisplayProfileName(std::string&, uint32_t)
{
    return kNotAvailable;
}
