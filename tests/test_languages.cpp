// The real programs in several locales: Japanese where a UTF-8 Japanese
// locale is installed and asked for, English byte for byte everywhere else.
// Needs the locales ja_JP.UTF-8 and de_DE.UTF-8 (scripts/make_locales.sh).
#include <gtest/gtest.h>

#include <clocale>

#include "d88_builder.h"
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

// orvenel's lines, one row per kind: a notice, the lines of a file of two
// disks (named in Shift-JIS) and --info of it, and the lines of a further
// image that could not be written.
TEST_F(Languages, OrvenelsLinesInEachLanguage) {
    // Track 0 holds a sector with a deleted-data mark and one of 128 bytes;
    // the file ends inside track 78.
    std::vector<SectorSpec> marked = RegularTrack(0);
    marked[2].deletedMark = 0x10;
    marked[3].data.resize(128);
    D88Builder cut;
    cut.Track(0, marked);
    for (size_t track = 1; track < 80; ++track) {
        cut.Track(track, RegularTrack(static_cast<uint32_t>(track)));
    }
    WriteFileBytes(folder.path() / "CUT.D88", Bytes(cut.Image().begin(), cut.Image().end() - 8352));
    // "ゲーム A" and "ディスク 2" in Shift-JIS; the second disk 2DD and write-protected.
    WriteFileBytes(folder.path() / "SET.D88",
                   D88Set({RegularDisk(1).Name("\x83\x51\x81\x5B\x83\x80 A").Image(),
                           RegularDisk(2, 0x10, 160).Name("\x83\x66\x83\x42\x83\x58\x83\x4E 2").WriteProtect(0x10).Image()}));
    WriteFileBytes(folder.path() / "FAIL.D88", D88Set({RegularDisk(1).Image(), RegularDisk(2).Image()}));
    fs::create_directory(folder.path() / "FAIL[2].P31");

    const struct {
        std::vector<std::string> arguments;
        int exitStatus;
        std::string english[2];  // standard output, standard error
        std::string japanese[2];
    } runs[] = {
        {{"CUT.D88"}, 0,
         {"Orvenel: the P31 image created.\n",
          "Orvenel: Missing: 1 track and 14 sectors past the end of the file (340,368 bytes; its header says "
          "348,720).\n"
          "Orvenel: Left behind: the deleted-data mark of 1 sector. Padded with zeros: 1 sector shorter than 256 "
          "bytes. Cut short by the end of the file: 1 sector.\n"},
         {"Orvenel: P31 イメージを作成しました。\n",
          "Orvenel: 欠落: ファイルの終わりより先にあるトラック 1 本、セクタ 14 個 (ファイルは 340,368 バイト、"
          "ヘッダでは 348,720 バイト)。\n"
          "Orvenel: 取り込まれないもの: セクタ 1 個の削除マーク。ゼロで埋めたもの: 256 バイトより短いセクタ 1 個。"
          "ファイルの終わりで途切れたもの: セクタ 1 個。\n"}},
        {{"SET.D88"}, 0,
         {"Orvenel: the P31 image created.\n",
          "Orvenel: Disk 2 (\"ディスク 2\"): written to SET[2].P31.\n"
          "Orvenel: Disk 2: Left behind: 80 head-1 tracks.\n"},
         {"Orvenel: P31 イメージを作成しました。\n",
          "Orvenel: ディスク 2 (「ディスク 2」): SET[2].P31 に書き出しました。\n"
          "Orvenel: ディスク 2: 取り込まれないもの: ヘッド 1 のトラック 80 本。\n"}},
        {{"--info", "SET.D88"}, 0,
         {"Disk 1 of 2: \"ゲーム A\", not write-protected.\n"
          "D88 image of 348,848 bytes, media type 0x00: 2D, so P31 track t is track t (cylinders 0 to 39, both "
          "heads).\n"
          "Tracks present: 80 (tracks 0-79).\n"
          "Tracks 0-79: 16 sectors, numbered 1-16, 256 bytes each.\n"
          "Kept: 1,280 sectors in 80 P31 tracks.\n"
          "Nothing is left behind.\n"
          "\n"
          "Disk 2 of 2: \"ディスク 2\", write-protected, from byte 348,848.\n"
          "D88 image of 697,008 bytes, media type 0x10: 2DD, so P31 track t is track 2t (cylinders 0 to 79, head "
          "0).\n"
          "Tracks present: 160 (tracks 0-159).\n"
          "Tracks 0-159: 16 sectors, numbered 1-16, 256 bytes each.\n"
          "Kept: 1,280 sectors in 80 P31 tracks.\n"
          "Left behind: 80 head-1 tracks.\n",
          ""},
         {"ディスク 1 (全 2 枚): 「ゲーム A」、ライトプロテクトなし。\n"
          "D88 イメージ、348,848 バイト、メディアタイプ 0x00: 2D のため、P31 のトラック t はトラック t "
          "(シリンダ 0～39、両面)。\n"
          "あるトラック: 80 本 (トラック 0-79)。\n"
          "トラック 0-79: セクタ 16 個、番号 1-16、各 256 バイト。\n"
          "取り込まれるもの: P31 トラック 80 本にあるセクタ 1,280 個。\n"
          "取り込まれないものはありません。\n"
          "\n"
          "ディスク 2 (全 2 枚): 「ディスク 2」、ライトプロテクトあり、バイト 348,848 から。\n"
          "D88 イメージ、697,008 バイト、メディアタイプ 0x10: 2DD のため、P31 のトラック t はトラック 2t "
          "(シリンダ 0～79、ヘッド 0)。\n"
          "あるトラック: 160 本 (トラック 0-159)。\n"
          "トラック 0-159: セクタ 16 個、番号 1-16、各 256 バイト。\n"
          "取り込まれるもの: P31 トラック 80 本にあるセクタ 1,280 個。\n"
          "取り込まれないもの: ヘッド 1 のトラック 80 本。\n",
          ""}},
        {{"FAIL.D88"}, 1,
         {"",
          "Orvenel: Can't create P31 file.\n"
          "Orvenel: That is a folder, not a file.\n"
          "Orvenel: Disk 1 (no name): written to FAIL.P31.\n"
          "Orvenel: Disk 2 (no name): not written to FAIL[2].P31.\n"},
         {"",
          "Orvenel: P31 ファイルを作成できません。\n"
          "Orvenel: ファイルではなくフォルダです。\n"
          "Orvenel: ディスク 1 (名前なし): FAIL.P31 に書き出しました。\n"
          "Orvenel: ディスク 2 (名前なし): FAIL[2].P31 には書き出していません。\n"}},
    };
    for (bool japanese : {true, false}) {
        for (const auto& run : runs) {
            ProgramRun result = Run(ORVENEL_PROGRAM, run.arguments, Locale(japanese ? "ja_JP.UTF-8" : "C"));
            const std::string* expected = japanese ? run.japanese : run.english;
            std::string where = (japanese ? "ja_JP.UTF-8: " : "C: ") + run.arguments.back();
            EXPECT_EQ(result.exitStatus, run.exitStatus) << where;
            EXPECT_EQ(result.standardOutput, expected[0]) << where;
            EXPECT_EQ(result.standardError, expected[1]) << where;
        }
    }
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
