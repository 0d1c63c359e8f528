/*
 * Plays the pictures a simulated back takes, from the release to the bytes in a slot. Hooks on the
 * back bring in settings writes, host releases and capture reports. A release adds an entry to
 * fTaken, works out the picture's size and scripts the exposure with the slots; when the slot
 * fills, Stored finds or makes the capture and passes its header and bytes to the back's reads.
 * Pending exposures address fTaken by index, so entries must not be removed or reordered. Two
 * caches save work: fMade holds finished pictures, fGenerated the generator's output before series
 * effects are applied.
 */
#include "USimPictures.h"

#include "UMultiShotDocument.h"
#include "USimBack.h"
#include "USimBackCorrection.h"
#include "USimLoopChannel.h"
#include "USimPagesCapture.h"
#include "USimReads.h"
#include "USimSlots.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

namespace {
// The text of ImageUniqueID the generator writes for a capture id.
std::string UniqueIdText(uint64_t id)
{
    char text[40];
    // The text has 32 characters for every id: sixteen zeros, then the id as sixteen hex digits,
    // so 255 ends in 00000000000000FF. SimRelabelCapture relies on this fixed length to overwrite
    // one id with another in place.
    std::snprintf(text, sizeof text, "0000000000000000%016llX", static_cast<unsigned long long>(id));
    return text;
}

size_t BytesOf(const sCaptureResult& capture)
{
    // Approximate memory of a capture, used for the cache limits. The sample vectors count two
    // bytes an element, so 100 samples add 200.
    return capture.fBytes.size() +
           2 * (capture.fSamples.size() + capture.fTopDark.size() + capture.fBlackFrame.size()) +
           capture.fCalibrationBlock.size();
}

// Whether the generator makes the same capture of both but for the capture id.
bool SameButCaptureId(sCaptureParameters a, sCaptureParameters b)
{
    a.fCaptureId = b.fCaptureId = 0;
    // NaN is not equal even to itself, so two captures without an altitude would never match. Both
    // parameters are copies, so the caller's values stay as they are.
    if (std::isnan(a.fGpsAltitude) && std::isnan(b.fGpsAltitude))
        a.fGpsAltitude = b.fGpsAltitude = 0;
    return a == b;
}
}   // namespace

// The hooks capture this object, so it must stay at its address until the destructor has taken
// them off the back again.
CSimPictures::CSimPictures(CSimBack& back) : fBack(back)
{
    fBack.Slots().SetHostExposureHook([this](uint64_t now) { Release(now); });
    SetSimCaptureWriteHook(fBack, [this](const sSimCaptureSettings& settings) { Written(settings); });
    SetSimCaptureReportHook(fBack, [this](uint64_t now, sSimCaptureReport& report) {
        if (fTaken.empty())
            return;
        const sSimPicture& last = fTaken.back();
        // Only the latest picture is reported, and as zeros until it is stored. Released at 1000
        // with 200 ms exposure and 500 ms readout, it shows its figures from 1700 on.
        if (now < last.fStoredAt || fNeverReady) {
            report.fPictureDimension1 = 0;
            report.fPictureDimension2 = 0;
            report.fPictureDataSize = 0;
        } else {
            report.fPictureDimension1 = last.fValue1;
            report.fPictureDimension2 = last.fValue2;
            report.fPictureDataSize = last.fDataSize;
        }
    });
}

CSimPictures::~CSimPictures()
{
    // Exposures already scripted with the slots are not withdrawn here; their callbacks hold a
    // weak reference to fAlive and do nothing once it has expired.
    fBack.Slots().SetHostExposureHook(nullptr);
    SetSimCaptureReportHook(fBack, nullptr);
    SetSimCaptureWriteHook(fBack, nullptr);
}

// Fixes the figures for later host releases, which then skip making the capture in advance.
// Entries already in fTaken keep theirs, and ReleaseOnCamera goes on measuring its own.
void CSimPictures::SetPicture(uint32_t value1, uint32_t value2, uint32_t dataSize)
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    fFigures = true;
    fValue1 = value1;
    fValue2 = value2;
    fDataSize = dataSize;
}

// Takes effect with the next release, because the time a picture is stored is worked out when it
// is released.
void CSimPictures::SetReadoutTime(uint32_t ms)
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    fReadoutMs = ms;
}

std::vector<sSimPicture> CSimPictures::Taken() const
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    return fTaken;
}

std::vector<std::vector<uint16_t>> CSimPictures::ReadoutLines(size_t n) const
{
    sSimPicture picture;
    {
        std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
        // An exposure that has not reached a slot yet has no lines to show, just like an index
        // past the end.
        if (n >= fTaken.size() || fTaken[n].fSlot < 0)
            return {};
        picture = fTaken[n];
    }
    sCaptureResult capture;
    if (Make(Parameters(uint32_t(n), picture.fExposureMs, picture.fImageId), capture) != 0 ||
        capture.fRawHeight <= 0 || capture.fSamples.empty())
        return {};
    // The width comes from the sample count, so a row covers everything stored for it: 6000
    // samples in 50 rows give 120 a row.
    const size_t width = capture.fSamples.size() / size_t(capture.fRawHeight);
    std::vector<std::vector<uint16_t>> lines(size_t(capture.fRawHeight));
    for (size_t line = 0; line < lines.size(); ++line) {
        const auto first = capture.fSamples.begin() + std::ptrdiff_t(line * width);
        lines[line].assign(first, first + std::ptrdiff_t(width));
        uint16_t markers[4];
        const int32_t count = SimReadoutMarkerWords(picture.fMarkerOutput, int32_t(line), markers);
        // The marker words replace the first samples of the line, and a line shorter than its
        // markers takes only as many as fit.
        for (int32_t i = 0; i < count && size_t(i) < width; ++i)
            lines[line][size_t(i)] = markers[i];
    }
    return lines;
}

sCaptureParameters CSimPictures::Parameters(uint32_t n, uint32_t exposureMs, uint32_t imageId) const
{
    sCaptureParameters parameters = SimCaptureParameters(fBack.Config(), n, fBack.BackSerial());
    // The exposure is a fraction of a second in thousandths: 250 ms becomes 250/1000, and 0 ms is
    // raised to 1/1000 so that the numerator is never zero.
    parameters.fExposureNumerator = std::max<uint32_t>(exposureMs, 1);
    parameters.fExposureDenominator = 1000;
    parameters.fCaptureId = imageId;
    if (parameters.fPreviewWidth <= 0 || parameters.fPreviewHeight <= 0) {
        parameters.fPreviewWidth = parameters.fWidth;
        parameters.fPreviewHeight = parameters.fHeight;
    }
    return parameters;
}

// Enters a host release: copies the settings in force, finds the picture's figures, marks the back
// busy, scripts the exposure and, for a series that runs on by itself, enters its other shots as
// well.
void CSimPictures::Release(uint64_t now)
{
    sSimPicture picture;
    picture.fReleasedAt = now;
    const sSimCaptureSettings settings = SimCaptureSettings(fBack);
    picture.fExposureMs = settings.fExposureTime;
    picture.fCaptureMode = settings.fCaptureMode;
    picture.fShotKind = settings.fShotKind;
    picture.fHostValue = settings.fHostValue;
    picture.fShotParameter = settings.fShotParameter;
    picture.fShotInterval = settings.fShotInterval;
    // The write counter tells whether settings were written since the last release. With 3 writes
    // and 2 seen, the newest entry is dropped and 3 is remembered; a second release without
    // another write then drops nothing.
    if (!fSettingWrites.empty() && fReleasesSeen < settings.fWrites) {
        fSettingWrites.pop_back();          // the write that set this release up
        fReleasesSeen = settings.fWrites;
    }
    if (fBack.Config().fGeneration == eSimGeneration::kX1006 && settings.fCaptureMode == 0 &&
        settings.fSkipVerticalShift == 0)
        picture.fMarkerOutput = settings.fSelectedOutput;
    picture.fStoredAt = now + picture.fExposureMs + fReadoutMs;
    // The entry goes in before its figures are known because MakePicture and Sent read fTaken[n].
    // The completed copy replaces it further down.
    fTaken.push_back(picture);
    const size_t n = fTaken.size() - 1;
    if (fFigures) {
        picture.fValue1 = fValue1;
        picture.fValue2 = fValue2;
        picture.fDataSize = fDataSize;
    } else {
        // The picture its slot will hold, with image id 1: the id only changes the text of
        // ImageUniqueID, which keeps its length, so the size known now is the size of the picture
        // stored later.
        sCaptureResult capture;
        std::string error;
        const bool made = MakePicture(n, 1, capture, &error) == 0;
        if (!made)
            fprintf(stderr, "Simulated back: picture %zu cannot be made: %s\n", n, error.c_str());
        picture.fValue1 = uint32_t(std::max(capture.fImageWidth, 0));
        picture.fValue2 = uint32_t(std::max(capture.fImageHeight, 0));
        sCaptureResult corrected;
        // Measured on what Sent returns, since Stored fills the slot from the same choice of plain
        // or corrected capture.
        picture.fDataSize = uint32_t(SlotSize(made ? Sent(n, 1, capture, corrected) : capture));
        // This comes last because Keep moves the capture away. Stored then usually finds it in
        // fMade and only has to change the id.
        if (made)
            Keep(n, 1, capture);
    }
    fTaken[n] = picture;
    // Busy from the release to the end of the readout; the slot fills during the readout.
    const uint64_t clock = SimClockNow();
    // Measured from the clock as it stands now, which may have moved on since the release. A
    // picture stored at 1700 with the clock at 1100 leaves 600 ms, and one already due still gets
    // 1 ms.
    const uint64_t left = picture.fStoredAt > clock ? picture.fStoredAt - clock : 0;
    fBack.SetBusyFor(uint32_t(std::max<uint64_t>(left, 1)));
    std::weak_ptr<bool> alive = fAlive;
    fBack.Slots().ScriptRemoteExposure(now + picture.fExposureMs, picture.fDataSize, fReadoutMs,
                                       [this, alive, n](uint32_t slot, uint32_t imageId) {
                                           if (!alive.expired())
                                               Stored(n, slot, imageId);
                                       });
    // A series the back continues by itself at the interval.
    if (SimSeriesContinues(picture.fShotKind)) {
        // A nonzero interval in the configuration overrides the one the host asked for, and the
        // minimum of 1 ms keeps the shots at distinct times.
        const uint32_t interval = std::max<uint32_t>(
            fBack.Config().fSeriesIntervalMs ? fBack.Config().fSeriesIntervalMs : picture.fShotInterval, 1);
        // All remaining shots are entered now, the release itself being shot 0. Kind 6 released at
        // 1000 with an interval of 2000 gets shots 1 to 3 at 3000, 5000 and 7000.
        for (uint32_t shot = 1; shot < SimSeriesShots(picture.fShotKind); ++shot)
            Continue(n, now + uint64_t(shot) * interval, shot);
    }
}

// ---- Card-back series ----

uint32_t SimSeriesShots(uint32_t shotKind)
{
    switch (shotKind) {
    case 3: case 6: return 4;
    case 4: case 7: return 16;
    case 8: case 9: return 6;
    default: return 1;
    }
}

// These kinds need one release for the whole series. Kinds 3, 4 and 8 have the same shot counts
// but take one exposure for each release.
bool SimSeriesContinues(uint32_t shotKind)
{
    return shotKind == 6 || shotKind == 7 || shotKind == 9;
}

// Logs the shot kind of each settings write. Release takes the newest one out again when it
// belongs to that release, so writes that led to no release remain.
void CSimPictures::Written(const sSimCaptureSettings& settings)
{
    fSettingWrites.push_back(settings.fShotKind);
}

sCaptureParameters CSimPictures::PictureParameters(size_t n, uint32_t imageId) const
{
    const sSimPicture& picture = fTaken[n];
    const bool dark = picture.fHostValue == 1024;
    const bool series = dark || picture.fShotKind >= 3;
    // A single picture is generated under its own index, while dark pictures and series exposures
    // all use index 0 below.
    if (!series)
        return Parameters(uint32_t(n), picture.fExposureMs, imageId);
    // One scene and one noise for the whole series: that of the model's first picture.
    sCaptureParameters parameters = Parameters(0, picture.fExposureMs, imageId);
    if (dark) {
        parameters.fFlatScene = 1;
        return parameters;
    }
    return parameters;
}

// Strength of the left-to-right light change in a preshot, or 0 for a picture without one. A
// preshot here is a host exposure of a series with shot parameter 0, taken before any dark
// picture. The caller must pass a valid index.
double CSimPictures::PreshotDrift(size_t n) const
{
    const sSimPicture& picture = fTaken[n];
    if (picture.fHostValue == 1024 || picture.fShotKind < 3)
        return 0;
    bool darkTaken = false;
    uint32_t preshot = 0;
    for (size_t i = 0; i < n; ++i) {
        const sSimPicture& earlier = fTaken[i];
        if (earlier.fHostValue == 1024)
            darkTaken = true;
        else if (!earlier.fContinued && earlier.fShotParameter == 0 && !SimSeriesContinues(earlier.fShotKind))
            ++preshot;
    }
    const bool isPreshot = !darkTaken && !picture.fContinued && picture.fShotParameter == 0 &&
                           !SimSeriesContinues(picture.fShotKind);
    const uint32_t settle = fBack.Config().fPreshotSettle;
    if (!isPreshot || preshot >= settle)
        return 0;
    // The change fades with the square of the preshots still to go: with a settle count of 3, the
    // first three get 0.45, 0.2 and 0.05, and later ones none.
    const double left = double(settle - preshot);
    return 0.05 * left * left;
}

std::vector<uint32_t> CSimPictures::SettingWrites() const
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    return fSettingWrites;
}

// Affects only the capture report, which stays at zeros. The pictures are still made and stored in
// their slots.
void CSimPictures::SetNeverReady(bool never)
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    fNeverReady = never;
}

// Enters a release made on the camera instead of by the host. It follows the same path to Stored,
// but does not mark the back busy, touch the logged settings writes or start a series.
void CSimPictures::ReleaseOnCamera(uint64_t at)
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    sSimPicture picture;
    picture.fReleasedAt = at;
    picture.fOnCamera = true;
    picture.fExposureMs = SimCaptureSettings(fBack).fExposureTime;
    picture.fStoredAt = at + picture.fExposureMs + fReadoutMs;
    sCaptureResult capture;
    // The entry is not in fTaken yet, so its parameters come from the index it is about to get
    // rather than from PictureParameters.
    Make(Parameters(uint32_t(fTaken.size()), picture.fExposureMs, 1), capture);
    picture.fValue1 = uint32_t(std::max(capture.fImageWidth, 0));
    picture.fValue2 = uint32_t(std::max(capture.fImageHeight, 0));
    picture.fDataSize = uint32_t(SlotSize(capture));
    fTaken.push_back(picture);
    const size_t n = fTaken.size() - 1;
    std::weak_ptr<bool> alive = fAlive;
    fBack.Slots().ScriptRemoteExposure(at + picture.fExposureMs, picture.fDataSize, fReadoutMs,
                                       [this, alive, n](uint32_t slot, uint32_t imageId) {
                                           if (!alive.expired())
                                               Stored(n, slot, imageId);
                                       });
}

// The back takes exposure `shot` of the series that picture `first` started, and schedules the
// next one until the series is complete.
void CSimPictures::Continue(size_t first, uint64_t at, uint32_t shot)
{
    // Copied by value, because the push_back below may move the elements of fTaken and leave a
    // reference dangling.
    const sSimPicture start = fTaken[first];
    sSimPicture picture = start;
    picture.fReleasedAt = at;
    picture.fStoredAt = at + picture.fExposureMs + fReadoutMs;
    picture.fContinued = true;
    picture.fSeriesShot = shot;
    // The slot and image id belong to the first shot and are reset until Stored fills them in. The
    // size is kept from the first shot, so no capture is made at this point.
    picture.fSlot = -1;
    picture.fImageId = 0;
    fTaken.push_back(picture);
    const size_t n = fTaken.size() - 1;
    std::weak_ptr<bool> alive = fAlive;
    fBack.Slots().ScriptRemoteExposure(at + picture.fExposureMs, picture.fDataSize, fReadoutMs,
                                       [this, alive, n](uint32_t slot, uint32_t imageId) {
                                           if (!alive.expired())
                                               Stored(n, slot, imageId);
                                       });
}

// Runs when the exposure has its slot and image id. A capture kept since the release is relabelled
// with the id; otherwise it is made now and offered to the cache.
void CSimPictures::Stored(size_t n, uint32_t slot, uint32_t imageId)
{
    sSimPicture& picture = fTaken[n];
    picture.fSlot = int32_t(slot);
    picture.fImageId = imageId;
    sCaptureResult made;
    const sCaptureResult* capture = Retag(n, imageId);
    if (!capture) {
        if (MakePicture(n, imageId, made) != 0)
            return;
        capture = Keep(n, imageId, made);
        // When Keep declines it has not moved anything out, so the local capture is still whole.
        if (!capture)
            capture = &made;
    }
    // Sent may return a reference to this object, so it has to live until the bytes are written.
    sCaptureResult corrected;
    const sCaptureResult& sent = Sent(n, imageId, *capture, corrected);
    fBack.Reads().SetHeader(slot, CSimReads::HeaderOf(sent));
    {
        // In the memory of the picture the slot held before.
        std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
        std::vector<uint8_t> bytes = fBack.Reads().TakePicture(slot);
        FillSlotBytes(sent, bytes);
        fBack.Reads().SetPicture(slot, std::move(bytes));
    }
    // The host's own release is read from its slot at once; the series the back continues and
    // the camera's releases wait for the host to take them over.
    if (fSamplesOnly && !picture.fContinued && !picture.fOnCamera)
        fBack.Slots().SetCurrentImage(int32_t(slot));
}

// Decides between whole files and bare samples in the slots. The size is announced at the release
// and the bytes are written later, so a change in between would make the two disagree.
void CSimPictures::SetSamplesOnly(bool samplesOnly)
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    fSamplesOnly = samplesOnly;
}

// Has an effect only together with samples-only slots, as Sent tests both.
void CSimPictures::SetCorrectsSingleShots(bool corrects)
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    fCorrectsSingleShots = corrects;
}

// Chooses what the slot gets: a corrected copy for a plain single shot released by the host, the
// capture itself for everything else. The result refers to one of the two arguments, so both must
// outlive its use.
const sCaptureResult& CSimPictures::Sent(size_t n, uint32_t imageId, const sCaptureResult& capture,
                                         sCaptureResult& corrected) const
{
    if (!fSamplesOnly || !fCorrectsSingleShots || n >= fTaken.size())
        return capture;
    const sSimPicture& picture = fTaken[n];
    if (picture.fHostValue == 1024 || picture.fShotKind >= 3 || picture.fContinued || picture.fOnCamera)
        return capture;
    std::string why;
    // A correction that fails is reported, and the uncorrected capture goes out in its place.
    if (!SimBackCorrectedResult(PictureParameters(n, imageId), capture, true, corrected, &why)) {
        fprintf(stderr, "Simulated back: picture %zu cannot be corrected: %s\n", n, why.c_str());
        return capture;
    }
    return corrected;
}

sCaptureResult CSimPictures::Capture(size_t n) const
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    sCaptureResult capture;
    if (n >= fTaken.size())
        return capture;
    // A kept capture counts only if it carries the picture's present image id. Otherwise one is
    // made for this call and not cached. The result is the capture before any correction by Sent.
    if (const auto kept = fMade.find(n); kept != fMade.end() && kept->second.fImageId == fTaken[n].fImageId)
        return kept->second.fCapture;
    MakePicture(n, fTaken[n].fImageId, capture);
    return capture;
}

size_t CSimPictures::SlotSize(const sCaptureResult& capture) const
{
    if (!fSamplesOnly)
        return capture.fBytes.size();
    // A strip that would run past the end of the file is left out. With 100 dark samples and a
    // strip of 6000 bytes the size is 6200, without the strip 200.
    const bool strip = size_t(capture.fRawOffset) + capture.fRawByteCount <= capture.fBytes.size();
    return capture.fTopDark.size() * 2 + (strip ? size_t(capture.fRawByteCount) : 0);
}

std::vector<uint8_t> CSimPictures::SlotBytes(const sCaptureResult& capture) const
{
    std::vector<uint8_t> bytes;
    FillSlotBytes(capture, bytes);
    return bytes;
}

void CSimPictures::FillSlotBytes(const sCaptureResult& capture, std::vector<uint8_t>& bytes) const
{
    // Sized (the memory of a picture as large takes it as it stands), then written whole.
    bytes.resize(SlotSize(capture));
    uint8_t* at = bytes.data();
    if (!fSamplesOnly) {
        if (!bytes.empty())
            std::memcpy(at, capture.fBytes.data(), bytes.size());
        return;
    }
    // The dark rows come in the capture's byte order, as its raw strip does.
    const bool bigEndian = !capture.fBytes.empty() && capture.fBytes[0] == 'M';
    // A file beginning with M is taken as big-endian: sample 0x1234 is written as 12 34, otherwise
    // as 34 12.
    for (uint16_t sample : capture.fTopDark) {
        *at++ = uint8_t(bigEndian ? sample >> 8 : sample);
        *at++ = uint8_t(bigEndian ? sample : sample >> 8);
    }
    // The same test as in SlotSize, so the copy happens exactly when the buffer was sized for it.
    if (size_t(capture.fRawOffset) + capture.fRawByteCount <= capture.fBytes.size())
        std::memcpy(at, capture.fBytes.data() + capture.fRawOffset, capture.fRawByteCount);
}

// ---- Where a series' exposures look ----

bool CSimPictures::ShotPosition(size_t n, int32_t& entry, int32_t& step, double& dx, double& dy) const
{
    // Finds where a series exposure looks, from its shift table entry. When it returns false the
    // outputs hold entry -1, step 1 and no shift.
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    entry = -1;
    step = 1;
    dx = dy = 0;
    if (n >= fTaken.size())
        return false;
    const sSimPicture& picture = fTaken[n];
    const uint32_t shots = SimSeriesShots(picture.fShotKind);
    const std::vector<std::pair<int8_t, int8_t>>& table = fBack.Config().fShiftTable;
    if (picture.fHostValue == 1024 || shots < 4 || table.size() != 16)
        return false;
    // The table entry: the host names it for a single exposure of a series (0 for a preshot);
    // the back continues its own series through the entries in order, a six-shot series
    // taking entries 12 and 13 for its fifth and sixth exposures.
    int32_t index = picture.fContinued ? int32_t(picture.fSeriesShot) : int32_t(picture.fShotParameter);
    if (picture.fContinued && shots == 6 && index >= 4)
        index += 8;
    if (index < 0 || index >= 16)
        return false;
    int32_t minX = table[0].first, maxX = minX, minY = table[0].second, maxY = minY;
    for (const auto& [x, y] : table) {
        minX = std::min<int32_t>(minX, x);
        maxX = std::max<int32_t>(maxX, x);
        minY = std::min<int32_t>(minY, y);
        maxY = std::max<int32_t>(maxY, y);
    }
    // The sensor stops at four half-pixel positions along each axis over the table's span; the
    // exposure looks at the whole output pixel its stop reaches.
    auto stop = [](int32_t value, int32_t minimum, int32_t maximum) {
        // Splits the span into four ranges. For a table running from 0 to 6, mid is 3 and third is
        // 2, so the values 0, 2, 4 and 6 give stops 0, 1, 2 and 3.
        const int32_t mid = (minimum + maximum) / 2, third = (maximum - minimum) / 3;
        return value < mid - third ? 0 : value < mid ? 1 : value < mid + third ? 2 : 3;
    };
    entry = index;
    // Output pixels per sensor pixel along each axis: one for a four-shot series, two for the
    // longer ones.
    step = shots == 4 ? 1 : 2;
    // The integer division rounds down to whole output pixels. Stops 0 to 3 give 0, 0, 1, 1 at
    // step 1 and 0, 1, 2, 3 at step 2; dy is the same less one step.
    dx = double(step * stop(table[size_t(index)].first, minX, maxX) / 2);
    dy = double(step * stop(table[size_t(index)].second, minY, maxY) / 2 - step);
    return true;
}

// Finished pictures came from the former source and are dropped. fGenerated can stay, since Make
// does not look at it while a maker is set.
void CSimPictures::SetCaptureMaker(tCaptureMaker maker)
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    fMaker = std::move(maker);
    fMade.clear();
    fMadeBytes = 0;
}

// Changes the capture id in the file bytes without generating the picture again. It refuses when
// either id is 0 or the old text is missing or occurs twice, and then leaves the capture
// untouched.
bool SimRelabelCapture(sCaptureResult& capture, uint64_t id)
{
    if (capture.fCaptureId == 0 || id == 0)
        return false;
    if (capture.fCaptureId == id)
        return true;
    std::vector<uint8_t>& bytes = capture.fBytes;
    const std::string from = UniqueIdText(capture.fCaptureId), to = UniqueIdText(id);
    auto* const at = static_cast<uint8_t*>(memmem(bytes.data(), bytes.size(), from.data(), from.size()));
    if (!at)
        return false;
    // The second search starts one byte after the first hit, so even an overlapping occurrence is
    // found.
    const size_t after = size_t(at - bytes.data()) + 1;
    if (memmem(bytes.data() + after, bytes.size() - after, from.data(), from.size()))
        return false;
    std::memcpy(at, to.data(), to.size());
    capture.fCaptureId = id;
    return true;
}

// Gets a capture from the maker if one is set, else from a cached one that differs only in its id,
// else from the generator. Nonzero means failure.
int32_t CSimPictures::Make(const sCaptureParameters& parameters, sCaptureResult& capture, std::string* error) const
{
    if (fMaker)
        return fMaker(parameters, capture);
    if (parameters.fCaptureId == 0)
        return MakeCapture(parameters, capture, error);
    {
        std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
        for (const sGenerated& generated : fGenerated)
            if (SameButCaptureId(generated.fParameters, parameters)) {
                // Relabelled as a copy, so the cached capture keeps the id that matches its stored
                // parameters.
                sCaptureResult copy = generated.fCapture;
                if (SimRelabelCapture(copy, parameters.fCaptureId)) {
                    capture = std::move(copy);
                    return 0;
                }
            }
    }
    const int32_t made = MakeCapture(parameters, capture, error);
    if (made != 0 || BytesOf(capture) > kGeneratedBytes)
        return made;
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    // The newest goes to the front, so the one dropped from the back is the one generated longest
    // ago, however often it was used.
    fGenerated.insert(fGenerated.begin(), sGenerated{parameters, capture});
    if (fGenerated.size() > kGeneratedKept)
        fGenerated.pop_back();
    return made;
}

// Returns the kept capture of picture n under the given id, or null if it has to be made. The
// pointer is good only until fMade changes.
const sCaptureResult* CSimPictures::Retag(size_t n, uint32_t imageId)
{
    const auto kept = fMade.find(n);
    if (kept == fMade.end())
        return nullptr;
    sMadePicture& made = kept->second;
    if (made.fImageId == imageId)
        return &made.fCapture;
    // Another id: its text in place of the kept one's, where that stands once in the file (id 0
    // leaves the generator's own id: made afresh).
    if (made.fImageId == 0 || !SimRelabelCapture(made.fCapture, imageId)) {
        // fMadeBytes must stay the sum over fMade, so the size is taken off before the entry goes.
        // Relabelling keeps the length and needs no adjustment.
        fMadeBytes -= BytesOf(made.fCapture);
        fMade.erase(kept);
        return nullptr;
    }
    made.fImageId = imageId;
    return &made.fCapture;
}

// Moves a finished picture into fMade and returns its new place. On null the caller still owns the
// capture unchanged; otherwise it must go on with the returned pointer.
const sCaptureResult* CSimPictures::Keep(size_t n, uint32_t imageId, sCaptureResult& capture)
{
    // Captures from a maker are the maker's to keep.
    if (fMaker)
        return nullptr;
    if (const auto kept = fMade.find(n); kept != fMade.end()) {
        fMadeBytes -= BytesOf(kept->second.fCapture);
        fMade.erase(kept);
    }
    const size_t bytes = BytesOf(capture);
    if (bytes > kKeptBytes)
        return nullptr;
    // The earliest pictures give way.
    while (!fMade.empty() && fMadeBytes + bytes > kKeptBytes) {
        fMadeBytes -= BytesOf(fMade.begin()->second.fCapture);
        fMade.erase(fMade.begin());
    }
    sMadePicture& made = fMade[n];
    made.fImageId = imageId;
    made.fCapture = std::move(capture);
    fMadeBytes += bytes;
    return &made.fCapture;
}

// Hot pixels are worked into the finished pictures, so those are dropped and made anew on demand.
// Pictures already in a slot stay as they are.
void CSimPictures::SetHotPixels(std::vector<sHotPixel> hot)
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    fHotPixels = std::move(hot);
    fMade.clear();
    fMadeBytes = 0;
}

void CSimPictures::SetShotFault(const sShotFault& fault)
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    fShotFault = fault;
    fMade.clear();
    fMadeBytes = 0;
}

// Makes picture n as its place in fTaken demands: the generator's capture, then the shifted scene
// or the preshot's light change, then the hot pixels.
int32_t CSimPictures::MakePicture(size_t n, uint32_t imageId, sCaptureResult& capture, std::string* error) const
{
    if (const int32_t made = Make(PictureParameters(n, imageId), capture, error); made != 0)
        return made;
    const sSimPicture& picture = fTaken[n];
    const bool dark = picture.fHostValue == 1024;
    int32_t entry = -1, step = 1;
    double dx = 0, dy = 0;
    const bool shifted = ShotPosition(n, entry, step, dx, dy);
    const double drift = PreshotDrift(n);
    // An ordinary single picture leaves here unchanged. Hot pixels are applied only to dark
    // pictures and series exposures.
    if (!dark && !shifted && drift == 0 && (picture.fShotKind < 3 || fHotPixels.empty()))
        return 0;
    // Only samples stored plainly (16 bits, one a site) are rewritten.
    const int32_t width = capture.fImageWidth, height = capture.fImageHeight, stride = capture.fRawWidth;
    const size_t count = size_t(stride) * size_t(capture.fRawHeight);
    // A capture with any other layout is returned as generated, and that counts as success.
    if (capture.fSamplesPerPixel != 1 || capture.fSamples.size() != count || capture.fRawByteCount != 2 * count ||
        size_t(capture.fRawOffset) + capture.fRawByteCount > capture.fBytes.size() || capture.fRawHeight < height)
        return 0;
    // The extra raw rows lie above the image: with 1010 raw rows and a height of 1000, image row 0
    // is raw row 10.
    const int32_t top = capture.fRawHeight - height;
    const bool bigEndian = capture.fBytes.size() >= 2 && capture.fBytes[0] == 'M';
    // Writes the value to both the samples and the file's raw strip, which must stay in step
    // because slots are filled from the file while other code reads the samples.
    auto put = [&](int32_t x, int32_t y, int32_t value) {
        const size_t i = size_t(y + top) * size_t(stride) + size_t(x);
        const uint16_t v = uint16_t(std::clamp(value, 0, 65535));
        capture.fSamples[i] = v;
        uint8_t* at = capture.fBytes.data() + capture.fRawOffset + 2 * i;
        at[bigEndian ? 0 : 1] = uint8_t(v >> 8);
        at[bigEndian ? 1 : 0] = uint8_t(v);
    };
    // A preshot before the back settled sees its light change from the left edge to the right.
    auto light = [&](int32_t x) { return 1 + drift * (2.0 * x / std::max(width - 1, 1) - 1); };
    if (shifted) {
        // The sensor's black (its overscan's level) under the scene as the exposure saw it, with
        // the noise of its own exposure; the faulty shot's light and the scene where it saw it.
        const bool moved = entry >= 1 && entry == fShotFault.fMovedEntry;
        // Entry 0 is exempt from both faults, so a fault entry of 0 or less matches no exposure.
        const double shotLight = entry >= 1 && entry == fShotFault.fDimEntry ? fShotFault.fLight : 1.0;
        const double moveX = moved ? fShotFault.fMoveX : 0, moveY = moved ? fShotFault.fMoveY : 0;
        const sCaptureParameters parameters = PictureParameters(n, imageId);
        const int32_t noise = std::max(parameters.fImageNoise, 0);
        // The series shares one seed, so the picture's index is mixed in to give each exposure its
        // own noise. The same picture made again gets the same noise.
        uint64_t state = (uint64_t(parameters.fSeed) << 20) * 0x9E3779B97F4A7C15ull + uint64_t(n + 1);
        const uint32_t seed = fBack.Config().fScene.ParametersFor(0, fBack.Config().fSensorType, 0).fSeed;
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x) {
                const int32_t site = !(x & 1) && !(y & 1) ? 0 : (x & 1) && (y & 1) ? 2 : 1;
                const double scene = shotLight * light(x) *
                                     MultiShotScene(seed, step * width, step * height, step * x + dx + moveX,
                                                    step * y + dy + moveY, site);
                state = state * 6364136223846793005ull + 1442695040888963407ull;
                // The upper bits are used because the low bits of such a generator repeat quickly.
                // With a noise of 3 the remainder runs from 0 to 6 and the jitter from -3 to 3.
                const int32_t jitter = int32_t((state >> 33) % uint64_t(2 * noise + 1)) - noise;
                put(x, y, kSimBlackLevel + int32_t(std::lround(scene)) + jitter);
            }
    } else if (drift != 0) {
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x) {
                const int32_t v = capture.fSamples[size_t(y + top) * size_t(stride) + size_t(x)];
                // Only the part above black is scaled: at a factor of 1.2, a sample 1000 above
                // black ends 1200 above it.
                put(x, y, kSimBlackLevel + int32_t(std::lround((v - kSimBlackLevel) * light(x))));
            }
    }
    for (const sHotPixel& hot : fHotPixels)
        if (hot.fX >= 0 && hot.fX < width && hot.fY >= 0 && hot.fY < height) {
            // Added to the sample as it stands after the steps above, so a pixel listed twice gets
            // both levels, up to the limit set by put.
            const size_t i = size_t(hot.fY + top) * size_t(stride) + size_t(hot.fX);
            put(hot.fX, hot.fY, int32_t(capture.fSamples[i]) + hot.fLevel);
        }
    return 0;
}
