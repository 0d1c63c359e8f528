// What the stand-ins of this area do today, so that a replacement shows in the diff.
#include "UTokenNameHandler.h"

#include <gtest/gtest.h>

#include <memory>
#include <type_traits>

TEST(PresetsStandIns, NameHandlersAreEmpty)
{
    static_assert(std::is_base_of_v<CTokenNameHandler, CExportNameHandler>);
    EXPECT_EQ(sizeof(CExportNameHandler), sizeof(void*));
    std::unique_ptr<CTokenNameHandler> handler = std::make_unique<CExportNameHandler>();
    EXPECT_NE(handler, nullptr);
}
