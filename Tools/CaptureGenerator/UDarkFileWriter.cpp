/*
 * Builds a sensor's dark calibration file in memory, little-endian, and writes it under its serial
 * number. MakeDarkFile first works out where the lists and planes go, sizes the buffer once, and
 * then fills it through the Put helpers, which write in place and never enlarge it. Both of its
 * modes share the header, and the requested damage is worked in along the way. DarkFileForCapture
 * supplies matching parameters for a generated capture.
 */
#include "UDarkFileWriter.h"

#include "UCaptureGenerator.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t kHeaderBytes = 512;
// Room for the kind, the count and ten entries of two words each: 2 + 10 * 2 = 22 words, or 88
// bytes.
constexpr uint32_t kTableWords = 22;
constexpr size_t kBlockTableBytes = size_t(2094) * 1576;

// Low byte first, on any machine: 0x1234 is stored as 34 12. Higher bits are dropped, and both
// bytes must already lie within the buffer.
void Put16(std::vector<uint8_t>& out, size_t at, uint32_t value)
{
    out[at] = uint8_t(value);
    out[at + 1] = uint8_t(value >> 8);
}

void Put32(std::vector<uint8_t>& out, size_t at, uint32_t value)
{
    Put16(out, at, value & 0xFFFF);
    Put16(out, at + 2, value >> 16);
}

// Row records of a list: a word not read, the count, then (column, flags) pairs.
std::vector<uint16_t> ListWords(const std::vector<sDarkBlemish>& entries, int32_t firstRow, int32_t rows)
{
    std::vector<uint16_t> words;
    // Every row gets a record, even an empty one, since a reader finds a row by stepping over
    // those before it. Row 3 with column 7 and flags 1 gives 3, 1, 7, 1; an empty row 4 gives 4,
    // 0.
    for (int32_t r = firstRow; r < rows; ++r) {
        std::vector<uint16_t> pairs;
        for (const sDarkBlemish& e : entries)
            if (e.fRow == r) {
                pairs.push_back(e.fColumn);
                pairs.push_back(e.fFlags);
            }
        words.push_back(uint16_t(r));
        words.push_back(uint16_t(pairs.size() / 2));
        words.insert(words.end(), pairs.begin(), pairs.end());
    }
    return words;
}

void PutWords(std::vector<uint8_t>& out, size_t at, const std::vector<uint16_t>& words)
{
    for (size_t i = 0; i < words.size(); ++i)
        Put16(out, at + 2 * i, words[i]);
}

// Copies at most the plane's size; a shorter list leaves the rest 0. The bits are kept, so -1 is
// stored as 0xFF.
void PutCodes(std::vector<uint8_t>& out, size_t at, const std::vector<int8_t>& codes, size_t size)
{
    if (!codes.empty())
        std::memcpy(out.data() + at, codes.data(), std::min(size, codes.size()));
}

}  // namespace

// A layout passed in should be fresh, because list offsets are appended and then read back from
// index 0. The damage kinds for too many exposures and a zero reference act in map mode only.
std::vector<uint8_t> MakeDarkFile(const sDarkFileParameters& p, sDarkFileLayout* layout)
{
    sDarkFileLayout local;
    sDarkFileLayout& l = layout ? *layout : local;
    const size_t pixels = size_t(p.fWidth) * size_t(p.fRows);
    // More than ten exposures would not fit the table.
    const uint32_t exposures = uint32_t(std::min<size_t>(p.fExposuresMs.size(), 10));
    std::vector<uint8_t> out(kHeaderBytes + 4 * kTableWords, 0);
    l.fTableOffset = kHeaderBytes;

    if (p.fMapMode) {
        // Header, exposure table, the lists of each exposure, the descriptor, the planes.
        std::vector<std::vector<uint16_t>> lists;
        for (uint32_t e = 0; e < exposures; ++e)
            lists.push_back(ListWords(e < p.fBlemishes.size() ? p.fBlemishes[e] : std::vector<sDarkBlemish>{}, 0,
                                      p.fRows));
        size_t at = 1024;
        for (const auto& words : lists) {
            l.fListOffsets.push_back(uint32_t(at));
            at += words.size() * 2;
        }
        // Rounds up to a multiple of 64: lists ending at 1,824 put the descriptor at 1,856. A
        // requested offset counts only when it is larger, so it cannot overlap the lists.
        const uint32_t a = std::max<uint32_t>(p.fDescriptorOffset, uint32_t((at + 63) / 64 * 64));
        l.fDescriptorOffset = a;
        const uint64_t gain = uint64_t(a) + 64, offset = gain + pixels, current = offset + pixels;
        const uint64_t table200 = current + pixels, table100 = table200 + kBlockTableBytes;
        l.fGainPlane = uint32_t(gain);
        // Sized before anything is put, with zeros standing for codes that were not given.
        out.assign(size_t(table100 + kBlockTableBytes), 0);
        for (size_t e = 0; e < lists.size(); ++e)
            PutWords(out, l.fListOffsets[e], lists[e]);
        if (p.fDamage == eDarkFileDamage::kBlemishPastEnd && !lists.empty()) {
            // The last row of the first list claims more entries than fit before the planes.
            std::vector<uint16_t> words = lists[0];
            size_t last = 0;
            // Steps over all records but the last. With three rows and one entry in row 0, i goes
            // to 4, then 6, where the last record starts.
            for (size_t i = 0, r = 0; r + 1 < size_t(p.fRows); ++r)
                i += 2 + 2 * size_t(words[i + 1]), last = i;
            Put16(out, l.fListOffsets[0] + 2 * last + 2, 0xFFFF);
        }
        Put32(out, 512, 1);
        Put32(out, 516, p.fDamage == eDarkFileDamage::kTooManyExposures ? 11 : exposures);
        for (uint32_t e = 0; e < exposures; ++e) {
            Put32(out, 520 + 8 * e, p.fExposuresMs[e]);
            Put32(out, 524 + 8 * e, l.fListOffsets[e]);
        }
        // A relative offset counts from the descriptor, so the gain plane is then stored as 64.
        const auto stored = [&](uint64_t absolute) { return uint32_t(p.fRelativeOffsets ? absolute - a : absolute); };
        Put32(out, a, p.fSelector);
        Put32(out, a + 4, p.fDamage == eDarkFileDamage::kZeroReference ? 0 : p.fReferenceLevel);
        Put32(out, a + 8, stored(gain));
        Put32(out, a + 12, stored(offset));
        // Both forms lead to the same place, the file's size plus the descriptor's offset: the
        // relative one gets there once the reader adds the descriptor's offset.
        Put32(out, a + 16,
              p.fDamage == eDarkFileDamage::kOffsetPastEnd ? uint32_t(out.size() + (p.fRelativeOffsets ? 0 : a))
                                                           : stored(current));
        Put32(out, a + 20, stored(table200));
        Put32(out, a + 24, stored(table100));
        PutCodes(out, size_t(gain), p.fGainCodes, pixels);
        PutCodes(out, size_t(offset), p.fOffsetCodes, pixels);
        PutCodes(out, size_t(current), p.fDarkCurrentCodes, pixels);
        PutCodes(out, size_t(table200), p.fBlockTable200, kBlockTableBytes);
        PutCodes(out, size_t(table100), p.fBlockTable100, kBlockTableBytes);
        Put32(out, 92, a);
    } else {
        // The exposure table at B doubles as the first 22 row records (each 32-bit word a record
        // without entries); the other rows follow it, then the interleaved gain data at A.
        const std::vector<uint16_t> words =
            ListWords(p.fBlemishes.empty() ? std::vector<sDarkBlemish>{} : p.fBlemishes[0], int32_t(kTableWords),
                      p.fRows);
        const size_t listEnd = kHeaderBytes + 4 * kTableWords + words.size() * 2;
        // With 100 rows and no blemishes, 78 records of 4 bytes end the list at 912, and the gain
        // data starts at 960.
        const uint32_t a = uint32_t((listEnd + 63) / 64 * 64);
        l.fDescriptorOffset = a;
        l.fGainPlane = a;
        l.fListOffsets.push_back(kHeaderBytes);
        out.assign(size_t(a) + 2 * pixels, 0);
        Put32(out, 512, p.fTableKind);
        Put32(out, 516, std::min<uint32_t>(exposures, 0xFFFF));
        for (uint32_t e = 0; e < exposures; ++e) {
            // Capped so that the word's upper half stays 0, as that half is the entry count when
            // the word is read as a row record. 70,000 would leave a 1 there and claim an entry.
            Put32(out, 520 + 8 * e, std::min<uint32_t>(p.fExposuresMs[e], 0xFFFF));
            Put32(out, 524 + 8 * e, kHeaderBytes);
        }
        PutWords(out, kHeaderBytes + 4 * kTableWords, words);
        if (p.fDamage == eDarkFileDamage::kBlemishPastEnd && !words.empty()) {
            // The last record's count runs past A.
            size_t i = 0, last = 0;
            // Keeps the start of the record before stepping over it, so last ends at the final
            // row's record.
            for (int32_t r = int32_t(kTableWords); r < p.fRows; ++r)
                last = i, i += 2 + 2 * size_t(words[i + 1]);
            Put16(out, kHeaderBytes + 4 * kTableWords + 2 * last + 2, 0xFFFF);
        }
        // The first group's unread bytes hold the selector, as a descriptor would.
        Put16(out, a, p.fSelector & 0xFFFF);
        // Each group of four bytes holds two pixels in its bytes 2 and 3: pixel 5 goes to 4 * 2 +
        // 2 + 1 = 11.
        for (size_t i = 0; i < pixels; ++i)
            out[a + 4 * (i / 2) + 2 + (i & 1)] = i < p.fGainCodes.size() ? uint8_t(p.fGainCodes[i]) : 0;
        Put32(out, 92, a);
        // Only eight bytes are left after this offset, so the gain data would run past the end.
        if (p.fDamage == eDarkFileDamage::kOffsetPastEnd)
            Put32(out, 92, uint32_t(out.size() - 8));
    }
    Put32(out, 12, p.fSerial);
    Put16(out, 44, uint32_t(p.fWidth));
    Put16(out, 46, uint32_t(p.fRows));
    Put32(out, 100, kHeaderBytes);
    Put16(out, 162, p.fGainBase);
    Put16(out, 164, p.fGainStep);
    // Written before the cut below, so a shortened file still names its whole length.
    Put32(out, 4, uint32_t(out.size()));
    if (p.fDamage == eDarkFileDamage::kCutShort)
        out.resize(out.size() / 2);
    return out;
}

sDarkFileParameters DarkFileForCapture(const sCaptureResult& capture)
{
    sDarkFileParameters p;
    // A shorter block leaves the default serial. The rest also stays at its defaults: map mode, no
    // blemishes, all codes 0.
    if (capture.fCalibrationBlock.size() >= 16)
        std::memcpy(&p.fSerial, capture.fCalibrationBlock.data() + 12, 4);
    p.fWidth = capture.fRawWidth;
    p.fRows = capture.fRawHeight;
    return p;
}

int32_t WriteDarkFile(const std::string& folder, const sDarkFileParameters& parameters)
{
    // The serial names the file and also stands in its header, so both agree.
    return WriteFileAtomically(folder + "/" + std::to_string(parameters.fSerial) + ".CCD", MakeDarkFile(parameters));
}
