#pragma once
// The pictures the simulated back takes for the host. At the host's release (0xE1 without a
// slot) the back turns busy, exposes for the exposure time the host wrote to the capture page and
// reads the sensor out; the picture is stored in a free slot over the readout time as the slot
// model stores any picture (USimSlots.h), and from the end of the readout the capture page reports
// its two image values (width and height) and its data size. Between the release and that time the
// page reports zeros.
//
// Picture n (counted from 0) is the generator's capture of the back's scene with the parameters
// of capture n (as CSimBack::ExpectedCapture takes them), but the exposure time the host wrote,
// the image id of its slot as ImageUniqueID (a slot without an id leaves the generator's own) and
// a preview of the image's own size, so that its header fits the 64 KB a header read addresses. When the picture takes its slot the back's reads serve it there: its bytes on
// selector 9 and its head up to the end of the preview strip as the slot's header (USimReads.h).
// A picture is made once, at the release, where its figures are read off the picture its slot
// will hold (a series' exposure included); the slot gets it with its own id, and Capture hands
// out the same picture rather than making it again.

#include "UCaptureGenerator.h"
#include "USimPagesCapture.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

class CSimBack;

// One picture the host took.
struct sSimPicture {
    uint64_t fReleasedAt = 0;       // ms on the clock
    uint64_t fStoredAt = 0;         // the end of the readout
    uint32_t fExposureMs = 0;
    uint32_t fValue1 = 0;
    uint32_t fValue2 = 0;
    uint32_t fDataSize = 0;
    int32_t fSlot = -1;             // the slot it took; -1 before
    uint32_t fImageId = 0;
    // The output whose marker words start each readout line: the output the capture page
    // selected at the release on a back of the newest generation in the plain capture mode
    // without the vertical-shift skip; 0 without markers.
    uint32_t fMarkerOutput = 0;
    // The capture page's settings at the release: capture mode, shot kind (2 single, 3, 4 or 8
    // one exposure of a series of 4, 16 or 6, 6, 7 or 9 a series the back continues), the host
    // value, the shot parameter and the shot interval (ms).
    uint32_t fCaptureMode = 0;
    uint32_t fShotKind = 0;
    uint32_t fHostValue = 0;
    uint32_t fShotParameter = 0;
    uint32_t fShotInterval = 0;
    // How it came about: the host's release, the back continuing a series (fSeriesShot 1 on),
    // or a release on the camera.
    bool fContinued = false;
    bool fOnCamera = false;
    uint32_t fSeriesShot = 0;
};

// The black level of the back's samples (the generator's, as its overscan shows).
constexpr int32_t kSimBlackLevel = 256;

// Turns a capture of the generator into the one it makes from the same parameters with capture id
// `id`: the id only writes the text of ImageUniqueID, which keeps its length. False, the capture
// untouched, when either id is 0 or the old id's text does not stand exactly once in the file.
bool SimRelabelCapture(sCaptureResult& capture, uint64_t id);

// The shots a series of this shot kind holds, and whether the back continues it by itself.
uint32_t SimSeriesShots(uint32_t shotKind);
bool SimSeriesContinues(uint32_t shotKind);

class CSimPictures {
public:
    // Attaches to the back's slot model and capture page (both must be registered); the object
    // must outlive every command the back answers.
    explicit CSimPictures(CSimBack& back);
    ~CSimPictures();
    CSimPictures(const CSimPictures&) = delete;
    CSimPictures& operator=(const CSimPictures&) = delete;

    // What the next pictures report, in place of their capture's figures: image values and data
    // size (bytes). The bytes served stay the capture's, zeros past its end.
    void SetPicture(uint32_t value1, uint32_t value2, uint32_t dataSize);
    // The sensor's readout after the exposure, ms.
    void SetReadoutTime(uint32_t ms);

    std::vector<sSimPicture> Taken() const;
    // The readout lines of picture n as the sensor delivered them: the capture's raw samples row
    // by row, each line starting with the marker words of the picture's marker output
    // (SimReadoutMarkerWords, USimLoopChannel.h) in place of its first samples. Empty before the
    // picture took its slot or when its capture cannot be made.
    std::vector<std::vector<uint16_t>> ReadoutLines(size_t n) const;

    // The generator's parameters of picture n with image id `imageId`.
    sCaptureParameters Parameters(uint32_t n, uint32_t exposureMs, uint32_t imageId) const;

    // ---- Card-back series ----
    // A release on the camera side at `at` (ms on the clock): the exposure fills a slot as the
    // camera's releases do and is recorded as picture n like the host's.
    void ReleaseOnCamera(uint64_t at);
    // The shot kinds of the capture page writes that started no picture, in order: the capture
    // flags (the kind the host wrote) and the reset of the capture mode (16).
    std::vector<uint32_t> SettingWrites() const;
    // Faults: from now on the pictures never report their figures (the capture page keeps zeros).
    void SetNeverReady(bool never);
    // The slots hold each picture's samples (its top dark rows, then its raw strip) as a card back
    // sends them after the header, in place of the whole file; the data size follows.
    void SetSamplesOnly(bool samplesOnly);
    // With samples alone: the back corrects each single shot the host releases wholly before it
    // leaves, as a back does that streams the host no calibration (SimBackCorrectsWholly,
    // USimBackCorrection.h): its slot holds the corrected image alone after a header that says
    // nothing is left to correct (flags 1). Capture still gives the picture as the sensor took
    // it, the one its card would hold. Off by default.
    void SetCorrectsSingleShots(bool corrects);
    // The capture picture n is served from (the series model's parameters).
    sCaptureResult Capture(size_t n) const;
    // The bytes a slot holds for a capture.
    std::vector<uint8_t> SlotBytes(const sCaptureResult& capture) const;
    // Their count, without making them.
    size_t SlotSize(const sCaptureResult& capture) const;
    // Where the exposure of picture n looked: the entry of the back's shift table it was taken
    // at (-1: no series position, as a single exposure or the dark frame) and the scene's output
    // grid, `step` output pixels a sensor pixel, the sample of sensor position (x, y) being the
    // scene's (MultiShotScene, seeded with the first picture's seed, over the image's size times
    // the step) channel of the position's colour site at (step x + dx, step y + dy). The sensor
    // stops at four half-pixel positions along each axis over the table's span, the table's
    // axes those of the image. False when n is no exposure of a multi-shot series or the back
    // has no shift table.
    bool ShotPosition(size_t n, int32_t& entry, int32_t& step, double& dx, double& dy) const;
    // Sensor pixels with dark current, (column, row) of the image and the level they add to the
    // dark frame and to every exposure of a series.
    struct sHotPixel {
        int32_t fX = 0, fY = 0;
        int32_t fLevel = 0;
    };
    void SetHotPixels(std::vector<sHotPixel> hot);
    // Faults of exposures of every series the back takes, each at an entry of the shift table
    // from 1 to 15 (a shot after the first, which the host measures the others against; -1:
    // none): the exposure at fDimEntry sees fLight times the scene's light (a flash that fired
    // at a fraction of its power), the one at fMovedEntry the scene moved by (fMoveX, fMoveY)
    // pixels of the scene's output grid (a subject that moved between the shots). ShotPosition
    // still gives the table's position.
    struct sShotFault {
        int32_t fDimEntry = -1;
        double fLight = 1.0;
        int32_t fMovedEntry = -1;
        double fMoveX = 0, fMoveY = 0;
    };
    void SetShotFault(const sShotFault& fault);
    // Makes the captures in place of the generator (MakeCapture's contract), e.g. to hand out
    // captures made once beforehand; none: the generator.
    using tCaptureMaker = std::function<int32_t(const sCaptureParameters&, sCaptureResult&)>;
    void SetCaptureMaker(tCaptureMaker maker);

private:
    int32_t Make(const sCaptureParameters& parameters, sCaptureResult& capture, std::string* error = nullptr) const;
    // SlotBytes into `bytes`, whose memory it reuses.
    void FillSlotBytes(const sCaptureResult& capture, std::vector<uint8_t>& bytes) const;
    void Release(uint64_t now);
    void Stored(size_t n, uint32_t slot, uint32_t imageId);
    // What the back sends of picture n made as `capture` with image id `imageId`: `capture`
    // itself, or a single shot corrected wholly into `corrected` (SetCorrectsSingleShots).
    const sCaptureResult& Sent(size_t n, uint32_t imageId, const sCaptureResult& capture,
                               sCaptureResult& corrected) const;

    void Written(const sSimCaptureSettings& settings);
    void Continue(size_t first, uint64_t at, uint32_t shot);
    // The generator's parameters of picture n as the series model changes them: the exposures
    // of a series share the scene, the dark frame is the black level with its noise.
    sCaptureParameters PictureParameters(size_t n, uint32_t imageId) const;
    // How far preshot n's light still drifts across the frame before the back settled: the
    // first fPreshotSettle preshots of a series drift, by an amount that shrinks from one to
    // the next (0.05 times the square of the preshots left to settle), so that the last of them
    // already matches the settled ones within the host's tight limit. 0 for other pictures.
    double PreshotDrift(size_t n) const;
    // Picture n as the back serves it: the capture of PictureParameters, an exposure of a
    // multi-shot series sampling the scene at its shift position, the listed hot pixels in the
    // dark frame and the series. 0 or the generator's failure.
    int32_t MakePicture(size_t n, uint32_t imageId, sCaptureResult& capture, std::string* error = nullptr) const;
    // Picture n as made for its slot, kept for the slot and for Capture (rather than made again):
    // made at the release with image id 1, then given its slot's id when it takes the slot.
    // Pictures past a budget of bytes are made again when asked for.
    struct sMadePicture {
        uint32_t fImageId = 0;
        sCaptureResult fCapture;
    };
    static constexpr size_t kKeptBytes = size_t(256) << 20;
    // The kept picture n given image id `imageId`; null when none is kept.
    const sCaptureResult* Retag(size_t n, uint32_t imageId);
    // Keeps picture n (moved from `capture`) and gives it back; null, `capture` untouched, when
    // it is not kept.
    const sCaptureResult* Keep(size_t n, uint32_t imageId, sCaptureResult& capture);
    std::map<size_t, sMadePicture> fMade;
    size_t fMadeBytes = 0;
    // The generator's last captures with their parameters: the pictures of a series share their
    // parameters but for the capture id, so the next one is a copy relabelled, not made again.
    struct sGenerated {
        sCaptureParameters fParameters;
        sCaptureResult fCapture;
    };
    static constexpr size_t kGeneratedKept = 2;
    static constexpr size_t kGeneratedBytes = size_t(64) << 20;   // each at most
    mutable std::vector<sGenerated> fGenerated;                   // the newest first
    std::vector<sHotPixel> fHotPixels;
    sShotFault fShotFault;
    tCaptureMaker fMaker;

    CSimBack& fBack;
    std::vector<uint32_t> fSettingWrites;
    uint32_t fReleasesSeen = 0;             // the page writes a release has taken
    bool fNeverReady = false;
    bool fSamplesOnly = false;
    bool fCorrectsSingleShots = false;
    bool fFigures = false;          // SetPicture's figures in place of the capture's
    uint32_t fValue1 = 0;
    uint32_t fValue2 = 0;
    uint32_t fDataSize = 0;
    uint32_t fReadoutMs = 800;
    std::vector<sSimPicture> fTaken;
    // Whether this object still exists when a scripted exposure takes its slot.
    std::shared_ptr<bool> fAlive = std::make_shared<bool>(true);
};
