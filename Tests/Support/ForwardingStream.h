#pragma once
// A stream that hands every call to the stream it owns: tests derive from it and override only
// the calls they want to fail, count or cut, as a damaged medium or a full disk would.
#include "UFileReference.h"
#include "UStream.h"

#include <memory>

class CForwardingStream : public CStream {
public:
    explicit CForwardingStream(CStream* inner) : fInner(inner) {}
    int32_t ReadBytes(void* destination, int32_t count) override { return fInner->ReadBytes(destination, count); }
    int16_t WriteBytes(const void* source, int32_t count) override { return fInner->WriteBytes(source, count); }
    void SetPosition(uint32_t position) override { fInner->SetPosition(position); }
    uint32_t GetPosition() override { return fInner->GetPosition(); }
    void Flush() override { fInner->Flush(); }
    CFileSpec GetFileSpec() const override { return fInner->GetFileSpec(); }
    uint32_t GetSize() override { return fInner->GetSize(); }
    void SetSize(uint32_t size) override { fInner->SetSize(size); }

protected:
    std::unique_ptr<CStream> fInner;
};
