// Development of an image record's stored preview into 8-bit RGB.
#include "UX12_ImageData.h"

void CX12_ImageData::SetPreviewPixels(std::unique_ptr<uint8_t[]> pixels)
{
    const uint32_t bytes = uint32_t(fPreviewWidth) * (uint32_t(fPreviewHeight) + 2u * fPreviewExtraRows) * 3u;
    SetPreviewPixels(std::move(pixels), bytes);
}

void CX12_ImageData::SetPreviewPixels(std::unique_ptr<uint8_t[]> pixels, uint32_t bytes)
{
    fPreviewPixels = std::move(pixels);
    fPreviewBufferBytes = fPreviewPixels ? bytes : 0;
}

void CX12_ImageData::DevelopPreview(CRawColorCorrection*) {}
void CX12_ImageData::DevelopPreviewRow(int32_t, uint16_t*, CRawColorCorrection*) {}
void CX12_ImageData::BuildPreviewFromRaw() {}
void CX12_ImageData::RotatePreview180(int32_t) {}
void CX12_ImageData::BuildHistogram() {}
int32_t CX12_ImageData::GetPreviewDevelopMode() const { return 0; }
uint16_t CX12_ImageData::PreviewCurveA(uint8_t) { return 0; }
uint16_t CX12_ImageData::PreviewCurveB(uint8_t) { return 0; }
uint8_t CX12_ImageData::EncodePreviewValue(uint16_t) { return 0; }
void CX12_ImageData::BuildPreviewDecodeTable(uint16_t*) {}
