// The directory writer driven by a script of edits: each input byte group is one edit (image
// format, tags of every type set and removed, strips, SubIFDs, sub-directories, chained
// directories, writing and compacting) on a disk of limited size; the file written is read again
// and every query is made on it.
#include "FuzzSupport.h"
#include "MemoryFileStream.h"
#include "TiffExercise.h"
#include "UImageFileDirectory.h"
#include "UTiffTags.h"

#include <random>

namespace {
// Reads the script; past its end every value is 0.
class CScript {
public:
    // The script is only borrowed, not copied, so the bytes must outlive this object.
    CScript(const uint8_t* data, size_t size) : fData(data), fSize(size) {}
    bool AtEnd() const { return fAt >= fSize; }
    // At the end fAt stays where it is and 0 comes back, so an edit whose operands run past the
    // input still completes, with zeros for the rest.
    uint8_t Byte() { return fAt < fSize ? fData[fAt++] : 0; }
    uint16_t Short() { return uint16_t(Byte() | Byte() << 8); }
    uint32_t Long() { return uint32_t(Short()) | uint32_t(Short()) << 16; }

private:
    const uint8_t* fData;
    size_t fSize;
    size_t fAt = 0;
};

// Tag numbers the writer treats specially, and a few of its own.
uint16_t TagNumber(CScript& script)
{
    static constexpr uint16_t kTags[] = {kImageWidth, kImageLength, kBitsPerSample, kCompression, kPhotometric,
                                         kStripOffsets, kStripByteCounts, kRowsPerStrip, kSamplesPerPixel,
                                         kTileWidth, kTileLength, kTileOffsets, kTileByteCounts, kTESubIFD,
                                         kExifIFDOffset, kTagGPS, kMakerNote, kMake, kSoftware, kImageDescription,
                                         kXResolution, 60001, 60002, 65535};
    // The table holds 24 numbers, so a choice of 0 to 47 picks one of them, each reachable by two
    // values: 1 and 25 both give kImageLength. From 48 on the choice is the low byte of a free
    // number and the next byte its high byte: 0x64 then 0x01 gives 0x0164.
    const uint8_t choice = script.Byte();
    return choice < 2 * std::size(kTags) ? kTags[choice % std::size(kTags)] : uint16_t(choice | script.Byte() << 8);
}

// Applies the edits to a tree over the stream. `current` is the directory the next edit goes to;
// it moves into each directory a step adds, so that later edits nest, and is only borrowed, while
// `roots` owns the top one.
void RunScript(CScript& script, CMemoryFileStream& stream)
{
    std::vector<std::unique_ptr<CImageFileDirectory>> roots;
    roots.push_back(std::make_unique<CImageFileDirectory>(&stream, false, false));
    CImageFileDirectory* current = roots.back().get();
    // At most 64 edits are made, however long the script is, which bounds the time one input
    // takes. The step's first byte picks the edit.
    for (int step = 0; step < 64 && !script.AtEnd(); ++step) {
        switch (script.Byte() % 12) {
        case 0:
            // The ranges reach a little beyond the sensible: both sizes run from 1 to 64, the
            // third value from -1 to 7, and the last two are 0, 16 or 32.
            current->SetImageFormat(1 + script.Byte() % 64, 1 + script.Byte() % 64, int32_t(script.Byte() % 9) - 1,
                                    int32_t(script.Byte()), script.Byte() % 4, script.Byte() % 8, 16 * (script.Byte() % 3),
                                    16 * (script.Byte() % 3));
            break;
        case 1: {
            char text[40] = {};
            // The length counts the closing zero, so 5 gives four characters, and both 0 and 1
            // give the empty string. At most 38 of the 40 characters are filled, and setting the
            // lowest bit keeps a zero from ending the text early.
            const size_t length = script.Byte() % sizeof text;
            for (size_t i = 0; i + 1 < length; ++i)
                text[i] = char(script.Byte() | 1);
            current->SetStringTag(TagNumber(script), text);
            break;
        }
        case 2: {
            const uint16_t number = TagNumber(script);
            // Types 0 to 13 take in 0, which TIFF does not define, beside the defined ones.
            const uint16_t type = uint16_t(script.Byte() % 14);
            const uint32_t count = script.Byte() % 24;
            // Eight bytes are enough for the widest TIFF value, so the buffer covers the count for
            // each type. The extra eight keep it from being empty when the count is 0. A count of
            // 3 takes 32 bytes from the script.
            std::vector<uint8_t> values(size_t(count) * 8 + 8);
            for (uint8_t& value : values)
                value = script.Byte();
            current->SetTag(number, count, type, values.data(), script.Byte() % 2 != 0);
            break;
        }
        case 3:
            current->SetSimpleTag(TagNumber(script), script.Byte() % 5, uint16_t(script.Byte() % 14), script.Long());
            break;
        case 4:
            current->RemoveTag(TagNumber(script));
            break;
        case 5: {
            const uint32_t count = 1 + script.Byte() % 4;
            current->SetStrips(count, 1 + script.Byte() % 8);
            // The size is a multiple of 4 up to 1020 and may be 0.
            const uint32_t size = script.Byte() * 4u;
            if (CStream* strip = current->CreateStrip(size, script.Byte() % count))
                (void)strip;
            const uint8_t fill[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
            // The index stays below the strip count and the length within the 16 fill bytes, but
            // the offset, up to 255, is drawn without regard to the strip's size, so writes beyond
            // its end are tried too.
            current->WriteStripData(script.Byte() % count, script.Byte(), fill, script.Byte() % 17);
            break;
        }
        case 6:
            // When no directory comes back, `current` stays where it was and the script goes on.
            if (CImageFileDirectory* sub = current->AddSubIFD())
                current = sub;
            break;
        case 7: {
            static constexpr uint32_t kPointers[] = {kExifIFDOffset, kTagGPS, kMakerNote};
            if (CImageFileDirectory* sub = current->AddSubDirectory(kPointers[script.Byte() % 3]))
                current = sub;
            break;
        }
        case 8:
            if (CImageFileDirectory* next = current->AppendDirectory())
                current = next;
            break;
        case 9:
            current = roots.front().get();
            break;
        case 10:
            // Writing starts at the top directory wherever `current` stands.
            roots.front()->WriteAll();
            break;
        // Only the remainder 11 comes here.
        default:
            roots.front()->Compact();
            break;
        }
    }
    // Edits made after the script's last write would otherwise not be in the stream that is read
    // back.
    roots.front()->WriteAll();
}
}   // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzSupport::Install();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096)
        return 0;
    const FuzzSupport::CRun run(data, size);
    CScript script(data, size);
    // The script's first two bytes set up the disk and the rest are edits: the first picks the
    // byte order, the second a capacity from 1,024 to 66,304 bytes, so a value of 4 gives 2,048.
    CMemoryFileStream stream(script.Byte() % 2 != 0);
    stream.SetCapacity(1024 + 256 * uint64_t(script.Byte()));
    stream.SetPosition(0);
    RunScript(script, stream);
    // Each pass reads a fresh copy of what the script left, so the lenient reading does not depend
    // on the strict one.
    for (bool lenient : {false, true}) {
        CMemoryFileStream copy(stream.GetByteOrder(), stream.Bytes());
        CImageFileDirectory tree(&copy, true, lenient);
        Exercise(tree, false);
    }
    return 0;
}
