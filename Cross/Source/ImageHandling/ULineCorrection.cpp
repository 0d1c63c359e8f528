/*
 * Carries an image through memory one line at a time: a ring buffer queues source lines, and the
 * correction turns each into a finished line for a handler. CorrectLine does its steps in
 * fWorkLine, the filter writes fOutputLine, and Emit passes that on. Because the filter answers
 * some lines late, Flush must follow the last source line; it feeds fWorkLine again until the held
 * lines are out, then finishes the handler. The channel tables run through AVX2 where the
 * processor has it, with a plain loop for the remaining pixels.
 */
#include "ULineCorrection.h"

#include "UColorManager.h"
#include "UCurve.h"
#include "UDebugManager.h"
#include "UImageCorrection.h"
#include "UImageData.h"
#include "UImageDescription.h"
#include "ULineHandler.h"
#include "UPixelCorrection.h"
#include "USelectiveColor.h"
#include "USharpenAndBlur.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZR_LINE_TABLES_AVX2 1
#endif

// ---------------------------------------------------------------------------------------------
// The line buffer

namespace {

void* PlainAllocate(size_t bytes)
{
    return std::malloc(bytes);
}

CLineBuffer::tAllocate gAllocate = PlainAllocate;

}   // namespace

// One allocator serves every buffer, and null restores malloc. The destructor releases with
// std::free, so a replacement must return memory that free accepts.
void CLineBuffer::SetAllocator(tAllocate allocate)
{
    gAllocate = allocate ? allocate : PlainAllocate;
}

// With width 1000 and a budget of 60000, a line takes 6000 bytes and the ring gets 10 slots. It
// holds at most 9 lines, since one slot stays open to tell full from empty.
CLineBuffer::CLineBuffer(uint32_t width, uint64_t budget) : fSamplesPerLine(width * 3)
{
    const uint64_t lineBytes = uint64_t(width) * 6;
    // Width 0 would divide by zero, so it gives a capacity of 0 and no block.
    fCapacity = lineBytes == 0 ? 0 : uint32_t(std::min<uint64_t>(budget / lineBytes, UINT32_MAX));
    // A failing capacity of 10 is retried at 5 and then given up. The capacity then stays 5 with
    // fLines null, which is why the other methods test the pointer as well.
    while (fCapacity > 0) {
        fLines = static_cast<uint16_t*>(gAllocate(size_t(fCapacity) * size_t(lineBytes)));
        if (fLines || fCapacity < 6)
            break;
        fCapacity /= 2;
    }
}

CLineBuffer::~CLineBuffer()
{
    std::free(fLines);
}

// A dropped line is not reported, so a caller that must not lose lines checks IsFull first.
void CLineBuffer::Push(const uint16_t* line)
{
    if (!fLines || IsFull())
        return;
    std::memcpy(fLines + size_t(fWriteIndex) * fSamplesPerLine, line, size_t(fSamplesPerLine) * sizeof(uint16_t));
    fWriteIndex = NextIndex(fWriteIndex);
}

// Returns a pointer into the ring, not a copy. The popped slot is the one the ring keeps open, so
// pushes cannot overwrite it before the next Pop that advances. An empty buffer also gives a
// non-null pointer, so check IsEmpty beforehand.
uint16_t* CLineBuffer::Pop()
{
    if (!fLines)
        return nullptr;
    uint16_t* line = fLines + size_t(fReadIndex) * fSamplesPerLine;
    if (!IsEmpty())
        fReadIndex = NextIndex(fReadIndex);
    return line;
}

uint8_t CLineBuffer::GetFreePercent() const
{
    if (fCapacity == 0)
        return 0;
    // The second form covers a write index that has wrapped: capacity 10, read 7, write 2 gives 10
    // - 7 + 2 = 5 held, so 50 percent free. A full ring of 10 still reports 10 percent, because of
    // its open slot.
    const uint32_t held = fWriteIndex >= fReadIndex ? fWriteIndex - fReadIndex : fCapacity - fReadIndex + fWriteIndex;
    return uint8_t(uint64_t(fCapacity - held) * 100 / fCapacity);
}

// ---------------------------------------------------------------------------------------------
// The channel tables

namespace {

constexpr uint16_t kTableLast = uint16_t(kCurve14BitSize - 1);

void ApplyTablesPlain(uint16_t* line, size_t pixels, const uint16_t* const tables[3])
{
    for (size_t x = 0; x < pixels; ++x) {
        uint16_t* pixel = line + 3 * x;
        // Samples above 14 bits must not reach the chain; a stray one takes the last entry.
        for (int c = 0; c < 3; ++c)
            pixel[c] = tables[c][std::min(pixel[c], kTableLast)];
    }
}

#if defined(ZR_LINE_TABLES_AVX2)
// Eight samples a round, gathered as 32-bit words at byte offsets from the first table (the
// other two lie at their distances from it), the entry in the low half. The last entry's word
// would reach past its table: such lanes read the entry before it and take the last entry from
// a register. The pixels it did; tables too far apart for 32-bit offsets leave all to the caller.
__attribute__((target("avx2"))) size_t ApplyTablesAvx2(uint16_t* line, size_t pixels, const uint16_t* const tables[3])
{
    const auto* base = reinterpret_cast<const char*>(tables[0]);
    ptrdiff_t distance[3] = {0, reinterpret_cast<const char*>(tables[1]) - base,
                             reinterpret_cast<const char*>(tables[2]) - base};
    // The gather index is a signed 32-bit byte offset. Keeping 2 * kCurve14BitSize in reserve
    // leaves room to add the offset within a table without overflow.
    for (const ptrdiff_t d : distance)
        if (d > INT_MAX - 2 * kCurve14BitSize || d < INT_MIN)
            return 0;
    // Three registers cover eight pixels; lane k of register r holds channel (8r + k) % 3.
    __m256i offsets[3], lasts[3];
    for (int r = 0; r < 3; ++r) {
        alignas(32) int32_t offset[8], last[8];
        for (int k = 0; k < 8; ++k) {
            // The channel order shifts from register to register: register 1 begins at sample 8,
            // so its lanes start with channel 2, then 0, 1.
            const int channel = (8 * r + k) % 3;
            offset[k] = int32_t(distance[channel]);
            last[k] = tables[channel][kTableLast];
        }
        offsets[r] = _mm256_load_si256(reinterpret_cast<const __m256i*>(offset));
        lasts[r] = _mm256_load_si256(reinterpret_cast<const __m256i*>(last));
    }
    const __m256i top = _mm256_set1_epi32(kTableLast), inner = _mm256_set1_epi32(kTableLast - 1);
    const __m256i lowHalf = _mm256_set1_epi32(0xFFFF);
    const size_t samples = pixels * 3;
    size_t s = 0;
    // Takes only full groups of 24 samples, so nothing is read or written past the line. At width
    // 1003 this loop does 1000 pixels and the plain loop the last 3.
    for (; s + 24 <= samples; s += 24) {
        for (int r = 0; r < 3; ++r) {
            uint16_t* at = line + s + 8 * size_t(r);
            const __m256i code =
                _mm256_min_epu32(_mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at))), top);
            // Entries are two bytes wide, hence the doubling: code 100 lies 200 bytes into its
            // channel's table.
            const __m256i index = _mm256_add_epi32(_mm256_slli_epi32(_mm256_min_epu32(code, inner), 1), offsets[r]);
            // Each gathered word holds the wanted entry and its upper neighbour; the mask removes
            // the neighbour.
            __m256i entry = _mm256_and_si256(_mm256_i32gather_epi32(reinterpret_cast<const int*>(base), index, 1), lowHalf);
            entry = _mm256_blendv_epi8(entry, lasts[r], _mm256_cmpeq_epi32(code, top));
            // The pack works within each 128-bit half and leaves the results in quarters 0 and 2;
            // the permute brings them together in the low half. Entries fit 16 bits, so the pack's
            // saturation changes nothing.
            const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(entry, entry), 0x08);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(at), _mm256_castsi256_si128(packed));
        }
    }
    return s / 3;
}
#endif

}   // namespace

// ---------------------------------------------------------------------------------------------
// The line correction

CLineHandler* CLineCorrection::NewLineHandler(int32_t mode, CImageData* imageData, CStream* stream, uint32_t width,
                                              uint16_t threshold)
{
    // The caller owns the returned handler.
    CLineHandler* handler;
    switch (mode) {
    case 0: handler = new CRGBLineHandler; break;
    case 1: handler = new CRGB16LineHandler; break;
    case 2: handler = new CGrayLineHandler; break;
    // Line art returns early because its Init takes the threshold too; the shared Init call below
    // would not pass it on.
    case 3: {
        auto* lineArt = new CLineArtLineHandler;
        lineArt->Init(imageData, stream, width, threshold);
        return lineArt;
    }
    case 4: handler = new CCMYKLineHandler; break;
    case 5: handler = new CGray16LineHandler; break;
    default: handler = new CLineHandler; break;
    }
    handler->Init(imageData, stream, width);
    return handler;
}

CLineCorrection::CLineCorrection(uint32_t width, CImageData* imageData, CStream* stream, CPixelCorrection* pixelCorrection,
                                 int32_t kept)
    : fImageData(imageData), fPixelCorrection(pixelCorrection), fKept(kept)
{
    if (imageData) {
        fCorrection = imageData->GetImageCorrection();
        fColorManager = imageData->GetColorManager();
    }
    // Without a stream or a correction there is no handler, and Emit then reports 0 for each line.
    if (stream && fCorrection)
        fLineHandler.reset(NewLineHandler(fCorrection->GetMode(), imageData, stream, width, fCorrection->GetThreshold()));
    // The description holds zoom in percent, so 50 becomes 0.5.
    const CImageDescription* description = imageData ? imageData->GetImageDescription() : nullptr;
    SetUp(width, description ? description->GetZoom() / 100.0 : 1.0);
}

// Takes ownership of the handler; the other pointers are only borrowed and must outlive this
// object. No pixel correction is set, so the first step falls to the image data until
// SetPixelCorrection is called.
CLineCorrection::CLineCorrection(uint32_t width, CImageCorrection* correction, CImageData* imageData,
                                 CColorManager* colorManager, CLineHandler* handler, int32_t kept, double zoom)
    : fColorManager(colorManager), fCorrection(correction), fImageData(imageData), fLineHandler(handler), fKept(kept)
{
    SetUp(width, zoom);
}

CLineCorrection::CLineCorrection(uint32_t width, CImageData* imageData, CLineHandler* handler,
                                 CPixelCorrection* pixelCorrection, bool curveMode, int32_t kept, double zoom)
    : fImageData(imageData), fLineHandler(handler), fPixelCorrection(pixelCorrection), fCurveMode(curveMode), fKept(kept)
{
    if (!curveMode) {
        if (imageData) {
            fCorrection = imageData->GetImageCorrection();
            fColorManager = imageData->GetColorManager();
        }
        SetUp(width, zoom);
        return;
    }
    // Curve mode bypasses SetUp: correction, channel tables and selective table stay null, and
    // CorrectLine branches off before it would use them.
    auto curve = std::make_unique<CGammaNegCurve>();
    curve->Update14BitTable();
    fCurve = std::move(curve);
    fWidth = width;
    fWorkLine.assign(size_t(width) * 3, 0);
    fOutputLine.assign(size_t(width) * 3, 0);
    const int32_t amount = debugValue[48] == 150 ? 0 : 120;
    fFilter = std::make_unique<CSharpenAndBlur>(width, amount, uint16_t(640), uint16_t(0), 1.0);
    fDelay = fDrainCount = fFilter->GetDelay();
}

// Defined here because the header only forward-declares the classes its unique_ptr members hold,
// and deleting them needs the full types.
CLineCorrection::~CLineCorrection() = default;

// Expects fCorrection and fImageData to be set already, as the tables, the selective colour and
// the filter are all built from them.
void CLineCorrection::SetUp(uint32_t width, double zoom)
{
    fWidth = width;
    fWorkLine.assign(size_t(width) * 3, 0);
    fOutputLine.assign(size_t(width) * 3, 0);
    LoadTables();
    if (fCorrection)
        fSelective = NewSelectiveColorTable(*fCorrection);
    if (fImageData)
        fFilter.reset(fImageData->NewSharpenAndBlur(width, fCorrection, fKept, zoom));
    else
        fFilter = std::make_unique<CSharpenAndBlurSSE>(width, fCorrection, nullptr, fKept, zoom);
    fDelay = fDrainCount = fFilter->GetDelay();
}

// GetChannelLUT counts channels from 1, fTables from 0. The tables are not copied, so they must
// stay valid while lines are corrected.
void CLineCorrection::LoadTables()
{
    for (int32_t channel = 0; channel < 3; ++channel)
        fTables[channel] = fCorrection ? fCorrection->GetChannelLUT(channel + 1) : nullptr;
#if defined(ZR_LINE_TABLES_AVX2)
    // "noavx2" keeps the plain loop (the same samples).
    fVectorTables = !IsDebugKeySet("noavx2") && __builtin_cpu_supports("avx2");
#endif
}

// The delay is read after SetParameters so that it matches the new settings, and the drain count,
// which Flush uses up, starts again from it.
void CLineCorrection::Reconfigure(uint32_t width, int32_t kept, double zoom)
{
    fWidth = width;
    fKept = kept;
    fWorkLine.assign(size_t(width) * 3, 0);
    fOutputLine.assign(size_t(width) * 3, 0);
    LoadTables();
    if (fFilter) {
        fFilter->SetParameters(width, fCorrection, fImageData, kept, zoom);
        fDelay = fDrainCount = fFilter->GetDelay();
    }
}

// Needs a width of at least 2, which CorrectLine checks: at 0, fWidth - 1 would wrap to a huge
// index. The middle pixel of an odd width stays in place.
void CLineCorrection::Mirror()
{
    uint16_t* line = fWorkLine.data();
    for (uint32_t left = 0, right = fWidth - 1; left < right; ++left, --right)
        for (int c = 0; c < 3; ++c)
            std::swap(line[3 * size_t(left) + size_t(c)], line[3 * size_t(right) + size_t(c)]);
}

// Weights are percentages: pixel 1000, 2000, 3000 with weights 30, 59, 11 gives 181000 / 100 =
// 1810. The clamp catches weights that sum to more than 100 or are negative. All three channels
// get the value, so handlers still receive RGB triples.
void CLineCorrection::GrayMix()
{
    const double w1 = fCorrection->GetGrayScaleWeight(1);
    const double w2 = fCorrection->GetGrayScaleWeight(2);
    const double w3 = fCorrection->GetGrayScaleWeight(3);
    uint16_t* line = fOutputLine.data();
    for (size_t x = 0; x < fWidth; ++x) {
        uint16_t* pixel = line + 3 * x;
        const double v = (pixel[0] * w1 + pixel[1] * w2 + pixel[2] * w3) / 100.0;
        const uint16_t gray = uint16_t(std::clamp(std::round(v), 0.0, 16383.0));   // halves away from zero
        pixel[0] = pixel[1] = pixel[2] = gray;
    }
}

int16_t CLineCorrection::Emit()
{
    if (!fCurveMode && fCorrection && fCorrection->GetApplyGrayScale())
        GrayMix();
    int16_t result = 0;
    if (fLineHandler)
        result = fLineHandler->HandleLine(fOutputLine.data());
    // Copied after the handler has run, so the target also sees what a handler changed in place,
    // such as a shift to 16 bits. The target must have room for width x 3 samples.
    if (fCopyTarget)
        std::memcpy(fCopyTarget, fOutputLine.data(), fOutputLine.size() * sizeof(uint16_t));
    return result;
}

// Leaves the source untouched. The result before filtering must remain in fWorkLine, since
// DrainOne feeds it again after the last line.
int16_t CLineCorrection::CorrectLine(const uint16_t* source)
{
    uint16_t* work = fWorkLine.data();
    // 1. The pixel step.
    if (fPixelCorrection)
        fPixelCorrection->CorrectLine(source, work, fWidth);
    else if (fImageData)
        fImageData->CorrectPixels(source, work, fWidth);
    else
        std::memcpy(work, source, fWorkLine.size() * sizeof(uint16_t));

    if (fCurveMode) {
        // 2. The curve, then the filter.
        for (uint16_t& sample : fWorkLine)
            sample = uint16_t(fCurve->Lookup14(std::min<int32_t>(sample, 16383)));
        if (!fFilter->ProcessLine(work, fOutputLine.data()))
            return 0;
        return Emit();
    }
    // 3. The channel tables.
    if (fTables[0] && fTables[1] && fTables[2]) {
        // Stays 0 when the vector path is off or declines, so the plain loop then covers the whole
        // line.
        size_t done = 0;
#if defined(ZR_LINE_TABLES_AVX2)
        if (fVectorTables)
            done = ApplyTablesAvx2(work, fWidth, fTables);
#endif
        ApplyTablesPlain(work + 3 * done, fWidth - done, fTables);
    }
    // 4. Selective colour.
    if (fSelective)
        fSelective->Apply(work, work, int32_t(fWidth));
    // 5. Mirroring.
    const CImageDescription* description = fImageData ? fImageData->GetImageDescription() : nullptr;
    if (fMirrorAllowed && description && description->GetMirror() && (!fLineHandler || fLineHandler->AllowsMirror()) &&
        fWidth >= 2)
        Mirror();
    // 6. The filter, which holds back the first lines.
    if (!fFilter->ProcessLine(work, fOutputLine.data()))
        return -1;
    // 7 and 8. The grey mix and the handler.
    return Emit();
}

bool CLineCorrection::DrainOne()
{
    // The last corrected line repeats at the bottom edge. Only lines the filter delivers go on:
    // an image shorter than the window gives exactly its own lines.
    while (fDrainCount > 0 && fFilter) {
        // Counted down whether or not a line comes out, so a delay of 2 feeds the filter at most
        // twice more and the loop always ends.
        --fDrainCount;
        if (fFilter->ProcessLine(fWorkLine.data(), fOutputLine.data())) {
            fLastResult = Emit();
            return true;
        }
    }
    return false;
}

// Draining goes on after a failure: results 0, 5, 0, 7 return 7. Finish is called in any case,
// because a pooled handler may still have lines queued, and its result is used only when the
// drained lines reported none.
int16_t CLineCorrection::Flush()
{
    int16_t result = 0;
    fLastResult = 0;
    while (DrainOne())
        if (fLastResult != 0)
            result = fLastResult;
    // The handler may still hold lines it writes only now; their failure counts as well.
    if (fLineHandler)
        if (const int16_t finished = fLineHandler->Finish(); finished != 0 && result == 0)
            result = finished;
    return result;
}
