/*
 * Measures the noise of a camera back on an exported crop and appends figures and verdict to a
 * text table. NoiseAnalyze opens the table, checks the adjustments, has GetPictureReadStream
 * export the current document to a temporary picture and open it, then passes stream and table to
 * AnalyzePicture. That reads the pixels, takes channel statistics and tests them against limits
 * which ReadParams may have loaded. The steps share member fields: temperature, gains and black
 * deviation must be set before AnalyzePicture runs, and fState and fPassed hold the outcome
 * afterwards.
 */
#include "UAnalyzeTool.h"

#include "UCaptureFlow.h"
#include "UDateTime.h"
#include "UDebugManager.h"
#include "UFileReference.h"
#include "UImageData.h"
#include "UImageFileDirectory.h"
#include "UImageSetting.h"
#include "UKeyCoder.h"
#include "UMosaicImage.h"
#include "UOutputPreset.h"
#include "URawImageFile.h"
#include "URawImageFileData.h"
#include "UResultCodes.h"
#include "URgbImage.h"
#include "USetupHandler.h"
#include "UStreamFactory.h"
#include "UTask.h"
#include "UTaskManager.h"
#include "UThumbnailHandler.h"
#include "UTokenNameHandler.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Cuts the firmware text in both places that store it, so an overlong string in a file cannot blow
// up a table row.
constexpr size_t kMaxFirmwareBytes = 200;
constexpr uint32_t kSamplesPerPixel = 3;
// Three samples of two bytes make 6 bytes per pixel; the size checks below all rest on this.
constexpr uint32_t kBytesPerPixel = kSamplesPerPixel * 2;

// The keys a comparison with the standard setting leaves out: the white balance and the input
// profile follow the capture, the crop follows the photographer.
const std::vector<std::string> kAdjustmentExclusions = {
    "ImageCorrection.ColorTemperature", "ImageCorrection.Tint", "ImageCorrection.InputProfile.FullPath",
    "ImageCorrection.InputProfile.Name", "ImageDescription.RelativeCrop"};

// Works on a copy, so the global folder specification is not changed by the append.
CFileSpec SupportFile(const char* name)
{
    CFileSpec spec = gSupportFolderSpec;
    spec.Append(name);
    return spec;
}

// The crop's path in the private temporary folder; empty without one.
CFileSpec CropFile()
{
    // Without a stream factory the path stays empty. Callers take a path that is not empty as
    // proof that the factory exists.
    CFileSpec folder = gStreamFactory ? gStreamFactory->GetTemporaryFolder() : CFileSpec();
    if (folder.GetPath().empty())
        return folder;
    folder.Append(CAnalyzeTool::kCropFileName);
    return folder;
}

// Reads exactly `count` bytes of a strip at `offsetInStrip`; false when the strip does not hold
// them or the file ends first.
bool ReadStripBytes(const CImageFileDirectory& ifd, uint32_t strip, uint64_t offsetInStrip, uint8_t* destination,
                    uint64_t count)
{
    uint32_t stripBytes = 0;
    CStream* stream = ifd.GetStripStream(strip, &stripBytes);
    // The sum is formed in 64 bits and cannot wrap. In a strip of 1200 bytes, offset 600 with
    // count 600 just fits, and one byte more is refused. The count must also fit the signed 32-bit
    // length that ReadBytes is given.
    if (!stream || offsetInStrip + count > stripBytes || count > uint64_t(INT32_MAX))
        return false;
    const uint64_t start = uint64_t(ifd.GetStripOffset(strip)) + offsetInStrip;
    // The directory's figures may promise more than the file holds: a strip at 1000 with offset
    // 600 and count 600 needs a file of at least 2200 bytes.
    if (start + count > stream->GetSize())
        return false;
    stream->SetPosition(uint32_t(start));
    // A short read counts as a failure, so the caller never takes a partly filled row for a good
    // one.
    return stream->ReadBytes(destination, int32_t(count)) == int32_t(count);
}

// The byte count the directory states for its one strip (the directory's reader takes the
// picture's size in its place); false when there is none.
bool StatedStripBytes(const CImageFileDirectory& ifd, uint32_t& stated)
{
    constexpr uint32_t kStripByteCountsTag = 279;
    uint32_t count = 0;
    uint16_t type = 0;
    uint32_t values[2] = {};
    // Exactly one value is accepted; a directory that lists several strips has no single length to
    // return.
    if (ifd.GetTagValues(kStripByteCountsTag, count, type, sizeof values, values, true) < 1 || count != 1)
        return false;
    // A type 3 value is 16 bits wide and fills the first two bytes of the buffer. Read as a
    // uint32_t on a big-endian host, a 600 there would turn into 39,321,600.
    uint16_t shortValue = 0;
    std::memcpy(&shortValue, values, sizeof shortValue);
    stated = type == 3 ? shortValue : values[0];
    return true;
}

}   // namespace

CAnalyzeTool::CAnalyzeTool(CCaptureFlow* captureFlow) : fCaptureFlow(captureFlow)
{
    // The path is fixed once for the life of the object; OpenTable and its warnings use it.
    fLogPath = SupportFile(kLogFileName).GetPath();
    ReadParams();
}

CAnalyzeTool::~CAnalyzeTool() = default;

// The limits of the parameter file. A key the file does not hold keeps its built-in value: a
// file that names only some limits must not set the others to nothing.
void CAnalyzeTool::ReadParams()
{
    if (!gStreamFactory || gSupportFolderSpec.GetPath().empty())
        return;
    CFileSpec spec = SupportFile(kParamsFileName);
    spec.SetAccessMode(CFileSpec::kAccessReadOnly);
    // A missing file is the ordinary case: asked first, so that the factory logs nothing.
    if (!gStreamFactory->Exists(spec))
        return;
    const std::unique_ptr<CStream> stream(gStreamFactory->OpenStream(spec));
    if (!stream || stream->GetSize() == 0)
        return;
    // The coder reads from the stream, so it is declared after it and thereby destroyed before it.
    const std::unique_ptr<CKeyCoder> coder(gStreamFactory->NewKeyCoder(stream.get(), stream->GetSize()));
    if (!coder)
        return;
    // The key is asked for first, because value already holds the built-in limit and must survive
    // a missing key. A file with nothing but NoiseLevelLimit changes that one limit.
    const auto readInt = [&](const char* key, int32_t& value) {
        if (coder->HasKey(key))
            value = coder->GetInt(key);
    };
    const auto readReal = [&](const char* key, double& value) {
        if (coder->HasKey(key))
            value = coder->GetDouble(key);
    };
    readInt("MinExposureLimit", fMinExposureLimit);
    readInt("MaxExposureLimit", fMaxExposureLimit);
    readReal("TargetSensorTemp", fTargetSensorTemp);
    readReal("TemperatureCorrectionFactor", fTemperatureCorrectionFactor);
    readReal("NoiseLevelLimit", fNoiseLevelLimit);
    readReal("NoiseCalcFactor", fNoiseCalcFactor);
    readReal("MinTemperature", fMinTemperature);
    readReal("MaxTemperature", fMaxTemperature);
    // Reached only when the file was there and a coder could be made for it, so it stays untouched
    // on every early return.
    fParamsLoaded = true;
}

// Fills fields that GetPictureReadStream otherwise takes from the document, so a picture can be
// judged with values recorded elsewhere. The gains are expected as three values in the order red,
// green, blue.
void CAnalyzeTool::SetRecordedValues(const std::string& serialText, const std::string& firmware,
                                     double sensorTemperature, double blackSD, const double gains[3])
{
    fSerialText = serialText;
    fFirmware = firmware.substr(0, kMaxFirmwareBytes);
    fSensorTemperature = sensorTemperature;
    fBlackSD = blackSD;
    for (int32_t k = 0; k < 3; ++k)
        fGain[k] = gains[k];
}

void CAnalyzeTool::CheckAdjustments()
{
    CImageData* imageData = fCaptureFlow ? fCaptureFlow->GetImageData() : nullptr;
    if (!imageData)
        return;
    const std::unique_ptr<CImageSetting> current(imageData->MakeImageSetting(nullptr, nullptr, nullptr));
    // Fetched at the first check and kept, so a change of the current setup later in this object's
    // life is not seen. Without a setup handler the comparison runs against a freshly constructed
    // setting.
    if (!fStandardSetting) {
        fStandardSetting = std::make_unique<CImageSetting>();
        if (gSetupHandler)
            gSetupHandler->GetSetting(gSetupHandler->GetCurrentSettingId(), *fStandardSetting);
    }
    // A difference leaves only a remark; it does not touch fPassed or fState.
    if (current && current->Compare(*fStandardSetting, "current", "standard", false, &kAdjustmentExclusions) != 0)
        fRemark = "Non default adjustments used!";
}

// Collects the document's recorded values into the fields first and exports the crop afterwards.
// It returns null at the first step that fails, and the fields set up to then keep their new
// values. The caller owns the returned stream.
CStream* CAnalyzeTool::GetPictureReadStream()
{
    CExportNameHandler names;
    // The export names its file by this pattern. The result has to be the file that CropFile
    // points to, since that path is checked and opened at the end.
    names.fPattern = {"ProcessedCrop"};
    const COutputPreset preset("cropped", 1, 768, 72, 0, 0, 0, 0, "");

    if (!fCaptureFlow)
        return nullptr;
    CRawImageFile* document = nullptr;
    // When OpenCurrentDocument returns true the document is deleted on leaving; otherwise it is
    // merely borrowed and must stay alive.
    const std::unique_ptr<CRawImageFile> owned(fCaptureFlow->OpenCurrentDocument(document) ? document : nullptr);
    if (!document)
        return nullptr;
    // Declared after the owner, so the temporary opening ends before an owned document is deleted.
    const CRawImageFile::CTempOpen open(document, true);

    // The zeros matter: if the timing cannot be read, temperature and integration time become 0
    // and the analysis goes on after the warning.
    int32_t timing[7] = {};
    const int32_t timingRead =
        CRawImageFileData::GetExposureTimingVariables(document->GetRawHeader(), timing) ? 7 : 0;
    if (timingRead <= 6)
        DebugMessage("Warning! GetExposureTiming() returned %d", timingRead);
    // The recorded temperature counts in 1/256 of a degree: 6400 means 25 and 6464 means 25.25.
    // Dividing by a double keeps the fraction.
    fSensorTemperature = timing[6] / 256.0;
    fIntegrationTime = timing[0];

    fSerialText = fCaptureFlow->GetFileBackSerial(false);
    // The serial number sits in the upper half of the 64-bit id: 0x0000002A00000007 gives 42.
    fBackSerial = uint32_t(document->GetImageUniqueID() >> 32);
    fFirmware = document->GetSoftware().substr(0, kMaxFirmwareBytes);

    if (!document->GetBlackStandardDeviation(fBlackSD))
        DebugMessage("Warning! GetBlackStandardDeviation() returned false");

    // Gains of 1 leave the overall gain unchanged if the document does not fill them in.
    double whiteGains[3] = {1, 1, 1};
    document->GetCaptureWhiteGains(whiteGains);
    const double gain = document->GetIsoGain() * document->GetSensitivityGain();
    // With an ISO gain of 2, a sensitivity gain of 1.5 and a white gain of 1.2 the channel's gain
    // is 3.6.
    for (int32_t k = 0; k < 3; ++k)
        fGain[k] = gain * whiteGains[k];

    // The crop of an earlier analysis must never stand in for this one: it goes first, and the
    // file is read only when this export ended well.
    const CFileSpec crop = CropFile();
    CThumbnailHandler* browser = fCaptureFlow->GetThumbnailHandler();
    CTaskManager* tasks = fCaptureFlow->GetTaskManager();
    // A crop path that is not empty also means that gStreamFactory is set, which is why the calls
    // below use it without a test.
    if (crop.GetPath().empty() || !browser || !tasks)
        return nullptr;
    if (int32_t err = gStreamFactory->DeleteFile(crop); err != 0) {
        DebugMessage("CAnalyzeTool - the earlier %s cannot be removed (%d)", crop.GetPath().c_str(), err);
        return nullptr;
    }
    int32_t jobId = 0;
    const int16_t submitted = browser->ExportFiles({document}, CFileSpec(crop.GetFolderPath().c_str()), nullptr,
                                                   &preset, &names, 0, true, &jobId, false);
    // Both are needed: a job id of 0 would leave nothing to wait for.
    if (submitted != 0 || jobId == 0) {
        DebugMessage("CAnalyzeTool - the export of %s was not submitted (%d)", document->GetPath().c_str(),
                     int32_t(submitted));
        return nullptr;
    }
    // Blocks the calling thread until the export is over; the file must not be looked at earlier.
    tasks->WaitForJob(jobId, true);
    // A job that is still registered tells how it ended; one removed already wrote its file only
    // when it succeeded (the export replaces its destination only then).
    const CTask* job = tasks->FindTask(jobId);
    if ((job && job->GetState() != kTaskDone) || !gStreamFactory->Exists(crop)) {
        // A state of -1 in this line stands for a job that is no longer registered, so it failed
        // for want of the file.
        DebugMessage("CAnalyzeTool - the export of %s ended without %s (state %d)", document->GetPath().c_str(),
                     kCropFileName, job ? job->GetState() : -1);
        return nullptr;
    }
    CFileSpec readSpec = crop;
    readSpec.SetAccessMode(CFileSpec::kAccessReadOnly);
    return gStreamFactory->OpenStream(readSpec);
}

// Returns the table ready for one more row, or null after a warning; the caller closes it. The
// analysis also runs without a table.
std::FILE* CAnalyzeTool::OpenTable()
{
    // Opening for reading serves as the test for existence. It must come before the append, which
    // would create the file and hide that the headings are still missing.
    if (std::FILE* existing = std::fopen(fLogPath.c_str(), "r")) {
        std::fclose(existing);
        if (std::FILE* table = std::fopen(fLogPath.c_str(), "a+"))
            return table;
    } else if (std::FILE* table = std::fopen(fLogPath.c_str(), "a")) {
        // The widths match those in WriteRowFigures and the verdict column in AnalyzePicture: 20,
        // 12, 32, 5 and 3, nine times 8, then 12 and 6. A width changed here has to change there
        // too.
        std::fprintf(table, "%20s %12s %32s %5s %3s ", "Date", "Serial", "Firmware", "Temp", "BSD");
        std::fprintf(table, "%8s %8s %8s ", "GainR", "GainG", "GainB");
        std::fprintf(table, "%8s %8s %8s ", "MeanR", "MeanG", "MeanB");
        std::fprintf(table, "%8s %8s %8s ", "SdR", "SdG", "SdB");
        std::fprintf(table, "%12s %6s\n", "NoiseLevel", "Result");
        return table;
    }
    DebugMessage("Warning! unable to open %s for appending", fLogPath.c_str());
    return nullptr;
}

int32_t CAnalyzeTool::NoiseAnalyze(CImageSetting* /*setting*/)
{
    // A remark from an earlier run must not survive, as CheckAdjustments writes one only when it
    // finds a difference.
    fRemark.clear();
    std::FILE* table = OpenTable();
    CheckAdjustments();
    // The time is taken before the export, so the row bears the moment the analysis began, however
    // long the job takes.
    const CDateTime when = fCaptureFlow ? fCaptureFlow->GetCurrentDateTime() : CDateTime();
    const std::unique_ptr<CStream> stream(GetPictureReadStream());
    fState = 0;
    if (!stream) {
        // Nothing was measured: no verdict either.
        fPassed = false;
        // Closed here because AnalyzePicture, which closes the table at its end, is not reached.
        // No row is added in this case.
        if (table)
            std::fclose(table);
        return kErrFailed;
    }
    AnalyzePicture(*stream, table, when);
    return kErrFailed;
}

// The pixels of a 16-bit RGB picture into the image: the whole strip at once when there is one,
// else row by row. False, with the line that says why, when they cannot all be read.
bool CAnalyzeTool::ReadPixels(CImageFileDirectory& ifd, CRGBImage& image)
{
    const uint32_t width = ifd.GetWidth(), height = ifd.GetHeight();
    // The length of a row in the file, without padding: 4000 pixels take 24000 bytes. In 64 bits
    // it can be multiplied by the height without wrapping.
    const uint64_t rowBytes = uint64_t(width) * kBytesPerPixel;
    uint32_t stated = 0;
    // The stated length decides on this path. If the directory gives no single length for the one
    // strip, the row loop below reads it instead.
    if (ifd.GetStripCount() == 1 && StatedStripBytes(ifd, stated)) {
        const uint32_t length = stated;
        if (length == 0) {
            DebugMessage("GetPictureReadStream() : length=%d", 0);
            return false;
        }
        // The strip must hold the picture exactly: a shorter one would leave rows unread, a
        // longer one is not this layout.
        if (uint64_t(length) != rowBytes * height) {
            DebugMessage("GetPictureReadStream() : length=%u, %ux%u RGB needs %llu", length, width, height,
                         static_cast<unsigned long long>(rowBytes * height));
            return false;
        }
        if (!ReadStripBytes(ifd, 0, 0, static_cast<uint8_t*>(image.fBuffer), length)) {
            DebugMessage("GetPictureReadStream() : the strip of %u bytes cannot be read", length);
            return false;
        }
        return true;
    }
    // A directory that gives 0 rows per strip is read as one strip holding the whole picture,
    // which also keeps the division below from dividing by zero.
    const uint32_t rowsPerStrip = ifd.GetRowsPerStrip() ? ifd.GetRowsPerStrip() : height;
    for (uint32_t y = 0; y < height; ++y) {
        // The step between rows in memory is the image's own and may differ from the row length in
        // the file.
        uint8_t* row = static_cast<uint8_t*>(image.fBuffer) + uint64_t(y) * uint64_t(image.fRowBytes);
        // Row 70 at 32 rows per strip lies in strip 2 as its row 6; at 100 pixels width it starts
        // 3600 bytes into that strip.
        if (!ReadStripBytes(ifd, y / rowsPerStrip, uint64_t(y % rowsPerStrip) * rowBytes, row, rowBytes)) {
            DebugMessage("ifd->GetLine( %d) returned false", int32_t(y));
            return false;
        }
    }
    return true;
}

// Runs in phases that look at fPassed: check the layout, read, take statistics, compute the noise
// level, write the figures, test the limits, write the verdict. A failure early on skips the
// measuring but not the table row. It takes over the table and closes it; the stream stays with
// the caller.
void CAnalyzeTool::AnalyzePicture(CStream& stream, std::FILE* table, const CDateTime& when)
{
    fState = 0;
    // Cleared so that a picture that cannot be read does not show the figures of the one before.
    for (int32_t k = 0; k < 3; ++k)
        fMean[k] = fStdDev[k] = 0;
    fAverageMean = fAverageStdDev = fNoiseLevel = 0;

    CImageFileDirectory ifd(&stream, true, false);
    const uint32_t width = ifd.GetWidth(), height = ifd.GetHeight();
    const int32_t bits = ifd.GetBitsPerSample(), mode = ifd.GetImageKind(),
                  channels = int32_t(ifd.GetSamplesPerPixel());
    // Starts as passed; from here on the checks can only take it away.
    fPassed = true;

    // Only an uncompressed, stripped 16-bit RGB picture is read, and its size is checked against
    // the file before the image is made.
    std::unique_ptr<CRGBImage> image;
    // The width limit of 357,913,941 keeps a row of 6 bytes per pixel within a signed 32-bit
    // number. With both limits tested first, the 64-bit product in the last condition cannot wrap,
    // so a forged size cannot lead to a huge allocation.
    if (!ifd.IsValid() || width == 0 || height == 0 || width > uint32_t(INT32_MAX / kBytesPerPixel) ||
        height > uint32_t(INT32_MAX) || bits != 16 || channels != int32_t(kSamplesPerPixel) ||
        ifd.GetCompression() != 1 || ifd.IsTiled() ||
        uint64_t(width) * height * kBytesPerPixel > uint64_t(stream.GetSize())) {
        DebugMessage("GetPictureReadStream() : %ux%u pixels, bitsPerSample=%d channels=%d compression=%u is no "
                     "readable RGB picture of %u bytes",
                     width, height, bits, channels, ifd.GetCompression(), stream.GetSize());
        fPassed = false;
    } else {
        // The memory starts zeroed, and the buffer is still tested below because the allocation
        // may leave it null.
        image = std::make_unique<CRGBImage>(int32_t(width), int32_t(height), CGenImage::eTypeUInt16,
                                            CGenImage::eAllocateZeroed, nullptr, -1);
        if (!image->fBuffer || !ReadPixels(ifd, *image))
            fPassed = false;
    }
    // Assigned rather than combined: nothing else has been tested yet, and this state later picks
    // the error text in the table.
    if (!fPassed)
        fState = kStateInternalError;

    sChannelStats stats[4];
    // The byte order has to be settled before the statistics: a sample of 256 read in the wrong
    // order would count as 1. The mosaic view wraps the image's buffer without a copy, so the
    // image must outlive it.
    if (fPassed) {
        // Samples in the file's byte order become the host's.
        if (ifd.IsBigEndian() != (std::endian::native == std::endian::big))
            CImageFileDirectory::SwapBytes16(image->fBuffer, uint32_t(uint64_t(width) * height * kBytesPerPixel));
        // A negative variance (rounding over a nearly flat picture) is no figure to judge noise by.
        const CMosaicImage view(int32_t(width), int32_t(height), int32_t(kSamplesPerPixel), CGenImage::eTypeUInt16,
                                CGenImage::eWrapBuffer, image->fBuffer, image->fRowBytes, 0);
        if (!view.GetStats(stats) || stats[0].fStdDev < 0 || stats[1].fStdDev < 0 || stats[2].fStdDev < 0) {
            DebugMessage("rgbImage %dx %d GetStats() returned false", int32_t(width), int32_t(height));
            fPassed = false;
            fState = kStateInternalError;
        }
    }

    // The state has one bit for exposure and one for temperature; these flags remember the
    // direction for the text in the table.
    bool exposureTooHigh = false, temperatureTooHigh = false, noiseTooHigh = false;
    if (fPassed) {
        DebugMessage("SerialNumber=%s (BackSerialNumber=%d) FirmwareRev=%s", fSerialText.c_str(),
                     int32_t(fBackSerial), fFirmware.c_str());
        DebugMessage("SensorTemperature=%gC\t/ TargetTemperature=%gC ", fSensorTemperature, fTargetSensorTemp);
        DebugMessage("BlackSD=%g\t  (IntegrationTime=%gms)", fBlackSD, fIntegrationTime);
        DebugMessage("Final Stats: %d x %d pixels; bitsPerSample=%d imageMode=%d channels=%d", int32_t(width),
                     int32_t(height), bits, mode, channels);
        DebugMessage("Channel   Mean   StdDev      Min     Max     Gain");
        for (int32_t k = 0; k < 3; ++k)
            DebugMessage("%8d %8g %8g %8g %8g %8g", k, stats[k].fMean, stats[k].fStdDev, stats[k].fMin, stats[k].fMax,
                         fGain[k]);
        for (int32_t k = 0; k < 3; ++k) {
            fMean[k] = stats[k].fMean;
            fStdDev[k] = stats[k].fStdDev;
        }
        fAverageMean = (fMean[0] + fMean[1] + fMean[2]) / 3;
        fAverageStdDev = (fStdDev[0] + fStdDev[1] + fStdDev[2]) / 3;
        // Brings the figure to the target temperature. With a target of 25, a sensor at 30 and a
        // factor of 0.5 the term is -2.5, so a warm sensor is not blamed for the noise its heat
        // adds.
        const double temperatureTerm = (fTargetSensorTemp - fSensorTemperature) * fTemperatureCorrectionFactor;
        // Uneven channels count extra, measured against the first one. Deviations of 12, 10 and 11
        // differ by 2 + 1 = 3; a factor of 2 makes that 1.5, the average adds 11 and the term of
        // -2.5 brings the level to 10.
        fNoiseLevel = (std::fabs(fStdDev[0] - fStdDev[1]) + std::fabs(fStdDev[0] - fStdDev[2])) / fNoiseCalcFactor +
                      fAverageStdDev + temperatureTerm;
        DebugMessage("NoiseLevel=%g TemperatureCorrection=%8g NoiseAverage=%g", fNoiseLevel, temperatureTerm,
                     fAverageStdDev);
    }

    // Every row carries every column: a picture that could not be measured shows 0 for the
    // measured figures.
    if (table)
        WriteRowFigures(table, when);
    else if (fPassed)
        DebugMessage("Warning! unable to open Logfile for appending");

    // An unread picture skips the limits, so its state remains the internal error alone.
    if (fPassed) {
        // Single channels are only logged; the verdict goes by the average. With a minimum of
        // 1000, means of 900, 1200 and 1500 log the first channel and still pass at 1200.
        for (int32_t k = 0; k < 3; ++k) {
            if (fMean[k] < fMinExposureLimit)
                DebugMessage("Channel %d level (=%8g) is below MinExposureLimit (%d)", k, fMean[k], fMinExposureLimit);
            else if (fMean[k] > fMaxExposureLimit)
                DebugMessage("Channel %d level (=%8g) is above MaxExposureLimit (%d)", k, fMean[k], fMaxExposureLimit);
        }
        if (fAverageMean < fMinExposureLimit) {
            DebugMessage("Exspoure level (=%8g) is below MinExposureLimit (%d)", fAverageMean, fMinExposureLimit);
            // Combined with OR, so that exposure and temperature can both be reported for one
            // picture.
            fState |= kStateExposure;
            fPassed = false;
        } else if (fAverageMean > fMaxExposureLimit) {
            DebugMessage("Exposure level (=%8g) is above MaxExposureLimit (%d)", fAverageMean, fMaxExposureLimit);
            fState |= kStateExposure;
            fPassed = false;
            exposureTooHigh = true;
        }
        // Both comparisons are strict: a temperature exactly on a limit passes.
        if (fSensorTemperature < fMinTemperature) {
            DebugMessage("SensorTemperature (=%8g) is too low - should be (>%g)", fSensorTemperature, fMinTemperature);
            fState |= kStateTemperature;
            fPassed = false;
        } else if (fSensorTemperature > fMaxTemperature) {
            DebugMessage("SensorTemperature (=%8g) is too high -  should be (<%g)", fSensorTemperature,
                         fMaxTemperature);
            fState |= kStateTemperature;
            fPassed = false;
            temperatureTooHigh = true;
        }
        if (fNoiseLevel > fNoiseLevelLimit) {
            DebugMessage("TotalNoiseLevelJT (=%8g) is above NoiseLevelLimit (%g)", fNoiseLevel, fNoiseLevelLimit);
            // Too much noise has no bit of its own. It sets kStateTestsRan only when neither
            // exposure nor temperature failed, so that state together with a failed verdict means
            // noise was the sole reason.
            if (fState == 0)
                fState = kStateTestsRan;
            fPassed = false;
            noiseTooHigh = true;
        } else {
            DebugMessage("TotalNoiseLevelJT (=%8g) is OK (NoiseLevelLimit=%g)", fNoiseLevel, fNoiseLevelLimit);
            // Good noise alone is not enough: after an exposure or temperature failure fPassed is
            // already false and the state keeps those bits.
            if (fPassed)
                fState = kStateTestsRan;
        }
    }
    DebugMessage("NoiseAnalyze State = %d, PassedTest=%d", fState, fPassed ? 1 : 0);

    if (table) {
        // Continues the row that WriteRowFigures left open; the reasons follow on the same line,
        // and there can be several.
        std::fprintf(table, "%6s", fPassed ? "Passed" : "Failed");
        if (noiseTooHigh)
            std::fputs(" Noise too high", table);
        if (fState & kStateExposure)
            std::fputs(exposureTooHigh ? " Exposure too high" : " Exposure too low", table);
        if (fState & kStateTemperature)
            std::fputs(temperatureTooHigh ? " Temperature too high" : " Temperature too low", table);
        if (fState & kStateInternalError)
            std::fputs(" internal or I/O error - contact R&D", table);
        std::fputs("\n", table);
        // The last use of the table, whose pointer the caller must not touch afterwards.
        std::fclose(table);
    }
}

// Writes the row up to the noise level without a line end, because the limits are tested only
// later and the verdict still has to follow.
void CAnalyzeTool::WriteRowFigures(std::FILE* table, const CDateTime& when) const
{
    std::fprintf(table, "%20s %12s %32s ", when.GetCompactString().c_str(), fSerialText.c_str(), fFirmware.c_str());
    std::fprintf(table, "%5g %3g ", fSensorTemperature, fBlackSD);
    // The order of gains, means and deviations, each as red, green and blue, is that of the column
    // headings.
    for (const double* figures : {fGain, fMean, fStdDev})
        for (int32_t k = 0; k < 3; ++k)
            std::fprintf(table, "%8g ", figures[k]);
    std::fprintf(table, "%12g ", fNoiseLevel);
}
