#pragma once
// The one object through which the front end's controllers reach the capture folder tree
// (UCaptureFolders) and the message scripts, in the window's strings. Paths that are none come
// back as a null QString.
#include "UCaptureFolders.h"

#include <QString>
#include <QStringList>

#include <cstdint>

class RazarUtilityWrapper {
public:
    // The shared instance, made on the first call.
    static RazarUtilityWrapper& getRazarUtilityWrapper();

    RazarUtilityWrapper();
    RazarUtilityWrapper(const RazarUtilityWrapper&) = delete;
    RazarUtilityWrapper& operator=(const RazarUtilityWrapper&) = delete;

    // Back to the state of a new object: no list taken yet.
    void init();
    // The hidden ".localized" folders whose strings files this run wrote; taken on first use.
    CLocalizedFolders& localizedFolders();

    QString zevrinCapturePath(bool create);
    QString localizedDateFolder(const QString& dateText, bool createPath, bool* successPtr);
    QString canonicFolderName(const QString& key, const QString& defaultName, bool includeExtension);
    QString canonicDateFolderName(int32_t year, int32_t month, bool includeExtension);
    QString monthYearSubPath(int32_t year, int32_t month);
    QString transScriptMessage(const QString& script, const QStringList& arguments);

private:
    CLocalizedFolders* _localizedFolders = nullptr;
};
