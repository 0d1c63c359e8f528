#pragma once
// The colour manager: the system's one entry point for ICC profiles. Profiles are named by a
// CFileSpec whose path holds a profile's name, and fall into kinds: 0 input (working space),
// 1 RGB output, 2 CMYK output, 3 gray output, 4 Lab.
// Stand-in: classifies profile names through VerifyProfile, which knows no profile yet; replaced by the ColorManager family.
#include <cstdint>
#include <string>

class CFileSpec;

// The built-in working-profile names. Entry 0 separates the groups of a profile menu; entry 1
// is the default input profile everywhere.
inline constexpr const char* kWorkingProfileNames[] = {
    "-profileDelimeter-",   "Quellmarin RGB",          "Quellmarin L* RGB",
    "KimbrelRGBInput",      "Quellmarin L* ProPhoto RGB", "Quellmarin L* XTreme RGB",
};

class CColorManager {
public:
    enum { eProfileInput = 0, eProfileRGB = 1, eProfileCMYK = 2, eProfileGray = 3, eProfileLab = 4 };

    CColorManager();
    CColorManager(const CColorManager&) = delete;
    CColorManager& operator=(const CColorManager&) = delete;
    virtual ~CColorManager();

    // -1 when no installed profile of the kind answers the name, another value otherwise; the
    // resolved name goes to `resolved` when one is given.
    virtual int32_t VerifyProfile(int32_t kind, const CFileSpec& spec, CFileSpec* resolved);
    // The first of RGB (1), CMYK (2) and gray (3) as which the name verifies; 0 for none.
    int32_t FindProfileKind(const std::string& name);
};

// The application's colour manager, made at start-up; null before (and in tools without one).
extern CColorManager* gColorManager;
