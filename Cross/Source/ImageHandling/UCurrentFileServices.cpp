/*
 * Counts settings by copying from index 0 until a copy is null.
 */
#include "UCurrentFileServices.h"

#include "UImageSetting.h"

int32_t CCurrentFileServices::GetCurrentFileSettingCount()
{
    int32_t count = 0;
    while (CopyCurrentFileSetting(count))
        ++count;
    return count;
}
