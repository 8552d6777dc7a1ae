// The real programs, run in a scratch folder: names, messages, exit statuses
// and what lands on the disk.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <tuple>

#include "d88_builder.h"
#include "program_runner.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// VELQUOR is the program file that every VelquorProgram test runs; it is a std::string so it can
// be copied with fs::copy_file and spliced into the shell command in UndeliveredMessageIsAFailure.
const std::string VELQUOR = VELQUOR_PROGRAM;

// Data only where a D88 image carries it, so that a run says only its outcome.
const Bytes P31_IMAGE = EvenTrackDataOnly(SeededBytes(655360, 7));

// Each test gets a fresh ScratchFolder. Run starts VELQUOR with that folder as its working folder,
// so relative arguments resolve inside it. ExpectFailure holds every failing run to one contract,
// and Listing reports what the run left behind.
class VelquorProgram : public ::testing::Test {
protected:
    // A fresh folder per test, so a listing only ever shows what that test and its runs made.
    ScratchFolder folder;

    // A fileSizeLimit of -1 leaves writes unlimited. A positive byte count, such as 100000, makes
    // the output's writes fail part-way, and the program reports that as a full disk.
    ProgramRun Run(const std::vector<std::string>& arguments, long fileSizeLimit = -1) {
        return RunProgram(VELQUOR, arguments, {folder.path(), fileSizeLimit});
    }
    // A failure prints nothing on standard output and exits with 1. The whole of standard error is
    // compared, so the reason line after the message must match exactly.
    void ExpectFailure(const ProgramRun& run, const std::string& message) {
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(run.standardOutput, "");
        EXPECT_EQ(run.standardError, message);
    }
    // The expected listings are in byte order, with capitals before lower case, and mark folders
    // with a trailing "/", as in "FOLDER.P31/".
    std::vector<std::string> Listing() { return ListingOf(folder.path()); }
};

// The output keeps the stem exactly as given and swaps only the last extension for an upper-case
// ".D88", whatever case the input used. For example, "GAME.TAR.P31" becomes "GAME.TAR.D88" and the
// bare ".P31" becomes ".D88".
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
    // Each case gets a folder of its own, so no case can see another case's output.
    for (const auto& c : cases) {
        ScratchFolder caseFolder;
        WriteFileBytes(caseFolder / c.input, P31_IMAGE);
        // The argument is an absolute path and no working folder is given, so the output must land
        // beside the input, wherever the run starts.
        ProgramRun run = RunProgram(VELQUOR, {(caseFolder / c.input).string()});
        EXPECT_EQ(run.exitStatus, 0) << c.input;
        EXPECT_EQ(run.standardOutput, V_CREATED) << c.input;
        EXPECT_EQ(run.standardError, "") << c.input;
        // The output must match the expected conversion byte for byte, and the input must read the
        // same after the run.
        EXPECT_EQ(ReadFileBytes(caseFolder / c.output), ExpectedSingleSidedD88(P31_IMAGE)) << c.input;
        EXPECT_EQ(ReadFileBytes(caseFolder / c.input), P31_IMAGE) << c.input;
    }
}

// A bare name resolves against the run's working folder, and the output appears in that same
// folder.
TEST_F(VelquorProgram, RelativePathFromTheWorkingFolder) {
    WriteFileBytes(folder / "GAME.P31", P31_IMAGE);
    EXPECT_EQ(Run({"GAME.P31"}).standardOutput, V_CREATED);
    // Only the size is checked here; the content is compared in full in the other conversion
    // tests.
    EXPECT_EQ(ReadFileBytes(folder / "GAME.D88").size(), 174768u);
}

// Every name here, including one with a trailing space, one with non-ASCII bytes before "31", and
// the output's own ".D88", is refused with V_WRONG.
TEST_F(VelquorProgram, RefusesEveryOtherExtension) {
    // The dot in "disks.v2" lies in a folder name, so "disks.v2/GAME" has no extension of its own
    // and must be refused like "GAME".
    fs::create_directory(folder / "disks.v2");
    for (const char* name : {"disks.v2/GAME", "GAME", "GAME.", "GAME.P3", "GAME.P311", "GAME.TXT", "GAME.D88",
                             "GAME.P31 ", "GAME.\xd0\xb0" "31"}) {
        WriteFileBytes(folder / name, P31_IMAGE);
        ProgramRun run = Run({name});
        ExpectFailure(run, V_WRONG);
    }
    // Listing does not recurse. Nine entries means the folder disks.v2 plus the eight top-level
    // files written in the loop, so no run added an output.
    EXPECT_EQ(Listing().size(), 9u) << "nothing written";
}

// An empty argument counts as no argument: exit status 0, nothing printed, nothing written.
TEST_F(VelquorProgram, NoArgumentOrAnEmptyOneDoesNothing) {
    for (const auto& arguments : {std::vector<std::string>{}, std::vector<std::string>{""}}) {
        ProgramRun run = Run(arguments);
        EXPECT_EQ(run.exitStatus, 0);
        EXPECT_EQ(run.standardOutput, "");
        EXPECT_EQ(run.standardError, "");
    }
    EXPECT_TRUE(Listing().empty());
}

// A missing name and a folder that carries the extension both fail to open, each with its own
// reason line.
TEST_F(VelquorProgram, InputThatCannotBeOpened) {
    fs::create_directory(folder / "FOLDER.P31");
    ExpectFailure(Run({"MISSING.P31"}), V_CANT_OPEN + "Mandrast: There is no such file or folder.\n");
    ExpectFailure(Run({"FOLDER.P31"}), V_CANT_OPEN + "Mandrast: That is a folder, not a file.\n");
    // The folder is the only entry afterwards, so neither failed open left an output behind.
    EXPECT_EQ(Listing(), (std::vector<std::string>{"FOLDER.P31/"})) << "no output created";
}

// The old output is 1 MiB of 0xEE, larger than a new image. Equality with the expected image shows
// that no old bytes remain past the new end.
TEST_F(VelquorProgram, ExistingOutputIsTruncatedAndRewritten) {
    WriteFileBytes(folder / "GAME.P31", P31_IMAGE);
    WriteFileBytes(folder / "GAME.D88", Bytes(1 << 20, 0xEE));
    EXPECT_EQ(Run({"GAME.P31"}).exitStatus, 0);
    EXPECT_EQ(ReadFileBytes(folder / "GAME.D88"), ExpectedSingleSidedD88(P31_IMAGE));
}

// A folder that stands under the output's name blocks creation. The folder stays empty and the
// input keeps its bytes.
TEST_F(VelquorProgram, OutputThatCannotBeCreated) {
    WriteFileBytes(folder / "GAME.P31", P31_IMAGE);
    fs::create_directory(folder / "GAME.D88");
    ExpectFailure(Run({"GAME.P31"}), V_CANT_CREATE + "Mandrast: That is a folder, not a file.\n");
    EXPECT_TRUE(fs::is_empty(folder / "GAME.D88"));
    EXPECT_EQ(ReadFileBytes(folder / "GAME.P31"), P31_IMAGE);
}

// The output name may reach the input through a hard link or a symbolic link. Both are caught
// before any write, with the same reason, and the input keeps its bytes.
TEST_F(VelquorProgram, OutputNameLeadingToTheInputLeavesTheInputAlone) {
    WriteFileBytes(folder / "HARD.P31", P31_IMAGE);
    fs::create_hard_link(folder / "HARD.P31", folder / "HARD.D88");
    ExpectFailure(Run({"HARD.P31"}), V_CANT_CREATE + "Mandrast: That is the file being converted.\n");
    EXPECT_EQ(ReadFileBytes(folder / "HARD.P31"), P31_IMAGE);

    WriteFileBytes(folder / "SOFT.P31", P31_IMAGE);
    fs::create_symlink("SOFT.P31", folder / "SOFT.D88");
    ExpectFailure(Run({"SOFT.P31"}), V_CANT_CREATE + "Mandrast: That is the file being converted.\n");
    EXPECT_EQ(ReadFileBytes(folder / "SOFT.P31"), P31_IMAGE);
}

// A full image is 174768 bytes (see RelativePathFromTheWorkingFolder), so a 100000-byte limit
// stops the write part-way.
TEST_F(VelquorProgram, WriteFailureIsNoSuccess) {
    WriteFileBytes(folder / "GAME.P31", P31_IMAGE);
    // A disk that fills up part-way: the incomplete output is removed. (A
    // device that refuses writes: SpecialOutputs.DeviceNodesTakeTheImage.)
    ExpectFailure(Run({"GAME.P31"}, 100000), V_CANT_WRITE + "Mandrast: The disk is full.\n");
    // Only the input is left, so the partial output is gone.
    EXPECT_EQ(Listing(), (std::vector<std::string>{"GAME.P31"}));
    EXPECT_EQ(ReadFileBytes(folder / "GAME.P31"), P31_IMAGE);
}

// The test is skipped where there is no /proc, since the failing input depends on it.
TEST_F(VelquorProgram, ReadFailureIsNoSuccess) {
    // Reading a process's memory from offset 0 fails with an I/O error.
    if (!fs::exists("/proc/self/mem")) {
        GTEST_SKIP() << "no /proc here";
    }
    // "/proc/self" resolves in the process that opens it, so the program reads its own memory
    // through the link.
    fs::create_symlink("/proc/self/mem", folder / "MEMORY.P31");
    ExpectFailure(Run({"MEMORY.P31"}), V_CANT_READ);
    EXPECT_EQ(Listing(), (std::vector<std::string>{"MEMORY.P31"})) << "incomplete output removed";
}

// Twelve levels of 60 letters give a path of more than 720 bytes below the scratch folder.
TEST_F(VelquorProgram, LongPathsAreHandled) {
    // Nested folders make a path far longer than 260 bytes but one the system opens.
    fs::path deep = folder.path();
    // Each level uses a different letter, 'a' to 'l', so the folder names are all distinct.
    for (int level = 0; level < 12; ++level) {
        deep /= std::string(60, static_cast<char>('a' + level));
    }
    fs::create_directories(deep);
    WriteFileBytes(deep / "GAME.P31", P31_IMAGE);
    // An absolute path with no working folder, so that the whole long path is what the program
    // opens.
    ProgramRun run = RunProgram(VELQUOR, {(deep / "GAME.P31").string()});
    EXPECT_EQ(run.standardOutput, V_CREATED);
    EXPECT_EQ(ReadFileBytes(deep / "GAME.D88").size(), 174768u);

    // A path longer than the system takes is refused without harm.
    std::string tooLong = folder.path().string() + "/" + std::string(5000, 'x') + ".P31";
    // The 5000-byte name is refused with the can't-open message and exit status 1, and nothing
    // else is printed.
    ExpectFailure(RunProgram(VELQUOR, {tooLong}), V_CANT_OPEN);
}

// What stood under the output's name before a run that fails.
const Bytes PREVIOUS_OUTPUT = SeededBytes(3000, 99);

// Three failure points are tested: a read error, a write stopped early (1000 bytes), and a write
// stopped late (150000 of 174768 bytes). Each time GAME.D88 must keep PREVIOUS_OUTPUT, and nothing
// else may appear.
TEST_F(VelquorProgram, FailuresLeaveThePreviousOutputAsItWas) {
    const struct {
        const char* name;
        // makeInput builds the input at the given path. The read-error case makes the input a link
        // to "/proc/self/mem" instead of a file.
        std::function<void(const fs::path&)> makeInput;
        // -1 means no limit; the read-error case needs none.
        long fileSizeLimit;
        const std::string& message;
    } cases[] = {
        {"read error", [](const fs::path& input) { fs::create_symlink("/proc/self/mem", input); }, -1, V_CANT_READ},
        {"write error at the first flush", [](const fs::path& input) { WriteFileBytes(input, P31_IMAGE); }, 1000,
         V_CANT_WRITE + "Mandrast: The disk is full.\n"},
        {"write error at the final flush", [](const fs::path& input) { WriteFileBytes(input, P31_IMAGE); }, 150000,
         V_CANT_WRITE + "Mandrast: The disk is full.\n"},
    };
    for (const auto& c : cases) {
        ScratchFolder caseFolder;
        WriteFileBytes(caseFolder / "GAME.D88", PREVIOUS_OUTPUT);
        c.makeInput(caseFolder / "GAME.P31");
        // The input is named relative to the case folder, which is the run's working folder.
        ProgramRun run = RunProgram(VELQUOR, {"GAME.P31"}, {caseFolder.path(), c.fileSizeLimit});
        EXPECT_EQ(run.exitStatus, 1) << c.name;
        // Standard output and standard error are joined, so the message must be the run's only
        // text, whichever stream carries it.
        EXPECT_EQ(run.standardOutput + run.standardError, c.message) << c.name;
        EXPECT_EQ(ReadFileBytes(caseFolder / "GAME.D88"), PREVIOUS_OUTPUT) << c.name;
        // Only the two names are left, so no temporary name survives any of the three failures.
        EXPECT_EQ(ListingOf(caseFolder.path()), (std::vector<std::string>{"GAME.D88", "GAME.P31"}))
            << c.name << ": no temporary file left";
    }
}

// For each of six signals the program is stopped while its image exists only as an unnamed file in
// its trash. The run must end by that very signal, print nothing, keep the old output, and leave
// nothing behind.
TEST_F(VelquorProgram, SignalMidRunLeavesNothingBehindAndEndsTheRun) {
    for (int sent : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1}) {
        ScratchFolder caseFolder;
        WriteFileBytes(caseFolder / "GAME.D88", PREVIOUS_OUTPUT);
        // A slow input: a FIFO that the test feeds by hand.
        ASSERT_EQ(mkfifo((caseFolder / "GAME.P31").c_str(), 0600), 0);
        // StartProgram returns without waiting. *started.capture is the path under which the run's
        // data folder, and so its Trash, lies.
        StartedProgram started = StartProgram(VELQUOR, {"GAME.P31"}, {caseFolder.path()});
        // Opening the write end pairs with the program's open for reading, so the feed starts once
        // both sides are open.
        int feed = open((caseFolder / "GAME.P31").c_str(), O_WRONLY);
        ASSERT_GE(feed, 0);
        ASSERT_EQ(write(feed, P31_IMAGE.data(), 4096), 4096);
        // The image is made unnamed in the run's trash, on the same disk.
        const fs::path trashFiles = *started.capture / "data" / "Trash" / "files";
        // The test polls up to 1000 times, 10 ms apart, for about ten seconds in all, until the
        // run holds an unnamed file in its trash.
        bool writing = false;
        for (int wait = 0; wait < 1000 && !writing; ++wait) {
            writing = fs::is_directory(trashFiles) && HoldsUnnamedFileIn(started.process, trashFiles);
            usleep(10000);
        }
        EXPECT_TRUE(writing) << "the run never began its output";
        kill(started.process, sent);
        int ending = 0;
        // FinishProgram waits for the process and stores in ending the signal that ended it.
        ProgramRun run = FinishProgram(started, &ending);
        // The write end stays open until the run has ended, so the program never sees the input
        // end early, and only the signal can stop it.
        close(feed);
        EXPECT_EQ(ending, sent) << "ended as the signal ends a process";
        EXPECT_EQ(run.standardOutput + run.standardError, "");
        EXPECT_EQ(ReadFileBytes(caseFolder / "GAME.D88"), PREVIOUS_OUTPUT);
        EXPECT_EQ(ListingOf(caseFolder.path()), (std::vector<std::string>{"GAME.D88", "GAME.P31"}));
        // The trash's files folder must be empty, so the unnamed image left no name there.
        EXPECT_EQ(ListingOf(trashFiles), (std::vector<std::string>{}));
    }
}

// A FIFO under the output's name has no reader. The run returns with the can't-create message
// instead of waiting, and the FIFO is left in place.
TEST_F(VelquorProgram, FifoOutputWithoutAReaderIsRefusedAtOnce) {
    WriteFileBytes(folder / "GAME.P31", P31_IMAGE);
    ASSERT_EQ(mkfifo((folder / "GAME.D88").c_str(), 0600), 0);
    ExpectFailure(Run({"GAME.P31"}), V_CANT_CREATE);
    EXPECT_TRUE(fs::is_fifo(folder / "GAME.D88"));
    EXPECT_EQ(Listing(), (std::vector<std::string>{"GAME.D88", "GAME.P31"}));
}

// A symbolic link as the output is followed. A failed run leaves the target as it was; a
// successful run rewrites the target, and the link keeps its text.
TEST_F(VelquorProgram, SymbolicLinkOutputReplacesItsTargetAndStaysALink) {
    WriteFileBytes(folder / "GAME.P31", P31_IMAGE);
    fs::create_directory(folder / "store");
    WriteFileBytes(folder / "store" / "TARGET.D88", PREVIOUS_OUTPUT);
    fs::create_symlink("store/TARGET.D88", folder / "GAME.D88");

    // The target's disk fills: the target is as it was.
    ExpectFailure(Run({"GAME.P31"}, 100000), V_CANT_WRITE + "Mandrast: The disk is full.\n");
    // The target keeps its old bytes, and store holds no leftover temporary file.
    EXPECT_EQ(ReadFileBytes(folder / "store" / "TARGET.D88"), PREVIOUS_OUTPUT);
    EXPECT_EQ(ListingOf(folder / "store"), (std::vector<std::string>{"TARGET.D88"}));

    EXPECT_EQ(Run({"GAME.P31"}).standardOutput, V_CREATED);
    // The link still reads "store/TARGET.D88", so the link was written through, not replaced by a
    // plain file.
    EXPECT_EQ(fs::read_symlink(folder / "GAME.D88"), "store/TARGET.D88");
    EXPECT_EQ(ReadFileBytes(folder / "store" / "TARGET.D88"), ExpectedSingleSidedD88(P31_IMAGE));
    EXPECT_EQ(ListingOf(folder / "store"), (std::vector<std::string>{"TARGET.D88"}));
    // The top folder gains no entry, because the new image went to the target in store.
    EXPECT_EQ(Listing(), (std::vector<std::string>{"GAME.D88", "GAME.P31", "store/"}));
}

// A file with other names is replaced like any other: its other names keep
// the old bytes, and the name the run replaced gets the new image.
TEST_F(VelquorProgram, OutputWithOtherHardLinksIsReplacedLikeAnyOther) {
    // GAME.D88 starts as a second name for OTHER.D88's file.
    WriteFileBytes(folder / "GAME.P31", P31_IMAGE);
    WriteFileBytes(folder / "OTHER.D88", PREVIOUS_OUTPUT);
    fs::create_hard_link(folder / "OTHER.D88", folder / "GAME.D88");
    EXPECT_EQ(Run({"GAME.P31"}).standardOutput, V_CREATED);
    // After the run the two names no longer refer to one file.
    EXPECT_FALSE(fs::equivalent(folder / "GAME.D88", folder / "OTHER.D88"));
    EXPECT_EQ(ReadFileBytes(folder / "GAME.D88"), ExpectedSingleSidedD88(P31_IMAGE));
    EXPECT_EQ(ReadFileBytes(folder / "OTHER.D88"), PREVIOUS_OUTPUT);
    EXPECT_EQ(Listing(), (std::vector<std::string>{"GAME.D88", "GAME.P31", "OTHER.D88"}));
}

// A new output's permissions come from the umask alone: with a umask of 022, 0666 & ~022 gives
// 0644. A replaced output keeps the bits it had, here 0640.
TEST_F(VelquorProgram, PermissionBitsOfAReplacedOutputAreKept) {
    WriteFileBytes(folder / "GAME.P31", P31_IMAGE);
    EXPECT_EQ(Run({"GAME.P31"}).exitStatus, 0);
    // umask can only be read by setting it, so it is set to 0 and then put straight back.
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(fs::status(folder / "GAME.D88").permissions(), static_cast<fs::perms>(0666 & ~mask))
        << "a new output gets what any new file gets";

    fs::permissions(folder / "GAME.D88", static_cast<fs::perms>(0640));
    EXPECT_EQ(Run({"GAME.P31"}).exitStatus, 0);
    EXPECT_EQ(fs::status(folder / "GAME.D88").permissions(), static_cast<fs::perms>(0640));
}

// What a user without root's rights meets: run as nobody, so that folder and
// file permissions hold.
TEST_F(VelquorProgram, PermissionsOfTheFolderAndTheOutput) {
    // Running the program as another user needs root, so the test is skipped otherwise.
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to run the program as another user";
    }
    // NOBODY is the user id passed as the third field of RunOptions, so the program runs as that
    // user.
    constexpr long NOBODY = 65534;
    // A copy of the program where nobody may run it, wherever the build is.
    ScratchFolder bin;
    fs::permissions(bin.path(), static_cast<fs::perms>(0755));
    fs::copy_file(VELQUOR, bin / "velquor");
    const std::string velquor = (bin / "velquor").string();
    // If even --version fails as that user, the environment cannot host the test, and it is
    // skipped.
    if (RunProgram(velquor, {"--version"}, {{}, -1, NOBODY}).exitStatus != 0) {
        GTEST_SKIP() << "nobody can't reach the temporary folder here";
    }
    // The folder stays owned by the test at 0755, so the other user may not create names in it.
    fs::permissions(folder.path(), static_cast<fs::perms>(0755));  // no new file for nobody
    WriteFileBytes(folder / "GAME.P31", P31_IMAGE);

    // The output itself may be written: it is written in place, once its
    // old bytes are in nobody's own trash.
    WriteFileBytes(folder / "GAME.D88", PREVIOUS_OUTPUT);
    // The other user owns the existing output and may write to it, though not to its folder.
    ASSERT_EQ(chown((folder / "GAME.D88").c_str(), NOBODY, NOBODY), 0);
    ScratchFolder data;
    // data, owned by the other user, becomes XDG_DATA_HOME, so the run's trash lies at
    // data/Trash/files.
    ASSERT_EQ(chown(data.path().c_str(), NOBODY, NOBODY), 0);
    struct stat before;
    ASSERT_EQ(stat((folder / "GAME.D88").c_str(), &before), 0);
    RunOptions asNobody{folder.path(), -1, NOBODY};
    asNobody.environment = {"XDG_DATA_HOME=" + data.path().string()};
    ProgramRun run = RunProgram(velquor, {"GAME.P31"}, asNobody);
    // The run succeeds: the old bytes go to the trash under the output's name, and the new image
    // is written into the same inode.
    EXPECT_EQ(OutcomeOf(run), V_CREATED);
    EXPECT_EQ(ReadFileBytes(data / "Trash" / "files" / "GAME.D88"), PREVIOUS_OUTPUT);
    EXPECT_EQ(ReadFileBytes(folder / "GAME.D88"), ExpectedSingleSidedD88(P31_IMAGE));
    struct stat after;
    ASSERT_EQ(stat((folder / "GAME.D88").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "written in place";

    // No output may be created there.
    fs::remove(folder / "GAME.D88");
    ExpectFailure(RunProgram(velquor, {"GAME.P31"}, {folder.path(), -1, NOBODY}),
                  V_CANT_CREATE + "Mandrast: The file or its folder is not yours to write, or is read-only.\n");

    // A read-only output in a folder that takes new files is left as it was.
    fs::permissions(folder.path(), static_cast<fs::perms>(0777));
    WriteFileBytes(folder / "GAME.D88", PREVIOUS_OUTPUT);
    fs::permissions(folder / "GAME.D88", static_cast<fs::perms>(0444));
    ExpectFailure(RunProgram(velquor, {"GAME.P31"}, {folder.path(), -1, NOBODY}),
                  V_CANT_CREATE + "Mandrast: The file or its folder is not yours to write, or is read-only.\n");
    EXPECT_EQ(ReadFileBytes(folder / "GAME.D88"), PREVIOUS_OUTPUT);
    EXPECT_EQ(Listing(), (std::vector<std::string>{"GAME.D88", "GAME.P31"}));
}

// The input name is a link to the output name. The run refuses before writing, so GAME.D88 keeps
// the P31 bytes written into it, and GAME.P31 stays a link.
TEST_F(VelquorProgram, InputThatIsALinkToTheOutputIsLeftAlone) {
    WriteFileBytes(folder / "GAME.D88", P31_IMAGE);
    fs::create_symlink("GAME.D88", folder / "GAME.P31");
    ExpectFailure(Run({"GAME.P31"}), V_CANT_CREATE + "Mandrast: That is the file being converted.\n");
    EXPECT_EQ(ReadFileBytes(folder / "GAME.D88"), P31_IMAGE);
    EXPECT_TRUE(fs::is_symlink(folder / "GAME.P31"));
}

// The test is skipped where there is no /dev/full, since the first redirection needs it.
TEST_F(VelquorProgram, UndeliveredMessageIsAFailure) {
    WriteFileBytes(folder / "GAME.P31", P31_IMAGE);
    if (!fs::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full here";
    }
    // The created message can't be written (a full or a closed standard
    // output): the image is there all the same, and is not taken for stdout.
    for (const char* redirection : {">/dev/full", ">&-"}) {
        // The previous round's output is removed, so each redirection's image is checked on its
        // own.
        fs::remove(folder / "GAME.D88");
        // The command goes through the shell, so that the redirection applies to the program's
        // standard output.
        std::string command = "cd '" + folder.path().string() + "' && '" + VELQUOR + "' GAME.P31 " + redirection;
        int status = std::system(command.c_str());
        // std::system returns a wait status: the run must end normally with exit status 1, because
        // the message was not delivered.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << redirection << ": " << status;
        // The image must still match, so none of the message ended up inside it.
        EXPECT_EQ(ReadFileBytes(folder / "GAME.D88"), ExpectedSingleSidedD88(P31_IMAGE)) << redirection;
    }
}

// ORVENEL is the second program; its tests reuse VelquorProgram's folder, ExpectFailure and
// Listing.
const std::string ORVENEL = ORVENEL_PROGRAM;

// This Run hides the base Run, so OrvenelProgram tests start ORVENEL with the same working folder
// and limit handling.
class OrvenelProgram : public VelquorProgram {
protected:
    ProgramRun Run(const std::vector<std::string>& arguments, long fileSizeLimit = -1) {
        return RunProgram(ORVENEL, arguments, {folder.path(), fileSizeLimit});
    }
};

// Three inputs share one folder. Each output keeps its stem and gets an upper-case ".P31", and
// holds RegularP31's image.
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

// Refusals of the second program: a name without an extension, a ".P31" input, files of 0 and 683
// bytes (shorter than the 688-byte header), a missing name, a folder as input, and a folder
// blocking the output.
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
    ExpectFailure(Run({"EMPTY.D88"}),
                  O_CANT_OPEN + "Orvenel: The D88 file is 0 bytes, shorter than its 688-byte header.\n");
    ExpectFailure(Run({"SHORT.D88"}),
                  O_CANT_OPEN + "Orvenel: The D88 file is 683 bytes, shorter than its 688-byte header.\n");
    ExpectFailure(Run({"MISSING.D88"}), O_CANT_OPEN + "Orvenel: There is no such file or folder.\n");
    ExpectFailure(Run({"FOLDER.D88"}), O_CANT_OPEN + "Orvenel: That is a folder, not a file.\n");
    ExpectFailure(Run({"BLOCKED.D88"}), O_CANT_CREATE + "Orvenel: That is a folder, not a file.\n");
    // The listing equals exactly what the test created, so no refusal wrote an output.
    EXPECT_EQ(Listing(), (std::vector<std::string>{"BLOCKED.D88", "BLOCKED.P31/", "EMPTY.D88", "FOLDER.D88/",
                                                   "GAME", "GAME.P31", "SHORT.D88"}));
    // With no argument the program does nothing and exits with 0, like the first program.
    ProgramRun run = Run({});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.standardOutput + run.standardError, "");
}

// A link from the output name to the input is refused, and the input keeps its bytes.
TEST_F(OrvenelProgram, OutputNameLeadingToTheInputLeavesTheInputAlone) {
    WriteFileBytes(folder / "GAME.D88", RegularImage().Image());
    fs::create_symlink("GAME.D88", folder / "GAME.P31");
    ExpectFailure(Run({"GAME.D88"}), O_CANT_CREATE + "Orvenel: That is the file being converted.\n");
    EXPECT_EQ(ReadFileBytes(folder / "GAME.D88"), RegularImage().Image());
}

TEST_F(OrvenelProgram, WriteFailureIsNoSuccess) {
    WriteFileBytes(folder / "GAME.D88", RegularImage().Image());
    // A 300000-byte limit stops the output's writes; afterwards only the input is left.
    ExpectFailure(Run({"GAME.D88"}, 300000), O_CANT_WRITE + "Orvenel: The disk is full.\n");
    EXPECT_EQ(Listing(), (std::vector<std::string>{"GAME.D88"}));
}

TEST_F(OrvenelProgram, WriteFailureLeavesThePreviousOutputAsItWas) {
    for (long limit : {1000L, 300000L, 600000L}) {
        ScratchFolder caseFolder;
        WriteFileBytes(caseFolder / "GAME.D88", RegularImage().Image());
        WriteFileBytes(caseFolder / "GAME.P31", PREVIOUS_OUTPUT);
        ProgramRun run = RunProgram(ORVENEL, {"GAME.D88"}, {caseFolder.path(), limit});
        EXPECT_EQ(run.exitStatus, 1) << limit;
        // The first two stop the conversion's own writes, the last the final one.
        EXPECT_EQ(run.standardError, O_CANT_WRITE + "Orvenel: The disk is full.\n") << limit;
        EXPECT_EQ(ReadFileBytes(caseFolder / "GAME.P31"), PREVIOUS_OUTPUT) << limit;
        EXPECT_EQ(ListingOf(caseFolder.path()), (std::vector<std::string>{"GAME.D88", "GAME.P31"})) << limit;
    }
}

// Only the header and one track are written. The track's offset, 2^31 + 4096 = 2147487744, lies
// past the range of a signed 32-bit number, and the file between is left as a hole.
TEST_F(OrvenelProgram, TrackBeyondTwoGibibytesIsConverted) {
    // A sparse file: the header, then one track stored at 2 GiB + 4 KiB.
    constexpr uint64_t FAR_OFFSET = (uint64_t{1} << 31) + 4096;
    D88Builder builder;
    // Track 0's offset in the header points at the far track.
    builder.SetOffset(0, static_cast<uint32_t>(FAR_OFFSET));
    D88Builder track;
    track.Track(0, RegularTrack(0));
    // A second builder makes track 0, and its bytes after the 688-byte header are what gets stored
    // far out.
    Bytes trackBytes(track.Image().begin() + 688, track.Image().end());
    int file = open((folder / "FAR.D88").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(file, 0);
    // pwrite puts the header at offset 0 and the track at FAR_OFFSET without writing anything
    // between them.
    ASSERT_EQ(pwrite(file, builder.Image().data(), 688, 0), 688);
    ASSERT_EQ(pwrite(file, trackBytes.data(), trackBytes.size(), static_cast<off_t>(FAR_OFFSET)),
              static_cast<ssize_t>(trackBytes.size()));
    close(file);

    ASSERT_EQ(Run({"FAR.D88"}).standardOutput, O_CREATED);
    P31Expectation expected;
    // Only track 0 is expected to carry data in the P31 output.
    expected.RegularTrack(0, 0);
    EXPECT_EQ(ReadFileBytes(folder / "FAR.P31"), expected.Image());
}

// P31 to D88 to P31 returns only what a D88 image carries, as EvenTrackDataOnly gives it.
TEST_F(OrvenelProgram, RoundTripThroughBothPrograms) {
    Bytes p31 = SeededBytes(655360, 21);
    WriteFileBytes(folder / "DISK.P31", p31);
    ASSERT_EQ(RunProgram(VELQUOR, {"DISK.P31"}, {folder.path()}).exitStatus, 0);
    fs::create_directory(folder / "back");
    // Moving the D88 into back/ puts the second output, which lands beside its input, in back/.
    // Otherwise it would replace the original DISK.P31.
    fs::rename(folder / "DISK.D88", folder / "back" / "DISK.D88");
    ASSERT_EQ(RunProgram(ORVENEL, {"back/DISK.D88"}, {folder.path()}).standardOutput, O_CREATED);

    EXPECT_EQ(ReadFileBytes(folder / "back" / "DISK.P31"), EvenTrackDataOnly(p31));
}

// What a command line refused for an option says, after its first line.
std::string UsageLine(const std::string& name, const std::string& extension) {
    // For example, UsageLine("velquor", ".P31") gives "Usage: velquor [-o DIR] [--info]
    // FILE.P31...   (velquor --help tells more)\n".
    return "Usage: " + name + " [-o DIR] [--info] FILE" + extension + "...   (" + name + " --help tells more)\n";
}

// Each command line in a folder of its own that holds A.P31, b.p31, NOTES.TXT,
// disks/c.p31 and the empty folder out/: what the run says, its status, and
// what stands in the folder and in out/ afterwards.
TEST(CommandLine, OptionsFilesAndWhatEachRunSays) {
    // refusedUsage is the line that follows every status-2 error message from velquor.
    const std::string refusedUsage = UsageLine("velquor", ".P31");
    const std::string reasonMissing = "Mandrast: There is no such file or folder.\n";
    // untouched is the folder as it is set up; bothBeside adds A.D88 and b.D88 beside their
    // inputs.
    const std::vector<std::string> untouched = {"A.P31", "NOTES.TXT", "b.p31", "disks/", "out/"};
    const std::vector<std::string> bothBeside = {"A.D88", "A.P31", "NOTES.TXT", "b.D88", "b.p31", "disks/", "out/"};
    // Each case gives the arguments, the exact texts of both streams, the exit status, and the
    // listings of the folder and of out/.
    const struct {
        std::vector<std::string> arguments;
        std::string standardOutput;
        std::string standardError;
        int status;
        std::vector<std::string> listing;  // of the folder, then of out/
        std::vector<std::string> inOut;
    } cases[] = {
        // One file: the lines of a drop, exactly.
        {{"A.P31"}, V_CREATED, "", 0, {"A.D88", "A.P31", "NOTES.TXT", "b.p31", "disks/", "out/"}, {}},
        {{"--", "A.P31"}, V_CREATED, "", 0, {"A.D88", "A.P31", "NOTES.TXT", "b.p31", "disks/", "out/"}, {}},
        // Several: each in turn, every line naming its file.
        {{"A.P31", "b.p31"}, "A.P31: " + V_CREATED + "b.p31: " + V_CREATED, "", 0, bothBeside, {}},
        {{"A.P31", "MISSING.P31", "b.p31"},
         "A.P31: " + V_CREATED + "b.p31: " + V_CREATED,
         "MISSING.P31: " + V_CANT_OPEN + "MISSING.P31: " + reasonMissing, 1, bothBeside, {}},
        {{"NOTES.TXT", "A.P31"}, "A.P31: " + V_CREATED, "NOTES.TXT: " + V_WRONG, 1,
         {"A.D88", "A.P31", "NOTES.TXT", "b.p31", "disks/", "out/"}, {}},
        // Options before and after the files; -- ends them.
        {{"-o", "out", "A.P31"}, V_CREATED, "", 0, untouched, {"A.D88"}},
        {{"A.P31", "b.p31", "--output-dir=out"}, "A.P31: " + V_CREATED + "b.p31: " + V_CREATED, "", 0, untouched,
         {"A.D88", "b.D88"}},
        {{"disks/c.p31", "--output-dir", "out/"}, V_CREATED, "", 0, untouched, {"c.D88"}},
        {{"A.P31", "--", "-o"}, "A.P31: " + V_CREATED, "-o: " + V_WRONG, 1,
         {"A.D88", "A.P31", "NOTES.TXT", "b.p31", "disks/", "out/"}, {}},
        {{"--", "--help"}, "", V_WRONG, 1, untouched, {}},
        // An output folder that is none: said once, nothing converted.
        {{"-o", "NOTES.TXT", "A.P31", "b.p31"}, "",
         V_CANT_CREATE + "Mandrast: That is a file, not a folder.\n", 1, untouched, {}},
        {{"-o", "nowhere", "A.P31"}, "", V_CANT_CREATE + reasonMissing, 1, untouched, {}},
        // Refused command lines: status 2, nothing done, wherever the option stands.
        {{"--bogus", "A.P31"}, "", "velquor: unknown option: --bogus\n" + refusedUsage, 2, untouched, {}},
        {{"A.P31", "b.p31", "-x"}, "", "velquor: unknown option: -x\n" + refusedUsage, 2, untouched, {}},
        {{"A.P31", "--help=all"}, "", "velquor: this option takes no value: --help=all\n" + refusedUsage, 2,
         untouched, {}},
        {{"A.P31", "-o"}, "", "velquor: this option needs a folder: -o\n" + refusedUsage, 2, untouched, {}},
        {{"-o", "out"}, "", "velquor: no file named\n" + refusedUsage, 2, untouched, {}},
        {{"--info"}, "", "velquor: no file named\n" + refusedUsage, 2, untouched, {}},
        // No file at all: nothing happens, as a double-click on a drop target.
        {{}, "", "", 0, untouched, {}},
        {{"--desktop"}, "", "", 0, untouched, {}},
        {{""}, "", "", 0, untouched, {}},
    };
    // shown renders the arguments in single quotes, so a failed expectation names its case.
    for (const auto& c : cases) {
        std::string shown;
        for (const std::string& argument : c.arguments) {
            shown += " '" + argument + "'";
        }
        // Each case builds the same set of files in a new folder, so no case's outputs reach
        // another.
        ScratchFolder folder;
        WriteFileBytes(folder / "A.P31", P31_IMAGE);
        WriteFileBytes(folder / "b.p31", P31_IMAGE);
        WriteFileBytes(folder / "NOTES.TXT", SeededBytes(10, 3));
        fs::create_directory(folder / "disks");
        WriteFileBytes(folder / "disks" / "c.p31", P31_IMAGE);
        fs::create_directory(folder / "out");
        ProgramRun run = RunProgram(VELQUOR, c.arguments, {folder.path()});
        EXPECT_EQ(run.standardOutput, c.standardOutput) << shown;
        EXPECT_EQ(run.standardError, c.standardError) << shown;
        EXPECT_EQ(run.exitStatus, c.status) << shown;
        EXPECT_EQ(ListingOf(folder.path()), c.listing) << shown;
        EXPECT_EQ(ListingOf(folder / "out"), c.inOut) << shown;
        // disks/ must still hold only c.p31; even with -o, nothing is written beside that input.
        EXPECT_EQ(ListingOf(folder / "disks"), std::vector<std::string>{"c.p31"}) << shown;
        // Outputs in out/ must match the expected image and be 0600, unlike outputs beside their
        // input, which get the umask's bits.
        for (const std::string& image : c.inOut) {
            EXPECT_EQ(ReadFileBytes(folder / "out" / image), ExpectedSingleSidedD88(P31_IMAGE)) << shown;
            // Away from its input's folder, an image is the user's alone.
            EXPECT_EQ(fs::status(folder / "out" / image).permissions(), fs::perms::owner_read | fs::perms::owner_write)
                << shown;
        }
    }
}

// A D88 file of two disks, written into the output folder: both images go
// there, the second under its numbered name.
TEST(CommandLine, EveryImageOfADiskSetGoesIntoTheOutputFolder) {
    // SET.d88 holds two disks. With --output-dir, both outputs go into out/, and the second gets
    // "[2]" before its extension.
    ScratchFolder folder;
    fs::create_directory(folder / "out");
    WriteFileBytes(folder / "SET.d88", D88Set({RegularDisk(1).Image(), RegularDisk(2).Image()}));
    ProgramRun run = RunProgram(ORVENEL, {"--output-dir", "out", "SET.d88"}, {folder.path()});
    // The note about disk 2 goes to standard error, yet the run still exits with 0.
    EXPECT_EQ(run.exitStatus, 0) << run.standardError;
    EXPECT_EQ(run.standardOutput, O_CREATED);
    EXPECT_EQ(run.standardError, "Orvenel: Disk 2 (no name): written to out/SET[2].P31.\n");
    EXPECT_EQ(ListingOf(folder / "out"), (std::vector<std::string>{"SET.P31", "SET[2].P31"}));
    // Nothing is written beside SET.d88.
    EXPECT_EQ(ListingOf(folder.path()), (std::vector<std::string>{"SET.d88", "out/"}));
}

// Several files given to --info: each description line names its file too.
TEST(CommandLine, SeveralDescriptionsNameTheirFileOnEveryLine) {
    // One run gives the description lines of a file alone. A second run with several files must
    // give the same lines for each, prefixed with the file's name.
    ScratchFolder folder;
    WriteFileBytes(folder / "x.d88", RegularImage().Image());
    WriteFileBytes(folder / "y.D88", RegularImage().Image());
    ProgramRun alone = RunProgram(ORVENEL, {"--info", "x.d88"}, {folder.path()});
    ASSERT_EQ(alone.exitStatus, 0);
    // --info stands between the files, yet x.d88, named before it, is described too; gone.d88 is
    // missing.
    ProgramRun both = RunProgram(ORVENEL, {"x.d88", "--info", "y.D88", "gone.d88"}, {folder.path()});
    std::string expected;
    for (const char* name : {"x.d88", "y.D88"}) {
        // LinesOf splits the single-file description into lines, and each line gets "name: " in
        // front.
        for (const std::string& line : LinesOf(alone.standardOutput)) {
            expected += std::string(name) + ": " + line + "\n";
        }
    }
    EXPECT_EQ(both.standardOutput, expected);
    // Both lines about the missing file carry its name, and one failure makes the exit status 1.
    EXPECT_EQ(both.standardError,
              "gone.d88: " + O_CANT_OPEN + "gone.d88: Orvenel: There is no such file or folder.\n");
    EXPECT_EQ(both.exitStatus, 1);
    // --info writes no files.
    EXPECT_EQ(ListingOf(folder.path()), (std::vector<std::string>{"x.d88", "y.D88"})) << "nothing written";
}

// Both programs are checked for --help (exit 0, usage first, options listed), --version (name and
// version alone on the first line) and "-h" (an unknown option, exit 2).
TEST(CommandLine, HelpAndVersion) {
    const std::string version = PROGRAM_VERSION;
    for (const auto& [program, name, extension] : {std::tuple{VELQUOR, "velquor", ".P31"},
                                                   std::tuple{ORVENEL, "orvenel", ".D88"}}) {
        // Wherever it stands, --help wins over the files: nothing is converted.
        ScratchFolder folder;
        // The content does not matter, because --help stops the run before any conversion.
        WriteFileBytes(folder / (std::string("GAME") + extension), P31_IMAGE);
        ProgramRun help = RunProgram(program, {std::string("GAME") + extension, "--help"}, {folder.path()});
        EXPECT_EQ(help.exitStatus, 0) << name;
        // rfind with position 0 tests whether the output starts with the usage line.
        EXPECT_EQ(help.standardOutput.rfind(std::string("Usage: ") + name + " [OPTION]... FILE" + extension + "...\n", 0),
                  0u)
            << help.standardOutput;
        for (const char* option : {"-o, --output-dir=DIR", "--info", "--desktop", "--version", "--help"}) {
            EXPECT_NE(help.standardOutput.find(option), std::string::npos) << name << " " << option;
        }
        EXPECT_NE(help.standardOutput.find(std::string("See man ") + name + "."), std::string::npos) << name;
        EXPECT_EQ(help.standardError, "") << name;
        // The folder still holds only the input, so --help converted nothing.
        EXPECT_EQ(ListingOf(folder.path()).size(), 1u) << name;

        // The name and version alone on the first line, as tools that read
        // versions expect; then the copyright and the licence.
        ProgramRun shown = RunProgram(program, {"--version"});
        EXPECT_EQ(shown.exitStatus, 0) << name;
        const std::string versionStart =
            std::string(name) + " " + version + "\n" + PROGRAM_COPYRIGHT + "\nLicense MIT: ";
        EXPECT_EQ(shown.standardOutput.rfind(versionStart, 0), 0u) << shown.standardOutput;
        EXPECT_EQ(shown.standardError, "") << name;

        // "-h" is not a short form of --help: it is refused as an unknown option with exit status
        // 2 and the usage line.
        ProgramRun refused = RunProgram(program, {"-h"});
        EXPECT_EQ(refused.exitStatus, 2) << name;
        EXPECT_EQ(refused.standardError, std::string(name) + ": unknown option: -h\n" + UsageLine(name, extension));
    }
}

// Why a conversion failed, from what the system answered: the line after the
// message, for each error number the programs tell apart. The call recorder
// makes the open of the input, or the sync of the new image, fail so.
TEST(FailureReasons, OneLineForEachErrorTheSystemGives) {
    // Each case names the call to fail, the errno to give, the message's first line, and the
    // reason line it must map to. Errors without a line of their own are reported by number, as
    // EMFILE's case shows.
    const struct {
        const char* call;
        int number;
        const std::string& message;
        const char* reason;
    } cases[] = {
        // The input's open, for reading.
        {"openat", ENOENT, V_CANT_OPEN, "There is no such file or folder."},
        {"openat", ENOTDIR, V_CANT_OPEN, "There is no such file or folder."},
        {"openat", EISDIR, V_CANT_OPEN, "That is a folder, not a file."},
        {"openat", EACCES, V_CANT_OPEN, "The file or a folder on its way is not yours to read."},
        {"openat", EPERM, V_CANT_OPEN, "The file or a folder on its way is not yours to read."},
        {"openat", EIO, V_CANT_OPEN, "The disk reported an error."},
        {"openat", ENAMETOOLONG, V_CANT_OPEN, "The name is too long."},
        {"openat", EWOULDBLOCK, V_CANT_OPEN, "Another program is using the file."},
        {"openat", ENXIO, V_CANT_OPEN, "That is not a regular file."},
        {"openat", ENODEV, V_CANT_OPEN, "That is not a regular file."},
        {"openat", EMFILE, V_CANT_OPEN, "The system reported error 24."},
        // The new image's sync, through the mapping every step of the output shares.
        {"fsync", ENOSPC, V_CANT_WRITE, "The disk is full."},
        {"fsync", EFBIG, V_CANT_WRITE, "The disk is full."},
        {"fsync", EDQUOT, V_CANT_WRITE, "Your disk quota is used up."},
        {"fsync", EIO, V_CANT_WRITE, "The disk reported an error."},
        {"fsync", EACCES, V_CANT_WRITE, "The file or its folder is not yours to write, or is read-only."},
        {"fsync", EPERM, V_CANT_WRITE, "The file or its folder is not yours to write, or is read-only."},
        {"fsync", EROFS, V_CANT_WRITE, "The disk is read-only."},
        {"fsync", ENAMETOOLONG, V_CANT_WRITE, "The name is too long."},
        {"fsync", ENOENT, V_CANT_WRITE, "There is no such file or folder."},
        {"fsync", ENOTDIR, V_CANT_WRITE, "There is no such file or folder."},
        {"fsync", EISDIR, V_CANT_WRITE, "That is a folder, not a file."},
        // EINVAL and EOPNOTSUPP from a sync mean a file system without one.
        {"fsync", ENOSYS, V_CANT_WRITE, "The file system refused an operation: fsync."},
        {"fsync", EXDEV, V_CANT_WRITE, "The file system refused an operation: fsync."},
        {"fsync", EMFILE, V_CANT_WRITE, "The system reported error 24."},
    };
    // Each case runs in a new folder with a fresh input.
    for (const auto& c : cases) {
        ScratchFolder folder;
        WriteFileBytes(folder / "GAME.P31", P31_IMAGE);
        RunOptions options{folder.path()};
        // A sanitized program accepts a library loaded before its runtime.
        options.environment = {std::string("LD_PRELOAD=") + CALL_RECORDER_LIBRARY, std::string("FAIL_CALL=") + c.call,
                               "FAIL_ERRNO=" + std::to_string(c.number), "ASAN_OPTIONS=verify_asan_link_order=0"};
        // Every open of the input by its name; the first sync, the new image's.
        options.environment.push_back(std::string(c.call) == "openat" ? "FAIL_MATCHING=GAME.P31" : "FAIL_TIMES=1");
        // The preloaded library fails the named call with the given errno, for every open of
        // GAME.P31 or for the first fsync only.
        ProgramRun run = RunProgram(VELQUOR, {"GAME.P31"}, options);
        EXPECT_EQ(run.exitStatus, 1) << c.call << " " << c.number;
        EXPECT_EQ(run.standardOutput, "") << c.call << " " << c.number;
        EXPECT_EQ(run.standardError, c.message + "Mandrast: " + c.reason + "\n") << c.call << " " << c.number;
        // Only the input is left, so neither an open failure nor a sync failure left an output.
        EXPECT_EQ(ListingOf(folder.path()), (std::vector<std::string>{"GAME.P31"})) << c.call << " " << c.number;
    }
}

// Runs at the same time never mix their images: every output is one whole
// image that one of the runs could have made from one whole input.
TEST(ConcurrentRuns, TwoRunsWritingOneOutputLeaveOneWholeImage) {
    // "a.P31" and "a.p31" are two files that both convert to a.D88. Over 50 pairs of runs started
    // together, both must report success, and a.D88 must be one whole image from one of the
    // inputs.
    ScratchFolder folder;
    const Bytes upper = SeededBytes(655360, 11);
    const Bytes lower = SeededBytes(655360, 12);
    WriteFileBytes(folder / "a.P31", upper);
    WriteFileBytes(folder / "a.p31", lower);
    const Bytes fromUpper = ExpectedSingleSidedD88(upper);
    const Bytes fromLower = ExpectedSingleSidedD88(lower);
    for (int pair = 0; pair < 50; ++pair) {
        StartedProgram first = StartProgram(VELQUOR, {"a.P31"}, {folder.path()});
        StartedProgram second = StartProgram(VELQUOR, {"a.p31"}, {folder.path()});
        ProgramRun firstRun = FinishProgram(first);
        ProgramRun secondRun = FinishProgram(second);
        ASSERT_EQ(firstRun.standardOutput + secondRun.standardOutput, V_CREATED + V_CREATED) << "pair " << pair;
        Bytes output = ReadFileBytes(folder / "a.D88");
        // Any mix of the two images equals neither expected image, and fails here.
        ASSERT_TRUE(output == fromUpper || output == fromLower) << "pair " << pair << ": a mixed image";
    }
    // After all 100 runs only the three names remain, so no temporary name is left.
    EXPECT_EQ(ListingOf(folder.path()), (std::vector<std::string>{"a.D88", "a.P31", "a.p31"}));
}

TEST(ConcurrentRuns, ARunReadsOneWholeVersionOfAFileBeingReplaced) {
    ScratchFolder folder;
    for (uint32_t pair = 0; pair < 50; ++pair) {
        // velquor reads x.P31, which orvenel replaces, and replaces x.D88,
        // which orvenel reads.
        const Bytes p31Before = SeededBytes(655360, 2 * pair + 100);
        // Seeds 2*pair + 100 and 2*pair + 101 differ within a round and from every other round;
        // round 0 uses 100 and 101.
        const Bytes d88Source = SeededBytes(655360, 2 * pair + 101);
        const Bytes d88Before = ExpectedSingleSidedD88(d88Source);
        WriteFileBytes(folder / "x.P31", p31Before);
        WriteFileBytes(folder / "x.D88", d88Before);
        StartedProgram velquor = StartProgram(VELQUOR, {"x.P31"}, {folder.path()});
        StartedProgram orvenel = StartProgram(ORVENEL, {"x.D88"}, {folder.path()});
        ProgramRun velquorRun = FinishProgram(velquor);
        ProgramRun orvenelRun = FinishProgram(orvenel);
        ASSERT_EQ(velquorRun.standardOutput, V_CREATED) << "pair " << pair;
        ASSERT_EQ(orvenelRun.standardOutput, O_CREATED) << "pair " << pair;

        // Taking a P31 image to D88 keeps only what D88 to P31 gives back,
        // so velquor's output is made from p31Before or gives d88Before again.
        Bytes d88After = ReadFileBytes(folder / "x.D88");
        ASSERT_TRUE(d88After == ExpectedSingleSidedD88(p31Before) || d88After == d88Before) << "pair " << pair;
        // Only orvenel writes x.P31. It read either d88Before, giving
        // EvenTrackDataOnly(d88Source), or velquor's new output made from p31Before, giving
        // EvenTrackDataOnly(p31Before).
        Bytes p31After = ReadFileBytes(folder / "x.P31");
        ASSERT_TRUE(p31After == EvenTrackDataOnly(d88Source) || p31After == EvenTrackDataOnly(p31Before))
            << "pair " << pair;
    }
    // After all rounds only the two names remain.
    EXPECT_EQ(ListingOf(folder.path()), (std::vector<std::string>{"x.D88", "x.P31"}));
}

}  // namespace

