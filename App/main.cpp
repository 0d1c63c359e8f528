// The application's entry. Until the import exists it reports its version and the folders it
// uses, so that a newcomer can see where the application keeps its files.
#include "UXdgFolders.h"

#include <cstdio>

int main()
{
    std::printf("%s version %s\n", ZR_APPLICATION_NAME, ZR_APPLICATION_VERSION);
    std::printf("Application support: %s\n", XdgFolders::ApplicationSupport().c_str());
    std::printf("Preferences:         %s\n", XdgFolders::Preferences().c_str());
    std::printf("Temporary files:     %s\n", XdgFolders::Temporary().c_str());
    std::printf("Resources:           %s\n", XdgFolders::Resources().c_str());
    return 0;
}
