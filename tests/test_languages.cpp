// The real programs in several locales: Japanese where a UTF-8 Japanese
// locale is installed and asked for, English byte for byte everywhere else.
// Needs the locales ja_JP.UTF-8 and de_DE.UTF-8 (scripts/make_locales.sh).
#include <gtest/gtest.h>

#include <clocale>

#include "program_runner.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Every setting the locale is read from, so that the caller's own leave none.
std::vector<std::string> Locale(const std::string& lang, const std::string& language = "",
                                const std::string& lcAll = "", const std::string& lcMessages = "") {
    return {"LANG=" + lang, "LANGUAGE=" + language, "LC_ALL=" + lcAll, "LC_MESSAGES=" + lcMessages, "LC_CTYPE="};
}

bool Installed(const char* locale) {
    bool installed = setlocale(LC_ALL, locale) != nullptr;
    setlocale(LC_ALL, "C");
    return installed;
}

class Languages : public ::testing::Test {
protected:
    ScratchFolder folder;

    void SetUp() override {
        for (const char* locale : {"ja_JP.UTF-8", "de_DE.UTF-8"}) {
            ASSERT_TRUE(Installed(locale)) << locale << " is not installed: run scripts/make_locales.sh as root";
        }
        // 100 bytes of data: a short input, told of in one line.
        WriteFileBytes(folder.path() / "GAME.P31", Bytes(100, 0x5A));
        WriteFileBytes(folder.path() / "GAME.TXT", Bytes(1, 0));
    }

    ProgramRun Run(const std::string& program, const std::vector<std::string>& arguments,
                   const std::vector<std::string>& locale) {
        RunOptions options(folder.path());
        options.environment = locale;
        return RunProgram(program, arguments, options);
    }
};

const std::string SHORT_ENGLISH =
    "Mandrast: Short: 100 bytes, 655,260 fewer than a P31 image: in the D88 image, cylinder 0 breaks off in "
    "sector 1 and cylinders 1 to 39 are blank.\n";
const std::string SHORT_JAPANESE =
    "Mandrast: サイズ不足: 100 バイトで、P31 イメージより 655,260 バイト足りません。D88 イメージでは、"
    "シリンダ 0 はセクタ 1 の途中まで、シリンダ 1～39 は空です。\n";

// One row per kind of line: an outcome with its notice, a failure, a line of
// several files' failures, --help's first line and --info's first line.
TEST_F(Languages, EachKindOfLineInEachLocale) {
    const struct {
        std::vector<std::string> locale;
        bool japanese;
    } locales[] = {
        {Locale("ja_JP.UTF-8"), true},
        {Locale("C.UTF-8", "", "", "ja_JP.UTF-8"), true},  // the messages follow LC_MESSAGES
        {Locale("C", "", "", "ja_JP.UTF-8"), false},       // in the C locale's character set
        {Locale("de_DE.UTF-8", "ja"), true},
        {Locale("ja_JP.UTF-8", "en"), false},
        {Locale("ja_JP.UTF-8", "", "C"), false},
        {Locale("C", "ja"), false},
        {Locale("C"), false},
        {Locale("de_DE.UTF-8"), false},
        {Locale("ja_JP.EUC-JP"), false},   // not UTF-8, installed or not
        {Locale("ja_ZZ.UTF-8"), false},    // no such locale
    };
    const struct {
        std::vector<std::string> arguments;
        int exitStatus;
        std::string english[2];   // standard output, standard error
        std::string japanese[2];
        bool firstLineOnly;  // of standard output
    } runs[] = {
        {{"GAME.P31"}, 0,
         {"Mandrast: the D88 image created.\n", SHORT_ENGLISH},
         {"Mandrast: D88 イメージを作成しました。\n", SHORT_JAPANESE}, false},
        {{"GAME.TXT"}, 1,
         {"", "Mandrast: Drop .P31 file.\n"},
         {"", "Mandrast: .P31 ファイルをドロップしてください。\n"}, false},
        {{"NONE.P31", "a", "b"}, 1,
         {"", "NONE.P31: Mandrast: Can't open the P31 file.\n"
              "NONE.P31: Mandrast: There is no such file or folder.\n"
              "a: Mandrast: Drop .P31 file.\n"
              "b: Mandrast: Drop .P31 file.\n"},
         {"", "NONE.P31: Mandrast: P31 ファイルを開けません。\n"
              "NONE.P31: Mandrast: そのようなファイルやフォルダはありません。\n"
              "a: Mandrast: .P31 ファイルをドロップしてください。\n"
              "b: Mandrast: .P31 ファイルをドロップしてください。\n"},
         false},
        {{"--help"}, 0, {"Usage: velquor [OPTION]... FILE.P31...\n", ""}, {"使い方: velquor [オプション]... FILE.P31...\n", ""},
         true},
        {{"--info", "GAME.P31"}, 0,
         {"P31 image of 100 bytes, 655,260 short of a whole image: the rest is taken as zero bytes.\n", ""},
         {"P31 イメージ、100 バイト。完全なイメージより 655,260 バイト短く、足りない部分はゼロとして扱います。\n", ""},
         true},
    };
    for (const auto& locale : locales) {
        for (const auto& run : runs) {
            ProgramRun result = Run(VELQUOR_PROGRAM, run.arguments, locale.locale);
            const std::string* expected = locale.japanese ? run.japanese : run.english;
            std::string where = locale.locale[0] + " " + locale.locale[1] + " " + locale.locale[2] + " " +
                                locale.locale[3] + ": " + run.arguments[0];
            EXPECT_EQ(result.exitStatus, run.exitStatus) << where;
            std::string output = result.standardOutput;
            std::string error = result.standardError;
            if (run.firstLineOnly && output.find('\n') != std::string::npos) {
                output = output.substr(0, output.find('\n') + 1);
            }
            EXPECT_EQ(output, expected[0]) << where;
            EXPECT_EQ(error, expected[1]) << where;
        }
    }
}

// The other program's outcome, and a reason line, in Japanese.
TEST_F(Languages, OrvenelSpeaksJapaneseToo) {
    ProgramRun run = Run(ORVENEL_PROGRAM, {"GAME.TXT"}, Locale("ja_JP.UTF-8"));
    EXPECT_EQ(run.standardError, "Orvenel: .D88 ファイルをドロップしてください。\n");
    run = Run(ORVENEL_PROGRAM, {"GAME.TXT"}, Locale("C"));
    EXPECT_EQ(run.standardError, "Orvenel: Drop .D88 file.\n");
}

// The line that says where a replaced output went, in Japanese.
TEST_F(Languages, TheTrashLineToo) {
    ASSERT_EQ(Run(VELQUOR_PROGRAM, {"GAME.P31"}, Locale("C")).exitStatus, 0);
    WriteFileBytes(folder.path() / "GAME.P31", Bytes(100, 0x33));
    ProgramRun run = Run(VELQUOR_PROGRAM, {"GAME.P31"}, Locale("ja_JP.UTF-8"));
    std::vector<std::string> lines = LinesOf(run.standardError);
    ASSERT_EQ(lines.size(), 2u) << run.standardError;
    // The runner gives each run a home of its own, and the trash is there.
    const std::string start = "Mandrast: 元のファイルはごみ箱に移しました: /";
    const std::string end = "/data/Trash/files/GAME.D88";
    EXPECT_EQ(lines[1].rfind(start, 0), 0u) << lines[1];
    EXPECT_TRUE(lines[1].size() > start.size() + end.size() &&
                lines[1].compare(lines[1].size() - end.size(), end.size(), end) == 0)
        << lines[1];
}

}  // namespace
