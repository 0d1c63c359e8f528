#include "UGPSHelper.h"

CGPSHelper::CGPSHelper(CImageFileDirectory*)
{
}
