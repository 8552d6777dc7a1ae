// The trash's copy of a file, called directly (through a small probe program,
// so that a run can be given another user, failing calls or a kill) on a file
// system that each test mounts for itself. The probe runs as an ordinary user.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <regex>

#include "own_file_system.h"
#include "program_runner.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t USER = 65533;
constexpr uid_t OUTSIDER = 65534;
constexpr gid_t SHARED_GROUP = 65532;  // a group the outsider is in

const std::string KEPT = "The old file went to the trash: ";
const std::string NOT_KEPT = "The old file could not be kept: ";
const std::string MADE_PRIVATE = "The trash was open to others and is now yours alone: ";

const Bytes OLD = SeededBytes(300000, 5);
// Times of the old file, kept by a copy of it.
constexpr struct timespec OLD_TIMES[2] = {{1500000000, 123456789}, {1400000000, 987654321}};

struct stat StatusOf(const fs::path& path) {
    struct stat status = {};
    lstat(path.c_str(), &status);
    return status;
}

void Give(const fs::path& path, uid_t owner = USER, gid_t group = USER) {
    ASSERT_EQ(lchown(path.c_str(), owner, group), 0) << path;
}

void SetMode(const fs::path& path, mode_t mode) {
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// Makes the folder and those missing on its way, all the owner's.
void MakeFolder(const fs::path& path, uid_t owner = USER, mode_t mode = 0755, gid_t group = USER) {
    std::vector<fs::path> missing;
    for (fs::path folder = path; !fs::exists(folder); folder = folder.parent_path()) {
        missing.push_back(folder);
    }
    fs::create_directories(path);
    for (const fs::path& folder : missing) {
        Give(folder, owner, group);
    }
    SetMode(path, mode);
}

void MakeFile(const fs::path& path, const Bytes& bytes, mode_t mode = 0644, uid_t owner = USER) {
    WriteFileBytes(path, bytes);
    Give(path, owner, owner);
    SetMode(path, mode);
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), OLD_TIMES, AT_SYMLINK_NOFOLLOW), 0);
}

// Whether the outsider, in the shared group too, can open the file for reading.
bool OutsiderReads(const fs::path& path) {
    pid_t child = fork();
    if (child == 0) {
        gid_t groups[1] = {SHARED_GROUP};
        if (setgroups(1, groups) != 0 || setgid(OUTSIDER) != 0 || setuid(OUTSIDER) != 0) {
            _exit(2);
        }
        _exit(open(path.c_str(), O_RDONLY) >= 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The Path line of a record.
std::string RecordedPath(const fs::path& record) {
    std::string text = ReadText(record);
    size_t start = text.find("\nPath=");
    if (text.rfind("[Trash Info]\n", 0) != 0 || start == std::string::npos) {
        return "(no record)";
    }
    start += 6;
    return text.substr(start, text.find('\n', start) - start);
}

struct Probe {
    int kept = -1;
    std::string notice;
    int signal = 0;
};

class TrashOperations : public ::testing::Test {
protected:
    std::unique_ptr<OwnFileSystem> disk;
    fs::path home, disks, logs;

    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root, to mount a file system of the test's own and run as other users";
        }
        disk = std::make_unique<OwnFileSystem>();
        if (!disk->mounted()) {
            GTEST_SKIP() << "file systems can't be mounted here";
        }
        home = *disk / "home";
        disks = *disk / "disks";
        logs = *disk / "logs";
        MakeFolder(home);
        MakeFolder(disks);
        MakeFolder(logs, USER, 0700);
    }

    fs::path HomeTrash() const { return home / ".local" / "share" / "Trash"; }
    fs::path Files() const { return HomeTrash() / "files"; }
    fs::path Info() const { return HomeTrash() / "info"; }

    // Runs the probe as the user, HOME the test's home unless settings say otherwise.
    Probe RunProbe(const std::vector<std::string>& arguments, std::vector<std::string> settings, long sizeLimit = -1) {
        settings.insert(settings.begin(), {"HOME=" + home.string(), "XDG_DATA_HOME="});
        bool injected = false;
        for (const std::string& setting : settings) {
            injected = injected || setting.rfind("FAIL_", 0) == 0;
        }
        if (injected) {
            settings.push_back("LD_PRELOAD=" CALL_RECORDER_LIBRARY);
            settings.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
            settings.push_back("CALL_LOG=" + (logs / "calls").string());
        }
        RunOptions options{disks, sizeLimit, static_cast<long>(USER)};
        options.environment = settings;
        // Run as the user, it starts from a copy the user can reach.
        StartedProgram started = StartProgram(TRASH_PROBE, arguments, options);
        Probe probe;
        ProgramRun run = FinishProgram(started, &probe.signal);
        std::vector<std::string> lines = LinesOf(run.standardOutput);
        if (run.exitStatus == 0 && !lines.empty()) {
            probe.kept = std::stoi(lines[0]);
            probe.notice = run.standardOutput.substr(lines[0].size() + 1);
        }
        EXPECT_TRUE(run.standardError.empty()) << run.standardError;
        return probe;
    }

    Probe Copy(const std::string& original, std::vector<std::string> settings = {}, long sizeLimit = -1) {
        return RunProbe({"copy", disks.string(), original}, settings, sizeLimit);
    }

    std::vector<std::string> Calls() { return LinesOf(ReadText(logs / "calls")); }
    bool Called(const std::string& prefix) {
        for (const std::string& call : Calls()) {
            if (call.rfind(prefix, 0) == 0) {
                return true;
            }
        }
        return false;
    }
};

// A trash folder that others may enter or list (its group counts) is made
// the user's alone before it takes a file, and a line says so; where it
// can't be, it takes only a copy that the user alone may read. Either way the
// outsider, who could not read the file where it stood, can't read it there.
TEST_F(TrashOperations, NoTrashLetsAnotherUserReadTheFile) {
    const struct {
        const char* what;
        mode_t trashMode;
        mode_t filesMode;
        gid_t group;
        bool chmodFails;
        bool madePrivate;
    } cases[] = {
        {"a trash open to all", 0755, 0755, USER, false, true},
        {"a trash its group may enter", 0750, 0750, SHARED_GROUP, false, true},
        {"a files folder others may enter", 0711, 0755, USER, false, true},
        {"a private trash", 0700, 0700, USER, false, false},
        {"a trash open to all that can't be made private", 0755, 0755, USER, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(home / ".local");
        MakeFolder(home / ".local" / "share", USER, 0755);
        MakeFolder(HomeTrash(), USER, c.trashMode, c.group);
        MakeFolder(Files(), USER, c.filesMode, c.group);
        MakeFolder(Info(), USER, c.filesMode, c.group);
        SetMode(home, 0755);
        // The file was private where it stood; the trash let the outsider in.
        MakeFolder(disks, USER, 0700);
        MakeFile(disks / "GAME.D88", OLD, 0644);
        MakeFile(Files() / "before", {1}, 0644);
        EXPECT_EQ(OutsiderReads(Files() / "before"), c.trashMode != 0700) << "the fixture's trash lets the outsider in";
        EXPECT_FALSE(OutsiderReads(disks / "GAME.D88"));

        Probe probe =
            Copy("GAME.D88", c.chmodFails ? std::vector<std::string>{"FAIL_CALL=fchmod"} : std::vector<std::string>{});
        EXPECT_EQ(probe.kept, 1);
        EXPECT_EQ(probe.notice, (c.madePrivate ? MADE_PRIVATE + HomeTrash().string() + "\n" : "") + KEPT +
                                    (Files() / "GAME.D88").string() + "\n");
        EXPECT_EQ(ReadFileBytes(Files() / "GAME.D88"), OLD);
        EXPECT_FALSE(OutsiderReads(Files() / "GAME.D88"));
        EXPECT_EQ(StatusOf(Files() / "GAME.D88").st_mode & 07777, 0600u);
        if (!c.chmodFails) {
            for (const fs::path& folder : {HomeTrash(), Files(), Info()}) {
                EXPECT_EQ(StatusOf(folder).st_mode & 077, 0u) << folder;
            }
        }
        fs::remove(Files() / "GAME.D88");
        fs::remove(Info() / "GAME.D88.trashinfo");
        fs::remove(logs / "calls");
    }
}

// The home trash is only ever the user's own: a HOME or XDG_DATA_HOME that
// leads into another user's folder, or into one like /tmp, makes nothing
// there, and the file is left where it is.
TEST_F(TrashOperations, TheHomeTrashIsOnlyEverTheUsersOwn) {
    const fs::path others = *disk / "others";  // another user's home
    const fs::path shared = *disk / "shared";  // like /tmp
    const fs::path own = *disk / "own";        // the user's, with a link of the user's into the other's home
    const fs::path roots = *disk / "roots";
    MakeFolder(others / ".local", OUTSIDER, 0777, OUTSIDER);
    MakeFolder(others / "share", OUTSIDER, 0777, OUTSIDER);
    MakeFolder(roots, 0, 0777, 0);
    fs::create_symlink(roots, others / ".local" / "share");
    Give(others / ".local" / "share", OUTSIDER, OUTSIDER);
    Give(others, OUTSIDER, OUTSIDER);
    MakeFolder(shared, 0, 01777, 0);
    MakeFolder(shared / "x", OUTSIDER, 0777, OUTSIDER);
    MakeFolder(own / ".local");
    fs::create_symlink(others / "share", own / ".local" / "share");
    Give(own / ".local" / "share");
    const struct {
        const char* what;
        std::string home;
        std::string dataHome;
        bool kept;
    } cases[] = {
        {"the user's own bare home", home.string(), "", true},
        {"another user's home", (others / "elsewhere").string(), "", false},
        {"another user's link in their home", others.string(), "", false},
        {"a link of the user's own into another user's folder", own.string(), "", false},
        {"a data folder in another user's folder in a shared one", "", (shared / "x" / "share").string(), false},
        {"a shared folder as the data folder", "", shared.string(), false},
        {"a data folder in a shared one", "", (shared / "mine").string(), false},
        {"a relative data folder, the user's own home", home.string(), "data", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(home / ".local");
        MakeFile(disks / "GAME.D88", OLD);
        Probe probe = Copy("GAME.D88", {"HOME=" + c.home, "XDG_DATA_HOME=" + c.dataHome});
        EXPECT_EQ(probe.kept, c.kept ? 1 : 0);
        if (c.kept) {
            EXPECT_EQ(ReadFileBytes(Files() / "GAME.D88"), OLD);
            for (const fs::path& folder : {home / ".local", home / ".local" / "share", HomeTrash()}) {
                EXPECT_EQ(StatusOf(folder).st_mode & 07777, 0700u) << folder;
            }
        } else {
            EXPECT_EQ(probe.notice, NOT_KEPT + "there is no trash folder of the user's own.\n");
            EXPECT_EQ(ReadFileBytes(disks / "GAME.D88"), OLD) << "left where it was";
        }
        EXPECT_EQ(ListingOf(others), (std::vector<std::string>{".local/", "share/"}));
        EXPECT_EQ(ListingOf(others / ".local"), std::vector<std::string>{"share/"});
        EXPECT_TRUE(ListingOf(others / "share").empty());
        EXPECT_TRUE(ListingOf(roots).empty());
        EXPECT_EQ(ListingOf(shared), std::vector<std::string>{"x/"});
        EXPECT_TRUE(ListingOf(shared / "x").empty());
        fs::remove(disks / "GAME.D88");
    }
}

// A copy of a file about to be written in place: whole, the user's alone,
// with the old file's times, its record beside it; by a plain copy where the
// system can't copy between the files itself. The file itself is untouched.
TEST_F(TrashOperations, ACopyIsWholePrivateAndKeepsTheTimes) {
    const struct {
        const char* what;
        Bytes old;
        std::vector<std::string> settings;
        const char* copiedBy;  // the call that the log shows writing the copy
    } cases[] = {
        {"a file", OLD, {"FAIL_CALL=none"}, "copy_file_range "},
        {"an empty file", {}, {"FAIL_CALL=none"}, "copy_file_range "},
        {"a file the system can't copy itself", OLD, {"FAIL_CALL=copy_file_range", "FAIL_ERRNO=18"}, "pwrite "},
        {"a file system that refuses a fast copy", SeededBytes(70000, 6),
         {"FAIL_CALL=copy_file_range", "FAIL_ERRNO=22"}, "pwrite "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(home / ".local");
        fs::remove(logs / "calls");
        MakeFile(disks / "GAME.D88", c.old, 0640);
        Probe probe = Copy("GAME.D88", c.settings);
        EXPECT_EQ(probe.kept, 1);
        EXPECT_EQ(probe.notice, KEPT + (Files() / "GAME.D88").string() + "\n");
        EXPECT_TRUE(Called(std::string(c.copiedBy) + Files().string())) << c.copiedBy;
        const struct stat copy = StatusOf(Files() / "GAME.D88");  // before a read sets its access time
        EXPECT_EQ(ReadFileBytes(Files() / "GAME.D88"), c.old);
        EXPECT_EQ(ReadFileBytes(disks / "GAME.D88"), c.old);
        EXPECT_NE(copy.st_ino, StatusOf(disks / "GAME.D88").st_ino);
        EXPECT_EQ(copy.st_mode & 07777, 0600u);
        EXPECT_EQ(copy.st_atim.tv_sec, OLD_TIMES[0].tv_sec);
        EXPECT_EQ(copy.st_atim.tv_nsec, OLD_TIMES[0].tv_nsec);
        EXPECT_EQ(copy.st_mtim.tv_sec, OLD_TIMES[1].tv_sec);
        EXPECT_EQ(copy.st_mtim.tv_nsec, OLD_TIMES[1].tv_nsec);
        EXPECT_EQ(RecordedPath(Info() / "GAME.D88.trashinfo"), (disks / "GAME.D88").string());
        EXPECT_EQ(ListingOf(Files()), std::vector<std::string>{"GAME.D88"});
        EXPECT_EQ(ListingOf(Info()), std::vector<std::string>{"GAME.D88.trashinfo"});
    }
}

// Any step that fails leaves nothing in the trash: no copy, no record, no
// mark; the file is left as it is, and the line says truly why it could not
// be kept.
TEST_F(TrashOperations, AFailedStepLeavesNothingInTheTrashAndSaysWhy) {
    const std::string NO_ROOM = "the trash has no room for a copy";
    const std::string DISK_ERROR = "the trash's disk reported an error";
    const std::string NOT_YOURS = "the trash is not yours to write";
    const struct {
        const char* what;
        std::vector<std::string> settings;
        long sizeLimit;
        std::string why;
    } cases[] = {
        {"the mark can't be written", {"FAIL_CALL=write", "FAIL_MATCHING=.pending"}, -1, DISK_ERROR},
        {"the mark finds no room", {"FAIL_CALL=write", "FAIL_ERRNO=28", "FAIL_MATCHING=.pending"}, -1, NO_ROOM},
        {"the record finds no room", {"FAIL_CALL=write", "FAIL_ERRNO=28", "FAIL_MATCHING=.trashinfo"}, -1, NO_ROOM},
        {"the record passes the quota", {"FAIL_CALL=write", "FAIL_ERRNO=122", "FAIL_MATCHING=.trashinfo"}, -1,
         NO_ROOM},
        {"the record is refused", {"FAIL_CALL=write", "FAIL_ERRNO=13", "FAIL_MATCHING=.trashinfo"}, -1, NOT_YOURS},
        {"the record's sync fails", {"FAIL_CALL=fsync", "FAIL_MATCHING=.trashinfo"}, -1, DISK_ERROR},
        {"the copy fails", {"FAIL_CALL=copy_file_range"}, -1, "a disk reported an error during the copy"},
        {"the copy finds no room", {"FAIL_CALL=copy_file_range", "FAIL_ERRNO=28"}, -1, NO_ROOM},
        {"the copy passes the quota", {"FAIL_CALL=copy_file_range", "FAIL_ERRNO=122"}, -1, NO_ROOM},
        {"the copy passes the file-size limit", {"FAIL_CALL=none"}, 65536, "a copy would pass the file-size limit"},
        {"the copy's sync fails", {"FAIL_CALL=fsync", "FAIL_MATCHING=/files/GAME"}, -1, DISK_ERROR},
        {"the copy's close fails", {"FAIL_CLOSE_MATCHING=/files/GAME"}, -1, DISK_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(home / ".local");
        fs::remove(logs / "calls");
        MakeFile(disks / "GAME.D88", OLD);
        Probe probe = Copy("GAME.D88", c.settings, c.sizeLimit);
        EXPECT_EQ(probe.kept, 0);
        EXPECT_EQ(probe.notice, NOT_KEPT + c.why + ".\n");
        EXPECT_EQ(ReadFileBytes(disks / "GAME.D88"), OLD);
        EXPECT_EQ(ListingOf(disks), std::vector<std::string>{"GAME.D88"});
        EXPECT_TRUE(ListingOf(Files()).empty());
        EXPECT_TRUE(ListingOf(Info()).empty());
        fs::remove(disks / "GAME.D88");
    }
}

// Killed at any step, a run leaves what the next run that opens the trash
// completes or removes: after it, no record without its file, no file
// without its record, no mark, and the old file whole where it stood and
// once in the trash. A record left by something else (without its file)
// never gets the file.
TEST_F(TrashOperations, AKillAtAnyStepIsSettledByTheNextRun) {
    const struct {
        const char* call;
        int nth;
        const char* matching;
        bool staleRecord = false;
    } cases[] = {
        {"write", 1, ".pending"},     {"write", 1, ".trashinfo"},      {"fsync", 1, ".trashinfo"},
        {"copy_file_range", 1, "/"}, {"fsync", 1, "/files/GAME"},       {"fsync", 1, "/files"},
        {"fsync", 2, "/info"},        {"write", 1, ".trashinfo", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.nth) + " on " + c.matching +
                     (c.staleRecord ? ", a stale record" : ""));
        fs::remove_all(home / ".local");
        MakeFile(disks / "GAME.D88", OLD);
        if (c.staleRecord) {
            MakeFolder(Info(), USER, 0700);
            MakeFolder(Files(), USER, 0700);
            SetMode(HomeTrash(), 0700);
            MakeFile(Info() / "GAME.D88.trashinfo", {});
        }
        Probe killed = Copy("GAME.D88", {std::string("FAIL_CALL=") + c.call, "FAIL_NTH=" + std::to_string(c.nth),
                                         std::string("FAIL_MATCHING=") + c.matching, "FAIL_BY_SIGNAL=9"});
        EXPECT_EQ(killed.signal, 9) << "killed at the step";
        Probe next = Copy("GAME.D88");
        EXPECT_EQ(next.kept, 1);
        std::string entry = c.staleRecord ? "GAME 2.D88" : "GAME.D88";
        std::vector<std::string> records = {entry + ".trashinfo"};
        if (c.staleRecord) {
            records.push_back("GAME.D88.trashinfo");
        }
        EXPECT_EQ(ListingOf(Files()), std::vector<std::string>{entry});
        EXPECT_EQ(ListingOf(Info()), records);
        EXPECT_EQ(ReadFileBytes(Files() / entry), OLD);
        EXPECT_EQ(ReadFileBytes(disks / "GAME.D88"), OLD);
        fs::remove(disks / "GAME.D88");
    }
}

}  // namespace
