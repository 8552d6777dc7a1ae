#include <gtest/gtest.h>

#include <string>

#include "front_end.h"
#include "platform.h"

namespace {

TEST(UpperCaseInPlace, OnlyTheLettersAToZChange) {
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {"", ""},
        {".p31", ".P31"},
        {"az AZ @[`{", "AZ AZ @[`{"},
        {"\xe4\xb5x\x80", "\xe4\xb5X\x80"},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        EXPECT_EQ(UpperCaseInPlace(text.data()), text.data());
        EXPECT_EQ(text, c.expected) << c.text;
    }
}

TEST(FindPathExtension, LastDotOfTheLastComponent) {
#if defined(_WIN32)
    const char* separated = "C:\\DISKS.V2\\GAME";
#else
    const char* separated = "/disks.v2/GAME";
#endif
    const struct {
        const char* path;
        const char* extension;
    } cases[] = {
        {"GAME.P31", ".P31"},
        {"game.p31", ".p31"},
        {"GAME.TAR.P31", ".P31"},
        {"GAME", ""},
        {"GAME.", "."},
        {".P31", ".P31"},
        {separated, ""},
        {"dir.x/sub/GAME.P311", ".P311"},
    };
    for (const auto& c : cases) {
        std::string path = c.path;
        const char* extension = FindPathExtension(path.data());
        EXPECT_GE(extension, path.data());
        EXPECT_LE(extension, path.data() + path.size());
        EXPECT_STREQ(extension, c.extension) << c.path;
    }
}

}  // namespace
