#pragma once
// Developed previews of foreign image documents, kept as JPEG files "Pp_%08d.jpg" in one cache
// folder. Each document's settings sidecar names its cache file under "PreviewPath/<prefix>".
// The writer renders a document with a preview setting into a file; the adjustments of the
// setting's correction are not applied to a foreign image (there is no renderer of foreign
// pixels), only its size.
#include "UFileReference.h"

#include <cstdint>
#include <memory>
#include <string>

class CImageCorrection;
class CImageDescription;
class CImageSetting;
class CKeyCoder;
class CRawImageFile;
class CStream;

// Renders a document with a setting into a JPEG file; 0 or the failure's code.
class CPreviewWriter {
public:
    virtual ~CPreviewWriter() = default;
    // `quality` on the scale 0 to 1023; `whole`: the file is written complete or not at all.
    virtual int32_t Export(CRawImageFile& document, const CImageSetting& setting, const CFileSpec& target,
                           int32_t quality, bool whole) = 0;
};

class CPreviewCacheController {
public:
    CPreviewCacheController(const CFileSpec& folder, CPreviewWriter* writer, const std::string& keyPrefix);
    CPreviewCacheController(const CPreviewCacheController&) = delete;
    CPreviewCacheController& operator=(const CPreviewCacheController&) = delete;
    virtual ~CPreviewCacheController();

    // "PreviewPath/" and the prefix.
    std::string GetPreviewKey() const;
    // A coder over the sidecar's content; an empty one for a missing or empty stream; null when
    // the content does not parse.
    std::unique_ptr<CKeyCoder> OpenCoder(CStream* sidecar) const;
    // The document's cache file (an empty path when there is none). A new file name is chosen
    // with `create` and `renew`, or with `create` when there is no entry; the entry is then
    // recorded: through a replacing stream of `sidecarSpec` when given (the other keys kept),
    // else into `sidecar` from its start.
    CFileSpec GetPreviewSpec(CStream* sidecar, bool create, bool renew, const CFileSpec* sidecarSpec = nullptr);
    // Renders the document's preview into its cache file (a new one with `renew`); the file's
    // path into `out` when given. 0x80C80001 without a sidecar or a cache file name.
    int32_t StorePreview(CRawImageFile& document, const CImageCorrection* correction,
                         const CImageDescription* description, bool renew, CFileSpec* out);
    // Deletes the cache file the sidecar names, if any. Always 0.
    int32_t RemovePreview(CStream* sidecar);

    int32_t GetCounter() const { return fCounter; }

private:
    CFileSpec fFolder;
    std::unique_ptr<CPreviewWriter> fWriter;
    int32_t fCounter = 0;
    std::string fKeyPrefix;
};

// The process-wide controller; null while foreign previews are not cached.
extern CPreviewCacheController* gPreviewCacheController;
// Deletes the process-wide controller and clears the pointer.
void ReleasePreviewCache();
