/*
 * Turns the readout range the host writes to the live video page into timed frame signals and the
 * bytes of each frame. Select stores the range in the shared aux state and passes the run flag to
 * NoteRunFlag, which starts the clock that FrameSignal counts intervals from. A reported signal
 * numbers the frame, builds it and hands it to the back's reads at the frame location. BuildFrame
 * works out the rows in sensor order first and then reorders them for the outputs; a CMOS back
 * takes its own path. Fill computes the page's sizes from the same state, so they follow each
 * change of range.
 */
#include "USimLiveVideo.h"

#include "UClock.h"
#include "USensorArea.h"
#include "USensorTables.h"
#include "USimBack.h"
#include "USimPagesAux.h"
#include "USimReads.h"

#include <algorithm>
#include <cstring>
#include <random>

namespace {

constexpr uint8_t kPageLiveVideo = 0x26;
constexpr uint8_t kLayoutVersion = 1;
constexpr uint8_t kRowByRowBackType = 34;
constexpr int32_t kCMosSensorType = 15;
constexpr uint32_t kCMosDetailDarkSamples = 48;
constexpr uint32_t kCMosSampledDarkSamples = 16;

// The clock as it stands, without moving a virtual one.
uint64_t SimNow()
{
    // Reading a virtual clock in the ordinary way could move it, and a page write would then shift
    // the frame times it is meant to start.
    if (CVirtualClock* clock = CurrentVirtualClock())
        return uint64_t(clock->Peek());
    return uint64_t(CurrentClock().NowMilliseconds());
}

void Put(uint8_t* bytes, uint32_t length, uint32_t offset, uint32_t width, uint64_t value)
{
    // A field is written whole or not at all: on a page of 27 bytes, the two-byte field at 26 is
    // left out. The sum is taken in 64 bits so that it cannot wrap.
    if (uint64_t(offset) + width <= length)
        for (uint32_t i = 0; i < width; ++i)
            bytes[offset + i] = uint8_t(value >> (8 * i));
}

template <typename T>
void Take(const uint8_t* bytes, uint32_t length, uint32_t offset, T& field)
{
    // A field that the host's data do not fully cover keeps its value, so a short write changes
    // only the fields it reaches.
    if (uint64_t(offset) + sizeof(T) > length)
        return;
    uint64_t value = 0;
    for (uint32_t i = 0; i < sizeof(T); ++i)
        value |= uint64_t(bytes[offset + i]) << (8 * i);
    field = T(value);
}

class CSimLiveVideoPage : public CSimPage {
public:
    CSimLiveVideoPage(CSimBack& back, std::shared_ptr<sSimAuxState> state)
        : fModel(std::make_unique<CSimLiveVideo>(back, std::move(state)))
    {
    }

    uint8_t Code() const override { return kPageLiveVideo; }
    uint32_t Length(const CSimBack& back) const override
    {
        return back.PageLength(kPageLiveVideo, SimAuxDefaultPageLength(back.Config(), kPageLiveVideo));
    }

    // The frame follows from the readout range: the rows from first to last at the row step,
    // each the sensor's width at the row step, two bytes a sample.
    void Fill(const CSimBack& back, uint8_t, uint8_t* bytes) const override
    {
        const uint32_t length = Length(back);
        const sSimLiveVideo& v = fModel->State().fLiveVideo;
        const uint32_t width = fModel->FrameWidth();
        const uint32_t rows = fModel->FrameRows();
        const uint32_t references = v.fReferenceRows < 0 ? 0 : uint32_t(v.fReferenceRows);
        // A negative count of reference rows means none are sent, and the page then gives the
        // sensor's first row here instead of the number of dark rows ahead of the image.
        const uint32_t firstImageRow = v.fReferenceRows < 0 ? v.fFirstRow : references;
        Put(bytes, length, 3, 1, kLayoutVersion);
        Put(bytes, length, 4, 1, v.fRunning);
        Put(bytes, length, 9, 2, v.fFirstRow);
        Put(bytes, length, 11, 2, v.fLastRow);
        Put(bytes, length, 13, 1, v.fRowStep);
        Put(bytes, length, 14, 4, v.fIntervalMs);
        Put(bytes, length, 18, 4, fModel->FrameBytes());
        Put(bytes, length, 22, 2, width);
        Put(bytes, length, 24, 2, rows);
        Put(bytes, length, 26, 2, firstImageRow);
        Put(bytes, length, 28, 4, v.fFrameLocation);
    }

    bool Select(CSimBack&, const uint8_t* bytes, uint32_t length) override
    {
        sSimLiveVideo& v = fModel->State().fLiveVideo;
        // The flag goes through a local copy because NoteRunFlag must still see the old one in the
        // state to recognise a start. If the write is too short to hold it, the old flag is passed
        // on and nothing starts or stops.
        uint8_t running = v.fRunning;
        Take(bytes, length, 4, running);
        Take(bytes, length, 9, v.fFirstRow);
        Take(bytes, length, 11, v.fLastRow);
        Take(bytes, length, 13, v.fRowStep);
        Take(bytes, length, 14, v.fIntervalMs);
        fModel->NoteRunFlag(running, SimNow());
        return true;
    }

    // Gives a changeable model even from a const page, which is what SimLiveVideo gets from the
    // back.
    CSimLiveVideo& Model() const { return *fModel; }

private:
    std::unique_ptr<CSimLiveVideo> fModel;
};

}   // namespace

bool CSimLiveVideo::Running() const
{
    return fState->fLiveVideo.fRunning != 0;
}

uint32_t CSimLiveVideo::Sampling(const CSimBack& back) const
{
    int32_t step = CSensorArea::GetStitchMode(back.Config().fSensorType);
    if (back.Config().fBackType >= kRowByRowBackType)
        step = 1;
    // A row step of 8 is sampling by 4 on a sensor read in row pairs, but by 8 on back types from
    // 34 on. A step of 0, or one below the sensor's own, counts as full resolution.
    return std::max<uint32_t>(fState->fLiveVideo.fRowStep / uint32_t(std::max(step, 1)), 1);
}

void CSimLiveVideo::NoteRunFlag(uint8_t running, uint64_t now)
{
    sSimLiveVideo& v = fState->fLiveVideo;
    // Only the change from stopped to running begins a run. Writing the page again while running,
    // for example with a new interval, keeps the start time and the count.
    if (running && !v.fRunning) {
        fStart = now;
        fReported = 0;
    }
    v.fRunning = running;
}

void CSimLiveVideo::SetScene(tScene scene)
{
    fScene = std::move(scene);
    using tPlain = uint16_t (*)(int32_t, int32_t, uint32_t);
    // The lookup finds only a function pointer of exactly this type. A lambda or other callable
    // gives null here and is called through fScene.
    const tPlain* plain = fScene.target<tPlain>();
    fPlainScene = plain ? *plain : nullptr;
}

bool CSimLiveVideo::FrameSignal(uint64_t now, bool report)
{
    const sSimLiveVideo& v = fState->fLiveVideo;
    // A time before the start would wrap in the unsigned subtraction below and look like a very
    // late frame.
    if (!v.fRunning || now < fStart)
        return false;
    // With a start at 1000, an interval of 200 and now at 1650, three frames are due. If one was
    // reported, the next report takes number 3 and frame 2 is skipped. An interval of 0 counts as
    // 1 ms.
    const uint64_t due = (now - fStart) / std::max<uint32_t>(v.fIntervalMs, 1);
    if (due <= fReported)
        return false;
    // Without `report` nothing changes, so the signal can be asked for repeatedly and stays up
    // until it is taken.
    if (report) {
        fReported = uint32_t(std::min<uint64_t>(due, UINT32_MAX));
        // Without a scene the signal is still given, but only a CMOS back gets frame data, made of
        // black level and noise.
        if (fScene || IsCMos())
            fBack.Reads().SetLiveVideoFrame(v.fFrameLocation, BuildFrame(fReported));
    }
    return true;
}

uint32_t CSimLiveVideo::FrameWidth() const
{
    if (IsCMos())
        return DarkSamples() + ImageColumns();
    // The row step skips rows only: every line is read whole, on the older sensors with the 12
    // columns the back counts before the host's first column.
    const int32_t type = fBack.Config().fSensorType;
    if (const int32_t line = CSensorArea::GetLineLength(type); line > 0)
        return uint32_t(line + (type < 10 ? 12 : 0));
    return uint32_t(std::max(SensorWidthForType(type, true), 0));
}

uint32_t CSimLiveVideo::RowsRead() const
{
    // The range ends before its last row: the rows from first on at the row step that lie above it.
    const sSimLiveVideo& v = fState->fLiveVideo;
    const uint32_t step = std::max<uint32_t>(v.fRowStep, 1);
    // Rounds up: from row 10 to 20 at step 4 the rows are 10, 14 and 18, so three. An empty or
    // reversed range gives 0 before the subtraction can wrap.
    return v.fLastRow > v.fFirstRow ? (uint32_t(v.fLastRow) - v.fFirstRow + step - 1) / step : 0;
}

bool CSimLiveVideo::RowPairs() const
{
    return CSensorArea::GetStitchMode(fBack.Config().fSensorType) == 2 && fBack.Config().fBackType < kRowByRowBackType;
}

uint32_t CSimLiveVideo::FrameRows() const
{
    // Row pairs send both rows of each pair; four outputs read the range and its mirror below the
    // split row.
    if (IsCMos())
        return RowsRead();
    return RowPairs() || fLayout.fOutputs == 4 ? 2 * RowsRead() : RowsRead();
}

int32_t CSimLiveVideo::SensorRow(uint32_t index) const
{
    const sSimLiveVideo& v = fState->fLiveVideo;
    const uint32_t step = std::max<uint32_t>(v.fRowStep, 1);
    // A pair's two rows are adjacent and the step runs from pair to pair: from row 100 at step 8,
    // indexes 0 to 3 give 100, 101, 108 and 109. This test comes before the one for four outputs,
    // so row pairs are not mirrored.
    if (RowPairs())
        return int32_t(v.fFirstRow + (index / 2) * step + (index & 1));
    const uint32_t range = RowsRead();
    if (fLayout.fOutputs != 4 || index < range)
        return int32_t(v.fFirstRow + index * step);
    // The lower outputs read the row mirrored about the split row as the upper ones read theirs,
    // from the bottom up: in sensor order the lower rows follow the mirror of the last upper row.
    int32_t split = CSensorArea::GetFirstStitchRow(fBack.Config().fSensorType);
    // With no split row known for the sensor, the mirror lies where the range's next row would be.
    if (split < 0)
        split = int32_t(v.fFirstRow + range * step);
    // For upper rows 10, 14 and 18 and a split at 20, index 3 mirrors row 18 to 21, index 4 gives
    // 25 and index 5 gives 29.
    const uint32_t upper = range - 1 - (index - range);
    return 2 * split - 1 - int32_t(v.fFirstRow + upper * step);
}

uint32_t CSimLiveVideo::FrameRowsSent() const
{
    if (IsCMos())
        return RowsRead();
    const sSimLiveVideo& v = fState->fLiveVideo;
    const uint32_t references = v.fReferenceRows < 0 ? 0 : uint32_t(v.fReferenceRows);
    const uint32_t image = FrameRows() - std::min(FrameRows(), 2 * fLayout.fVerticalTrim);
    // For 96 image rows left after the trim and 4 reference rows, one or two outputs send 104
    // rows, with 4 dark rows at each end, and four outputs send 100.
    return image + (fLayout.fOutputs == 4 ? references : 2 * references);
}

std::vector<uint8_t> CSimLiveVideo::BuildFrame(uint32_t frame) const
{
    if (IsCMos())
        return BuildCMosFrame(frame);
    const sSimLiveVideo& v = fState->fLiveVideo;
    const uint32_t width = FrameWidth();
    const uint32_t references = v.fReferenceRows < 0 ? 0 : uint32_t(v.fReferenceRows);
    const uint32_t trim = std::min(FrameRows() / 2, fLayout.fVerticalTrim);
    const uint32_t rows = FrameRows() - 2 * trim;
    const bool four = fLayout.fOutputs == 4;
    // Four outputs at full resolution send the dark rows inside the image part, half of them
    // before the upper rows and half after the lower ones; sampled, they follow the image.
    const bool darkInside = four && Sampling(fBack) == 1;
    // With 96 image rows and 4 references on four outputs, full resolution gives before = 2 and
    // image = 100, which leaves the second part empty. Sampled, before is 0, image is 96 and the 4
    // dark rows form the second part.
    const uint32_t before = four ? (darkInside ? references / 2 : 0) : references;
    const uint32_t image = rows + (darkInside ? references : 0);   // the rows of the first part
    const uint32_t total = FrameRowsSent();

    // The frame in sensor order first.
    std::vector<uint16_t> sorted(size_t(width) * total);
    for (uint32_t r = 0; r < total; ++r) {
        const bool isImage = r >= before && r < before + rows;
        // The first image row, at r = before, maps to index trim. The result is worked out for
        // dark rows too but used only for image rows.
        const int32_t sensorRow = SensorRow(trim + r - std::min(r, before));
        const uint32_t dark = (r & 1) ? fLayout.fDarkOdd : fLayout.fDarkEven;
        for (uint32_t c = 0; c < width; ++c) {
            // The column pattern adds 0 to 4, so an even row at the default level runs from 600 to
            // 604. Image rows without a scene carry this level as well.
            const uint32_t level = dark + (c % 5);
            uint32_t value = level;
            if (isImage && fScene)
                value = SceneAt(sensorRow, int32_t(c), frame) + (fLayout.fImageOverDark ? level : 0);
            sorted[size_t(r) * width + c] = uint16_t(std::min<uint32_t>(value, 0xFFFF));
        }
    }

    // Then in the order the outputs send it.
    std::vector<uint16_t> sent = sorted;
    const uint32_t split = std::min(fLayout.fSplit ? fLayout.fSplit : width / 2, width / 2);
    if (fLayout.fOutputs == 2) {
        for (uint32_t r = 0; r < total; ++r) {
            const uint16_t* from = &sorted[size_t(r) * width];
            uint16_t* to = &sent[size_t(r) * width];
            for (uint32_t k = 0; k < split; ++k) {
                to[2 * k] = from[k];
                // A row of 8 samples with a split of 4 goes out as columns 0, 7, 1, 6, 2, 5, 3, 4.
                to[2 * k + 1] = from[2 * split - 1 - k];
            }
        }
    } else if (four) {
        // Four outputs are packed one group after another, so whatever a small split leaves
        // unfilled is zero at the end of the frame.
        std::fill(sent.begin(), sent.end(), 0);
        size_t at = 0;
        const uint32_t parts[2][2] = {{0, image}, {image, total}};
        for (const auto& part : parts) {
            const uint32_t count = part[1] - part[0];
            // In a part with an odd number of rows the middle row pairs with itself: five rows go
            // as 0 and 4, 1 and 3, 2 and 2. That is more than the part holds, and the size test in
            // the inner loop stops the writing at the end of the frame.
            for (uint32_t j = 0; j < (count + 1) / 2; ++j) {
                const uint16_t* upper = &sorted[size_t(part[0] + j) * width];
                const uint16_t* lower = &sorted[size_t(part[1] - 1 - j) * width];
                for (uint32_t k = 0; k < split && at + 4 <= sent.size(); ++k) {
                    sent[at++] = upper[k];
                    sent[at++] = upper[2 * split - 1 - k];
                    sent[at++] = lower[k];
                    sent[at++] = lower[2 * split - 1 - k];
                }
            }
        }
    }

    std::vector<uint8_t> bytes(sent.size() * 2);
    for (size_t i = 0; i < sent.size(); ++i) {
        bytes[2 * i] = uint8_t(sent[i]);
        bytes[2 * i + 1] = uint8_t(sent[i] >> 8);
    }
    return bytes;
}

bool CSimLiveVideo::IsCMos() const
{
    return fBack.Config().fSensorType == kCMosSensorType;
}

uint32_t CSimLiveVideo::DarkSamples() const
{
    return Sampling(fBack) == 1 ? kCMosDetailDarkSamples : kCMosSampledDarkSamples;
}

uint32_t CSimLiveVideo::ImageColumns() const
{
    if (fCMos.fColumns > 0)
        return fCMos.fColumns;
    const int32_t line = std::max(SensorWidthForType(fBack.Config().fSensorType, true), 0);
    const int32_t first = std::clamp(fCMos.fFirstColumn, 0, line);
    const uint32_t s = Sampling(fBack);
    // Rounds up so that the last partial step still gives a sample: 5000 columns at a sampling of
    // 3 give 1667.
    return (uint32_t(line - first) + s - 1) / s;
}

int32_t CSimLiveVideo::SensorColumn(uint32_t index) const
{
    return fCMos.fFirstColumn + int32_t(index * Sampling(fBack));
}

uint16_t CSimLiveVideo::CMosSample(int32_t row, int32_t column, uint32_t frame) const
{
    uint32_t light = 0;
    if (fScene) {
        const int32_t r = std::clamp(fCMos.fBlurRadius, 0, 64);
        uint64_t sum = 0;
        // Steps of two sites keep to one colour. A radius of 1 averages 9 sites up to two rows and
        // columns away, so near the edges the scene is asked for negative positions or ones beyond
        // the sensor and must answer them.
        for (int32_t i = -r; i <= r; ++i)
            for (int32_t j = -r; j <= r; ++j)
                sum += SceneAt(row + 2 * i, column + 2 * j, frame);
        const uint64_t n = uint64_t(2 * r + 1) * uint64_t(2 * r + 1);
        // Adding half the count rounds to nearest: over 9 sites, a sum of 40 gives 4 and a sum of
        // 41 gives 5.
        light = uint32_t((sum + n / 2) / n);
    }
    return uint16_t(std::min<uint32_t>(light + fCMos.fBlackLevel, 0xFFFF));
}

// Rows of dark samples and then the column window, little-endian 16-bit samples. The noise of the
// dark samples follows the seed and the frame's number, so a frame can be built again.
std::vector<uint8_t> CSimLiveVideo::BuildCMosFrame(uint32_t frame) const
{
    const uint32_t dark = DarkSamples();
    const uint32_t columns = ImageColumns();
    const uint32_t width = dark + columns;
    const uint32_t rows = RowsRead();
    std::minstd_rand noise(fCMos.fSeed * 2654435761u + frame + 1);
    const uint32_t spread = 2 * uint32_t(fCMos.fNoise) + 1;
    std::vector<uint8_t> bytes(size_t(width) * rows * 2);
    size_t at = 0;
    // There is no bounds check here: the loops below must write exactly `width` samples for each
    // of the `rows` rows.
    auto put = [&](uint32_t value) {
        bytes[at++] = uint8_t(value);
        bytes[at++] = uint8_t(value >> 8);
    };
    for (uint32_t r = 0; r < rows; ++r) {
        const int32_t sensorRow = SensorRow(r);
        for (uint32_t k = 0; k < dark; ++k) {
            // A noise of 6 makes the spread 13, so at black level 512 the values run from 506 to
            // 518. Signed arithmetic lets a low black level go below 0 and be clamped there
            // instead of wrapping.
            const int64_t value = int64_t(fCMos.fBlackLevel) + int64_t(noise() % spread) - fCMos.fNoise;
            put(uint32_t(std::clamp<int64_t>(value, 0, 0xFFFF)));
        }
        for (uint32_t c = 0; c < columns; ++c)
            put(CMosSample(sensorRow, SensorColumn(c), frame));
    }
    return bytes;
}

void RegisterSimLiveVideoPage(CSimBack& back, std::shared_ptr<sSimAuxState> state)
{
    back.RegisterPage(std::make_unique<CSimLiveVideoPage>(back, std::move(state)));
}

CSimLiveVideo* SimLiveVideo(CSimBack& back)
{
    // The cast also gives null when the page under this code is of another class. The model
    // belongs to the page, so the pointer is good only as long as the page is.
    const auto* page = dynamic_cast<const CSimLiveVideoPage*>(back.Page(kPageLiveVideo));
    return page ? &page->Model() : nullptr;
}
