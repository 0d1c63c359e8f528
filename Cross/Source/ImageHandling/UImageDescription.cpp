/*
 * Holds how an image is to be cropped, turned, mirrored and scaled, and works out the pixel and
 * byte sizes that result. The state is saved in two ways: through a key coder driven by one shared
 * table, and as a binary stream whose fields depend on its version. Two crops exist side by side,
 * one in centimetres and one as fractions of the image, and ConvertCropToRelative derives the
 * second from the first. Zoom and effective resolution together scale the centimetre crop to
 * output pixels, while output presets and the crop fitting methods change the zoom.
 */
#include "UImageDescription.h"

#include "UKeyCoder.h"
#include "UOutputPreset.h"
#include "UStream.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>

namespace {
constexpr double kCentimetresPerInch = 2.54;
constexpr float kUnusedBinaryValue = 50.0f;

// Integers from a double, truncated and held to the target's range.
template <class T> T ClampedInteger(double value)
{
    // NaN is the one value unequal to itself. It would pass through the clamp below, and casting
    // it to an integer is undefined.
    if (!(value == value))
        return T(0);
    const double low = double(std::numeric_limits<T>::min()), high = double(std::numeric_limits<T>::max());
    return T(std::clamp(std::trunc(value), low, high));
}

// Mode 3 packs eight pixels into a byte. An unknown mode gives 0, so the byte counts built on it
// are 0 as well.
double BytesPerPixel(int32_t mode)
{
    switch (mode) {
    case 0: return 3;
    case 1: return 6;
    case 2: return 1;
    case 3: return 0.125;
    case 4: return 4;
    case 5: return 2;
    case 6: return 8;
    default: return 0;
    }
}

// Halves move away from zero on both sides: 2.5 gives 3 and -2.5 gives -3.
double RoundHalfAway(double value) { return std::trunc(value >= 0 ? value + 0.5 : value - 0.5); }
}   // namespace

// The key table: one row per keyed field, in write order, with its member and default. The
// member's type says how the key is stored: switches as booleans, reals as doubles, every
// integer as an integer that is read back keeping the member's low-order bits.
struct CImageDescription::sKey {
    using C = CImageDescription;
    const char* fKey;
    std::variant<bool C::*, int8_t C::*, uint8_t C::*, int16_t C::*, int32_t C::*, float C::*, double C::*> fMember;
    // Kept as a double for every row and cast to the member's type on reset, so 1 becomes true for
    // a switch.
    double fDefault;
};

// A row added here is reset, encoded and decoded without further code. The binary stream does not
// use the table; ReadFrom and WriteTo must be changed by hand.
const std::vector<CImageDescription::sKey>& CImageDescription::Keys()
{
    using C = CImageDescription;
    // Built once, on first use, and shared by all descriptions, which works because the rows hold
    // member pointers rather than addresses in one object.
    static const std::vector<sKey> keys = {
        {"Mirror", &C::fMirror, 0},
        {"Resolution", &C::fResolution, 300},
        {"Descreen", &C::fDescreen, 0},
        {"AdaptiveLight", &C::fAdaptiveLight, 0},
        {"Zoom", &C::fZoom, 100},
        {"CropLeft", &C::fCropLeft, 0},
        {"CropTop", &C::fCropTop, 0},
        {"CropRight", &C::fCropRight, 0},
        {"CropBottom", &C::fCropBottom, 0},
        {"Rotation", &C::fRotation, 0},
        {"CaptureType", &C::fCaptureType, 0},
        {"Exposure", &C::fExposure, 12},
        {"Aperture", &C::fAperture, 9},
        {"ResizeLevel", &C::fResizeLevel, 1},
        {"AutoFocus", &C::fAutoFocus, 1},
        {"FeederPosition", &C::fFeederPosition, 1},
        {"OutputPPI", &C::fOutputPPI, 0},
    };
    return keys;
}

CImageDescription::CImageDescription()
{
    ResetDefaults();
}

CImageDescription::~CImageDescription() = default;

// Restores the table's defaults first, then the members that have no row in it.
void CImageDescription::ResetDefaults()
{
    for (const sKey& key : Keys())
        std::visit(
            [this, &key](auto member) {
                using T = std::remove_reference_t<decltype(this->*member)>;
                // The visited value is a pointer to member, so the same row serves whichever
                // object is being reset.
                this->*member = T(key.fDefault);
            },
            key.fMember);
    fFrame = 0;
    fUnitsFlag = true;
    fTransientFlag = false;
    fBinaryFlag = true;
    fRelativeCrop = FullRelativeCrop();
}

int16_t CImageDescription::Encode(CKeyCoder& coder) const
{
    // The base class writes its own keys ahead of the table's.
    CStreamable::Encode(coder);
    for (const sKey& key : Keys())
        std::visit(
            [this, &coder, &key](auto member) {
                using T = std::remove_cvref_t<decltype(this->*member)>;
                // Chosen at compile time from the member's type. Booleans need their own branch,
                // since they would otherwise be stored as integers.
                if constexpr (std::is_same_v<T, bool>)
                    coder.PutBool(key.fKey, this->*member);
                else if constexpr (std::is_floating_point_v<T>)
                    coder.PutDouble(key.fKey, double(this->*member));
                else
                    coder.PutInt(key.fKey, int32_t(this->*member));
            },
            key.fMember);
    coder.PutObject("RelativeCrop", fRelativeCrop);
    return 0;
}

// Nothing is reset first, so members without a key, such as fFrame and fUnitsFlag, keep their
// present values.
int16_t CImageDescription::Decode(CKeyCoder& coder)
{
    for (const sKey& key : Keys())
        std::visit(
            [this, &coder, &key](auto member) {
                using T = std::remove_reference_t<decltype(this->*member)>;
                if constexpr (std::is_same_v<T, bool>)
                    this->*member = coder.GetBool(key.fKey);
                else if constexpr (std::is_floating_point_v<T>)
                    this->*member = T(coder.GetDouble(key.fKey));
                else
                    this->*member = T(coder.GetInt(key.fKey));
            },
            key.fMember);

    // A stored crop is brought into the image; one that is left empty or was never in it means
    // the whole image.
    tRelativeCrop crop = FullRelativeCrop();
    if (coder.HasKey("RelativeCrop")) {
        tRelativeCrop stored;
        coder.GetObject("RelativeCrop", stored);
        // Each edge is limited only on its outer side. A crop from -0.1 to 0.5 becomes 0 to 0.5,
        // while one from 1.2 to 1.5 ends up inverted as 1.2 to 1 and is dropped for the whole
        // image.
        stored.fLeft = std::max(stored.fLeft, 0.0);
        stored.fTop = std::max(stored.fTop, 0.0);
        stored.fRight = std::min(stored.fRight, 1.0);
        stored.fBottom = std::min(stored.fBottom, 1.0);
        const auto inside = [](double v) { return v >= 0 && v <= 1; };
        if (stored.fRight > stored.fLeft && stored.fBottom > stored.fTop && inside(stored.fLeft) &&
            inside(stored.fTop) && inside(stored.fRight) && inside(stored.fBottom))
            crop = stored;
    }
    fRelativeCrop = crop;
    return 0;
}

// Reads fields in the exact order of the stream. Each version test adds what that version
// introduced, and an older stream leaves the defaults in the rest.
bool CImageDescription::ReadFrom(CStream& stream)
{
    const bool result = CStreamable::ReadFrom(stream);
    const int32_t version = fStreamedVersion;
    // Must come before the first field is read, or it would wipe what was read. It also sets the
    // relative crop to the whole image, which this format does not carry.
    ResetDefaults();
    fOutputPPI = 0;
    // Values read without being stored still have to be consumed; skipping one would shift every
    // field after it.
    stream.ReadUInt8();
    // Streams up to version 3 hold a frame number and a switch at this point; later ones go
    // straight on to the mirror flag.
    if (version <= 3) {
        fFrame = stream.ReadUInt8();
        stream.ReadBool();
    }
    fMirror = stream.ReadBool();
    fResolution = stream.ReadUInt16();
    fDescreen = stream.ReadInt8();
    fUnitsFlag = stream.ReadBool();
    stream.ReadBool();
    fAdaptiveLight = stream.ReadUInt8();
    fBinaryFlag = true;
    // A version 1 stream ends its fields before this, so it keeps a zoom of 100 and an empty crop.
    if (version >= 2) {
        fZoom = stream.ReadFloat();
        fCropLeft = stream.ReadFloat();
        fCropTop = stream.ReadFloat();
        fCropRight = stream.ReadFloat();
        fCropBottom = stream.ReadFloat();
    }
    if (version >= 3)
        fBinaryFlag = stream.ReadBool();
    if (version >= 5)
        fRotation = stream.ReadInt16();
    if (version >= 6)
        fCaptureType = stream.ReadUInt8();
    if (version >= 7) {
        fExposure = stream.ReadInt16();
        fAperture = stream.ReadInt16();
    }
    if (version >= 8)
        fResizeLevel = stream.ReadUInt8();
    if (version >= 9)
        stream.ReadFloat();
    if (version >= 10)
        fAutoFocus = stream.ReadBool();
    if (version >= 11)
        fFeederPosition = stream.ReadInt16();
    return result;
}

// Writes the layout that ReadFrom expects from version 11 on, so order and widths must stay the
// same in both. Frame, relative crop and output PPI are not part of it.
void CImageDescription::WriteTo(CStream& stream) const
{
    CStreamable::WriteTo(stream);
    stream.WriteUInt8(0);
    stream.WriteBool(fMirror);
    stream.WriteUInt16(uint16_t(fResolution));
    stream.WriteInt8(fDescreen);
    stream.WriteBool(fUnitsFlag);
    stream.WriteBool(false);
    stream.WriteUInt8(fAdaptiveLight);
    stream.WriteFloat(fZoom);
    stream.WriteFloat(fCropLeft);
    stream.WriteFloat(fCropTop);
    stream.WriteFloat(fCropRight);
    stream.WriteFloat(fCropBottom);
    stream.WriteBool(fBinaryFlag);
    // The angle is stored as a whole number, so a fraction is lost: 90.7 comes back as 90.
    stream.WriteInt16(ClampedInteger<int16_t>(fRotation));
    stream.WriteUInt8(uint8_t(fCaptureType));
    stream.WriteInt16(int16_t(fExposure));
    stream.WriteInt16(int16_t(fAperture));
    stream.WriteInt8(int8_t(fResizeLevel));
    stream.WriteFloat(kUnusedBinaryValue);
    stream.WriteBool(fAutoFocus);
    stream.WriteInt16(fFeederPosition);
}

// The description's own resolution comes first, then the PPI of the last applied preset, then 300.
int32_t CImageDescription::GetEffectiveResolution() const
{
    if (fResolution > 0)
        return fResolution;
    return fOutputPPI > 0 ? fOutputPPI : 300;
}

void CImageDescription::SetCropEdges(float left, float top, float right, float bottom)
{
    fCropLeft = left;
    fCropTop = top;
    fCropRight = right;
    fCropBottom = bottom;
}

float CImageDescription::GetOutputScale() const
{
    // Output pixels per inch of the original: a zoom of 200 at a resolution of 300 gives 600.
    return fZoom * float(GetEffectiveResolution()) / 100.0f;
}

// Outputs of 65,536 pixels and more keep their size rather than wrapping to a few pixels.
int32_t CImageDescription::OutputPixels(float extent) const
{
    // Centimetres become inches, then pixels, and the added half rounds: 10 cm at 300 pixels per
    // inch is 1181.1 and gives 1181.
    const double pixels = double(extent) * double(GetOutputScale()) / kCentimetresPerInch + 0.5;
    const int32_t whole = ClampedInteger<int32_t>(pixels);
    // An empty crop still yields one pixel. Only a count of exactly 0 is raised, so the negative
    // count of an inverted crop passes through.
    return whole == 0 ? 1 : whole;
}

int32_t CImageDescription::GetOutputWidth() const
{
    return OutputPixels(GetCropWidth());
}

int32_t CImageDescription::GetOutputHeight() const
{
    return OutputPixels(GetCropHeight());
}

int64_t CImageDescription::GetByteCount(int32_t mode, double width, double height)
{
    // The product is formed in doubles, so large sizes do not overflow on the way. Part bytes are
    // cut off: 10 pixels by 1 in mode 3 give 1.25 and count as 1.
    return ClampedInteger<int64_t>(width * height * BytesPerPixel(mode));
}

// Counts the bytes of the relative crop after zooming; the resolution plays no part. Each side is
// cut to whole pixels before multiplying, so a crop of 101 by 60 at 50 percent is 50 by 30 and
// takes 4500 bytes in mode 0.
double CImageDescription::GetOutputByteCount(int32_t mode, double width, double height) const
{
    const CTemplateRect<int32_t> pixels = PixelCropRect(width, height, fRelativeCrop, true, fRotation);
    const double scale = double(fZoom) / 100.0;
    const double outWidth = std::trunc(double(pixels.Width()) * scale);
    const double outHeight = std::trunc(double(pixels.Height()) * scale);
    return outWidth * outHeight * BytesPerPixel(mode);
}

// Only quarter turns exchange the sides; at 0 and 180 degrees the pair stays as it is.
void CImageDescription::SwapForRotation(int32_t& first, int32_t& second) const
{
    if (fRotation == 90 || fRotation == 270)
        std::swap(first, second);
}

void CImageDescription::SwapForRotation(uint32_t& first, uint32_t& second) const
{
    if (fRotation == 90 || fRotation == 270)
        std::swap(first, second);
}

// Maps a point between the image and its mirrored, turned view. Width and height belong to the
// side the point comes from, so after a quarter turn the way back takes them exchanged. At 90
// degrees (10, 20) in a 400 by 300 image goes to (280, 10), and with 300 by 400 it returns to (10,
// 20).
template <class T> void CImageDescription::Transform(T& x, T& y, T width, T height, bool toImage) const
{
    // At any other angle the point is left alone, and the mirror is not applied either.
    const int32_t rotation = ClampedInteger<int32_t>(fRotation);
    if (rotation != 0 && rotation != 90 && rotation != 180 && rotation != 270)
        return;
    // Copies are needed because x is overwritten before y is worked out from it.
    const T px = x, py = y;
    if (!toImage) {
        // Towards the view the mirror comes before the turn, so on the way back it has to be
        // undone last.
        const T mx = fMirror ? T(width - px) : px;
        switch (rotation) {
        case 0: x = mx; y = py; break;
        case 90: x = T(height - py); y = mx; break;
        case 180: x = T(width - mx); y = T(height - py); break;
        default: x = py; y = T(width - mx); break;
        }
        return;
    }
    switch (rotation) {
    case 0: break;
    case 90: x = py; y = T(width - px); break;
    case 180: x = T(width - px); y = T(height - py); break;
    default: x = T(height - py); y = px; break;
    }
    if (fMirror)
        x = (rotation == 0 || rotation == 180) ? T(width - x) : T(height - x);
}

void CImageDescription::TransformPoint(int32_t& x, int32_t& y, int32_t width, int32_t height, bool toImage) const
{
    Transform(x, y, width, height, toImage);
}

void CImageDescription::TransformPoint(double& x, double& y, double width, double height, bool toImage) const
{
    Transform(x, y, width, height, toImage);
}

void CImageDescription::TransformRect(int32_t& left, int32_t& top, int32_t& right, int32_t& bottom, int32_t width,
                                      int32_t height, bool toImage) const
{
    Transform(left, top, width, height, toImage);
    Transform(right, bottom, width, height, toImage);
    // Turning or mirroring can exchange the corners. At 180 degrees in a width of 400, edges 10
    // and 50 become 390 and 350 and are put back in order.
    if (left > right)
        std::swap(left, right);
    if (top > bottom)
        std::swap(top, bottom);
}

void CImageDescription::TransformRect(double& left, double& top, double& right, double& bottom, double width,
                                      double height, bool toImage) const
{
    Transform(left, top, width, height, toImage);
    Transform(right, bottom, width, height, toImage);
    if (left > right)
        std::swap(left, right);
    if (top > bottom)
        std::swap(top, bottom);
}

// Fits one axis to a requested output length. An uncropped axis is cropped around its centre if
// the present zoom allows it; otherwise the zoom changes. The result is true only when the zoom
// was set.
bool CImageDescription::FitCropExtent(float& start, float& end, float requested, float extent)
{
    // An end of 0 stands for the full extent, so it counts as uncropped too.
    const bool uncropped = start == 0 && (end == extent || end == 0);
    if (end == 0)
        end = extent;
    const float target = requested * 100.0f;
    if (uncropped) {
        // The length that fills the request at the present zoom. With an extent of 10, a zoom of
        // 200 and a request of 12 it is 6, which gives a crop from 2 to 8. A zoom that is not
        // positive gives infinity and so takes the path that sets a new one.
        const float needed = fZoom > 0 ? target / fZoom : std::numeric_limits<float>::infinity();
        if (needed <= extent) {
            const float centredStart = start - (needed - (end - start)) / 2;
            const float newEnd = std::min(std::max(0.0f, centredStart) + needed, extent);
            end = newEnd;
            // Taken back from the limited end, so the crop keeps the needed length even when it is
            // pushed against an edge.
            start = newEnd - needed;
            return false;
        }
        // The extent is too short at this zoom, so a margin of 5 percent is cut at each end and
        // the zoom raised: an extent of 10 and a request of 30 give 0.5 to 9.5 and a zoom of about
        // 333.
        start = 0.05f * extent;
        end = 0.95f * extent;
    }
    // An empty or inverted crop gives no zoom.
    if (!(end - start > 0))
        return false;
    fZoom = target / (end - start);
    return true;
}

bool CImageDescription::FitCropToWidth(float requested, float extent)
{
    // Width and height fitting share one zoom, so if both set it, the later call decides.
    return FitCropExtent(fCropLeft, fCropRight, requested, extent);
}

bool CImageDescription::FitCropToHeight(float requested, float extent)
{
    return FitCropExtent(fCropTop, fCropBottom, requested, extent);
}

bool CImageDescription::HasNoRelativeCrop() const
{
    const double width = fRelativeCrop.Width(), height = fRelativeCrop.Height();
    // An empty crop counts as none, just like the whole image. Full width with half the height is
    // a real crop.
    return width == 0 || height == 0 || (width == 1 && height == 1);
}

tRelativeCrop CImageDescription::GetRelativeCrop() const
{
    return HasNoRelativeCrop() ? FullRelativeCrop() : fRelativeCrop;
}

// Kind 1 gives the largest centred square and kind 2 the middle 92 percent of each side; other
// kinds give the whole image.
tRelativeCrop CImageDescription::AutoCropRect(int32_t kind, double width, double height)
{
    tRelativeCrop crop = FullRelativeCrop();
    if (kind == 1) {
        // A difference of less than one pixel is cut to 0 and leaves the image whole.
        const double excess = std::trunc(width - height);
        if (excess >= 0 && width > 0) {
            // Half the surplus goes on each side: 3000 by 2000 has 1000 too many, so the crop runs
            // from about 0.167 to 0.833.
            crop.fLeft = excess / (2 * width);
            crop.fRight = 1 - crop.fLeft;
        } else if (excess < 0 && height > 0) {
            crop.fTop = -excess / (2 * height);
            crop.fBottom = 1 - crop.fTop;
        }
    } else if (kind == 2) {
        const double trim = (1 - 0.92) / 2;
        crop = tRelativeCrop(trim, trim, 1 - trim, 1 - trim);
    }
    return crop;
}

// Fills the relative crop from the one in centimetres, given the image's size in pixels. It does
// nothing and returns false if the centimetre crop is empty or a relative crop is already set.
bool CImageDescription::ConvertCropToRelative(double width, double height)
{
    if (!(GetCropWidth() > 0 && GetCropHeight() > 0) || !HasNoRelativeCrop())
        return false;
    const double resolution = GetEffectiveResolution();
    const double across = kCentimetresPerInch * width, down = kCentimetresPerInch * height;
    // Centimetres times resolution over 2.54 are pixels, and dividing by the size makes them
    // fractions: 2.54 cm at 300 in a width of 3000 is 0.1.
    tRelativeCrop crop(fCropLeft * resolution / across, fCropTop * resolution / down, fCropRight * resolution / across,
                       fCropBottom * resolution / down);
    if (width > 0 && height > 0) {
        // An edge within half a pixel of the border snaps to it, so rounding does not leave a
        // sliver cropped. In a width of 1000, 0.0004 becomes 0 and 0.9996 becomes 1.
        if (crop.fLeft - 0.5 / width <= 0)
            crop.fLeft = 0;
        if (crop.fRight + 0.5 / width >= 1)
            crop.fRight = 1;
        if (crop.fTop - 0.5 / height <= 0)
            crop.fTop = 0;
        if (crop.fBottom + 0.5 / height >= 1)
            crop.fBottom = 1;
    }
    crop.fLeft = std::max(crop.fLeft, 0.0);
    crop.fTop = std::max(crop.fTop, 0.0);
    crop.fRight = std::min(crop.fRight, 1.0);
    crop.fBottom = std::min(crop.fBottom, 1.0);
    fRelativeCrop = crop;
    return true;
}

// Turns a preset's size limit into a zoom for an image of the given pixel size. Formats 4 and
// above 7 leave both zoom and output PPI unchanged.
void CImageDescription::ApplyOutputSize(const COutputPreset& preset, double width, double height)
{
    if (preset.fOutputFormat > 7 || preset.fOutputFormat == 4)
        return;
    double targetWidth = 0, targetHeight = 0;
    // Limits are brought to pixels from pixels, centimetres or inches: 10 cm at 300 PPI is 1181.
    // The cases that set the zoom directly leave both targets at 0, which skips the fitting below.
    switch (preset.fSizeRestriction) {
    case 0:
    case 5: fZoom = 100; break;
    case 1:
        targetWidth = preset.fMaxWidth;
        targetHeight = preset.fMaxHeight;
        break;
    case 2:
        targetWidth = preset.fMaxWidth * preset.fPPI / kCentimetresPerInch;
        targetHeight = preset.fMaxHeight * preset.fPPI / kCentimetresPerInch;
        break;
    case 3:
        targetWidth = preset.fMaxWidth * preset.fPPI;
        targetHeight = preset.fMaxHeight * preset.fPPI;
        break;
    case 4: fZoom = float(preset.fPercentage); break;
    default: break;
    }
    targetWidth = RoundHalfAway(targetWidth);
    targetHeight = RoundHalfAway(targetHeight);
    if (targetWidth > 0 || targetHeight > 0) {
        // With a crop in force it is the cropped area that has to fit, though it never counts as
        // larger than the image passed in.
        if (!HasNoRelativeCrop()) {
            const CTemplateRect<int32_t> pixels = PixelCropRect(width, height, fRelativeCrop, true, fRotation);
            width = std::min(width, double(pixels.Width()));
            height = std::min(height, double(pixels.Height()));
        }
        // A missing limit takes the image's own size, so its ratio is 1 and the other side
        // decides.
        if (targetWidth <= 0)
            targetWidth = width;
        if (targetHeight <= 0)
            targetHeight = height;
        // An image without pixels keeps its zoom.
        if (width > 0 && height > 0)
            fZoom = float(std::min(std::min(targetWidth / width, targetHeight / height) * 100, 100.0));
    }
    // GetEffectiveResolution turns to this value only when the description has no positive
    // resolution of its own.
    fOutputPPI = preset.fPPI;
}

float CImageDescription::GetLevelFactor(int32_t level)
{
    // Levels of 1 and below, including 0 and negatives, share one factor; from 3 upwards the
    // factor is almost 1.
    if (level <= 1)
        return 1.15f;
    return level == 2 ? 1.6f : 1.001f;
}
