// The real programs, run in a scratch folder: names, messages, exit statuses
// and what lands on the disk.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "d88_builder.h"
#include "program_runner.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

const std::string VELQUOR = VELQUOR_PROGRAM;
const std::string V_CREATED = "Mandrast: the D88 image created.\n";
const std::string V_WRONG = "Mandrast: Drop .P31 file.\n";
const std::string V_CANT_OPEN = "Mandrast: Can't open the P31 file.\n";
const std::string V_CANT_CREATE = "Mandrast: Can't create D88 file.\n";
const std::string V_CANT_READ = "Mandrast: Can't read the P31 file.\n";
const std::string V_CANT_WRITE = "Mandrast: Can't write D88 file.\n";

const Bytes P31_IMAGE = SeededBytes(655360, 7);

class VelquorProgram : public ::testing::Test {
protected:
    ScratchFolder folder;

    ProgramRun Run(const std::vector<std::string>& arguments, long fileSizeLimit = -1) {
        return RunProgram(VELQUOR, arguments, {folder.path(), fileSizeLimit});
    }
    void ExpectFailure(const ProgramRun& run, const std::string& message) {
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(run.standardOutput, "");
        EXPECT_EQ(run.standardError, message);
    }
    // The files in the folder, sorted, folders marked with a trailing '/'.
    std::vector<std::string> Listing() {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder.path())) {
            names.push_back(entry.path().filename().string() + (entry.is_directory() ? "/" : ""));
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(VelquorProgram, ConvertsBesideTheInputUnderTheDroppedName) {
    const struct {
        const char* input;
        const char* output;
    } cases[] = {
        {"GAME.P31", "GAME.D88"},
        {"game.p31", "game.D88"},
        {"Game.p31", "Game.D88"},
        {"GAME.TAR.P31", "GAME.TAR.D88"},
        {".P31", ".D88"},
    };
    for (const auto& c : cases) {
        ScratchFolder caseFolder;
        WriteFileBytes(caseFolder / c.input, P31_IMAGE);
        ProgramRun run = RunProgram(VELQUOR, {(caseFolder / c.input).string()});
        EXPECT_EQ(run.exitStatus, 0) << c.input;
        EXPECT_EQ(run.standardOutput, V_CREATED) << c.input;
        EXPECT_EQ(run.standardError, "") << c.input;
        EXPECT_EQ(ReadFileBytes(caseFolder / c.output), ExpectedSingleSidedD88(P31_IMAGE)) << c.input;
        EXPECT_EQ(ReadFileBytes(caseFolder / c.input), P31_IMAGE) << c.input;
    }
}

TEST_F(VelquorProgram, RelativePathFromTheWorkingFolder) {
    WriteFileBytes(folder / "GAME.P31", P31_IMAGE);
    EXPECT_EQ(Run({"GAME.P31"}).standardOutput, V_CREATED);
    EXPECT_EQ(ReadFileBytes(folder / "GAME.D88").size(), 174768u);
}

TEST_F(VelquorProgram, RefusesEveryOtherExtension) {
    fs::create_directory(folder / "disks.v2");
    for (const char* name : {"disks.v2/GAME", "GAME", "GAME.", "GAME.P3", "GAME.P311", "GAME.TXT", "GAME.D88",
                             "GAME.P31 ", "GAME.\xd0\xb0" "31"}) {
        WriteFileBytes(folder / name, P31_IMAGE);
        ProgramRun run = Run({name});
        ExpectFailure(run, V_WRONG);
    }
    EXPECT_EQ(Listing().size(), 9u) << "nothing written";
}

TEST_F(VelquorProgram, NoArgumentOrAnEmptyOneDoesNothing) {
    for (const auto& arguments : {std::vector<std::string>{}, std::vector<std::string>{""}}) {
        ProgramRun run = Run(arguments);
        EXPECT_EQ(run.exitStatus, 0);
        EXPECT_EQ(run.standardOutput, "");
        EXPECT_EQ(run.standardError, "");
    }
    EXPECT_TRUE(Listing().empty());
}

TEST_F(VelquorProgram, OnlyTheFirstOfSeveralArgumentsIsConverted) {
    WriteFileBytes(folder / "A.P31", P31_IMAGE);
    WriteFileBytes(folder / "B.P31", P31_IMAGE);
    ProgramRun run = Run({"A.P31", "B.P31", "C.TXT"});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.standardOutput, V_CREATED);
    EXPECT_EQ(Listing(), (std::vector<std::string>{"A.D88", "A.P31", "B.P31"}));
}

TEST_F(VelquorProgram, InputThatCannotBeOpened) {
    fs::create_directory(folder / "FOLDER.P31");
    ExpectFailure(Run({"MISSING.P31"}), V_CANT_OPEN);
    ExpectFailure(Run({"FOLDER.P31"}), V_CANT_OPEN);
    EXPECT_EQ(Listing(), (std::vector<std::string>{"FOLDER.P31/"})) << "no output created";
}

TEST_F(VelquorProgram, ExistingOutputIsTruncatedAndRewritten) {
    WriteFileBytes(folder / "GAME.P31", P31_IMAGE);
    WriteFileBytes(folder / "GAME.D88", Bytes(1 << 20, 0xEE));
    EXPECT_EQ(Run({"GAME.P31"}).exitStatus, 0);
    EXPECT_EQ(ReadFileBytes(folder / "GAME.D88"), ExpectedSingleSidedD88(P31_IMAGE));
}

TEST_F(VelquorProgram, OutputThatCannotBeCreated) {
    WriteFileBytes(folder / "GAME.P31", P31_IMAGE);
    fs::create_directory(folder / "GAME.D88");
    ExpectFailure(Run({"GAME.P31"}), V_CANT_CREATE);
    EXPECT_TRUE(fs::is_empty(folder / "GAME.D88"));
    EXPECT_EQ(ReadFileBytes(folder / "GAME.P31"), P31_IMAGE);
}

TEST_F(VelquorProgram, OutputNameLeadingToTheInputLeavesTheInputAlone) {
    WriteFileBytes(folder / "HARD.P31", P31_IMAGE);
    fs::create_hard_link(folder / "HARD.P31", folder / "HARD.D88");
    ExpectFailure(Run({"HARD.P31"}), V_CANT_CREATE);
    EXPECT_EQ(ReadFileBytes(folder / "HARD.P31"), P31_IMAGE);

    WriteFileBytes(folder / "SOFT.P31", P31_IMAGE);
    fs::create_symlink("SOFT.P31", folder / "SOFT.D88");
    ExpectFailure(Run({"SOFT.P31"}), V_CANT_CREATE);
    EXPECT_EQ(ReadFileBytes(folder / "SOFT.P31"), P31_IMAGE);
}

TEST_F(VelquorProgram, WriteFailureIsNoSuccess) {
    WriteFileBytes(folder / "GAME.P31", P31_IMAGE);
    if (fs::exists("/dev/full")) {
        fs::create_symlink("/dev/full", folder / "GAME.D88");
        ExpectFailure(Run({"GAME.P31"}), V_CANT_WRITE);
        EXPECT_TRUE(fs::is_symlink(folder / "GAME.D88")) << "a link is not ours to remove";
        fs::remove(folder / "GAME.D88");
    }
    // A disk that fills up part-way: the incomplete output is removed.
    ExpectFailure(Run({"GAME.P31"}, 100000), V_CANT_WRITE);
    EXPECT_EQ(Listing(), (std::vector<std::string>{"GAME.P31"}));
    EXPECT_EQ(ReadFileBytes(folder / "GAME.P31"), P31_IMAGE);
}

TEST_F(VelquorProgram, ReadFailureIsNoSuccess) {
    // Reading a process's memory from offset 0 fails with an I/O error.
    if (!fs::exists("/proc/self/mem")) {
        GTEST_SKIP() << "no /proc here";
    }
    fs::create_symlink("/proc/self/mem", folder / "MEMORY.P31");
    ExpectFailure(Run({"MEMORY.P31"}), V_CANT_READ);
    EXPECT_EQ(Listing(), (std::vector<std::string>{"MEMORY.P31"})) << "incomplete output removed";
}

TEST_F(VelquorProgram, LongPathsAreHandled) {
    // Nested folders make a path far longer than 260 bytes but one the system opens.
    fs::path deep = folder.path();
    for (int level = 0; level < 12; ++level) {
        deep /= std::string(60, static_cast<char>('a' + level));
    }
    fs::create_directories(deep);
    WriteFileBytes(deep / "GAME.P31", P31_IMAGE);
    ProgramRun run = RunProgram(VELQUOR, {(deep / "GAME.P31").string()});
    EXPECT_EQ(run.standardOutput, V_CREATED);
    EXPECT_EQ(ReadFileBytes(deep / "GAME.D88").size(), 174768u);

    // A path longer than the system takes is refused without harm.
    std::string tooLong = folder.path().string() + "/" + std::string(5000, 'x') + ".P31";
    ExpectFailure(RunProgram(VELQUOR, {tooLong}), V_CANT_OPEN);
}

const std::string ORVENEL = ORVENEL_PROGRAM;
const std::string O_CREATED = "Orvenel: the P31 image created.\n";
const std::string O_WRONG = "Orvenel: Drop .D88 file.\n";
const std::string O_CANT_OPEN = "Orvenel: Can't open the D88 file.\n";
const std::string O_CANT_CREATE = "Orvenel: Can't create P31 file.\n";
const std::string O_CANT_WRITE = "Orvenel: Can't write P31 file.\n";

class OrvenelProgram : public VelquorProgram {
protected:
    ProgramRun Run(const std::vector<std::string>& arguments, long fileSizeLimit = -1) {
        return RunProgram(ORVENEL, arguments, {folder.path(), fileSizeLimit});
    }
};

TEST_F(OrvenelProgram, ConvertsBesideTheInput) {
    for (const char* name : {"GAME.D88", "game.d88", "GAME.TAR.D88"}) {
        WriteFileBytes(folder / name, RegularImage().Image());
    }
    for (const auto& [input, output] : {std::pair{"GAME.D88", "GAME.P31"}, std::pair{"game.d88", "game.P31"},
                                        std::pair{"GAME.TAR.D88", "GAME.TAR.P31"}}) {
        ProgramRun run = Run({input});
        EXPECT_EQ(run.exitStatus, 0) << input;
        EXPECT_EQ(run.standardOutput, O_CREATED) << input;
        EXPECT_EQ(run.standardError, "") << input;
        EXPECT_EQ(ReadFileBytes(folder / output), RegularP31().Image()) << input;
    }
}

TEST_F(OrvenelProgram, Refusals) {
    WriteFileBytes(folder / "GAME", RegularImage().Image());
    WriteFileBytes(folder / "GAME.P31", SeededBytes(100, 1));
    WriteFileBytes(folder / "EMPTY.D88", {});
    WriteFileBytes(folder / "SHORT.D88", Bytes(683, 0));
    fs::create_directory(folder / "FOLDER.D88");
    WriteFileBytes(folder / "BLOCKED.D88", RegularImage().Image());
    fs::create_directory(folder / "BLOCKED.P31");

    ExpectFailure(Run({"GAME"}), O_WRONG);
    ExpectFailure(Run({"GAME.P31"}), O_WRONG);
    ExpectFailure(Run({"EMPTY.D88"}), O_CANT_OPEN);
    ExpectFailure(Run({"SHORT.D88"}), O_CANT_OPEN);
    ExpectFailure(Run({"MISSING.D88"}), O_CANT_OPEN);
    ExpectFailure(Run({"FOLDER.D88"}), O_CANT_OPEN);
    ExpectFailure(Run({"BLOCKED.D88"}), O_CANT_CREATE);
    EXPECT_EQ(Listing(), (std::vector<std::string>{"BLOCKED.D88", "BLOCKED.P31/", "EMPTY.D88", "FOLDER.D88/",
                                                   "GAME", "GAME.P31", "SHORT.D88"}));
    ProgramRun run = Run({});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.standardOutput + run.standardError, "");
}

TEST_F(OrvenelProgram, OutputNameLeadingToTheInputLeavesTheInputAlone) {
    WriteFileBytes(folder / "GAME.D88", RegularImage().Image());
    fs::create_symlink("GAME.D88", folder / "GAME.P31");
    ExpectFailure(Run({"GAME.D88"}), O_CANT_CREATE);
    EXPECT_EQ(ReadFileBytes(folder / "GAME.D88"), RegularImage().Image());
}

TEST_F(OrvenelProgram, WriteFailureIsNoSuccess) {
    WriteFileBytes(folder / "GAME.D88", RegularImage().Image());
    ExpectFailure(Run({"GAME.D88"}, 300000), O_CANT_WRITE);
    EXPECT_EQ(Listing(), (std::vector<std::string>{"GAME.D88"}));
}

TEST_F(OrvenelProgram, RoundTripThroughBothPrograms) {
    Bytes p31 = SeededBytes(655360, 21);
    WriteFileBytes(folder / "DISK.P31", p31);
    ASSERT_EQ(RunProgram(VELQUOR, {"DISK.P31"}, {folder.path()}).exitStatus, 0);
    fs::create_directory(folder / "back");
    fs::rename(folder / "DISK.D88", folder / "back" / "DISK.D88");
    ASSERT_EQ(RunProgram(ORVENEL, {"back/DISK.D88"}, {folder.path()}).standardOutput, O_CREATED);

    EXPECT_EQ(ReadFileBytes(folder / "back" / "DISK.P31"), EvenTrackDataOnly(p31));
}

}  // namespace
