#pragma once
// What the application says about itself and its user beyond its window: the bundle's
// information values, the operating system, the user's first language and the localisation the
// texts come from.
#include <QString>

// The bundle's information value of `key`: "CFBundleName" ("Zevrin Razar"),
// "CFBundleShortVersionString" (the build's version) and "CFBundleGetInfoString" ("Zevrin Razar
// <version>"); empty for any other key.
QString BundleInfoValue(const QString& key);
// "Linux " followed by the kernel's release as uname gives it ("Linux 6.1.0-18-amd64").
QString OperatingSystemDescription();
// The user's first language: the first entry of LANGUAGE, else the locale of LC_ALL, LC_MESSAGES
// or LANG (the first that is set), as a language tag without codeset or modifier ("de-AT" for
// "de_AT.UTF-8@euro"); empty when none is set or the locale is "C" or "POSIX".
QString PreferredLanguage();
// The localisation whose texts the catalogue shows: the first of the user's localisations whose
// strings file the resources hold ("English", "de", ...); empty when the resources hold none.
QString ActiveLocalization();
