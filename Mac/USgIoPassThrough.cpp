#include "USgIoPassThrough.h"

struct CSgIoPassThrough::sPending {};

const sSgIoCalls& sSgIoCalls::System()
{
    static const sSgIoCalls calls;
    return calls;
}

CSgIoPassThrough::CSgIoPassThrough(std::string path, const sSgIoCalls& calls) : fPath(std::move(path)), fCalls(calls) {}
CSgIoPassThrough::~CSgIoPassThrough() = default;
int32_t CSgIoPassThrough::Open() { return -1; }
int32_t CSgIoPassThrough::Close() { return 0; }
void CSgIoPassThrough::Execute(const sScsiCommand&, sScsiOutcome& outcome) { outcome.fPlatformResult = -1; }
int32_t CSgIoPassThrough::Submit(const sScsiCommand&) { return -1; }
bool CSgIoPassThrough::Poll(uint32_t, sScsiOutcome&) { return false; }
void CSgIoPassThrough::Abort() {}
uint32_t CSgIoPassThrough::MaxTransfer() const { return fMaxTransfer; }
