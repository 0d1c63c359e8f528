#pragma once
// Stand-in: keeps the import delegate and the card name last asked about; a request for a card's auto-launch information stays open (no answer comes), changing the registration does nothing and stopBrowsing does nothing; replaced by the CFCardDeviceController family.
// The card device controller: tells the import and export controller whether this application
// starts when the current card is inserted, and sets or clears that registration.
#include <QString>

class ImportExportController;

class CFCardDeviceController {
public:
    virtual ~CFCardDeviceController() = default;

    void setImportDelegate(ImportExportController* delegate) { fImportDelegate = delegate; }
    ImportExportController* importDelegate() const { return fImportDelegate; }
    // Asks for the card's auto-launch information; the answer arrives as the delegate's
    // autoLaunchInfo. A null name asks nothing.
    virtual void requestAutoLaunchInfo(const QString& cardName) { fRequestCardName = cardName; }
    // Registers this application for the card (remove false) or clears its registration.
    virtual void updateAutoLaunchPath(const QString&, bool) {}
    virtual void stopBrowsing() {}
    QString requestCardName() const { return fRequestCardName; }

private:
    ImportExportController* fImportDelegate = nullptr;
    QString fRequestCardName;
};
