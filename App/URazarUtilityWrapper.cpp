/*
 * Forwards calls to the capture folder functions and the script expander, converting QString
 * arguments to UTF-8 and the results back. Paths and the month-year text return through
 * PathString, folder names directly through NSStringFromString. The only state is a pointer to the
 * shared folder list, fetched on demand.
 */
#include "URazarUtilityWrapper.h"

#include "UPlatformStrings.h"

namespace {
// None stays none; a path is converted from UTF-8.
QString PathString(const std::string& path)
{
    // Converting an empty string would give a QString that is empty but not null, so callers
    // testing isNull() depend on this case.
    return path.empty() ? QString() : NSStringFromString(path);
}
}   // namespace

RazarUtilityWrapper& RazarUtilityWrapper::getRazarUtilityWrapper()
{
    static RazarUtilityWrapper shared;
    return shared;
}

RazarUtilityWrapper::RazarUtilityWrapper()
{
    init();
}

void RazarUtilityWrapper::init()
{
    // Only the pointer is dropped; the list is not owned here and keeps its contents.
    _localizedFolders = nullptr;
}

CLocalizedFolders& RazarUtilityWrapper::localizedFolders()
{
    if (!_localizedFolders)
        _localizedFolders = &CLocalizedFolders::Shared();
    return *_localizedFolders;
}

QString RazarUtilityWrapper::zevrinCapturePath(bool create)
{
    return PathString(CaptureFolderPath(create));
}

QString RazarUtilityWrapper::localizedDateFolder(const QString& dateText, bool createPath, bool* successPtr)
{
    return PathString(MonthFolderPath(dateText.toStdString(), createPath, successPtr));
}

QString RazarUtilityWrapper::canonicFolderName(const QString& key, const QString& defaultName, bool includeExtension)
{
    return NSStringFromString(CanonicFolderName(key.toStdString(), defaultName.toStdString(), includeExtension));
}

QString RazarUtilityWrapper::canonicDateFolderName(int32_t year, int32_t month, bool includeExtension)
{
    return NSStringFromString(CanonicDateFolderName(year, month, includeExtension));
}

QString RazarUtilityWrapper::monthYearSubPath(int32_t year, int32_t month)
{
    return PathString(MonthYearDisplayName(year, month));
}

QString RazarUtilityWrapper::transScriptMessage(const QString& script, const QStringList& arguments)
{
    return ScriptNSString(script, arguments);
}
