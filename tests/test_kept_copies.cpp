// What is kept of an output written in place (a copy of its old bytes in the
// trash, before the first byte is written), what a failure midway reports,
// and which signals a run cleans up after and holds.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "own_file_system.h"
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
const std::string NOT_KEPT = "Mandrast: The old file could not be kept: ";

// An output with a second name beside it in an ordinary folder (not a shared
// one): it is written in place.
class InPlaceCopy : public ::testing::Test {
protected:
    OwnFileSystem disk;
    FolderOn folder{disk, "work"};
    FolderOn data{disk, "data"};  // the XDG data folder: its Trash is the user's
    ScratchFolder logFolder;

    void SetUp() override {
        if (!disk.mounted()) {
            GTEST_SKIP() << "needs root, to mount a file system of the test's own";
        }
    }

    fs::path Files() { return data / "Trash" / "files"; }
    fs::path Output() { return fs::canonical(folder.path()) / "GAME.D88"; }

    void Prepare(const Bytes& old) {
        WriteFileBytes(folder / "GAME.P31", P31_IMAGE);
        WriteFileBytes(folder / "GAME.D88", old);
        fs::create_hard_link(folder / "GAME.D88", folder / "OTHER.D88");
    }

    ProgramRun Run(std::vector<std::string> settings = {}, long fileSizeLimit = -1) {
        settings.insert(settings.begin(), "XDG_DATA_HOME=" + data.path().string());
        settings.push_back("LD_PRELOAD=" + CALL_RECORDER);
        settings.push_back("CALL_LOG=" + (logFolder / "calls").string());
        settings.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
        RunOptions options{folder.path(), fileSizeLimit};
        options.environment = settings;
        return RunProgram(VELQUOR, {"GAME.P31"}, options);
    }

    std::vector<std::string> Calls() { return LinesOf(ReadText(logFolder / "calls")); }
    size_t CallsOn(const std::string& call) {
        std::vector<std::string> calls = Calls();
        return static_cast<size_t>(std::count(calls.begin(), calls.end(), call));
    }
};

TEST_F(InPlaceCopy, TheOldBytesAreCopiedToTheTrashFirst) {
    Prepare(SHORTER);
    ProgramRun run = Run();
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.standardOutput, V_CREATED);
    EXPECT_EQ(run.standardError, KEPT + (fs::canonical(Files()) / "GAME.D88").string() + "\n");
    EXPECT_EQ(ReadFileBytes(folder / "OTHER.D88"), D88_IMAGE);
    EXPECT_EQ(ReadFileBytes(Files() / "GAME.D88"), SHORTER);
    EXPECT_EQ(ListingOf(data / "Trash" / "info"), std::vector<std::string>{"GAME.D88.trashinfo"});
    EXPECT_EQ(ListingOf(Files()), std::vector<std::string>{"GAME.D88"});
    // Written in place, never renamed over: the copy came before the first write.
    std::vector<std::string> calls = Calls();
    auto firstWrite = std::find(calls.begin(), calls.end(), "pwrite " + Output().string());
    ASSERT_NE(firstWrite, calls.end()) << testing::PrintToString(calls);
    EXPECT_NE(std::find(calls.begin(), firstWrite, "fsync " + fs::canonical(Files()).string()), firstWrite)
        << "the trash's folder synced before the first write";
    for (const std::string& call : calls) {
        EXPECT_EQ(call.rfind("rename ", 0), std::string::npos) << call;
    }
}

// A call that fails midway: where the file was touched, its old bytes are in
// the trash and the run says so after its failure; where the whole image got
// in place, the run succeeds; where nothing was touched, nothing is kept.
TEST_F(InPlaceCopy, AFailureMidwayIsToldTruthfully) {
    const struct {
        const char* name;
        const Bytes& old;
        const char* call;
        const char* nth;
        bool created;
        bool touched;
    } cases[] = {
        {"the second write over the start fails", LONGER, "pwrite", "2", false, true},
        {"the cut to the image's length fails", LONGER, "ftruncate", "1", false, true},
        {"a cut that isn't needed would fail", SHORTER, "ftruncate", "1", true, true},
        {"the final sync fails", SHORTER, "fsync", "2", false, true},
        {"the sync of the lengthened end fails", SHORTER, "fsync", "1", false, false},
        {"the first write over the start fails", LONGER, "pwrite", "1", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data / "Trash");
        fs::remove(folder / "OTHER.D88");
        Prepare(c.old);
        ProgramRun run = Run({std::string("FAIL_CALL=") + c.call, std::string("FAIL_NTH=") + c.nth,
                              "FAIL_MATCHING=" + Output().string()});
        EXPECT_EQ(run.exitStatus, c.created ? 0 : 1);
        EXPECT_EQ(run.standardOutput, c.created ? V_CREATED : "");
        if (c.created) {
            EXPECT_EQ(ReadFileBytes(folder / "OTHER.D88"), D88_IMAGE);
        }
        // The copy stays in the trash either way; it is told of once the
        // file was touched.
        EXPECT_EQ(ReadFileBytes(Files() / "GAME.D88"), c.old);
        if (c.touched) {
            std::string keptLine = KEPT + (fs::canonical(Files()) / "GAME.D88").string() + "\n";
            EXPECT_EQ(run.standardError, c.created ? keptLine : V_CANT_WRITE + keptLine);
        } else {
            EXPECT_EQ(run.standardError, V_CANT_WRITE);
            EXPECT_EQ(ReadFileBytes(folder / "OTHER.D88"), c.old);
        }
    }
}

// A copy that can't be made for lack of room or under a file-size limit,
// which the write of the file may meet too: the file is left whole and the
// run fails. Where the file is renamed over instead, the run says why no copy
// was kept. A copy that fails otherwise is said as what it is.
TEST_F(InPlaceCopy, ACopyWithoutRoomLeavesTheFileWhole) {
    const Bytes large = SeededBytes(700000, 43);
    const struct {
        const char* name;
        bool hardLinked;
        long fileSizeLimit;
        std::vector<std::string> settings;
        std::string said;
    } cases[] = {
        {"a file-size limit below the old file's length", true, 409600, {}, V_CANT_WRITE},
        {"a full disk", true, -1, {"FAIL_CALL=copy_file_range", "FAIL_MATCHING=/files/", "FAIL_ERRNO=28"},
         V_CANT_WRITE},
        {"a quota", true, -1, {"FAIL_CALL=copy_file_range", "FAIL_MATCHING=/files/", "FAIL_ERRNO=122"},
         V_CANT_WRITE},
        {"a file-size limit, the file renamed over", false, 409600,
         {"FAIL_CALL=renameat2", "FAIL_ERRNO=18", "FAIL_MATCHING=/Trash/files/"},
         V_CREATED + NOT_KEPT + "a copy would pass the file-size limit.\n"},
        {"a copy that fails to sync", true, -1, {"FAIL_CALL=fsync", "FAIL_MATCHING=/files/#"},
         V_CREATED + NOT_KEPT + "the trash can't be written.\n"},
        {"a copy that fails to sync, the file renamed over", false, -1,
         {"FAIL_CALL=fsync", "FAIL_MATCHING=/files"},
         V_CREATED + NOT_KEPT + "the trash can't be written.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data / "Trash");
        fs::remove(folder / "OTHER.D88");
        fs::remove(logFolder / "calls");
        Prepare(large);
        if (!c.hardLinked) {
            fs::remove(folder / "OTHER.D88");
        }
        ProgramRun run = Run(c.settings, c.fileSizeLimit);
        EXPECT_EQ(run.standardOutput + run.standardError, c.said);
        std::vector<std::string> calls = Calls();
        EXPECT_NE(std::find_if(calls.begin(), calls.end(),
                               [](const std::string& call) { return call.rfind("copy_file_range ", 0) == 0; }),
                  calls.end())
            << "a copy was begun";
        if (c.said == V_CANT_WRITE) {
            EXPECT_EQ(ReadFileBytes(folder / "GAME.D88"), large);
            EXPECT_EQ(ReadFileBytes(folder / "OTHER.D88"), large);
            EXPECT_EQ(CallsOn("pwrite " + Output().string()), 0u) << "the file was never written";
        } else {
            EXPECT_EQ(ReadFileBytes(folder / "GAME.D88"), D88_IMAGE);
        }
        EXPECT_TRUE(ListingOf(Files()).empty());
        EXPECT_TRUE(ListingOf(data / "Trash" / "info").empty());
    }
}

// A home trash on a disk that is full: not even the record of where the file
// stood fits. The file is left whole, as where the copy finds no room.
TEST_F(InPlaceCopy, ATrashOnAFullDiskLeavesTheFileWhole) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to mount a small file system";
    }
    fs::path full = data / "full";
    fs::create_directory(full);
    if (mount("none", full.c_str(), "tmpfs", 0, "size=64k") != 0) {
        GTEST_SKIP() << "file systems can't be mounted here";
    }
    fs::create_directories(full / "Trash" / "files");
    fs::create_directories(full / "Trash" / "info");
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
    EXPECT_EQ(run.standardOutput + run.standardError, V_CANT_WRITE);
    EXPECT_EQ(ReadFileBytes(folder / "GAME.D88"), SHORTER);
    EXPECT_EQ(ReadFileBytes(folder / "OTHER.D88"), SHORTER);
    EXPECT_TRUE(info.empty());
    EXPECT_TRUE(files.empty());
}

// An output written in place that holds the image already is kept as it is:
// no copy, no write.
TEST_F(InPlaceCopy, AFileThatHoldsTheImageIsKeptAsItIs) {
    Prepare(D88_IMAGE);
    ProgramRun run = Run();
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.standardOutput + run.standardError, V_CREATED);
    EXPECT_EQ(ReadFileBytes(folder / "OTHER.D88"), D88_IMAGE);
    EXPECT_EQ(CallsOn("pwrite " + Output().string()), 0u);
    EXPECT_EQ(CallsOn("ftruncate " + Output().string()), 0u);
    EXPECT_GE(CallsOn("fsync " + Output().string()), 1u) << "the kept file stands for the image: it is synced";
    EXPECT_FALSE(fs::exists(data / "Trash"));
    EXPECT_EQ(StatusOf(folder / "OTHER.D88").st_nlink, 2u) << "written in place, not renamed over";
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

// No trash of the user's: the file is written in place all the same, and the
// run says that the old bytes are gone.
TEST_F(InPlaceCopy, WithoutATrashTheRunSaysSo) {
    Prepare(SHORTER);
    WriteFileBytes(data / "not-a-folder", {});
    ProgramRun run = Run({"XDG_DATA_HOME=" + (data / "not-a-folder").string()});
    EXPECT_EQ(run.standardOutput, V_CREATED);
    EXPECT_EQ(run.standardError, NOT_KEPT + "there is no trash folder of the user's own.\n");
    EXPECT_EQ(ReadFileBytes(folder / "OTHER.D88"), D88_IMAGE);
}

// A folder that would take a new file but can't make one now (a file system
// out of inodes): the output is refused, not written in place.
TEST(NoTemporaryFile, ForAnyOtherReasonTheOutputIsRefused) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to mount a small file system";
    }
    ScratchFolder folder;
    fs::path small = folder / "small";
    fs::create_directory(small);
    if (mount("none", small.c_str(), "tmpfs", 0, "size=4m,nr_inodes=4") != 0) {
        GTEST_SKIP() << "file systems can't be mounted here";
    }
    fs::create_directory(small / "disks");
    WriteFileBytes(small / "disks" / "GAME.D88", SHORTER);
    bool full = false;  // no new file can be made
    for (int count = 0; count < 16 && !full; ++count) {
        fs::path filler = small / ("filler" + std::to_string(count));
        std::ofstream{filler};
        full = !fs::exists(filler);
    }
    ScratchFolder elsewhere;
    WriteFileBytes(elsewhere / "GAME.P31", P31_IMAGE);
    fs::create_symlink(small / "disks" / "GAME.D88", elsewhere / "GAME.D88");
    ProgramRun run = RunProgram(VELQUOR, {"GAME.P31"}, {elsewhere.path()});
    Bytes after = ReadFileBytes(small / "disks" / "GAME.D88");
    umount(small.c_str());
    ASSERT_TRUE(full) << "the file system still takes files";
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.standardOutput + run.standardError, V_CANT_CREATE);
    EXPECT_EQ(after, SHORTER);
}

// The signals that end a process unless handled: each one, arriving while the
// new file is being written, ends the run and leaves no temporary file.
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
        ScratchFolder folder;
        ASSERT_EQ(mkfifo((folder / "GAME.P31").c_str(), 0600), 0);
        StartedProgram started = StartProgram(VELQUOR, {"GAME.P31"}, {folder.path()});
        int feed = open((folder / "GAME.P31").c_str(), O_WRONLY);
        ASSERT_GE(feed, 0);
        ASSERT_EQ(write(feed, P31_IMAGE.data(), 32768), 32768);
        // The temporary file is there, and the run waits for the rest.
        for (int tries = 0; tries < 200 && ListingOf(folder.path()).size() < 2; ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(ListingOf(folder.path()).size(), 2u);
        kill(started.process, signalNumber);
        int ending = 0;
        FinishProgram(started, &ending);
        close(feed);
        EXPECT_EQ(ending, signalNumber);
        EXPECT_EQ(ListingOf(folder.path()), std::vector<std::string>{"GAME.P31"});
    }
}

// A signal that arrives while the displaced file is renamed into the trash
// waits until it is there with its record: nothing is left beside the output.
TEST(EverySignal, WaitsUntilTheTrashedFileIsReplaced) {
    for (int signalNumber : {SIGTERM, SIGPROF, SIGRTMIN}) {
        SCOPED_TRACE(signalNumber);
        OwnFileSystem disk;
        if (!disk.mounted()) {
            GTEST_SKIP() << "needs root, to mount a file system of the test's own";
        }
        FolderOn folder{disk, "work"};
        FolderOn data{disk, "data"};
        ScratchFolder logFolder;
        WriteFileBytes(folder / "GAME.P31", P31_IMAGE);
        WriteFileBytes(folder / "GAME.D88", SHORTER);
        RunOptions options{folder.path()};
        options.environment = {"XDG_DATA_HOME=" + data.path().string(), "LD_PRELOAD=" + CALL_RECORDER,
                               "CALL_LOG=" + (logFolder / "calls").string(), "FAIL_CALL=renameat2",
                               "FAIL_MATCHING=/Trash/files/",
                               "FAIL_BY_SIGNAL=" + std::to_string(signalNumber),
                               "ASAN_OPTIONS=verify_asan_link_order=0"};
        StartedProgram started = StartProgram(VELQUOR, {"GAME.P31"}, options);
        int ending = 0;
        FinishProgram(started, &ending);
        EXPECT_EQ(ending, signalNumber);
        std::vector<std::string> calls = LinesOf(ReadText(logFolder / "calls"));
        EXPECT_NE(std::find_if(calls.begin(), calls.end(),
                               [](const std::string& call) {
                                   return call.rfind("rename ", 0) == 0 && call.find("/Trash/files/") != std::string::npos;
                               }),
                  calls.end())
            << "the signal was sent at the rename into the trash";
        EXPECT_EQ(ReadFileBytes(folder / "GAME.D88"), D88_IMAGE);
        EXPECT_EQ(ReadFileBytes(data / "Trash" / "files" / "GAME.D88"), SHORTER);
        EXPECT_EQ(StatusOf(data / "Trash" / "files" / "GAME.D88").st_nlink, 1u);
        EXPECT_EQ(ListingOf(data / "Trash" / "info"), std::vector<std::string>{"GAME.D88.trashinfo"});
        EXPECT_EQ(ListingOf(folder.path()), (std::vector<std::string>{"GAME.D88", "GAME.P31"}));
    }
}

}  // namespace
