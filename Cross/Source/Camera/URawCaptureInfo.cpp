/*
 * Builds, stores and answers questions about the description of a raw capture: which body and back
 * took it, with what exposure, and how its pixel buffer is laid out. The records nest: CSourceInfo
 * may own a CRawCaptureInfo, which holds a CRawImageBufferInfo. Each can be filled from live
 * objects or read from a stream, where fields have no tags and are found by position alone, so
 * readers and writers have to keep the same order and sizes. Nested records sit behind a 32-bit
 * length; CFrameWindow confines reading to that length, so a damaged inner record cannot shift the
 * fields after it. Fields that an older version lacks are derived from those already read, which
 * makes the order of steps in the readers matter. The getters then turn packed fractions, step
 * indices and settings bytes into usable values, with fallbacks where a value is absent.
 */
#include "URawCaptureInfo.h"

#include "UBodySettings.h"
#include "UCamera.h"
#include "UCameraHW.h"
#include "UCameraPreferences.h"
#include "UCaptureHeader.h"
#include "UDebugManager.h"
#include "UGeometry.h"
#include "URawImageBuffer.h"
#include "URawImageFile.h"
#include "URawImageFileData.h"
#include "URawTiffHeader.h"
#include "USensorTables.h"
#include "UStream.h"
#include "UTiffTags.h"
#include "UX12Transfer.h"
#include "UX12_ImageData.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

// A view of the parent stream that ends at `end`: reads stop there and deliver zeros, and the
// view remembers that a reader wanted more than it holds.
class CFrameWindow : public CStream {
public:
    // The byte order is copied once, here, so multi-byte values read through the window decode as
    // they would from the parent.
    CFrameWindow(CStream& parent, uint32_t end) : fParent(parent), fEnd(end) { fBigEndian = parent.GetByteOrder(); }

    // Fills all count bytes in any case: what the window and parent can deliver, then zeros. With
    // 1 byte left and 4 wanted it copies 1, clears 3, returns 1 and sets fOverrun. A null
    // destination or a count of 0 or less returns 0 and is no overrun.
    int32_t ReadBytes(void* destination, int32_t count) override
    {
        if (!destination || count <= 0)
            return 0;
        const uint32_t position = fParent.GetPosition();
        const uint32_t available = position < fEnd ? fEnd - position : 0;
        const int32_t wanted = int32_t(std::min<uint32_t>(uint32_t(count), available));
        // The parent's answer is clamped, so a negative or too large return can neither misplace
        // the zero fill nor make its length wrap.
        const int32_t got = wanted > 0 ? std::clamp(fParent.ReadBytes(destination, wanted), 0, wanted) : 0;
        if (got < count) {
            std::memset(static_cast<uint8_t*>(destination) + got, 0, size_t(count - got));
            // Nothing clears this again, so one short read anywhere in a record can still be seen
            // after the whole record has been read.
            fOverrun = true;
        }
        return got;
    }
    int16_t WriteBytes(const void*, int32_t) override { return 1; }    // a read-only view
    // Positions are the parent's own, not relative to the frame. Only the end is bounded: seeking
    // past it stops at fEnd without counting as an overrun, which the next read then does.
    void SetPosition(uint32_t position) override { fParent.SetPosition(std::min(position, fEnd)); }
    uint32_t GetPosition() override { return fParent.GetPosition(); }
    void Flush() override {}
    // The size is the end position in the parent's coordinates, not the frame's length. This keeps
    // GetSize() and GetPosition() comparable, which Remaining() and nested frames rely on.
    uint32_t GetSize() override { return fEnd; }
    void SetSize(uint32_t) override {}

    bool Overran() const { return fOverrun; }

private:
    CStream& fParent;
    uint32_t fEnd;
    bool fOverrun = false;
};

// Gives 0 at or past the end, where a plain unsigned subtraction would wrap to a huge count.
uint32_t Remaining(CStream& stream)
{
    const uint32_t size = stream.GetSize();
    const uint32_t position = stream.GetPosition();
    return position < size ? size - position : 0;
}

// Fractions travel as one 32-bit word, numerator in the high half: f/2.8 is Pack(28, 10), or
// 0x001C000A. A denominator of 0 means "no value" throughout these records.
constexpr uint32_t Pack(uint32_t numerator, uint32_t denominator)
{
    return (numerator & 0xFFFF) << 16 | (denominator & 0xFFFF);
}

// The bytes of a buffer record in the oldest files' layout: no version byte, nothing after the
// level code but one 16-bit word.
constexpr uint32_t kCompatibleBufferBytes = 7 * 4 + 2 * 2 + 3 * 4 + 8 + 14 + 2 + 6 * 4 + 2 + 2;

// The green gain at the base ISO that records older than version 8 were made with.
double LegacyGainFactor()
{
    return gCameraPreferences ? gCameraPreferences->fBaseIsoGains[1] : 1.1;
}

// Exposure programs of the body's code 0-4: manual, aperture priority, shutter priority,
// program, and the body's own (9).
int32_t MapExposureProgram(int32_t code)
{
    static constexpr int32_t kPrograms[] = {1, 3, 4, 2, 9};
    return code >= 0 && code < int32_t(std::size(kPrograms)) ? kPrograms[code] : 0;
}

// Both ends are exclusive. The value is widened to 64 bits first because the absolute value of the
// smallest int32_t does not fit 32 bits.
bool InSanityRange(int32_t value)
{
    return std::llabs(int64_t(value)) < MAXSANITYBORDERVALUE;
}

// Shot counts of a camera-storage capture mode: single, four-shot, sixteen-shot, six-shot.
int16_t ShotCountOfCaptureMode(int32_t mode)
{
    switch (mode) {
    case 3: return 4;
    case 4: return 16;
    case 8: return 6;
    default: return 1;
    }
}

// A camera-storage record's sixteen (x, y) shot positions as 2-bit offsets: each axis spread
// over 0 ... 3 by its span, with a sixth of the span added before the division so that
// positions a little short of a step still reach it; 0 when all positions of an axis are equal.
void ShotOffsetsFromPositions(const uint16_t positions[32], int32_t offsets[32])
{
    for (int32_t axis = 0; axis < 2; ++axis) {
        // The positions are interleaved x, y, x, y, so axis 0 uses the even entries and axis 1 the
        // odd ones.
        int32_t low = positions[axis], high = positions[axis];
        for (int32_t shot = 1; shot < 16; ++shot) {
            low = std::min<int32_t>(low, positions[2 * shot + axis]);
            high = std::max<int32_t>(high, positions[2 * shot + axis]);
        }
        const int32_t span = high - low;
        for (int32_t shot = 0; shot < 16; ++shot) {
            const int32_t value = positions[2 * shot + axis];
            // With low 100 and span 20, a sixth is 3, so 100, 106, 113 and 120 become 0, 1, 2 and
            // 3; without the added sixth, 106 would give 0 and 113 would give 1. The test of span
            // also prevents a division by zero.
            offsets[2 * shot + axis] = span > 0 ? std::clamp((value + span / 6 - low) * 3 / span, 0, 3) : 0;
        }
    }
}

} // namespace

// Reads a 32-bit length and then the record within that many bytes. Whatever the record did, the
// stream ends up just behind the frame: a length of 96 read at 1000 gives a frame from 1004 to
// 1100. A record that uses less than its frame is accepted and the rest is skipped, so a frame may
// carry trailing fields its reader does not know.
bool ReadFramedRecord(CStream& stream, CStreamable& record)
{
    const uint32_t length = stream.ReadUInt32();
    const uint32_t start = stream.GetPosition();
    const uint32_t size = stream.GetSize();
    // The sum is made in 64 bits, since a damaged length such as 0xFFFFFFFF would wrap in 32 bits
    // and seem to fit. A frame that does not fit sends the stream to its end, because where the
    // next field begins is unknown.
    if (uint64_t(start) + length > size) {
        DebugMessage("A record frame of %u bytes at %u passes the end of its stream (%u bytes)", length, start, size);
        stream.SetPosition(size);
        return false;
    }
    CFrameWindow window(stream, start + length);
    bool ok = record.ReadFrom(window);
    // Missing bytes arrive as zeros, which a record may well accept, so the overrun overrides the
    // record's own answer.
    if (window.Overran()) {
        DebugMessage("A record at %u needs more than the %u bytes of its frame", start, length);
        ok = false;
    }
    stream.SetPosition(start + length);
    return ok;
}

// ---------------------------------------------------------------------------------------------
// CRawImageBufferInfo

CRawImageBufferInfo::CRawImageBufferInfo(const CCaptureSettings& settings)
{
    fInfoVersion = kCurrentVersion;
    fWidth = settings.fRawWidth;
    fHeight = settings.fRawHeight;
    fBorderLeft = fBorderRight = fBorderTop = fBorderBottom = 4;
    // Sensor types 4 and 6 have uneven borders as long as no correction flag is set: 44 + 68
    // columns and 30 + 50 rows lie outside the active area. With any flag set the borders are 8 on
    // each side.
    if (settings.fCCDType == 4 || settings.fCCDType == 6) {
        if (settings.fRawCorrectionFlags != 0) {
            fBorderLeft = fBorderRight = fBorderTop = fBorderBottom = 8;
        } else {
            fBorderLeft = 44;
            fBorderRight = 68;
            fBorderTop = 30;
            fBorderBottom = 50;
        }
    }
    fShotCount = 1;
    for (int32_t i = 0; i < 3; ++i) {
        // The one white level gain serves all three channels; the per-channel difference is kept
        // in fWhiteGains.
        fChannelGains[i] = settings.fWhiteLevelGain;
        fWhiteGains[i] = settings.fNeutralGains[i];
    }
}

CRawImageBufferInfo::~CRawImageBufferInfo() = default;

CRawImageBufferInfo::CRawImageBufferInfo(const CX12_ImageData& record)
{
    fInfoVersion = kCurrentVersion;
    fWidth = record.GetWidth();
    fHeight = record.GetHeight();
    fBorderLeft = record.GetLeftBorder();
    fBorderTop = record.GetTopBorder();
    // The record gives the right and bottom edges as coordinates, while this class keeps border
    // widths: a width of 4096 with a right edge at 4088 becomes a border of 8.
    fBorderRight = fWidth - record.GetRightBorder();
    fBorderBottom = fHeight - record.GetBottomBorder();
    // The storage keeps 16-bit sizes; one the record's readers refuse would make the whole
    // stored record unreadable.
    for (int32_t* field : {&fWidth, &fHeight, &fBorderLeft, &fBorderRight, &fBorderTop, &fBorderBottom})
        if (!InSanityRange(*field))
            *field = 0;
    fShotCount = ShotCountOfCaptureMode(record.GetSequence());
    // ShotOffsetsFromPositions() reads sixteen pairs, so kLevelTableEntries must not be below 16.
    uint16_t positions[2 * CX12_ImageData::kLevelTableEntries];
    record.GetLevelTable(positions);
    int32_t offsets[32];
    ShotOffsetsFromPositions(positions, offsets);
    PackShotOffsets(offsets, fShotOffsets);
    // A white level of 0 says as little as none: the gains stay 1 rather than infinite.
    const uint16_t whiteLevel = record.GetWhiteLevel();
    // The gain lifts the record's white level to the full 16-bit range: a white level of 13107
    // gives 5.0.
    const double gain = whiteLevel != 0 ? 65535.0 / whiteLevel : 1.0;
    double white[3];
    record.GetGains(white);
    for (int32_t i = 0; i < 3; ++i) {
        fChannelGains[i] = gain;
        fWhiteGains[i] = white[i];
    }
    fLevelCode = 1100;
}

// Checks the borders before taking anything over. On failure the record is reset to its defaults
// rather than left with values of an earlier buffer, and false is returned.
bool CRawImageBufferInfo::Make(const CRawImageBuffer& buffer)
{
    const int32_t borders[4] = {buffer.GetBorderLeft(), buffer.GetBorderRight(), buffer.GetBorderTop(),
                                buffer.GetBorderBottom()};
    for (const int32_t border : borders)
        if (!InSanityRange(border)) {
            DebugMessage("CRawImageBufferInfo::Make() border %d out of range (left %d, right %d, top %d, bottom %d)",
                         border, borders[0], borders[1], borders[2], borders[3]);
            *this = CRawImageBufferInfo();
            return false;
        }
    *this = CRawImageBufferInfo();
    fInfoVersion = kCurrentVersion;
    fWidth = buffer.GetWidth();
    fHeight = buffer.GetHeight();
    fBorderLeft = borders[0];
    fBorderRight = borders[1];
    fBorderTop = borders[2];
    fBorderBottom = borders[3];
    fShotCount = int16_t(buffer.GetShotCount());
    fLevelShot = int16_t(buffer.GetShotIndex());
    // The buffer may have no levels for this shot; the defaults set by the reset above then
    // remain. The same holds for the shot offsets below.
    if (const int32_t* levels = buffer.GetShotLevels(fLevelShot))
        std::copy(levels, levels + 3, fChannelLevels);
    fLevelCode = buffer.GetLevelCode();
    fBlackStdDev = uint16_t(buffer.GetBlackStdDev());
    fBlackLevel = buffer.GetInfoValue();
    buffer.GetChannelGains(fChannelGains);
    buffer.GetPreviewGains(fWhiteGains);
    int32_t offsets[32];
    if (buffer.GetShotOffsetTable(offsets))
        PackShotOffsets(offsets, fShotOffsets);
    return true;
}

// Packs sixteen (x, y) pairs into eight bytes, two pairs to a byte with the first value in the top
// bits: 0, 1, 2, 3 becomes 0x1B.
void CRawImageBufferInfo::PackShotOffsets(const int32_t offsets[32], uint8_t packed[8])
{
    // Only the low two bits of each value are kept: two's complement, so -1 is 3 and 4 is 0.
    for (int32_t k = 0; k < 8; ++k) {
        const int32_t* v = offsets + 4 * k;
        packed[k] = uint8_t((v[0] & 3) << 6 | (v[1] & 3) << 4 | (v[2] & 3) << 2 | (v[3] & 3));
    }
}

CRawImageBufferInfo::CRawImageBufferInfo(CRawImageFile& document)
{
    fInfoVersion = kCurrentVersion;
    CXPoint raw;
    int32_t width = 0, height = 0;
    // Without a raw size, width and height stay 0, and so does the fallback box that is made from
    // them.
    if (document.GetRawSize(raw)) {
        width = raw.fX;
        height = raw.fY;
    }
    const double isoGain = document.GetIsoGain();
    double white[3] = {1.0, 1.0, 1.0};
    if (!document.GetAsShotNeutral(white))
        white[0] = white[1] = white[2] = 1.0;   // unknown: neutral, never gains of 0
    for (int32_t i = 0; i < 3; ++i) {
        fChannelGains[i] = isoGain;
        fWhiteGains[i] = white[i];
    }
    fShotCount = int16_t(document.GetShotCount());
    CXRect box;
    if (!document.GetBoundingBox(box))
        box.Set(0, 0, width, height);
    int32_t left = box.fLeft, top = box.fTop, right = box.fRight, bottom = box.fBottom;
    // For a multi-shot file turned by 90 or 270 degrees, size and box are swapped together. This
    // has to come before the borders are computed, because they are differences between the two.
    if (fShotCount > 1 && (document.GetOrientation() / 90) % 2 != 0) {
        std::swap(width, height);
        std::swap(left, top);
        std::swap(right, bottom);
    }
    // In this class fCaptureMode holds the file's component count; GetBoundingBox() and the image
    // size getters test it as such.
    fCaptureMode = document.GetComponentCount();
    // Three-component files of 6 or 16 shots are recorded at half size. GetImageWidth() and
    // GetImageHeight() double the result again for the same component count.
    if (fCaptureMode == 3 && (fShotCount == 6 || fShotCount == 16)) {
        width /= 2;
        height /= 2;
        left /= 2;
        top /= 2;
        right /= 2;
        bottom /= 2;
    }
    // Here the box is measured at twice the recorded size. With a width of 4000 and a right edge
    // at 7990 the border is 10, and GetBoundingBox() gets back to 2 * 4000 - 10 = 7990.
    const bool doubled = fShotCount >= 6 && fCaptureMode >= 6;
    fWidth = width;
    fHeight = height;
    fBorderTop = top;
    fBorderLeft = left;
    fBorderRight = (doubled ? 2 * width : width) - right;
    fBorderBottom = (doubled ? 2 * height : height) - bottom;
    // A size or border the record's readers refuse would make the whole stored record unreadable.
    for (int32_t* field : {&fWidth, &fHeight, &fBorderLeft, &fBorderRight, &fBorderTop, &fBorderBottom})
        if (std::abs(*field) >= MAXSANITYBORDERVALUE)
            *field = 0;
    double deviations[4] = {};
    uint32_t count = 4;
    double deviation = 0;
    // The first of the separate deviations is preferred; the single value is asked for only when
    // there are none.
    if (document.GetBlackStandardDeviations(deviations, count) && count > 0)
        deviation = deviations[0];
    else if (!document.GetBlackStandardDeviation(deviation))
        deviation = 0;
    // The comparison also turns a NaN into 0, and it keeps the value within what uint16_t can hold
    // before the cast drops the fraction.
    fBlackStdDev = deviation > 0 && deviation < 65535 ? uint16_t(deviation) : 0;
    fBlackLevel = document.GetInputBlackLevel();
}

// The base class reads its part first. The oldest layout has no such part, which is why its reader
// enters at ReadCompatible() directly.
bool CRawImageBufferInfo::ReadFrom(CStream& stream)
{
    CStreamable::ReadFrom(stream);
    return ReadCompatible(&stream, false);
}

// Reads the fields in the order WriteTo() writes them; a null stream changes nothing and returns
// true. A refused version or size returns at once with the stream somewhere inside the record, so
// the caller has to move on to the record's end itself. fCaptureMode and fBlackLevel are not in
// the stream and keep what they held.
bool CRawImageBufferInfo::ReadCompatible(CStream* stream, bool compatible)
{
    if (!stream)
        return true;
    fInfoVersion = stream->ReadInt32();
    if (fInfoVersion >= kRefusedVersion) {
        DebugMessage("CRawImageBufferInfo::ReadCompatible() fInfoVersion=%d!", fInfoVersion);
        fInfoVersion = 0;
        return false;
    }
    struct sSizeField {
        int32_t CRawImageBufferInfo::*field;
        const char* name;
    };
    static constexpr sSizeField kSizes[] = {
        {&CRawImageBufferInfo::fWidth, "fWidth"},           {&CRawImageBufferInfo::fHeight, "fHeight"},
        {&CRawImageBufferInfo::fBorderLeft, "fBorderLeft"}, {&CRawImageBufferInfo::fBorderRight, "fBorderRight"},
        {&CRawImageBufferInfo::fBorderTop, "fBorderTop"},   {&CRawImageBufferInfo::fBorderBottom, "fBorderBottom"},
    };
    // The sizes are read through a table so that the message can name the offending one. The bad
    // value is set to 0, those before it stay as read and those after it are not read at all.
    for (const sSizeField& size : kSizes) {
        int32_t& value = this->*size.field;
        value = stream->ReadInt32();
        if (!InSanityRange(value)) {
            DebugMessage("CRawImageBufferInfo::ReadCompatible() %s=%d!", size.name, value);
            value = 0;
            return false;
        }
    }
    fShotCount = stream->ReadInt16();
    fLevelShot = stream->ReadInt16();
    for (int32_t& level : fChannelLevels)
        level = stream->ReadInt32();
    stream->ReadBytes(fShotOffsets, sizeof fShotOffsets);
    stream->ReadBytes(fReserved, sizeof fReserved);
    fBlackStdDev = stream->ReadUInt16();
    // Gains are doubles in memory but 32-bit floats in the stream, so a stored and reread gain may
    // differ in its last digits.
    for (double& gain : fChannelGains)
        gain = stream->ReadFloat();
    for (double& gain : fWhiteGains)
        gain = stream->ReadFloat();
    fLevelCode = stream->ReadUInt16();
    // The extra 16-bit word that ends the oldest layout is read only to consume it.
    if (compatible)
        (void)stream->ReadInt16();
    return true;
}

// Writes fInfoVersion as it stands, so a record read from an old version keeps that version. The
// reserved tail and floats at the end are not read back by ReadCompatible(); the frame around the
// record steps over them.
void CRawImageBufferInfo::WriteTo(CStream& stream) const
{
    CStreamable::WriteTo(stream);
    stream.WriteInt32(fInfoVersion);
    for (int32_t value : {fWidth, fHeight, fBorderLeft, fBorderRight, fBorderTop, fBorderBottom})
        stream.WriteInt32(value);
    stream.WriteInt16(fShotCount);
    stream.WriteInt16(fLevelShot);
    for (int32_t level : fChannelLevels)
        stream.WriteInt32(level);
    stream.WriteBytes(fShotOffsets, sizeof fShotOffsets);
    stream.WriteBytes(fReserved, sizeof fReserved);
    stream.WriteUInt16(fBlackStdDev);
    for (double gain : fChannelGains)
        stream.WriteFloat(float(gain));
    for (double gain : fWhiteGains)
        stream.WriteFloat(float(gain));
    stream.WriteUInt16(fLevelCode);
    stream.WriteBytes(fReservedTail, sizeof fReservedTail);
    for (float value : fReservedFloats)
        stream.WriteFloat(value);
}

// Turns the border widths into edge coordinates. Returns false, with the outputs untouched, when a
// size or border is out of range, so the arithmetic below works on bounded values only.
bool CRawImageBufferInfo::GetBoundingBox(int32_t& top, int32_t& left, int32_t& bottom, int32_t& right) const
{
    for (int32_t value : {fWidth, fHeight, fBorderLeft, fBorderRight, fBorderTop, fBorderBottom})
        if (!InSanityRange(value))
            return false;
    // With five or more shots and at least four components the borders count in an image of twice
    // the recorded size: a height of 4000 and a bottom border of 10 put the bottom edge at 7990.
    const int32_t factor = fShotCount >= 5 && fCaptureMode >= 4 ? 2 : 1;
    top = fBorderTop;
    left = fBorderLeft;
    bottom = factor * fHeight - fBorderBottom;
    right = factor * fWidth - fBorderRight;
    return true;
}

// A single shot gives the active area in sensor coordinates and ignores the angle. Several shots
// give a rectangle at the origin that is already turned: 7262 x 5456 with borders of 8 is 7246 x
// 5440 active, so at 90 degrees four shots give 5440 x 7246 and sixteen shots give 10880 x 14492.
CXRect CRawImageBufferInfo::GetActiveRect(double angle) const
{
    if (fShotCount <= 1)
        return CXRect(fBorderLeft, fBorderTop, fWidth - fBorderRight, fHeight - fBorderBottom);
    int32_t width = fWidth - fBorderLeft - fBorderRight;
    int32_t height = fHeight - fBorderTop - fBorderBottom;
    // The limits are exclusive, so exactly 45, 135 and 225 degrees count as sideways.
    const bool upright = (angle > -45 && angle < 45) || (angle > 135 && angle < 225);
    if (!upright)
        std::swap(width, height);
    if (fShotCount >= 5) {
        width *= 2;
        height *= 2;
    }
    return CXRect(0, 0, width, height);
}

// The byte count depends on the shots: 2 bytes a pixel for one, 6 over the full area for two or
// three, 6 over the active area for four, and 24 beyond that, which is 6 for each of four times
// the pixels. For 7262 x 5456 one shot takes 79242944 bytes. Versions below 3 return false and
// leave the outputs alone.
bool CRawImageBufferInfo::GetBufferSize(int32_t& width, int32_t& height, bool& multiShot, uint64_t& bytes) const
{
    if (fInfoVersion < 3)
        return false;
    width = fWidth;
    height = fHeight;
    multiShot = fShotCount > 1;
    const int64_t active = int64_t(fWidth - fBorderLeft - fBorderRight) * (fHeight - fBorderTop - fBorderBottom);
    int64_t size = 0;
    if (fShotCount <= 1)
        size = int64_t(fWidth) * fHeight * 2;
    else if (fShotCount <= 3)
        size = int64_t(fWidth) * fHeight * 6;
    else if (fShotCount == 4)
        size = active * 6;
    else
        size = active * 24;
    // Borders wider than the image make the active area negative, which would turn into an
    // enormous unsigned size; it becomes 0 instead.
    bytes = uint64_t(std::max<int64_t>(size, 0));
    return true;
}

// Replaces a buffer record that could not be read, using the sizes of three sensor types. For any
// other type it returns false, with the version and borders already changed.
bool CRawImageBufferInfo::GetDefaultFor(int32_t ccdType, int32_t backType)
{
    fInfoVersion = kCurrentVersion;
    fBorderLeft = fBorderRight = fBorderTop = fBorderBottom = 8;
    int32_t width = 0;
    int32_t height = 5456;
    switch (ccdType) {
    case 9:
        width = 7262;
        break;
    case 8:
        width = 6542;
        height = 4916;
        break;
    case 6:
        // Back type 11 has a narrower frame and a wider right border with sensor type 6; its
        // height is the 5456 set above.
        width = backType == 11 ? 4090 : 4096;
        if (backType == 11)
            fBorderRight = 14;
        break;
    default:
        return false;
    }
    fWidth = width;
    fHeight = height;
    // A reader that gave up halfway may have left values behind, so the stored fields are all set
    // here and not just the sizes.
    fShotCount = 1;
    fLevelShot = 0;
    std::fill(std::begin(fChannelLevels), std::end(fChannelLevels), 0);
    std::fill(std::begin(fShotOffsets), std::end(fShotOffsets), 0);
    std::fill(std::begin(fReserved), std::end(fReserved), 0);
    std::fill(std::begin(fReservedTail), std::end(fReservedTail), 0);
    std::fill(std::begin(fReservedFloats), std::end(fReservedFloats), 0.0f);
    fBlackStdDev = 0;
    fBlackLevel = 0;
    std::fill(std::begin(fChannelGains), std::end(fChannelGains), 1.0);
    std::fill(std::begin(fWhiteGains), std::end(fWhiteGains), 1.0);
    fLevelCode = 20;
    return true;
}

// Writes only entries 3 to 5 and clears 115 to 120, so params must have room for at least 121
// floats.
bool CRawImageBufferInfo::FillGainParams(float* params) const
{
    if (fInfoVersion < 3 || !params)
        return false;
    for (int32_t i = 0; i < 3; ++i)
        params[3 + i] = float(fChannelGains[i]);
    std::fill(params + 115, params + 121, 0.0f);
    return true;
}

// The buffer must already have the record's exact size; otherwise it is left untouched and false
// is returned.
bool CRawImageBufferInfo::CopyToRawBuffer(CRawImageBuffer& buffer) const
{
    if (buffer.GetWidth() != fWidth || buffer.GetHeight() != fHeight) {
        DebugMessage("CRawImageBufferInfo::CopyToRawBuffer() %dx%d into a buffer of %dx%d", fWidth, fHeight,
                     buffer.GetWidth(), buffer.GetHeight());
        return false;
    }
    buffer.RestoreBorders(fBorderLeft, fBorderRight, fBorderTop, fBorderBottom);
    buffer.SetShotCount(fShotCount);
    // The level index comes from a file and may be anything, so levels are handed over only for
    // shots 0 to 15.
    if (fLevelShot >= 0 && fLevelShot < 16)
        buffer.SetShotLevels(fLevelShot, fChannelLevels);
    buffer.SetChannelGains(fChannelGains);
    buffer.SetPreviewGains(fWhiteGains);
    // Only the current layout with its reserved room untouched carries these three reliably.
    const bool reservedClear = std::all_of(std::begin(fReserved), std::end(fReserved), [](uint8_t b) { return b == 0; }) &&
                               std::all_of(std::begin(fReservedTail), std::end(fReservedTail),
                                           [](uint8_t b) { return b == 0; }) &&
                               std::all_of(std::begin(fReservedFloats), std::end(fReservedFloats),
                                           [](float f) { return f == 0.0f; });
    if (fInfoVersion == kCurrentVersion && reservedClear) {
        buffer.SetLevelCode(fLevelCode);
        buffer.SetBlackStdDev(int16_t(fBlackStdDev));
        buffer.SetInfoValue(fBlackLevel);
    } else {
        // Zeros are set explicitly, so the buffer does not keep the values of an earlier capture.
        buffer.SetLevelCode(0);
        buffer.SetBlackStdDev(0);
        buffer.SetInfoValue(0);
    }
    return true;
}

void CRawImageBufferInfo::SetBlackLevel(int32_t level)
{
    if (fBlackLevel != level)
        fBlackLevel = level;
}

void CRawImageBufferInfo::GetGains(double gains[3]) const
{
    std::copy(std::begin(fChannelGains), std::end(fChannelGains), gains);
}

void CRawImageBufferInfo::GetNeutral(double gains[3]) const
{
    std::copy(std::begin(fWhiteGains), std::end(fWhiteGains), gains);
}

void CRawImageBufferInfo::GetNeutral(double& red, double& green, double& blue) const
{
    red = fWhiteGains[0];
    green = fWhiteGains[1];
    blue = fWhiteGains[2];
}

void CRawImageBufferInfo::SetWhiteGains(double red, double green, double blue)
{
    fWhiteGains[0] = red;
    fWhiteGains[1] = green;
    fWhiteGains[2] = blue;
}

void CRawImageBufferInfo::CopyGainsTo(double gains[6]) const
{
    std::copy(std::begin(fChannelGains), std::end(fChannelGains), gains);
    std::copy(std::begin(fWhiteGains), std::end(fWhiteGains), gains + 3);
}

// The parameters run top, left, bottom, right, unlike the order of the stored fields. Bottom and
// right are border widths, not coordinates, and nothing is checked here.
void CRawImageBufferInfo::SetGeometry(int32_t width, int32_t height, int32_t top, int32_t left, int32_t bottom,
                                      int32_t right)
{
    fWidth = width;
    fHeight = height;
    fBorderTop = top;
    fBorderLeft = left;
    fBorderBottom = bottom;
    fBorderRight = right;
}

// ---------------------------------------------------------------------------------------------
// CRawCaptureInfo

CRawCaptureInfo::CRawCaptureInfo()
{
    // ReadFields() uses the same 5700 K and the same all-ones flags for versions that did not
    // store them.
    fColorTemperature = 5700;
    fRawCorrectionFlags = ~uint64_t(0);
    fFilmCurve = 2;
}

CRawCaptureInfo::CRawCaptureInfo(const CCaptureSettings& settings, double sensitivityGain)
    : fBufferInfo(settings)
{
    fInfoVersion = kCurrentVersion;
    fCameraType = uint8_t(settings.fCameraModel);
    fExposureTime = int32_t(Pack(uint16_t(settings.fExposureNumerator), uint16_t(settings.fExposureDenominator)));
    fAperture = settings.fFNumberPacked;
    // A packed f-number without a denominator falls back to the one given in tenths: 28 becomes
    // 28/10. Values outside 1 to 32766 leave 0, the mark for an unknown aperture.
    if ((fAperture & 0xFFFF) == 0) {
        const int32_t f10 = settings.fFNumber10;
        fAperture = f10 >= 1 && f10 <= 32766 ? int32_t(Pack(uint32_t(f10), 10)) : 0;
    }
    fFocalLength = settings.fFocalLength;
    fShutterIndex = fShutterIndex2 = ShutterIndexFor(uint32_t(fExposureTime));
    fApertureIndex = ApertureIndexFor(uint32_t(fAperture));
    // A header without an exposure time still says how long the sensor was read: the time less
    // the readout's 90 ms, rounded to the series of long times.
    const int32_t timing = settings.fExposureTiming[0];
    if ((fExposureTime & 0xFFFF) == 0 && timing != 0) {
        // A timing of 290 leaves 0.2 s and is recorded as 1/4; 2590 leaves 2.5 s and is recorded
        // as 2/1. Above half a second the value is truncated, and 0.7 s is lifted to 1.
        const double d = timing * 0.001 - 0.09;
        if (d <= 0.125)
            fExposureTime = 0x10008;
        else if (d <= 0.25)
            fExposureTime = 0x10004;
        else if (d <= 0.5)
            fExposureTime = 0x10002;
        else    // never 0 s, which would read as "no time"
            fExposureTime = int32_t(Pack(uint32_t(std::clamp(std::trunc(d), 1.0, 65535.0)), 1));
    }
    // The byte count and top black size go into bytes 40 to 45 after the imprint is copied, so
    // that the copy cannot overwrite them. They are stored high byte first whatever the machine's
    // own order.
    if (settings.fImprintValid) {
        fSettingsKind = 2;
        fSettingsLength = kMaxSettingsBytes;
        std::memcpy(fSettingsBlock, settings.fImprint, sizeof settings.fImprint);
        const uint32_t count = uint32_t(settings.fRawByteCount);
        const uint16_t topBlack = uint16_t(settings.fTopBlackSizeMax);
        const uint8_t tail[6] = {uint8_t(count >> 24), uint8_t(count >> 16), uint8_t(count >> 8), uint8_t(count),
                                 uint8_t(topBlack >> 8), uint8_t(topBlack)};
        std::memcpy(fSettingsBlock + 40, tail, sizeof tail);
    }
    fShotFlags = 0x100;
    fBodyValueCode = 25;
    fFirmwareRevision = 1;
    fControllerSerial = 1;
    fControllerProductCode = 0;
    fBackFirmware = 1;
    // The image's 64-bit id is split: its high half is the back's serial number and its low half
    // the image number. The constructor from a CRawImageFile does the same.
    fBackSerial = int32_t(settings.fImageIdHigh);
    fImageNumber = int32_t(settings.fImageIdLow);
    fBackProductCode = int16_t(settings.fBackModel);
    fBackType = settings.fBackModel;
    fControllerHardwareLevel = 0;
    fCCDType = settings.fCCDType;
    fIRFilter = settings.fIRFilter;
    fRotation = settings.fOrientation;
    fISOValue = uint16_t(settings.fISO);
    fColorTemperature = settings.fManualColorTemperature;
    fBackValue = settings.fBackModel == 13 ? 3 : 5;
    fRawCorrectionFlags = settings.fRawCorrectionFlags;
    fFilmCurve = 2;
    fSensitivityGain = float(sensitivityGain);
    fCaptureSource = 0;
}

CRawCaptureInfo::CRawCaptureInfo(CRawImageFile& document) : CRawCaptureInfo()
{
    fInfoVersion = kCurrentVersion;
    fCameraType = uint8_t(document.GetModelIndex());
    fFocalLength = int32_t(document.GetFocalLength());
    fExposureTime = int32_t(document.GetExposureTime());
    fAperture = int32_t(document.GetFNumber());
    fShutterIndex = fShutterIndex2 = ShutterIndexFor(uint32_t(fExposureTime));
    fApertureIndex = ApertureIndexFor(uint32_t(fAperture));
    const CRawTiffHeader* header = document.GetRawHeader();
    uint8_t imprint[kImprintBufferLength];
    CRawImageFileData::GetImprint(header, imprint);
    // The imprint counts only when the maker note has one of the two imprint tags; otherwise the
    // settings kind and length stay as the delegated constructor left them.
    if (header &&
        (header->FindTag(kMakerNoteIfd, kStandardImprintMaker) || header->FindTag(kMakerNoteIfd, kLensImprintMaker))) {
        fSettingsKind = 2;
        fSettingsLength = kMaxSettingsBytes;
        std::memcpy(fSettingsBlock, imprint, kMaxSettingsBytes);
    }
    fShotFlags = 0x100;
    fBodyValueCode = 25;
    fFirmwareRevision = 1;
    fControllerSerial = 1;
    fControllerProductCode = 0;
    fBackFirmware = 1;
    // For an id of 0x0000123400000056 the back serial is 0x1234 and the image number 0x56.
    const uint64_t id = document.GetImageUniqueID();
    fBackSerial = int32_t(uint32_t(id >> 32));
    fImageNumber = int32_t(uint32_t(id));
    fBackProductCode = int16_t(document.GetBackModel());
    fBackType = document.GetBackModel();
    fControllerHardwareLevel = 0;
    fCCDType = document.GetCCDType();
    fIRFilter = document.GetIRFilter();
    fRotation = float(document.GetOrientation());
    fISOValue = uint16_t(document.GetISO());
    fColorTemperature = document.GetAsShotColorTemperature();
    fBackValue = 5;
    fBufferInfo = CRawImageBufferInfo(document);
    fRawCorrectionFlags = document.GetRawCorrectionFlags();
    fFilmCurve = document.GetFilmCurve();
    fSensitivityGain = float(document.GetSensitivityGain());
    fCaptureSource = uint8_t(document.GetCaptureSource());
    // The file is asked for each single-bit key, and only those it answers are stored. The shift
    // is unsigned because bit 31 does not fit a positive int32_t; its key is negative.
    for (int32_t bit = 0; bit < 32; ++bit) {
        const int32_t key = int32_t(uint32_t(1) << bit);
        int32_t value = 0;
        if (document.GetCorrectionInfo(key, value))
            fCorrectionInfo[key] = value;
    }
    // The sensor type is known by now, so the recipe answers for this capture.
    document.GetStitchRecipe(fStitchRecipe, this);
}

CRawCaptureInfo::CRawCaptureInfo(const CX12_ImageData& record, CCamera* camera)
    : CRawCaptureInfo()
{
    fInfoVersion = kCurrentVersion;
    fCameraType = uint8_t(record.GetCameraBodyType());
    fShutterIndex = fShutterIndex2 = uint8_t(BodyCodes::ExposureCodeToStep(record.GetExposureCode()));
    fApertureIndex = uint8_t(BodyCodes::ApertureCodeToStep(record.GetApertureCode()));
    fExposureTime = int32_t(record.GetExposureTime());
    fAperture = int32_t(record.GetFNumber());
    fFocalLength = int32_t(record.GetFocalLength());
    fShotFlags = 0x100;
    // The first value of the record's exposure timing, whole units.
    const float first = record.GetTemperature(false);
    // The value is clamped before the cast because converting a float outside the target's range
    // is undefined: 23.9 gives 23, while an infinity or NaN gives 25.
    fBodyValueCode = std::isfinite(first) ? int16_t(std::clamp(std::trunc(first), -32768.0f, 32767.0f)) : 25;
    // The camera is optional. Without one, as when CSourceInfo builds a record, the fields that
    // only the hardware knows keep their defaults.
    CCameraHW* hw = camera ? camera->GetHW() : nullptr;
    if (hw) {
        fFirmwareRevision = int16_t(hw->GetFirmwareRevision());
        fControllerProductCode = int16_t(hw->GetControllerProductCode());
        fBackFirmware = int16_t(hw->GetBackFirmware());
        fBackProductCode = int16_t(hw->GetBackProductCode());
        fControllerHardwareLevel = int32_t(hw->GetControllerHardwareLevel());
    }
    fControllerSerial = record.GetCtrlSN();
    fBackSerial = record.GetBackSN();
    fImageNumber = record.GetImageID();
    fCCDType = record.GetCCDType();
    fRotation = record.GetRotation();
    // Kelvin in the low bits; bits 14 and 15 say where the record's gains came from.
    fColorTemperature = record.GetColorTemperatureCode() & 0x3FFF;
    fBackValue = uint16_t(record.GetBackModelExtra());
    fISOValue = uint16_t(record.GetISO());   // 1 ... 65535 by the record's own setter
    fBackType = record.GetBackModel();
    // Type 8 becomes 9 only if the connected back is the very one that took the picture, by serial
    // number, and has the flag set. A record from another back keeps type 8. fBackSerial has to be
    // set before this test.
    if (fBackType == 8 && hw && hw->GetBackSerial() == fBackSerial && (hw->GetBackFlags() & 4) != 0)
        fBackType = 9;
    const sBodySettings& settings = record.GetBodySettings();
    if (settings.kind == 1) {
        fSettingsKind = 1;
        fBodySettings = std::make_unique<sBodySettings>(settings);
        // The object may write more than a reader keeps, so the recorded length is capped;
        // WriteTo() asks the object again and does not use this length for kind 1.
        fSettingsLength = uint8_t(std::min<int32_t>(fBodySettings->Write(fSettingsBlock), kMaxSettingsBytes));
    } else if (settings.kind == 2) {
        fSettingsKind = 2;
        fSettingsLength = kMaxSettingsBytes;
        std::memcpy(fSettingsBlock, settings.body, kMaxSettingsBytes);
    }
    fBufferInfo = CRawImageBufferInfo(record);
    fRawCorrectionFlags = ~uint64_t(0);
    // Both the film curve here and the IR filter below depend on the back type, so they follow its
    // correction from 8 to 9.
    fFilmCurve = DefaultFilmCurve(int16_t(fBackType), record.GetSoftwareText());
    fSensitivityGain = 1.0f;
    fCaptureSource = 0;
    fIRFilter = fBackType == 13 ? 3 : 1;
}

// Fills the record from a connected camera, whose GetHW() must not be null. The return value tells
// only whether the buffer record could be made; the other fields are filled either way.
bool CRawCaptureInfo::FillFromCamera(CCamera& camera, CRawImageBuffer* buffer, const uint8_t indices[3],
                                     uint16_t shotFlags, int16_t bodyValueCode, float rotation)
{
    fInfoVersion = kCurrentVersion;
    fShutterIndex = indices[0];
    fApertureIndex = indices[1];
    fShutterIndex2 = indices[2];
    fShotFlags = int16_t(shotFlags);
    fBodyValueCode = bodyValueCode;
    fRotation = rotation;
    CCameraHW* hw = camera.GetHW();
    fFirmwareRevision = int16_t(hw->GetFirmwareRevision());
    fControllerSerial = hw->GetControllerSerial();
    fControllerProductCode = int16_t(hw->GetControllerProductCode());
    fBackFirmware = int16_t(hw->GetBackFirmware());
    fBackSerial = hw->GetBackSerial();
    fBackProductCode = int16_t(hw->GetBackProductCode());
    fControllerHardwareLevel = int32_t(hw->GetControllerHardwareLevel());
    fCCDType = hw->GetSensorType();
    // A buffer passed in supplies the image number and overrides the rotation argument. Without it
    // the image number keeps its earlier value, even if the camera's own buffer is used below.
    if (buffer) {
        fImageNumber = buffer->GetHeaderValue();
        fRotation = buffer->GetRotation();
    }
    const double iso = camera.GetISO();
    // Clamping first keeps the conversion to 16 bits defined; an ISO that is not finite becomes 0.
    fISOValue = std::isfinite(iso) ? uint16_t(std::clamp(iso, 0.0, 65535.0)) : 0;
    CRawImageBuffer* source = buffer ? buffer : camera.GetRawBuffer();
    fBackType = hw->GetBackType();
    fBackValue = uint16_t(hw->GetBackLevelWord());
    const bool made = source ? fBufferInfo.Make(*source) : false;
    // Make() resets the record itself when it fails, so only the case without a buffer needs a
    // reset here.
    if (!source)
        fBufferInfo = CRawImageBufferInfo();
    fSensitivityGain = float(camera.GetCalibrationGain(-1));
    return made;
}

// Written out because the settings object is held by a unique pointer and has to be cloned. A new
// member must be added to this list as well; if it is forgotten, copies silently get its default.
CRawCaptureInfo::CRawCaptureInfo(const CRawCaptureInfo& other)
    : CStreamable(other),
      fInfoVersion(other.fInfoVersion),
      fCameraType(other.fCameraType),
      fShutterIndex(other.fShutterIndex),
      fApertureIndex(other.fApertureIndex),
      fShutterIndex2(other.fShutterIndex2),
      fShotFlags(other.fShotFlags),
      fBodyValueCode(other.fBodyValueCode),
      fFirmwareRevision(other.fFirmwareRevision),
      fControllerSerial(other.fControllerSerial),
      fControllerProductCode(other.fControllerProductCode),
      fBackFirmware(other.fBackFirmware),
      fBackSerial(other.fBackSerial),
      fBackProductCode(other.fBackProductCode),
      fControllerHardwareLevel(other.fControllerHardwareLevel),
      fImageNumber(other.fImageNumber),
      fCCDType(other.fCCDType),
      fBufferInfo(other.fBufferInfo),
      fRotation(other.fRotation),
      fBackType(other.fBackType),
      fBackValue(other.fBackValue),
      fISOValue(other.fISOValue),
      fColorTemperature(other.fColorTemperature),
      fSettingsLength(other.fSettingsLength),
      fSettingsKind(other.fSettingsKind),
      fExposureTime(other.fExposureTime),
      fAperture(other.fAperture),
      fFocalLength(other.fFocalLength),
      fRawCorrectionFlags(other.fRawCorrectionFlags),
      fFilmCurve(other.fFilmCurve),
      fCorrectionInfo(other.fCorrectionInfo),
      fSensitivityGain(other.fSensitivityGain),
      fCaptureSource(other.fCaptureSource),
      fExtraInfo(other.fExtraInfo),
      fStitchRecipe(other.fStitchRecipe),
      fIRFilter(other.fIRFilter)
{
    std::memcpy(fSettingsBlock, other.fSettingsBlock, sizeof fSettingsBlock);
    if (other.fBodySettings)
        fBodySettings = std::make_unique<sBodySettings>(*other.fBodySettings);
}

CRawCaptureInfo::~CRawCaptureInfo() = default;

// Sorts a packed time into whole stops, three index steps apart, by upper limits that are
// inclusive. 1/60 s is 0.0167, which first fits under 0.02, the fifth limit, and gives 12. Times
// over 25 s and times without a denominator give 45.
uint8_t CRawCaptureInfo::ShutterIndexFor(uint32_t exposureTime)
{
    const uint32_t denominator = exposureTime & 0xFFFF;
    if (denominator == 0)
        return 45;
    const double t = double(exposureTime >> 16) / denominator;
    static constexpr double kLimits[] = {0.0015, 0.003, 0.005, 0.01, 0.02, 0.04, 0.1, 0.2,
                                         0.4,    0.8,   1.5,   3,    6,    12,   25};
    for (size_t i = 0; i < std::size(kLimits); ++i)
        if (t <= kLimits[i])
            return uint8_t(3 * i);
    return 45;
}

// Compares ten times the f-number with limits that are exclusive: f/2.8 is 28, below 30, and gives
// 3; f/8 is 80, below 100, and gives 12. From f/80 on the index is 33, and without a denominator
// it is 0.
uint8_t CRawCaptureInfo::ApertureIndexFor(uint32_t aperture)
{
    const uint32_t denominator = aperture & 0xFFFF;
    if (denominator == 0)
        return 0;
    const double a = 10.0 * double(aperture >> 16) / denominator;
    static constexpr double kLimits[] = {24, 30, 50, 70, 100, 140, 200, 280, 400, 560, 800};
    for (size_t i = 0; i < std::size(kLimits); ++i)
        if (a < kLimits[i])
            return uint8_t(3 * i);
    return 33;
}

bool CRawCaptureInfo::ReadFrom(CStream& stream)
{
    CStreamable::ReadFrom(stream);
    return ReadCompatible(&stream, false);
}

// Wraps the whole rest of the stream in a window, so that running out of bytes is noticed even
// when no frame surrounds the record. Zeros delivered past the end would otherwise pass as fields.
// A null stream returns true and changes nothing.
bool CRawCaptureInfo::ReadCompatible(CStream* stream, bool compatible)
{
    if (!stream)
        return true;
    const uint32_t start = stream->GetPosition();
    // The end is never put before the current position, even if the stream reports a smaller size.
    CFrameWindow window(*stream, std::max(stream->GetSize(), start));
    const bool ok = ReadFields(window, compatible);
    if (window.Overran()) {
        DebugMessage("CRawCaptureInfo of version %d at %u runs out of bytes", fInfoVersion, start);
        return false;
    }
    return ok;
}

// Reads every version in one pass: a field that a version lacks gets a default or is derived from
// earlier fields. A return in the middle means that the place of the next field is unknown; a mere
// false in ok means the position still holds and reading goes on.
bool CRawCaptureInfo::ReadFields(CStream& stream, bool compatible)
{
    fInfoVersion = stream.ReadInt32();
    const int32_t version = fInfoVersion;
    fCameraType = stream.ReadUInt8();
    fShutterIndex = stream.ReadUInt8();
    fApertureIndex = stream.ReadUInt8();
    fShutterIndex2 = stream.ReadUInt8();
    fShotFlags = stream.ReadInt16();
    fBodyValueCode = stream.ReadInt16();
    fFirmwareRevision = stream.ReadInt16();
    // The oldest layout keeps 32-bit fields at multiples of four: 14 bytes have been read so far,
    // and this word brings the count to 16. The second such word fills 30 to 32.
    if (compatible)
        (void)stream.ReadInt16();
    fControllerSerial = stream.ReadInt32();
    fControllerProductCode = stream.ReadInt16();
    fBackFirmware = stream.ReadInt16();
    fBackSerial = stream.ReadInt32();
    fBackProductCode = stream.ReadInt16();
    if (compatible)
        (void)stream.ReadInt16();
    fControllerHardwareLevel = stream.ReadInt32();

    fRotation = 0;
    if (version >= 5) {
        fImageNumber = stream.ReadInt32();
        fCCDType = stream.ReadUInt8();
        // Version 6 alone stores the rotation here; from version 7 on it follows the buffer
        // record. Version 5 and older have none and keep 0.
        if (version == 6)
            fRotation = stream.ReadFloat();
    } else {
        fImageNumber = 0;
        fCCDType = 2;
    }

    // The oldest layout keeps the buffer record without a frame; a refused one is stepped over
    // whole, so the fields after it are still read from their own place.
    fBufferInfo = CRawImageBufferInfo();
    bool bufferRead = false;
    if (compatible) {
        const uint32_t bufferStart = stream.GetPosition();
        bufferRead = fBufferInfo.ReadCompatible(&stream, true);
        // The position is set rather than trusted to the reader, which stops early on a refused
        // value: the unframed record takes 96 bytes in any case.
        stream.SetPosition(bufferStart + kCompatibleBufferBytes);
    } else {
        bufferRead = ReadFramedRecord(stream, fBufferInfo);
    }

    if (version >= 7)
        fRotation = stream.ReadFloat();
    if (version >= 8) {
        fBackType = stream.ReadUInt8();
        fBackValue = stream.ReadUInt16();
        fISOValue = stream.ReadUInt16();
        fColorTemperature = stream.ReadInt32();
    } else {
        fBackValue = 0;
        fColorTemperature = 5700;
        if (fCCDType == 4) {
            fBackType = 8;
            fISOValue = 50;
        } else {
            // The back type is guessed from the image width, which is why the buffer record has to
            // be read before this point.
            fBackType = fBufferInfo.fWidth > 4000 ? 6 : 4;
            // The ISO follows from the green gain relative to the gain at ISO 50: with a factor of
            // 1.1, a gain of 2.2 gives 100.4, stored as 100. The added 0.4 brings results just
            // short of a whole number, such as 99.7, up to it before the cast truncates.
            fISOValue = uint16_t(std::clamp(fBufferInfo.fChannelGains[1] * 50.0 / LegacyGainFactor() + 0.4, 0.0, 65535.0));
        }
    }

    bool ok = true;
    // The defaults depend on the sensor and back types, so they can be filled in only now. A known
    // sensor type makes up for the unreadable record; an unknown one makes the result false, but
    // the remaining fields are still read.
    if (!bufferRead)
        ok = fBufferInfo.GetDefaultFor(fCCDType, fBackType);

    if (version >= 9) {
        if (!ReadSettings(stream))
            return false;
    } else {
        fSettingsLength = 0;
        fSettingsKind = 0;
        std::fill(std::begin(fSettingsBlock), std::end(fSettingsBlock), 0);
        fBodySettings.reset();
        fExposureTime = fAperture = fFocalLength = 0;
    }

    if (version < 10) {
        fRawCorrectionFlags = ~uint64_t(0);
        fFilmCurve = 0;
        // Versions 1 to 4 store no sensor type, so the 2 assumed above is refined by the width.
        // This comes after the steps that tested the type, and so does not affect the back type or
        // the defaults.
        if (version >= 1 && version <= 4)
            fCCDType = fBufferInfo.fWidth > 4000 ? 3 : 2;
    } else {
        // Only 32 flag bits are stored, so the upper half is 0 after reading, while older versions
        // get all 64 bits set.
        fRawCorrectionFlags = stream.ReadUInt32();
        fFilmCurve = stream.ReadInt16();
    }

    fCorrectionInfo.clear();
    if (version >= 11 && !ReadMap(stream, fCorrectionInfo))
        return false;
    fSensitivityGain = version >= 12 ? stream.ReadFloat() : 1.0f;
    // The getter replaces an implausible gain with 1, and storing its answer means the bad value
    // is not written out again.
    fSensitivityGain = GetSensitivityGain();

    fCaptureSource = 0;
    fExtraInfo.clear();
    if (version >= 13) {
        fCaptureSource = stream.ReadUInt8();
        if (!ReadMap(stream, fExtraInfo))
            return false;
    }

    // A strategy byte the writer never writes leaves the recipe's length unknown, and with it
    // where every later field lies: such a record is damaged, not merely old.
    bool recipePlaced = true;
    CStitchInterface::ReadCorrection(version, fCCDType, &stream, fStitchRecipe, version < 15, &recipePlaced);
    if (!recipePlaced) {
        DebugMessage("CRawCaptureInfo of version %d has an unknown stitch recipe; its later fields cannot be read",
                     version);
        return false;
    }

    if (version >= 15) {
        fIRFilter = stream.ReadUInt8();
        if (fStitchRecipe.stitchStrategy == FORCE_RE_DETECTION && fIRFilter == 0)
            DebugMessage("Warning! read kUnknownIRFilter in CRawCaptureInfo(); fCCDType=%d", fCCDType);
        if (fIRFilter >= 6)
            DebugMessage("Warning! IRFilter is %d", fIRFilter);
    } else {
        fIRFilter = fBackType == 13 ? 3 : 1;
    }
    // An unknown filter is settled for sensor types 12 and 14. Since this follows the version
    // branch, the stored value has already been reported in its original form.
    if (fIRFilter == 0 && (fCCDType == 12 || fCCDType == 14))
        fIRFilter = 4;
    return ok;
}

// Reads a length byte, a kind byte, the block and three 32-bit values. A length beyond the
// remaining bytes returns false before the block is touched.
bool CRawCaptureInfo::ReadSettings(CStream& stream)
{
    const int32_t length = stream.ReadUInt8();
    fSettingsKind = stream.ReadUInt8();
    if (uint32_t(length) > Remaining(stream)) {
        DebugMessage("CRawCaptureInfo settings of %d bytes pass the end of the record", length);
        return false;
    }
    std::fill(std::begin(fSettingsBlock), std::end(fSettingsBlock), 0);
    const int32_t kept = std::min(length, kMaxSettingsBytes);
    stream.ReadBytes(fSettingsBlock, kept);
    // A longer block is read to its end although only its start is kept: of 60 bytes, 46 are
    // stored and 14 dropped. Otherwise the exposure time would be read from inside the block.
    for (int32_t skipped = kept; skipped < length; ++skipped)
        (void)stream.ReadUInt8();
    fSettingsLength = uint8_t(kept);
    fExposureTime = stream.ReadInt32();
    fAperture = stream.ReadInt32();
    fFocalLength = stream.ReadInt32();
    fBodySettings.reset();
    // For kind 1 the block is decoded into an object, which the getters then ask; any object from
    // an earlier read has been dropped.
    if (fSettingsKind == 1) {
        fBodySettings = std::make_unique<sBodySettings>();
        fBodySettings->Read(fSettingsBlock);
    }
    return true;
}

// Reads a signed 16-bit count and that many pairs of 8 bytes. A count of 0 or less is an empty
// map. If a key occurs twice, the last value wins.
bool CRawCaptureInfo::ReadMap(CStream& stream, std::map<int32_t, int32_t>& map)
{
    map.clear();
    const int32_t count = stream.ReadInt16();
    if (count <= 0)
        return true;
    // Checked before the loop, so that a damaged count cannot fill the map with pairs of zeros.
    if (uint64_t(count) * 8 > Remaining(stream)) {
        DebugMessage("CRawCaptureInfo map of %d pairs passes the end of the record", count);
        return false;
    }
    for (int32_t i = 0; i < count; ++i) {
        // The key is read in a statement of its own: in a single assignment, C++17 evaluates the
        // right side first and would take the value before the key.
        const int32_t key = stream.ReadInt32();
        map[key] = stream.ReadInt32();
    }
    return true;
}

// Writes the newest layout and its version number whatever version the record was read from;
// fInfoVersion itself does not change. Each write has its counterpart in ReadFields(), so an added
// field needs a new version and a default there.
void CRawCaptureInfo::WriteTo(CStream& stream) const
{
    CStreamable::WriteTo(stream);
    stream.WriteInt32(kCurrentVersion);
    stream.WriteUInt8(fCameraType);
    stream.WriteUInt8(fShutterIndex);
    stream.WriteUInt8(fApertureIndex);
    stream.WriteUInt8(fShutterIndex2);
    stream.WriteInt16(fShotFlags);
    stream.WriteInt16(fBodyValueCode);
    stream.WriteInt16(fFirmwareRevision);
    stream.WriteInt32(fControllerSerial);
    stream.WriteInt16(fControllerProductCode);
    stream.WriteInt16(fBackFirmware);
    stream.WriteInt32(fBackSerial);
    stream.WriteInt16(fBackProductCode);
    stream.WriteInt32(fControllerHardwareLevel);
    stream.WriteInt32(fImageNumber);
    stream.WriteUInt8(uint8_t(fCCDType));
    fBufferInfo.WriteToWithLength(stream);
    stream.WriteFloat(fRotation);
    stream.WriteUInt8(uint8_t(fBackType));
    stream.WriteUInt16(fBackValue);
    stream.WriteUInt16(fISOValue);
    stream.WriteInt32(fColorTemperature);

    // A settings object writes its own stored form; its long form is the one case of more
    // than the 46 bytes a reader keeps.
    uint8_t block[sizeof fSettingsBlock] = {};
    int32_t length = 0;
    if (fSettingsKind == 1) {
        length = fBodySettings ? fBodySettings->Write(block) : 0;
    } else {
        length = std::min<int32_t>(fSettingsLength, sizeof fSettingsBlock);
        std::memcpy(block, fSettingsBlock, size_t(length));
    }
    stream.WriteUInt8(uint8_t(length));
    stream.WriteUInt8(uint8_t(fSettingsKind));
    stream.WriteBytes(block, length);
    stream.WriteInt32(fExposureTime);
    stream.WriteInt32(fAperture);
    stream.WriteInt32(fFocalLength);
    stream.WriteUInt32(uint32_t(fRawCorrectionFlags));
    stream.WriteInt16(int16_t(fFilmCurve));
    const auto writeMap = [&stream](const std::map<int32_t, int32_t>& map) {
        // The count is a signed 16-bit number, so at most 32767 pairs are written, the lowest keys
        // first.
        const int32_t count = int32_t(std::min<size_t>(map.size(), INT16_MAX));
        stream.WriteInt16(int16_t(count));
        auto entry = map.begin();
        for (int32_t i = 0; i < count; ++i, ++entry) {
            stream.WriteInt32(entry->first);
            stream.WriteInt32(entry->second);
        }
    };
    writeMap(fCorrectionInfo);
    stream.WriteFloat(fSensitivityGain);
    stream.WriteUInt8(fCaptureSource);
    writeMap(fExtraInfo);
    sStitchRecipe recipe = fStitchRecipe;
    CStitchInterface::SaveCorrection(&stream, fCCDType, recipe);
    stream.WriteUInt8(uint8_t(fIRFilter));
}

// ---- settings block

bool CRawCaptureInfo::BlockByte(int32_t index, uint8_t& value) const
{
    // Only kind 2 is a raw block whose bytes can be picked out; kind 1 has to be asked through its
    // object. Bytes past the end of a short block that was read from a stream are zeros.
    if (fSettingsKind != 2 || index < 0 || index >= kMaxSettingsBytes)
        return false;
    value = fSettingsBlock[index];
    return true;
}

bool CRawCaptureInfo::GetExposureProgram(int32_t& program) const
{
    if (fSettingsKind == 1 && fBodySettings) {
        program = MapExposureProgram(fBodySettings->GetExposureProgram());
        return true;
    }
    uint8_t byte = 0;
    // Byte 9 holds four settings: metering in bits 0 to 2, the program in bits 3 to 5, a flag in
    // bit 6 and the flash in bit 7. A byte of 0x1A gives code 3, which maps to program 2. Codes 5
    // to 7 give 0 and still return true.
    if (!BlockByte(9, byte))
        return false;
    program = MapExposureProgram((byte >> 3) & 7);
    return true;
}

bool CRawCaptureInfo::GetMeteringMode(int32_t& mode) const
{
    if (fSettingsKind == 1 && fBodySettings) {
        mode = fBodySettings->GetMeteringMode();
        return true;
    }
    uint8_t byte = 0;
    if (!BlockByte(9, byte))
        return false;
    mode = byte & 7;
    // Code 6 of the raw block is reported as 254; a mode that comes from the settings object is
    // passed on unchanged.
    if (mode == 6)
        mode = 254;
    return true;
}

bool CRawCaptureInfo::GetFocusMode(int32_t& mode) const
{
    if (fSettingsKind == 1 && fBodySettings) {
        mode = fBodySettings->GetStatusHigh();
        return true;
    }
    uint8_t byte = 0;
    if (!BlockByte(1, byte))
        return false;
    // Byte 1 carries two settings in its upper half, this one in bits 6 and 7 and the second body
    // setting in bits 4 and 5: 0x90 gives 2 here and 1 there.
    mode = byte >> 6;
    return true;
}

bool CRawCaptureInfo::GetFlashFired(bool& fired) const
{
    if (fSettingsKind == 1 && fBodySettings) {
        // The flash state comes from GetOrientationBit() for kind 1 and from the top bit of byte 9
        // for kind 2.
        fired = fBodySettings->GetOrientationBit() != 0;
        return true;
    }
    uint8_t byte = 0;
    if (!BlockByte(9, byte))
        return false;
    fired = (byte & 0x80) != 0;
    return true;
}

bool CRawCaptureInfo::GetSecondBodySetting(int32_t& value) const
{
    if (fSettingsKind == 1 && fBodySettings) {
        value = fBodySettings->GetStatusMid();
        return true;
    }
    uint8_t byte = 0;
    if (!BlockByte(1, byte))
        return false;
    value = (byte >> 4) & 3;
    return true;
}

bool CRawCaptureInfo::GetFlagBit6(bool& flag) const
{
    if (fSettingsKind == 1 && fBodySettings) {
        flag = fBodySettings->GetFlag6() != 0;
        return true;
    }
    uint8_t byte = 0;
    if (!BlockByte(9, byte))
        return false;
    flag = (byte & 0x40) != 0;
    return true;
}

bool CRawCaptureInfo::GetExposureValue(float& ev) const
{
    uint8_t low = 0;
    uint8_t high = 0;
    if (!BlockByte(15, low) || !BlockByte(16, high))
        return false;
    // The value is a signed 16-bit number, low byte first, in twelfths of a stop: bytes 0x78 and
    // 0x00 are 120, or 10.0. The number 511 marks a missing value. Kind 1 settings have no answer
    // here.
    const int16_t value = int16_t(high << 8 | low);
    if (value == 511)
        return false;
    ev = float(value) / 12.0f;
    return true;
}

bool CRawCaptureInfo::GetCompensation(int32_t index, float& ev) const
{
    uint8_t byte = 0;
    if (index < 0 || index > 1 || !BlockByte(12 + index, byte))
        return false;
    // Each compensation is one signed byte in twelfths: 0xFC is -4, a third of a stop down. The
    // number 127 marks a missing value.
    const int8_t value = int8_t(byte);
    if (value == 127)
        return false;
    ev = float(value) / 12.0f;
    return true;
}

bool CRawCaptureInfo::GetCameraSettingsBlock(uint8_t out[kCameraSettingsBlockBytes]) const
{
    if (fSettingsKind != 2 || !out)
        return false;
    // Bytes 0 and 17 are left out, so positions shift: out[7] is byte 8 of the settings and
    // out[23] is byte 25.
    std::memcpy(out, fSettingsBlock + 1, 16);
    std::memcpy(out + 16, fSettingsBlock + 18, 16);
    return true;
}

// Returns the settings kind and copies the stored bytes, for which out needs room for
// kMaxSettingsBytes. Kind 0 or a null out gives a length of 0.
int32_t CRawCaptureInfo::GetSettingsBytes(uint8_t* out, int32_t& length) const
{
    length = 0;
    if (fSettingsKind == 0 || !out)
        return fSettingsKind;
    length = std::min<int32_t>(fSettingsLength, kMaxSettingsBytes);
    std::memcpy(out, fSettingsBlock, size_t(length));
    return fSettingsKind;
}

// ---- exposure

uint32_t CRawCaptureInfo::GetExposureTime(bool fallback) const
{
    // A stored time wins as soon as its denominator is not 0. The step index is converted only on
    // request and only below 46; otherwise 0 is returned, which again reads as no time.
    if ((fExposureTime & 0xFFFF) != 0 || !fallback)
        return uint32_t(fExposureTime);
    if (fShutterIndex < 46)
        return BodyCodes::ExposureCodeToTime(BodyCodes::StepToExposureCode(fShutterIndex));
    return 0;
}

uint32_t CRawCaptureInfo::GetAperture(bool fallback) const
{
    if ((fAperture & 0xFFFF) != 0 || !fallback)
        return uint32_t(fAperture);
    if (fApertureIndex < 34)
        return BodyCodes::ApertureCodeToFNumber(BodyCodes::StepToApertureCode(fApertureIndex));
    return 0;
}

// Old records often carry step indices that no body could have set; for the bodies that wrote
// such records the usual 2 s stands in for them.
double CRawCaptureInfo::GetExposureTimeSeconds() const
{
    // A debug key overrides everything else, including a valid stored time.
    if (IsDebugKeySet("fakeExposureTime"))
        return GetDebugKeyValue("fakeExposureTime");
    const uint32_t numerator = uint32_t(fExposureTime) >> 16;
    const uint32_t denominator = uint32_t(fExposureTime) & 0xFFFF;
    if (numerator != 0 && denominator != 0)
        return double(numerator) / denominator;
    if (fShutterIndex2 == 0 && fShutterIndex == 0 && fApertureIndex == 0)
        return 2.0;
    // The division is between integers and drops thirds of a stop: indices 28 to 32 all give 1 s,
    // and 45 gives 32 s.
    const double s = std::exp2(double((int32_t(fShutterIndex2) - 30) / 3));
    if (s > 121)
        return 2.0;
    const bool implausible = s > 31 || s < 0.001 || (fShutterIndex == 45 && fShutterIndex2 == 45) ||
                             fFocalLength == 0 || fApertureIndex == 0 || fApertureIndex == 33;
    // The replacement is limited to back types up to 20 and sensor types up to 6, and then to
    // certain camera types. Elsewhere even an unlikely index is believed.
    if (implausible && fBackType <= 20 && fCCDType <= 6) {
        switch (fCameraType) {
        case 100: case 120: case 128: case 131: case 139: case 140: case 141:
            return 2.0;
        case 135: case 137: case 138: case 142: case 143: case 144:
            return s;
        default:
            return fCameraType < 135 ? 2.0 : s;
        }
    }
    return s;
}

uint32_t CRawCaptureInfo::GetRawCorrectionFlags() const
{
    // Version 14 added one more valid bit, so older records are cut to 17 bits and newer ones to
    // 18. This also trims the all-ones default, which at version 10 is reported as 0x1FFFF.
    return uint32_t(fRawCorrectionFlags) & (fInfoVersion < 14 ? 0x1FFFFu : 0x3FFFFu);
}

float CRawCaptureInfo::GetSensitivityGain() const
{
    // The magnitude is tested, so a negative gain passes with its sign. A NaN fails both
    // comparisons and gives 1.
    const float magnitude = std::fabs(fSensitivityGain);
    return magnitude >= 0.01f && magnitude <= 128.0f ? fSensitivityGain : 1.0f;
}

int32_t CRawCaptureInfo::GetCorrectionInfo(int32_t key) const
{
    // A missing key and a stored 0 look the same to the caller.
    const auto found = fCorrectionInfo.find(key);
    return found == fCorrectionInfo.end() ? 0 : found->second;
}

void CRawCaptureInfo::GetIdentity(int16_t& productCode, int16_t& firmware, int32_t& serial) const
{
    productCode = fControllerProductCode;
    firmware = fFirmwareRevision;
    serial = fControllerSerial;
}

void CRawCaptureInfo::GetBackIdentity(int16_t& productCode, int16_t& firmware, int32_t& serial) const
{
    productCode = fBackProductCode;
    firmware = fBackFirmware;
    serial = fBackSerial;
}

// ---- geometry

int32_t CRawCaptureInfo::GetImageWidth() const
{
    int32_t top = 0, left = 0, bottom = 0, right = 0;
    if (!fBufferInfo.GetBoundingBox(top, left, bottom, right))
        return 0;
    // The sides are swapped only for exactly 90 or 270 degrees; an angle such as 89.5 keeps them.
    int32_t width = fRotation == 90.0f || fRotation == 270.0f ? bottom - top : right - left;
    // Undoes the halving of three-component files with many shots. GetBoundingBox() doubles only
    // from four components on, so the two factors never combine.
    if (fBufferInfo.fShotCount > 4 && fBufferInfo.fCaptureMode == 3)
        width *= 2;
    return width;
}

int32_t CRawCaptureInfo::GetImageHeight() const
{
    int32_t top = 0, left = 0, bottom = 0, right = 0;
    if (!fBufferInfo.GetBoundingBox(top, left, bottom, right))
        return 0;
    int32_t height = fRotation == 90.0f || fRotation == 270.0f ? right - left : bottom - top;
    if (fBufferInfo.fShotCount > 4 && fBufferInfo.fCaptureMode == 3)
        height *= 2;
    return height;
}

int32_t CRawCaptureInfo::GetRelativeRotation() const
{
    const int32_t rotation = int32_t(std::round(fRotation));
    // For sensor types 4 and 6 a stored rotation of 90 degrees is the neutral one and gives 0.
    return rotation - (fCCDType == 4 || fCCDType == 6 ? 90 : 0);
}

// Maps a crop given in the upright image to the buffer, widened by the margins, which turn with
// it. At 90 degrees with an active area of (8, 8, 7254, 5448), the crop (100, 50, 400, 250)
// without margins becomes left 58, top 5048, right 258, bottom 5348: its 300 x 200 are now 200 x
// 300.
CXRect CRawCaptureInfo::GetImageRect(const CXRect& crop, const CXRect& margin) const
{
    const CXRect r = fBufferInfo.GetActiveRect(fRotation);
    const double angle = fRotation;
    CXRect result;
    // Multi-shot captures take this branch at any angle because GetActiveRect() has already turned
    // their rectangle; turning the crop as well would rotate twice.
    if ((angle >= -45 && angle < 45) || fBufferInfo.fShotCount > 1) {
        result.fLeft = r.fLeft + crop.fLeft - margin.fLeft;
        result.fTop = r.fTop + crop.fTop - margin.fTop;
        result.fRight = r.fLeft + crop.fRight + margin.fRight;
        result.fBottom = r.fTop + crop.fBottom + margin.fBottom;
    } else if (angle >= 45 && angle < 135) {
        result.fTop = r.fBottom - crop.fRight - margin.fRight;
        result.fLeft = r.fLeft + crop.fTop - margin.fTop;
        result.fBottom = r.fBottom + margin.fLeft - crop.fLeft;
        result.fRight = r.fLeft + crop.fBottom + margin.fBottom;
    } else if (angle >= 135 && angle < 225) {
        result.fLeft = r.fRight - crop.fRight - margin.fRight;
        result.fTop = r.fBottom - crop.fBottom - margin.fBottom;
        result.fRight = r.fRight + margin.fLeft - crop.fLeft;
        result.fBottom = r.fBottom + margin.fTop - crop.fTop;
    } else if (angle >= 225 && angle < 315) {
        result.fTop = r.fTop + crop.fLeft - margin.fLeft;
        result.fLeft = r.fRight - crop.fBottom - margin.fBottom;
        result.fBottom = r.fTop + crop.fRight + margin.fRight;
        result.fRight = r.fRight + margin.fTop - crop.fTop;
    }
    return result;
}

bool CRawCaptureInfo::GetBufferSize(int32_t& width, int32_t& height, bool& multiShot, uint64_t& bytes) const
{
    return fInfoVersion >= 3 && fBufferInfo.GetBufferSize(width, height, multiShot, bytes);
}

bool CRawCaptureInfo::FillGainParams(float* params) const
{
    return fInfoVersion >= 3 && fBufferInfo.fInfoVersion >= 3 && fBufferInfo.FillGainParams(params);
}

bool CRawCaptureInfo::CopyToRawBuffer(CRawImageBuffer& buffer, int32_t& cameraType, uint8_t indices[3],
                                      uint16_t& shotFlags) const
{
    if (fInfoVersion < 3)
        return false;
    // These outputs are set before the buffer is compared, so they are filled even when false is
    // returned for a buffer of another size. Only a version below 3 leaves them alone.
    cameraType = fCameraType;
    indices[0] = fShutterIndex;
    indices[1] = fApertureIndex;
    indices[2] = fShutterIndex2;
    shotFlags = uint16_t(fShotFlags);
    return fBufferInfo.CopyToRawBuffer(buffer);
}

// ---- ISO gains

double CRawCaptureInfo::GetBaseIso() const
{
    // Back types up to 14 have a base of ISO 50; later ones look it up by sensor and back type.
    return int16_t(fBackType) > 14 ? BaseIsoForType(fCCDType, fBackType) : 50.0;
}

double CRawCaptureInfo::GetIsoValueBasedIsoGain() const
{
    if (int16_t(fBackType) <= 14)
        return 1.0;
    const double baseIso = GetBaseIso();
    // ISO 400 over a base of 50 is a gain of 8. A base of 0 or less counts as a gain of 0, which
    // the test below raises to 1, so the result is never under 1.
    const double gain = baseIso > 0 ? fISOValue / baseIso : 0.0;
    if (gain < 1.0) {
        if (IsDebugKeySet("LogGain"))
            DebugMessage("CRawImageFile::GetIsoValueBasedIsoGain() baseIso=%g fISOValue=%d - returning 1.", baseIso,
                         fISOValue);
        return 1.0;
    }
    return gain;
}

double CRawCaptureInfo::GetIsoGain() const
{
    // The first channel's gain stands for the capture. Zero, a negative number or a NaN means it
    // was not recorded, and the ISO value is used instead.
    const double gain = fBufferInfo.fChannelGains[0];
    if (gain > 0)
        return gain;
    const double fallback = GetIsoValueBasedIsoGain();
    if (IsDebugKeySet("LogGain"))
        DebugMessage("CRawCaptureInfo::GetIsoGain() GetRGBiGain() returned %g reverting to GetIsoValueBasedIsoGain() -> %g",
                     gain, fallback);
    return fallback;
}

// ---------------------------------------------------------------------------------------------
// CSourceInfo

bool CSourceInfo::GetCaptureHeaderFlag(int32_t* aperture, const CSourceInfo* source)
{
    // Bit 0 of block[23] tells whether the flag and aperture are valid, and bit 1 is the flag
    // itself. The aperture is written whenever they are valid, even if the result is false, so
    // false alone does not tell a cleared flag from missing settings.
    const CRawCaptureInfo* capture = source ? source->GetCaptureInfo() : nullptr;
    uint8_t block[CRawCaptureInfo::kCameraSettingsBlockBytes];
    if (!capture || !capture->GetCameraSettingsBlock(block) || (block[23] & 1) == 0)
        return false;
    if (aperture)
        *aperture = block[7];
    return (block[23] & 2) != 0;
}

CSourceInfo::CSourceInfo(const CSourceInfo& other)
    : CStreamable(other),
      fMarked(other.fMarked),
      fSourceType(other.fSourceType),
      fSourceValue(other.fSourceValue),
      fDateTime(other.fDateTime),
      fSourceCounter(other.fSourceCounter),
      fHostVersion(other.fHostVersion),
      fSecondText(other.fSecondText),
      fApproval(other.fApproval)
{
    // The capture record is cloned, so the two copies can be changed and destroyed independently.
    if (other.fCaptureInfo)
        fCaptureInfo = std::make_unique<CRawCaptureInfo>(*other.fCaptureInfo);
}

CSourceInfo::~CSourceInfo() = default;

CSourceInfo::CSourceInfo(const CX12_ImageData& record)
    : fCaptureInfo(std::make_unique<CRawCaptureInfo>(record, nullptr))
{
}

// Type 1 means that there is a capture record, so one is created if needed. Changing to another
// type keeps the existing record, but WriteTo() then leaves it out.
void CSourceInfo::SetSourceType(int32_t type)
{
    fSourceType = type;
    if (type == 1 && !fCaptureInfo)
        fCaptureInfo = std::make_unique<CRawCaptureInfo>();
}

int32_t CSourceInfo::GetOriginatorCode() const
{
    return fSourceType == 1 && fCaptureInfo ? fCaptureInfo->fControllerProductCode : 5;
}

bool CSourceInfo::ReadFramed(CStream& stream)
{
    return ReadFramedRecord(stream, *this);
}

// The base class supplies fStreamedVersion, and each group below belongs to the version that added
// it. Version 0 has no fields at all, so only the approval is set.
bool CSourceInfo::ReadFrom(CStream& stream)
{
    CStreamable::ReadFrom(stream);
    const int32_t version = fStreamedVersion;
    bool ok = true;
    if (version >= 1) {
        fMarked = stream.ReadUInt8() != 0;
        fSourceType = stream.ReadInt16();
        (void)stream.ReadInt16();
        fSourceValue = stream.ReadFloat();
        // A failed frame does not end the reading, because the stream already stands behind it;
        // the failure is only carried along to the result.
        ok = ReadFramedRecord(stream, fDateTime);
        if (fSourceType == 1) {
            if (!fCaptureInfo)
                fCaptureInfo = std::make_unique<CRawCaptureInfo>();
            // The read stands before ok in the condition, so it happens even after the date has
            // failed. The other way round the capture's frame would be left unread and taken for
            // the next fields.
            ok = ReadFramedRecord(stream, *fCaptureInfo) && ok;
        } else {
            fCaptureInfo.reset();
        }
    }
    if (version >= 2) {
        fSourceCounter = stream.ReadUInt16();
        (void)stream.ReadInt16();
    }
    if (version >= 3) {
        (void)stream.ReadUInt8();
        fHostVersion = stream.ReadString();
        fSecondText = stream.ReadString();
    }
    if (version >= 4)
        fApproval = stream.ReadInt16();
    else
        fApproval = fMarked ? 0 : 1;
    return ok;
}

void CSourceInfo::WriteTo(CStream& stream) const
{
    CStreamable::WriteTo(stream);
    stream.WriteUInt8(fMarked ? 1 : 0);
    stream.WriteInt16(int16_t(fSourceType));
    // This zero and the ones after the counter fill places that ReadFrom() consumes without
    // keeping; leaving one out would shift the fields behind it.
    stream.WriteInt16(0);
    stream.WriteFloat(fSourceValue);
    fDateTime.WriteToWithLength(stream);
    if (fSourceType == 1) {
        // The reader expects a frame whenever the type is 1, so a default record is written if
        // none exists.
        if (fCaptureInfo)
            fCaptureInfo->WriteToWithLength(stream);
        else
            CRawCaptureInfo().WriteToWithLength(stream);
    }
    stream.WriteUInt16(fSourceCounter);
    stream.WriteInt16(0);
    stream.WriteUInt8(0);
    stream.WriteString(fHostVersion);
    stream.WriteString(fSecondText);
    stream.WriteInt16(fApproval);
}
