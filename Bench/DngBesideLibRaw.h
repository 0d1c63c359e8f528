#pragma once
// One round of our DNG export of a VXF, timed beside LibRaw's open and unpack of the DNG it wrote.
#include "UFileReference.h"
#include "URawImageFile.h"

#include <libraw/libraw.h>

#include <chrono>
#include <memory>
#include <string>
#include <unistd.h>

struct sDngBesideLibRaw {
    double fOurs = 0, fTheirs = 0;      // seconds
    std::unique_ptr<LibRaw> fRaw;       // the unpacked DNG; null when the round failed
    const char* fError = nullptr;       // why the round failed
};

inline sDngBesideLibRaw DngBesideLibRaw(const std::string& vxf, const std::string& dng)
{
    using tClock = std::chrono::steady_clock;
    sDngBesideLibRaw round;
    unlink(dng.c_str());
    auto start = tClock::now();
    {
        CRawImageFile document(CFileSpec(vxf.c_str()), false, 0);
        if (document.WriteAsDNG(CFileSpec(dng.c_str()), nullptr, nullptr, nullptr) != 0) {
            round.fError = "WriteAsDNG failed";
            return round;
        }
    }
    round.fOurs = std::chrono::duration<double>(tClock::now() - start).count();
    start = tClock::now();
    auto raw = std::make_unique<LibRaw>();
    const bool read = raw->open_file(dng.c_str()) == LIBRAW_SUCCESS && raw->unpack() == LIBRAW_SUCCESS;
    round.fTheirs = std::chrono::duration<double>(tClock::now() - start).count();
    if (read)
        round.fRaw = std::move(raw);
    else
        round.fError = "LibRaw cannot read the DNG";
    return round;
}
