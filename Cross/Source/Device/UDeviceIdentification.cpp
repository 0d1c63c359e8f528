#include "UDeviceIdentification.h"

bool MatchIdField(const char* field, const char* name, bool foldCase, int32_t width)
{
    if (field == nullptr || name == nullptr)
        return false;
    int32_t i = 0;
    for (; i < width && name[i] != '\0'; ++i) {
        char c = field[i];
        if (foldCase && c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
        if (c != name[i])
            return false;
    }
    if (i == width)
        return true;
    // The name ended inside the field: what follows must be padding, not more of a longer word.
    return static_cast<signed char>(field[i]) < 0x21;
}
