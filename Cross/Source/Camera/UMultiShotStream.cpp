// Camera exposures: merged at once, or written turned to the capture's orientation into the
// multi-buffer stream, a temporary file of 2 MiB blocks with one section per exposure.
#include "UMultiShot.h"

#include "UCamera.h"
#include "UDebugManager.h"
#include "UFileReference.h"
#include "UProgress.h"
#include "URawImageBuffer.h"
#include "UStream.h"
#include "UStreamFactory.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kBlockBytes = 2097152;
constexpr size_t kBlockSamples = kBlockBytes / 2;
constexpr int32_t kHeaderBytes = 128;

void PutLittle32(uint8_t* at, int32_t value)
{
    const uint32_t v = uint32_t(value);
    at[0] = uint8_t(v);
    at[1] = uint8_t(v >> 8);
    at[2] = uint8_t(v >> 16);
    at[3] = uint8_t(v >> 24);
}

void PutLittle16(uint8_t* at, uint16_t value)
{
    at[0] = uint8_t(value);
    at[1] = uint8_t(value >> 8);
}

}   // namespace

bool CMultiShot::AddCameraShot(CCamera* camera, CProgress* progress, int32_t captureMode)
{
    CRawImageBuffer* raw = camera ? camera->GetRawBuffer() : nullptr;
    if (!IsSupported() || !raw || fShotIndex < 0 || fShotIndex >= fShotCount) {
        DebugMessage("CMultiShot::AddCameraShot - no exposure to add (shot %d of %d)", int32_t(fShotIndex),
                     int32_t(fShotCount));
        return false;
    }
    if (fBadColumnBits.empty() && captureMode == 2)
        BuildStreamColumnMap(camera, *raw, fStreamShots);
    if (!fStreamShots)
        return AddShot(raw, nullptr, progress, captureMode, camera);
    const bool written = WriteShotToStream(raw, progress, captureMode);
    ++fShotIndex;
    return written;
}

std::unique_ptr<CStream> CMultiShot::TakeStream()
{
    return std::move(fStream);
}

bool CMultiShot::WriteShotToStream(CRawImageBuffer* raw, CProgress* progress, int32_t captureMode)
{
    if (!IsSupported() || !raw || fShotIndex < 0 || fShotIndex >= fShotCount)
        return false;
    const int32_t s = fShotIndex;
    if (s == 0) {
        fStream.reset();
        if (gStreamFactory) {
            CFileSpec spec(CFileSpec::kTemporaryIncrementPath, CFileSpec::kAccessReadWrite);
            fStream.reset(gStreamFactory->OpenStream(spec));
            if (fStream && !fStream->IsOpen())
                fStream.reset();
        }
    }
    if (!fStream) {
        DebugMessage("CMultiShot::WriteShotToStream - shot %d: no multi-buffer stream", s);
        return false;
    }
    int32_t pitch = 0;
    uint16_t* plane = raw->GetPlane(CRawImageBuffer::kRawPlane, &pitch);
    if (!plane)
        return false;
    std::vector<uint8_t> block(kBlockBytes, 0);
    int32_t offsets[4] = {0, 0, 0, 0}, multipliers[4] = {1, 1, 1, 1}, divisors[4] = {1, 1, 1, 1};
    CollectShotLevels(*raw, captureMode, offsets, multipliers, divisors);
    for (int32_t p = 0; p < 4; ++p) {
        PutLittle32(block.data() + 4 * p, offsets[p]);
        PutLittle32(block.data() + 16 + 4 * p, multipliers[p]);
        PutLittle32(block.data() + 32 + 4 * p, divisors[p]);
    }

    int32_t top = 0, left = 0, bottom = 0, right = 0;
    raw->GetActiveArea(top, left, bottom, right);
    top = std::max(top, 0);
    left = std::max(left, 0);
    bottom = std::min(bottom, raw->GetHeight());
    right = std::min(right, raw->GetWidth());
    auto sample = [&](int32_t row, int32_t column) -> uint16_t& { return plane[int64_t(row) * pitch + column]; };
    // Marks: greens of 65534 step down to 65533, greens of bad columns inside the margins
    // become 65534.
    for (int32_t row = top; row < bottom; ++row)
        for (int32_t column = left + ((row + left) % 2 == 0 ? 1 : 0); column < right; column += 2)
            if (sample(row, column) == 65534)
                sample(row, column) = 65533;
    for (int32_t column = left + 4; column <= right - 5; ++column) {
        if (!TestBit(fBadColumnBits, column - left))
            continue;
        for (int32_t row = top + 4; row <= bottom - 5; ++row)
            if ((row + column) % 2 == 1)
                sample(row, column) = 65534;
    }

    const int32_t q = GetQuarterRotation(*raw);
    const bool across = q == 90 || q == 270;
    const int32_t n = across ? bottom - top : right - left;
    const int32_t t = across ? right - left : bottom - top;
    int32_t firstRow = top, firstColumn = left;
    switch (q) {
    case 90: firstRow = bottom - 1; break;
    case 180: firstRow = bottom - 1; firstColumn = right - 1; break;
    case 270: firstColumn = right - 1; break;
    default: break;
    }
    const int32_t x = fShots[s].fX, y = fShots[s].fY;
    int32_t turnedX = x, turnedY = y;
    switch (q) {
    case 90: turnedX = 1 - y; turnedY = x; break;
    case 180: turnedX = 1 - x; turnedY = 1 - y; break;
    case 270: turnedX = y; turnedY = 1 - x; break;
    default: break;
    }
    const int32_t words = (raw->GetWidth() + 31) / 32;
    uint8_t* header = block.data();
    PutLittle32(header + 48, n);
    PutLittle32(header + 52, t);
    PutLittle32(header + 56, firstColumn % 2 + 2 * (firstRow % 2));
    PutLittle32(header + 60, q == 0 ? 1 : q == 180 ? 3 : 2);
    PutLittle32(header + 64, q == 90 ? 1 : q == 270 ? 3 : 2);
    PutLittle32(header + 68, turnedX);
    PutLittle32(header + 72, turnedY);
    PutLittle32(header + 76, fShots[s].fRepeatGreen ? 1 : 0);
    PutLittle32(header + 80, words);
    PutLittle32(header + 92, q);
    if (s == 0) {
        int32_t first = 0, last = 0;
        GetCornerShots(first, last);
        PutLittle32(header + 84, first);
        PutLittle32(header + 88, last);
        for (int32_t i = 0; i < words && size_t(i) < fBadColumnBits.size(); ++i)
            PutLittle32(header + kHeaderBytes + 4 * i, int32_t(fBadColumnBits[size_t(i)]));
    }
    // The bad-column map of a very wide raw buffer could not share the first block with samples.
    if (size_t(kHeaderBytes) + 4 * size_t(words) >= kBlockBytes) {
        DebugMessage("CMultiShot::WriteShotToStream - %d map words do not fit a block", words);
        return false;
    }

    // The samples of line j, position i, as the sensor sample they come from.
    auto source = [&](int32_t line, int32_t i, int32_t& row, int32_t& column) {
        switch (q) {
        case 90: column = left + line; row = bottom - 1 - i; break;
        case 180: row = bottom - 1 - line; column = right - 1 - i; break;
        case 270: column = right - 1 - line; row = top + i; break;
        default: row = top + line; column = left + i; break;
        }
    };
    size_t filled = (size_t(kHeaderBytes) + 4 * size_t(words)) / 2;
    int32_t blockNumber = 0;
    bool cancelled = false;
    auto flush = [&](int32_t line) {
        if (fStream->WriteBytes(block.data(), int32_t(kBlockBytes)) != 0) {
            DebugMessage("CMultiShot::WriteShotToStream - shot %d: the stream refused a block", s);
            cancelled = true;
            return;
        }
        if ((blockNumber & 4) == 0 && progress) {
            progress->SetFraction(t > 0 ? double(line) / t : 1.0);
            cancelled = progress->IsCancelled();
        }
        ++blockNumber;
        filled = 0;
    };
    for (int32_t line = 0; line < t && !cancelled;) {
        // Eight columns at a time walk the rows once for eight lines.
        if (across && line + 8 < t && filled + 8 * size_t(n) <= kBlockSamples) {
            for (int32_t i = 0; i < n; ++i) {
                int32_t row = 0, column = 0;
                source(line, i, row, column);
                const uint16_t* from = &sample(row, 0);
                for (int32_t k = 0; k < 8; ++k)
                    PutLittle16(block.data() + 2 * (filled + size_t(k) * n + i),
                                from[q == 90 ? column + k : column - k]);
            }
            filled += 8 * size_t(n);
            line += 8;
            if (filled == kBlockSamples)
                flush(line);
            continue;
        }
        for (int32_t i = 0; i < n && !cancelled; ++i) {
            int32_t row = 0, column = 0;
            source(line, i, row, column);
            PutLittle16(block.data() + 2 * filled, sample(row, column));
            if (++filled == kBlockSamples)
                flush(line);
        }
        ++line;
    }
    if (!cancelled && filled > 0 && fStream->WriteBytes(block.data(), int32_t(kBlockBytes)) != 0) {
        DebugMessage("CMultiShot::WriteShotToStream - shot %d: the stream refused a block", s);
        return false;
    }
    return !cancelled;
}
