// The back's calibration files: where the calibration folder keeps them, reading the
// calibration from the back or its cached copy at capture initialisation, the update offer, and
// the calibration block shared with the job servers.
#include "UCamera.h"

#include "UCameraHW.h"
#include "UCaptureFetcher.h"
#include "UCaptureHeader.h"
#include "UCaptureManager.h"
#include "UCaptureFlow.h"
#include "UClock.h"
#include "UDebugManager.h"
#include "UImageData.h"
#include "UMessageFactory.h"
#include "UMorvaneCFCalibration.h"
#include "UProgress.h"
#include "URawCaptureInfo.h"
#include "URawImageBuffer.h"
#include "USetupListHandler.h"
#include "UStream.h"
#include "UStreamFactory.h"
#include "UStreamedShotCorrection.h"
#include "USystemHelpers.h"
#include "UTaskManager.h"
#include "UTaskServer.h"
#include "UVideoCamera.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

namespace {

// Byte offsets into the calibration block, read and written with Word and SetWord as 32-bit
// little-endian values. The word at 4 holds the length of the block in bytes.
constexpr uint32_t kLengthOffset = 4;
constexpr uint32_t kSerialOffset = 12;
// Holds the offset at which the block's images begin. LoadBackCalibration uses it as a shortened
// length when the host does the correction itself.
constexpr uint32_t kHostLengthOffset = 92;
// Server kinds passed to the task manager. Servers of both kinds are handed the shared block at
// the end of each load that gets past the connection check.
constexpr int32_t kExportServerKind = 4;
constexpr int32_t kReaderServerKind = 5;
constexpr int32_t kRebootStep = 250;
constexpr size_t kVerifyBytes = 65536;          // ms between two looks at the reboot's progress
constexpr const char* kUpdateQuestion = "Do you want to update back calibration info?";
constexpr const char* kUpdateMismatch = "The back's calibration does not match the update file.";

// Assembles the value byte by byte, so neither the host's byte order nor the alignment of the
// buffer matters. The caller must make sure that four bytes exist from the offset on.
uint32_t Word(const uint8_t* bytes, uint32_t offset)
{
    return uint32_t(bytes[offset]) | uint32_t(bytes[offset + 1]) << 8 | uint32_t(bytes[offset + 2]) << 16 |
           uint32_t(bytes[offset + 3]) << 24;
}

// Counterpart of Word: the lowest byte goes first, so 0x1234 is stored as 34 12 00 00.
void SetWord(uint8_t* bytes, uint32_t offset, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[offset + uint32_t(i)] = uint8_t(value >> (8 * i));
}

// The header a back accepts as its calibration: the magic "GAIN" or "HAIN", layout version 6 or
// later, a zero byte after the version.
bool IsCalibrationHeader(const uint8_t* bytes)
{
    return (bytes[0] == 'G' || bytes[0] == 'H') && bytes[1] == 'A' && bytes[2] == 'I' && bytes[3] == 'N' &&
           bytes[32] >= 6 && bytes[33] == 0;
}

// A catalogue text, or the text itself while the catalogue has none for it.
std::string CatalogueText(const char* key)
{
    std::string text = gMessageFactory ? gMessageFactory->GetStringQuiet(key, -1) : std::string();
    return text.empty() ? std::string(key) : text;
}

void Alert(const std::string& text)
{
    if (gMessageFactory)
        gMessageFactory->ShowAlertText(text);
}

// The backs this run has seen, by serial, with the time each was seen last.
std::mutex gSeenMutex;
// Touched only under gSeenMutex. Entries last until ForgetSeenBacks clears the map, after which
// each back counts as new again.
std::map<int32_t, uint32_t> gSeenBacks;

// Notes the back as seen now; whether an update file is to be left alone because the back is
// new to this run or was seen within the window.
bool NoteBackSeen(int32_t serial, uint32_t now)
{
    std::lock_guard<std::mutex> lock(gSeenMutex);
    const auto found = gSeenBacks.find(serial);
    // The old time must be read before the next line replaces it. The subtraction is unsigned, so
    // it survives the wrap of the millisecond counter: last seen at 0xFFFFFF00 and now at 0x100
    // gives 0x200, or 512 ms.
    const bool leave = found == gSeenBacks.end() || now - found->second < CCamera::kBackSeenWindow;
    gSeenBacks[serial] = now;
    return leave;
}

// Gives -1 for anything that is not a regular file, such as a directory or a pipe, so that a
// caller's minimum-length test turns it down along with files that are too short.
int64_t FileLength(std::FILE* file)
{
    struct stat status = {};
    if (fstat(fileno(file), &status) != 0 || !S_ISREG(status.st_mode))
        return -1;
    return int64_t(status.st_size);
}

// A short read counts as failure, and the destination may then be partly filled, so callers must
// not use it after false.
bool ReadFileAt(std::FILE* file, int64_t offset, void* destination, size_t count)
{
    return std::fseek(file, long(offset), SEEK_SET) == 0 && std::fread(destination, 1, count, file) == count;
}

// Writes the block to a file of the application-support folder, under a temporary name first.
void WriteSupportFile(const char* name, const uint8_t* bytes, size_t length)
{
    if (!gStreamFactory)
        return;
    const std::string path = gStreamFactory->GetSupportFilePath(name, false);
    const std::string temporary = path + ".part";
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    if (!file)
        return;
    const bool written = std::fwrite(bytes, 1, length, file) == length;
    // The close comes first in the condition so that the file is closed whatever happened before.
    // Its result matters because buffered bytes may fail to reach the disk only then. The rename
    // puts the finished file in place in one step, so a reader never finds a half-written one
    // under the final name.
    if (std::fclose(file) == 0 && written && std::rename(temporary.c_str(), path.c_str()) == 0)
        return;
    std::remove(temporary.c_str());
    DebugMessage("CCamera::LoadBackCalibration - %s could not be written", path.c_str());
}

// Packs three letters and a trailing space into a four-character code, first letter highest: "ccd"
// becomes 0x63636420. The string must have at least three characters; OpenCalibrationFile ensures
// this by returning early for kinds that have no name.
int32_t TypeCode(const char* letters)
{
    return int32_t(uint32_t(uint8_t(letters[0])) << 24 | uint32_t(uint8_t(letters[1])) << 16 |
                   uint32_t(uint8_t(letters[2])) << 8 | uint32_t(' '));
}

}  // namespace

// Builds the bare file name for a kind, without its folder, and optionally the three-letter type
// that goes with it. An unknown kind gives an empty name and an empty type, which callers take as
// having no such file.
std::string CCamera::GetCalibrationFileName(int32_t kind, int32_t backSerial, std::string* typeCode)
{
    const int32_t index = fHW ? fHW->GetBackCalibrationIndex() : 0;
    const bool normal = fHW && fHW->GetConnectionMode(false) == 1;
    char text[160] = {};
    const char* type = "";
    // In connection mode 1 the name comes from the connected back itself and the serial argument
    // is not used. In other modes the serial is padded to eight digits, so 1234 with ".ccd" gives
    // MV00001234.ccd.
    auto serialName = [&](const char* extension) {
        if (normal) {
            char name[128] = {};
            GetBackSerialName(name, int32_t(sizeof name));
            std::snprintf(text, sizeof text, "%s%s", name, extension);
        } else {
            std::snprintf(text, sizeof text, "MV%08d%s", backSerial, extension);
        }
    };
    switch (kind) {
    case kCalibrationPixelFile:
        std::snprintf(text, sizeof text, "Back_%d_%d.pix", backSerial, index);
        type = "pix";
        break;
    case kCalibrationCacheFile:
        std::snprintf(text, sizeof text, "Back_%d_%d.ccd", backSerial, index);
        type = "ccd";
        break;
    case kCalibrationBlockFile:
        std::snprintf(text, sizeof text, "Back_%d_%d.blk", backSerial, index);
        type = "blk";
        break;
    case kCalibrationBackFile:
        serialName(".ccd");
        type = "ccd";
        break;
    case kCalibrationVariantFile:
        std::snprintf(text, sizeof text, "MV%08d.cvb", backSerial);
        type = "blk";
        break;
    case kCalibrationXmlFile:
        serialName(".xml");
        type = "xml";
        break;
    case kCalibrationBlackFile:
        // The one name that depends on neither serial nor calibration index: all backs share this
        // file within a folder.
        std::snprintf(text, sizeof text, "ShortBlack.raw");
        type = "raw";
        break;
    default:
        break;
    }
    if (typeCode)
        *typeCode = type;
    return text;
}

// Opens the file as a memory stream, which the caller must give back with ReleaseStream. Returns
// null without a back, a folder or a known kind. A flag of 0 accepts any file found; other values
// apply the stricter rules below, and 1 also allows the fallback for the cache file.
CStream* CCamera::OpenCalibrationFile(int32_t kind, bool& fallbackUsed, int32_t flag, int32_t backSerial)
{
    fallbackUsed = false;
    if (!fHW)
        return nullptr;
    std::string type;
    const std::string name = GetCalibrationFileName(kind, backSerial, &type);
    if (name.empty() || fCalibrationFolderSpec.GetPath().empty())
        return nullptr;
    CFileSpec spec = fCalibrationFolderSpec;
    spec.Append(name.c_str());
    spec.SetCreator(int32_t(CSetupListHandler::kApplicationCreator));
    spec.SetType(TypeCode(type.c_str()));

    CStream* stream = gStreamFactory ? gStreamFactory->OpenMemoryStream(spec) : nullptr;
    if (stream && flag != 0) {
        bool keep = false;
        if (kind == kCalibrationBlockFile && fRawBuffer) {
            // With a flag set, a block file is kept only if it can hold two bytes for each pixel
            // of the raw buffer plus 256 more. A buffer of 4000 by 3000 needs 24,000,256 bytes.
            // The product is formed in 64 bits so that large sensors do not overflow. Files of the
            // other kinds are not kept at all when a flag is set.
            const int64_t needed = int64_t(fRawBuffer->GetWidth()) * fRawBuffer->GetHeight() * 2 + 256;
            keep = int64_t(stream->GetSize()) >= needed;
        }
        if (!keep) {
            ReleaseStream(stream);
            stream = nullptr;
        }
    }
    // For the cache file, flag 1 has already dropped whatever was found above, so the stream comes
    // from the fallback alone. The caller learns this through fallbackUsed.
    if (!stream && flag == 1 && kind == kCalibrationCacheFile && OpenFallbackCalibration(name.c_str(), &stream) &&
        stream)
        fallbackUsed = true;
    if (stream && kind == kCalibrationBackFile && fHW->GetConnectionMode(false) == 1)
        stream->SetLittleEndian();
    return stream;
}

std::vector<std::string> CCamera::GetCalibrationUpdatePaths()
{
    // Order is priority: InitCapture takes the first path that opens, so a file on the mounted
    // volume wins over the one in the support folder.
    std::vector<std::string> paths{VolumesRoot() + "/CalUpdate/UpdatedCalFile.ccd"};
    if (gStreamFactory && !gSupportFolderSpec.GetPath().empty())
        paths.push_back(gStreamFactory->GetSupportFilePath("UpdatedCalFile.ccd", false));
    return paths;
}

void CCamera::ForgetSeenBacks()
{
    std::lock_guard<std::mutex> lock(gSeenMutex);
    gSeenBacks.clear();
}

// Called repeatedly until kCaptureReady is set, after which it returns at once. A pass that loads
// nothing, or whose load fails, leaves the bit clear, so the next call tries again.
void CCamera::InitCapture()
{
    if ((fCaptureStatus & kCaptureReady) || !fHW || !fRawBuffer || fCameraState != 18)
        return;
    bool statusBit = false;
    if (fHW->GetConnectionMode(false) != 1) {
        fCaptureStatus = uint16_t(fCaptureStatus | kCaptureReady);
        fHW->SetStatusByte(0);
    } else {
        fCaptureStatus = uint16_t(fCaptureStatus | 0x08);
        if (!fHW->SupportsPreviewMode(0)) {
            // The back streams no calibration: the capture runs without one. The device is
            // tethered again without confirmation, as the end of a calibration load tethers it:
            // the connection's tether asked for confirmation, and until another tether the poll
            // leaves the exposures released on the camera on the back.
            fStreamedCorrection.reset();
            fCalibrationData.reset();
            fHW->Tether(fRemoteMode ? 2 : 1, false);
            fCaptureStatus = uint16_t(fCaptureStatus | kCaptureReady);
        } else {
            // A capture manager drops what its slots kept of another back.
            const int32_t serial = fHW->GetBackSerial();
            if (fCaptureManager)
                fCaptureManager->ResetSlots(serial != fBackSerial);
            if (fCaptureFetcher && serial != fBackSerial)
                fCaptureFetcher->ForgetGivenUpIds();
            // The serial is replaced only after the manager and the fetcher have been compared
            // against the old one. Assigned earlier, every back would look unchanged and what they
            // kept of the previous one would stay.
            fBackSerial = serial;
            if (fBackSerial == 0) {
                fCaptureStatus = uint16_t(fCaptureStatus | kCaptureReady);
            } else {
                // Bit 40 of the remote status is one of three reasons to load the calibration
                // here; the other two are an opened update file and a back whose correction the
                // host must do. With none of them, answer stays false and capture is not marked
                // ready in this pass.
                statusBit = ((fHW->GetRemoteStatus() >> 40) & 1) != 0;
                const bool leave = NoteBackSeen(fBackSerial, GetMilliseconds());
                // An update file is looked for only when it would be kept: this runs on every
                // ready tick until capture is initialised, and the back was seen at the last one.
                std::FILE* update = nullptr;
                if (!statusBit && !leave)
                    for (const std::string& path : GetCalibrationUpdatePaths())
                        if ((update = std::fopen(path.c_str(), "rb")) != nullptr)
                            break;
                bool answer = false;
                if (statusBit || update || NeedsHostRawCorrection()) {
                    fHW->ClearImageTable();
                    // The capture whose read failed is reported once the new calibration is in.
                    if (fCaptureFetcher) {
                        fPendingFetchId = fCaptureFetcher->GetReadErrorId();
                        fCaptureFetcher->SetReadErrorId(-1);
                    }
                    // With -1 stored, IsSameBackReconnected answers false from here on until a
                    // serial is saved again.
                    fSavedBackSerial = -1;
                    answer = LoadBackCalibration(nullptr, nullptr, update);
                }
                if (update)
                    std::fclose(update);
                // Runs whether or not the load succeeded, and after it, so the record is built
                // with the serial assigned above.
                HandOverCaptureRecord();
                if (answer)
                    fCaptureStatus = uint16_t(fCaptureStatus | kCaptureReady);
            }
        }
        char text[96];
        std::snprintf(text, sizeof text, " InitCapture(%.3f %d %c %c)",
                      double(GetMilliseconds() - fStartTime) / 1000.0, fBackSerial, statusBit ? 'T' : 'F',
                      (fCaptureStatus & kCaptureReady) ? 'T' : 'F');
        AppendInitDebug(text);
    }
    // Micro-steps (and six shots) need both the back's shift positions and its piezo calibration.
    fMicroShotReady = CanDoThisCaptureType(2, true, false) && (CheckCapturePolicy(7) || CheckCapturePolicy(2));
}

// Builds a settings record from the camera's present exposure, lens and sensor values and passes
// it to the capture flow. Does nothing when there is no image data or its flow is not a
// CCaptureFlow.
void CCamera::HandOverCaptureRecord()
{
    auto* flow = fImageData ? dynamic_cast<CCaptureFlow*>(fImageData->fCaptureFlow) : nullptr;
    if (!flow)
        return;
    CCaptureSettings settings;
    // The shutter packs a numerator in the high 16 bits and a denominator in the low 16:
    // 0x0001007D is 1/125. A zero denominator means no usable value, and the defaults of the
    // settings stay.
    if ((fShutter & 0xFFFF) != 0) {
        settings.fExposureNumerator = int16_t(fShutter >> 16);
        settings.fExposureDenominator = int16_t(fShutter & 0xFFFF);
    }
    if ((fAperture & 0xFFFF) != 0) {
        // The aperture is packed the same way and stored as ten times the f-number, rounded down:
        // 0x0038000A is 56/10, giving 56 * 10 / 10 = 56 for f/5.6. The zero test above also
        // prevents a division by zero.
        settings.fFNumber10 = int16_t(int64_t(fAperture >> 16) * 10 / int64_t(fAperture & 0xFFFF));
        settings.fFNumberPacked = int32_t(fAperture);
    }
    settings.fFocalLength = int32_t(fFocalLength);
    settings.fCameraModel = fBodyType;
    settings.fImageIdHigh = uint32_t(fBackSerial);
    for (double& gain : settings.fNeutralGains)
        gain = 1.0;
    settings.fWhiteLevelGain = 1.0;
    settings.fCCDType = fSensorType;
    settings.fBackModel = fHW ? fHW->GetBackProductCode() : 0;
    settings.fIRFilter = fSensorVariant;
    const CRawCaptureInfo record(settings, 1.0);
    flow->SetCaptureSourceInfo(&record);
}

// Reads the block from the cached copy or the back, offers an update, parses it into a new
// correction and gives that to the capture manager and a running live video. With a caller's
// buffer, the block is read into that buffer and no shared copy is made. Returns true at once when
// the connection mode is not 1, since there is nothing to load.
bool CCamera::LoadBackCalibration(std::vector<uint8_t>* buffer, CProgress* progress, std::FILE* updateFile)
{
    if (!fHW || fHW->GetConnectionMode(false) != 1)
        return true;
    // The earlier state is restored at the end instead of plain false, so a caller that was
    // already busy stays so.
    const bool wasBusy = fBusy;
    fBusy = true;
    // The capture manager starts nothing on a calibration that is going.
    if (fCaptureManager)
        fCaptureManager->SetCalibration(nullptr);
    fStreamedCorrection.reset();
    fCalibrationData.reset();

    const bool host = NeedsHostRawCorrection();
    std::unique_ptr<uint8_t[]> own;
    uint8_t* bytes = nullptr;
    int64_t capacity = 0;
    int32_t option = 0;
    if (buffer) {
        bytes = buffer->data();
        capacity = int64_t(buffer->size());
    } else {
        const int32_t type = fHW->GetSensorType();
        capacity = host ? kCalibrationBufferHost
                        : (type == 12 || type == 14 ? kCalibrationBufferLarge : kCalibrationBufferSmall);
        own.reset(new (std::nothrow) uint8_t[size_t(capacity)]);
        bytes = own.get();
        if (!bytes)
            capacity = 0;
        // If the allocation failed, bytes is null and capacity 0; both ways of reading test the
        // pointer, so the load then ends with a false answer and a size of 0.
        option = host ? 0 : 3;
    }
    // The size travels to and from the back as a signed 32-bit number, so a larger buffer is used
    // only up to that limit.
    capacity = std::min<int64_t>(capacity, INT32_MAX);

    // The size goes in as the room available and comes back as the bytes read. It is clamped
    // because later steps use it as a bound on the buffer, and it is 0 after a failure so that
    // those steps are skipped.
    auto readFromBack = [&](int32_t& size) {
        size = int32_t(capacity);
        if (!bytes || fHW->ReadCalibrationHeader(bytes, &size, option, progress) != 0) {
            size = 0;
            return false;
        }
        size = std::clamp(size, 0, int32_t(capacity));
        return true;
    };

    bool answer = true;
    int32_t size = 0;
    bool fromFile = false;
    if (host && bytes) {
        bool fallback = false;
        if (CStream* cached = OpenCalibrationFile(kCalibrationCacheFile, fallback, 0, fBackSerial)) {
            cached->SetLittleEndian();
            const uint32_t fileSize = cached->GetSize();
            cached->SetPosition(kLengthOffset);
            // The length word occupies bytes 4 to 7, so a file shorter than 8 bytes has none. The
            // 0 used instead fails the test below, and the block is then read from the back.
            const uint32_t length = fileSize >= 8 ? cached->ReadUInt32() : 0;
            // A damaged copy must not say more than the file holds or the buffer takes.
            if (length > uint32_t(kCalibrationHeaderBytes) && length <= fileSize && int64_t(length) <= capacity &&
                cached->ReadAt(bytes, int32_t(length), 0) == int32_t(length)) {
                size = int32_t(length);
                fromFile = true;
            } else {
                DebugMessage("CCamera::LoadBackCalibration - the cached calibration of %d (%u of %u bytes) is not used",
                             fBackSerial, length, fileSize);
            }
            ReleaseStream(cached);
        }
    }
    if (!fromFile)
        answer = readFromBack(size);

    // Written before any update is offered, so the file shows the block as it was first read.
    if (size > 0 && (debugValue[38] != 0))
        WriteSupportFile("dbgcal1.ccd", bytes, size_t(size));

    if (size > kCalibrationHeaderBytes) {
        if (updateFile && OfferCalibrationUpdate(bytes, updateFile, progress)) {
            // The back now holds the file's calibration: read it anew.
            if (!fromFile)
                answer = readFromBack(size);
        }
        if (size > kCalibrationHeaderBytes) {
            // For the host's own correction the calibration is loaded up to its images; a word
            // beyond the block is not believed.
            const uint32_t savedLength = Word(bytes, kLengthOffset);
            uint32_t length = uint32_t(size);
            if (host) {
                const uint32_t images = Word(bytes, kHostLengthOffset);
                if (images > uint32_t(kCalibrationHeaderBytes) && images <= uint32_t(size))
                    length = images;
                // The loader reads the length from the block itself, so the shortened value has to
                // be in the bytes too, not just in the stream's size. The saved word is put back
                // after loading, because the bytes may belong to the caller. If images start at
                // 5000 in a block of 90000 bytes, the loader sees 5000, provided that 5000 exceeds
                // the header size.
                SetWord(bytes, kLengthOffset, length);
            }
            CStreamDirectMemory stream(bytes, length);
            stream.SetLittleEndian();
            auto correction = std::make_unique<CStreamedShotCorrection>();
            correction->LoadCalibration(stream, !host);
            SetWord(bytes, kLengthOffset, savedLength);
            CMorvaneCFCalibration* calibration = correction->GetCalibration();
            // A parsed calibration without a header makes the load fail. When the correction has
            // no calibration object at all, the answer of the read stands.
            if (calibration)
                answer = calibration->GetHeader() != nullptr;
            if (answer) {
                // The correction owns the calibration whose pointer goes to the capture manager.
                // That is why the manager is given null at the top before the old correction is
                // destroyed; keep that order.
                fStreamedCorrection = std::move(correction);
                calibration = fStreamedCorrection->GetCalibration();
                if (calibration && fLiveVideo && fLiveVideo->IsRunning())
                    fLiveVideo->SetCalibration(*calibration);
                if (fCaptureManager)
                    fCaptureManager->SetCalibration(calibration);
            }
        }
    }

    // Reached after failed loads as well, so the back is tethered again in either case.
    fHW->Tether(fRemoteMode ? 2 : 1, false);

    if (!buffer && size >= kCalibrationHeaderBytes) {
        auto copy = std::make_shared<std::vector<uint8_t>>(bytes, bytes + size);
        // The length word is set to the bytes actually held, because CopyCalibrationData cuts the
        // block at that word. The copy is finished before it is stored as the shared block.
        SetWord(copy->data(), kLengthOffset, uint32_t(copy->size()));
        fCalibrationData = std::move(copy);
    }
    own.reset();
    fBusy = wasBusy;

    if (fTaskManager)
        for (int32_t kind : {kExportServerKind, kReaderServerKind})
            for (CTask* task : fTaskManager->GetServersOfKind(kind))
                if (auto* server = dynamic_cast<CTaskServer*>(task))
                    server->SetCalibrationData(fCalibrationData);

    if (!answer && (debugValue[38] & 3) != 0)
        Alert(CatalogueText("Invalid Calibration data"));
    return answer;
}

// Checks the file, asks the user, writes the block, resets the back and reads the header again.
// Returns true only if that header matches what was sent; a refused file or a declined question
// returns false without touching the back. Needs fHW to be set, which LoadBackCalibration has
// checked.
bool CCamera::OfferCalibrationUpdate(const uint8_t* block, std::FILE* updateFile, CProgress* progress)
{
    // The file must be a whole calibration of this back, as the back itself would check it,
    // before the user is asked: a damaged one would destroy the back's calibration.
    uint8_t head[kCalibrationHeaderBytes];
    const int64_t fileLength = FileLength(updateFile);
    if (fileLength < kCalibrationHeaderBytes || fileLength > INT32_MAX ||
        !ReadFileAt(updateFile, 0, head, sizeof head))
        return false;
    // The length comes from the block's own word and may be less than the file's size; bytes after
    // it are not sent.
    const uint32_t length = Word(head, kLengthOffset);
    if (length < uint32_t(kCalibrationHeaderBytes) || int64_t(length) > fileLength || !IsCalibrationHeader(head) ||
        int32_t(Word(head, kSerialOffset)) != fBackSerial)
        return false;
    // With the status bit set, a file whose header equals the one just read is not offered.
    const bool statusBit = ((fHW->GetRemoteStatus() >> 40) & 1) != 0;
    if (statusBit && std::memcmp(block, head, sizeof head) == 0)
        return false;
    if (!gMessageFactory || !gMessageFactory->ConfirmText(CatalogueText(kUpdateQuestion)))
        return false;

    // Stays null when the caller brought its own progress, so only a progress started here is
    // stopped at the end.
    CProgress* taken = nullptr;
    if (!progress && fImageData && (taken = fImageData->GetProgress()) != nullptr) {
        taken->Start(1000, CatalogueText("Updating Calibration Data").c_str(), false, false);
        progress = taken;
    }
    // The back takes whole transfer units and drops a shorter tail: the block goes out padded
    // with zeros to the next unit, its length word telling the back where it ends.
    const uint64_t unit = uint64_t(std::max(fHW->GetTransferUnit(), 1));
    // Rounds the length up to whole units: 1000 bytes with a unit of 512 gives (1000 + 511) / 512
    // = 2 units, or 1024 bytes, the last 24 being zero. The unit is at least 1, which rules out a
    // division by zero.
    std::vector<uint8_t> file(size_t((uint64_t(length) + unit - 1) / unit * unit), 0);
    bool updated = false;
    if (ReadFileAt(updateFile, 0, file.data(), length)) {
        if (progress)
            progress->SetSubRange(0.0, 0.7);
        const int32_t written = fHW->WriteCalibrationBlock(file.data(), int32_t(file.size()), progress);
        if (progress) {
            progress->SetText(CatalogueText("Rebooting back").c_str());
            progress->SetSubRange(0.7, 1.0);
        }
        fHW->SendResetCommand(0);
        const uint32_t start = GetMilliseconds();
        // Waits out the restart in short sleeps so that the bar moves and a cancel is noticed.
        // Cancelling ends only the wait: the block has been sent by then, so the reconnection and
        // the check still follow.
        for (uint32_t elapsed = 0; elapsed < kCalibrationRebootWait; elapsed = GetMilliseconds() - start) {
            if (progress) {
                progress->SetFraction(double(elapsed) / kCalibrationRebootWait);
                if (progress->IsCancelled())
                    break;
            }
            CurrentClock().Sleep(kRebootStep);
        }
        fHW->ReconnectCameraBody();
        // What the back holds now must be what was sent.
        // (The back reads in whole transfer units: room for more than the header.)
        std::vector<uint8_t> check(kVerifyBytes);
        int32_t checked = int32_t(check.size());
        // The conditions run in order: after a failed write nothing is read back, and the
        // comparison happens only when a whole header has arrived.
        updated = written == 0 && fHW->ReadCalibrationHeader(check.data(), &checked, 3, nullptr) == 0 &&
                  checked >= kCalibrationHeaderBytes &&
                  std::memcmp(check.data(), file.data(), size_t(kCalibrationHeaderBytes)) == 0;
    }
    if (taken)
        taken->Stop();
    if (updated) {
        if (gMessageFactory)
            gMessageFactory->ShowAlert("Camera#15", -1);
    } else {
        DebugMessage("CCamera::LoadBackCalibration - the calibration update of %d did not arrive whole", fBackSerial);
        Alert(CatalogueText(kUpdateMismatch));
    }
    return updated;
}

// Decides whether the host corrects raw images itself, which also makes the load prefer the cached
// copy and stop before the images. The debug key forces it even without a back. Otherwise it takes
// sensor type 12 or 14 with device value 19 below 344, so 343 qualifies and 344 does not.
bool CCamera::NeedsHostRawCorrection()
{
    if (gDebugManager && gDebugManager->IsKeySet("RawCorrectInZevrin"))
        return true;
    if (!fHW)
        return false;
    const int32_t type = fHW->GetSensorType();
    return (type == 12 || type == 14) && fHW->GetDeviceValue(19) < 344;
}

// The return value tells whether capture is ready, not whether a block was copied: it can be true
// with an empty block, so callers must check both.
bool CCamera::CopyCalibrationData(std::vector<uint8_t>& block) const
{
    block.clear();
    if (fCalibrationData && fCalibrationData->size() >= 8) {
        // Limited to the bytes held, so a length word that is too large cannot carry the copy past
        // the end.
        const uint32_t length = std::min<uint32_t>(Word(fCalibrationData->data(), kLengthOffset),
                                                   uint32_t(fCalibrationData->size()));
        block.assign(fCalibrationData->begin(), fCalibrationData->begin() + length);
    }
    return (fCaptureStatus & kCaptureReady) != 0;
}

bool CCamera::IsSameBackReconnected() const
{
    // The test for -1 keeps an unset saved serial from matching a back serial that is itself -1.
    return fSavedBackSerial != -1 && fSavedBackSerial == fBackSerial;
}

void CCamera::WaitForRawCorrection()
{
    if (fRawCorrectionJob == -1)
        return;
    if (fTaskManager)
        fTaskManager->WaitForJob(fRawCorrectionJob, true);
    // Clearing the job makes a second call return at once instead of waiting for a finished job
    // again.
    fRawCorrectionJob = -1;
}

// Returns true when the correction belongs to this back, after waiting for its job to end. For
// another back the job is cancelled and false is returned: with a job running for serial 100, a
// call with 200 cancels it, while a call with 100 waits. While no correction serial is known, a
// running job is waited for first, so nothing is left to cancel.
bool CCamera::SyncRawCorrectionJob(int32_t backSerial)
{
    if (fCorrectionSerial == -1)
        WaitForRawCorrection();
    if (backSerial == fCorrectionSerial) {
        WaitForRawCorrection();
        return true;
    }
    if (fRawCorrectionJob != -1) {
        if (fTaskManager)
            fTaskManager->CancelTask(fRawCorrectionJob, true);
        fRawCorrectionJob = -1;
        // Clearing the ready bit lets InitCapture run its full course again, as it returns at once
        // while the bit is set.
        fCaptureStatus = uint16_t(fCaptureStatus & ~kCaptureReady);
    }
    return false;
}
