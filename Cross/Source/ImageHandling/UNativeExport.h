#pragma once
// An export through a platform's own image writer. This system has none: both operations keep
// their defaults, and nothing makes an exporter.
#include "UResultCodes.h"

#include <cstdint>

class CNativeExport {
public:
    virtual ~CNativeExport() = default;
    // Readies the exporter; nothing to do.
    virtual int32_t Prepare() { return kNoErr; }
    // Writes the image; not supported.
    virtual int32_t Export() { return kErrFailed; }
};
