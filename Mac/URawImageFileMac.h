#pragma once
// The document of a foreign image file: a JPEG, TIFF or PNG file, or another maker's raw file.
// The image file itself is never written: settings, the XMP packet and the GUID live in the
// settings sidecar beside it ("<file>.zevs"). Size, orientation and metadata come from the
// image source's properties, read once; the preview comes from the preview cache when it holds
// a file made for this document, else from the image itself (1000 pixels on the longer side,
// upright).
//
// Another maker's raw file is developed by LibRaw: a full handle and a draft one (half size)
// made on demand. The draft handle gives the neutral temperature and tint: the as-shot channel
// multipliers turned into a temperature and a tint slider value through the camera matrix LibRaw
// knows. JPEG, TIFF and PNG files have neither (0 and 0).
#include "UImageSource.h"
#include "URawImageFile.h"
#include "UPreviewCacheController.h"
#include "UTaskServerSaveFromKv.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class CGPSHelper;
class CRawFilter;

class CRawImageFileMac : public CRawImageFile {
public:
    // Reads the properties once (a file the image source refuses leaves width 0) and the XMP
    // data. A given raw filter is kept (shared with the caller).
    explicit CRawImageFileMac(const CFileSpec& fileSpec, std::shared_ptr<CRawFilter> rawFilter = nullptr);
    ~CRawImageFileMac() override;

    int16_t Close() override;
    int16_t Open(bool readOnly) override;
    bool ContainsRawData() override;
    std::string GetDateTimeOriginal() override;
    std::string GetDateTimeDigitized() override;
    uint32_t GetExposureTime() override;
    uint32_t GetFNumber() override;
    uint32_t GetFocalLength() override;
    double GetSubjectDistance() override;
    double GetMaxAperture() override;
    int32_t GetExposureProgram() override;
    int32_t GetMeteringMode() override;
    bool IsPreviewCached() override;
    int32_t GetISO() override;
    void InvalidateCache() override;
    // The stored settings; a document without any gets the setting "Initial".
    int32_t ReadSettings() override;
    int32_t WriteSettings() override;
    bool GetPreviewDimensions(int32_t& width, int32_t& height) override;
    // The preview's 8-bit sRGB samples shifted left by 6; no correction is applied.
    uint16_t* CorrectedPreviewImage(CImageCorrection* correction, CImageData* imageData, int32_t& width,
                                    int32_t& height) override;
    int32_t CollectMetadata(CImageFileDirectory* directory, int32_t width, int32_t height) override;
    // The sidecar's packet; without a sidecar the file's IPTC values.
    bool ReadXMPData() override;
    int32_t WriteXMPData(bool mergeCollected) override;
    std::string GetXMPPacket(bool mergeCollected) override;
    CGPSHelper* GetGPSHelper() override;
    std::string GetSerialNumber() override;
    std::string GetModel() override;
    std::string GetLensModel() override;
    // Temperature in kelvin and the tint slider value of a foreign raw file; 0 and 0 otherwise.
    void GetNeutralWhite(double& temperature, double& tint) override;
    // 36 upper-case characters.
    std::string CreateGUID() override;
    bool IsPreviewStored() override;
    // The preview turned and cropped by the current setting, as JPEG when the extension is "jpg"
    // in any case, else as TIFF, with the file's metadata. Written under a temporary name and
    // renamed when whole. 0 or 0x80C80001.
    int32_t WritePreviewFile(const CFileSpec& fileSpec) override;
    int32_t UnsupportedOperation() override;

    // The held preview; with `decode` made first when none is held (from the preview cache,
    // else from the image). Null when there is none.
    const sRGB8Image* GetPreviewImage(bool decode);
    // The LibRaw handles of a foreign raw file; null for other files or when LibRaw fails.
    CRawFilter* GetRawFilter();
    CRawFilter* GetRawPreviewFilter();
    void ReleaseFilters();
    // A source of the image file whose status is complete, else null.
    std::unique_ptr<CImageSource> OpenImageSource() const;
    // The source of the preview cache file made for this document (its DocumentName is the
    // document's GUID), else null.
    std::unique_ptr<CImageSource> OpenCachedPreviewSource();
    // The sub-dictionary of the properties under the key, when it is a dictionary.
    const tMetadataDictionary* GetPropertyDictionary(const char* key) const;
    // A value of a sub-dictionary (of the properties themselves for an empty dictionary key):
    // texts as they are and integers as decimal text; "", 0 or 0 when missing or of another kind.
    std::string GetPropertyString(const char* dictionaryKey, const char* key) const;
    double GetPropertyDouble(const char* dictionaryKey, const char* key) const;
    int64_t GetPropertyInt(const char* dictionaryKey, const char* key) const;
    // The TIFF (with DocumentName the stored GUID when asked), EXIF, EXIF-auxiliary, IPTC (from
    // the XMP data) and GPS dictionaries for writing the preview; only those with content, null
    // when none has.
    std::unique_ptr<tMetadataDictionary> MakeMetadataProperties(bool withDocumentName);

private:
    const sMetadataValue* FindProperty(const char* dictionaryKey, const char* key) const;
    uint32_t GetFraction(const char* key) const;
    bool LoadCachedPreview();

    std::shared_ptr<CRawFilter> fRawFilter;
    std::shared_ptr<CRawFilter> fRawPreviewFilter;
    std::unique_ptr<sRGB8Image> fPreviewImage;
    std::unique_ptr<tMetadataDictionary> fProperties;
    int32_t fNeutralTemperature = 0;
    int32_t fNeutralTint = 0;
    std::unique_ptr<CGPSHelper> fGPS;
    bool fGPSLookedUp = false;
};

// The foreign-image renderer of this platform. It decodes a foreign document whole through
// its image source (libjpeg, libtiff, libpng, LibRaw for raw files), turns it upright, scales
// it to the setting's zoom and hands it in the working space to the export server, whose
// development applies the setting's crop, rotation and adjustments as for a raw file.
class CForeignRendererMac : public CTaskServerSaveFromKv::CForeignRenderer {
public:
    // JPEG when the destination's extension is "jpg" in any case, else TIFF; the file's EXIF,
    // GPS and IPTC values go with it. Written under a temporary name, renamed when whole.
    int32_t ExportForeignFile(CRawImageFile* document, CImageSetting* setting, const CFileSpec& destination,
                              int16_t jpegQuality, int32_t zero) override;
    int32_t RenderForeignFile(CStream* pixels, CRawImageFile* document, CProgress* progress, CImageSetting* setting,
                              const CXRect& rect) override;
    // ExportForeignFile, with the document's GUID as DocumentName when asked (the preview cache
    // knows its files by it).
    int32_t WriteForeignFile(CRawImageFileMac& document, CImageSetting& setting, const CFileSpec& destination,
                             int32_t jpegQuality, bool withDocumentName);
};

// The preview cache's writer of this platform: the foreign document developed with the
// preview's setting (its correction and description) as a JPEG whose DocumentName is the
// document's GUID. It renders through an export server of its own, never started, so that a
// preview made on the browser's thread never meets an export under way.
class CPreviewWriterMac : public CPreviewWriter {
public:
    CPreviewWriterMac();
    ~CPreviewWriterMac() override;
    int32_t Export(CRawImageFile& document, const CImageSetting& setting, const CFileSpec& target, int32_t quality,
                   bool whole) override;

private:
    std::mutex fLock;   // one preview at a time through the one server
    CForeignRendererMac* fRenderer;   // owned by the server
    std::unique_ptr<CTaskServerSaveFromKv> fServer;
};

// The browser's document of a foreign file: none for a name (in lower case) that starts with "."
// or ends with ".pdf", for a file the image source refuses or that is incomplete, and for a
// document that holds no image.
std::unique_ptr<CRawImageFileMac> CreateForeignImageFile(const CFileSpec& fileSpec);
