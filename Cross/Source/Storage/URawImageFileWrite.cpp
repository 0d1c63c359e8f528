// The writers of the raw document: the directory tree of a file on disk, the whole file of a
// capture held as a raw header, the thumbnail, the source record and the preparation of a raw
// header for writing.
#include "URawImageFile.h"

#include "UDebugManager.h"
#include "UGeometry.h"
#include "UImageFileDirectory.h"
#include "ULosslessJpegWriter.h"
#include "URawCaptureInfo.h"
#include "URawFileFormat.h"
#include "URawImageFileData.h"
#include "URawTiffHeader.h"
#include "URotateByOrientation.h"
#include "UStream.h"
#include "UStreamFactory.h"
#include "UTiffTags.h"
#include "UXMPData.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

namespace {
constexpr uint16_t kThumbnailVersion = 3;
constexpr uint32_t kThumbnailHead = 6;
constexpr uint32_t kOldThumbnailExtra = 20;   // after the head of versions up to 2

// The tags by which the document's tree lays out an image of its own. The raw header describes
// its images itself: these never pass from the tree into it, or its first preview would be
// declared with the tree's format and strip sizes.
bool IsImageLayoutTag(uint16_t tag)
{
    switch (tag) {
    case kNewSubfile:
    case kImageWidth:
    case kImageLength:
    case kBitsPerSample:
    case kCompression:
    case kPhotometric:
    case kStripOffsets:
    case kSamplesPerPixel:
    case kRowsPerStrip:
    case kStripByteCounts:
    case kXResolution:
    case kYResolution:
    case kResolutionUnit:
    case kTileWidth:
    case kTileLength:
    case kTileOffsets:
    case kTileByteCounts:
    case kTESubIFD:
    case kTagUngainedPreview:
        return true;
    default:
        return false;
    }
}

uint32_t LittleEndian32(const uint8_t* bytes)
{
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}
}   // namespace

// ---- The directory tree of a file ----

int32_t CRawImageFile::Write()
{
    int32_t result = 0;
    try {
        CTempOpen open(this, false);
        if (!open.Failed() && (fImageFileDirectory || fKind == kRawDocumentForeign)) {
            // Settings that failed to read are never written back over the stored ones.
            if (fSettingsRead && WriteSettings() != 0)
                result = -1;
            if (WriteIPTCTags() != 0)
                result = -1;
            if (WriteXMPData(false) != 0)
                result = -1;
            if (fKind != kRawDocumentForeign && fImageFileDirectory) {
                int32_t width = GetStoredWidth();
                int32_t height = GetStoredHeight();
                if (fRawIFDs) {
                    int32_t w = 0, h = 0;
                    if (GetPreviewSize(false, w, h) || GetPreviewSize(true, w, h)) {
                        width = w;
                        height = h;
                    }
                }
                CreateSourceInfoFromHeader();
                if (fKind == kRawDocumentFile && fSourceInfo && WriteSourceInfo(nullptr) != 0)
                    result = -1;
                if (!fImageFileDirectory->SetImageFormat(uint32_t(std::max(height, 0)), uint32_t(std::max(width, 0)),
                                                         fImageMode, 72, 1, 0, 0, 0))
                    result = -1;
                if (fImageFileDirectory->IsChanged() && !fImageFileDirectory->Write())
                    result = -1;
            }
        } else {
            DebugLog("CRawImageFile::Write open failed");
            result = -1;
        }
        delete fKeepOpen;
        fKeepOpen = nullptr;
    } catch (const std::exception&) {
        DebugLog("CRawImageFile::Write - catch %s", GetPath().c_str());
        delete fKeepOpen;
        fKeepOpen = nullptr;
        result = -1;
    }
    return result;
}

int32_t CRawImageFile::WriteSourceInfo(const CSourceInfo* record)
{
    if (!record)
        record = fSourceInfo;
    if (!record || fKind != kRawDocumentFile)
        return -1;
    if (record != fSourceInfo) {
        auto* copy = new CSourceInfo(*record);
        delete fSourceInfo;
        fSourceInfo = copy;
        record = copy;
    }
    CTempOpen open(this, false);
    if (!fImageFileDirectory)
        return -1;
    const uint32_t size = record->GetStreamSize(true);
    CStream* stream = fImageFileDirectory->CreateTagData(kTagSourceInfo, size, eTiffByte);
    if (!stream)
        return -1;
    // The record goes in the byte order of the file it is written into.
    record->WriteToWithLength(*stream);
    fSourceType = record->GetSourceType();
    RefreshImageUniqueID();
    return 0;
}

int32_t CRawImageFile::WriteIPTCTags()
{
    if (fKind == kRawDocumentForeign)
        return 0;
    try {
        CTempOpen open(this, false);
        return fIPTCHandler.WriteToIFD(fImageFileDirectory);
    } catch (const std::exception&) {
        DebugLog("CRawImageFile::WriteIPTCTags - catch %s", GetPath().c_str());
        return 0;
    }
}

int32_t CRawImageFile::WriteThumbnail(int32_t width, int32_t height, const uint8_t* pixels)
{
    if (width <= 0 || height <= 0 || width > 0xFFFF || height > 0xFFFF || !pixels)
        return -1;
    CTempOpen open(this, false);
    if (!fImageFileDirectory)
        return -1;
    const uint64_t bytes = uint64_t(width) * uint64_t(height) * 3;
    if (bytes + kThumbnailHead > UINT32_MAX)
        return -1;
    CStream* stream = fImageFileDirectory->CreateTagData(kTagThumbnailV3, uint32_t(bytes + kThumbnailHead), eTiffByte);
    if (!stream)
        return -1;
    stream->WriteInt16(int16_t(kThumbnailVersion));
    stream->WriteInt16(int16_t(uint16_t(width)));
    stream->WriteInt16(int16_t(uint16_t(height)));
    if (stream->WriteBytes(pixels, int32_t(bytes)) != 0)
        return -1;
    InvalidateCache();
    return 0;
}

int32_t CRawImageFile::ReadThumbnail(int32_t& width, int32_t& height, uint8_t* destination)
{
    if (fKind == kRawDocumentCameraStorage)
        return ReadHeaderThumbnail(width, height, destination);
    if (fKind != kRawDocumentFile && fKind != kRawDocumentCapture)
        return -1;
    try {
        CTempOpen open(this, true);
        if (!fImageFileDirectory)
            return -1;
        if (fKind == kRawDocumentCapture) {
            uint32_t stripBytes = 0;
            CStream* strip = fImageFileDirectory->GetStripStream(0, &stripBytes);
            if (!strip || stripBytes == 0)
                return -1;
            int32_t orientation = 1;
            uint32_t count = 0, value = 0;
            uint16_t type = 0;
            if (fImageFileDirectory->GetSimpleTag(kOrientation, count, type, value) == 0 && type == eTiffShort)
                orientation = int32_t(value & 0xFFFF);
            if (const int32_t forced = int32_t(debugValue[25]); forced != 0)
                orientation = forced;
            const int32_t w = int32_t(fImageFileDirectory->GetWidth());
            const int32_t h = int32_t(fImageFileDirectory->GetHeight());
            width = w;
            height = h;
            if (destination) {
                // A strip shorter than the image gives what it holds; the rest stays black.
                const uint64_t wanted = uint64_t(std::max(w, 0)) * uint64_t(std::max(h, 0)) * 3;
                std::vector<uint8_t> pixels(size_t(wanted), 0);
                const uint32_t take = uint32_t(std::min<uint64_t>(wanted, stripBytes));
                if (take > 0 && strip->ReadBytes(pixels.data(), int32_t(take)) < 0)
                    return -1;
                OrientRGB8Image(w, h, pixels.data(), destination, orientation);
            }
            if (orientation > 4)
                std::swap(width, height);
            return 0;
        }
        uint64_t size = 0;
        CStream* stream = fImageFileDirectory->GetTagStream(kTagThumbnailV3, &size);
        if (!stream)
            stream = fImageFileDirectory->GetTagStream(kThumbNail, &size);
        if (!stream || size < kThumbnailHead)
            return -1;
        fThumbnailVersion = uint16_t(stream->ReadInt16());
        const int32_t w = uint16_t(stream->ReadInt16());
        const int32_t h = uint16_t(stream->ReadInt16());
        if (destination) {
            const uint32_t skip = fThumbnailVersion <= 2 ? kOldThumbnailExtra : 0;
            const uint64_t bytes = uint64_t(w) * uint64_t(h) * 3;
            // A tag shorter than its head says is a damaged thumbnail, not a partial one.
            if (kThumbnailHead + skip + bytes > size)
                return -1;
            if (skip)
                stream->SetPosition(stream->GetPosition() + skip);
            if (stream->ReadBytes(destination, int32_t(bytes)) != int32_t(bytes))
                return -1;
        }
        width = w;
        height = h;
        return 0;
    } catch (const std::exception&) {
        // Never a partly filled destination reported as a thumbnail.
        DebugLog("CRawImageFile::ReadThumbnail - catch %s", GetPath().c_str());
        return -1;
    }
}

// The thumbnail of a capture held as a raw header: directory 0's pixels as they stand in its
// block, turned by the image's rotation. The thumbnail is 8-bit RGB; a 16-bit preview gives the
// high byte of each sample, as the file written from the header would hold it.
int32_t CRawImageFile::ReadHeaderThumbnail(int32_t& width, int32_t& height, uint8_t* destination)
{
    const int32_t format = CRawImageFileData::GetDataFormat(fRawIFDs, kIfd0);
    if (format != kRawFormatRGB8 && format != kRawFormatRGB16)
        return -1;
    int32_t w = 0, h = 0;
    if (!CRawImageFileData::ReadPreviewPixels(fRawIFDs, kIfd0, nullptr, w, h))
        return -1;
    if (destination) {
        if (format == kRawFormatRGB8) {
            if (!CRawImageFileData::ReadPreviewPixels(fRawIFDs, kIfd0, destination, w, h))
                return -1;
        } else {
            std::vector<uint16_t> pixels(size_t(w) * size_t(h) * 3);
            if (!CRawImageFileData::ReadPreviewPixels(fRawIFDs, kIfd0, pixels.data(), w, h))
                return -1;
            for (size_t i = 0; i < pixels.size(); ++i)
                destination[i] = uint8_t(pixels[i] >> 8);
        }
    }
    width = w;
    height = h;
    return 0;
}

int32_t CRawImageFile::WriteSourceFileInfo(const uint8_t* bytes, uint32_t count, uint32_t blockOffset)
{
    if (!bytes || count == 0)
        return -1;
    std::vector<uint8_t> run(bytes, bytes + count);
    const uint64_t n = blockOffset;
    if (n > 0 && n + 512 <= count && std::memcmp(run.data() + n, "GAIN", 4) == 0) {
        const uint32_t version = uint32_t(run[n + 32]) | uint32_t(run[n + 33]) << 8;
        if (version > 10 && version < 50) {
            const uint32_t tables = LittleEndian32(run.data() + n + 92);
            if (n + tables < count) {
                // The per-pixel tables stay out; the stored block says where it now ends.
                run.resize(size_t(n + tables));
                for (int32_t i = 0; i < 4; ++i)
                    run[size_t(n) + 4 + size_t(i)] = uint8_t(tables >> (8 * i));
            }
        }
    }
    CTempOpen open(this, false);
    if (!fImageFileDirectory)
        return -1;
    CStream* stream = fImageFileDirectory->CreateTagData(kTagSourceFileInfo, uint32_t(run.size()), eTiffByte);
    if (!stream || stream->WriteBytes(run.data(), int32_t(run.size())) != 0)
        return -1;
    return 0;
}

int32_t CRawImageFile::WriteOldRawData(uint16_t* samples, uint32_t sampleCount)
{
    if (!samples || sampleCount == 0 || sampleCount > uint32_t(INT32_MAX) / 2)
        return -1;
    CTempOpen open(this, false);
    // Asked before the tag is made: the answer may read the source record, which must not come
    // between the new tag's stream and its bytes.
    const bool swapped = fImageFileDirectory && IsRawDataSwapped();
    if (!fImageFileDirectory || !fStream)
        return -1;
    const bool bigEndian = fStream->GetByteOrder() != swapped;
    CStream* stream = fImageFileDirectory->CreateTagData(kRawData, sampleCount * 2, eTiffByte);
    if (!stream)
        return -1;
    // The samples stand in the order the reader takes them (the file's, unless the record says
    // swapped). They are turned in place for the write and back, so the caller's buffer ends as
    // it was given and no copy of a whole image is made.
    const bool turn = bigEndian != (std::endian::native == std::endian::big);
    if (turn)
        CImageFileDirectory::SwapBytes16(samples, sampleCount * 2);
    const int16_t written = stream->WriteBytes(samples, int32_t(sampleCount * 2));
    if (turn)
        CImageFileDirectory::SwapBytes16(samples, sampleCount * 2);
    return written == 0 ? 0 : -1;
}

CStream* CRawImageFile::CreateOldRawDataTag(uint32_t sampleCount)
{
    // The caller writes through the answered stream after this returns, so the document stays
    // open (as for CreateImageStrip) until it is closed or written: a scoped open would close
    // the stream under the caller.
    if (sampleCount == 0 || sampleCount > UINT32_MAX / 2 || Open(false) != 0 || !fImageFileDirectory)
        return nullptr;
    return fImageFileDirectory->CreateTagData(kRawData, sampleCount * 2, eTiffByte);
}

CStream* CRawImageFile::CreateImageStrip(uint32_t byteCount)
{
    if (Open(false) != 0 || !fImageFileDirectory)
        return nullptr;
    return fImageFileDirectory->CreateStrip(byteCount, 0);
}

bool CRawImageFile::TransferStreamBytes(void* buffer, uint32_t offset, uint32_t count, bool write)
{
    if (!fStream || !buffer)
        return false;
    fStream->SetPosition(offset);
    if (write)
        return fStream->WriteBytes(buffer, int32_t(count)) == 0;
    return fStream->ReadBytes(buffer, int32_t(count)) == int32_t(count);
}

// ---- Preparing a raw header ----

CRawTiffHeader* CRawImageFile::SetRawTiffHeader(CRawTiffHeader* header)
{
    if (!header)
        header = new CRawTiffHeader;
    if (header != fRawIFDs) {
        delete fRawIFDs;
        fRawIFDs = header;
    }
    return fRawIFDs;
}

bool CRawImageFile::WriteRawData(int32_t width, int32_t height, uint16_t* samples)
{
    if (!fRawIFDs || width <= 0 || height <= 0 || uint64_t(width) * uint64_t(height) * 2 > UINT32_MAX) {
        delete[] samples;
        return false;
    }
    const uint32_t bytes = uint32_t(width) * uint32_t(height) * 2;
    void* data = CRawTiffTag::NewData(bytes);
    if (!data) {
        delete[] samples;
        return false;
    }
    if (samples)
        std::memcpy(data, samples, bytes);
    delete[] samples;
    return fRawIFDs->SetTagData(kRawIfd, kRawData, data, bytes, true, eTiffShort);
}

bool CRawImageFile::WriteRGBRawData(uint16_t* samples, bool fourShot)
{
    CXRect crop;
    if (!fRawIFDs || !samples || !CRawImageFileData::GetRawCrop(fRawIFDs, crop))
        return false;
    const uint64_t area = uint64_t(std::max(crop.GetWidth(), 0)) * uint64_t(std::max(crop.GetHeight(), 0));
    const uint64_t bytes = (fourShot ? 24 : 6) * area;
    if (bytes == 0 || bytes > UINT32_MAX)
        return false;
    // A block the header holds already (the mosaic it was read with) would be kept in place of
    // the caller's samples.
    fRawIFDs->RemoveBuffer(kRawIfd, kStripOffsets);
    if (!fRawIFDs->GetBuffer(kRawIfd, kStripOffsets, uint32_t(bytes), true, 3, samples))
        return false;
    CXRect moved(0, 0, crop.GetWidth(), crop.GetHeight());
    if ((GetOrientation() / 90) % 2 != 0)
        moved = CXRect(0, 0, moved.fBottom, moved.fRight);
    if (fourShot)
        moved = CXRect(0, 0, moved.fRight * 2, moved.fBottom * 2);
    SetRawSize(moved.GetWidth(), moved.GetHeight());
    return SetDefaultCrop(moved);
}

bool CRawImageFile::SetMultiShotInfo(int32_t shotCount, const int32_t* values)
{
    if (!fRawIFDs || shotCount < 0 || shotCount > 17)
        return false;
    std::vector<int32_t> table(size_t(2 * shotCount + 1), 0);
    table[0] = shotCount;
    if (values)
        std::copy(values, values + 2 * shotCount, table.begin() + 1);
    return fRawIFDs->SetMultiIntegerTag(kMakerNoteIfd, kMultiShotMaker, table.data(), uint32_t(table.size()), 7);
}

void CRawImageFile::StripCorrectionData(int32_t mode)
{
    if (!fRawIFDs || mode == 0)
        return;
    fRawIFDs->RemoveTag(kMakerNoteIfd, kCorrectionDataMaker);
    uint32_t offset = 0, byteCount = 0;
    if (GetRawDataLocation(offset, byteCount)) {
        uint32_t topOffset = 0, topCount = 0;
        CRawTiffTag* top = fRawIFDs->FindTag(kMakerNoteIfd, kTopBlackDataMaker);
        if (top && CRawImageFileData::GetTopBlackData(fRawIFDs, topOffset, topCount)) {
            offset -= std::min(offset, topOffset);
            top->fValue = 0;
        } else {
            offset = 0;
        }
        fRawIFDs->SetIntegerTag(kRawIfd, kStripOffsets, int32_t(offset), 7);
    }
    if (mode == 2) {
        fRawIFDs->RemoveTag(kIfd0, kStripOffsets);
        fRawIFDs->RemoveTag(kIfd0, kStripByteCounts);
        for (const uint16_t tag : {kExtraPreviewDarkDataMaker, kExtraPreviewDarkSizeMaker, kPreviewTypeMaker})
            fRawIFDs->RemoveTag(kMakerNoteIfd, tag);
    }
}

// ---- The whole file of a raw header ----

bool CRawImageFile::CopyDirectoryIntoHeader()
{
    if (!fRawIFDs || !fImageFileDirectory || !fStream)
        return false;
    bool result = true;
    const uint32_t streamSize = fStream->GetSize();
    for (uint32_t index = 0; index < fImageFileDirectory->GetTagCount(); ++index) {
        const CTag* tag = fImageFileDirectory->GetTagAtIndex(index);
        if (!tag || fRawIFDs->IsInTagList(tag->GetTagNumber()) || IsImageLayoutTag(tag->GetTagNumber()))
            continue;
        const uint64_t size = tag->GetDataSize();
        if (size <= 4) {
            result = fRawIFDs->SetTag(kIfd0, tag->GetTagNumber(), tag->GetType(), tag->GetCount(), tag->GetValueField(),
                                      nullptr, false);
            continue;
        }
        if (size > UINT32_MAX) {
            result = false;
            continue;
        }
        void* data = CRawTiffTag::NewData(size);
        if (!data) {
            result = false;
            continue;
        }
        // Data the file does not hold are taken as zeros of their size.
        if (uint64_t(tag->GetValueField()) + size <= streamSize) {
            fStream->SetPosition(tag->GetValueField());
            const uint32_t unit = CTag::GetTypeSize(tag->GetType());
            auto* bytes = static_cast<uint8_t*>(data);
            if (unit == 2) {
                for (uint64_t i = 0; i + 2 <= size; i += 2) {
                    const uint16_t v = uint16_t(fStream->ReadInt16());
                    std::memcpy(bytes + i, &v, 2);
                }
            } else if (unit == 4 || unit == 8) {
                for (uint64_t i = 0; i + 4 <= size; i += 4) {
                    const uint32_t v = fStream->ReadUInt32();
                    std::memcpy(bytes + i, &v, 4);
                }
            } else if (fStream->ReadBytes(bytes, int32_t(size)) != int32_t(size)) {
                std::memset(bytes, 0, size_t(size));
            }
        }
        result = fRawIFDs->SetTagData(kIfd0, tag->GetTagNumber(), data, uint32_t(size), true, tag->GetType());
    }
    return result;
}

bool CRawImageFile::WriteAllBut(sRawWriteInfo* job, bool eightBitPreview, bool deferPreview,
                                CLosslessJpegWriter* rawSource, uint32_t spareRoom)
{
    if (!fRawIFDs)
        return false;
    try {
        CTempOpen open(this, false);
        if (!fImageFileDirectory || !fStream) {
            DebugLog("WriteAllBut - no fImageFileDirectory %s", GetShortName().c_str());
            return false;
        }
        if (fSettingsRead && WriteSettings() != 0)
            return false;
        WriteIPTCTags();
        if (fSourceInfo) {
            const int32_t stored = GetApproval();
            if (fApprovalLevel != stored)
                SetApproval(fApprovalLevel);
        } else {
            CreateSourceInfoFromHeader();
        }
        fStream->SetSize(fImageFileDirectory->GetEndOfData());
        if (!CopyDirectoryIntoHeader())
            return false;
        fStream->SetPosition(0);
        if (!fRawIFDs->WriteAllButTo(*fStream, job, eightBitPreview, deferPreview, spareRoom, false))
            return false;
        if (job) {
            job->fFile = fFileSpec;
            job->fOwner = reinterpret_cast<uint64_t>(this);
            job->fBigEndian = fStream->GetByteOrder();
            job->fFreeAfterwards = false;
            if (rawSource) {
                // The compressed stream stays the compressor's; the job only points at it. The
                // samples the header held are not written any more.
                delete[] job->fRawData;
                job->fRawData = reinterpret_cast<uint16_t*>(const_cast<uint8_t*>(rawSource->GetOutput()));
                if (rawSource->IsOverflowing()) {
                    job->fCompressedSize = rawSource->GetSavedLength();
                    job->fSecondPiece = const_cast<uint8_t*>(rawSource->GetOverflowBuffer());
                    job->fSecondPieceSize = rawSource->GetOverflowLength();
                } else {
                    job->fCompressedSize = int32_t(rawSource->GetLength());
                    job->fSecondPiece = nullptr;
                    job->fSecondPieceSize = 0;
                }
                const bool written = CRawTiffHeader::WriteLast(*fStream, *job, fRawIFDs, 8, 1);
                job->fRawData = nullptr;
                job->fSecondPiece = nullptr;
                job->fSecondPieceSize = 0;
                if (!written)
                    return false;
            }
        }
        return true;
    } catch (const std::exception&) {
        DebugLog("CRawImageFile::WriteAllBut - catch %s", GetPath().c_str());
        return false;
    }
}

bool CRawImageFile::RewriteHeader()
{
    try {
        CTempOpen open(this, false);
        if (!fRawIFDs || !fStream || !gStreamFactory)
            return false;
        if (!fRawIFDs->LoadAllTagData(*fStream))
            return false;
        // The new file replaces the old one only once it is whole: a failed write or a crash
        // leaves the photographer's file as it was.
        std::unique_ptr<CReplacingStream> target(gStreamFactory->NewReplacingStream(fFileSpec));
        if (!target)
            return false;
        target->SetByteOrder(fStream->GetByteOrder());
        target->SetPosition(0);
        if (!fRawIFDs->WriteAllButTo(*target, nullptr, false, true, 0, true)) {
            target->Discard();
            return false;
        }
        // The document's stream and tree still stand on the old file: drop them first.
        const bool wasOpen = IsOpen();
        delete fImageFileDirectory;
        fImageFileDirectory = nullptr;
        fImageStripStream = nullptr;
        if (!fBorrowedStream) {
            delete fStream;
            fStream = nullptr;
        }
        const bool committed = target->Commit() == 0;
        if (wasOpen && !fBorrowedStream)
            Open(false);
        return committed;
    } catch (const std::exception&) {
        DebugLog("CRawImageFile::RewriteHeader - catch %s", GetPath().c_str());
        return false;
    }
}
