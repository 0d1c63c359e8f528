#include "UImportExportController.h"

#include "UPlatformStrings.h"
#include "UPreferenceDomain.h"

namespace {
bool DefaultBoolean(const char* key, bool fallback)
{
    CPreferenceDomain& defaults = CPreferenceDomain::CurrentApplication();
    return defaults.HasKey(key) ? defaults.CopyValue(key).BooleanValue() : fallback;
}
}   // namespace

ImportExportController::ImportExportController()
{
    CPreferenceDomain& defaults = CPreferenceDomain::CurrentApplication();
    if (defaults.HasKey("Export Preset"))
        fExportPreset = defaults.CopyValue("Export Preset").UnsignedValue();
    fSaveRawFiles = DefaultBoolean("Save Raw Files", true);
    fShowImagesAfterExport = DefaultBoolean("Show Images After Export", true);
    fEjectCardAfterExport = DefaultBoolean("Eject Card After Export", true);
    fCardInfo = LocalizedNSString("Razar", 0);
    fInstructionLabel = LocalizedNSString("Razar", 7);
    fImportButtonTitle = LocalizedNSString("Razar", 5);
    fDoneButtonTitle = LocalizedNSString("Button", 10);
    fInfoButtonTitle = LocalizedNSString("Razar", 11);
    fBackupCheckboxTitle = LocalizedNSString("Razar", 10);
    fShowCheckboxTitle = LocalizedNSString("Razar", 9);
    fEjectCheckboxTitle = LocalizedNSString("Razar", 13);
    fImageFormatTitle = LocalizedNSString("Razar", 8);
}

QStringList ImportExportController::PresetMenuTitles()
{
    // By tag: DNG, full size, half size, fast preview.
    return {LocalizedNSString("FactoryPresetName", 5), LocalizedNSString("FactoryPresetName", 7),
            LocalizedNSString("FactoryPresetName", 8), LocalizedNSString("FactoryPresetName", 6)};
}
