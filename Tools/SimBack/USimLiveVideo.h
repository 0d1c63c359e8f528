#pragma once
// The simulated back's live video: page 0x26 over the readout the host sets (SimAux's
// sSimLiveVideo: run flag, first and last row, row step, interval), the frame the back works out
// from it, and the frame signal. Once running, a frame is ready every interval from the start; the
// status word shows it in bit 5 until a page reports it (USimStatusModel.h).
//
// The row step the host writes is the sensor's row step times the sampling factor: two for the
// sensors read in row pairs, one on back types from 34 on and for the other sensors.
//
// With a scene, each reported frame is built from it and served at the page's frame location
// (selector 83, the same byte as 'S'): the rows of the readout range, from its first row up to
// the row before its last, at the row step (sensors read in row pairs send both rows of each
// pair), each the sensor's whole row (the row step skips rows, never columns), little-endian
// 16-bit samples, with the dark reference rows of the layout (USimPagesAux.h) before and after the
// image, in the readout layout set (sLayout below). The scene gets the sensor row and column and
// the frame's number in the run, so a test can change brightness or focus between
// frames and plant defective columns, hot pixels or clipped samples.
//
// A CMOS back (sensor type 15) sends another frame: the rows of the readout range at the row step,
// each starting with dark samples (48 at full resolution, 16 when sampled: the black level plus
// noise from a seeded source) followed by the image samples of its column window at the same
// sampling as the rows, each the scene over the black level. The page names rows only, so the
// column window is the back's own setting (sCMos below): by default the whole sensor line from
// its first column, which is what a sampled overview of the whole sensor asks for; a host showing
// a detail window away from the left edge needs the back set to that window's columns.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class CSimBack;
struct sSimAuxState;

class CSimLiveVideo {
public:
    using tScene = std::function<uint16_t(int32_t row, int32_t column, uint32_t frame)>;
    static constexpr uint16_t kDarkLevel = 600;

    CSimLiveVideo(CSimBack& back, std::shared_ptr<sSimAuxState> state) : fBack(back), fState(std::move(state)) {}

    bool Running() const;
    // The sampling factor the row step stands for on this back.
    uint32_t Sampling(const CSimBack& back) const;
    // When the host last started live video, on the clock.
    uint64_t StartTime() const { return fStart; }
    // Frames reported so far in this run.
    uint32_t FramesReported() const { return fReported; }

    // The host wrote the page: a start (the run flag set while stopped) begins a run at `now`.
    void NoteRunFlag(uint8_t running, uint64_t now);
    // Whether a frame came since the last one reported; `report` takes it.
    bool FrameSignal(uint64_t now, bool report);

    sSimAuxState& State() const { return *fState; }

    // From now on each reported frame is built from the scene; none stops it.
    void SetScene(tScene scene);
    // The frame of the current readout, number `frame` of the run.
    std::vector<uint8_t> BuildFrame(uint32_t frame) const;
    // Samples per row and image rows of the current readout.
    uint32_t FrameWidth() const;
    uint32_t FrameRows() const;
    // The sensor row of image row `index` of the frame in sensor order.
    int32_t SensorRow(uint32_t index) const;
    // Rows the frame sends in all (image and dark rows) and its bytes.
    uint32_t FrameRowsSent() const;
    uint32_t FrameBytes() const { return FrameWidth() * FrameRowsSent() * 2; }

    // The readout layout frames are sent in. One output (the default): rows in sensor order.
    // Two outputs: every row interleaved, sample 2k the k-th from the left edge and 2k + 1 the
    // k-th from the right edge, over `fSplit` samples from each edge (half the row at most); the
    // columns beyond stay in place. Four outputs: the upper outputs read the range, the lower ones
    // at the same time the rows mirrored about the sensor's split row (its first lower row), so the
    // image rows are the range's rows and their mirrors in sensor order, then the dark rows
    // after them (none before); at full resolution the dark rows belong to the image part instead,
    // half of them above the upper rows and half below the lower ones. Each part is sent from its
    // outer rows inwards, one frame row a pair of rows in
    // groups of four: upper row from the left, upper from the right, lower from the left, lower
    // from the right. Dark samples have the level of their frame row's parity plus a small column
    // pattern; with `fImageOverDark` the image samples sit on that level too. `fVerticalTrim`
    // image rows are cut at the top and at the bottom.
    struct sLayout {
        uint32_t fOutputs = 1;
        uint32_t fSplit = 0;
        uint16_t fDarkEven = kDarkLevel;
        uint16_t fDarkOdd = kDarkLevel + 1;
        bool fImageOverDark = false;
        uint32_t fVerticalTrim = 0;
    };
    void SetLayout(const sLayout& layout) { fLayout = layout; }
    const sLayout& Layout() const { return fLayout; }

    // The frames of a CMOS back. The scene can be blurred: each image sample becomes the rounded
    // mean of the scene over the sites of its own colour within `fBlurRadius` sites (two sensor
    // columns or rows apart) either way.
    struct sCMos {
        uint16_t fBlackLevel = 512;
        uint16_t fNoise = 6;   // dark samples vary by up to this much either way
        uint32_t fSeed = 1;
        int32_t fFirstColumn = 0;
        uint32_t fColumns = 0;   // image samples a row; 0: to the end of the sensor line
        int32_t fBlurRadius = 0;
    };
    void SetCMos(const sCMos& cmos) { fCMos = cmos; }
    const sCMos& CMos() const { return fCMos; }
    bool IsCMos() const;
    // Dark samples at the start of each CMOS frame row.
    uint32_t DarkSamples() const;
    // Image samples of each CMOS frame row and the sensor column of sample `index`.
    uint32_t ImageColumns() const;
    int32_t SensorColumn(uint32_t index) const;
    // The blurred scene at a sensor site, over the black level.
    uint16_t CMosSample(int32_t row, int32_t column, uint32_t frame) const;

private:
    // Rows (or row pairs) the readout range holds at its row step.
    uint32_t RowsRead() const;
    // Whether the sensor is read in row pairs.
    bool RowPairs() const;
    std::vector<uint8_t> BuildCMosFrame(uint32_t frame) const;
    // The scene at one sensor site: a plain function is called directly, since a frame asks for
    // every site and the wrapper's calls cost more than most scenes.
    uint16_t SceneAt(int32_t row, int32_t column, uint32_t frame) const
    {
        return fPlainScene ? fPlainScene(row, column, frame) : fScene(row, column, frame);
    }

    CSimBack& fBack;
    std::shared_ptr<sSimAuxState> fState;
    tScene fScene;
    uint16_t (*fPlainScene)(int32_t, int32_t, uint32_t) = nullptr;   // the scene, when a plain function
    sLayout fLayout;
    sCMos fCMos;
    uint64_t fStart = 0;
    uint32_t fReported = 0;
};

// Registers page 0x26 over the aux pages' state.
void RegisterSimLiveVideoPage(CSimBack& back, std::shared_ptr<sSimAuxState> state);
// The live-video model of a back with the page; null otherwise.
CSimLiveVideo* SimLiveVideo(CSimBack& back);
