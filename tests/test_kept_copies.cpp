// What is kept of an output written in place (a copy of its old bytes in the
// trash, before the first byte is written), what a failure midway reports,
// and which signals a run cleans up after and holds.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "program_runner.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

const std::string VELQUOR = VELQUOR_PROGRAM;
const std::string CALL_RECORDER = CALL_RECORDER_LIBRARY;

const Bytes P31_IMAGE = EvenTrackDataOnly(SeededBytes(655360, 17));
const Bytes D88_IMAGE = ExpectedSingleSidedD88(P31_IMAGE);
const Bytes SHORTER = SeededBytes(3000, 41);      // the image lengthens it
const Bytes LONGER = SeededBytes(1 << 20, 42);    // the image is cut to its length

struct stat StatusOf(const fs::path& path) {
    struct stat status = {};
    lstat(path.c_str(), &status);
    return status;
}

const std::string KEPT = "Mandrast: The old file went to the trash: ";
const std::string NOT_TRASHED = "Mandrast: The old file can't be put in the trash: ";

// A user's own output in a folder of root's, which takes no new file from
// the user: it is written in place, once its old bytes are in the user's
// trash. All on a file system the test mounts, so that no trash a run
// reaches is the machine's.
constexpr uid_t USER = 65533;

class InPlaceCopy : public ::testing::Test {
protected:
    ScratchFolder disk;
    ScratchFolder logFolder;
    fs::path folder;
    fs::path data;  // the XDG data folder: its Trash is the user's
    std::string velquor;
    std::string recorder;
    bool mounted = false;

    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root, to run the program as a user in a folder of root's";
        }
        mounted = mount("none", disk.path().c_str(), "tmpfs", 0, "size=32m") == 0;
        chmod(disk.path().c_str(), 0755);
        folder = disk / "disks";
        data = disk / "data";
        fs::create_directory(folder);
        fs::create_directory(data);
        chmod(folder.c_str(), 0755);
        ASSERT_EQ(chown(data.c_str(), USER, USER), 0);
        ASSERT_EQ(chown(logFolder.path().c_str(), USER, USER), 0);
        // A run as another user takes copies of these that it can reach.
        velquor = VELQUOR;
        recorder = CALL_RECORDER;
        if (RunProgram(velquor, {"--version"}, {{}, -1, static_cast<long>(USER)}).exitStatus != 0) {
            GTEST_SKIP() << "other users can't reach the temporary folder here";
        }
    }
    void TearDown() override {
        if (mounted) {
            umount2(disk.path().c_str(), MNT_DETACH);
        }
    }

    fs::path Files() { return data / "Trash" / "files"; }
    fs::path Output() { return fs::canonical(folder) / "GAME.D88"; }

    void Prepare(const Bytes& old) {
        WriteFileBytes(folder / "GAME.P31", P31_IMAGE);
        WriteFileBytes(folder / "GAME.D88", old);
        for (const char* name : {"GAME.P31", "GAME.D88"}) {
            ASSERT_EQ(chown((folder / name).c_str(), USER, USER), 0);
            chmod((folder / name).c_str(), 0644);
        }
        fs::remove(logFolder / "calls");
    }

    ProgramRun Run(std::vector<std::string> settings = {}, long fileSizeLimit = -1) {
        settings.insert(settings.begin(), "XDG_DATA_HOME=" + data.string());
        settings.push_back("LD_PRELOAD=" + recorder);
        settings.push_back("CALL_LOG=" + (logFolder / "calls").string());
        settings.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
        RunOptions options{folder, fileSizeLimit, static_cast<long>(USER)};
        options.environment = settings;
        return RunProgram(velquor, {"GAME.P31"}, options);
    }

    std::vector<std::string> Calls() { return LinesOf(ReadText(logFolder / "calls")); }
    size_t CallsOn(const std::string& call) {
        std::vector<std::string> calls = Calls();
        return static_cast<size_t>(std::count(calls.begin(), calls.end(), call));
    }
    std::string KeptLine() { return KEPT + (fs::canonical(Files()) / "GAME.D88").string() + "\n"; }
};

TEST_F(InPlaceCopy, TheOldBytesAreCopiedToTheTrashFirst) {
    Prepare(SHORTER);
    struct stat before = StatusOf(folder / "GAME.D88");
    ProgramRun run = Run();
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.standardOutput, V_CREATED);
    EXPECT_EQ(run.standardError, KeptLine());
    EXPECT_EQ(ReadFileBytes(folder / "GAME.D88"), D88_IMAGE);
    EXPECT_EQ(StatusOf(folder / "GAME.D88").st_ino, before.st_ino) << "written in place";
    EXPECT_EQ(ReadFileBytes(Files() / "GAME.D88"), SHORTER);
    EXPECT_EQ(ListingOf(data / "Trash" / "info"), std::vector<std::string>{"GAME.D88.trashinfo"});
    EXPECT_EQ(ListingOf(folder), (std::vector<std::string>{"GAME.D88", "GAME.P31"}));
    // The copy and its record reached the disk before the first write.
    std::vector<std::string> calls = Calls();
    auto firstWrite = std::find(calls.begin(), calls.end(), "pwrite " + Output().string());
    ASSERT_NE(firstWrite, calls.end()) << testing::PrintToString(calls);
    EXPECT_NE(std::find(calls.begin(), firstWrite, "fsync " + fs::canonical(Files()).string()), firstWrite)
        << "the trash's folder synced before the first write";
}

// A longer file ends with the image: it is cut to the image's length.
TEST_F(InPlaceCopy, ALongerFileEndsWithTheImage) {
    Prepare(LONGER);
    EXPECT_EQ(Run().standardOutput, V_CREATED);
    EXPECT_EQ(ReadFileBytes(folder / "GAME.D88"), D88_IMAGE);
    EXPECT_EQ(ReadFileBytes(Files() / "GAME.D88"), LONGER);
}

// A call that fails once the copy is in the trash: the run fails and says
// where the old bytes are. A cut that isn't needed is not made.
TEST_F(InPlaceCopy, AFailureMidwayIsToldTruthfully) {
    const struct {
        const char* name;
        const Bytes& old;
        const char* call;
        const char* nth;
        bool created;
    } cases[] = {
        {"the first write over the start fails", LONGER, "pwrite", "1", false},
        {"the second write over the start fails", LONGER, "pwrite", "2", false},
        {"the cut to the image's length fails", LONGER, "ftruncate", "1", false},
        {"a cut that isn't needed would fail", SHORTER, "ftruncate", "1", true},
        {"the final sync fails", SHORTER, "fsync", "1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data / "Trash");
        Prepare(c.old);
        ProgramRun run = Run({std::string("FAIL_CALL=") + c.call, std::string("FAIL_NTH=") + c.nth,
                              "FAIL_MATCHING=" + Output().string()});
        EXPECT_EQ(run.exitStatus, c.created ? 0 : 1);
        EXPECT_EQ(run.standardOutput, c.created ? V_CREATED : "");
        EXPECT_EQ(run.standardError,
                  c.created ? KeptLine() : V_CANT_WRITE + "Mandrast: The disk reported an error.\n" + KeptLine());
        EXPECT_EQ(ReadFileBytes(Files() / "GAME.D88"), c.old);
        if (c.created) {
            EXPECT_EQ(ReadFileBytes(folder / "GAME.D88"), D88_IMAGE);
        }
    }
}

// Any copy that can't be made whole (a file-size limit, a trash that can't
// be written, no trash at all) refuses the write: the file is left whole,
// nothing is left in the trash, and the run says why.
TEST_F(InPlaceCopy, ACopyThatFailsLeavesTheFileWhole) {
    const Bytes large = SeededBytes(700000, 43);
    const struct {
        const char* name;
        long fileSizeLimit;
        bool noTrash;
    } cases[] = {
        {"a file-size limit below the old file's length", 409600, false},
        {"no trash folder of the user's own", -1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data / "Trash");
        Prepare(large);
        std::vector<std::string> settings;
        if (c.noTrash) {
            WriteFileBytes(data / "not-a-folder", {});
            settings.push_back("XDG_DATA_HOME=" + (data / "not-a-folder").string());
        }
        ProgramRun run = Run(settings, c.fileSizeLimit);
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(run.standardOutput, "");
        EXPECT_EQ(run.standardError.rfind(V_CANT_WRITE + NOT_TRASHED, 0), 0u) << run.standardError;
        EXPECT_EQ(ReadFileBytes(folder / "GAME.D88"), large);
        EXPECT_EQ(CallsOn("pwrite " + Output().string()), 0u) << "the file was never written";
        EXPECT_TRUE(ListingOf(Files()).empty());
        EXPECT_TRUE(ListingOf(data / "Trash" / "info").empty());
    }
}

// A disk that can't give the file room for the image (fallocate refused, as
// on a full disk): the file is not written, nothing goes to the trash, and
// the run says why.
TEST_F(InPlaceCopy, NoRoomForTheImageLeavesTheFileWhole) {
    const Bytes small = SeededBytes(1000, 44);
    Prepare(small);
    ProgramRun run = Run({"FAIL_CALL=fallocate", "FAIL_ERRNO=" + std::to_string(ENOSPC)});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.standardOutput + run.standardError, V_CANT_WRITE + "Mandrast: The disk is full.\n");
    EXPECT_EQ(ReadFileBytes(folder / "GAME.D88"), small);
    EXPECT_EQ(CallsOn("pwrite " + Output().string()), 0u) << "the file was never written";
    EXPECT_TRUE(ListingOf(Files()).empty());
}

// A file-size limit of exactly the image's length lets the image be written
// in place; one byte less and the file is not written at all, even on a disk
// that can't reserve room: its old bytes stay, and nothing goes to the trash.
TEST_F(InPlaceCopy, AFileSizeLimitOfTheImagesLengthIsEnough) {
    const long length = static_cast<long>(D88_IMAGE.size());
    const struct {
        long limit;
        std::vector<std::string> settings;
    } cases[] = {{length, {}}, {length - 1, {}}, {length - 1, {"NO_FALLOCATE=1"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        SCOPED_TRACE(testing::PrintToString(c.settings));
        fs::remove_all(data / "Trash");
        Prepare(SHORTER);
        ProgramRun run = Run(c.settings, c.limit);
        bool fits = c.limit == length;
        EXPECT_EQ(run.exitStatus, fits ? 0 : 1);
        EXPECT_EQ(run.standardOutput + run.standardError,
                  fits ? V_CREATED + KeptLine() : V_CANT_WRITE + "Mandrast: The disk is full.\n");
        EXPECT_EQ(ReadFileBytes(folder / "GAME.D88"), fits ? D88_IMAGE : SHORTER);
        EXPECT_EQ(CallsOn("pwrite " + Output().string()) > 0, fits);
        EXPECT_EQ(ListingOf(Files()).size(), fits ? 1u : 0u);
    }
}

// A home trash on a disk that is full: not even the record of where the file
// stood fits. The file is left whole.
TEST_F(InPlaceCopy, ATrashOnAFullDiskLeavesTheFileWhole) {
    fs::path full = data / "full";
    fs::create_directory(full);
    if (mount("none", full.c_str(), "tmpfs", 0, "size=64k") != 0) {
        GTEST_SKIP() << "file systems can't be mounted here";
    }
    fs::create_directories(full / "Trash" / "files");
    fs::create_directories(full / "Trash" / "info");
    for (const fs::path& made : {full, full / "Trash", full / "Trash" / "files", full / "Trash" / "info"}) {
        ASSERT_EQ(chown(made.c_str(), USER, USER), 0);
        chmod(made.c_str(), 0700);
    }
    std::ofstream filler(full / "filler", std::ios::binary);
    const std::vector<char> block(4096, 1);
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
    }
    filler.close();
    Prepare(SHORTER);
    ProgramRun run = Run({"XDG_DATA_HOME=" + full.string()});
    std::vector<std::string> info = ListingOf(full / "Trash" / "info");
    std::vector<std::string> files = ListingOf(full / "Trash" / "files");
    umount(full.c_str());
    EXPECT_EQ(OutcomeOf(run), V_CANT_WRITE + NOT_TRASHED + "the trash has no room for a copy.\n");
    EXPECT_EQ(ReadFileBytes(folder / "GAME.D88"), SHORTER);
    EXPECT_TRUE(info.empty());
    EXPECT_TRUE(files.empty());
}

// An output written in place that holds the image already is kept as it is:
// no copy, no write. One that only begins with the image is not the image.
TEST_F(InPlaceCopy, AFileThatHoldsTheImageIsKeptAsItIs) {
    Prepare(D88_IMAGE);
    ProgramRun run = Run();
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.standardOutput + run.standardError, V_CREATED);
    EXPECT_EQ(ReadFileBytes(folder / "GAME.D88"), D88_IMAGE);
    EXPECT_EQ(CallsOn("pwrite " + Output().string()), 0u);
    EXPECT_EQ(CallsOn("ftruncate " + Output().string()), 0u);
    EXPECT_GE(CallsOn("fsync " + Output().string()), 1u) << "the kept file stands for the image: it is synced";
    EXPECT_FALSE(fs::exists(data / "Trash"));

    Bytes longer = D88_IMAGE;
    longer.push_back(0);
    Prepare(longer);
    EXPECT_EQ(Run().standardOutput, V_CREATED);
    EXPECT_EQ(ReadFileBytes(folder / "GAME.D88"), D88_IMAGE);
    EXPECT_EQ(ReadFileBytes(Files() / "GAME.D88"), longer);
}

// Killed while the image is written over the start: the file is neither
// version, but the old one is whole in the trash.
TEST_F(InPlaceCopy, AKillMidwayLeavesTheOldBytesInTheTrash) {
    Prepare(LONGER);
    ProgramRun run = Run({"FAIL_CALL=pwrite", "FAIL_NTH=2", "FAIL_BY_SIGNAL=9", "FAIL_MATCHING=" + Output().string()});
    EXPECT_EQ(run.exitStatus, -1);
    EXPECT_EQ(CallsOn("pwrite " + Output().string()), 2u) << "killed at the second write";
    EXPECT_EQ(ReadFileBytes(Files() / "GAME.D88"), LONGER);
    EXPECT_EQ(ListingOf(data / "Trash" / "info"), std::vector<std::string>{"GAME.D88.trashinfo"});
}

// A folder that would take a new file but can't make one now (a file system
// out of inodes): the output is refused, not written in place. Beside its
// input, where writing in place would give no one a new reader, as well as
// through a link from elsewhere.
TEST(NoTemporaryFile, ForAnyOtherReasonTheOutputIsRefused) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to mount a small file system";
    }
    for (bool besideInput : {false, true}) {
        SCOPED_TRACE(besideInput ? "beside its input" : "through a link from elsewhere");
        ScratchFolder folder;
        fs::path small = folder / "small";
        fs::create_directory(small);
        if (mount("none", small.c_str(), "tmpfs", 0, "size=4m,nr_inodes=5") != 0) {
            GTEST_SKIP() << "file systems can't be mounted here";
        }
        fs::create_directory(small / "disks");
        WriteFileBytes(small / "disks" / "GAME.D88", SHORTER);
        ScratchFolder elsewhere;
        fs::path work = besideInput ? small / "disks" : elsewhere.path();
        WriteFileBytes(work / "GAME.P31", P31_IMAGE);
        if (!besideInput) {
            fs::create_symlink(small / "disks" / "GAME.D88", elsewhere / "GAME.D88");
        }
        bool full = false;  // no new file can be made
        for (int count = 0; count < 16 && !full; ++count) {
            fs::path filler = small / ("filler" + std::to_string(count));
            std::ofstream{filler};
            full = !fs::exists(filler);
        }
        ProgramRun run = RunProgram(VELQUOR, {"GAME.P31"}, {work});
        Bytes after = ReadFileBytes(small / "disks" / "GAME.D88");
        umount(small.c_str());
        ASSERT_TRUE(full) << "the file system still takes files";
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(run.standardOutput + run.standardError, V_CANT_CREATE + "Mandrast: The disk is full.\n");
        EXPECT_EQ(after, SHORTER);
    }
}

// Starts a run on a FIFO input (with the settings), feeds it 32 KiB, waits
// until writing(folder, process) sees its new file, then sends the signal:
// the run must end by it and leave nothing but its input.
void EndWhileWriting(int signalNumber, const std::vector<std::string>& settings,
                     const std::function<bool(const fs::path&, pid_t)>& writing) {
    ScratchFolder folder;
    ASSERT_EQ(mkfifo((folder / "GAME.P31").c_str(), 0600), 0);
    RunOptions options{folder.path()};
    options.environment = settings;
    StartedProgram started = StartProgram(VELQUOR, {"GAME.P31"}, options);
    int feed = open((folder / "GAME.P31").c_str(), O_WRONLY);
    ASSERT_GE(feed, 0);
    ASSERT_EQ(write(feed, P31_IMAGE.data(), 32768), 32768);
    bool seen = false;
    for (int tries = 0; tries < 200 && !seen; ++tries) {
        seen = writing(folder.path(), started.process);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(seen);
    kill(started.process, signalNumber);
    int ending = 0;
    FinishProgram(started, &ending);
    close(feed);
    EXPECT_EQ(ending, signalNumber);
    EXPECT_EQ(ListingOf(folder.path()), std::vector<std::string>{"GAME.P31"});
}

// The signals that end a process unless handled: each one, arriving while the
// new file is being written, ends the run and leaves nothing behind.
TEST(EverySignal, ThatEndsARunLeavesNoTemporaryFile) {
    std::vector<int> signals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, SIGPROF, SIGVTALRM,
                                SIGXCPU, SIGIO, SIGRTMIN, SIGRTMIN + 5, SIGRTMAX};
#if defined(SIGPWR)
    signals.push_back(SIGPWR);
#endif
#if defined(SIGSTKFLT)
    signals.push_back(SIGSTKFLT);
#endif
    for (int signalNumber : signals) {
        SCOPED_TRACE(signalNumber);
        // The new file is there, unnamed, and the run waits for the rest.
        EndWhileWriting(signalNumber, {}, [](const fs::path& folder, pid_t process) {
            return HoldsUnnamedFileIn(process, folder);
        });
    }
}

// Where the file system makes no unnamed files, the image has a hidden name
// while it is written: a signal that ends the run (Ctrl-C, SIGTERM) removes
// it.
TEST(EverySignal, ThatEndsARunRemovesTheHiddenImage) {
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signalNumber);
        EndWhileWriting(signalNumber,
                        {"LD_PRELOAD=" + CALL_RECORDER, "NO_TMPFILE=1", "ASAN_OPTIONS=verify_asan_link_order=0"},
                        [](const fs::path& folder, pid_t) { return fs::exists(folder / ".GAME.D88.new"); });
    }
}

// A signal that arrives while the new image takes the name waits until what
// it displaced is in the trash: neither version is lost or left beside it.
TEST(EverySignal, WaitsUntilTheDisplacedFileIsInTheTrash) {
    for (int signalNumber : {SIGTERM, SIGPROF, SIGRTMIN, SIGRTMAX}) {
        SCOPED_TRACE(signalNumber);
        ScratchFolder folder;
        ScratchFolder data;
        ScratchFolder logFolder;
        WriteFileBytes(folder / "GAME.P31", P31_IMAGE);
        WriteFileBytes(folder / "GAME.D88", SHORTER);
        RunOptions options{folder.path()};
        options.environment = {"XDG_DATA_HOME=" + data.path().string(), "LD_PRELOAD=" + CALL_RECORDER,
                               "CALL_LOG=" + (logFolder / "calls").string(), "FAIL_CALL=linkat",
                               "FAIL_BY_SIGNAL=" + std::to_string(signalNumber),
                               "ASAN_OPTIONS=verify_asan_link_order=0"};
        StartedProgram started = StartProgram(VELQUOR, {"GAME.P31"}, options);
        int ending = 0;
        FinishProgram(started, &ending);
        EXPECT_EQ(ending, signalNumber);
        std::vector<std::string> calls = LinesOf(ReadText(logFolder / "calls"));
        EXPECT_NE(std::find_if(calls.begin(), calls.end(),
                               [](const std::string& call) { return call.rfind("link ", 0) == 0; }),
                  calls.end())
            << "the signal was sent at the link";
        EXPECT_EQ(ReadFileBytes(folder / "GAME.D88"), D88_IMAGE);
        std::vector<std::string> trashed = ListingOf(data / "Trash" / "files");
        ASSERT_EQ(trashed.size(), 1u);
        EXPECT_EQ(ReadFileBytes(data / "Trash" / "files" / trashed[0]), SHORTER);
        EXPECT_EQ(StatusOf(data / "Trash" / "files" / trashed[0]).st_nlink, 1u);
        EXPECT_EQ(ListingOf(folder.path()), (std::vector<std::string>{"GAME.D88", "GAME.P31"}));
    }
}

}  // namespace
