#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "front_end.h"
#include "outcome_lines.h"
#include "platform.h"
#include "test_support.h"
#include "velquor_profile.h"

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

// The lines after an outcome come from a few texts, each a line or several:
// every line is given on its own, in order, and empty or missing texts give
// none.
TEST(OutcomeLines, EachLineOfEachTextInOrder) {
    const char* texts[] = {"Left behind: 1 track.\nMissing: 2 sectors.", nullptr, "", "The old file went.\n",
                           "a\n\nb"};
    OutcomeLines lines = ReadOutcomeLines(texts, 5);
    std::vector<std::string> got;
    const char* line = nullptr;
    size_t length = 0;
    while (NextOutcomeLine(&lines, &line, &length)) {
        got.emplace_back(line, length);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"Left behind: 1 track.", "Missing: 2 sectors.", "The old file went.", "a",
                                             "", "b"}));
}

// A box holds the message, a blank line, then each line; what does not fit
// is left off at a line's end, never midway, and the message always stands.
TEST(ComposeBoxText, MessageBlankLineThenLinesCutWhole) {
    const char* twoLines[] = {"Left behind: 40 odd tracks.\nMissing: 1 track.", "Left alone: 1 more file."};
    const char* none[] = {nullptr, ""};
    const char* notUtf8[] = {"first", "\xff", "after"};
    const std::string message = "the D88 image created.";
    const std::string all = message + "\n\nLeft behind: 40 odd tracks.\nMissing: 1 track.\nLeft alone: 1 more file.";
    const struct {
        const char* const* texts;
        size_t capacity;
        std::u16string box;
    } cases[] = {
        {twoLines, 256, std::u16string(all.begin(), all.end())},
        {none, 256, u"the D88 image created."},
        // Room for the message and its first line exactly, its terminator
        // included; one unit less leaves the line off.
        {twoLines, message.size() + 2 + 27 + 1, u"the D88 image created.\n\nLeft behind: 40 odd tracks."},
        {twoLines, message.size() + 2 + 27, u"the D88 image created."},
        {notUtf8, 256, u"the D88 image created.\n\nfirst"},
    };
    for (const auto& c : cases) {
        std::vector<char16_t> box(c.capacity, u'#');
        ASSERT_EQ(ComposeBoxText(message.c_str(), c.texts, 2 + (c.texts == notUtf8), box.data(), c.capacity), 1);
        EXPECT_EQ(std::u16string(box.data()), c.box) << c.capacity;
    }
    char16_t small[8];
    EXPECT_EQ(ComposeBoxText(message.c_str(), twoLines, 2, small, sizeof small / sizeof small[0]), 0)
        << "a message that does not fit is no box";
}

#if !defined(_WIN32)
// What follows an outcome where one run is given more than its file: on a
// drop target, the files left alone, counted on a line of its own after
// everything else; on a command line of several files, the file's name
// before every line, escaped as the rest of the line is.
TEST(ConvertDroppedFile, FilesLeftAloneAndTheNameBeforeEachLine) {
    Bytes oneOddTrack(655360, 0);
    oneOddTrack[8192] = 1;
    const std::string leftAlone2 =
        "Mandrast: Left alone: 2 more files given after the first; one file is converted a run.\n";
    const struct {
        const char* name;
        int furtherFiles;
        const char* label;
        std::string standardOutput;
        std::string standardError;
    } cases[] = {
        {"GAME.P31", 2, nullptr, "Mandrast: the D88 image created.\n",
         "Mandrast: Left behind: 1 odd track.\n" + leftAlone2},
        {"GAME.TXT", 2, nullptr, "", "Mandrast: Drop .P31 file.\n" + leftAlone2},
        {"GAME.P31", 0, "disks/GAME.P31", "disks/GAME.P31: Mandrast: the D88 image created.\n",
         "disks/GAME.P31: Mandrast: Left behind: 1 odd track.\n"},
        {"TWO\nLINES.P31", 0, "TWO\nLINES.P31", "TWO\\nLINES.P31: Mandrast: the D88 image created.\n",
         "TWO\\nLINES.P31: Mandrast: Left behind: 1 odd track.\n"},
    };
    for (const auto& c : cases) {
        ScratchFolder folder;
        std::string path = (folder / c.name).string();
        WriteFileBytes(path, oneOddTrack);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        ConvertDroppedFile(path.c_str(), VELQUOR_PROFILE, c.furtherFiles, RunSettings{nullptr, c.label});
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.standardOutput) << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.standardError) << c.name;
    }
}
#endif

}  // namespace
