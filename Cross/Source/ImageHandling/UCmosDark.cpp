/*
 * Loads a sensor's dark calibration and uses it to take the black level out of raw rows. The
 * loaders parse a file, or find it already parsed in a small cache, and fill an sCmosDark.
 * CMosDark then measures one frame against that record: channel blacks, plus edge profiles or a
 * dark-current scale depending on the mode. CMosDarkRow applies the result row by row, and
 * CorrectBlemishRow repairs the listed pixels. The order matters, since rows pass through
 * unchanged until CMosDark has accepted a frame. The functions at the end compute calibration
 * data: medians, horizontal profiles and dark maps.
 */
#include "UCmosDark.h"

#include "UDebugManager.h"
#include "ULinearRegression.h"
#include "URawDefectKernels.h"
#include "UStream.h"
#include "UStreamFactory.h"
#include "USystemHelpers.h"
#include "UFileReference.h"

#include <algorithm>
#include <climits>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <sys/stat.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Raw frame files start with a header of this length too; the map builders below skip it before
// reading samples.
constexpr int32_t kHeaderBytes = 512;
// One mode word, one count and ten pairs of exposure and list offset: 2 + 2 x 10 = 22.
constexpr int32_t kTableWords = 22;
// A type word, the reference level and five plane offsets.
constexpr int32_t kDescriptorWords = 7;
constexpr int32_t kMaxExposures = 10;
// Profile values stay within -16384 ... 16383, so the sum of two of them still fits a signed
// 16-bit number.
constexpr int32_t kProfileLimit = 16383;

// The value starts out as the fallback, which is what comes back without a debug manager. With
// one, an unset key relies on GetKeyInt leaving its argument alone.
int32_t KeyInt(const char* name, int32_t fallback)
{
    int32_t value = fallback;
    if (gDebugManager)
        gDebugManager->GetKeyInt(name, value);
    return value;
}

// Built byte by byte, so neither the host's byte order nor the alignment of `p` matters. The casts
// come before the shifts because a byte of 128 or more shifted by 24 does not fit a signed int.
uint32_t LE32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t LE16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// Reads exactly `size` bytes at `offset` of a file whose trusted length is `limit`.
bool ReadExact(CStream& stream, uint64_t limit, uint64_t offset, uint64_t size, void* destination)
{
    // Comparing with limit - offset instead of adding offset + size cannot wrap around, and the
    // first test keeps the subtraction from going below 0.
    if (offset > limit || size > limit - offset)
        return false;
    auto* out = static_cast<uint8_t*>(destination);
    while (size > 0) {
        // ReadAt takes its length as a signed 32-bit number, so longer reads go in pieces of at
        // most 2^30 bytes.
        const int32_t chunk = int32_t(std::min<uint64_t>(size, 1u << 30));
        // The offset is narrowed to 32 bits. ParseDark bounds its reads by a 32-bit length field,
        // and reads the header at 0, so nothing is cut off. A short read counts as a failure.
        if (stream.ReadAt(out, chunk, uint32_t(offset)) != chunk)
            return false;
        out += chunk;
        offset += uint64_t(chunk);
        size -= uint64_t(chunk);
    }
    return true;
}

int32_t Median3(int32_t a, int32_t b, int32_t c)
{
    // For 5, 9, 7 the inner terms are min(5, 9) = 5 and min(9, 7) = 7, and the larger of them, 7,
    // is the median.
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

int32_t RoundDiv(int64_t sum, int64_t count)
{
    // Halves round away from zero: 7 / 2 gives 4 and -5 / 2 gives -3. A count of 0 gives 0, so a
    // channel without samples needs no special case in the callers.
    return count > 0 ? int32_t(std::llround(double(sum) / double(count))) : 0;
}

// Lines for the standard error stream, gathered so that the thousands of profile lines of one
// frame leave in one write instead of one each.
class CErrorLines {
public:
    CErrorLines() = default;
    // A copy would print the same text a second time, because each destructor flushes.
    CErrorLines(const CErrorLines&) = delete;
    CErrorLines& operator=(const CErrorLines&) = delete;
    ~CErrorLines() { Flush(); }

    // The attribute counts `this` as argument 1, so the format is argument 2 and the values start
    // at 3.
    __attribute__((format(printf, 2, 3))) void Add(const char* format, ...)
    {
        char line[160];
        va_list arguments;
        va_start(arguments, format);
        const int length = std::vsnprintf(line, sizeof line, format, arguments);
        va_end(arguments);
        // vsnprintf returns the length it wanted to write, which can exceed the buffer: a line of
        // 200 characters is kept as its first 159. A negative length is a formatting error and
        // adds nothing.
        if (length > 0)
            fText.append(line, std::min<size_t>(size_t(length), sizeof line - 1));
    }
    void Flush()
    {
        if (!fText.empty())
            std::fwrite(fText.data(), 1, fText.size(), stderr);
        // Cleared after writing, so that the destructor or a later Flush does not print these
        // lines again.
        fText.clear();
    }

private:
    std::string fText;
};

// Narrows a profile value to 16 bits. A value outside the limit is reported and clamped, not
// wrapped: 20000 becomes 16383.
int16_t LimitProfile(int32_t value, const char* what, CErrorLines& lines)
{
    if (value < -kProfileLimit - 1 || value > kProfileLimit) {
        lines.Add("CMosDark() %s-Profile overflow %d\n", what, value);
        value = std::clamp(value, -kProfileLimit - 1, kProfileLimit);
    }
    return int16_t(value);
}

// Walks N row records from `words`, none past `available` words; the words they take, or -1.
int64_t BlemishListWords(const uint16_t* words, int64_t available, int32_t rows)
{
    int64_t at = 0;
    for (int32_t r = 0; r < rows; ++r) {
        // Both leading words of a record must be present before its count is read.
        if (at + 2 > available)
            return -1;
        // A record is a row word, an entry count and two words per entry. Two rows with 1 and 0
        // entries take 4 + 2 = 6 words. The row word itself is not checked; records count as rows
        // by their position.
        at += 2 + 2 * int64_t(words[at + 1]);
        if (at > available)
            return -1;
    }
    return at;
}

// Lets go of the planes the record shared with a kept file; the loaders fill them anew.
void DropSharedPlanes(sCmosDark& record)
{
    // Letting go of the file may free the memory the four plane pointers refer to, so they are
    // cleared together with it.
    record.fSharedFile.reset();
    record.fSharedGains = nullptr;
    record.fSharedOffsets = record.fSharedCurrents = record.fSharedBlockTable = nullptr;
}

// The sum of the channel medians of the previous CMosDark, shared by every conversion.
std::atomic<int64_t> sPreviousChecksum{-1};

}  // namespace

// Frees what the mode the record had until now used, then switches to the new mode. The gain map,
// the blemish list and the shared plane pointers are not touched; callers that replace the
// calibration clear those themselves.
void ResetCmosDark(sCmosDark& record, bool profileMode)
{
    // This tests the old mode, so it has to run before the flag is overwritten below.
    if (record.fProfileMode) {
        for (int32_t p = 0; p < 2; ++p) {
            record.fRowProfile[p] = {};
            record.fLeftProfile[p] = {};
            record.fRightProfile[p] = {};
        }
    } else {
        record.fOffsetMap = {};
        record.fDarkCurrentMap = {};
        record.fBlockTable = {};
    }
    record.fProfileMode = profileMode;
    // CMosDarkRow indexes the profiles without checking their size. Clearing this flag makes it
    // pass rows through until CMosDark has filled them again.
    record.fFrameChecked = false;
}

double CmosDarkCurrentScale(double seconds, double isoRatio)
{
    // The ISO ratio counts only up to 16. Two seconds at a ratio of 4 give 0.8, and at a ratio of
    // 32 they give 0.1 x 2 x 16 = 3.2.
    return 0.1 * seconds * std::min(isoRatio, 16.0);
}

// Serial 12345 gives "12345.CCD".
std::string CmosDarkFileName(int32_t serial)
{
    return std::to_string(serial) + ".CCD";
}

namespace {

// A calibration file parsed, with everything a capture does not change: the planes, both block
// tables and the blemish list of every exposure entry, or only those one capture takes. Only files
// that hold all of it are kept, so a kept file loads for any capture exactly as a fresh read of it
// would.
struct sKeptDark {
    // What names the file: a replaced file (other size, time or inode) is read again.
    std::string fPath;
    uint64_t fSize = 0;
    // In nanoseconds, as DarkFileIdentity computes it.
    int64_t fModified = 0;
    uint64_t fInode = 0;

    bool fMapMode = false;
    int32_t fWidth = 0, fRows = 0;
    uint32_t fExposureMs[kMaxExposures] = {};
    // Stays 0 in profile mode, which makes ExposureEntry return 0, the index of the single blemish
    // list.
    uint32_t fExposureCount = 0;
    // Set in map mode only, where ParseDark refuses a level of 0.
    int32_t fReferenceLevel = 0;
    // Gains are held decoded to 16 bits, while the offset, dark-current and block-table planes
    // keep their signed byte codes.
    std::vector<uint16_t> fGainMap;
    std::vector<int8_t> fOffsetMap, fDarkCurrentMap;
    std::vector<int8_t> fBlockTable[2];               // base ISO 200, 100
    std::vector<std::vector<uint16_t>> fBlemishLists; // by exposure entry; one in profile mode
};

constexpr size_t kKeptDarkFiles = 3;

std::mutex sKeptMutex;                                      // guards the list
// Held during a whole read and parse. FindKeptDark and KeepDark take sKeptMutex inside it, and
// nothing takes the two the other way round, so they cannot block each other.
std::mutex sKeptReadMutex;                                  // one file parsed at a time
std::vector<std::shared_ptr<const sKeptDark>> sKept;        // most recently used first

// The file's identity, or false when the file system cannot say.
bool DarkFileIdentity(const std::string& path, uint64_t& size, int64_t& modified, uint64_t& inode)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    size = uint64_t(status.st_size);
    // Seconds and nanoseconds are joined into one number, so two states of a file written within
    // the same second can still differ.
    modified = int64_t(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
    inode = uint64_t(status.st_ino);
    return true;
}

// Looks a file up by path and identity together and moves a hit to the front, which keeps the list
// in order of use for KeepDark to trim.
std::shared_ptr<const sKeptDark> FindKeptDark(const std::string& path, uint64_t size, int64_t modified, uint64_t inode)
{
    const std::lock_guard<std::mutex> lock(sKeptMutex);
    for (size_t i = 0; i < sKept.size(); ++i) {
        const auto& kept = sKept[i];
        if (kept->fPath == path && kept->fSize == size && kept->fModified == modified && kept->fInode == inode) {
            // `kept` refers to an element of the vector that erase is about to shift, so the
            // pointer is copied first.
            auto found = kept;
            sKept.erase(sKept.begin() + long(i));
            sKept.insert(sKept.begin(), found);
            return found;
        }
    }
    return nullptr;
}

void KeepDark(std::shared_ptr<const sKeptDark> kept)
{
    const std::lock_guard<std::mutex> lock(sKeptMutex);
    // An older state of the same file goes at once.
    std::erase_if(sKept, [&kept](const auto& other) { return other->fPath == kept->fPath; });
    sKept.insert(sKept.begin(), std::move(kept));
    // The list is ordered by use, so cutting its end drops the file unused for longest. A record
    // that shares planes of a dropped file keeps it alive through its own pointer.
    if (sKept.size() > kKeptDarkFiles)
        sKept.resize(kKeptDarkFiles);
}

// What one capture takes of a file: the blemish list of its exposure entry and the block table of
// its base ISO.
struct sDarkChoice {
    bool fIso100 = false;
    double fSeconds = 0;
};

// The exposure entry of a capture of `seconds`: the last whose exposure it does not pass, else the
// first.
uint32_t ExposureEntry(const sKeptDark& parsed, double seconds)
{
    // The walk stops at the first entry whose exposure reaches `seconds` and returns the one
    // before it. With entries of 100, 1000 and 10000 ms, a capture of 5 s stops at index 2 and
    // gets entry 1, 20 s gets entry 2 and 0.05 s gets entry 0. This expects the exposures in
    // ascending order.
    uint32_t k = 0;
    while (k < parsed.fExposureCount && seconds > double(parsed.fExposureMs[k]) / 1000.0)
        ++k;
    return k > 0 ? k - 1 : 0;
}

// Parses a file into `parsed`: with `choice` only what that capture takes (the other blemish lists
// and block table stay empty), without it everything, so that the file can be kept. False, with the
// reason in `why`, when a part it takes is missing or damaged or memory runs out; `modeKnown` says
// whether `parsed.fMapMode` was read by then.
bool ParseDark(CStream& stream, const sDarkChoice* choice, sKeptDark& parsed, const char*& why, bool& modeKnown)
{
    const auto fail = [&why](const char* reason) {
        why = reason;
        return false;
    };
    // Until the mode words have been read, a failure must leave the caller's record in the mode it
    // had.
    modeKnown = false;
    const uint64_t fileSize = stream.GetSize();
    uint8_t header[kHeaderBytes];
    if (!ReadExact(stream, fileSize, 0, kHeaderBytes, header))
        return fail("short header");
    // The file's own length field, not its real size, bounds the reads below. Extra bytes after
    // that length are ignored, but a length beyond the end of the file is refused.
    const uint64_t limit = LE32(header + 4);
    if (limit > fileSize || limit < kHeaderBytes)
        return fail("length field does not match the file");
    const int32_t w = LE16(header + 44);
    const int32_t n = LE16(header + 46);
    // `a` is where the descriptor starts, or the gain data in profile mode; `b` is where the
    // exposure table starts, or the single blemish list in profile mode.
    const uint64_t a = LE32(header + 92);
    const uint64_t b = LE32(header + 100);
    const uint16_t g0 = LE16(header + 162);
    const uint16_t g1 = LE16(header + 164);
    if (w == 0 || n == 0)
        return fail("empty map");
    // Multiplied in 64 bits, because the product of two 16-bit sizes can exceed a signed 32-bit
    // number.
    const uint64_t pixels = uint64_t(w) * uint64_t(n);

    uint8_t tableBytes[kTableWords * 4];
    uint8_t descriptorBytes[kDescriptorWords * 4];
    // Both blocks are read before the mode is known, so a profile-mode file also needs 88 bytes at
    // `b` and 28 at `a`.
    if (!ReadExact(stream, limit, b, sizeof tableBytes, tableBytes) ||
        !ReadExact(stream, limit, a, sizeof descriptorBytes, descriptorBytes))
        return fail("exposure table or descriptor past the end");
    uint32_t table[kTableWords], descriptor[kDescriptorWords];
    for (int32_t i = 0; i < kTableWords; ++i)
        table[i] = LE32(tableBytes + 4 * i);
    for (int32_t i = 0; i < kDescriptorWords; ++i)
        descriptor[i] = LE32(descriptorBytes + 4 * i);

    // Both words must match for map mode. With any other values the same two places are read as a
    // plain blemish list and plain gain data.
    parsed.fMapMode = table[0] == 1 && descriptor[0] >= 100 && descriptor[0] <= 255;
    modeKnown = true;
    parsed.fWidth = w;
    parsed.fRows = n;
    // Where the blemish list of each exposure entry starts (one list in profile mode).
    std::vector<uint64_t> listStarts{b};
    // In profile mode the blemish list ends where the gain data starts. Map mode moves this end to
    // the gain plane below.
    uint64_t listEnd = a;
    uint64_t gainPlane = 0, offsetPlane = 0, currentPlane = 0, blockTables[2] = {};
    bool takeTable[2] = {true, true};
    if (parsed.fMapMode) {
        parsed.fExposureCount = table[1];
        // The upper bound also keeps the loop inside the table: entry 9 reads words 20 and 21, the
        // last two.
        if (parsed.fExposureCount == 0 || parsed.fExposureCount > uint32_t(kMaxExposures))
            return fail("exposure count");
        listStarts.clear();
        for (uint32_t k = 0; k < parsed.fExposureCount; ++k) {
            parsed.fExposureMs[k] = table[2 + 2 * k];
            listStarts.push_back(table[3 + 2 * k]);
        }
        uint64_t words[5];
        bool relative = false;
        // The five plane offsets count either from the start of the file or from the descriptor.
        // One nonzero offset smaller than `a` is enough to take all five as relative: with a =
        // 4096 and a first offset of 28, the gain plane starts at 4124.
        for (int32_t i = 0; i < 5; ++i) {
            words[i] = descriptor[2 + i];
            relative = relative || (words[i] != 0 && words[i] < a);
        }
        if (relative)
            for (auto& word : words)
                word += a;
        gainPlane = words[0];
        offsetPlane = words[1];
        currentPlane = words[2];
        blockTables[0] = words[3];
        blockTables[1] = words[4];
        listEnd = gainPlane;
        // Table 1 belongs to base ISO 100 and table 0 to 200, so the one this capture does not use
        // is neither checked nor read.
        if (choice)
            takeTable[choice->fIso100 ? 0 : 1] = false;
        parsed.fReferenceLevel = int32_t(descriptor[1] & 0xFFFF);
        // CMosDark divides by this level to get its dark-current scale.
        if (parsed.fReferenceLevel == 0)
            return fail("reference level 0");
        // The planes are checked against the length field before memory is allocated, so damaged
        // offsets fail here with a clear reason.
        for (const uint64_t plane : {gainPlane, offsetPlane, currentPlane})
            if (plane > limit || pixels > limit - plane)
                return fail("map plane past the end");
        const uint64_t tableBytesNeeded = uint64_t(kCmosBlockTableWidth) * kCmosBlockTableRows;
        for (int32_t t = 0; t < 2; ++t)
            if (takeTable[t] && (blockTables[t] > limit || tableBytesNeeded > limit - blockTables[t]))
                return fail("block table past the end");
    } else if (a > limit || 2 * pixels > limit - a) {
        return fail("gain data past the end");
    }
    // Has to follow the reading of the exposure table, since ExposureEntry searches the exposures
    // stored above.
    const uint32_t chosenList = choice ? ExposureEntry(parsed, choice->fSeconds) : 0;
    const auto takeList = [choice, chosenList](size_t list) { return !choice || list == chosenList; };
    for (size_t list = 0; list < listStarts.size(); ++list) {
        const uint64_t listStart = listStarts[list];
        // A row without blemishes still takes its two leading words, so a list for N rows needs at
        // least 4 N bytes. The order of the first two tests keeps the subtraction from wrapping.
        if (takeList(list) && (listStart > listEnd || listEnd > limit || listEnd - listStart < 4 * uint64_t(n)))
            return fail("blemish list range");
    }

    // The planes can be large, so running out of memory here is reported like any other refusal
    // instead of leaving the loader as an exception.
    try {
        parsed.fGainMap.resize(pixels);
        if (parsed.fMapMode) {
            std::vector<int8_t> codes(pixels);
            if (!ReadExact(stream, limit, gainPlane, pixels, codes.data()))
                return fail("short gain plane");
            // A gain is code x g1 + g0, with 32768 standing for a factor of 1 (see Finish). For g0
            // = 32768 and g1 = 64, a code of -10 gives 32128, or about 0.98.
            for (uint64_t i = 0; i < pixels; ++i)
                parsed.fGainMap[i] = uint16_t(int32_t(codes[i]) * g1 + g0);
            parsed.fOffsetMap.resize(pixels);
            parsed.fDarkCurrentMap.resize(pixels);
            if (!ReadExact(stream, limit, offsetPlane, pixels, parsed.fOffsetMap.data()) ||
                !ReadExact(stream, limit, currentPlane, pixels, parsed.fDarkCurrentMap.data()))
                return fail("short map data");
            for (int32_t t = 0; t < 2; ++t) {
                if (!takeTable[t])
                    continue;
                std::vector<int8_t>& blockTable = parsed.fBlockTable[t];
                blockTable.resize(size_t(kCmosBlockTableWidth) * kCmosBlockTableRows);
                if (!ReadExact(stream, limit, blockTables[t], blockTable.size(), blockTable.data()))
                    return fail("short map data");
            }
        } else {
            std::vector<uint8_t> groups(2 * pixels);
            if (!ReadExact(stream, limit, a, groups.size(), groups.data()))
                return fail("short gain data");
            for (uint64_t i = 0; i < pixels; ++i) {
                const uint64_t pair = i / 2;
                const auto code = int8_t(groups[4 * pair + 2 + (i & 1)]);
                parsed.fGainMap[i] = uint16_t(int32_t(code) * g1 + g0);
            }
        }
        parsed.fBlemishLists.resize(listStarts.size());
        for (size_t list = 0; list < listStarts.size(); ++list) {
            // A skipped list leaves an empty vector at its index, so entry numbers still match the
            // exposure table.
            if (!takeList(list))
                continue;
            // In map mode the lists share one end, so this span may also cover the lists that
            // follow. The walk below finds how many words this list really uses, and the rest is
            // cut off.
            const uint64_t available = (listEnd - listStarts[list]) / 2;
            std::vector<uint16_t> words(available);
            std::vector<uint8_t> raw(available * 2);
            if (!ReadExact(stream, limit, listStarts[list], raw.size(), raw.data()))
                return fail("short blemish list");
            for (uint64_t i = 0; i < available; ++i)
                words[i] = LE16(raw.data() + 2 * i);
            const int64_t used = BlemishListWords(words.data(), int64_t(available), n);
            if (used < 0)
                return fail("blemish list runs past its end");
            words.resize(size_t(used));
            parsed.fBlemishLists[list] = std::move(words);
        }
    } catch (const std::bad_alloc&) {
        return fail("out of memory");
    }
    return true;
}

// Empties the record after a load that failed, saying why.
bool RefuseDark(sCmosDark& record, const char* why)
{
    DebugMessage("Dark calibration refused: %s", why);
    // Passing the record's own mode keeps that mode while dropping the data that belongs to it.
    ResetCmosDark(record, record.fProfileMode);
    DropSharedPlanes(record);
    record.fGainMap = {};
    record.fBlemishList = {};
    record.fBlemishCursor = -1;
    record.fBlemishRow = 0;
    // With no width, CMosDark refuses the record, and CMosDarkRow and CorrectBlemishRow leave rows
    // as they are.
    record.fWidth = record.fRows = 0;
    return false;
}

// Sets the record's mode and everything but its planes and blemish list from a parsed file for a
// capture; the index of the capture's blemish list.
size_t StartDarkRecord(sCmosDark& record, const sKeptDark& parsed, double gain, double darkCurrentScale, double seconds)
{
    // Clears the old planes first, so callers must move or copy the new ones in after this
    // function, not before.
    ResetCmosDark(record, !parsed.fMapMode);
    DropSharedPlanes(record);
    if (parsed.fMapMode) {
        record.fReferenceLevel = parsed.fReferenceLevel;
        record.fBlockTableWidth = kCmosBlockTableWidth;
        record.fBlockSize = 4;
        const double scale = darkCurrentScale * 65536.0;
        // The scale has 16 fractional bits: 0.8 is stored as 52428. From 127 upwards (127 x 65536
        // = 8323072) it is replaced by the fixed value 0xFFFFFF.
        record.fDarkCurrentScale = scale >= 8323072.0 ? 0xFFFFFF : int32_t(scale);
        // The two gains are the same number with 14 and with 16 fractional bits. Both products are
        // later shifted right by 16, so a block-table code counts in quarters: at gain 1 a code of
        // 8 is worth 2, while an offset-map code of 8 is worth 8.
        record.fGain14 = int32_t(std::lround(16384.0 * gain));
        record.fGain16 = int32_t(std::lround(65536.0 * gain));
    }
    record.fGainMap = {};
    record.fBlemishList = {};
    // A negative cursor makes CorrectBlemishRow start from the first record of the new list.
    record.fBlemishCursor = -1;
    record.fBlemishRow = 0;
    record.fWidth = parsed.fWidth;
    record.fRows = parsed.fRows;
    return ExposureEntry(parsed, seconds);
}

// Fills the record from a kept file as a fresh read of the file does; with `share` the record's
// planes point into the kept file instead of holding copies.
bool LoadKeptDark(sCmosDark& record, const std::shared_ptr<const sKeptDark>& keptFile, bool share, uint16_t& rowLength,
                  bool iso100, double gain, double darkCurrentScale, double seconds)
{
    const sKeptDark& kept = *keptFile;
    const size_t list = StartDarkRecord(record, kept, gain, darkCurrentScale, seconds);
    try {
        if (share) {
            // The record becomes a co-owner of the kept file, so the raw pointers below stay valid
            // even after the cache has dropped it.
            record.fSharedFile = keptFile;
            record.fSharedGains = kept.fGainMap.data();
            if (kept.fMapMode) {
                record.fSharedOffsets = kept.fOffsetMap.data();
                record.fSharedCurrents = kept.fDarkCurrentMap.data();
                // Kept files were parsed without a choice and hold both tables, so either ISO can
                // be served from the same file.
                record.fSharedBlockTable = kept.fBlockTable[iso100 ? 1 : 0].data();
            }
        } else {
            record.fGainMap = kept.fGainMap;
        }
        if (kept.fMapMode && !share) {
            record.fOffsetMap = kept.fOffsetMap;
            record.fDarkCurrentMap = kept.fDarkCurrentMap;
            record.fBlockTable = kept.fBlockTable[iso100 ? 1 : 0];
        }
        // Copied in both cases, as there is no shared form of this list. It is small beside the
        // planes.
        record.fBlemishList = kept.fBlemishLists[list];
    } catch (const std::bad_alloc&) {
        // RefuseDark also clears whatever was copied before memory ran out, so no half-filled
        // record remains.
        return RefuseDark(record, "out of memory");
    }
    // Written on success only; after a failed load the caller's row length is unchanged.
    rowLength = uint16_t(kCmosTransferRowLength);
    return true;
}

// Finds the camera's file by serial number and loads it by one of three ways: from the cache, by
// parsing all of it and keeping it, or by reading only what this capture needs. When there is no
// stream factory, no file or no stream, it returns false and leaves the record as it was.
bool LoadDarkFromSupportFolder(sCmosDark& record, int32_t serial, bool share, uint16_t& rowLength, bool iso100,
                               double gain, double darkCurrentScale, double seconds)
{
    if (!gStreamFactory)
        return false;
    const CFileSpec fileSpec(gStreamFactory->GetSupportFilePath(CmosDarkFileName(serial).c_str(), false), true);
    if (!gStreamFactory->Exists(fileSpec))
        return false;
    // A file read before and unchanged since is taken from memory.
    const std::string path = fileSpec.GetPath();
    uint64_t size = 0, inode = 0;
    int64_t modified = 0;
    const bool identified = DarkFileIdentity(path, size, modified, inode);
    // Tried without the read mutex, so a file already in the cache never waits for another file
    // being parsed.
    if (identified)
        if (const auto kept = FindKeptDark(path, size, modified, inode))
            return LoadKeptDark(record, kept, share, rowLength, iso100, gain, darkCurrentScale, seconds);

    CFileSpec openSpec = fileSpec;
    if (identified) {
        // Conversions that start together read the file once.
        const std::lock_guard<std::mutex> reading(sKeptReadMutex);
        // Looked up again under the mutex, because another conversion may have parsed and kept the
        // file while this one was waiting.
        if (const auto kept = FindKeptDark(path, size, modified, inode))
            return LoadKeptDark(record, kept, share, rowLength, iso100, gain, darkCurrentScale, seconds);
        const std::unique_ptr<CStream> stream(gStreamFactory->OpenStream(openSpec));
        if (!stream)
            return false;
        // Kept only when the whole file parses and did not change while it was read.
        auto parsed = std::make_shared<sKeptDark>();
        const char* why = nullptr;
        bool modeKnown = false;
        uint64_t sizeAfter = 0, inodeAfter = 0;
        int64_t modifiedAfter = 0;
        // The null choice asks ParseDark for every list and table. Size, time and inode are
        // compared again after the read, so a file replaced meanwhile is not stored under the old
        // identity.
        if (ParseDark(*stream, nullptr, *parsed, why, modeKnown) && stream->GetSize() == size &&
            DarkFileIdentity(path, sizeAfter, modifiedAfter, inodeAfter) && sizeAfter == size &&
            modifiedAfter == modified && inodeAfter == inode) {
            // The identity has to be set before KeepDark publishes the object, because other
            // threads can find it from then on.
            parsed->fPath = path;
            parsed->fSize = size;
            parsed->fModified = modified;
            parsed->fInode = inode;
            KeepDark(parsed);
            return LoadKeptDark(record, parsed, share, rowLength, iso100, gain, darkCurrentScale, seconds);
        }
        // Anything else loads from the file as it stands, which also says what is wrong with it.
        return LoadCmosDarkCalibration(record, *stream, rowLength, iso100, gain, darkCurrentScale, seconds);
    }
    // Without an identity a later change could not be noticed, so this file is not kept, and the
    // record owns its planes even when sharing was asked for.
    const std::unique_ptr<CStream> stream(gStreamFactory->OpenStream(openSpec));
    if (!stream)
        return false;
    return LoadCmosDarkCalibration(record, *stream, rowLength, iso100, gain, darkCurrentScale, seconds);
}

}  // namespace

// The record gets its own copy of each plane and does not depend on the cache afterwards.
bool LoadCmosDarkCalibration(sCmosDark& record, int32_t serial, uint16_t& rowLength, bool iso100, double gain,
                             double darkCurrentScale, double seconds)
{
    return LoadDarkFromSupportFolder(record, serial, false, rowLength, iso100, gain, darkCurrentScale, seconds);
}

// The planes point into the kept file where there is one, which saves a copy per record. Otherwise
// the record owns them as after a plain load. The code below reads planes through GainPlane and
// its siblings, which handle both cases.
bool LoadSharedCmosDarkCalibration(sCmosDark& record, int32_t serial, uint16_t& rowLength, bool iso100, double gain,
                                   double darkCurrentScale, double seconds)
{
    return LoadDarkFromSupportFolder(record, serial, true, rowLength, iso100, gain, darkCurrentScale, seconds);
}

// Reads one stream without using the cache. Only the blemish list and block table of this capture
// are parsed, and the planes are moved into the record rather than copied.
bool LoadCmosDarkCalibration(sCmosDark& record, CStream& stream, uint16_t& rowLength, bool iso100, double gain,
                             double darkCurrentScale, double seconds)
{
    const sDarkChoice choice{iso100, seconds};
    sKeptDark parsed;
    const char* why = nullptr;
    bool modeKnown = false;
    if (!ParseDark(stream, &choice, parsed, why, modeKnown)) {
        // Once the file's mode is known, the record takes it even though the load fails. Before
        // that point RefuseDark keeps the mode it had.
        if (modeKnown) {
            ResetCmosDark(record, !parsed.fMapMode);
            DropSharedPlanes(record);
        }
        return RefuseDark(record, why);
    }
    const size_t list = StartDarkRecord(record, parsed, gain, darkCurrentScale, seconds);
    // Moving is possible because `parsed` belongs to this call alone. StartDarkRecord has already
    // copied the sizes and the reference level out of it.
    record.fGainMap = std::move(parsed.fGainMap);
    if (parsed.fMapMode) {
        record.fOffsetMap = std::move(parsed.fOffsetMap);
        record.fDarkCurrentMap = std::move(parsed.fDarkCurrentMap);
        record.fBlockTable = std::move(parsed.fBlockTable[iso100 ? 1 : 0]);
    }
    record.fBlemishList = std::move(parsed.fBlemishLists[list]);
    rowLength = uint16_t(kCmosTransferRowLength);
    return true;
}

namespace {

// The record's planes, its own or those it shares; null where it has none.
const uint16_t* GainPlane(const sCmosDark& record)
{
    return record.fSharedGains ? record.fSharedGains : record.fGainMap.empty() ? nullptr : record.fGainMap.data();
}
size_t GainCount(const sCmosDark& record)
{
    // A shared plane is a bare pointer without a length. ParseDark gave it exactly width x rows
    // entries, so the record's own sizes supply the count.
    return record.fSharedGains ? size_t(record.fWidth) * size_t(record.fRows) : record.fGainMap.size();
}
const int8_t* OffsetPlane(const sCmosDark& record)
{
    return record.fSharedOffsets ? record.fSharedOffsets : record.fOffsetMap.empty() ? nullptr : record.fOffsetMap.data();
}
const int8_t* CurrentPlane(const sCmosDark& record)
{
    return record.fSharedCurrents ? record.fSharedCurrents
                                  : record.fDarkCurrentMap.empty() ? nullptr : record.fDarkCurrentMap.data();
}
const int8_t* BlockTablePlane(const sCmosDark& record)
{
    return record.fSharedBlockTable ? record.fSharedBlockTable
                                    : record.fBlockTable.empty() ? nullptr : record.fBlockTable.data();
}

}  // namespace

// Measures the black level of one frame into the record. Rows 56 to 93 give the four channel
// blacks. Profile mode adds a horizontal profile and one vertical profile per side, and map mode
// replaces the blacks by histogram medians and sets the dark-current scale. It returns false when
// the calibration does not fit the frame, and CMosDarkRow then copies rows unchanged.
bool CMosDark(const uint16_t* frame, int32_t frameWidth, int32_t frameRows, sCmosDark& record)
{
    std::fill(std::begin(record.fChannelBlack), std::end(record.fChannelBlack), 0);
    // Drops the profiles of the previous frame, so a refusal further down cannot leave them
    // behind.
    if (record.fProfileMode)
        ResetCmosDark(record, true);
    record.fFrameChecked = false;
    const int32_t w = record.fWidth, n = record.fRows;
    const auto at = [frame, frameWidth](int32_t r, int32_t c) { return int32_t(frame[int64_t(r) * frameWidth + c]); };
    // More than 96 rows are needed because the dark rows end at 93 and the vertical profiles start
    // at 96. The gain count must match exactly, since the row functions index the gains by row and
    // column.
    if (!frame || w < 5 || n <= 96 || w > frameWidth || n > frameRows ||
        GainCount(record) != size_t(w) * size_t(n)) {
        DebugMessage("CMosDark: calibration of %d x %d does not fit a frame of %d x %d", w, n, frameWidth,
                     frameRows);
        return false;
    }

    // Columns left of this one carry a horizontal slope and are kept out of the channel blacks. A
    // median reaches two columns to the left, so the sums start at flat + 2. A map too narrow for
    // that has no samples, and its blacks stay 0.
    const int32_t flat = std::min(KeyInt("BlackProfileHFlat", 1500), w);
    int64_t sums[4] = {}, counts[4] = {}, checksum = 0;
    for (int32_t r = 56; r <= 93; ++r)
        for (int32_t c = std::max(flat + 2, 2); c <= w - 3; ++c) {
            // The neighbours two columns away belong to the same channel, and a single hot or dead
            // pixel drops out of the median.
            const int32_t m = Median3(at(r, c - 2), at(r, c), at(r, c + 2));
            // Channels are numbered by column parity plus twice the row parity: row 57, column
            // 1500 is channel 2. fChannelBlack and the other four-element arrays use this order.
            const int32_t k = (c & 1) + 2 * (r & 1);
            sums[k] += m;
            ++counts[k];
            checksum += m;
        }
    // An equal sum suggests the same frame was measured twice. It only prints a line, and the
    // measurement goes on. The exchange is atomic because conversions may run at the same time.
    if (sPreviousChecksum.exchange(checksum) == checksum)
        std::fprintf(stderr, "------------    S A M E   C H E C K S U M  (%d)   ------------\n", int32_t(checksum));
    for (int32_t k = 0; k < 4; ++k)
        record.fChannelBlack[k] = RoundDiv(sums[k], counts[k]);

    if (record.fProfileMode) {
        CErrorLines lines;
        for (int32_t p = 0; p < 2; ++p) {
            record.fRowProfile[p].assign(size_t(w), 0);
            record.fLeftProfile[p].assign(size_t(n), 0);
            record.fRightProfile[p].assign(size_t(n), 0);
        }
        // Per-column medians of the integrating dark rows, a line per pair of columns.
        int64_t pairSums[4] = {};
        // Starts at an even column, so each odd column completes a pair and prints it. The last
        // median reads row 89 + 4 = 93, the end of the dark rows.
        for (int32_t c = 4; c <= w - 3; ++c) {
            for (int32_t r = 56; r <= 89; ++r)
                pairSums[(c & 1) + 2 * (r & 1)] += Median3(at(r, c), at(r + 2, c), at(r + 4, c));
            if (c & 1) {
                lines.Add("%d\t%d\t%d\t%d\t%d\n", c - 1, int32_t(pairSums[0]), int32_t(pairSums[1]),
                          int32_t(pairSums[2]), int32_t(pairSums[3]));
                std::fill(std::begin(pairSums), std::end(pairSums), 0);
            }
        }
        int64_t leftSums[4] = {}, leftCounts[4] = {};
        // Columns 4 to 23 stand for the left edge; their mean minus the channel black is the
        // height of the slope built below.
        for (int32_t c = 4; c <= std::min(23, w - 3); ++c)
            for (int32_t r = 56; r <= 89; ++r) {
                const int32_t k = (c & 1) + 2 * (r & 1);
                leftSums[k] += Median3(at(r, c), at(r + 2, c), at(r + 4, c));
                ++leftCounts[k];
            }
        for (int32_t b = 0; b < 2; ++b)
            for (int32_t c = 0; c < w; ++c) {
                const int32_t k = (c & 1) + 2 * b;
                const int32_t edge = RoundDiv(leftSums[k], leftCounts[k]) - record.fChannelBlack[k];
                int32_t value = 0;
                // The first four columns take the whole edge value, which then falls in a straight
                // line to 0 at `flat`. With flat = 1500 and an edge of 100, column 4 gets 100 and
                // column 752 gets 748 x 100 / 1496 = 50. The test for flat >= 5 keeps the divisor
                // above 0.
                if (c < 4)
                    value = edge;
                else if (c < flat && flat >= 5)
                    value = int32_t(int64_t(flat - c) * edge / (flat - 4));
                record.fRowProfile[b][size_t(c)] = LimitProfile(value, "H", lines);
            }

        int32_t step = 30;
        // Rounded up to an even number, 31 to 32, because the segments below run over rows of one
        // parity.
        if (int32_t set = 0; gDebugManager && gDebugManager->GetKeyInt("BlackProfileVStep", set))
            step = (set + 1) & ~1;
        step = std::max(step, 2);
        const int32_t average = KeyInt("BlackProfileVAverage", 11);
        for (int32_t side = 0; side < 2; ++side) {
            // The left side uses columns 4 to 41 and the right side those from 8332 on. On a map
            // too narrow to have any right columns, the sums and counts stay 0 and so does the
            // right profile.
            const int32_t first = side == 0 ? 4 : 8332;
            const int32_t last = side == 0 ? std::min(41, w - 3) : w - 3;
            std::vector<int16_t> v[2] = {std::vector<int16_t>(size_t(n), 0), std::vector<int16_t>(size_t(n), 0)};
            std::vector<int64_t> rowSum[2] = {std::vector<int64_t>(size_t(n), 0), std::vector<int64_t>(size_t(n), 0)};
            int64_t rowCount[2] = {};
            int64_t refSums[4] = {}, refCounts[4] = {};
            for (int32_t r = 96; r < n; ++r)
                for (int32_t c = first; c <= last; ++c) {
                    const int32_t m = Median3(at(r, c - 2), at(r, c), at(r, c + 2));
                    rowSum[c & 1][size_t(r)] += m;
                    refSums[(r & 1) * 2 + (c & 1)] += m;
                    ++refCounts[(r & 1) * 2 + (c & 1)];
                }
            // Counted once, since every row adds the same columns.
            for (int32_t c = first; c <= last; ++c)
                ++rowCount[c & 1];
            for (int32_t p = 0; p < 2; ++p) {
                for (int32_t r = 96; r < n; ++r) {
                    // The profile is how far a row's mean lies from its channel's mean over the
                    // rows from 96 on, so the overall level stays in the channel black and is not
                    // subtracted twice.
                    const int32_t mean = rowCount[p] ? int32_t(rowSum[p][size_t(r)] / rowCount[p]) : 0;
                    const int32_t reference = RoundDiv(refSums[(r & 1) * 2 + p], refCounts[(r & 1) * 2 + p]);
                    v[p][size_t(r)] = LimitProfile(mean - reference, "V", lines);
                }
                // Runs upwards, so that each row copies one already filled two rows below it: 95
                // takes 97, then 93 takes 95. The smoothing below then finds these values, not
                // zeros, above row 96.
                for (int32_t r = 95; r >= 0; --r)
                    v[p][size_t(r)] = v[p][size_t(r) + 2];
                // A step of 2 averages rows of the same parity only, so the two row channels do
                // not mix.
                BoxAverage(v[p].data(), n, 2, average, 1.0);
            }
            for (int32_t r = 96; r + 1 < n; r += 2)
                lines.Add("%d\t%d\t%d\t%d\t%d\n", r, v[0][size_t(r)], v[1][size_t(r)], v[0][size_t(r) + 1],
                          v[1][size_t(r) + 1]);
            auto& profile = side == 0 ? record.fLeftProfile : record.fRightProfile;
            // The profile is a chain of straight pieces `step` rows long, one chain per row
            // parity, through the smoothed values at their ends. Rows before 96 keep the 0
            // assigned earlier.
            for (int32_t seg = 96; seg < n; seg += step)
                for (int32_t b = 0; b < 2; ++b) {
                    const int32_t start = seg + b;
                    // The last row with parity b: for 100 rows that is 98 for even rows and 99 for
                    // odd ones.
                    const int32_t lastOfParity = ((n - 1) & 1) == b ? n - 1 : n - 2;
                    if (start > lastOfParity)
                        continue;
                    const int32_t end = std::min(start + step, lastOfParity);
                    for (int32_t p = 0; p < 2; ++p) {
                        const int32_t from = v[p][size_t(start)], to = v[p][size_t(end)];
                        // From 0 at row 96 to 31 at row 126, row 98 gets 2 x 31 / 31 = 2 and row
                        // 126 gets 30. The next piece then starts at row 126 and overwrites it
                        // with 31.
                        int32_t k = 0;
                        for (int32_t r = start; r <= end; r += 2, ++k)
                            profile[p][size_t(r)] = int16_t(from + (k * 2 * (to - from)) / (end - start + 1));
                    }
                }
        }
        // By default the left profile applies up to about 35 % of the width and the right one from
        // about 65 %: columns 2802 and 5202 for a width of 8002.
        record.fBlendStart = KeyInt("BlackProfileVl2rPos", (35 * w - 70) / 100 + 2);
        record.fBlendEnd = KeyInt("BlackProfileVr2lPos", (65 * w - 130) / 100 + 2);
    } else if (BlockTablePlane(record)) {
        // Used without a null check below, because the loaders set the dark-current plane together
        // with the block table.
        const int8_t* currents = CurrentPlane(record);
        // Eight histograms: the four channels of rows 40 to 55 first, then the four channels of
        // rows 56 to 93.
        std::vector<uint32_t> histograms(size_t(8) * 65536, 0);
        CLinearRegression fit;
        // The outer 2000 columns on each side are left out. A map too narrow for the rest leaves
        // the histograms empty, and their medians are 0.
        for (int32_t r = 40; r <= 93; ++r)
            for (int32_t c = 2000; c <= w - 2001; ++c) {
                const int32_t k = (c & 1) + 2 * (r & 1);
                const int32_t s = at(r, c);
                ++histograms[size_t((r >= 56 ? 4 : 0) + k) * 65536 + size_t(s)];
                if (r >= 56) {
                    const int32_t d = currents[size_t(r) * size_t(w) + size_t(c)];
                    // The code 127 is where the clamp in the map builder ends, so it does not tell
                    // how strong the pixel really is and would bend the fitted line.
                    if (d != 127)
                        fit.Add(double(d * std::abs(d)), double(s));
                }
            }
        int32_t without[4], with[4], excess = 0;
        for (int32_t k = 0; k < 4; ++k) {
            // `without` comes from rows 40 to 55 and `with` from rows 56 to 93. The latter
            // replaces the channel blacks computed above, and only channels where it is higher add
            // to the excess.
            without[k] = MedianOfHistogram(&histograms[size_t(k) * 65536]);
            with[k] = MedianOfHistogram(&histograms[size_t(4 + k) * 65536]);
            record.fChannelBlack[k] = with[k];
            if (with[k] > without[k])
                excess += with[k] - without[k];
        }
        double slope = 0, intercept = 0;
        // The line is only printed, as a check on the maps; the scale below comes from the
        // medians.
        fit.GetLine(slope, intercept);
        std::fprintf(stderr,
                     "CMosDark() mul=%.3f slope=%.3f intercept=%.1f MedianWith=[%d %d %d %d] "
                     "MedianWithout=[%d %d %d %d]\n",
                     record.fDarkCurrentScale / 65536.0, slope, intercept, with[0], with[1], with[2], with[3],
                     without[0], without[1], without[2], without[3]);
        // The excess sums four channels, so 16384 in place of 65536 takes their mean and keeps 16
        // fractional bits. An excess of 40 at reference level 100 gives 6553, or about 0.1, which
        // is 10 / 100. This replaces the scale computed from the exposure time.
        if (record.fReferenceLevel > 0)
            record.fDarkCurrentScale = int32_t(int64_t(excess) * 16384 / record.fReferenceLevel);
    }
    // Set last, because it tells CMosDarkRow that the blacks and profiles are complete.
    record.fFrameChecked = true;
    return true;
}

namespace {

uint16_t Finish(int64_t v, const uint16_t* gain, int32_t blackOffset)
{
    // A gain of 32768 means 1: with v = 1000 and a gain of 40000 the result is 1220. Negative
    // values are not scaled, so noise just below black only gets the offset added.
    if (gain && v >= 0)
        v = (int64_t(*gain) * v) >> 15;
    v += blackOffset;
    // The top stops at 65534 because 65535 marks a sample without a valid value.
    return uint16_t(v < 0 ? 0 : v > 65534 ? 65534 : v);
}

// The widest row the correction touches, in blocks of eight columns.
constexpr int32_t kMaxRowBlocks = 8374 / 8 + 1;

// Profile mode: the row's vertical profile values by column parity and the columns between which
// the left one blends into the right one.
struct sProfileRow {
    const int16_t* fRowProfile;
    const int32_t* fBlack;          // by column parity
    // The two entries are for even and odd columns, both already taken from this row.
    int32_t fLeft[2];
    int32_t fRight[2];
    // Up to and including this column the left value applies alone.
    int32_t fBlendStart;
    // From this column on the right value applies alone.
    int32_t fBlendEnd;
    const uint16_t* fGains;         // indexed by column, or null
    // Added after the gain, so values slightly below black can stay above 0 in the output.
    int32_t fBlackOffset;
};

int32_t ProfileSide(const sProfileRow& row, int32_t c)
{
    const int32_t p = c & 1;
    if (c <= row.fBlendStart)
        return row.fLeft[p];
    if (c >= row.fBlendEnd)
        return row.fRight[p];
    const int64_t span = int64_t(row.fBlendEnd) - row.fBlendStart, g = c - row.fBlendStart;
    // Both tests above failed, so the span is at least 2. With a blend from 100 to 200, left 10
    // and right 30, column 150 gets (50 x 10 + 50 x 30) / 100 = 20. The division truncates toward
    // zero, which ProfileRangeSSE2 has to reproduce.
    return int32_t(((span - g) * row.fLeft[p] + g * row.fRight[p]) / span);
}

// Profile mode over columns [from, to) of one row.
void ProfileRange(uint16_t* out, const uint16_t* in, int32_t from, int32_t to, const sProfileRow& row)
{
    for (int32_t c = from; c < to; ++c) {
        const int32_t s = in[c];
        // In profile mode both 0xFFFE and 0xFFFF count as marked and leave as 0xFFFF. Map mode
        // treats only 0xFFFF that way.
        if (s > 0xFFFD) {
            out[c] = 0xFFFF;
            continue;
        }
        int64_t v = s - (int64_t(row.fRowProfile[c]) + row.fBlack[c & 1] + ProfileSide(row, c));
        // Profile mode cuts at black before the offset is added, while MapRange lets negative
        // values reach the offset.
        if (v < 0)
            v = 0;
        out[c] = Finish(v, row.fGains ? row.fGains + c : nullptr, row.fBlackOffset);
    }
}

// Map mode: the row's maps (null where absent) and the fixed-point factors.
struct sMapRow {
    const int32_t* fBlack;          // by column parity
    const int8_t* fTable;           // the row's block-table row
    const int8_t* fCurrent;
    const int8_t* fOffsets;
    const uint16_t* fGains;
    // 14 fractional bits, for the block table. The factors are held in 64 bits so that the
    // products below cannot overflow.
    int64_t fGain14;
    int64_t fGain16;
    int64_t fScale;
    int32_t fBlackOffset;
};

int64_t BlockTableTerm(const sMapRow& row, int32_t c)
{
    if (!row.fTable)
        return 0;
    // Each block of eight columns has an even and an odd entry, and column 0 starts at entry 2:
    // column 17 reads entry 2 x (2 + 1) + 1 = 7. Columns beyond the table get no term.
    const int32_t tableColumn = 2 * (c / 8 + 1) + (c & 1);
    return tableColumn < kCmosBlockTableWidth ? (row.fTable[tableColumn] * row.fGain14) >> 16 : 0;
}

// Map mode over columns [from, to) of one row.
void MapRange(uint16_t* out, const uint16_t* in, int32_t from, int32_t to, const sMapRow& row)
{
    for (int32_t c = from; c < to; ++c) {
        const int32_t s = in[c];
        if (s == 0xFFFF) {
            out[c] = 0xFFFF;
            continue;
        }
        int64_t t = row.fBlack[c & 1] + BlockTableTerm(row, c);
        if (row.fCurrent) {
            // The dark-current map stores signed square roots, so the code is multiplied by its
            // own magnitude. With d = -5 and a scale of 32768 (one half), -25 x 32768 >> 16 gives
            // -13, since the shift rounds down.
            const int64_t d = row.fCurrent[c];
            t += (d * row.fScale * (d < 0 ? -d : d)) >> 16;
        }
        if (row.fOffsets)
            t += (row.fOffsets[c] * row.fGain16) >> 16;
        // The difference may be negative here; Finish then skips the gain and adds only the
        // offset.
        out[c] = Finish(s - t, row.fGains ? row.fGains + c : nullptr, row.fBlackOffset);
    }
}

#if defined(__SSE2__)
// The vector forms work in 16-bit lanes. They are exact while the whole black term of a sample
// lies in 0 ... 32767 and the black offset is small and not negative: s - t then never leaves
// 16 bits, and every term computed modulo 2^16 comes out whole. Each checks that for its row (or
// block) and leaves the rest to the plain loops, which stay the reference arithmetic.

// (g v) >> 15 of unsigned 16-bit lanes, 65535 where it passes 16 bits.
inline __m128i ScaleByGain(__m128i v, __m128i g)
{
    const __m128i low = _mm_mullo_epi16(v, g), high = _mm_mulhi_epu16(v, g);
    // Joins the two product halves into a shift by 15. When the top bit of `high` is set the
    // result does not fit 16 bits, and the last line turns the lane into 65535: 40000 x 65535 has
    // a high half of 39999, which is above 32767.
    const __m128i scaled = _mm_or_si128(_mm_slli_epi16(high, 1), _mm_srli_epi16(low, 15));
    return _mm_or_si128(scaled, _mm_srai_epi16(high, 15));
}

// floor(k f / 2^16) for signed 16-bit k and a 32-bit factor split into its signed high half and
// unsigned low half, modulo 2^16. The unsigned high product of a negative k is `low` too large.
inline __m128i ScaleByFactor(__m128i k, __m128i factorHigh, __m128i factorLow)
{
    // For k = -3 and a factor of 1.5 the halves are 1 and 0x8000. The unsigned high product is
    // 32766, less 32768 is -2, and adding -3 x 1 gives -5, the floor of -4.5.
    const __m128i lowPart = _mm_sub_epi16(_mm_mulhi_epu16(k, factorLow), _mm_and_si128(_mm_srai_epi16(k, 15), factorLow));
    return _mm_add_epi16(_mm_mullo_epi16(k, factorHigh), lowPart);
}

inline __m128i SignedBytes(const int8_t* p)
{
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    // Each byte was doubled into a 16-bit lane, so an arithmetic shift by 8 leaves it
    // sign-extended: 0xFD becomes 0xFDFD and then 0xFFFD, which is -3.
    return _mm_srai_epi16(_mm_unpacklo_epi8(bytes, bytes), 8);
}

// The smallest and the largest of `count` signed bytes; 0 and 0 for none.
std::pair<int32_t, int32_t> ByteRange(const int8_t* p, int32_t count)
{
    if (!p || count <= 0)
        return {0, 0};
    // SSE2 compares bytes for minimum and maximum only as unsigned. Flipping the top bit maps -128
    // ... 127 to 0 ... 255 in the same order: -5 becomes 123, and 123 - 128 is -5 again.
    const __m128i flip = _mm_set1_epi8(int8_t(0x80));
    __m128i low = _mm_set1_epi8(-1), high = _mm_setzero_si128();
    int32_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m128i v = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), flip);
        low = _mm_min_epu8(low, v);
        high = _mm_max_epu8(high, v);
    }
    uint8_t lows[16], highs[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lows), low);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(highs), high);
    int32_t lowest = 127, highest = -128;
    for (int32_t k = 0; k < 16 && i > 0; ++k) {
        lowest = std::min(lowest, int32_t(lows[k]) - 128);
        highest = std::max(highest, int32_t(highs[k]) - 128);
    }
    for (; i < count; ++i) {
        lowest = std::min<int32_t>(lowest, p[i]);
        highest = std::max<int32_t>(highest, p[i]);
    }
    return {lowest, highest};
}

// Map mode over `blocks` blocks of eight from column `first`; `base` holds each block's black and
// block-table terms of its even and its odd columns.
template <bool kSmallScale, bool kWholeGain>
void MapBlocksSSE2(uint16_t* out, const uint16_t* in, int32_t first, int32_t blocks, const uint16_t* base,
                   const sMapRow& row)
{
    const __m128i ones = _mm_set1_epi16(-1), zero = _mm_setzero_si128();
    const __m128i scaleHigh = _mm_set1_epi16(int16_t(row.fScale >> 16));
    const __m128i scaleLow = _mm_set1_epi16(int16_t(uint16_t(row.fScale & 0xFFFF)));
    const __m128i gainHigh = _mm_set1_epi16(int16_t(row.fGain16 >> 16));
    const __m128i gainLow = _mm_set1_epi16(int16_t(uint16_t(row.fGain16 & 0xFFFF)));
    const __m128i offset = _mm_set1_epi16(int16_t(uint16_t(row.fBlackOffset)));
    for (int32_t k = 0; k < blocks; ++k) {
        const int32_t c = first + 8 * k;
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + c));
        const __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row.fGains + c));
        const __m128i d = SignedBytes(row.fCurrent + c);
        // The largest magnitude is 128 x 128 = 16384, so the product fits a signed 16-bit lane.
        const __m128i dd = _mm_mullo_epi16(d, _mm_max_epi16(d, _mm_sub_epi16(zero, d)));      // d |d|
        // A scale of 0 ... 32767 is a signed 16-bit factor: its term is the signed high product.
        __m128i t = kSmallScale ? _mm_mulhi_epi16(dd, scaleLow) : ScaleByFactor(dd, scaleHigh, scaleLow);
        const __m128i o = SignedBytes(row.fOffsets + c);
        t = _mm_add_epi16(t, kWholeGain ? _mm_mullo_epi16(o, gainHigh) : ScaleByFactor(o, gainHigh, gainLow));
        // One even and one odd term, repeated four times, cover the eight columns of a block. The
        // copy through memcpy needs no alignment of `base`.
        uint32_t pair;
        std::memcpy(&pair, base + 2 * k, sizeof pair);
        t = _mm_add_epi16(t, _mm_set1_epi32(int32_t(pair)));
        // At or above the black term: (g (s - t)) >> 15 + offset. Below it: s - t + offset, not
        // below 0, which is at most the offset (s + offset stays in 16 bits there), while above it
        // s - t + offset is at least the offset; `above` is the offset where s <= t. So taking
        // offset - below (0 above the term) from `above` gives either.
        const __m128i v = _mm_subs_epu16(s, t);
        const __m128i above = _mm_adds_epu16(ScaleByGain(v, g), offset);
        const __m128i below = _mm_subs_epu16(_mm_adds_epu16(s, offset), t);
        // With s = 90, t = 100 and offset 20, `above` is 20 and `below` is 10, so the result is 20
        // - (20 - 10) = 10. With s = 60, `below` is 0 and so is the result.
        __m128i r = _mm_sub_epi16(above, _mm_subs_epu16(offset, below));
        // The comparison yields -1 in lanes that hold 65535, so adding it lowers just those by
        // one.
        r = _mm_add_epi16(r, _mm_cmpeq_epi16(r, ones));          // at most 65534
        r = _mm_or_si128(r, _mm_cmpeq_epi16(s, ones));           // the 0xFFFF marker stays
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + c), r);
    }
}

// Map mode from the first multiple of eight at or after `from`; the first column not done.
int32_t MapRangeSSE2(uint16_t* out, const uint16_t* in, int32_t from, int32_t to, const sMapRow& row)
{
    // Returning `from` means nothing was done, and the caller's plain loop then handles the whole
    // row. MapBlocksSSE2 reads all three maps without checking them.
    if (!row.fCurrent || !row.fOffsets || !row.fGains || row.fBlackOffset < 0 || row.fBlackOffset > 32768)
        return from;
    // The eight columns of a block share their block-table entries.
    const int32_t first = (from + 7) & ~7;
    const int32_t blocks = to > first ? (to - first) / 8 : 0;
    if (blocks == 0 || blocks > kMaxRowBlocks)
        return from;
    // Every term grows or falls with its map value, so the range of the black term over the row
    // follows from the range of each map's values on the row (d |d| grows with d).
    const auto range = [](int64_t lowest, int64_t highest, int64_t factor) {
        // A negative factor would swap the two ends, so they are sorted again.
        const int64_t a = (lowest * factor) >> 16, b = (highest * factor) >> 16;
        return std::pair{std::min(a, b), std::max(a, b)};
    };
    const int32_t tableStart = 2 * (first / 8 + 1);
    // The number of table entries these blocks reach, two per block; 0 when the first block
    // already lies beyond the table.
    const int32_t inTable = std::clamp(kCmosBlockTableWidth - tableStart, 0, 2 * blocks);
    const auto [tableMin, tableMax] = ByteRange(row.fTable ? row.fTable + tableStart : nullptr, inTable);
    const auto [tableLow, tableHigh] = range(tableMin, tableMax, row.fGain14);
    const auto [dMin, dMax] = ByteRange(row.fCurrent + first, 8 * blocks);
    const auto [currentLow, currentHigh] = range(dMin * std::abs(dMin), dMax * std::abs(dMax), row.fScale);
    const auto [oMin, oMax] = ByteRange(row.fOffsets + first, 8 * blocks);
    const auto [offsetLow, offsetHigh] = range(oMin, oMax, row.fGain16);
    const int64_t blackLow = std::min(row.fBlack[0], row.fBlack[1]), blackHigh = std::max(row.fBlack[0], row.fBlack[1]);
    // Blocks beyond the table have a table term of 0, so 0 is always included in the range of that
    // term.
    if (blackLow + std::min<int64_t>(tableLow, 0) + currentLow + offsetLow < 0 ||
        blackHigh + std::max<int64_t>(tableHigh, 0) + currentHigh + offsetHigh > 32767)
        return from;

    // Per block the black and block-table terms of its even and its odd columns (modulo 2^16):
    // block k reads table columns 2 (first / 8 + k + 1) and the one after.
    uint16_t base[2 * kMaxRowBlocks];
    // `j` counts table entries, so it is even at a block's even column and odd at its odd one,
    // matching the order of blackPair.
    int32_t j = 0;
    if (row.fTable) {
        const __m128i blackPair = _mm_set1_epi32(int32_t(uint32_t(uint16_t(row.fBlack[0])) |
                                                         uint32_t(uint16_t(row.fBlack[1])) << 16));
        const __m128i high14 = _mm_set1_epi16(int16_t(row.fGain14 >> 16));
        const __m128i low14 = _mm_set1_epi16(int16_t(uint16_t(row.fGain14 & 0xFFFF)));
        for (; j + 8 <= inTable; j += 8)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(base + j),
                             _mm_add_epi16(ScaleByFactor(SignedBytes(row.fTable + tableStart + j), high14, low14),
                                           blackPair));
    }
    // Finishes the entries that do not fill a vector and those beyond the table, for which
    // BlockTableTerm gives 0.
    for (; j < 2 * blocks; ++j)
        base[j] = uint16_t(row.fBlack[j & 1] + BlockTableTerm(row, first + 8 * (j / 2) + (j & 1)));

    // The columns before the first full block; with a start at column 2 these are columns 2 to 7.
    MapRange(out, in, from, first, row);
    // Most rows have a dark-current scale below 1/2 and a whole gain: their terms take one
    // multiplication each.
    const bool smallScale = row.fScale >= 0 && row.fScale < 32768, wholeGain = (row.fGain16 & 0xFFFF) == 0;
    if (smallScale && wholeGain)
        MapBlocksSSE2<true, true>(out, in, first, blocks, base, row);
    else if (smallScale)
        MapBlocksSSE2<true, false>(out, in, first, blocks, base, row);
    else if (wholeGain)
        MapBlocksSSE2<false, true>(out, in, first, blocks, base, row);
    else
        MapBlocksSSE2<false, false>(out, in, first, blocks, base, row);
    return first + 8 * blocks;
}

// Profile mode in blocks of eight from `from`; the first column not done.
int32_t ProfileRangeSSE2(uint16_t* out, const uint16_t* in, int32_t from, int32_t to, const sProfileRow& row)
{
    if (!row.fGains || row.fBlackOffset < 0 || row.fBlackOffset > 65534 || to - from < 8)
        return from;
    // Black plus the vertical profile must fit 16 bits; the blend lies between its two ends.
    for (int32_t p = 0; p < 2; ++p)
        if (std::abs(int64_t(row.fBlack[p])) + std::max(std::abs(row.fLeft[p]), std::abs(row.fRight[p])) > 32767)
            return from;
    const int32_t blocks = std::min((to - from) / 8, kMaxRowBlocks);

    // Black plus the blended profile of the columns strictly between the blend columns, stepped
    // exactly: n = span left + g (right - left) as q span + rem with 0 <= rem < span, and the
    // quotient truncated toward zero.
    const int64_t span = int64_t(row.fBlendEnd) - row.fBlendStart;
    // Clamped to the range of this call, so the blend buffer holds only columns that are needed,
    // with its first entry at blendFrom.
    const int32_t blendFrom = int32_t(std::clamp<int64_t>(int64_t(row.fBlendStart) + 1, from, to));
    const int32_t blendTo = int32_t(std::clamp<int64_t>(row.fBlendEnd, blendFrom, to));
    int16_t blend[kMaxRowBlocks * 8];
    // Division in C++ truncates, so a negative remainder needs one less: -7 / 2 is -3 with
    // remainder -1, and becomes -4.
    const auto floorDiv = [](int64_t n, int64_t d) { return n / d - (n % d < 0 ? 1 : 0); };
    if (blendTo - blendFrom > kMaxRowBlocks * 8)
        return from;
    if (span > 0)
        for (int32_t p = 0; p < 2; ++p) {
            // The first column of parity p at or after blendFrom. Each parity has its own end
            // values and is stepped two columns at a time.
            const int32_t c0 = blendFrom + ((blendFrom & 1) != p ? 1 : 0);
            const int64_t left = row.fLeft[p], step = 2 * (int64_t(row.fRight[p]) - left);
            const int64_t n = span * left + (c0 - int64_t(row.fBlendStart)) * (row.fRight[p] - left);
            int64_t q = floorDiv(n, span), rem = n - q * span;
            const int64_t stepQ = floorDiv(step, span), stepRem = step - stepQ * span;
            for (int32_t c = c0; c < blendTo; c += 2) {
                // q is a floor, but ProfileSide truncates toward zero, so a negative q with a
                // remainder goes up by one: n = -7 over a span of 2 has q = -4 and rem = 1, and
                // gives -3.
                blend[c - blendFrom] = int16_t(row.fBlack[p] + q + (q < 0 && rem != 0 ? 1 : 0));
                q += stepQ;
                rem += stepRem;
                // Both remainders are below the span, so their sum carries at most once.
                if (rem >= span) {
                    rem -= span;
                    ++q;
                }
            }
        }
    const auto pair = [&row](const int32_t* side) {
        return _mm_set1_epi32(int32_t(uint32_t(uint16_t(row.fBlack[0] + side[0])) |
                                      uint32_t(uint16_t(row.fBlack[1] + side[1])) << 16));
    };
    // Pairs start at an even column.
    const bool odd = from & 1;
    __m128i leftPair = pair(row.fLeft), rightPair = pair(row.fRight);
    // From an odd start, lane 0 holds an odd column, so the two halves of each pair are swapped.
    if (odd) {
        leftPair = _mm_or_si128(_mm_slli_epi32(leftPair, 16), _mm_srli_epi32(leftPair, 16));
        rightPair = _mm_or_si128(_mm_slli_epi32(rightPair, 16), _mm_srli_epi32(rightPair, 16));
    }
    const __m128i ones = _mm_set1_epi16(-1), one = _mm_set1_epi16(1), zero = _mm_setzero_si128();
    const __m128i sign = _mm_set1_epi16(int16_t(0x8000));
    // SSE2 compares 16-bit lanes as signed only. Flipping the top bit of the sample and of 0xFFFD,
    // which becomes 0x7FFD, keeps the unsigned order.
    const __m128i marked = _mm_set1_epi16(0x7FFD);
    const __m128i offset = _mm_set1_epi16(int16_t(uint16_t(row.fBlackOffset)));
    for (int32_t k = 0; k < blocks; ++k) {
        const int32_t c = from + 8 * k;
        __m128i side;
        // A block uses a vector only when all its columns fall under one rule; blocks across a
        // blend edge go to the plain loop. The right side also asks for c > fBlendStart because
        // ProfileSide tests the left side first, which matters when the two blend columns are set
        // in reverse order.
        if (int64_t(c) + 7 <= row.fBlendStart)
            side = leftPair;
        else if (c > row.fBlendStart && c >= row.fBlendEnd)
            side = rightPair;
        else if (c >= blendFrom && c + 8 <= blendTo)
            side = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blend + (c - blendFrom)));
        else {
            ProfileRange(out, in, c, c + 8, row);
            continue;
        }
        const __m128i profile = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row.fRowProfile + c));
        // The saturating addition sticks at 32767 instead of turning negative, and the test below
        // sends a block with such a lane to the plain loop.
        const __m128i t = _mm_adds_epi16(profile, side);
        // Only a black term of 0 ... 32766 (t + 1 above 0 in every lane) keeps 16 bits.
        if (_mm_movemask_epi8(_mm_cmpgt_epi16(_mm_add_epi16(t, one), zero)) != 0xFFFF) {
            ProfileRange(out, in, c, c + 8, row);
            continue;
        }
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + c));
        const __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row.fGains + c));
        // The saturating subtraction stops at 0 for samples below black, as ProfileRange does
        // before its gain.
        __m128i r = _mm_adds_epu16(ScaleByGain(_mm_subs_epu16(s, t), g), offset);
        r = _mm_add_epi16(r, _mm_cmpeq_epi16(r, ones));                             // at most 65534
        r = _mm_or_si128(r, _mm_cmpgt_epi16(_mm_xor_si128(s, sign), marked));       // 0xFFFE, 0xFFFF mark
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + c), r);
    }
    return from + 8 * blocks;
}
#endif

}  // namespace

// Corrects row r from `in` to `out`, which may be the same buffer. The result is sample minus
// black term, times gain, plus blackOffset, and marked samples stay marked. Without full width
// only rows from 96 and columns 48 to 8327 are corrected.
void CMosDarkRow(uint16_t* out, const uint16_t* in, int32_t count, int32_t blackOffset, const sCmosDark& record,
                 int32_t r)
{
    const int32_t firstRow = record.fFullWidth ? 0 : 96;
    const int32_t start = record.fFullWidth ? 2 : 48;
    const int32_t end = std::min({record.fFullWidth ? 8374 : 8328, count, record.fWidth});
    // The whole row is copied first, so columns outside the corrected range and rows that return
    // early below hold the input. memmove allows the two buffers to overlap.
    if (out != in)
        std::memmove(out, in, size_t(std::max(count, 0)) * sizeof(uint16_t));
    // Rows the maps do not cover are passed through, as are rows of a frame CMosDark refused.
    if (r < firstRow || r >= record.fRows || !record.fFrameChecked || end <= start)
        return;
    const int32_t parity = r & 1;
    const size_t rowBase = size_t(r) * size_t(record.fWidth);
    // Indexed by column: the gains of this row.
    const uint16_t* gains = GainPlane(record) ? GainPlane(record) + rowBase : nullptr;
    // Skips to the two channels of this row, after which the column parity alone selects the
    // entry.
    const int32_t* black = record.fChannelBlack + 2 * parity;
    int32_t c = start;
    if (record.fProfileMode) {
        const sProfileRow row = {record.fRowProfile[parity].data(),
                                 black,
                                 {record.fLeftProfile[0][size_t(r)], record.fLeftProfile[1][size_t(r)]},
                                 {record.fRightProfile[0][size_t(r)], record.fRightProfile[1][size_t(r)]},
                                 record.fBlendStart,
                                 record.fBlendEnd,
                                 gains,
                                 blackOffset};
#if defined(__SSE2__)
        // The vector form returns the first column it did not do, and the plain loop goes on from
        // there. Without it, `c` is still the start and the loop does the whole row.
        if (IsSimdEnabled())
            c = ProfileRangeSSE2(out, in, start, end, row);
#endif
        ProfileRange(out, in, c, end, row);
        return;
    }
    // With the maps off, only the channel blacks, the gain and the offset are applied.
    const bool maps = !record.fMapsOff;
    // The block table holds 8 x 8 sample blocks; rows below the table get no term.
    const int32_t tableRow = parity + 2 * (r / 8);
    sMapRow row;
    row.fBlack = black;
    const int8_t* table = BlockTablePlane(record);
    const int8_t* currents = CurrentPlane(record);
    const int8_t* offsets = OffsetPlane(record);
    // Each group of eight rows has an even and an odd table row: rows 100 and 101 read table rows
    // 24 and 25.
    row.fTable = maps && table && tableRow < kCmosBlockTableRows ? table + size_t(tableRow) * kCmosBlockTableWidth
                                                                  : nullptr;
    row.fCurrent = maps && currents ? currents + rowBase : nullptr;
    row.fOffsets = maps && offsets ? offsets + rowBase : nullptr;
    row.fGains = gains;
    row.fGain14 = record.fGain14;
    row.fGain16 = record.fGain16;
    row.fScale = record.fDarkCurrentScale;
    row.fBlackOffset = blackOffset;
#if defined(__SSE2__)
    if (IsSimdEnabled())
        c = MapRangeSSE2(out, in, start, end, row);
#endif
    MapRange(out, in, c, end, row);
}

// Replaces the listed pixels of row r in place. `row` must point into the whole frame, because the
// two rows above and below are read as well. Calls with rising r move the cursor forward from
// where it was; a smaller r restarts the walk at the first record. The cursor lives in the record,
// so threads must not share one here.
void CorrectBlemishRow(uint16_t* row, int32_t frameWidth, sCmosDark& record, int32_t r)
{
    const auto& list = record.fBlemishList;
    if (list.empty() || r < 0 || r >= record.fRows)
        return;
    if (record.fBlemishCursor < 0 || r < record.fBlemishRow) {
        record.fBlemishCursor = 0;
        record.fBlemishRow = 0;
    }
    // The loader kept exactly N records, so the cursor stays inside the list for every row below N.
    while (record.fBlemishRow < r) {
        // Steps over one record: its two leading words and two words per entry.
        record.fBlemishCursor += 2 + 2 * int64_t(list[size_t(record.fBlemishCursor) + 1]);
        ++record.fBlemishRow;
    }
    const size_t at = size_t(record.fBlemishCursor);
    const int32_t entries = list[at + 1];
    // The 5 x 5 neighbourhood must lie inside the frame and the maps.
    if (r < 2 || r + 2 >= record.fRows)
        return;
    const int32_t width = std::min(frameWidth, record.fWidth);
    // The eight neighbours at distance two, which belong to the same channel. The index is the bit
    // in an entry's flags that selects the neighbour.
    static constexpr int32_t kOffsets[8][2] = {{-2, -2}, {-2, 0}, {-2, 2}, {0, -2}, {0, 2}, {2, -2}, {2, 0}, {2, 2}};
    // Opposite neighbours, whose bit numbers add up to 7.
    static constexpr int32_t kPairs[4][2] = {{0, 7}, {1, 6}, {2, 5}, {3, 4}};
    const bool fallBack = KeyInt("FallBackBlemish", 0) == 1;
    for (int32_t e = 0; e < entries; ++e) {
        const int32_t x = list[at + 2 + 2 * size_t(e)];
        uint32_t flags = list[at + 3 + 2 * size_t(e)];
        // Entries whose neighbourhood would cross the left or right edge are left uncorrected.
        if (x < 2 || x >= width - 2)
            continue;
        uint16_t* sample = row + x;
        const auto neighbour = [sample, frameWidth](int32_t bit) {
            return int32_t(sample[int64_t(kOffsets[bit][0]) * frameWidth + kOffsets[bit][1]]);
        };
        if (fallBack) {
            for (int32_t direction = 0; direction < 2; ++direction)
                for (const auto& pair : kPairs) {
                    const int32_t one = pair[direction], other = pair[1 - direction];
                    // A neighbour far brighter than its opposite is dropped: at 200 the limit is 5
                    // x 200 + 1250 = 2250, so an opposite one of 3000 loses its bit. The kernel
                    // flag goes too, so the average of the remaining neighbours is used instead.
                    if ((flags >> one & 1) && (flags >> other & 1) && 5 * neighbour(one) + 1250 < neighbour(other))
                        flags &= ~((1u << other) | kBlemishKernelFlag);
                }
        }
        if (flags & kBlemishKernelFlag) {
            *sample = BlemishKernel(sample, frameWidth);
            continue;
        }
        // The average of the selected neighbours. With none selected, the sample two columns to
        // the left is copied. Earlier entries of this row are already repaired and count with
        // their new values.
        int32_t sum = 0, selected = 0;
        for (int32_t bit = 0; bit < 8; ++bit)
            if (flags >> bit & 1) {
                sum += neighbour(bit);
                ++selected;
            }
        *sample = uint16_t(selected ? sum / selected : sample[-2]);
    }
}

// Replaces each value by the mean of `width` values spaced `step` apart around it, times `factor`.
// Width 11 and step 2 cover i - 10 to i + 10. Near the ends only the values that exist are
// averaged, not zeros.
void BoxAverage(int16_t* values, int32_t count, int32_t step, int32_t width, double factor)
{
    if (!values || count <= 0 || width <= 0)
        return;
    // Reads from a copy, since the results overwrite values that later positions still need.
    const std::vector<int16_t> input(values, values + count);
    for (int32_t i = 0; i < count; ++i) {
        int64_t sum = 0;
        int32_t used = 0;
        for (int32_t j = 0; j < width; ++j) {
            const int64_t index = int64_t(i) - int64_t(step) * (width / 2) + int64_t(step) * j;
            if (index >= 0 && index < count) {
                sum += input[size_t(index)];
                ++used;
            }
        }
        const double mean = used ? double(sum) / used * factor : 0.0;
        values[i] = int16_t(std::clamp<double>(std::round(mean), -kProfileLimit - 1, kProfileLimit));
    }
}

// Returns the first value at which the running count reaches half the total. `counts` must have
// 65536 entries. For one sample each at 10, 20, 30 and 40, half is 2 and the result is 20. An
// empty histogram gives 0.
int32_t MedianOfHistogram(const uint32_t* counts)
{
    uint64_t total = 0;
    for (int32_t i = 0; i < 65536; ++i)
        total += counts[i];
    uint64_t half = total >> 1;
    for (int32_t i = 0; i < 65536; ++i) {
        if (counts[i] >= half)
            return i;
        half -= counts[i];
    }
    return 65535;
}

uint16_t MedianOfFive(const uint16_t* value)
{
    // Steps of four stay in the same channel of four-channel data, so the caller must leave two
    // pixels free on each side.
    uint16_t v[5] = {value[-8], value[-4], value[0], value[4], value[8]};
    std::nth_element(v, v + 2, v + 5);
    return v[2];
}

// Computes how much higher `q` lies than `p`, column by column. Bit 0 of the channel picks the
// left or right half of the output and bit 1 picks which of the two profile rows it fills. On null
// input or a short stride the profile stays all zeros.
void CalcHorizontalProfile(sHorizontalProfile& profile, const uint16_t* p, const uint16_t* q, int32_t stride)
{
    constexpr int32_t kColumns = sHorizontalProfile::kWidth, kHalf = kColumns / 2;
    profile.fWidth = kColumns;
    profile.fHeight = sHorizontalProfile::kHeight;
    profile.fRows[0].assign(kColumns, 0.0);
    profile.fRows[1].assign(kColumns, 0.0);
    // Each half reads data columns 0 ... kHalf - 1 of its rows 0 ... 186.
    if (!p || !q || stride < kHalf)
        return;
    std::vector<double> meanP(kColumns), meanQ(kColumns);
    for (int32_t channel = 0; channel < 4; ++channel) {
        const bool right = channel & 1;
        const int32_t first = right ? kHalf : 0;
        // Two columns are left out at each end because MedianOfFive reads two pixels to either
        // side.
        for (int32_t j = first + 2; j < first + kHalf - 2; ++j) {
            // The right half is stored mirrored: its last output column reads data column 0, and
            // the column next to the middle reads kHalf - 1.
            const int32_t dataColumn = right ? kColumns - 1 - j : j;
            double sumP = 0, sumQ = 0;
            for (int32_t row = 1; row <= 185; ++row) {
                const int64_t index = (int64_t(row) * stride + dataColumn) * 4 + channel;
                sumP += MedianOfFive(p + index);
                sumQ += MedianOfFive(q + index);
            }
            meanP[size_t(j)] = sumP / 185.0;
            meanQ[size_t(j)] = sumQ / 185.0;
        }
        for (auto* means : {&meanP, &meanQ}) {
            auto& m = *means;
            // The two columns at each end that were not measured take the value of the nearest
            // measured one.
            m[size_t(first)] = m[size_t(first) + 1] = m[size_t(first) + 2];
            m[size_t(first + kHalf - 1)] = m[size_t(first + kHalf - 2)] = m[size_t(first + kHalf - 3)];
        }
        auto& out = profile.fRows[channel / 2];
        for (int32_t k = first; k < first + kHalf; ++k) {
            // The window is always 100 columns wide and stays inside its half, so near an edge it
            // is shifted rather than shortened, and the divisor can stay fixed.
            const int32_t from = std::clamp(k - 50, first, first + kHalf - 100);
            double sum = 0;
            for (int32_t j = from; j < from + 100; ++j)
                sum += meanQ[size_t(j)] - meanP[size_t(j)];
            out[size_t(k)] = sum / 100.0;
        }
        // The innermost measured column of each half, printed so that the two sides of the middle
        // can be compared.
        const int32_t middle = right ? kHalf + 2 : kHalf - 3;
        std::fprintf(stderr, "CalcHorizontalProfile %d %.2f %.2f", channel, meanP[size_t(middle)],
                     meanQ[size_t(middle)]);
        std::fprintf(stderr, " %.2f\n", out[size_t(middle)]);
    }
}

void ApplyHorizontalProfile(int16_t* out, const int16_t* in, int32_t rowIndex, const sHorizontalProfile& profile)
{
    const int32_t width = profile.fWidth;
    if (width <= 0 || profile.fRows[0].size() < size_t(width) || profile.fRows[1].size() < size_t(width))
        return;
    const auto& values = profile.fRows[rowIndex < profile.fHeight / 2 ? 0 : 1];
    double accumulator = 0;
    for (int32_t c = 0; c < width; ++c) {
        // The start value runs from -0.5 to 0.5 over nine rows, so fractions round differently
        // from row to row instead of forming vertical steps. The second half starts afresh because
        // its profile comes from other channels.
        if (c == 0 || c == width / 2)
            accumulator = (rowIndex % 9) * 0.125 - 0.5;
        const auto bits = uint16_t(in[c]);
        // Values from 0x8000 to 0xBFFF, read as signed -32768 to -16385, pass unchanged and do not
        // advance the accumulator.
        if ((bits & 0xC000) == 0x8000) {
            out[c] = in[c];
            continue;
        }
        accumulator += values[size_t(c)];
        const double taken = std::round(accumulator);
        // The rounding error is carried to the next column. With 0.3 per column from 0, the
        // columns take 0, then 1 at 0.6, then 0 at -0.1, so the mean stays right.
        accumulator -= taken;
        // The lower bound of -16000 keeps corrected values out of the range that is passed through
        // above.
        out[c] = int16_t(std::clamp<double>(double(in[c]) - taken, -16000.0, 32767.0));
    }
}

// Sorts from both ends toward the middle and returns element count / 2, the upper of the two
// middle values for an even count. The caller's array is reordered.
uint16_t BlockMedian(uint16_t* values, int32_t count)
{
    if (!values || count <= 0)
        return 0;
    int32_t low = 0, high = count - 1;
    for (int32_t round = 0; round < count / 2 && low < high; ++round, ++low, --high) {
        auto* smallest = std::min_element(values + low, values + high + 1);
        std::swap(values[low], *smallest);
        // Searched from low + 1, because the position at `low` already holds its final value.
        auto* largest = std::max_element(values + low + 1, values + high + 1);
        std::swap(values[high], *largest);
    }
    return values[count / 2];
}

// Shrinks an image by the factor n while keeping its 2 x 2 channel pattern. Each output sample is
// the median of up to n x n samples of its own channel. Unusable sizes give an empty image, which
// WriteBlockMedianImage treats as a failure.
std::vector<uint16_t> BuildBlockMedianImage(int32_t w, int32_t h, int32_t n, const uint16_t* input,
                                            int32_t inputWidth, int32_t inputHeight)
{
    std::vector<uint16_t> image;
    if (w <= 0 || h <= 0 || n <= 0 || !input || inputWidth <= 0 || inputHeight <= 0)
        return image;
    image.assign(size_t(w) * size_t(h), 0);
    std::vector<uint16_t> block;
    for (int32_t r = 0; r < h; ++r)
        for (int32_t c = 0; c < w; ++c) {
            block.clear();
            // For n = 4, output row 3 starts at 8 x 1 + 1 = 9 and reads rows 9, 11, 13 and 15.
            // Blocks cut by the input's edge use fewer samples, and a block wholly outside gives
            // 0.
            const int64_t top = int64_t(2) * n * (r / 2) + (r % 2);
            const int64_t left = int64_t(2) * n * (c / 2) + (c % 2);
            for (int64_t y = top; y < std::min<int64_t>(top + 2 * n, inputHeight); y += 2)
                for (int64_t x = left; x < std::min<int64_t>(left + 2 * n, inputWidth); x += 2)
                    block.push_back(input[y * inputWidth + x]);
            image[size_t(r) * size_t(w) + size_t(c)] =
                block.empty() ? 0 : BlockMedian(block.data(), int32_t(block.size()));
        }
    return image;
}

bool WriteBlockMedianImage(const std::string& path, int32_t w, int32_t h, int32_t n, const uint16_t* input,
                           int32_t inputWidth, int32_t inputHeight)
{
    const std::vector<uint16_t> image = BuildBlockMedianImage(w, h, n, input, inputWidth, inputHeight);
    if (image.empty())
        return false;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    const bool written = std::fwrite(image.data(), sizeof(uint16_t), image.size(), file) == image.size();
    // fclose comes first so that the file is closed even after a short write. Its result counts
    // too, because buffered data may only fail at that point.
    return std::fclose(file) == 0 && written;
}

// Averages the second half of a series of frames minus the first half into a map of signed bytes.
// Each frame is reduced to w x h block medians first, so the map shows how the dark level changed
// across the sensor.
void BuildDarkDifferenceMap(int8_t* map, int32_t w, int32_t h, int32_t n, const std::string& pattern,
                            int32_t firstNumber, int32_t frameCount, int32_t inputHeight, int32_t inputWidth)
{
    if (!map || w <= 0 || h <= 0)
        return;
    const size_t cells = size_t(w) * size_t(h);
    // Zeroed before any file is opened, so a missing or short frame leaves an all-zero map rather
    // than a partial one.
    std::fill(map, map + cells, int8_t(0));
    if (frameCount < 2 || inputWidth <= 0 || inputHeight <= 0)
        return;
    std::vector<int64_t> sums(cells, 0);
    std::vector<uint16_t> samples(size_t(inputWidth) * size_t(inputHeight));
    for (int32_t f = 0; f < frameCount; ++f) {
        char name[1024];
        // The pattern is used as a printf format and receives one integer, the frame number.
        std::snprintf(name, sizeof name, pattern.c_str(), firstNumber + f);
        std::FILE* file = std::fopen(name, "rb");
        if (!file)
            return;
        const bool read = std::fseek(file, kHeaderBytes, SEEK_SET) == 0 &&
                          std::fread(samples.data(), sizeof(uint16_t), samples.size(), file) == samples.size();
        std::fclose(file);
        if (!read)
            return;
        const std::vector<uint16_t> image = BuildBlockMedianImage(w, h, n, samples.data(), inputWidth, inputHeight);
        // With four frames, the first two are subtracted and the last two added.
        const int64_t sign = f < frameCount / 2 ? -1 : 1;
        for (size_t i = 0; i < cells; ++i)
            sums[i] += sign * image[i];
    }
    const auto store = [](double value) {
        const double rounded = std::round(value);
        // Limits the value to the range of a signed byte; converting a larger number directly
        // would not be defined.
        return int8_t(rounded > 126 ? 127 : rounded < -127 ? -128 : rounded);
    };
    for (int32_t r = 0; r < h; ++r)
        for (int32_t c = 0; c < w; ++c) {
            const size_t i = size_t(r) * size_t(w) + size_t(c);
            if (r == 0 || c == 0 || r == h - 1 || c == w - 1) {
                map[i] = store(double(sums[i]) / double(frameCount / 2));
            } else {
                // The centre weighs 4 and its four neighbours 1 each, 8 in all. Dividing by 4 x
                // frameCount removes both that weight and the half count: with sums of 20 and four
                // frames, 160 / 16 = 10, the same as 20 / 2 at the border.
                const int64_t total = 4 * sums[i] + sums[i - 1] + sums[i + 1] + sums[i - size_t(w)] + sums[i + size_t(w)];
                map[i] = store(double(total) / (4.0 * frameCount));
            }
        }
}

namespace {

constexpr int32_t kBlackFrames = 5;
// Samples per row in the frame files. The map may be narrower, in which case the remaining columns
// are read and ignored.
constexpr int32_t kBlackFrameRowLength = 8448;
// Lies one above the clamp used for map values, so no computed value can equal it.
constexpr int16_t kBrightMarker = 0x7FFF;

// (x) / trunc(sqrt(|x|)): the signed square root the dark-current plane stores. x = 0 has no
// divisor and maps to 0.
int32_t SignedRoot(int32_t x)
{
    if (x == 0)
        return 0;
    const auto root = int32_t(std::sqrt(double(std::abs(x))));
    // Dividing by the root keeps the sign of x: 30 and -30 have the root 5 and give 6 and -6.
    return x / root;
}

bool IsBlackMapBorder(int32_t r, int32_t c)
{
    // Rows 40 to 55 are the ones CMosDark measures as being without dark current, so the map holds
    // no correction there.
    return (r >= 40 && r <= 55) || c == 0 || c == 1 || c == 46 || c == 47 || c == 8328 || c == 8329;
}

}  // namespace

// Builds a dark-current map of signed bytes from five black frames and writes it without a header.
// Each pixel's level is stored as a signed root, then the median of the whole map is subtracted.
// The record supplies only the map size. On failure it logs the reason and returns false.
bool BuildImx161BlackMap(const std::string& outputPath, const sCmosDark& record, const std::string& framePattern)
{
    const int32_t w = record.fWidth, h = record.fRows;
    if (w <= 0 || h <= 0 || w > kBlackFrameRowLength || !gStreamFactory) {
        DebugMessage("BuildImx161BlackMap: a map of %d x %d does not fit frames of %d samples a row", w, h,
                     kBlackFrameRowLength);
        return false;
    }
    const uint64_t frameBytes = kHeaderBytes + uint64_t(h) * kBlackFrameRowLength * sizeof(uint16_t);
    struct sClose {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    std::unique_ptr<std::FILE, sClose> frames[kBlackFrames];
    for (int32_t f = 0; f < kBlackFrames; ++f) {
        char name[1024];
        // The pattern is a printf format that receives the frame number, 0 to 4.
        std::snprintf(name, sizeof name, framePattern.c_str(), f);
        frames[f].reset(std::fopen(name, "rb"));
        // Every frame must hold all its rows before anything is read or written.
        if (!frames[f] || std::fseek(frames[f].get(), 0, SEEK_END) != 0 ||
            uint64_t(std::ftell(frames[f].get())) < frameBytes ||
            std::fseek(frames[f].get(), kHeaderBytes, SEEK_SET) != 0) {
            DebugMessage("BuildImx161BlackMap: black frame %s is missing or short", name);
            return false;
        }
    }

    std::vector<int16_t> values;
    std::vector<uint32_t> histogram;
    try {
        values.resize(size_t(w) * size_t(h));
        histogram.assign(65536, 0);
    } catch (const std::bad_alloc&) {
        DebugMessage("BuildImx161BlackMap: no memory for a map of %d x %d", w, h);
        return false;
    }
    // The frames are read side by side, one row of each at a time, so five whole frames never have
    // to be in memory.
    std::vector<uint16_t> rows[kBlackFrames];
    for (auto& row : rows)
        row.resize(kBlackFrameRowLength);
    for (int32_t r = 0; r < h; ++r) {
        for (int32_t f = 0; f < kBlackFrames; ++f)
            if (std::fread(rows[f].data(), sizeof(uint16_t), kBlackFrameRowLength, frames[f].get()) !=
                size_t(kBlackFrameRowLength)) {
                DebugMessage("BuildImx161BlackMap: black frame %d ends at row %d", f, r);
                return false;
            }
        int16_t* out = values.data() + size_t(r) * size_t(w);
        for (int32_t c = 0; c < w; ++c) {
            int32_t sum = 0, brightest = 0;
            for (const auto& row : rows) {
                sum += row[size_t(c)];
                brightest = std::max<int32_t>(brightest, row[size_t(c)]);
            }
            const int32_t e = (sum + 1) / 3;
            // The upper clamp of 32766 leaves 32767 free for the bright marker.
            const int32_t value = std::clamp(SignedRoot(e - 256), -32768, 32766);
            // Counted before the marker and the border zeros are written, so neither shifts the
            // median. The shift by 32768 turns signed values into indices from 0.
            ++histogram[size_t(value + 32768)];
            // A bright pixel in the dark rows at the top is marked so that it stands out of the map.
            if (r < 96 && brightest >= 2501)
                out[c] = kBrightMarker;
            else
                out[c] = int16_t(value);
            if (IsBlackMapBorder(r, c))
                out[c] = 0;
        }
    }
    const int32_t median = MedianOfHistogram(histogram.data()) - 32768;

    std::vector<int8_t> map(values.size());
    for (int32_t r = 0; r < h; ++r)
        for (int32_t c = 0; c < w; ++c) {
            const size_t i = size_t(r) * size_t(w) + size_t(c);
            // A marked pixel ends at 127 for any median up to 32640, and CMosDark leaves that code
            // out of its line fit.
            map[i] = IsBlackMapBorder(r, c) ? int8_t(0) : int8_t(std::clamp(values[i] - median, -128, 127));
        }

    // The map replaces an older one only once it is complete.
    std::unique_ptr<CReplacingStream> stream(gStreamFactory->NewReplacingStream(CFileSpec(outputPath.c_str())));
    if (!stream) {
        DebugMessage("BuildImx161BlackMap: cannot write %s", outputPath.c_str());
        return false;
    }
    for (size_t at = 0; at < map.size();) {
        // WriteBytes takes a signed 32-bit length, so a large map goes out in pieces of at most
        // 2^30 bytes.
        const auto chunk = int32_t(std::min<size_t>(map.size() - at, size_t(1) << 30));
        if (stream->WriteBytes(map.data() + at, chunk) != 0) {
            stream->Discard();
            DebugMessage("BuildImx161BlackMap: writing %s failed", outputPath.c_str());
            return false;
        }
        at += size_t(chunk);
    }
    // Some write errors may only show at this point, so the build counts as successful only once
    // the commit is.
    if (stream->Commit() != 0) {
        DebugMessage("BuildImx161BlackMap: writing %s failed", outputPath.c_str());
        return false;
    }
    return true;
}
