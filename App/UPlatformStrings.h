#pragma once
// The bridge between the window's strings (Qt's QString, UTF-16) and the engine's: UTF-8 text,
// UTF-16 tUnicodeString and CFileSpec; and the catalogue's texts and message scripts as QString.
#include "UFileReference.h"
#include "UUnicodeString.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <string>

// The string's UTF-16 code units, one for one (a surrogate pair stays two units).
tUnicodeString UnicodeStringFromNSString(const QString& text);
QString NSStringFromUnicodeString(const tUnicodeString& text);
// The bytes read as UTF-8; a byte sequence that is no UTF-8 becomes replacement characters.
QString NSStringFromString(const std::string& text);
// A CFileSpec of the path with the default access; an empty path when nothing is there.
CFileSpec FileSpecFromNSString(const QString& path);
// The path a CFileSpec holds, as text; a null QString when no file is there. Nothing
// is created.
QString NSStringFromFileSpec(const CFileSpec& fileSpec);
// The catalogue's text of "<key>#<index>", of the key whole with index -1: empty, with the
// catalogue's log line "Missing localizable string: ...", when the key is missing.
QString LocalizedNSString(const std::string& key, int32_t index);
// The script with argument k in place of the first "#k@", k = 1, 2, ... ("#10@" for the tenth);
// placeholders without an argument stay, and the catalogue logs mismatches.
QString ScriptNSString(const QString& script, const QStringList& arguments);
// The texts of "<prefix>#0", "<prefix>#1" ... up to the first index without a text.
QStringList LocalizedNSStringArray(const QString& prefix);
// "a.b.c" as (a × 100 + b) × 100 + c, "a.b" as "a.b.0", "a" as a, and each further component
// as one more factor of 100; a component that is no number counts 0.
int32_t VersionNumberFromString(const QString& version);
