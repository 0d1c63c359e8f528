#pragma once
// The capture flow of this platform: the local clock and time zone, the user defaults of the
// import adjustment, the application's version text, and the JPEG conversion of TIFF files (on
// libjpeg-turbo) with the fast-preview export built on it.
#include "UCaptureFlow.h"
#include "UJpegWriterMac.h"

#include <cstdint>
#include <string>

class CStream;

class CCaptureFlowMacNG : public CCaptureFlow {
public:
    explicit CCaptureFlowMacNG(CTaskManager* taskManager = nullptr, CImageData* imageData = nullptr,
                               CThumbnailHandler* browser = nullptr);
    ~CCaptureFlowMacNG() override;

    CDateTime GetCurrentDateTime() override;
    // Without the JPEG flag the base's TIFF; with it the TIFF goes to a new private folder
    // inside the temporary folder as "<source name>_prv.tif" and is converted into the
    // destination, after which neither stays.
    int32_t ExportFastPreview(const CFileSpec& source, const CFileSpec& destination, bool jpeg,
                              int32_t quality) override;
    // Reads an uncompressed TIFF (8 or 16 bits, RGB or gray, strips) and writes the JPEG under
    // a temporary name, which takes the destination's name only once the file is whole. A
    // source or destination that cannot be had is logged "Unable to convert to JPEG - %d %d -
    // sourceSpec %s destSpec %s"; every failure answers -1 and leaves the destination as it was.
    int32_t ConvertToJPEG(const CFileSpec& source, const CFileSpec& destination, int32_t quality,
                          bool deleteSource) override;
    // The user default "ImportAdjustment"; empty when unset.
    std::string GetImportAdjustment() override;
    // The application version followed by " Mac", as every written raw file's host revision.
    std::string GetVersionString() override;
    // The local offset from GMT in seconds.
    virtual int32_t GetGMTDelta();

protected:
    // The encoder, a seam for tests.
    virtual int32_t EncodeJPEG(CStream& stream, uint32_t width, uint32_t height, uint32_t components, int32_t quality,
                               const tJpegRowSource& rows, const sJpegMetadata& metadata);

private:
    int32_t ConvertTiff(const CFileSpec& source, CStream& destination, int32_t quality);
};
