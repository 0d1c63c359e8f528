/*
 * Finds the text files of the message catalogue, puts alerts and questions to the user, and
 * formats dates by the user's locale. The alerts and questions meet in Ask, whose answer the
 * callers translate into their own results. FormatDate first brings a date into local time, then
 * has DateFormat and TimeFormat choose strftime formats that CUserLocale expands. The file lookups
 * go through Localization and differ in failure: a missing strings file leads to an alert and a
 * request to end, a missing messages file to an exception.
 */
#include "UMessageFactoryMacNG.h"

#include "UDateTime.h"
#include "UDebugManager.h"
#include "UFileReference.h"
#include "ULocalization.h"
#include "UProgressMacNG.h"
#include "USystemHelpers.h"
#include "UUserInterface.h"
#include "UXdgFolders.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <langinfo.h>
#include <locale.h>
#include <stdexcept>

namespace {
constexpr const char* kStringsFileName = "Localizable.strings";
constexpr const char* kMessagesFileName = "messages.xml";
constexpr const char* kMissingStringsMessage =
    "The %@ version of the\nLocalizable.strings file is missing.\nZevrin will terminate!";
constexpr const char* kMissingEnglishInformation =
    "\nPlease make sure Zevrin has English enabled in the Finder Info. Select Zevrin in the Finder, choose Get "
    "Info from the File menu and check the language section of the Zevrin Info window.";
constexpr const char* kMissingMessagesFile = "Error!\n\nMissing file message.xml";
constexpr int32_t kPatternStyle = 5;
constexpr int32_t kFullStyle = 4;

// Without a user interface the answer is 0, the same as for the first button, so ConfirmText then
// returns true and ShowAlertWithButtons returns 1.
int32_t Ask(const sAlert& alert)
{
    return gUserInterface ? gUserInterface->ShowAlert(alert) : 0;
}

// The user's locale settings as an object of its own, so that the process's locale is never
// changed; the neutral locale when the settings name one this system does not have.
class CUserLocale {
public:
    CUserLocale()
    {
        fLocale = newlocale(LC_ALL_MASK, "", locale_t(0));
        if (!fLocale)
            fLocale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    }
    // A copy would hold the same locale object, and the second destructor would free it again.
    CUserLocale(const CUserLocale&) = delete;
    CUserLocale& operator=(const CUserLocale&) = delete;
    ~CUserLocale()
    {
        if (fLocale)
            freelocale(fLocale);
    }

    // Returned as a string because the C library's text may be overwritten by a later call or go
    // away with the locale.
    std::string Item(nl_item item) const { return fLocale ? nl_langinfo_l(item, fLocale) : ""; }

    std::string Format(const std::string& format, const struct tm& when) const
    {
        if (format.empty() || !fLocale)
            return {};
        char text[256];
        // strftime_l returns 0 when the result does not fit, leaving the buffer's contents
        // undefined; building from the length turns that case into an empty string.
        const size_t length = strftime_l(text, sizeof text, format.c_str(), &when, fLocale);
        return std::string(text, length);
    }

private:
    locale_t fLocale = locale_t(0);
};

// The date styles beyond the locale's numeric date name the month; they keep the locale's order
// of day, month and year.
std::string DateFormat(const CUserLocale& locale, int32_t style)
{
    const std::string numeric = locale.Item(D_FMT);
    if (style == 1)
        return numeric;
    if (style < 1 || style > kFullStyle)
        return {};
    // A specifier that is absent gives npos, the largest value, so the minimum picks whichever
    // spelling the locale uses.
    const size_t day = std::min(numeric.find("%d"), numeric.find("%e"));
    const size_t month = numeric.find("%m");
    const size_t year = std::min(numeric.find("%y"), numeric.find("%Y"));
    const char* monthName = style == 2 ? "%b" : "%B";
    std::string format;
    // "%Y-%m-%d" has the year first and gives "2024 March 5"; "%d.%m.%Y" has the day before the
    // month and gives "5 March 2024"; "%m/%d/%Y" gives "March 5, 2024". A format with none of
    // these specifiers compares npos with npos and also ends in the last branch.
    if (year < day && year < month)
        format = std::string("%Y ") + monthName + " %-d";
    else if (day < month)
        format = std::string("%-d ") + monthName + " %Y";
    else
        format = std::string(monthName) + " %-d, %Y";
    return style == kFullStyle ? "%A, " + format : format;
}

std::string TimeFormat(const CUserLocale& locale, int32_t style)
{
    if (style < 1 || style > kFullStyle)
        return {};
    const std::string clock = locale.Item(T_FMT);
    // A locale may spell its twelve-hour clock as an hour from 01, an hour padded with a space, or
    // the combined "%r", so all three are looked for.
    const bool twelveHours = clock.find("%I") != std::string::npos || clock.find("%l") != std::string::npos ||
                             clock.find("%r") != std::string::npos;
    // For five past two in the afternoon, style 1 gives "14:05", or "02:05 PM" on a twelve-hour
    // clock. Style 2 adds the seconds, and styles 3 and 4 both add the time zone as well.
    std::string format = twelveHours ? "%I:%M" : "%H:%M";
    if (style >= 2)
        format += ":%S";
    if (twelveHours)
        format += " %p";
    if (style >= 3)
        format += " %Z";
    return format;
}

bool IsValidDate(const CDateTime& date)
{
    static constexpr int kDaysInMonth[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is tested first because it then indexes the table. Second 60 is let through for
    // leap seconds.
    return date.GetMonth() >= 1 && date.GetMonth() <= 12 && date.GetDay() >= 1 &&
           date.GetDay() <= kDaysInMonth[date.GetMonth() - 1] && date.GetHour() <= 23 && date.GetMinute() <= 59 &&
           date.GetSecond() <= 60;
}

// The moment in the local time zone. A date with its offset is converted from that offset; a
// date without one is taken as local time, with the time zone's rules for that day.
bool LocalTimeOf(const CDateTime& date, struct tm& local)
{
    // Checked beforehand because mktime and timegm do not refuse bad fields but carry them over:
    // 31 April would silently become 1 May.
    if (!IsValidDate(date))
        return false;
    struct tm fields = {};
    fields.tm_year = date.GetYear() - 1900;
    fields.tm_mon = date.GetMonth() - 1;
    fields.tm_mday = date.GetDay();
    fields.tm_hour = date.GetHour();
    fields.tm_min = date.GetMinute();
    fields.tm_sec = date.GetSecond();
    // A negative value has mktime work out whether daylight saving time applies on that day.
    fields.tm_isdst = -1;
    time_t moment;
    if (date.GetGMTOffset() == CDateTime::kUnknownGMTOffset)
        moment = mktime(&fields);
    else
        moment = timegm(&fields) - date.GetGMTOffset();
    // Converting back also fills in the weekday and time zone that "%A" and "%Z" print.
    return localtime_r(&moment, &local) != nullptr;
}

std::string ReplaceLanguage(const std::string& language)
{
    std::string message = kMissingStringsMessage;
    // The message must contain "%@", since replace throws when given npos as its position.
    message.replace(message.find("%@"), 2, language);
    return message;
}

// The language a missing strings file is reported for: English, or the first of the user's
// localisations that the resources have at all.
std::string LanguageOfMissingFile(bool preferred)
{
    if (!preferred)
        return Localization::kEnglish;
    std::error_code error;
    for (const std::string& name : Localization::PreferredLocalizations())
        if (std::filesystem::is_directory(XdgFolders::Resources() + "/" + name + ".lproj", error))
            return name;
    return Localization::kEnglish;
}
}   // namespace

CMessageFactoryMacNG::CMessageFactoryMacNG()
{
    // Called here and not in a base constructor, where virtual calls would not yet reach this
    // class's overrides.
    LoadTables();
}

CMessageFactoryMacNG::~CMessageFactoryMacNG() = default;

void CMessageFactoryMacNG::ShowAlertText(const std::string& text)
{
    sAlert alert;
    alert.fMessage = text;
    alert.fButtons = {GetString("Button#0", -1)};
    if (alert.fButtons[0].empty())
        alert.fButtons[0] = "OK";             // before the texts are read a button still needs a caption
    Ask(alert);
}

int32_t CMessageFactoryMacNG::ShowAlertWithButtons(const std::string& message, const std::string& information,
                                                   const std::string& defaultButton,
                                                   const std::string& alternateButton, const std::string& otherButton)
{
    sAlert alert;
    alert.fMessage = message;
    alert.fInformation = information;
    alert.fButtons = {defaultButton, alternateButton, otherButton};
    alert.fAboveFullScreen = gUserInterface && gUserInterface->IsFullScreen();
    // The default button gives 1, the alternate one 0, and any other answer -1.
    switch (Ask(alert)) {
    case 0: return 1;
    case 1: return 0;
    default: return -1;
    }
}

bool CMessageFactoryMacNG::ConfirmText(const std::string& question)
{
    sAlert alert;
    alert.fMessage = question;
    if (!GetPreferredTable().empty())
        alert.fButtons = {GetString("Button#0", -1), GetString("Button#1", -1)};
    else
        alert.fButtons = {"OK", "Cancel"};
    return Ask(alert) == 0;
}

void CMessageFactoryMacNG::PostNotification(const std::string& title, const std::string& subtitle,
                                            const std::string& text)
{
    // A notification that arrives while they are held is dropped here, not kept for later.
    if (gUserInterface && !gUserInterface->AreNotificationsHeld())
        gUserInterface->PostNotification(title, subtitle, text);
}

CProgress* CMessageFactoryMacNG::NewProgress()
{
    return new CProgressMacNG(fProgressOwner);
}

tUnicodeString CMessageFactoryMacNG::FormatDateUnicode(const CDateTime* when, int32_t dateStyle, int32_t timeStyle,
                                                       const tUnicodeString& pattern)
{
    // Going through UTF-8 keeps a single formatting path for both string types.
    return Utf8ToUnicode(FormatDate(when, dateStyle, timeStyle, UnicodeToUtf8(pattern)));
}

std::string CMessageFactoryMacNG::FormatDate(const CDateTime* when, int32_t dateStyle, int32_t timeStyle,
                                             const std::string& pattern)
{
    // The pattern style bypasses the locale formats: timeStyle is ignored, and a null date is
    // passed on as it is.
    if (dateStyle == kPatternStyle)
        return FormatDatePattern(pattern, when);
    const CDateTime date = when ? *when : GetCurrentDateTime();
    struct tm local;
    if (!LocalTimeOf(date, local))
        return {};
    const CUserLocale locale;
    // A style outside 1 to 4 gives an empty part, so date style 2 with time style 0 yields the
    // date alone, without a trailing space.
    const std::string day = locale.Format(DateFormat(locale, dateStyle), local);
    const std::string time = locale.Format(TimeFormat(locale, timeStyle), local);
    return day.empty() || time.empty() ? day + time : day + " " + time;
}

std::string CMessageFactoryMacNG::GetDecimalSeparator() const
{
    const CUserLocale locale;
    const std::string separator = locale.Item(RADIXCHAR);
    // An empty item, as when no locale object could be made, falls back to the point.
    return separator.empty() ? "." : separator;
}

CFileSpec CMessageFactoryMacNG::GetStringsFileSpec(bool preferred)
{
    const std::string path = Localization::ResourcePath(kStringsFileName, preferred);
    if (!path.empty()) {
        CFileSpec fileSpec(path.c_str());
        fileSpec.SetAccessMode(CFileSpec::kAccessReadOnly);
        return fileSpec;
    }
    const std::string language = LanguageOfMissingFile(preferred);
    DebugLog("Missing %s %s", language.c_str(), kStringsFileName);
    sAlert alert;
    alert.fStyle = sAlert::kCritical;
    alert.fMessage = ReplaceLanguage(language);
    if (language == Localization::kEnglish)
        alert.fInformation = kMissingEnglishInformation;
    // The caption is fixed because the texts that would supply one are what is missing.
    alert.fButtons = {"OK"};
    Ask(alert);
    // This only asks for the end; control still returns to the caller, which must cope with the
    // empty file spec.
    if (gUserInterface)
        gUserInterface->RequestTerminate();
    return CFileSpec();
}

CFileSpec CMessageFactoryMacNG::GetMessagesFileSpec(bool preferred)
{
    const std::string path = Localization::ResourcePath(kMessagesFileName, preferred);
    if (path.empty())
        throw std::runtime_error(kMissingMessagesFile);
    return CFileSpec(path.c_str(), CFileSpec::kAccessReadOnly);
}

void CreateMessageFactory()
{
    // The global is set only once the constructor has finished, so code run while the tables load
    // cannot reach the new catalogue through it. If the constructor throws, the global keeps its
    // old value.
    gMessageFactory = new CMessageFactoryMacNG;
}
