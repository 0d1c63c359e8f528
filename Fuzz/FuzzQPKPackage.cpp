// Camera-body firmware packages over any bytes: identified, deciphered and checked as the runners
// read them; a package the check lets through is then walked as a runner would (every text, every
// element, every chain and the target block of every EEPROM readout), which touches nothing outside
// the buffer once the check has passed.
#include "FuzzSupport.h"
#include "UQPKPackage.h"

#include <cstring>

namespace {
void Ignore(const char*)
{
}
}   // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzSupport::Install();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    const FuzzSupport::CRun run(data, size);
    CQPKPackage package;
    if (package.ReadBytes(std::vector<uint8_t>(data, data + size), &Ignore) != CQPKPackage::eResult::kRead)
        return 0;
    size_t sum = std::strlen(package.Name()) + std::strlen(package.Description());
    for (const sQPKElement& element : package.Elements())
        sum += element.fNext <= package.HighestIndex() ? package.Elements()[element.fNext].fType : 0;
    for (const sQPKTest& test : package.Tests()) {
        for (uint32_t text : {test.fText, test.fQuestion, test.fSecond, test.fThird})
            sum += std::strlen(package.Text(text));
        if (test.fType == CQPKPackage::kTestEepromReadout) {
            const sQPKBlock* block = package.BlockOf(test.fFileIndex, test.fBlockNumber);
            if (!block || test.fByteCount > block->fLength)
                std::abort();
            uint8_t* target = package.MutableBytes() + block->fData;
            if (test.fByteCount)
                target[test.fByteCount - 1] ^= 0;
        }
    }
    for (uint32_t n = 0; n < package.Files().size(); ++n) {
        sum += std::strlen(package.Text(package.Files()[n].fDescription));
        for (const sQPKBlock* block : package.Chain(n))
            if (block->fLength)
                sum += package.Bytes()[block->fData + block->fLength - 1];
    }
    if (sum == size_t(-1))
        std::abort();
    return 0;
}
