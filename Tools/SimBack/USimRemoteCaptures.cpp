/*
 * Turns a spec into a generated picture and queues it on the simulated back's slots.
 * MakeSimRemoteCapture builds the bytes the back sends (dark rows, then the strip) next to the
 * bytes they decode to. The Script functions give header and data to a hook that CSimSlots runs
 * when the picture takes its slot, and the hook passes them to CSimReads under that slot's number,
 * so neither is served before then. The hooks and read handlers keep references into the back,
 * which must outlive them.
 */
#include "USimRemoteCaptures.h"

#include "ULosslessJpegWriter.h"
#include "USimBack.h"
#include "USimBackCorrection.h"
#include "USimReads.h"
#include "USimSlots.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

namespace {
std::vector<uint8_t> AsBytes(const std::vector<uint16_t>& samples, bool bigEndian = false)
{
    std::vector<uint8_t> bytes(samples.size() * 2);
    // An empty vector's data() may be null, which memcpy does not allow even for a length of 0.
    if (!bytes.empty())
        std::memcpy(bytes.data(), samples.data(), bytes.size());
    // The copy is in the host's byte order, so the pairs are swapped when that differs from the
    // order asked for. On a little-endian host the sample 0x0102 comes out as 02 01, and as 01 02
    // with bigEndian.
    if (bigEndian != (std::endian::native == std::endian::big))
        for (size_t i = 0; i + 1 < bytes.size(); i += 2)
            std::swap(bytes[i], bytes[i + 1]);
    return bytes;
}
}   // namespace

sCaptureParameters SimRemoteCaptureParameters(const sSimRemoteCaptureSpec& spec)
{
    sCaptureParameters parameters;
    parameters.fWidth = spec.fWidth;
    parameters.fHeight = spec.fHeight;
    parameters.fEncoding = spec.fCompressed ? 3 : 1;
    // The full calibration profile is what gives a capture its leading dark rows.
    parameters.fCalibration = spec.fLeadingArea ? "full" : "none";
    parameters.fCaptureId = spec.fImageId;
    // The image id doubles as the scene's seed, so captures of a burst differ in scene, while
    // fSensorSeed is separate and can stay the same across them.
    parameters.fSeed = spec.fImageId;
    parameters.fSensorSeed = spec.fSensorSeed;
    parameters.fSerial = spec.fSerial;
    parameters.fPreviewWidth = 16;
    parameters.fPreviewHeight = 12;
    parameters.fBackPreview.fFormat = spec.fPreviewFormat;
    parameters.fGps = spec.fGps;
    parameters.fGpsAltitude = 100;
    parameters.fSensorType = spec.fSensorType;
    parameters.fBigEndian = spec.fBigEndian;
    parameters.fRawCorrectionFlags = spec.fRawCorrectionFlags;
    return parameters;
}

bool MakeSimRemoteCapture(const sSimRemoteCaptureSpec& spec, sSimRemoteCapture& capture, sCaptureResult* file)
{
    const sCaptureParameters parameters = SimRemoteCaptureParameters(spec);
    const bool big = spec.fBigEndian;
    sCaptureResult made;
    sCaptureResult& result = file ? *file : made;
    // The height check also guards the division by fRawHeight further down. A refusal here leaves
    // `capture` as it was; a later failure returns with it partly filled.
    if (MakeCapture(parameters, result) != 0 || result.fRawHeight <= 0 || result.fSamples.empty())
        return false;
    capture = sSimRemoteCapture();
    capture.fImageId = spec.fImageId;
    capture.fHeader = CSimReads::HeaderOf(result);
    // Padding only lengthens: a header already longer than fHeaderLength is kept whole.
    if (capture.fHeader.size() < spec.fHeaderLength)
        capture.fHeader.resize(spec.fHeaderLength, 0);
    capture.fData = AsBytes(result.fTopDark, big);
    capture.fLeadingBytes = uint32_t(capture.fData.size());
    // Both buffers begin with the same dark rows, so fLeadingBytes is the offset of the strip in
    // fData and of the samples in fSamples alike.
    capture.fSamples = capture.fData;
    std::vector<uint16_t> samples = result.fSamples;
    if (spec.fTestPatternColumn < 0) {
        capture.fData.insert(capture.fData.end(), result.fBytes.begin() + result.fRawOffset,
                             result.fBytes.begin() + result.fRawOffset + result.fRawByteCount);
    } else {
        // With column 3 the step is 4: samples 0 to 3 hold 0, samples 4 to 7 hold 1, and samples
        // 3, 7, 11 count 0, 1, 2. The cast to 16 bits makes the count start again at 0 after
        // 65535.
        const size_t step = size_t(spec.fTestPatternColumn) + 1;
        for (size_t k = 0; k < samples.size(); ++k)
            samples[k] = uint16_t(k / step);
        if (spec.fCompressed) {
            // The row width comes from the sample count and the raw height, not from spec.fWidth,
            // because the writer must be told the rows as the samples really lie.
            const int32_t width = int32_t(samples.size() / size_t(result.fRawHeight));
            CLosslessJpegWriter writer(width, result.fRawHeight, samples.data(), 8, 1);
            std::vector<uint8_t> stream(size_t(writer.GetWorstCaseLength()));
            // The buffer is sized for the worst case and cut to `length` when appended. A buffer
            // of no bytes counts as a failed encoding, so the writer is not run without room.
            const int32_t length = stream.empty() ? -1 : writer.Encode(stream.data(), int32_t(stream.size()));
            if (length <= 0)
                return false;
            capture.fData.insert(capture.fData.end(), stream.begin(), stream.begin() + length);
        } else {
            const std::vector<uint8_t> plain = AsBytes(samples, big);
            capture.fData.insert(capture.fData.end(), plain.begin(), plain.end());
        }
    }
    // A lossless stream carries sample values, not bytes in an order, so its decoded form is in
    // the host's order even for a big-endian capture. The leading rows in front keep the capture's
    // order in both cases.
    const std::vector<uint8_t> decoded = AsBytes(samples, big && !spec.fCompressed);
    capture.fSamples.insert(capture.fSamples.end(), decoded.begin(), decoded.end());
    // The back's correction needs the readout frame and the calibration block of the full profile.
    if (spec.fBackCorrects && spec.fLeadingArea && spec.fTestPatternColumn < 0 &&
        SimBackCorrectsTethered(spec.fSensorType)) {
        const bool whole = spec.fCorrectsWholly < 0 ? SimBackCorrectsWholly(spec.fSensorType, spec.fFirmwareRevision)
                                                    : spec.fCorrectsWholly != 0;
        // On the paths that skip this the corrected vectors stay empty, which ScriptSimRemoteBurst
        // takes as nothing to exchange.
        if (!SimBackCorrectedCapture(parameters, result, whole, capture.fCorrectedHeader, capture.fCorrectedData))
            return false;
        if (capture.fCorrectedHeader.size() < spec.fHeaderLength)
            capture.fCorrectedHeader.resize(spec.fHeaderLength, 0);
    }
    return true;
}

void ScriptSimRemoteCapture(CSimBack& back, uint64_t at, const sSimRemoteCapture& capture, uint32_t announcedExtra)
{
    CSimSlots& slots = back.Slots();
    CSimReads& reads = back.Reads();
    // The header and data are copied into the hook now, so `capture` may be gone by the time the
    // exposure is due.
    slots.ScriptRemoteExposure(
        at, uint32_t(capture.fData.size()) + announcedExtra, 0,
        // The hook runs once: its copies move into the back.
        [&reads, header = capture.fHeader, data = capture.fData](uint32_t slot, uint32_t) mutable {
            reads.SetPicture(slot, std::move(data));
            reads.SetHeader(slot, std::move(header));
        },
        capture.fImageId);
}

void ScriptSimRemoteCaptureInvalidAfterData(CSimBack& back, uint64_t at, const sSimRemoteCapture& capture)
{
    // The slot the picture takes and the data bytes served from it so far.
    struct sState {
        int32_t fSlot = -1;
        uint64_t fServed = 0;
    };
    // Shared by three closures: the hook notes the slot, the picture handler counts the bytes and
    // the header handler compares the count. Closures are copied when stored in a std::function,
    // so a state held by value would split into separate counts.
    auto state = std::make_shared<sState>();
    const uint64_t size = capture.fData.size();
    CSimReads& reads = back.Reads();
    back.Slots().ScriptRemoteExposure(
        at, uint32_t(size), 0,
        [&reads, state, header = capture.fHeader, data = capture.fData](uint32_t slot, uint32_t) mutable {
            reads.SetPicture(slot, std::move(data));
            reads.SetHeader(slot, std::move(header));
            state->fSlot = int32_t(slot);
            state->fServed = 0;
        },
        capture.fImageId);
    // Fetched before the registration below, so that the new handler can pass its reads on to the
    // one it stands in for. Calling this function again on the same back wraps the handlers once
    // more.
    const SimReadHandler pictures = back.ReadSelectorHandler(9);
    back.RegisterReadSelector(9, [pictures, state](CSimBack& b, uint32_t address, uint8_t* bytes, uint32_t length) {
        const sSimReply reply = pictures ? pictures(b, address, bytes, length)
                                         : sSimReply::Check(kSimSenseIllegalRequest, kSimAscInvalidField);
        std::lock_guard<std::recursive_mutex> lock(b.Mutex());
        // A zero-length read of this selector is the release of the image, not a transfer. Bytes
        // read twice count twice: fServed is a total, not a position.
        if (length > 0 && reply.fStatus == kScsiStatusGood && state->fSlot >= 0 &&
            b.Slots().CurrentImage() == state->fSlot)
            state->fServed += reply.fMoved;
        return reply;
    });
    const SimReadHandler headers = back.ReadSelectorHandler(6);
    back.RegisterReadSelector(6, [headers, state, size](CSimBack& b, uint32_t address, uint8_t* bytes,
                                                        uint32_t length) {
        const sSimReply reply = headers ? headers(b, address, bytes, length)
                                        : sSimReply::Check(kSimSenseIllegalRequest, kSimAscInvalidField);
        std::lock_guard<std::recursive_mutex> lock(b.Mutex());
        // From revision 200 on only the low seven bits of the address name the slot, so 0x83 means
        // slot 3; before that the whole address does.
        const uint32_t slot = b.FirmwareRevision() >= 200 ? address & 0x7F : address;
        // With 1000 bytes of data read as 400, 400 and 200, the header is intact until the third
        // read is done and zeros from then on. The status and the byte count of the reply stay
        // good, so only the content tells.
        if (reply.fStatus == kScsiStatusGood && state->fSlot == int32_t(slot) && state->fServed >= size)
            std::memset(bytes, 0, std::min(reply.fMoved, length));
        return reply;
    });
}

uint32_t SimArrivalMs(size_t bytes, uint32_t bytesPerSecond)
{
    // Adding the rate less one before dividing rounds up: 1001 bytes at 2000 a second take 500.5
    // ms and give 501. The product is formed in 64 bits because it passes 32 bits from about 4.3
    // MB on. A rate of 0 gives 0, which the slots treat as stored at once.
    return bytesPerSecond == 0 ? 0 : uint32_t((uint64_t(bytes) * 1000 + bytesPerSecond - 1) / bytesPerSecond);
}

bool ScriptSimRemoteBurst(CSimBack& back, uint64_t at, uint32_t intervalMs, uint32_t bytesPerSecond,
                          const std::vector<sSimRemoteCapture>& captures)
{
    // The temporary copy selects the overload that consumes its captures, so the caller's own stay
    // intact.
    return ScriptSimRemoteBurst(back, at, intervalMs, bytesPerSecond, std::vector<sSimRemoteCapture>(captures));
}

bool ScriptSimRemoteBurst(CSimBack& back, uint64_t at, uint32_t intervalMs, uint32_t bytesPerSecond,
                          std::vector<sSimRemoteCapture>&& captures)
{
    // Checked over the whole burst before the first exposure is scripted, so a refusal leaves no
    // half burst behind.
    for (size_t k = 1; k < captures.size(); ++k)
        if (captures[k].fImageId != captures[0].fImageId + k)
            return false;
    if (captures.empty())
        return true;
    CSimSlots& slots = back.Slots();
    CSimReads& reads = back.Reads();
    // A host that converts the captures has the back tethered with target 1.
    const sSimTether tether = back.Tether();
    // Decided once, when the burst is scripted: a host that tethers or changes its target
    // afterwards gets what was chosen here.
    const bool converting = tether.fReceived && tether.fCode == 1;
    for (size_t k = 0; k < captures.size(); ++k) {
        sSimRemoteCapture& capture = captures[k];
        if (converting && !capture.fCorrectedData.empty()) {
            capture.fHeader = std::move(capture.fCorrectedHeader);
            capture.fData = std::move(capture.fCorrectedData);
        }
        // The size is taken after the exchange above, since a corrected image may differ in
        // length, and before the call below, whose arguments move fData away.
        const size_t bytes = capture.fData.size();
        // The picture's bytes and its header (it runs to the preview's end) move into
        // the slot when it is stored (the hook runs once): a copy there is the simulator's work
        // on the thread whose status read stores it.
        slots.ScriptRemoteExposure(
            at + uint64_t(k) * intervalMs, uint32_t(bytes), SimArrivalMs(bytes, bytesPerSecond),
            [&reads, header = std::move(capture.fHeader), data = std::move(capture.fData)](uint32_t slot,
                                                                                           uint32_t) mutable {
                reads.SetPicture(slot, std::move(data));
                reads.SetHeader(slot, std::move(header));
            },
            capture.fImageId);
    }
    return true;
}
