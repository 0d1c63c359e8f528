// Writes the built-in ICC profiles into one folder, each under its own name as file name and
// description: the five working spaces as RGB input-device profiles holding exactly the RGB-to-XYZ
// columns and tone curves the raw colour correction writes for them, an RGB display profile, two
// grey display profiles and a Lab colour-space profile. Run at build time.
#include <lcms2.h>

#include <cstdio>
#include <string>

namespace {

struct sWorkingProfile {
    const char* fName;
    double fMatrix[9];   // rows X, Y, Z over the columns R, G, B
    bool fLStar;         // the L* curve, else gamma 2.2
};

// The L* curve as device value -> linear Y: ((v + 0.16) / 1.16)^3 above 0.08, v / (24389/27/100) below.
cmsToneCurve* LStarCurve()
{
    const double kappa = 24389.0 / 27.0;
    const cmsFloat64Number params[5] = {3.0, 1.0 / 1.16, 0.16 / 1.16, 100.0 / kappa, 0.08};
    return cmsBuildParametricToneCurve(nullptr, 4, params);
}

bool SetDescription(cmsHPROFILE profile, const char* text)
{
    cmsMLU* mlu = cmsMLUalloc(nullptr, 1);
    bool ok = mlu && cmsMLUsetASCII(mlu, "en", "US", text) && cmsWriteTag(profile, cmsSigProfileDescriptionTag, mlu);
    if (mlu)
        cmsMLUfree(mlu);
    cmsMLU* copyright = cmsMLUalloc(nullptr, 1);
    ok = ok && copyright && cmsMLUsetASCII(copyright, "en", "US", "No copyright, use freely") &&
         cmsWriteTag(profile, cmsSigCopyrightTag, copyright);
    if (copyright)
        cmsMLUfree(copyright);
    return ok;
}

// The description is the file name unless another is given.
bool Save(cmsHPROFILE profile, const std::string& folder, const char* name, const char* description = nullptr)
{
    const bool ok = profile && SetDescription(profile, description ? description : name) &&
                    cmsSaveProfileToFile(profile, (folder + "/" + name).c_str());
    if (profile)
        cmsCloseProfile(profile);
    if (!ok)
        std::fprintf(stderr, "cannot write the profile %s\n", name);
    return ok;
}

cmsHPROFILE WorkingProfile(const sWorkingProfile& working)
{
    cmsHPROFILE profile = cmsCreateProfilePlaceholder(nullptr);
    if (!profile)
        return nullptr;
    cmsSetProfileVersion(profile, 4.3);
    cmsSetDeviceClass(profile, cmsSigInputClass);
    cmsSetColorSpace(profile, cmsSigRgbData);
    cmsSetPCS(profile, cmsSigXYZData);
    cmsSetHeaderRenderingIntent(profile, INTENT_PERCEPTUAL);
    const cmsTagSignature colorants[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag, cmsSigBlueColorantTag};
    bool ok = true;
    for (int column = 0; column < 3; ++column) {
        cmsCIEXYZ xyz = {working.fMatrix[column], working.fMatrix[3 + column], working.fMatrix[6 + column]};
        ok = ok && cmsWriteTag(profile, colorants[column], &xyz);
    }
    // The working spaces are relative to D50, the connection space's own white.
    ok = ok && cmsWriteTag(profile, cmsSigMediaWhitePointTag, cmsD50_XYZ());
    cmsToneCurve* curve = working.fLStar ? LStarCurve() : cmsBuildGamma(nullptr, 2.2);
    ok = ok && curve && cmsWriteTag(profile, cmsSigRedTRCTag, curve) && cmsLinkTag(profile, cmsSigGreenTRCTag, cmsSigRedTRCTag) &&
         cmsLinkTag(profile, cmsSigBlueTRCTag, cmsSigRedTRCTag);
    if (curve)
        cmsFreeToneCurve(curve);
    if (!ok) {
        cmsCloseProfile(profile);
        return nullptr;
    }
    return profile;
}

cmsHPROFILE GrayProfile(double gamma)
{
    cmsToneCurve* curve = cmsBuildGamma(nullptr, gamma);
    cmsHPROFILE profile = curve ? cmsCreateGrayProfile(cmsD50_xyY(), curve) : nullptr;
    if (curve)
        cmsFreeToneCurve(curve);
    if (profile)
        cmsSetDeviceClass(profile, cmsSigDisplayClass);
    return profile;
}

}   // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    // The matrices of the working-space table: "Quellmarin RGB" entry 2, "Quellmarin L* RGB" 7,
    // "Quellmarin L* XTreme RGB" 6, "KimbrelRGBInput" and "Quellmarin L* ProPhoto RGB" 4.
    const double entry2[9] = {0.64912, 0.18858, 0.12649, 0.29886, 0.65745, 0.04369, 0.00464, 0.04303, 0.77724};
    const double entry4[9] = {0.79767, 0.13519, 0.03134, 0.28804, 0.71188, 0.00009, 0, 0, 0.82491};
    const double entry6[9] = {0.96408, 0.00008, 0.00005, 0.00006, 0.99986, 0.00008, -0.00002, 0.00003, 0.82487};
    const double entry7[9] = {0.87226, 0.07622, 0.01574, 0.28112, 0.69989, 0.01899, 0, 0, 0.82521};
    auto make = [](const char* name, const double (&m)[9], bool lstar) {
        sWorkingProfile w{name, {}, lstar};
        for (int i = 0; i < 9; ++i)
            w.fMatrix[i] = m[i];
        return w;
    };
    const sWorkingProfile working[] = {
        make("Quellmarin RGB", entry2, false),           make("Quellmarin L* RGB", entry7, true),
        make("Quellmarin L* XTreme RGB", entry6, true),  make("KimbrelRGBInput", entry4, true),
        make("Quellmarin L* ProPhoto RGB", entry4, true),
    };
    bool ok = true;
    for (const sWorkingProfile& w : working)
        ok = Save(WorkingProfile(w), folder, w.fName) && ok;
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    if (srgb)
        cmsSetDeviceClass(srgb, cmsSigDisplayClass);
    // Described as every sRGB profile is, so that presets naming that profile find it.
    ok = Save(srgb, folder, "sRGB Profile.icc", "sRGB IEC61966-2.1") && ok;
    ok = Save(GrayProfile(1.8), folder, "Generic Gray Profile.icc") && ok;
    ok = Save(GrayProfile(2.2), folder, "Generic Gray Gamma 2.2 Profile") && ok;
    cmsHPROFILE lab = cmsCreateLab4Profile(cmsD50_xyY());
    if (lab)
        cmsSetDeviceClass(lab, cmsSigColorSpaceClass);
    ok = Save(lab, folder, "Generic Lab Profile") && ok;
    return ok ? 0 : 1;
}
