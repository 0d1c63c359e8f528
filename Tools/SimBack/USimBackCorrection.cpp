#include "USimBackCorrection.h"

#include "ULosslessJpegWriter.h"
#include "UMorvaneCFCalibration.h"
#include "URawCorrection.h"
#include "URawImageFileData.h"
#include "URawTiffHeader.h"
#include "USimReads.h"
#include "UStream.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace {

// The calibration's per-sample corrections: the row dark level, the linearisation, the smear, the
// dark ramp, the dark image, the column offsets, the gain image and the channel gains.
constexpr uint64_t kPerSampleCorrections = 0x1FE;
// The block's offset of its defect-column list (a 32-bit word of its header).
constexpr uint32_t kDefectColumnsWord = 108;
// The corrections the card import leaves out of a capture's conversion (the two multi-row
// filters).
constexpr uint64_t kImportLeavesOut = 0x1800;
// The first firmware revision of a type-6 back that streams the host its calibration.
constexpr uint32_t kFirstStreamingRevision = 166;

bool Fail(std::string* why, const char* text)
{
    if (why)
        *why = text;
    return false;
}

// A TIFF header's words in its byte order.
class CTiffWords {
public:
    CTiffWords(std::vector<uint8_t>& bytes) : fBytes(bytes), fLittle(!bytes.empty() && bytes[0] == 'I') {}
    bool Inside(uint64_t at, uint64_t length) const { return at + length <= fBytes.size(); }
    uint32_t Get(uint32_t at, int32_t size) const
    {
        uint32_t value = 0;
        for (int32_t i = 0; i < size; ++i)
            value |= uint32_t(fBytes[at + uint32_t(fLittle ? i : size - 1 - i)]) << (8 * i);
        return value;
    }
    void Put(uint32_t at, int32_t size, uint32_t value)
    {
        for (int32_t i = 0; i < size; ++i)
            fBytes[at + uint32_t(fLittle ? i : size - 1 - i)] = uint8_t(value >> (8 * i));
    }

private:
    std::vector<uint8_t>& fBytes;
    bool fLittle;
};

// In the directory of the raw strip at `rawOffset` (IFD0 or one of its sub-directories): the
// strip's byte count becomes `rawBytes` and the black level 0. False when no such directory is in
// the header.
bool PatchRawDirectory(std::vector<uint8_t>& header, uint32_t rawOffset, uint32_t rawBytes)
{
    CTiffWords t(header);
    if (!t.Inside(0, 8))
        return false;
    std::vector<uint32_t> directories = {t.Get(4, 4)};
    for (size_t d = 0; d < directories.size() && d < 16; ++d) {
        const uint32_t at = directories[d];
        if (!t.Inside(at, 2))
            continue;
        const uint32_t count = t.Get(at, 2);
        if (!t.Inside(uint64_t(at) + 2, uint64_t(count) * 12))
            continue;
        int64_t countEntry = -1, blackEntry = -1;
        bool raw = false;
        for (uint32_t e = 0; e < count; ++e) {
            const uint32_t entry = at + 2 + 12 * e;
            const uint32_t tag = t.Get(entry, 2), type = t.Get(entry + 2, 2), n = t.Get(entry + 4, 4);
            const int32_t size = type == 3 ? 2 : 4;
            if (tag == 330 && d == 0) {
                const uint32_t values = n * 4 <= 4 ? entry + 8 : t.Get(entry + 8, 4);
                for (uint32_t k = 0; k < n && t.Inside(uint64_t(values) + 4 * k, 4); ++k)
                    directories.push_back(t.Get(values + 4 * k, 4));
            }
            if (tag == 273 && n == 1 && t.Get(entry + 8, size) == rawOffset)
                raw = true;
            if (tag == 279 && n == 1 && type == 4)
                countEntry = entry;
            if (tag == 50714 && n == 1 && (type == 3 || type == 4))
                blackEntry = entry;
        }
        if (!raw || countEntry < 0)
            continue;
        t.Put(uint32_t(countEntry) + 8, 4, rawBytes);
        if (blackEntry >= 0)
            t.Put(uint32_t(blackEntry) + 8, 4, 0);
        return true;
    }
    return false;
}

}   // namespace

bool SimBackCorrectsTethered(int32_t sensorType)
{
    return sensorType != 15 && sensorType != 12 && sensorType != 14;
}

bool SimBackCorrectsWholly(int32_t sensorType, uint32_t firmwareRevision)
{
    if (sensorType == 6)
        return firmwareRevision < kFirstStreamingRevision;
    return sensorType != 4 && sensorType != 8 && sensorType != 9 && (sensorType < 11 || sensorType > 15);
}

uint64_t SimBackCorrectedFlags(bool whole, uint64_t cardFlags)
{
    return whole ? 1 : cardFlags | kPerSampleCorrections;
}

bool SimBackCorrectedImage(const sCaptureResult& capture, std::vector<uint16_t>& image, std::string* why, bool whole)
{
    image.clear();
    const int32_t width = capture.fImageWidth, height = capture.fImageHeight, stride = capture.fRawWidth;
    if (capture.fSamplesPerPixel != 1 || width <= 0 || height <= 0 || stride <= width ||
        capture.fSamples.size() != size_t(stride) * size_t(capture.fRawHeight) || capture.fRawHeight != height)
        return Fail(why, "the capture has no readout frame of single samples");

    // The capture's header and its calibration block, as the card import reads them.
    std::vector<uint8_t> bytes = capture.fBytes;
    CStreamDirectMemory stream(bytes.data(), uint32_t(bytes.size()));
    stream.SetByteOrder(!bytes.empty() && bytes[0] == 'M');
    CRawTiffHeader header;
    if (bytes.size() < 8 || !header.Read(stream, false) || !header.LoadAllTagData(stream))
        return Fail(why, "the capture's header cannot be read");
    uint32_t blockOffset = 0, blockBytes = 0;
    if (!CRawImageFileData::GetCorrectionDataLocation(&header, blockOffset, blockBytes) ||
        uint64_t(blockOffset) + kDefectColumnsWord + 4 > bytes.size())
        return Fail(why, "the capture has no calibration block");
    // The defect columns are repaired row by row after the per-sample corrections: the host's
    // part, whose rows the calibration's run would otherwise repair here already (a back that
    // corrects wholly repairs them itself).
    if (!whole)
        std::memset(bytes.data() + blockOffset + kDefectColumnsWord, 0, 4);

    CRawImageFileData data(&header, &stream);
    const uint64_t flags = CRawImageFileData::GetRawCorrectionFlags(&header);
    // The request names what not to do: everything but the per-sample corrections the card's
    // flags leave; wholly, what the card's flags say was done and the two multi-row filters, as
    // the card import asks it.
    const uint64_t request = whole ? flags | kImportLeavesOut
                                   : (kCorrectionBitsOfBlock & ~kPerSampleCorrections) | (flags & kPerSampleCorrections);
    int32_t black = 0;
    if (!CRawImageFileData::GetBlackLevel(&header, black))
        black = 0;
    std::unique_ptr<CMorvaneCFCalibration> calibration(data.CreateCalibration(request, black));
    if (!calibration || !calibration->GetHeader() || calibration->GetWidth() != width ||
        calibration->GetHeight() != height)
        return Fail(why, "the capture's calibration block does not describe its image");

    // The black level and the noise the capture's header gives, as the conversion takes them.
    calibration->SetSourceBlackLevel(black);
    calibration->SetSignedBlackLevel(0);
    double values[4] = {0, 0, 0, 0};
    uint32_t channels = 4;
    if (CRawImageFileData::GetBlackChannelValues(&header, values, channels) && channels > 0) {
        double squares = 0;
        for (uint32_t i = 0; i < channels && i < 4; ++i)
            squares += values[i] * values[i];
        CRawCorrection& state = calibration->GetRawCorrection();
        state.fDarkWidth = 0;
        state.fDarkRows = 0;
        state.fNoiseLevel = uint16_t(std::min(std::sqrt(squares / std::min<uint32_t>(channels, 4)), 65535.0));
        for (double& level : state.fNoiseLevels)
            level = state.fNoiseLevel;
        if (state.fNoiseLevelCount == 0)
            state.fNoiseLevelCount = 1;
    }

    // The readout rows: the dark rows above the image start the frame, then the image rows with
    // their overscan, whose samples after the image give each row's dark level.
    const sCalibrationHeader* block = calibration->GetHeader();
    const int32_t imageStart = std::clamp(2 * (int32_t(block->ImageLeft()) - block->FrameLeft()), 0, stride - width);
    const int32_t darkStart = imageStart + width;
    const int64_t frameSamples =
        std::max<int64_t>(calibration->GetRunFrameSamples(stride), int64_t(stride) * (height + capture.fTopDarkRows));
    std::vector<uint16_t> frame(size_t(frameSamples), 0);
    std::vector<uint16_t> top = capture.fTopDark;
    std::vector<uint16_t> rows = capture.fSamples;
    bool first = true;
    if (!top.empty()) {
        calibration->CorrectRun(top.data(), int32_t(top.size()), stride, darkStart, true, frame.data(), false);
        first = false;
    }
    const int32_t done =
        calibration->CorrectRun(rows.data(), int32_t(rows.size()), stride, darkStart, first, frame.data(), false);
    if (done < height)
        return Fail(why, "the calibration's run did not finish the image");
    image.assign(frame.begin(), frame.begin() + std::ptrdiff_t(size_t(width) * size_t(height)));
    return true;
}

bool SimBackCorrectedCapture(const sCaptureParameters& parameters, const sCaptureResult& card, bool whole,
                             std::vector<uint8_t>& header, std::vector<uint8_t>& data, std::string* why)
{
    header.clear();
    data.clear();
    std::vector<uint16_t> image;
    if (!SimBackCorrectedImage(card, image, why, whole))
        return false;
    // The same picture's header without the readout frame, saying what the back corrected.
    sCaptureParameters p = parameters;
    p.fCalibration = "rows";
    p.fRawCorrectionFlags = int64_t(SimBackCorrectedFlags(whole, card.fRawCorrectionFlags));
    sCaptureResult shape;
    if (MakeCapture(p, shape) != 0 || shape.fRawWidth != card.fImageWidth || shape.fRawHeight != card.fImageHeight)
        return Fail(why, "the generator refused the corrected capture's header");
    if (p.fEncoding == 3) {
        CLosslessJpegWriter writer(shape.fRawWidth, shape.fRawHeight, image.data(), 8, 1);
        data.resize(size_t(std::max<int64_t>(writer.GetWorstCaseLength(), 0)));
        const int32_t length = data.empty() ? -1 : writer.Encode(data.data(), int32_t(data.size()));
        if (length <= 0)
            return Fail(why, "the corrected image cannot be encoded");
        data.resize(size_t(length));
    } else if (p.fEncoding == 1) {
        data.resize(image.size() * 2);
        for (size_t i = 0; i < image.size(); ++i) {
            data[2 * i + (p.fBigEndian ? 1 : 0)] = uint8_t(image[i]);
            data[2 * i + (p.fBigEndian ? 0 : 1)] = uint8_t(image[i] >> 8);
        }
    } else {
        return Fail(why, "the back sends lossless or 16-bit samples only");
    }
    header = CSimReads::HeaderOf(shape);
    if (!PatchRawDirectory(header, shape.fRawOffset, uint32_t(data.size()))) {
        header.clear();
        data.clear();
        return Fail(why, "the corrected capture's header has no raw directory");
    }
    return true;
}

bool SimBackCorrectedResult(const sCaptureParameters& parameters, const sCaptureResult& card, bool whole,
                            sCaptureResult& sent, std::string* why)
{
    std::vector<uint8_t> header, data;
    if (!SimBackCorrectedCapture(parameters, card, whole, header, data, why))
        return false;
    sent = sCaptureResult();
    sent.fImageWidth = sent.fRawWidth = card.fImageWidth;
    sent.fImageHeight = sent.fRawHeight = card.fImageHeight;
    sent.fSamplesPerPixel = 1;
    // The header block ends where its preview does (CSimReads::HeaderOf): here it is all of it.
    sent.fPreviewOffset = 0;
    sent.fPreviewByteCount = uint32_t(header.size());
    sent.fRawOffset = uint32_t(header.size());
    sent.fRawByteCount = uint32_t(data.size());
    sent.fBytes = std::move(header);
    sent.fBytes.insert(sent.fBytes.end(), data.begin(), data.end());
    return true;
}
