#include "UColorSyncManagerNG.h"

#include "UDebugManager.h"
#include "UPlatformThreads.h"
#include "UStream.h"
#include "UStreamFactory.h"
#include "UXdgFolders.h"

#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZR_MATRIX_PATH_AVX2 1
#endif

#ifndef ZR_PROFILES_DIR
#define ZR_PROFILES_DIR ""
#endif

struct CColorSyncManagerNG::sLock {
    std::timed_mutex fMutex;
};

namespace {

// Profiles are small; anything larger than this is no profile we read.
constexpr uint64_t kMaxProfileSize = 64ull << 20;

// The exact path between two RGB matrix-shaper profiles, which every working space and sRGB are:
// each sample through its tone curve (a table over all 16-bit codes), one 3x3 matrix from source
// to destination colorants, and the destination's inverse curve, tabulated over the square root
// of the linear value (steep curves near black stay exact) and interpolated. It gives lcms2's
// precise (unoptimised) 16-bit results at a fraction of their time; lcms2's own optimised 16-bit
// path resamples into a coarse grid and misses dark and saturated colours by thousands of steps.
class CMatrixShaperPath {
public:
    static constexpr int kOutputNodes = 16384;

    // Null unless both profiles are RGB matrix-shapers used without lookup tables at relative
    // (not absolute) intents, and the path agrees with the reference transform.
    static std::unique_ptr<CMatrixShaperPath> Make(cmsHPROFILE source, cmsHPROFILE destination, const cmsUInt32Number intents[2],
                                                   cmsHTRANSFORM reference);
    // The eight-lane form where the processor has AVX2 (not under "noavx2"), else the plain one:
    // both give the same samples.
    void Convert(uint16_t* line, size_t count) const;

private:
    bool Build(cmsHPROFILE source, cmsHPROFILE destination);
    bool Agrees(cmsHTRANSFORM reference) const;
    void ConvertPlain(uint16_t* line, size_t count) const;
#if defined(ZR_MATRIX_PATH_AVX2)
    void ConvertAvx2(uint16_t* line, size_t count) const;
#endif

    bool fVector = false;

    // Whether a pixel's converted channels (linear) go past white in any channel.
    bool PastWhite(const uint16_t* pixel) const;

    std::vector<float> fInput[3];    // 65536 linear values per channel
    float fMatrix[9] = {};
    float fLuma[3] = {};             // the destination's luminance row (its colorants' Y)
    std::vector<float> fOutput[3];   // kOutputNodes + 2 codes per channel, over sqrt(linear)
};

std::unique_ptr<CMatrixShaperPath> CMatrixShaperPath::Make(cmsHPROFILE source, cmsHPROFILE destination,
                                                           const cmsUInt32Number intents[2], cmsHTRANSFORM reference)
{
    if (!reference || cmsGetColorSpace(source) != cmsSigRgbData || cmsGetColorSpace(destination) != cmsSigRgbData)
        return nullptr;
    if (intents[0] > INTENT_SATURATION || intents[1] > INTENT_SATURATION)
        return nullptr;
    if (!cmsIsMatrixShaper(source) || !cmsIsMatrixShaper(destination) ||
        cmsIsCLUT(source, intents[0], LCMS_USED_AS_INPUT) || cmsIsCLUT(destination, intents[1], LCMS_USED_AS_OUTPUT))
        return nullptr;
    auto path = std::make_unique<CMatrixShaperPath>();
#if defined(ZR_MATRIX_PATH_AVX2)
    path->fVector = !IsDebugKeySet("noavx2") && __builtin_cpu_supports("avx2");
#endif
    if (!path->Build(source, destination) || !path->Agrees(reference))
        return nullptr;
    return path;
}

bool CMatrixShaperPath::Build(cmsHPROFILE source, cmsHPROFILE destination)
{
    static const cmsTagSignature kCurves[3] = {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag};
    static const cmsTagSignature kColorants[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag, cmsSigBlueColorantTag};
    double from[9], to[9];
    for (int c = 0; c < 3; ++c) {
        const auto* inCurve = static_cast<const cmsToneCurve*>(cmsReadTag(source, kCurves[c]));
        const auto* outCurve = static_cast<const cmsToneCurve*>(cmsReadTag(destination, kCurves[c]));
        const auto* inColorant = static_cast<const cmsCIEXYZ*>(cmsReadTag(source, kColorants[c]));
        const auto* outColorant = static_cast<const cmsCIEXYZ*>(cmsReadTag(destination, kColorants[c]));
        if (!inCurve || !outCurve || !inColorant || !outColorant)
            return false;
        from[c] = inColorant->X, from[3 + c] = inColorant->Y, from[6 + c] = inColorant->Z;
        to[c] = outColorant->X, to[3 + c] = outColorant->Y, to[6 + c] = outColorant->Z;
        fLuma[c] = float(outColorant->Y);
        fInput[c].resize(65536);
        for (size_t code = 0; code < 65536; ++code)
            fInput[c][code] = float(cmsEvalToneCurveFloat(inCurve, cmsFloat32Number(double(code) / 65535.0)));
        cmsToneCurve* inverse = cmsReverseToneCurve(outCurve);
        if (!inverse)
            return false;
        fOutput[c].resize(kOutputNodes + 2);
        for (int node = 0; node <= kOutputNodes; ++node) {
            const double u = double(node) / kOutputNodes;
            fOutput[c][size_t(node)] = float(double(cmsEvalToneCurveFloat(inverse, cmsFloat32Number(u * u))) * 65535.0);
        }
        fOutput[c][kOutputNodes + 1] = fOutput[c][kOutputNodes];   // the last node's interpolation partner
        cmsFreeToneCurve(inverse);
    }
    // Destination colorants inverted, times the source colorants.
    const double det = to[0] * (to[4] * to[8] - to[5] * to[7]) - to[1] * (to[3] * to[8] - to[5] * to[6]) +
                       to[2] * (to[3] * to[7] - to[4] * to[6]);
    if (!std::isfinite(det) || std::fabs(det) < 1e-9)
        return false;
    const double inv[9] = {(to[4] * to[8] - to[5] * to[7]) / det, (to[2] * to[7] - to[1] * to[8]) / det,
                           (to[1] * to[5] - to[2] * to[4]) / det, (to[5] * to[6] - to[3] * to[8]) / det,
                           (to[0] * to[8] - to[2] * to[6]) / det, (to[2] * to[3] - to[0] * to[5]) / det,
                           (to[3] * to[7] - to[4] * to[6]) / det, (to[1] * to[6] - to[0] * to[7]) / det,
                           (to[0] * to[4] - to[1] * to[3]) / det};
    for (int row = 0; row < 3; ++row)
        for (int column = 0; column < 3; ++column)
            fMatrix[row * 3 + column] = float(inv[row * 3] * from[column] + inv[row * 3 + 1] * from[3 + column] +
                                              inv[row * 3 + 2] * from[6 + column]);
    return true;
}

void CMatrixShaperPath::Convert(uint16_t* line, size_t count) const
{
#if defined(ZR_MATRIX_PATH_AVX2)
    if (fVector) {
        ConvertAvx2(line, count);
        return;
    }
#endif
    ConvertPlain(line, count);
}

void CMatrixShaperPath::ConvertPlain(uint16_t* line, size_t count) const
{
    const float* in0 = fInput[0].data();
    const float* in1 = fInput[1].data();
    const float* in2 = fInput[2].data();
    const float* const out[3] = {fOutput[0].data(), fOutput[1].data(), fOutput[2].data()};
    const float* m = fMatrix;
    for (size_t i = 0; i < count; ++i) {
        uint16_t* pixel = line + 3 * i;
        const float r = in0[pixel[0]], g = in1[pixel[1]], b = in2[pixel[2]];
        float linear[3] = {m[0] * r + m[1] * g + m[2] * b, m[3] * r + m[4] * g + m[5] * b,
                           m[6] * r + m[7] * g + m[8] * b};
        // A colour past white in a channel keeps its hue and luminance: its channels move
        // towards their luminance until the brightest is white (white once the luminance is).
        // Clipping each channel alone turned a brightening orange yellow.
        const float most = std::max(std::max(linear[0], linear[1]), linear[2]);
        if (most > 1.0f) {
            const float y = fLuma[0] * linear[0] + fLuma[1] * linear[1] + fLuma[2] * linear[2];
            const float s = y < 1.0f ? (1.0f - y) / (most - y) : 0.0f;
            const float to = y < 1.0f ? y : 1.0f;
            for (int c = 0; c < 3; ++c)
                linear[c] = to + s * (linear[c] - y);
        }
        for (int c = 0; c < 3; ++c) {
            const float u = std::sqrt(std::clamp(linear[c], 0.0f, 1.0f)) * float(kOutputNodes);
            const int node = int(u);
            const float* table = out[c] + node;
            const float value = table[0] + (u - float(node)) * (table[1] - table[0]);
            pixel[c] = uint16_t(std::clamp(value, 0.0f, 65535.0f) + 0.5f);
        }
    }
}

#if defined(ZR_MATRIX_PATH_AVX2)
namespace {

// std::clamp's choices exactly (the low bound where v < low, the high one where high < v, else
// v), so that a negative zero stays as the plain form keeps it.
__attribute__((target("avx2"))) inline __m256 ClampLanes(__m256 v, __m256 low, __m256 high)
{
    v = _mm256_blendv_ps(v, low, _mm256_cmp_ps(v, low, _CMP_LT_OQ));
    return _mm256_blendv_ps(v, high, _mm256_cmp_ps(high, v, _CMP_LT_OQ));
}

}   // namespace

// Eight pixels a round with the plain form's operations in its order: separate multiplies and
// adds (no fused ones, which round once instead of twice), a correctly rounded square root, the
// tables gathered. Each sample is gathered as the low half of a 32-bit word, which reads the two
// bytes after the round's last blue sample: a round needs one more pixel after it, and the last
// pixels go the plain way.
__attribute__((target("avx2"))) void CMatrixShaperPath::ConvertAvx2(uint16_t* line, size_t count) const
{
    const float* const in[3] = {fInput[0].data(), fInput[1].data(), fInput[2].data()};
    const float* const out[3] = {fOutput[0].data(), fOutput[1].data(), fOutput[2].data()};
    __m256 m[9];
    for (int k = 0; k < 9; ++k)
        m[k] = _mm256_set1_ps(fMatrix[k]);
    const __m256 luma[3] = {_mm256_set1_ps(fLuma[0]), _mm256_set1_ps(fLuma[1]), _mm256_set1_ps(fLuma[2])};
    const __m256i offsets = _mm256_setr_epi32(0, 6, 12, 18, 24, 30, 36, 42);
    const __m256i lowHalf = _mm256_set1_epi32(0xFFFF);
    const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f), top = _mm256_set1_ps(65535.0f);
    const __m256 nodes = _mm256_set1_ps(float(kOutputNodes)), half = _mm256_set1_ps(0.5f);
    size_t i = 0;
    for (; i + 9 <= count; i += 8) {
        uint16_t* pixels = line + 3 * i;
        __m256 sample[3];
        for (int c = 0; c < 3; ++c) {
            const __m256i code = _mm256_and_si256(
                _mm256_i32gather_epi32(reinterpret_cast<const int*>(pixels + c), offsets, 1), lowHalf);
            sample[c] = _mm256_i32gather_ps(in[c], code, 4);
        }
        alignas(32) int32_t result[3][8];
        __m256 linear[3];
        for (int c = 0; c < 3; ++c)
            linear[c] = _mm256_add_ps(
                _mm256_add_ps(_mm256_mul_ps(m[3 * c], sample[0]), _mm256_mul_ps(m[3 * c + 1], sample[1])),
                _mm256_mul_ps(m[3 * c + 2], sample[2]));
        // Past white: towards the luminance, as the plain form does.
        const __m256 most = _mm256_max_ps(_mm256_max_ps(linear[0], linear[1]), linear[2]);
        const __m256 past = _mm256_cmp_ps(most, one, _CMP_GT_OQ);
        if (_mm256_movemask_ps(past) != 0) {
            const __m256 y = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(luma[0], linear[0]), _mm256_mul_ps(luma[1], linear[1])),
                                           _mm256_mul_ps(luma[2], linear[2]));
            const __m256 below = _mm256_cmp_ps(y, one, _CMP_LT_OQ);
            const __m256 s = _mm256_blendv_ps(zero, _mm256_div_ps(_mm256_sub_ps(one, y), _mm256_sub_ps(most, y)), below);
            const __m256 to = _mm256_blendv_ps(one, y, below);
            for (int c = 0; c < 3; ++c)
                linear[c] = _mm256_blendv_ps(linear[c], _mm256_add_ps(to, _mm256_mul_ps(s, _mm256_sub_ps(linear[c], y))),
                                             past);
        }
        for (int c = 0; c < 3; ++c) {
            const __m256 u = _mm256_mul_ps(_mm256_sqrt_ps(ClampLanes(linear[c], zero, one)), nodes);
            const __m256i node = _mm256_cvttps_epi32(u);
            const __m256 low = _mm256_i32gather_ps(out[c], node, 4);
            const __m256 high = _mm256_i32gather_ps(out[c] + 1, node, 4);
            const __m256 value =
                _mm256_add_ps(low, _mm256_mul_ps(_mm256_sub_ps(u, _mm256_cvtepi32_ps(node)), _mm256_sub_ps(high, low)));
            _mm256_store_si256(reinterpret_cast<__m256i*>(result[c]),
                               _mm256_cvttps_epi32(_mm256_add_ps(ClampLanes(value, zero, top), half)));
        }
        for (int k = 0; k < 8; ++k)
            for (int c = 0; c < 3; ++c)
                pixels[3 * k + c] = uint16_t(result[c][k]);
    }
    ConvertPlain(line + 3 * i, count - i);
}
#endif

// The path stands only where it gives the reference transform's results: over a grid of every
// channel's range and seeded random pixels, in and out of gamut, no sample may differ by more
// than one step.
bool CMatrixShaperPath::Agrees(cmsHTRANSFORM reference) const
{
    std::vector<uint16_t> probe;
    for (int r = 0; r <= 16; ++r)
        for (int g = 0; g <= 16; ++g)
            for (int b = 0; b <= 16; ++b)
                probe.insert(probe.end(), {uint16_t(std::min(65535, r * 4096)), uint16_t(std::min(65535, g * 4096)),
                                           uint16_t(std::min(65535, b * 4096))});
    uint32_t state = 20054;
    for (int i = 0; i < 3 * 8192; ++i) {
        state = state * 1664525u + 1013904223u;
        // Half of them near black, where the curves are steepest.
        probe.push_back(uint16_t(i % 2 ? state >> 16 : (state >> 16) & 0x0FFF));
    }
    std::vector<uint16_t> expected(probe.size());
    cmsDoTransform(reference, probe.data(), expected.data(), cmsUInt32Number(probe.size() / 3));
    std::vector<bool> past(probe.size() / 3);
    for (size_t i = 0; i < past.size(); ++i)
        past[i] = PastWhite(probe.data() + 3 * i);
    Convert(probe.data(), probe.size() / 3);
    // Colours past white keep their hue here, where the reference clips each channel alone.
    for (size_t k = 0; k < probe.size(); ++k)
        if (!past[k / 3] && std::abs(int(probe[k]) - int(expected[k])) > 1)
            return false;
    return true;
}

bool CMatrixShaperPath::PastWhite(const uint16_t* pixel) const
{
    const float r = fInput[0][pixel[0]], g = fInput[1][pixel[1]], b = fInput[2][pixel[2]];
    const float* m = fMatrix;
    return m[0] * r + m[1] * g + m[2] * b > 1.0f || m[3] * r + m[4] * g + m[5] * b > 1.0f ||
           m[6] * r + m[7] * g + m[8] * b > 1.0f;
}

// One transform of a world: the 16-bit one every conversion needs, the exact matrix path between
// RGB matrix-shapers, and the 8-bit forms the RGB 8-bit and CMYK 8-bit lines take.
struct sTransform {
    cmsHTRANSFORM f16 = nullptr;
    cmsHTRANSFORM f8 = nullptr;
    std::unique_ptr<CMatrixShaperPath> fMatrixPath;
    int fDestinationChannels = 0;
    ~sTransform()
    {
        if (f16)
            cmsDeleteTransform(f16);
        if (f8)
            cmsDeleteTransform(f8);
    }
};

bool IsFolder(const std::string& path)
{
    struct stat info {};
    return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The names of the regular files of a folder, in byte order.
std::vector<std::string> FilesOf(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return names;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat info {};
        if (stat((folder + "/" + name).c_str(), &info) == 0 && S_ISREG(info.st_mode))
            names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// A header code as a string, cut at the first NUL, as the platform reports it.
std::string Code(const uint8_t* bytes)
{
    std::string code;
    for (int i = 0; i < 4 && bytes[i] != 0; ++i)
        code.push_back(char(bytes[i]));
    return code;
}

int32_t ListOf(const std::string& space, const std::string& profileClass)
{
    if (space == "RGB " && (profileClass == "prtr" || profileClass == "mntr"))
        return CColorManager::eProfileRGB;
    if (space == "RGB " && profileClass == "scnr")
        return CColorManager::eProfileInput;
    if (space == "CMYK" && profileClass == "prtr")
        return CColorManager::eProfileCMYK;
    if (space == "GRAY" && (profileClass == "prtr" || profileClass == "mntr"))
        return CColorManager::eProfileGray;
    if (space != "RGB " && space != "CMYK" && space != "GRAY" && profileClass == "spac")
        return CColorManager::eProfileLab;
    return -1;
}

// Reads a whole file of at most kMaxProfileSize bytes.
bool ReadFile(const std::string& path, std::vector<uint8_t>& bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0 || uint64_t(size) > kMaxProfileSize)
        return false;
    in.seekg(0);
    bytes.resize(size_t(size));
    return size == 0 || bool(in.read(reinterpret_cast<char*>(bytes.data()), size));
}

// The profile of a file, with its class and space checked, in its list; false to skip it.
bool ReadProfileInfo(const std::string& folder, const std::string& name, int32_t& kind, sProfileInfo& info)
{
    const std::string path = folder + "/" + name;
    std::vector<uint8_t> bytes;
    if (!ReadFile(path, bytes) || bytes.size() < 128 || std::memcmp(bytes.data() + 36, "acsp", 4) != 0)
        return false;
    const uint64_t declared = (uint64_t(bytes[0]) << 24) | (uint64_t(bytes[1]) << 16) | (uint64_t(bytes[2]) << 8) | bytes[3];
    if (declared > bytes.size())
        return false;
    const std::string profileClass = Code(bytes.data() + 12);
    const std::string space = Code(bytes.data() + 16);
    if (profileClass.size() != 4 || space.size() != 4)
        return false;
    kind = ListOf(space, profileClass);
    if (kind < 0)
        return false;
    cmsHPROFILE profile = cmsOpenProfileFromMem(bytes.data(), cmsUInt32Number(bytes.size()));
    if (!profile)
        return false;
    char description[2048] = {};
    if (cmsGetProfileInfoASCII(profile, cmsInfoDescription, "en", "US", description, sizeof description) > 0)
        info.fDescription = description;
    cmsCloseProfile(profile);
    info.fFileSpec = CFileSpec(path.c_str());
    info.fPath = path;
    info.fFileName = name;
    return true;
}

cmsUInt32Number Format16(cmsColorSpaceSignature space)
{
    switch (space) {
    case cmsSigRgbData: return TYPE_RGB_16;
    case cmsSigGrayData: return TYPE_GRAY_16;
    case cmsSigCmykData: return TYPE_CMYK_16;
    case cmsSigLabData: return TYPE_Lab_16;
    case cmsSigXYZData: return TYPE_XYZ_16;
    default: return 0;
    }
}

int ChannelsOf(cmsColorSpaceSignature space)
{
    return int(cmsChannelsOf(space));
}

}   // namespace

CColorSyncManagerNG::CColorSyncManagerNG() : CColorSyncManagerNG(DefaultProfileFolders())
{
    if (ProfileLists()->fLists[eProfileInput].empty())
        BuildProfileLists();
}

CColorSyncManagerNG::CColorSyncManagerNG(std::vector<std::string> folders)
    : fSemaphore(std::make_unique<sLock>()), fFolders(std::move(folders))
{
}

CColorSyncManagerNG::~CColorSyncManagerNG()
{
    for (const auto& entry : fWorldCache) {
        ReleaseTransform(entry->fTransform);
        entry->fTransform = nullptr;
    }
}

std::string CColorSyncManagerNG::BuiltInProfileFolder()
{
    const std::string shipped = XdgFolders::Resources() + "/Profiles";
    return IsFolder(shipped) ? shipped : std::string(ZR_PROFILES_DIR);
}

std::string CColorSyncManagerNG::UserProfileFolder()
{
    return XdgFolders::DataHome() + "/icc";
}

std::vector<std::string> CColorSyncManagerNG::DefaultProfileFolders()
{
    std::vector<std::string> folders{BuiltInProfileFolder(), UserProfileFolder(), XdgFolders::Home() + "/.color/icc"};
    std::string dataDirs = std::getenv("XDG_DATA_DIRS") ? std::getenv("XDG_DATA_DIRS") : "";
    if (dataDirs.empty())
        dataDirs = "/usr/local/share:/usr/share";
    std::stringstream list(dataDirs);
    for (std::string dir; std::getline(list, dir, ':');)
        if (!dir.empty() && dir[0] == '/')
            folders.push_back(dir + "/color/icc");
    return folders;
}

bool CColorSyncManagerNG::Lock()
{
    if (!IsMainThread()) {
        if (fSemaphore->fMutex.try_lock_for(fWorkerWait))
            return true;
        DebugMessage("CColorSyncManagerNG::Lock - gave up waiting for the colour manager after %lld ms",
                     static_cast<long long>(fWorkerWait.count()));
        return false;
    }
    while (!fSemaphore->fMutex.try_lock_for(std::chrono::milliseconds(200))) {
    }
    return true;
}

void CColorSyncManagerNG::Unlock()
{
    fSemaphore->fMutex.unlock();
}

void CColorSyncManagerNG::BuildProfileLists()
{
    sProfileLists lists;
    for (const std::string& folder : fFolders) {
        if (!IsFolder(folder))
            continue;
        for (const std::string& name : FilesOf(folder)) {
            int32_t kind = -1;
            sProfileInfo info;
            if (ReadProfileInfo(folder, name, kind, info))
                lists.fLists[kind].push_back(std::move(info));
        }
    }
    SetProfileLists(std::move(lists));
}

std::unique_ptr<std::vector<uint8_t>> CColorSyncManagerNG::CopyProfileData(const CFileSpec& spec, int32_t kind)
{
    CFileSpec resolved = spec;
    if (VerifyProfile(kind, resolved) == -1) {
        DebugMessage("CColorSyncManagerNG::CopyProfileData - %s profile didn't verify", spec.GetPath().c_str());
        return nullptr;
    }
    auto bytes = std::make_unique<std::vector<uint8_t>>();
    if (!ReadFile(resolved.GetPath(), *bytes) || bytes->empty())
        return nullptr;
    return bytes;
}

uint32_t CColorSyncManagerNG::CopyProfileData(CStream* stream, const CFileSpec& spec, int32_t kind)
{
    if (!Lock())
        return 0;
    uint32_t count = 0;
    if (const auto bytes = CopyProfileData(spec, kind)) {
        count = uint32_t(bytes->size());
        if (stream && count > 0 && stream->WriteBytes(bytes->data(), int32_t(count)) != 0) {
            DebugMessage("CColorSyncManagerNG::CopyProfileData - cannot write the profile %s", spec.GetPath().c_str());
            count = 0;
        }
    }
    Unlock();
    return count;
}

void CColorSyncManagerNG::ReleaseTransform(void* transform)
{
    delete static_cast<sTransform*>(transform);
}

void* CColorSyncManagerNG::CreateTransform(const CColorWorld& world)
{
    if (world.CountProfiles() != 2 || !world.IsValid())
        return nullptr;
    CFileSpec source = world.GetProfile(0);
    const CFileSpec destination = world.GetProfile(1);
    // Gray sinks hand their transform lines of luminance values.
    if (FindProfileKind(destination.ActualName(true)) == eProfileGray) {
        source = CFileSpec("Generic Gray Gamma 2.2 Profile");
        VerifyProfile(eProfileGray, source);
    }
    cmsHPROFILE profiles[2] = {cmsOpenProfileFromFile(source.GetPath().c_str(), "r"),
                               cmsOpenProfileFromFile(destination.GetPath().c_str(), "r")};
    auto close = [&profiles] {
        for (cmsHPROFILE profile : profiles)
            if (profile)
                cmsCloseProfile(profile);
    };
    if (!profiles[0] || !profiles[1]) {
        close();
        return nullptr;
    }
    cmsUInt32Number intents[2];
    for (int i = 0; i < 2; ++i) {
        const int32_t intent = world.GetIntent(i);
        intents[i] = intent >= 0 && intent <= 3 ? cmsUInt32Number(intent) : cmsGetHeaderRenderingIntent(profiles[i]);
    }
    cmsBool blackPoint[2] = {false, false};
    cmsFloat64Number adaptation[2] = {1.0, 1.0};
    const cmsColorSpaceSignature sourceSpace = cmsGetColorSpace(profiles[0]);
    const cmsColorSpaceSignature destinationSpace = cmsGetColorSpace(profiles[1]);
    const cmsUInt32Number in16 = Format16(sourceSpace), out16 = Format16(destinationSpace);
    auto transform = std::make_unique<sTransform>();
    transform->fDestinationChannels = ChannelsOf(destinationSpace);
    // No shared cache: one transform serves every thread at once. No optimisation: lcms2's
    // fixed-point matrix-shaper shortcut for 16-bit lines misses dark and saturated working-space
    // colours by thousands of steps, which an export cannot afford.
    const cmsUInt32Number flags = cmsFLAGS_NOCACHE | cmsFLAGS_NOOPTIMIZE;
    if (in16 && out16)
        transform->f16 = cmsCreateExtendedTransform(nullptr, 2, profiles, blackPoint, intents, adaptation, nullptr, 0, in16,
                                                    out16, flags);
    if (transform->f16 && sourceSpace == cmsSigRgbData && destinationSpace == cmsSigRgbData)
        transform->f8 = cmsCreateExtendedTransform(nullptr, 2, profiles, blackPoint, intents, adaptation, nullptr, 0,
                                                   TYPE_RGB_8, TYPE_RGB_8, flags);
    else if (transform->f16 && sourceSpace == cmsSigRgbData && destinationSpace == cmsSigCmykData)
        transform->f8 = cmsCreateExtendedTransform(nullptr, 2, profiles, blackPoint, intents, adaptation, nullptr, 0,
                                                   TYPE_RGB_16, TYPE_CMYK_8, flags);
    if (transform->f16)
        transform->fMatrixPath = CMatrixShaperPath::Make(profiles[0], profiles[1], intents, transform->f16);
    close();
    if (!transform->f16)
        return nullptr;
    return transform.release();
}

void CColorSyncManagerNG::ConvertToGrayProfile16(uint16_t* line, int32_t count)
{
    const CColorWorld world(fInputProfile, eProfileInput, fGrayProfile, eProfileGray);
    if (world.IsValid())
        ConvertGray16(world, line, count);
}

void CColorSyncManagerNG::ConvertGray16(const CColorWorld& world, uint16_t* line, int32_t count)
{
    const auto* transform = static_cast<const sTransform*>(GetTransform(world));
    if (!transform || count <= 0 || !line || transform->fDestinationChannels != 1)
        return;
    std::vector<uint16_t> temporary(static_cast<size_t>(count));
    cmsDoTransform(transform->f16, line, temporary.data(), cmsUInt32Number(count));
    std::copy(temporary.begin(), temporary.end(), line);
}

void CColorSyncManagerNG::ConvertRGB16(const CColorWorld& world, uint16_t* line, int32_t count)
{
    const auto* transform = static_cast<const sTransform*>(GetTransform(world));
    if (!transform || count <= 0 || !line || transform->fDestinationChannels != 3)
        return;
    if (transform->fMatrixPath) {
        // Each pixel is read before it is written: no temporary line.
        transform->fMatrixPath->Convert(line, size_t(count));
        return;
    }
    std::vector<uint16_t> temporary(size_t(count) * 3);
    cmsDoTransform(transform->f16, line, temporary.data(), cmsUInt32Number(count));
    std::copy(temporary.begin(), temporary.end(), line);
}

bool CColorSyncManagerNG::HasMatrixPath(const CColorWorld& world)
{
    const auto* transform = static_cast<const sTransform*>(GetTransform(world));
    return transform && transform->fMatrixPath;
}

void CColorSyncManagerNG::ConvertRGB8(const CColorWorld& world, uint8_t* line, int32_t count)
{
    const auto* transform = static_cast<const sTransform*>(GetTransform(world));
    if (!transform || !transform->f8 || count <= 0 || !line || transform->fDestinationChannels != 3)
        return;
    std::vector<uint8_t> temporary(size_t(count) * 3);
    cmsDoTransform(transform->f8, line, temporary.data(), cmsUInt32Number(count));
    std::copy(temporary.begin(), temporary.end(), line);
}

void CColorSyncManagerNG::ConvertRGB16ToCMYK16(const CColorWorld& world, const uint16_t* source, uint16_t* destination,
                                               int32_t count)
{
    const auto* transform = static_cast<const sTransform*>(GetTransform(world));
    if (!transform || count <= 0 || !source || !destination || transform->fDestinationChannels != 4)
        return;
    cmsDoTransform(transform->f16, source, destination, cmsUInt32Number(count));
}

void CColorSyncManagerNG::ConvertRGB16ToCMYK8(const CColorWorld& world, const uint16_t* source, uint8_t* destination,
                                              int32_t count)
{
    const auto* transform = static_cast<const sTransform*>(GetTransform(world));
    if (!transform || !transform->f8 || count <= 0 || !source || !destination || transform->fDestinationChannels != 4)
        return;
    cmsDoTransform(transform->f8, source, destination, cmsUInt32Number(count));
}

int32_t CColorSyncManagerNG::InstallProfile(const CFileSpec& source, CFileSpec& installed)
{
    if (!gStreamFactory)
        return kNotAvailable;
    const std::string path = UserProfileFolder();
    // The folder and any missing parents.
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (!IsFolder(part) && mkdir(part.c_str(), 0755) != 0)
            return kNotAvailable;
        if (slash == std::string::npos)
            break;
    }
    const CFileSpec folder(path.c_str());
    if (!gStreamFactory->EnsureFolder(folder, false))
        return kNotAvailable;
    // An equal file counts as done; a different one is replaced.
    if (gStreamFactory->CopyItem(source, folder, "", &installed, true) != 0)
        return kNotAvailable;
    BuildProfileLists();
    return 0;
}
