/*
 * Checks that temporary directories get distinct paths and disappear with their contents when they
 * leave scope.
 */
#include "TestSupport/TempDirectory.h"

#include <gtest/gtest.h>

namespace cobaltmere::testsupport {

TEST(TempDirectory, IsUniqueAndRemovedWithItsContents) {
    std::filesystem::path kept;
    {
        TempDirectory first;
        TempDirectory second;
        EXPECT_NE(first.path(), second.path());
        std::filesystem::create_directories(first / "a" / "b");
        // The explicit length keeps the zero byte, where a plain literal would end after "x".
        writeFile(first / "a" / "b" / "file", std::string("x\0y", 3));
        EXPECT_EQ(readFile(first / "a" / "b" / "file"), std::string("x\0y", 3));
        kept = first.path();
    }
    EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace cobaltmere::testsupport
