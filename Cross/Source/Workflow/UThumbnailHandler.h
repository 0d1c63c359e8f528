#pragma once
// The browser model: the files of the open folders with their thumbnails and open documents.
// Stand-in: holds no files, so FindFile finds no document; replaced by the ThumbnailHandler family.
#include <cstdint>

class CFileSpec;
class CRawImageFile;

class CThumbnailHandler {
public:
    CThumbnailHandler() = default;
    CThumbnailHandler(const CThumbnailHandler&) = delete;
    CThumbnailHandler& operator=(const CThumbnailHandler&) = delete;
    virtual ~CThumbnailHandler() = default;

    // The open document of the file among all files of the model, or null.
    virtual CRawImageFile* FindFile(const CFileSpec& spec, int32_t scope);
};
