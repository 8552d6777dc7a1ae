// Where a replaced output goes: the user's trash, in the freedesktop.org
// Trash layout, from where it can be restored byte for byte.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <regex>
#include <thread>

#include "d88_builder.h"
#include "own_file_system.h"
#include "program_runner.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

const std::string VELQUOR = VELQUOR_PROGRAM;
const std::string ORVENEL = ORVENEL_PROGRAM;
const std::string CALL_RECORDER = CALL_RECORDER_LIBRARY;

const std::string KEPT = "Mandrast: The old file went to the trash: ";
// A run refused because the trash can't take the file it would replace.
const std::string NOT_TRASHED = V_CANT_WRITE + "Mandrast: The old file can't be put in the trash: ";

// The Path line of a .trashinfo record.
std::string RecordedPath(const fs::path& record) {
    std::string text = ReadText(record);
    size_t start = text.find("\nPath=");
    if (text.rfind("[Trash Info]\n", 0) != 0 || start == std::string::npos) {
        return "(no record)";
    }
    start += 6;
    return text.substr(start, text.find('\n', start) - start);
}

struct stat StatusOf(const fs::path& path) {
    struct stat status = {};
    lstat(path.c_str(), &status);
    return status;
}

void SetModeOf(const fs::path& path, mode_t mode) {
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

class Trash : public ::testing::Test {
protected:
    OwnFileSystem disk;
    FolderOn folder{disk, "work"};
    FolderOn data{disk, "data"};  // the XDG data folder: its Trash is the user's

    void SetUp() override {
        if (!disk.mounted()) {
            GTEST_SKIP() << "needs root, to mount a file system of the test's own";
        }
    }

    fs::path Files() { return data / "Trash" / "files"; }
    fs::path Info() { return data / "Trash" / "info"; }
    std::string Absolute(const std::string& name) { return fs::canonical(folder.path()).string() + "/" + name; }

    ProgramRun Run(const std::string& program, const std::string& input, std::vector<std::string> settings = {}) {
        RunOptions options{folder.path()};
        settings.insert(settings.begin(), "XDG_DATA_HOME=" + data.path().string());
        options.environment = settings;
        return RunProgram(program, {input}, options);
    }
};

// Two ordinary drops: a double-sided D88 image becomes a P31 image, which
// becomes a single-sided D88 image under the first one's name. The first one
// is in the trash, whole, with a record of where it stood; and the same the
// other way round.
TEST_F(Trash, EachProgramPutsTheImageItReplacesInTheTrash) {
    const Bytes d88 = RegularImage(0x00, 80).Image();
    WriteFileBytes(folder / "GAME.D88", d88);
    ASSERT_EQ(Run(ORVENEL, "GAME.D88").standardOutput, O_CREATED);
    EXPECT_TRUE(ListingOf(Files()).empty()) << "nothing was replaced";
    const Bytes p31 = ReadFileBytes(folder / "GAME.P31");
    ASSERT_EQ(Run(VELQUOR, "GAME.P31").standardOutput, V_CREATED);
    EXPECT_EQ(ReadFileBytes(folder / "GAME.D88"), ExpectedSingleSidedD88(p31));
    EXPECT_EQ(ListingOf(Files()), std::vector<std::string>{"GAME.D88"});
    EXPECT_EQ(ReadFileBytes(Files() / "GAME.D88"), d88);
    EXPECT_EQ(ListingOf(Info()), std::vector<std::string>{"GAME.D88.trashinfo"});
    EXPECT_EQ(RecordedPath(Info() / "GAME.D88.trashinfo"), Absolute("GAME.D88"));
    EXPECT_TRUE(std::regex_search(ReadText(Info() / "GAME.D88.trashinfo"),
                                  std::regex("\nDeletionDate=20[0-9][0-9]-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\n")));

    // Restored as the desktop does it: the original is back, byte for byte.
    fs::rename(Files() / "GAME.D88", folder / "GAME.D88");
    EXPECT_EQ(ReadFileBytes(folder / "GAME.D88"), d88);

    // P31 to D88 and back: the P31 image's odd tracks would be gone.
    const Bytes original = SeededBytes(655360, 31);
    WriteFileBytes(folder / "DISK.P31", original);
    ASSERT_EQ(Run(VELQUOR, "DISK.P31").standardOutput, V_CREATED);
    ASSERT_EQ(Run(ORVENEL, "DISK.D88").standardOutput, O_CREATED);
    EXPECT_EQ(ReadFileBytes(Files() / "DISK.P31"), original);
    EXPECT_EQ(RecordedPath(Info() / "DISK.P31.trashinfo"), Absolute("DISK.P31"));
}

TEST_F(Trash, AnOutputWithTheSameBytesIsKeptAsItIs) {
    WriteFileBytes(folder / "GAME.P31", SeededBytes(655360, 3));
    ASSERT_EQ(Run(VELQUOR, "GAME.P31").standardOutput, V_CREATED);
    struct stat before;
    ASSERT_EQ(stat((folder / "GAME.D88").c_str(), &before), 0);
    ScratchFolder logFolder;
    ASSERT_EQ(Run(VELQUOR, "GAME.P31",
                  {"LD_PRELOAD=" + CALL_RECORDER, "ASAN_OPTIONS=verify_asan_link_order=0",
                   "CALL_LOG=" + (logFolder / "calls").string()})
                  .standardOutput,
              V_CREATED);
    std::vector<std::string> calls = LinesOf(ReadText(logFolder / "calls"));
    EXPECT_NE(std::find(calls.begin(), calls.end(), "fsync " + Absolute("GAME.D88")), calls.end())
        << "the kept file stands for the image: it is synced too";
    struct stat after;
    ASSERT_EQ(stat((folder / "GAME.D88").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_TRUE(ListingOf(Files()).empty());
    EXPECT_EQ(ListingOf(folder.path()), (std::vector<std::string>{"GAME.D88", "GAME.P31"}));
}

// Names already in the trash are not taken: each replaced image gets a
// name and a record of its own; the record's path is escaped.
TEST_F(Trash, NamesInTheTrashAreMadeUnique) {
    const std::string name = "my disk \xc3\xa9%.P31";
    for (uint32_t round = 0; round < 3; ++round) {
        WriteFileBytes(folder / "my disk \xc3\xa9%.D88", SeededBytes(1000, round));
        WriteFileBytes(folder / name, SeededBytes(655360, round));
        ASSERT_EQ(Run(VELQUOR, name).standardOutput, V_CREATED);
    }
    EXPECT_EQ(ListingOf(Files()), (std::vector<std::string>{"my disk \xc3\xa9% 2.D88", "my disk \xc3\xa9% 3.D88",
                                                             "my disk \xc3\xa9%.D88"}));
    EXPECT_EQ(ReadFileBytes(Files() / "my disk \xc3\xa9% 3.D88"), SeededBytes(1000, 2));
    EXPECT_EQ(RecordedPath(Info() / "my disk \xc3\xa9% 2.D88.trashinfo"),
              fs::canonical(folder.path()).string() + "/my%20disk%20%C3%A9%25.D88");
}

// Where no trash can take the file, nothing is replaced.
TEST_F(Trash, WithoutAUsableTrashNothingIsReplaced) {
    // Nor is the trash at the top of the file system used instead.
    const fs::path topTrash = fs::path("/") / (".Trash-" + std::to_string(geteuid()));
    const bool topTrashBefore = fs::exists(topTrash);
    WriteFileBytes(data / "not-a-folder", {});
    WriteFileBytes(folder / "GAME.P31", EvenTrackDataOnly(SeededBytes(655360, 4)));
    WriteFileBytes(folder / "GAME.D88", SeededBytes(1000, 5));
    ProgramRun run = Run(VELQUOR, "GAME.P31", {"XDG_DATA_HOME=" + (data / "not-a-folder").string()});
    EXPECT_EQ(run.standardOutput, "");
    EXPECT_EQ(run.standardError, NOT_TRASHED + "there is no trash folder of the user's own.\n");
    EXPECT_EQ(ReadFileBytes(folder / "GAME.D88"), SeededBytes(1000, 5));
    EXPECT_EQ(ListingOf(data.path()), std::vector<std::string>{"not-a-folder"});
    EXPECT_EQ(fs::exists(topTrash), topTrashBefore);

}

// The home trash is reached through the user's own links, as file managers
// reach it (the trash, or its "files" folder, a link to a folder of her
// own); a link to a folder that is not hers, or a trash folder of another
// user's, is not used: nothing is replaced, and the run says why.
TEST_F(Trash, TheTrashIsReachedThroughTheUsersOwnLinksOnly) {
    const struct {
        const char* name;
        const char* linked;      // the trash's folder that is a link ("" none)
        uid_t targetOwner;       // who owns the folder it leads to
        bool used;
    } cases[] = {
        {"the trash a link to her own folder", "", 0, true},
        {"its files folder a link to her own folder", "files", 0, true},
        {"its info folder a link to her own folder", "info", 0, true},
        {"the trash a link to another user's folder", "", 65534, false},
        {"its files folder a link to another user's folder", "files", 65534, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data / "Trash");
        FolderOn target{disk, std::string("target-") + (c.linked[0] != '\0' ? c.linked : "trash")};
        ASSERT_EQ(chown(target.path().c_str(), c.targetOwner, c.targetOwner), 0);
        SetModeOf(target.path(), 0700);
        if (c.linked[0] == '\0') {
            fs::create_symlink(target.path(), data / "Trash");
        } else {
            fs::create_directory(data / "Trash");
            SetModeOf(data / "Trash", 0700);
            fs::create_symlink(target.path(), data / "Trash" / c.linked);
        }
        WriteFileBytes(folder / "GAME.P31", EvenTrackDataOnly(SeededBytes(655360, 10)));
        WriteFileBytes(folder / "GAME.D88", SeededBytes(1000, 11));
        ProgramRun run = Run(VELQUOR, "GAME.P31");
        EXPECT_EQ(run.standardOutput, c.used ? V_CREATED : "");
        EXPECT_EQ(ListingOf(folder.path()), (std::vector<std::string>{"GAME.D88", "GAME.P31"}));
        if (c.used) {
            EXPECT_EQ(ReadFileBytes(Files() / "GAME.D88"), SeededBytes(1000, 11));
            EXPECT_EQ(RecordedPath(Info() / "GAME.D88.trashinfo"), Absolute("GAME.D88"));
            EXPECT_EQ(run.standardError.rfind(KEPT, 0), 0u) << run.standardError;
        } else {
            EXPECT_TRUE(ListingOf(target.path()).empty());
            EXPECT_EQ(ReadFileBytes(folder / "GAME.D88"), SeededBytes(1000, 11));
            EXPECT_EQ(run.standardError, NOT_TRASHED + "there is no trash folder of the user's own.\n");
        }
        fs::remove_all(target.path());
    }
}

// A run that fails after the old image went to the trash takes it out again:
// the old image stands under its name, and the trash is as it was.
TEST_F(Trash, AFailureAfterTrashingLeavesTheOldImageUnderItsName) {
    WriteFileBytes(folder / "GAME.P31", SeededBytes(655360, 6));
    WriteFileBytes(folder / "GAME.D88", SeededBytes(1000, 7));
    ProgramRun run = Run(VELQUOR, "GAME.P31",
                         {"LD_PRELOAD=" + CALL_RECORDER, "FAIL_RENAME=1", "ASAN_OPTIONS=verify_asan_link_order=0"});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.standardOutput + run.standardError, V_CANT_WRITE + "Mandrast: The disk reported an error.\n");
    EXPECT_EQ(ReadFileBytes(folder / "GAME.D88"), SeededBytes(1000, 7));
    struct stat status;
    ASSERT_EQ(stat((folder / "GAME.D88").c_str(), &status), 0);
    EXPECT_EQ(status.st_nlink, 1u) << "no second name left in the trash";
    EXPECT_TRUE(ListingOf(Files()).empty());
    EXPECT_TRUE(ListingOf(Info()).empty());
    EXPECT_EQ(ListingOf(folder.path()), (std::vector<std::string>{"GAME.D88", "GAME.P31"}));
}

// A hundred names taken in the trash: the file gets a name marked with the run.
TEST_F(Trash, NamesStayUniqueBeyondAHundred) {
    fs::create_directories(Info());
    fs::create_directories(Files());
    for (const fs::path& trashFolder : {data / "Trash", Files(), Info()}) {
        SetModeOf(trashFolder, 0700);
    }
    WriteFileBytes(Info() / "GAME.D88.trashinfo", {});
    for (int taken = 2; taken <= 100; ++taken) {
        WriteFileBytes(Info() / ("GAME " + std::to_string(taken) + ".D88.trashinfo"), {});
    }
    WriteFileBytes(folder / "GAME.P31", EvenTrackDataOnly(SeededBytes(655360, 20)));
    WriteFileBytes(folder / "GAME.D88", SeededBytes(1000, 21));
    ProgramRun run = Run(VELQUOR, "GAME.P31");
    EXPECT_EQ(run.standardOutput, V_CREATED);
    std::vector<std::string> files = ListingOf(Files());
    ASSERT_EQ(files.size(), 1u);
    const std::string& name = files[0];
    EXPECT_EQ(name.rfind("GAME ", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".D88") << name;
    EXPECT_EQ(ReadFileBytes(Files() / name), SeededBytes(1000, 21));
    EXPECT_EQ(RecordedPath(Info() / (name + ".trashinfo")), Absolute("GAME.D88"));
    EXPECT_EQ(run.standardError, KEPT + (fs::canonical(Files()) / name).string() + "\n");
}

// A name whose record (NAME.trashinfo) would be too long for the file system
// is shortened in the trash, on a character's boundary, its extension kept;
// the record keeps the whole path.
TEST_F(Trash, LongNamesAreShortenedInTheTrashOnly) {
    std::string accents;
    for (int count = 0; count < 125; ++count) {
        accents += "\xc3\xa9";
    }
    std::string kept120;
    for (int count = 0; count < 120; ++count) {
        kept120 += "\xc3\xa9";
    }
    const struct {
        std::string stem;
        std::string nameInTrash;
    } cases[] = {
        {std::string(241, 'a'), std::string(241, 'a') + ".D88"},  // 245 bytes: fits as it is
        {std::string(242, 'b'), std::string(241, 'b') + ".D88"},
        {std::string(251, 'c'), std::string(241, 'c') + ".D88"},  // the longest name there is
        {accents + "x", kept120 + ".D88"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stem.size());
        fs::remove_all(data / "Trash");
        WriteFileBytes(folder / (c.stem + ".P31"), EvenTrackDataOnly(SeededBytes(655360, 22)));
        WriteFileBytes(folder / (c.stem + ".D88"), SeededBytes(1000, 23));
        ProgramRun run = Run(VELQUOR, c.stem + ".P31");
        EXPECT_EQ(run.standardOutput, V_CREATED);
        EXPECT_EQ(ListingOf(Files()), std::vector<std::string>{c.nameInTrash});
        EXPECT_EQ(ReadFileBytes(Files() / c.nameInTrash), SeededBytes(1000, 23));
        std::string recorded = RecordedPath(Info() / (c.nameInTrash + ".trashinfo"));
        EXPECT_EQ(recorded.substr(recorded.size() - 4), ".D88");
        EXPECT_EQ(recorded.size(), fs::canonical(folder.path()).string().size() + 1 +
                                       (c.stem == accents + "x" ? 250 * 3 + 1 : c.stem.size()) + 4);
        EXPECT_EQ(run.standardError, KEPT + (fs::canonical(Files()) / c.nameInTrash).string() + "\n");
        fs::remove(folder / (c.stem + ".P31"));
        fs::remove(folder / (c.stem + ".D88"));
    }
}

// An output deeper than the longest path the system takes: no record could
// name the path, so no trash takes the old file, and the run says so.
TEST_F(Trash, AFolderPathLongerThanTheSystemTakes) {
    const std::string level(200, 'd');
    fs::path start = fs::canonical(folder.path());
    fs::path half = start;
    for (int depth = 0; depth < 11; ++depth) {
        half /= level;
    }
    fs::create_directories(half);
    std::string relative;
    for (int depth = 0; depth < 11; ++depth) {
        relative += level + "/";
    }
    // Made from the half-way folder: the whole path is too long to be made at once.
    fs::path previous = fs::current_path();
    fs::current_path(half);
    fs::create_directories(relative);
    WriteFileBytes(relative + "GAME.P31", EvenTrackDataOnly(SeededBytes(655360, 24)));
    WriteFileBytes(relative + "GAME.D88", SeededBytes(1000, 25));
    RunOptions options{half};
    options.environment = {"XDG_DATA_HOME=" + data.path().string()};
    ProgramRun run = RunProgram(VELQUOR, {relative + "GAME.P31"}, options);
    Bytes written = ReadFileBytes(relative + "GAME.D88");
    fs::remove_all(level);
    fs::current_path(previous);
    const std::string whole = half.string() + "/" + relative + "GAME.D88";
    ASSERT_GT(whole.size(), 4096u);
    EXPECT_EQ(run.standardOutput, "");
    EXPECT_EQ(written, SeededBytes(1000, 25));
    EXPECT_TRUE(ListingOf(Files()).empty());
    EXPECT_TRUE(ListingOf(Info()).empty());
    EXPECT_EQ(run.standardError, NOT_TRASHED + "its folder's path can't be found.\n");
}

// An old output that begins with the new image and goes on is not the same.
TEST_F(Trash, AnOldFileThatBeginsWithTheImageIsNotTheSame) {
    const Bytes p31 = EvenTrackDataOnly(SeededBytes(655360, 26));
    Bytes old = ExpectedSingleSidedD88(p31);
    old.push_back(1);
    WriteFileBytes(folder / "GAME.P31", p31);
    WriteFileBytes(folder / "GAME.D88", old);
    ProgramRun run = Run(VELQUOR, "GAME.P31");
    EXPECT_EQ(run.standardOutput, V_CREATED);
    EXPECT_EQ(ReadFileBytes(folder / "GAME.D88"), ExpectedSingleSidedD88(p31));
    EXPECT_EQ(ReadFileBytes(Files() / "GAME.D88"), old);
}

// An exchange through the trash that fails (the file system refuses it): a
// copy goes there instead, under the name the exchange would have given, and
// no record is left over.
TEST_F(Trash, AFailedRenameLeavesACopyAndNoStrayRecord) {
    WriteFileBytes(folder / "GAME.P31", EvenTrackDataOnly(SeededBytes(655360, 27)));
    WriteFileBytes(folder / "GAME.D88", SeededBytes(1000, 28));
    ScratchFolder logFolder;
    ProgramRun run = Run(VELQUOR, "GAME.P31",
                         {"LD_PRELOAD=" + CALL_RECORDER, "ASAN_OPTIONS=verify_asan_link_order=0",
                          "FAIL_CALL=renameat2", "FAIL_ERRNO=1", "FAIL_MATCHING=" + Absolute("GAME.D88"),
                          "CALL_LOG=" + (logFolder / "calls").string()});
    EXPECT_EQ(run.standardOutput, V_CREATED);
    std::vector<std::string> calls = LinesOf(ReadText(logFolder / "calls"));
    EXPECT_NE(std::find_if(calls.begin(), calls.end(),
                           [&](const std::string& call) {
                               return call.rfind("exchange " + (Files() / "GAME.D88").string() + " ", 0) == 0;
                           }),
              calls.end())
        << "an exchange was tried first";
    EXPECT_NE(std::find_if(calls.begin(), calls.end(),
                           [&](const std::string& call) {
                               return call.rfind("copy_file_range " + Files().string() + "/", 0) == 0;
                           }),
              calls.end())
        << "then a copy";
    EXPECT_EQ(ListingOf(Files()), std::vector<std::string>{"GAME.D88"});
    EXPECT_EQ(ListingOf(Info()), std::vector<std::string>{"GAME.D88.trashinfo"});
    EXPECT_EQ(ReadFileBytes(Files() / "GAME.D88"), SeededBytes(1000, 28));
    EXPECT_EQ(RecordedPath(Info() / "GAME.D88.trashinfo"), Absolute("GAME.D88"));
    EXPECT_EQ(run.standardError, KEPT + (fs::canonical(Files()) / "GAME.D88").string() + "\n");
}

// The home trash is found through XDG_DATA_HOME, else HOME; it is only ever
// the running user's own: a root run that kept another user's environment
// makes nothing there, nor follows that user's links.
TEST_F(Trash, TheHomeTrashIsOnlyEverTheUsersOwn) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to give folders to another user";
    }
    FolderOn homes{disk, "homes"};
    fs::path own = homes / "own";
    fs::path other = homes / "other";
    fs::path rootsShare = homes / "roots-share";
    fs::create_directories(own);
    fs::create_directories(other / ".local");
    fs::create_directories(other / "data");
    fs::create_directories(rootsShare);
    fs::create_symlink(rootsShare, other / ".local" / "share");
    for (const fs::path& path : {other, other / ".local", other / "data", other / ".local" / "share"}) {
        ASSERT_EQ(lchown(path.c_str(), 65534, 65534), 0);
    }
    const struct {
        const char* name;
        std::string home;
        std::string dataHome;
        fs::path trash;  // where the file goes; empty: nowhere
    } cases[] = {
        {"the user's own home", own.string(), "", own / ".local" / "share" / "Trash"},
        {"another user's home", (other / "elsewhere").string(), "", {}},
        {"another user's link in their home", other.string(), "", {}},
        {"another user's data folder", own.string(), (other / "data").string(), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(chown(other.c_str(), 65534, 65534), 0);
        WriteFileBytes(folder / "GAME.P31", EvenTrackDataOnly(SeededBytes(655360, 29)));
        WriteFileBytes(folder / "GAME.D88", SeededBytes(1000, 30));
        ProgramRun run = Run(VELQUOR, "GAME.P31", {"HOME=" + c.home, "XDG_DATA_HOME=" + c.dataHome});
        EXPECT_EQ(run.standardOutput, c.trash.empty() ? "" : V_CREATED);
        if (c.trash.empty()) {
            EXPECT_EQ(run.standardError, NOT_TRASHED + "there is no trash folder of the user's own.\n");
        } else {
            EXPECT_EQ(ReadFileBytes(c.trash / "files" / "GAME.D88"), SeededBytes(1000, 30));
            EXPECT_EQ(StatusOf(own / ".local").st_mode & 07777, 0700u);
            EXPECT_EQ(run.standardError, KEPT + (c.trash / "files" / "GAME.D88").string() + "\n");
        }
        EXPECT_EQ(ListingOf(other), (std::vector<std::string>{".local/", "data/"}));
        EXPECT_EQ(ListingOf(other / ".local"), std::vector<std::string>{"share/"});
        EXPECT_TRUE(ListingOf(other / "data").empty());
        EXPECT_TRUE(ListingOf(rootsShare).empty());
    }
}

// Where no folder on the way to the data folder is the user's (a folder like
// /tmp, another user's folder open to all), no trash is made there: the run
// fails, saying why, and the file stays as it was.
TEST(HomeTrash, IsMadeOnlyInAFolderOfTheUsersOwn) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to run as another user";
    }
    constexpr uid_t USER = 65533;
    constexpr uid_t OTHER_USER = 65534;
    OwnFileSystem disk;
    if (!disk.mounted()) {
        GTEST_SKIP() << "file systems can't be mounted here";
    }
    FolderOn bin{disk, "bin"};
    FolderOn places{disk, "places"};
    for (const fs::path& path : {bin.path(), places.path()}) {
        SetModeOf(path, 0755);
    }
    fs::copy_file(VELQUOR, bin / "velquor");
    const struct {
        const char* name;
        const char* folderName;
        uid_t owner;
        mode_t mode;
    } cases[] = {
        {"a folder like /tmp", "shared", 0, 01777},
        {"another user's folder open to all", "open", OTHER_USER, 0777},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FolderOn work{disk, std::string("work-") + c.folderName};
        fs::path dataHome = places / c.folderName;
        fs::create_directory(dataHome);
        SetModeOf(dataHome, c.mode);
        ASSERT_EQ(chown(dataHome.c_str(), c.owner, c.owner), 0);
        WriteFileBytes(work / "GAME.P31", EvenTrackDataOnly(SeededBytes(655360, 37)));
        WriteFileBytes(work / "GAME.D88", SeededBytes(1000, 38));
        for (const fs::path& path : {work.path(), work / "GAME.P31", work / "GAME.D88"}) {
            ASSERT_EQ(chown(path.c_str(), USER, USER), 0);
        }
        RunOptions options{work.path(), -1, static_cast<long>(USER)};
        options.environment = {"XDG_DATA_HOME=" + dataHome.string()};
        ProgramRun run = RunProgram((bin / "velquor").string(), {"GAME.P31"}, options);
        EXPECT_EQ(run.standardOutput, "");
        EXPECT_EQ(ReadFileBytes(work / "GAME.D88"), SeededBytes(1000, 38));
        EXPECT_EQ(run.standardError, NOT_TRASHED + "there is no trash folder of the user's own.\n");
        EXPECT_TRUE(ListingOf(dataHome).empty());
    }
}

// A trash that others may enter (its group counts) is made the user's alone
// before it takes the old file, and the run says so. A file with another
// name goes there like any other, its rights its own: the trash is private.
TEST_F(Trash, ATrashOthersMayEnterIsMadePrivateFirst) {
    fs::create_directories(Files());
    fs::create_directories(Info());
    const struct {
        const char* name;
        mode_t trashMode;
        mode_t fileMode;
        bool hardLinked;  // replaced all the same
    } cases[] = {
        {"a trash open to all", 0755, 0640, false},
        {"a trash its group may enter", 0750, 0640, false},
        {"a private trash", 0700, 0640, false},
        {"a trash open to all, the file with another name", 0755, 0644, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const fs::path& trashFolder : {data / "Trash", Files(), Info()}) {
            SetModeOf(trashFolder, c.trashMode);
        }
        fs::path disks = folder / "disks";
        fs::create_directory(disks);
        WriteFileBytes(disks / "GAME.P31", EvenTrackDataOnly(SeededBytes(655360, 31)));
        WriteFileBytes(disks / "GAME.D88", SeededBytes(1000, 32));
        SetModeOf(disks / "GAME.D88", c.fileMode);
        if (c.hardLinked) {
            fs::create_hard_link(disks / "GAME.D88", disks / "OTHER.D88");
        }
        RunOptions options{disks};
        options.environment = {"XDG_DATA_HOME=" + data.path().string()};
        ProgramRun run = RunProgram(VELQUOR, {"GAME.P31"}, options);
        EXPECT_EQ(run.standardOutput, V_CREATED);
        const std::string madePrivate =
            "Mandrast: The trash was open to others and is now yours alone: " + (data / "Trash").string() + "\n";
        EXPECT_EQ(run.standardError,
                  (c.trashMode != 0700 ? madePrivate + KEPT : KEPT) + (Files() / "GAME.D88").string() + "\n");
        EXPECT_EQ(ReadFileBytes(Files() / "GAME.D88"), SeededBytes(1000, 32));
        EXPECT_EQ(StatusOf(Files() / "GAME.D88").st_mode & 07777, c.fileMode);
        for (const fs::path& trashFolder : {data / "Trash", Files(), Info()}) {
            EXPECT_EQ(StatusOf(trashFolder).st_mode & 07777, 0700u) << trashFolder;
        }
        EXPECT_EQ(ListingOf(Info()), std::vector<std::string>{"GAME.D88.trashinfo"});
        fs::remove_all(disks);
        for (const fs::path& trashed : {Files() / "GAME.D88", Info() / "GAME.D88.trashinfo"}) {
            fs::remove(trashed);
        }
    }
}

// A card, a stick or a second disk: no trash folder is made at its top, where
// the emulator's file browser would list it, and none found there is used;
// the old file's bytes go to the home trash as a copy, recorded with its
// path. A bind mount of a folder of the home trash's own file system takes
// no rename from outside it either: a copy too.
TEST_F(Trash, ACardOrStickGetsNoTrashOfItsOwnTheOldFileGoesHome) {
    const struct {
        const char* name;
        bool bindMount;
        bool topTrashes;  // .Trash and .Trash-0 already stand at the top
    } cases[] = {
        {"another file system", false, false},
        {"another file system with trash folders at its top", false, true},
        {"a bind mount", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data / "Trash");
        fs::path mounted = folder / "mounted";
        fs::path disks = mounted / "disks";
        fs::create_directory(mounted);
        ASSERT_EQ(mount("none", mounted.c_str(), "tmpfs", 0, "size=8m,mode=0755"), 0);
        fs::create_directory(mounted / "disks");
        if (c.bindMount) {
            disks = folder / "bound";
            fs::create_directory(disks);
            ASSERT_EQ(mount((mounted / "disks").c_str(), disks.c_str(), nullptr, MS_BIND, nullptr), 0);
        }
        if (c.topTrashes) {
            fs::create_directory(mounted / ".Trash");
            SetModeOf(mounted / ".Trash", 01777);
            fs::create_directory(mounted / ".Trash-0");
        }
        WriteFileBytes(disks / "GAME.P31", EvenTrackDataOnly(SeededBytes(655360, 35)));
        WriteFileBytes(disks / "GAME.D88", SeededBytes(1000, 36));
        RunOptions options{disks};
        options.environment = {"XDG_DATA_HOME=" + data.path().string()};
        std::string recordedFolder = fs::canonical(disks).string();
        ProgramRun run = RunProgram(VELQUOR, {"GAME.P31"}, options);
        std::vector<std::string> top = ListingOf(mounted);
        std::vector<std::string> topTrash = ListingOf(mounted / ".Trash");
        std::vector<std::string> ownTopTrash = ListingOf(mounted / ".Trash-0");
        std::vector<std::string> besideOutput = ListingOf(disks);
        if (c.bindMount) {
            umount(disks.c_str());
        }
        umount(mounted.c_str());
        EXPECT_EQ(run.standardOutput, V_CREATED);
        EXPECT_EQ(top, c.topTrashes ? (std::vector<std::string>{".Trash-0/", ".Trash/", "disks/"})
                                    : std::vector<std::string>{"disks/"});
        EXPECT_TRUE(topTrash.empty());
        EXPECT_TRUE(ownTopTrash.empty());
        EXPECT_EQ(besideOutput, (std::vector<std::string>{"GAME.D88", "GAME.P31"}));
        EXPECT_EQ(ReadFileBytes(Files() / "GAME.D88"), SeededBytes(1000, 36));
        EXPECT_EQ(RecordedPath(Info() / "GAME.D88.trashinfo"), recordedFolder + "/GAME.D88");
        EXPECT_EQ(run.standardError, KEPT + (fs::canonical(Files()) / "GAME.D88").string() + "\n");
    }
}

// Two runs replace one file at once, the second one putting its image under
// the name while the first waits at a chosen step (the preloaded library
// holds it there until the second has). Each old version ends in the trash
// once, and each run's line names the version that its own step displaced.
// A run that ends its entry removes the mark's name, then lets go of its
// lock. Another run that opened the mark just before, to settle it as a
// dead run's, gets the lock only after: the entry it would remove is whole
// and must stay.
TEST_F(Trash, AnEntryEndedWhileAnotherRunLooksAtItsMarkStays) {
    const Bytes kept = SeededBytes(1000, 90);
    fs::create_directories(Files());
    fs::create_directories(Info());
    fs::permissions(data / "Trash", static_cast<fs::perms>(0700));
    WriteFileBytes(Files() / "OLD.D88", kept);
    auto bytesOf = [](const std::string& text) { return Bytes(text.begin(), text.end()); };
    WriteFileBytes(Info() / "OLD.D88.trashinfo",
                   bytesOf("[Trash Info]\nPath=/elsewhere/OLD.D88\nDeletionDate=2026-01-01T00:00:00\n"));
    WriteFileBytes(Info() / "OLD.D88.pending", bytesOf("copy\n"));
    // This test process is the run whose copy is whole: it holds the mark.
    int mark = open((Info() / "OLD.D88.pending").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(mark, 0);
    ASSERT_EQ(flock(mark, LOCK_EX | LOCK_NB), 0);

    ScratchFolder marks;
    WriteFileBytes(folder / "GAME.P31", SeededBytes(655360, 92));
    WriteFileBytes(folder / "GAME.D88", SeededBytes(1000, 91));
    RunOptions options{folder.path()};
    options.environment = {"XDG_DATA_HOME=" + data.path().string(), "LD_PRELOAD=" + CALL_RECORDER,
                           "ASAN_OPTIONS=verify_asan_link_order=0", "PAUSE_CALL=flock",
                           "PAUSE_MATCHING=OLD.D88.pending", "PAUSED_FILE=" + (marks / "opened").string(),
                           "PAUSE_UNTIL=" + (marks / "ended").string()};
    StartedProgram run = StartProgram(VELQUOR, {"GAME.P31"}, options);
    for (int wait = 0; wait < 3000 && !fs::exists(marks / "opened"); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    bool opened = fs::exists(marks / "opened");
    // The entry ended as a run ends it: the mark's name goes, then its lock.
    fs::remove(Info() / "OLD.D88.pending");
    close(mark);
    WriteFileBytes(marks / "ended", {});
    ProgramRun finished = FinishProgram(run);
    ASSERT_TRUE(opened) << "the run never came to the mark";
    EXPECT_EQ(finished.standardOutput, V_CREATED);
    ASSERT_TRUE(fs::exists(Files() / "OLD.D88")) << "a whole entry was removed";
    EXPECT_EQ(ReadFileBytes(Files() / "OLD.D88"), kept);
    EXPECT_EQ(RecordedPath(Info() / "OLD.D88.trashinfo"), "/elsewhere/OLD.D88");
}

// A run that has just made its mark, and not yet locked it, meets another
// run that takes the mark for a dead run's and removes it. The first run must
// not go on with a mark that no name leads to: killed later, it would leave
// an entry that no run ever settles.
TEST_F(Trash, AMarkRemovedBeforeItsRunLockedItIsNotKept) {
    fs::create_directories(Files());
    fs::create_directories(Info());
    fs::permissions(data / "Trash", static_cast<fs::perms>(0700));
    const Bytes old = SeededBytes(1000, 93);
    WriteFileBytes(folder / "GAME.P31", SeededBytes(655360, 94));
    WriteFileBytes(folder / "GAME.D88", old);
    ScratchFolder marks;
    RunOptions options{folder.path()};
    options.environment = {"XDG_DATA_HOME=" + data.path().string(), "LD_PRELOAD=" + CALL_RECORDER,
                           "ASAN_OPTIONS=verify_asan_link_order=0", "PAUSE_CALL=flock",
                           "PAUSE_MATCHING=GAME.D88.pending", "PAUSED_FILE=" + (marks / "made").string(),
                           "PAUSE_UNTIL=" + (marks / "settled").string(), "FAIL_CALL=fsync",
                           "FAIL_MATCHING=.trashinfo", "FAIL_BY_SIGNAL=9",
                           "CALL_LOG=" + (marks / "log").string()};
    StartedProgram run = StartProgram(VELQUOR, {"GAME.P31"}, options);
    for (int wait = 0; wait < 3000 && !fs::exists(marks / "made"); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    bool made = fs::exists(marks / "made");
    // This test process settles the mark as another run would: its lock is
    // free, its name still leads to it, it says nothing yet.
    int mark = open((Info() / "GAME.D88.pending").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    bool settled = mark >= 0 && flock(mark, LOCK_EX | LOCK_NB) == 0 && fs::remove(Info() / "GAME.D88.pending");
    if (mark >= 0) {
        close(mark);
    }
    WriteFileBytes(marks / "settled", {});
    FinishProgram(run);
    ASSERT_TRUE(made) << "the run never came to its mark";
    ASSERT_TRUE(settled);
    const std::string log = ReadText(marks / "log");
    ASSERT_NE(log.find(".trashinfo\n", log.find("fsync " + Info().string())), std::string::npos)
        << "the run was not killed at its record's sync:\n" << log;
    // Killed while its entry was unfinished: a mark the next run sees says so.
    bool marked = false;
    for (const std::string& name : ListingOf(Info())) {
        marked = marked || name.find(".pending") != std::string::npos;
    }
    EXPECT_TRUE(marked) << "the unfinished entry has no mark";
    EXPECT_EQ(ReadFileBytes(folder / "GAME.D88"), old);
}

// A trash whose "info" another user could write to, before a run made it
// the user's alone: a mark that user left there is no run's of the user's,
// and the entry it names stays.
TEST_F(Trash, AMarkAnotherUserLeftRemovesNothing) {
    const Bytes kept = SeededBytes(1000, 95);
    fs::create_directories(Files());
    fs::create_directories(Info());
    fs::permissions(data / "Trash", static_cast<fs::perms>(0711));
    fs::permissions(Files(), static_cast<fs::perms>(0700));
    fs::permissions(Info(), static_cast<fs::perms>(0733));
    WriteFileBytes(Files() / "OLD.D88", kept);
    const std::string record = "[Trash Info]\nPath=/elsewhere/OLD.D88\nDeletionDate=2026-01-01T00:00:00\n";
    WriteFileBytes(Info() / "OLD.D88.trashinfo", Bytes(record.begin(), record.end()));
    WriteFileBytes(Info() / "OLD.D88.pending", Bytes{'c', 'o', 'p', 'y', '\n'});
    ASSERT_EQ(chown((Info() / "OLD.D88.pending").c_str(), 65533, 65533), 0);
    WriteFileBytes(folder / "GAME.P31", SeededBytes(655360, 96));
    WriteFileBytes(folder / "GAME.D88", SeededBytes(1000, 97));
    ProgramRun run = Run(VELQUOR, "GAME.P31");
    EXPECT_EQ(run.standardOutput, V_CREATED);
    ASSERT_TRUE(fs::exists(Files() / "OLD.D88")) << "an entry was removed for another user's mark";
    EXPECT_EQ(ReadFileBytes(Files() / "OLD.D88"), kept);
    EXPECT_EQ(RecordedPath(Info() / "OLD.D88.trashinfo"), "/elsewhere/OLD.D88");
}

TEST(TwoRunsAtOnce, EachReplacedVersionIsKeptOnceAndToldTruly) {
    const struct {
        const char* name;
        const char* firstPausesAt;
        const char* step;  // the first run's line in its log at that step
        bool firstGoesFirst;
    } cases[] = {
        {"the second run comes while the first names its whole image in the trash", "linkat", "link ", false},
        {"the second run comes while the first is about to exchange its image with the name's file", "renameat2",
         "exchange ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OwnFileSystem disk;
        if (!disk.mounted()) {
            GTEST_SKIP() << "needs root, to mount a file system of the test's own";
        }
        FolderOn folder{disk, "work"};
        FolderOn data{disk, "data"};
        ScratchFolder marks;
        const Bytes before = SeededBytes(1000, 60);
        const Bytes firstInput = EvenTrackDataOnly(SeededBytes(655360, 61));
        const Bytes secondInput = EvenTrackDataOnly(SeededBytes(655360, 62));
        for (const char* run : {"first", "second"}) {
            fs::create_directory(folder / run);
            fs::create_symlink("../shared/OUT.D88", folder / run / "GAME.D88");
        }
        fs::create_directory(folder / "shared");
        WriteFileBytes(folder / "shared" / "OUT.D88", before);
        WriteFileBytes(folder / "first" / "GAME.P31", firstInput);
        WriteFileBytes(folder / "second" / "GAME.P31", secondInput);
        const fs::path output = fs::canonical(folder / "shared") / "OUT.D88";
        auto runIn = [&](const char* run, const std::string& pauseCall, const std::string& waitFor,
                         const std::string& markCall, const std::string& mark) {
            RunOptions options{folder / run};
            options.environment = {"XDG_DATA_HOME=" + data.path().string(), "LD_PRELOAD=" + CALL_RECORDER,
                                   "ASAN_OPTIONS=verify_asan_link_order=0",
                                   "CALL_LOG=" + (marks / (std::string(run) + ".calls")).string(),
                                   "PAUSE_CALL=" + pauseCall, "PAUSE_UNTIL=" + (marks / waitFor).string(),
                                   "MARK_CALL=" + markCall, "MARK_FILE=" + (marks / mark).string()};
            return StartProgram(VELQUOR, {"GAME.P31"}, options);
        };
        // The first run waits at its step until the second has put its image
        // under the name.
        StartedProgram first = runIn("first", c.firstPausesAt, "second-came", "none", "first-marked");
        const std::string step = c.step;
        bool paused = false;
        for (int wait = 0; wait < 3000 && !paused; ++wait) {
            for (const std::string& call : LinesOf(ReadText(marks / "first.calls"))) {
                paused = paused || call.rfind(step, 0) == 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(paused) << "the first run came to its step";
        StartedProgram second = runIn("second", "none", "never", "renameat2", "second-came");
        ProgramRun firstRun = FinishProgram(first);
        ProgramRun secondRun = FinishProgram(second);
        EXPECT_EQ(firstRun.standardOutput, V_CREATED);
        EXPECT_EQ(secondRun.standardOutput, V_CREATED);

        const Bytes firstImage = ExpectedSingleSidedD88(firstInput);
        const Bytes secondImage = ExpectedSingleSidedD88(secondInput);
        // Which run put its image there first: the other one's image is under
        // the name. (The trash's names don't tell: once the held run goes on,
        // both runs' trash steps race.) Runs take no turns: the one held back
        // at its step comes second.
        const bool firstWentFirst = ReadFileBytes(output) == secondImage;
        EXPECT_EQ(firstWentFirst, c.firstGoesFirst);
        // Whichever put its image there last is under the name.
        const Bytes& last = firstWentFirst ? secondImage : firstImage;
        const Bytes& firstDisplaced = firstWentFirst ? before : secondImage;
        const Bytes& secondDisplaced = firstWentFirst ? firstImage : before;
        EXPECT_EQ(ReadFileBytes(output), last);
        const fs::path files = data / "Trash" / "files";
        std::vector<Bytes> trashed;
        for (const std::string& name : ListingOf(files)) {
            trashed.push_back(ReadFileBytes(files / name));
        }
        EXPECT_EQ(trashed.size(), 2u);
        EXPECT_EQ(std::count(trashed.begin(), trashed.end(), firstDisplaced), 1);
        EXPECT_EQ(std::count(trashed.begin(), trashed.end(), secondDisplaced), 1);
        // Each line names the version that its run displaced.
        for (const auto& [run, replaced] :
             {std::pair<const ProgramRun*, const Bytes*>{&firstRun, &firstDisplaced},
              std::pair<const ProgramRun*, const Bytes*>{&secondRun, &secondDisplaced}}) {
            // (An image made away from its input's folder is the user's
            // alone, and a line may say so: only the trash's line counts here.)
            std::vector<std::string> lines;
            for (const std::string& line : LinesOf(run->standardError)) {
                if (line.rfind(KEPT, 0) == 0) {
                    lines.push_back(line);
                }
            }
            ASSERT_EQ(lines.size(), 1u) << run->standardError;
            EXPECT_EQ(ReadFileBytes(lines[0].substr(KEPT.size())), *replaced) << lines[0];
        }
        // The second run exchanged its image in, not written in place.
        bool renamedIn = false;
        for (const std::string& call : LinesOf(ReadText(marks / "second.calls"))) {
            renamedIn = renamedIn || (call.rfind("exchange ", 0) == 0 &&
                                      call.size() > output.string().size() &&
                                      call.substr(call.size() - output.string().size() - 1) == " " + output.string());
        }
        EXPECT_TRUE(renamedIn);
    }
}

// Another program puts a newer file under the name just as the run puts its
// image there: the newer file, which the image then displaces, is the one kept.
TEST_F(Trash, AFilePutUnderTheNameDuringTheRunIsTheOneKept) {
    const Bytes newer = SeededBytes(900, 63);
    WriteFileBytes(folder / "GAME.P31", EvenTrackDataOnly(SeededBytes(655360, 64)));
    WriteFileBytes(folder / "GAME.D88", SeededBytes(1000, 65));
    WriteFileBytes(folder / "newer", newer);
    ScratchFolder logFolder;
    ProgramRun run = Run(VELQUOR, "GAME.P31",
                         {"LD_PRELOAD=" + CALL_RECORDER, "ASAN_OPTIONS=verify_asan_link_order=0", "SWAP_CALL=renameat2",
                          "SWAP_FROM=" + Absolute("newer"), "SWAP_TO=" + Absolute("GAME.D88"),
                          "CALL_LOG=" + (logFolder / "calls").string()});
    EXPECT_EQ(run.standardOutput, V_CREATED);
    EXPECT_FALSE(fs::exists(folder / "newer")) << "the newer file was put under the name at the link";
    EXPECT_EQ(ReadFileBytes(folder / "GAME.D88"), ExpectedSingleSidedD88(EvenTrackDataOnly(SeededBytes(655360, 64))));
    EXPECT_EQ(ListingOf(Files()), std::vector<std::string>{"GAME.D88"});
    EXPECT_EQ(ReadFileBytes(Files() / "GAME.D88"), newer);
    EXPECT_EQ(ListingOf(Info()), std::vector<std::string>{"GAME.D88.trashinfo"});
    EXPECT_EQ(run.standardError, KEPT + (fs::canonical(Files()) / "GAME.D88").string() + "\n");
}

}  // namespace
