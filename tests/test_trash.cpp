// Where a replaced output goes: the user's trash, in the freedesktop.org
// Trash layout, from where it can be restored byte for byte.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include "d88_builder.h"
#include "program_runner.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

const std::string VELQUOR = VELQUOR_PROGRAM;
const std::string ORVENEL = ORVENEL_PROGRAM;
const std::string CALL_RECORDER = CALL_RECORDER_LIBRARY;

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

class Trash : public ::testing::Test {
protected:
    ScratchFolder folder;
    ScratchFolder data;  // the XDG data folder: its Trash is the user's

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
    EXPECT_NE(ReadText(Info() / "GAME.D88.trashinfo").find("\nDeletionDate=20"), std::string::npos);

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
    ASSERT_EQ(Run(VELQUOR, "GAME.P31").standardOutput, V_CREATED);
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

// Where no trash can take the file, it is replaced as it always was.
TEST_F(Trash, WithoutAUsableTrashTheOutputIsReplaced) {
    // Nor is the trash at the top of the file system used instead.
    const fs::path topTrash = fs::path("/") / (".Trash-" + std::to_string(geteuid()));
    const bool topTrashBefore = fs::exists(topTrash);
    WriteFileBytes(data / "not-a-folder", {});
    WriteFileBytes(folder / "GAME.P31", EvenTrackDataOnly(SeededBytes(655360, 4)));
    WriteFileBytes(folder / "GAME.D88", SeededBytes(1000, 5));
    ProgramRun run = Run(VELQUOR, "GAME.P31", {"XDG_DATA_HOME=" + (data / "not-a-folder").string()});
    EXPECT_EQ(run.standardOutput + run.standardError, V_CREATED);
    EXPECT_EQ(ReadFileBytes(folder / "GAME.D88"), ExpectedSingleSidedD88(EvenTrackDataOnly(SeededBytes(655360, 4))));
    EXPECT_EQ(ListingOf(data.path()), std::vector<std::string>{"not-a-folder"});
    EXPECT_EQ(fs::exists(topTrash), topTrashBefore);

    // An output written in place keeps its other names: nothing goes to the trash.
    WriteFileBytes(folder / "GAME.D88", SeededBytes(1000, 5));
    fs::create_hard_link(folder / "GAME.D88", folder / "OTHER.D88");
    EXPECT_EQ(Run(VELQUOR, "GAME.P31").standardOutput, V_CREATED);
    EXPECT_TRUE(ListingOf(Files()).empty());
}

// A trash that is not the user's own (a link somewhere else, say) is not
// used: the file is replaced as it always was.
TEST_F(Trash, ATrashThatIsNotTheUsersOwnIsNotUsed) {
    ScratchFolder elsewhere;
    fs::create_symlink(elsewhere.path(), data / "Trash");
    WriteFileBytes(folder / "GAME.P31", EvenTrackDataOnly(SeededBytes(655360, 10)));
    WriteFileBytes(folder / "GAME.D88", SeededBytes(1000, 11));
    EXPECT_EQ(Run(VELQUOR, "GAME.P31").standardOutput, V_CREATED);
    EXPECT_TRUE(ListingOf(elsewhere.path()).empty());
    EXPECT_EQ(ListingOf(folder.path()), (std::vector<std::string>{"GAME.D88", "GAME.P31"}));

    // A real folder, but another user's (root run with that user's
    // environment): not root's trash.
    if (geteuid() == 0) {
        fs::remove(data / "Trash");
        fs::create_directory(data / "Trash");
        ASSERT_EQ(chown((data / "Trash").c_str(), 65534, 65534), 0);
        WriteFileBytes(folder / "GAME.D88", SeededBytes(1000, 12));
        EXPECT_EQ(Run(VELQUOR, "GAME.P31").standardOutput, V_CREATED);
        EXPECT_TRUE(ListingOf(data / "Trash").empty());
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
    EXPECT_EQ(run.standardOutput + run.standardError, V_CANT_WRITE);
    EXPECT_EQ(ReadFileBytes(folder / "GAME.D88"), SeededBytes(1000, 7));
    struct stat status;
    ASSERT_EQ(stat((folder / "GAME.D88").c_str(), &status), 0);
    EXPECT_EQ(status.st_nlink, 1u) << "no second name left in the trash";
    EXPECT_TRUE(ListingOf(Files()).empty());
    EXPECT_TRUE(ListingOf(Info()).empty());
    EXPECT_EQ(ListingOf(folder.path()), (std::vector<std::string>{"GAME.D88", "GAME.P31"}));
}

// A file on another file system than the home trash goes to the trash at the
// top of its own, with its path recorded from there.
TEST_F(Trash, AFileOnAnotherFileSystemGoesToThatFileSystemsTrash) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to mount a file system";
    }
    fs::path mounted = folder / "mounted";
    fs::create_directory(mounted);
    if (mount("none", mounted.c_str(), "tmpfs", 0, "size=8m") != 0) {
        GTEST_SKIP() << "file systems can't be mounted here";
    }
    fs::create_directory(mounted / "disks");
    WriteFileBytes(mounted / "disks" / "GAME.P31", SeededBytes(655360, 8));
    WriteFileBytes(mounted / "disks" / "GAME.D88", SeededBytes(1000, 9));
    RunOptions options{mounted / "disks"};
    options.environment = {"XDG_DATA_HOME=" + data.path().string()};
    ProgramRun run = RunProgram(VELQUOR, {"GAME.P31"}, options);
    fs::path trash = mounted / ".Trash-0";
    Bytes trashed = ReadFileBytes(trash / "files" / "GAME.D88");
    std::string recorded = RecordedPath(trash / "info" / "GAME.D88.trashinfo");
    mode_t mode = fs::exists(trash) ? static_cast<mode_t>(fs::status(trash).permissions()) : 0;
    umount(mounted.c_str());
    EXPECT_EQ(run.standardOutput, V_CREATED);
    EXPECT_EQ(trashed, SeededBytes(1000, 9));
    EXPECT_EQ(recorded, "disks/GAME.D88");
    EXPECT_EQ(mode, 0700u);
    EXPECT_TRUE(ListingOf(Files()).empty());
}

}  // namespace
