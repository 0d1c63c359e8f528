#pragma once
// The service key file: a text file in the application-support folder in which service staff
// switch on special behaviour by keywords. Its name has been written in more than one letter
// case, so every reader finds it here, ignoring case, and none can disagree with another on a
// case-sensitive file system.
class CFileSpec;

// The name a new service key file is given.
constexpr const char* kServiceKeyFileName = "Calibration.txt";

// Whether the application-support folder holds the service key file under any letter case of
// its name; when it does and `found` is given, it receives the file. An entry spelled exactly
// as kServiceKeyFileName wins over other spellings, then the first in path order.
bool FindServiceKeyFile(CFileSpec* found);
