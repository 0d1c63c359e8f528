#pragma once
// The colour manager: the system's one entry point for ICC profiles. Profiles are named by a
// CFileSpec whose path holds a description, a file name (with or without extension), a full path
// or a pseudo name, and fall into kinds: 0 input (working space), 1 RGB output, 2 CMYK output,
// 3 gray output, 4 Lab. The installed profiles sit in five process-wide lists, published as one
// immutable snapshot so that readers never see a list half rebuilt. The platform subclass supplies
// the lock, the enumeration, profile bytes and transforms.
#include "UFileReference.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CStream;

// The built-in working-profile names. Entry 0 separates the groups of a profile menu; entry 1
// is the default input profile everywhere.
inline constexpr const char* kWorkingProfileNames[] = {
    "-profileDelimeter-",   "Quellmarin RGB",          "Quellmarin L* RGB",
    "KimbrelRGBInput",      "Quellmarin L* ProPhoto RGB", "Quellmarin L* XTreme RGB",
};

inline constexpr uint32_t kProfileInfoGuard = 0x9BA8CBE5;

// One installed profile.
struct sProfileInfo {
    uint32_t fGuard = kProfileInfoGuard;
    std::string fDescription;   // UTF-8, the name users see
    CFileSpec fFileSpec;
    std::string fPath;          // full path of the file
    std::string fFileName;      // last path component, extension kept
    uint32_t fGuardEnd = kProfileInfoGuard;

    bool IsValid() const { return fGuard == kProfileInfoGuard && fGuardEnd == kProfileInfoGuard; }
};

using tProfileList = std::vector<sProfileInfo>;
// The five lists, indexed by kind.
struct sProfileLists {
    tProfileList fLists[5];
};

// One colour transform as an ordered list of profiles, each with a rendering intent (4: the
// profile header's) and a transform tag. Always two here: source and destination.
class CColorWorld {
public:
    CColorWorld() = default;
    CColorWorld(CFileSpec source, int32_t sourceKind, CFileSpec destination, int32_t destinationKind);
    virtual ~CColorWorld() = default;
    CColorWorld(const CColorWorld&) = default;
    CColorWorld& operator=(const CColorWorld&) = default;

    // Resolves the file reference for the kind and appends it; a kind above 4 or a name that does not
    // resolve makes the world invalid for good. Returns the new profile's index.
    int16_t AddProfile(CFileSpec spec, int32_t kind, int32_t intent, int32_t tag);
    CFileSpec GetProfile(int32_t index) const;
    int32_t GetIntent(int32_t index) const;
    int32_t GetTransformTag(int32_t index) const;
    int32_t CountProfiles() const { return int32_t(fProfiles.size()); }
    bool IsValid() const { return !fProfiles.empty() && fValid; }
    bool operator==(const CColorWorld& other) const;

private:
    std::vector<CFileSpec> fProfiles;
    std::vector<int32_t> fIntents;
    std::vector<int32_t> fTransformTags;
    bool fValid = true;
};

// A cache entry: a copy of a world and the transform made for it.
class CCachedColorWorld {
public:
    CCachedColorWorld(const CColorWorld& world, void* transform) : fWorld(new CColorWorld(world)), fTransform(transform) {}
    virtual ~CCachedColorWorld() = default;

    std::unique_ptr<CColorWorld> fWorld;
    void* fTransform = nullptr;
    int32_t fUseCount = 0;
};

// One interleaved pixel of three 16-bit samples; arrays of it are the lines of the fixed
// conversions.
struct sRGB16 {
    uint16_t fRed = 0;
    uint16_t fGreen = 0;
    uint16_t fBlue = 0;
    sRGB16() = default;
    sRGB16(uint16_t red, uint16_t green, uint16_t blue) : fRed(red), fGreen(green), fBlue(blue) {}
};

// The process-wide tables of the line path, whose 14-bit samples are gamma-2 encoded: the linear
// value of a sample v is (v / 16383) squared. Built once, on first use. The decode tables hold six
// entries beyond the 14-bit range.
constexpr size_t kGammaEncodeSize = 16384;
constexpr size_t kGammaDecodeSize = 16390;
// Entry i: min(16383, trunc(sqrt(i / 16383) x 16383)).
const uint16_t* GammaEncodeTable();
// Entry i: (i / 16383) squared, in single precision.
const float* GammaDecodeFloatTable();
// Entry i: trunc of the single-precision square above x 16383.
const int16_t* GammaDecodeTable();

class CColorManager {
public:
    enum { eProfileInput = 0, eProfileRGB = 1, eProfileCMYK = 2, eProfileGray = 3, eProfileLab = 4 };
    static constexpr int32_t kNotAvailable = int32_t(0x80C80001);

    CColorManager();
    CColorManager(const CColorManager&) = delete;
    CColorManager& operator=(const CColorManager&) = delete;
    virtual ~CColorManager();

    // --- Platform operations; the base class does nothing, reports false or kNotAvailable.
    virtual bool IsAvailable() { return false; }
    // False when the wait ran out: the caller then holds nothing and must not unlock.
    virtual bool Lock() = 0;
    virtual void Unlock() = 0;
    virtual CFileSpec GetDefaultProfileName(int32_t kind);
    virtual void BuildProfileLists() = 0;
    // The profile a file of the image mode embeds: -1 when none, else 0 with its description and
    // kind (0 the input profile, or the destination kind when the conversion can be set up).
    virtual int32_t GetOutputProfile(int32_t mode, CFileSpec& spec, int32_t& kind);
    // The bytes of the profile; measures only without a stream. 0 when it does not resolve.
    virtual uint32_t CopyProfileData(CStream* stream, const CFileSpec& spec, int32_t kind) = 0;
    virtual void ReleaseTransform(void* transform) = 0;
    virtual void* CreateTransform(const CColorWorld& world) = 0;
    virtual void ConvertToGrayProfile16(uint16_t* line, int32_t count);
    // 16-bit RGB to one gray value per pixel; gray may be the rgb line itself.
    virtual void RgbToGray16(const uint16_t* rgb, uint16_t* gray, int32_t count);
    virtual void ConvertGray16(const CColorWorld& world, uint16_t* line, int32_t count) = 0;
    virtual void ConvertRGB16ToCMYK16(const CColorWorld& world, const uint16_t* source, uint16_t* destination,
                                      int32_t count) = 0;
    virtual void ConvertRGB16ToCMYK8(const CColorWorld& world, const uint16_t* source, uint8_t* destination,
                                     int32_t count) = 0;
    // Four-sample source pixels to three-sample destination pixels, 16383 - v; the fourth skipped.
    virtual void InvertRGB14(const uint16_t* source, uint16_t* destination, int32_t count);
    // The luminance weights R, G, B.
    virtual const float* GetTable() const;
    virtual void ConvertRGB16(const CColorWorld& world, uint16_t* line, int32_t count) = 0;
    virtual void ConvertRGB8(const CColorWorld& world, uint8_t* line, int32_t count) = 0;
    // 14-bit RGB to the packed Lab form (L* x 163.84, (a* + 128) x 64, (b* + 128) x 64) and back.
    // The form is this system's own: white is not neutral in it, so it never meets real L*a*b*.
    virtual void RgbToLab(const uint16_t* rgb, uint16_t* lab, int32_t count) const;
    virtual void LabToRgb(const uint16_t* lab, uint16_t* rgb, int32_t count) const;
    // 14-bit RGB to (intensity, red chroma, blue chroma) of the linear samples and back.
    virtual void RgbToIntensityChroma14(const uint16_t* rgb, uint16_t* out, int32_t count) const;
    virtual void IntensityChromaToRgb14(const uint16_t* line, uint16_t* rgb, int32_t count) const;
    virtual int32_t InstallProfile(const CFileSpec& source, CFileSpec& installed);
    virtual int32_t SetDisplayProfile(const std::string& path, uint32_t display);
    virtual int32_t GetDisplayProfileName(std::string& name, uint32_t display);
    virtual bool SetInputProfileSpec(const CFileSpec& spec) { return Store(fInputProfile, spec); }
    virtual bool SetRGBProfileSpec(const CFileSpec& spec) { return Store(fRGBProfile, spec); }
    virtual bool SetCMYKProfileSpec(const CFileSpec& spec) { return Store(fCMYKProfile, spec); }
    virtual bool SetGrayProfileSpec(const CFileSpec& spec) { return Store(fGrayProfile, spec); }
    virtual bool SetLabProfileSpec(const CFileSpec& spec) { return Store(fLabProfile, spec); }

    // --- The process-wide lists.
    // The current snapshot; never null (empty lists before the first build).
    static std::shared_ptr<const sProfileLists> ProfileLists();
    // Publishes new lists at once; readers holding the old snapshot keep it.
    static void SetProfileLists(sProfileLists lists);
    // A copy of the list of kind 0 to 4; empty for other kinds.
    static tProfileList GetProfileList(int32_t kind);

    // Resolves any name of a profile for the kind: the reference's path becomes the profile file's
    // path and the description (when asked) the profile's description. -1 and an empty path when
    // no installed profile answers.
    static int16_t VerifyProfile(int32_t kind, CFileSpec& spec, std::string* description = nullptr);
    // VerifyProfile on this manager's behalf: the one place its users ask whether a profile is
    // installed.
    virtual int16_t VerifyProfileName(int32_t kind, CFileSpec& spec) { return VerifyProfile(kind, spec); }

    // --- Names and descriptions.
    virtual bool SetProfileByName(int32_t kind, const std::string& name);
    CFileSpec GetProfileSpec(int32_t kind) const;
    CFileSpec GetResolvedProfileSpec(int32_t kind) const;
    CFileSpec ResolveProfileName(int32_t kind, const CFileSpec& spec) const;
    CFileSpec ResolveProfileName(int32_t kind, CFileSpec& spec, bool inPlace) const;
    CFileSpec GetProfileName(int32_t kind, int32_t index) const;
    sProfileInfo GetProfileInfo(int32_t kind, int32_t index) const;
    // The first of RGB (1), CMYK (2), gray (3) and Lab (4) whose list knows the name; 0 for none.
    int32_t FindProfileKind(const std::string& name) const;
    CFileSpec ResolveProfileSpec(const CFileSpec& spec, int32_t kind) const;
    CFileSpec DefaultInputProfileSpec() const;
    void InputProfiles(std::vector<std::string>& out) const;
    void OutputProfiles(std::vector<std::string>& out) const;

    // --- Fixed conversions of 14-bit lines.
    static void SplitRGB16(const uint16_t* rgb, uint16_t* red, uint16_t* green, uint16_t* blue, int32_t count);
    // Scales the caller's line by 4 in place, then writes one bit per pixel (most significant
    // first): set when the threshold is below the high byte of the pixel's gray.
    void RgbToLineArt(uint16_t* rgb, uint8_t* bits, int32_t count, int32_t threshold);
    // Weighted luma; null weights take the luminance weights of GetTable.
    static void RgbToLuma14(const float* weights, const uint16_t* rgb, uint16_t* luma, int32_t count);
    // (luma, c1, c2) triples and the intensity in a plane of its own.
    static void RgbToIntensityChromaLuma14(const uint16_t* rgb, uint16_t* triples, uint16_t* intensity, int32_t count);
    static void IntensityChromaToRgbPlanar14(const uint16_t* triples, const uint16_t* intensity, uint16_t* rgb,
                                      int32_t count);
    // (luma, c1, c2) into the first output and (intensity, c1, c2) into the second.
    static void RgbToIntensityChromaPair14(const uint16_t* rgb, uint16_t* lumaTriples, uint16_t* intensityTriples,
                                    int32_t count);
    static void IntensityChromaToRgbPacked14(const uint16_t* chromaTriples, const uint16_t* intensityTriples, uint16_t* rgb,
                                      int32_t count);

    // --- Embedding.
    uint32_t GetEmbeddedProfileSize(int32_t mode);
    uint32_t WriteEmbeddedProfile(CStream& stream, int32_t mode);

    // --- Transforms.
    void* GetTransform(const CColorWorld& world);
    void SetConvert(bool convert) { fConvert = convert; }
    bool GetConvert() const { return fConvert; }
    // The use count of the first cache entry equal to the world; -1 without one.
    int32_t CachedUseCount(const CColorWorld& world) const;
    size_t CachedWorldCount() const { return fWorldCache.size(); }

protected:
    void LogEmbedFailure(int32_t mode, const std::string& embedded) const;
    static bool Store(CFileSpec& stored, const CFileSpec& spec);

    CFileSpec fInputProfile;
    CFileSpec fRGBProfile;
    CFileSpec fCMYKProfile;
    CFileSpec fGrayProfile;
    CFileSpec fLabProfile;
    bool fConvert = false;
    std::vector<std::unique_ptr<CCachedColorWorld>> fWorldCache;
    std::vector<float> fCubeRootTable;
};

// The application's colour manager, made at start-up; null before (and in tools without one).
extern CColorManager* gColorManager;
