// Camera exposures: merged at once, or written turned to the capture's orientation into the
// multi-buffer stream, a temporary file of 2 MiB blocks with one section per exposure.
#include "UMultiShot.h"

#include "UCamera.h"
#include "UCameraPreferences.h"
#include "UDebugManager.h"
#include "UFileReference.h"
#include "UMorvaneCFCalibration.h"
#include "UProgress.h"
#include "URawImageBuffer.h"
#include "USaturatedAreas.h"
#include "UStream.h"
#include "UStreamFactory.h"
#include "UStreamedShotCorrection.h"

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
    // Merged in memory: the camera only lends its raw buffer (and above, in mode 2, its column
    // map). Given to the merge it would keep the exposures apart as a channel image for the camera
    // to write as separate shots, a document that does not develop; without it the merge fills the
    // shot block and completes it here, and its level tables stay with the merge.
    if (!fStreamShots)
        return AddShot(raw, nullptr, progress, captureMode, nullptr);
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

// ---- Reading a stream back ----

namespace {

int32_t GetLittle32(const uint8_t* at)
{
    return int32_t(uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24);
}

struct sStreamShot {
    int32_t fOffset[4], fMultiplier[4], fDivisor[4];
    int32_t fX, fY;
    bool fRepeat;
};

}   // namespace

void RepairStreamColumns(int32_t firstLine, int32_t endLine, uint16_t* band, const sStreamHeader& header,
                         const int32_t* xOffsets, const int32_t* yOffsets, int32_t firstShot, int32_t lastShot,
                         const std::vector<uint32_t>& badColumns)
{
    // Output lines firstLine .. endLine - 1 of the merged grid are held in `band` from its row 0.
    const int32_t width = 2 * header.fSamples, rows = endLine - firstLine;
    const bool columns = header.fRotation == 0 || header.fRotation == 180;
    const int32_t horizontal = xOffsets[firstShot] < xOffsets[lastShot] ? 3 : -3;
    const int32_t vertical = yOffsets[firstShot] < yOffsets[lastShot] ? width * 3 : -width * 3;
    const int32_t count = columns ? header.fSamples : header.fLines;
    // In the order of the map, which counts sensor columns from the active area's left edge; k is
    // the column's sample (0, 180) or line (90, 270) in the section.
    for (int32_t column = 0; column < count; ++column) {
        if (!CMultiShot::TestBit(badColumns, column))
            continue;
        const int32_t k = header.fRotation == 0 || header.fRotation == 90 ? column : count - 1 - column;
        const bool even = ((header.fPhase & 1) ^ (k & 1)) == 0;    // the sensor column's parity
        if (columns) {
            const int32_t x = 2 * k + xOffsets[firstShot];
            if (x < 16 || x >= width - 16)
                continue;
            for (int32_t y = std::max(firstLine, 3); y < endLine && y < 2 * header.fLines - 3; ++y)
                if (y - firstLine >= 3 && y - firstLine < rows - 3)
                    RepairPixelsRGB(even, band + int64_t(y - firstLine) * width * 3 + x * 3, horizontal, vertical, 4,
                                    false);
        } else {
            const int32_t y = 2 * k + yOffsets[firstShot];
            if (y - firstLine < 16 || y - firstLine >= rows - 16)
                continue;
            for (int32_t x = 12; x < width - 12; ++x)
                RepairPixelsRGB(even, band + int64_t(y - firstLine) * width * 3 + x * 3, vertical, horizontal, 4,
                                false);
        }
    }
}

namespace {

// The Bayer parities (column, row) of the active area's top-left sample, from the phase code of
// a section's first sample and where that sample lies for the rotation.
void ActiveOriginParities(const sStreamHeader& header, int32_t& columnParity, int32_t& rowParity)
{
    const int32_t n = header.fSamples, t = header.fLines;
    columnParity = header.fPhase & 1;
    rowParity = header.fPhase >> 1 & 1;
    switch (header.fRotation) {
    case 90: rowParity ^= (n - 1) & 1; break;                                   // starts at (bottom - 1, left)
    case 180: rowParity ^= (t - 1) & 1; columnParity ^= (n - 1) & 1; break;    // at (bottom - 1, right - 1)
    case 270: columnParity ^= (t - 1) & 1; break;                               // at (top, right - 1)
    default: break;
    }
}

}   // namespace

void RepairStoredPixels(int32_t firstLine, int32_t endLine, uint16_t* band, const sStreamHeader& header,
                        const int32_t* xOffsets, const int32_t* yOffsets, int32_t firstShot, int32_t lastShot,
                        const std::vector<uint32_t>& badColumns, const std::vector<uint16_t>& pixelList,
                        int32_t columnOrigin)
{
    const int32_t n = header.fSamples, t = header.fLines, width = 2 * n, rows = endLine - firstLine;
    const int32_t horizontal = xOffsets[firstShot] < xOffsets[lastShot] ? 3 : -3;
    const int32_t vertical = yOffsets[firstShot] < yOffsets[lastShot] ? width * 3 : -width * 3;
    // The block of four by four pixels and the window around it reach 7 pixels either way.
    constexpr int32_t kReach = 7;
    int32_t leftParity = 0, topParity = 0;
    ActiveOriginParities(header, leftParity, topParity);
    const bool across = header.fRotation == 90 || header.fRotation == 270;
    const int32_t sensorRows = across ? n : t, sensorColumns = across ? t : n;
    // Records of sensor rows from the active area's top: a 16-bit field, a signed 16-bit count
    // and as many 32-bit entries (low half first), the low 16 bits the sensor column.
    size_t at = 0;
    for (int32_t r = 0; r < sensorRows && at + 2 <= pixelList.size(); ++r) {
        const int32_t count = int16_t(pixelList[at + 1]);
        if (count < 0 || at + 2 + 2 * size_t(count) > pixelList.size())
            break;
        const uint16_t* entries = pixelList.data() + at + 2;
        at += 2 + 2 * size_t(count);
        for (int32_t e = 0; e < count; ++e) {
            const int32_t u = int32_t(entries[2 * e]) - columnOrigin;
            if (u < 0 || u >= sensorColumns || CMultiShot::TestBit(badColumns, u))
                continue;
            // Line j and sample i of the section that hold sensor pixel (r, u).
            int32_t i = u, j = r;
            switch (header.fRotation) {
            case 90: j = u; i = n - 1 - r; break;
            case 180: j = t - 1 - r; i = n - 1 - u; break;
            case 270: j = t - 1 - u; i = r; break;
            default: break;
            }
            if (i <= 11 || i >= n - 12)
                continue;
            const int32_t x = 2 * i + xOffsets[firstShot], y = 2 * j + yOffsets[firstShot];
            if (x < kReach || x >= width - kReach || y - firstLine < kReach || y - firstLine >= rows - kReach)
                continue;
            // Green where the sensor row and column differ in parity, else red on even rows and
            // blue on odd ones.
            const int32_t rowParity = (topParity + r) & 1, columnParity = (leftParity + u) & 1;
            const int32_t order = rowParity != columnParity ? 1 : rowParity == 0 ? 0 : 2;
            RepairPixelsRGBOrdered(order, band + (int64_t(y - firstLine) * width + x) * 3, horizontal, vertical, 4,
                                   false);
        }
    }
}

namespace {

// The records of the back's stored defective pixels from the active area's top row, and the
// sensor column of its left edge in the list's columns: the calibration's pixel list counts rows
// and columns from its frame's corner. Empty without a valid calibration.
void SelectStoredPixels(CCamera& camera, std::vector<uint16_t>& records, int32_t& columnOrigin)
{
    CStreamedShotCorrection* correction = camera.GetStreamedCorrection(camera.GetBackSerial());
    const CMorvaneCFCalibration* calibration = correction ? correction->GetCalibration() : nullptr;
    const sCalibrationHeader* header = calibration ? calibration->GetHeader() : nullptr;
    if (!header)
        return;
    const std::vector<uint16_t>& list = calibration->GetDefectPixelRows();
    const int32_t skip = std::max(int32_t(header->ImageTop()) - int32_t(header->FrameTop()), 0);
    size_t at = 0;
    for (int32_t r = 0; r < skip && at + 2 <= list.size(); ++r) {
        const int32_t count = int16_t(list[at + 1]);
        if (count < 0)
            return;
        at += 2 + 2 * size_t(count);
    }
    if (at >= list.size())
        return;
    records.assign(list.begin() + int64_t(at), list.end());
    columnOrigin = std::max(int32_t(header->ImageLeft()) - int32_t(header->FrameLeft()), 0);
}

}   // namespace

bool MergeStream(CStream* output, CStream* input, CCamera* camera, uint16_t* bandBuffer, uint16_t* lineBuffer,
                 bool swapBytes, CProgress* progress)
{
    (void)bandBuffer;
    (void)lineBuffer;
    if (!output || !input)
        return false;
    uint8_t head[kHeaderBytes];
    input->SetPosition(0);
    if (input->ReadBytes(head, kHeaderBytes) != kHeaderBytes) {
        DebugMessage("MergeStream - no section header");
        return false;
    }
    sStreamHeader header;
    header.fSamples = GetLittle32(head + 48);
    header.fLines = GetLittle32(head + 52);
    header.fPhase = GetLittle32(head + 56);
    header.fDirectionA = GetLittle32(head + 60);
    header.fDirectionB = GetLittle32(head + 64);
    header.fRotation = GetLittle32(head + 92);
    const int32_t words = GetLittle32(head + 80);
    const int32_t firstShot = GetLittle32(head + 84), lastShot = GetLittle32(head + 88);
    const int64_t n = header.fSamples, t = header.fLines;
    if (n <= 0 || t <= 0 || words < 0 || n > 65536 || t > 65536 || words > 4096 || firstShot < 0 ||
        firstShot >= 16 || lastShot < 0 || lastShot >= 16) {
        DebugMessage("MergeStream - a section header of %lld x %lld samples cannot be read", (long long)n,
                     (long long)t);
        return false;
    }
    const int64_t section = (kHeaderBytes + 4 * int64_t(words) + 2 * n * t + int64_t(kBlockBytes) - 1) /
                            int64_t(kBlockBytes) * int64_t(kBlockBytes);
    if (int64_t(input->GetSize()) < 16 * section) {
        DebugMessage("MergeStream - the stream holds %lld of the 16 sections it merges",
                     (long long)(int64_t(input->GetSize()) / section));
        return false;
    }
    std::vector<uint32_t> badColumns(size_t(words), 0);
    {
        std::vector<uint8_t> map(size_t(words) * 4);
        if (words > 0 && input->ReadBytes(map.data(), words * 4) != words * 4)
            return false;
        for (int32_t i = 0; i < words; ++i)
            badColumns[size_t(i)] = uint32_t(GetLittle32(map.data() + 4 * i));
    }
    sStreamShot shots[16];
    int32_t xs[16], ys[16];
    for (int32_t k = 0; k < 16; ++k) {
        input->SetPosition(uint32_t(k * section));
        if (input->ReadBytes(head, kHeaderBytes) != kHeaderBytes || GetLittle32(head + 48) != n ||
            GetLittle32(head + 52) != t) {
            DebugMessage("MergeStream - section %d does not match the first", k);
            return false;
        }
        sStreamShot& s = shots[k];
        for (int32_t p = 0; p < 4; ++p) {
            s.fOffset[p] = GetLittle32(head + 4 * p);
            s.fMultiplier[p] = GetLittle32(head + 16 + 4 * p);
            s.fDivisor[p] = GetLittle32(head + 32 + 4 * p);
            if (s.fDivisor[p] <= 0) {
                s.fMultiplier[p] = s.fDivisor[p] = 1;
                s.fOffset[p] = 0;
            }
        }
        s.fX = xs[k] = GetLittle32(head + 68);
        s.fY = ys[k] = GetLittle32(head + 72);
        s.fRepeat = GetLittle32(head + 76) != 0;
    }
    // Which sensor parity a step along a line and from line to line changes.
    const bool alongColumns = header.fDirectionA != 2, acrossRows = header.fDirectionB == 2;
    const int32_t width = int32_t(2 * n), height = int32_t(2 * t);
    const int64_t rowSamples = int64_t(width) * 3;
    const int32_t bandLines = int32_t((t + 9) / 10);
    const int32_t level = gCameraPreferences ? gCameraPreferences->fMultiShotDarkLevel : 1200;
    const bool repairColumns = gCameraPreferences ? gCameraPreferences->fMultiShotColumnRepair : true;
    std::vector<uint16_t> storedPixels;
    int32_t columnOrigin = 0;
    if (camera && (gCameraPreferences ? gCameraPreferences->fMultiShotFixBlemishes : true))
        SelectStoredPixels(*camera, storedPixels, columnOrigin);
    // The rows of the merged grid being worked on, from `windowFirst`: up to 40 rows before the
    // band's own and 4 after, in the caller's band buffer or one of our own.
    const int32_t windowCapacity = MergeStreamBandRows(int32_t(t));
    std::vector<uint16_t> ownWindow, ownLine;
    uint16_t* window = bandBuffer;
    if (!window) {
        ownWindow.resize(size_t(windowCapacity) * size_t(rowSamples));
        window = ownWindow.data();
    }
    if (!lineBuffer) {
        ownLine.resize(size_t(n));
        lineBuffer = ownLine.data();
    }
    uint8_t* lineBytes = reinterpret_cast<uint8_t*>(lineBuffer);
    int32_t windowFirst = 0, windowEnd = 0, written = 0;
    bool cancelled = false;
    for (int32_t band = 0; band < 10 && !cancelled && written < height; ++band) {
        const int32_t j0 = std::min<int32_t>(band * bandLines, int32_t(t)), j1 = std::min<int32_t>(j0 + bandLines, int32_t(t));
        const bool lastBand = band == 9 || j1 == t;
        const int32_t newFirst = std::max(0, std::min(written, 2 * j0 - 40));
        const int32_t newEnd = std::min(height, 2 * j1 + 4);
        if (newEnd - newFirst > windowCapacity) {
            DebugMessage("MergeStream - band %d needs %d rows of the %d in the band buffer", band, newEnd - newFirst,
                         windowCapacity);
            return false;
        }
        // Rows still needed move to the start; the new ones start empty.
        const int32_t kept = std::max(0, windowEnd - newFirst);
        if (kept > 0 && newFirst > windowFirst)
            std::memmove(window, window + int64_t(newFirst - windowFirst) * rowSamples,
                         size_t(kept) * size_t(rowSamples) * 2);
        std::fill(window + int64_t(kept) * rowSamples, window + int64_t(newEnd - newFirst) * rowSamples, uint16_t(0));
        windowFirst = newFirst;
        windowEnd = newEnd;
        for (int32_t k = 0; k < 16 && j0 < j1; ++k) {
            const sStreamShot& s = shots[k];
            for (int32_t j = j0; j < j1; ++j) {
                const int64_t at = k * section + kHeaderBytes + 4 * int64_t(words) + 2 * n * j;
                input->SetPosition(uint32_t(at));
                if (input->ReadBytes(lineBytes, int32_t(n * 2)) != int32_t(n * 2)) {
                    DebugMessage("MergeStream - section %d ends before line %d", k, j);
                    return false;
                }
                const int32_t y = 2 * j + s.fY;
                if (y < windowFirst || y >= newEnd)
                    continue;
                uint16_t* row = window + int64_t(y - windowFirst) * rowSamples;
                for (int32_t i = 0; i < n; ++i) {
                    const int32_t x = 2 * i + s.fX;
                    if (x < 0 || x >= width)
                        continue;
                    const int32_t columnParity = (header.fPhase & 1) ^ (alongColumns ? i & 1 : 0) ^ (acrossRows ? 0 : j & 1);
                    const int32_t rowParity = (header.fPhase >> 1 & 1) ^ (alongColumns ? 0 : i & 1) ^ (acrossRows ? j & 1 : 0);
                    const int32_t phase = columnParity + 2 * rowParity;
                    const int32_t raw = lineBytes[size_t(2 * i)] | lineBytes[size_t(2 * i + 1)] << 8;
                    uint16_t* pixel = row + x * 3;
                    if (phase == 1 || phase == 2) {
                        if (raw == 65534)
                            continue;           // a bad column: left to the repair
                    }
                    const int64_t levelled =
                        (int64_t(raw) + s.fOffset[phase]) * s.fMultiplier[phase] / s.fDivisor[phase];
                    // As in the in-memory merge: 65534 for what reaches the top, a missing red
                    // or blue stays 65535.
                    uint16_t value = uint16_t(levelled >= 65535 ? 65534 : std::max<int64_t>(levelled, 0));
                    if (raw == 65535 && (phase == 0 || phase == 3))
                        value = 65535;
                    if (phase == 0 || phase == 3) {
                        pixel[phase == 0 ? 0 : 2] = value;
                    } else if (s.fRepeat && pixel[1] != 0 && pixel[1] != 65534) {
                        pixel[1] = uint16_t((pixel[1] + value + 1) / 2);
                    } else {
                        pixel[1] = value;
                    }
                }
            }
            if (progress) {
                progress->SetFraction(double(band * 20 + k + 1) / 200);
                cancelled = progress->IsCancelled() || cancelled;
            }
        }
        // The rows that are final now: all but the last 20 of the band.
        const int32_t writeEnd = lastBand ? height : std::max(written, 2 * j1 - 20);
        if (writeEnd > written) {
            const int32_t windowRows = newEnd - windowFirst;
            // The filter reads six rows past those it works on.
            SpotBlurRows(24 * level, 4, ((-windowFirst) % 4 + 4) % 4, 0, width, written - windowFirst,
                         std::min(writeEnd - windowFirst, windowRows - 6), window);
            if (repairColumns)
                RepairStreamColumns(windowFirst, newEnd, window, header, xs, ys, firstShot, lastShot, badColumns);
            if (!storedPixels.empty())
                RepairStoredPixels(windowFirst, newEnd, window, header, xs, ys, firstShot, lastShot, badColumns,
                                   storedPixels, columnOrigin);
            uint16_t* out = window + int64_t(written - windowFirst) * rowSamples;
            const int64_t samples = int64_t(writeEnd - written) * rowSamples;
            auto swap = [&] {
                for (int64_t i = 0; i < samples; ++i)
                    out[i] = uint16_t(out[i] >> 8 | out[i] << 8);
            };
            // Rows written here may stay in the window for the next band: swapped back after.
            if (swapBytes)
                swap();
            const bool refused = output->WriteBytes(out, int32_t(samples * 2)) != 0;
            if (swapBytes)
                swap();
            if (refused) {
                DebugMessage("MergeStream - the output refused band %d", band);
                return false;
            }
            written = writeEnd;
        }
        if (progress) {
            progress->SetFraction(double(band * 20 + 20) / 200);
            cancelled = progress->IsCancelled() || cancelled;
        }
    }
    return !cancelled;
}
