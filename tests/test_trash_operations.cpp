// The trash's two operations, called directly (through a small probe program,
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
    fs::path bin, home, disks, logs;

    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root, to mount a file system of the test's own and run as other users";
        }
        disk = std::make_unique<OwnFileSystem>();
        if (!disk->mounted()) {
            GTEST_SKIP() << "file systems can't be mounted here";
        }
        bin = *disk / "bin";
        home = *disk / "home";
        disks = *disk / "disks";
        logs = *disk / "logs";
        fs::create_directories(bin);
        fs::copy_file(TRASH_PROBE, bin / "trash_probe");
        fs::copy_file(CALL_RECORDER_LIBRARY, bin / "call_recorder.so");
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
            settings.push_back("LD_PRELOAD=" + (bin / "call_recorder.so").string());
            settings.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
            settings.push_back("CALL_LOG=" + (logs / "calls").string());
        }
        RunOptions options{disks, sizeLimit, static_cast<long>(USER)};
        options.environment = settings;
        StartedProgram started = StartProgram((bin / "trash_probe").string(), arguments, options);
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

    // The old file displaced from disks/original now stands as disks/.displaced.
    Probe Displace(const std::string& original, std::vector<std::string> settings = {}, const fs::path& folder = {}) {
        return RunProbe({"displaced", (folder.empty() ? disks : folder).string(), ".displaced", original}, settings);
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

// A displaced file is renamed into the home trash on its own mount, under a
// name that neither a file nor a record there holds yet, with a record of
// where it stood (the original's name, escaped).
TEST_F(TrashOperations, ADisplacedFileIsRenamedIntoTheHomeTrash) {
    const struct {
        const char* what;
        std::string original;
        std::vector<std::string> filesTaken;
        std::vector<std::string> recordsTaken;
        std::string inTrash;  // empty: a name marked with the run
    } cases[] = {
        {"a plain name", "GAME.D88", {}, {}, "GAME.D88"},
        {"a name that begins with a dot", ".GAME.D88", {}, {}, ".GAME.D88"},
        {"a name taken in the trash", "GAME.D88", {"GAME.D88"}, {"GAME.D88"}, "GAME 2.D88"},
        {"a record without its file", "GAME.D88", {}, {"GAME.D88"}, "GAME 2.D88"},
        {"a file without its record", "GAME.D88", {"GAME.D88", "GAME 2.D88"}, {}, "GAME 3.D88"},
        {"a hundred names taken", "GAME.D88", {}, {}, ""},
        {"spaces, an accent, a percent sign and a newline", "my disk \xc3\xa9%\n.D88", {}, {},
         "my disk \xc3\xa9%\n.D88"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(home / ".local");
        MakeFolder(HomeTrash(), USER, 0700);
        MakeFolder(Files(), USER, 0700);
        MakeFolder(Info(), USER, 0700);
        std::vector<std::string> filesTaken = c.filesTaken;
        std::vector<std::string> recordsTaken = c.recordsTaken;
        if (c.inTrash.empty()) {
            recordsTaken.push_back("GAME.D88");
            for (int taken = 2; taken <= 100; ++taken) {
                recordsTaken.push_back("GAME " + std::to_string(taken) + ".D88");
            }
        }
        for (const std::string& name : filesTaken) {
            MakeFile(Files() / name, {1});
        }
        for (const std::string& name : recordsTaken) {
            MakeFile(Info() / (name + ".trashinfo"), {});
        }
        MakeFile(disks / ".displaced", OLD);
        MakeFile(disks / c.original, {2});  // the image that displaced it
        const ino_t inode = StatusOf(disks / ".displaced").st_ino;

        Probe probe = Displace(c.original);
        EXPECT_EQ(probe.kept, 1);
        std::vector<std::string> files = ListingOf(Files());
        std::string inTrash = c.inTrash;
        for (const std::string& name : files) {
            if (c.inTrash.empty() && name.rfind("GAME ", 0) == 0 && name.size() > 14) {
                inTrash = name;  // "GAME PID-TIME-N.D88"
            }
        }
        ASSERT_FALSE(inTrash.empty()) << testing::PrintToString(files);
        // The notice shows a newline in the name escaped, so that it stays one line.
        std::string shown = (Files() / inTrash).string();
        for (size_t at = shown.find('\n'); at != std::string::npos; at = shown.find('\n', at + 2)) {
            shown.replace(at, 1, "\\n");
        }
        EXPECT_EQ(probe.notice, KEPT + shown + "\n");
        EXPECT_EQ(ReadFileBytes(Files() / inTrash), OLD);
        EXPECT_EQ(StatusOf(Files() / inTrash).st_ino, inode) << "renamed, not copied";
        EXPECT_FALSE(fs::exists(disks / ".displaced"));
        std::string escaped;
        for (unsigned char byte : c.original) {
            static const char HEX[] = "0123456789ABCDEF";
            bool plain = isalnum(byte) || strchr("-_.~/", byte) != nullptr;
            escaped += plain ? std::string(1, static_cast<char>(byte))
                             : std::string("%") + HEX[byte >> 4] + HEX[byte & 15];
        }
        const fs::path record = Info() / (inTrash + ".trashinfo");
        EXPECT_EQ(RecordedPath(record), disks.string() + "/" + escaped);
        EXPECT_TRUE(std::regex_search(ReadText(record), std::regex("\nDeletionDate=20[0-9][0-9]-[01][0-9]-[0-3][0-9]T"
                                                                   "[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\n$")));
        filesTaken.push_back(inTrash);
        recordsTaken.push_back(inTrash);
        std::sort(filesTaken.begin(), filesTaken.end());
        std::vector<std::string> records;
        for (const std::string& name : recordsTaken) {
            records.push_back(name + ".trashinfo");
        }
        std::sort(records.begin(), records.end());
        EXPECT_EQ(files, filesTaken) << "nothing else in the trash";
        EXPECT_EQ(ListingOf(Info()), records);
        fs::remove(disks / c.original);
    }
}

// Where the file goes, by its mount and what stands at the top of that mount:
// renamed into a trash on its own mount, recorded from the top of it; where
// no trash there is the user's own, a private copy in the home trash that
// keeps the file's times.
TEST_F(TrashOperations, AFileGoesToATrashOnItsOwnMountElseACopyGoesHome) {
    enum Where { HOME_TRASH, OWN_TOP_TRASH, SHARED_TOP_TRASH, HOME_COPY };
    const std::string user = std::to_string(USER);
    const struct {
        const char* what;
        bool otherFileSystem;  // else a bind mount of a folder of the home's file system
        std::function<void(const fs::path&)> plant;
        Where where;
    } cases[] = {
        {"nothing at the top of another file system", true, [](const fs::path&) {}, OWN_TOP_TRASH},
        {"a bind mount of a folder of the home's file system", false, [](const fs::path&) {}, OWN_TOP_TRASH},
        {"another user's .Trash-UID", true,
         [&](const fs::path& top) { MakeFolder(top / (".Trash-" + user), OUTSIDER, 0777); }, HOME_COPY},
        {"another user's link as .Trash-UID", true,
         [&](const fs::path& top) {
             MakeFolder(top / "elsewhere", OUTSIDER, 0777);
             fs::create_symlink("elsewhere", top / (".Trash-" + user));
             Give(top / (".Trash-" + user), OUTSIDER, OUTSIDER);
         },
         HOME_COPY},
        {"a .Trash that is not sticky", true, [](const fs::path& top) { MakeFolder(top / ".Trash", 0, 0777, 0); },
         OWN_TOP_TRASH},
        {"the administrator's sticky .Trash", true,
         [](const fs::path& top) { MakeFolder(top / ".Trash", 0, 01777, 0); }, SHARED_TOP_TRASH},
        {"another user's sticky .Trash", true,
         [](const fs::path& top) { MakeFolder(top / ".Trash", OUTSIDER, 01777, OUTSIDER); }, OWN_TOP_TRASH},
        {"a link to a sticky folder of root's as .Trash", true,
         [](const fs::path& top) {
             MakeFolder(top / "sticky", 0, 01777, 0);
             fs::create_symlink("sticky", top / ".Trash");
         },
         OWN_TOP_TRASH},
        {"another user's folder in the administrator's .Trash", true,
         [&](const fs::path& top) {
             MakeFolder(top / ".Trash", 0, 01777, 0);
             MakeFolder(top / ".Trash" / user, OUTSIDER, 0777, OUTSIDER);
         },
         OWN_TOP_TRASH},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(home / ".local");
        const fs::path top = *disk / "top";
        const fs::path source = *disk / "bound-source";
        MakeFolder(top);
        MakeFolder(source);
        if (c.otherFileSystem) {
            ASSERT_EQ(mount("none", top.c_str(), "tmpfs", 0, "size=4m,mode=0755"), 0);
        } else {
            ASSERT_EQ(mount(source.c_str(), top.c_str(), nullptr, MS_BIND, nullptr), 0);
        }
        Give(top);
        c.plant(top);
        MakeFolder(top / "disks");
        MakeFile(top / "disks" / ".displaced", OLD);
        const ino_t inode = StatusOf(top / "disks" / ".displaced").st_ino;

        Probe probe = Displace("GAME.D88", {}, top / "disks");
        const fs::path topTrash = c.where == SHARED_TOP_TRASH ? top / ".Trash" / user : top / (".Trash-" + user);
        const fs::path trash = c.where == HOME_COPY ? HomeTrash() : topTrash;
        EXPECT_EQ(probe.kept, 1);
        EXPECT_EQ(probe.notice, KEPT + (trash / "files" / "GAME.D88").string() + "\n");
        EXPECT_EQ(ReadFileBytes(trash / "files" / "GAME.D88"), OLD);
        EXPECT_EQ(ListingOf(trash / "files"), std::vector<std::string>{"GAME.D88"});
        EXPECT_EQ(ListingOf(trash / "info"), std::vector<std::string>{"GAME.D88.trashinfo"});
        EXPECT_FALSE(fs::exists(top / "disks" / ".displaced"));
        const struct stat trashed = StatusOf(trash / "files" / "GAME.D88");
        if (c.where == HOME_COPY) {
            EXPECT_NE(trashed.st_ino, inode);
            EXPECT_EQ(trashed.st_mode & 07777, 0600u);
            EXPECT_EQ(trashed.st_mtim.tv_sec, OLD_TIMES[1].tv_sec);
            EXPECT_EQ(trashed.st_mtim.tv_nsec, OLD_TIMES[1].tv_nsec);
            EXPECT_EQ(RecordedPath(trash / "info" / "GAME.D88.trashinfo"), (top / "disks" / "GAME.D88").string());
        } else {
            EXPECT_EQ(trashed.st_ino, inode) << "renamed, not copied";
            EXPECT_EQ(StatusOf(trash).st_mode & 07777, 0700u);
            EXPECT_EQ(RecordedPath(trash / "info" / "GAME.D88.trashinfo"), "disks/GAME.D88");
            EXPECT_FALSE(fs::exists(HomeTrash() / "files" / "GAME.D88"));
        }
        // Nothing of the user's in what others own.
        for (const char* planted : {"elsewhere", "sticky"}) {
            EXPECT_TRUE(ListingOf(top / planted).empty()) << planted;
        }
        if (fs::is_directory(top / ".Trash" / user) && c.where != SHARED_TOP_TRASH) {
            EXPECT_TRUE(ListingOf(top / ".Trash" / user).empty());
        }
        umount2(top.c_str(), MNT_DETACH);
        fs::remove_all(top);
        fs::remove_all(source);
    }
}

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
        MakeFile(disks / ".displaced", OLD, 0644);
        MakeFile(Files() / "before", {1}, 0644);
        EXPECT_EQ(OutsiderReads(Files() / "before"), c.trashMode != 0700) << "the fixture's trash lets the outsider in";
        EXPECT_FALSE(OutsiderReads(disks / ".displaced"));
        const ino_t inode = StatusOf(disks / ".displaced").st_ino;

        Probe probe =
            Displace("GAME.D88", c.chmodFails ? std::vector<std::string>{"FAIL_CALL=fchmod"} : std::vector<std::string>{});
        EXPECT_EQ(probe.kept, 1);
        EXPECT_EQ(probe.notice, (c.madePrivate ? MADE_PRIVATE + HomeTrash().string() + "\n" : "") + KEPT +
                                    (Files() / "GAME.D88").string() + "\n");
        EXPECT_EQ(ReadFileBytes(Files() / "GAME.D88"), OLD);
        EXPECT_FALSE(OutsiderReads(Files() / "GAME.D88"));
        EXPECT_FALSE(fs::exists(disks / ".displaced"));
        const struct stat trashed = StatusOf(Files() / "GAME.D88");
        if (c.chmodFails) {
            EXPECT_TRUE(Called("copy_file_range ")) << "the fixture's fchmod failed";
            EXPECT_NE(trashed.st_ino, inode) << "a copy, not a second name";
            EXPECT_EQ(trashed.st_mode & 07777, 0600u);
        } else {
            EXPECT_EQ(trashed.st_ino, inode);
            for (const fs::path& folder : {HomeTrash(), Files(), Info()}) {
                EXPECT_EQ(StatusOf(folder).st_mode & 077, 0u) << folder;
            }
        }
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
        MakeFile(disks / ".displaced", OLD);
        Probe probe = Displace("GAME.D88", {"HOME=" + c.home, "XDG_DATA_HOME=" + c.dataHome});
        EXPECT_EQ(probe.kept, c.kept ? 1 : 0);
        if (c.kept) {
            EXPECT_EQ(ReadFileBytes(Files() / "GAME.D88"), OLD);
            for (const fs::path& folder : {home / ".local", home / ".local" / "share", HomeTrash()}) {
                EXPECT_EQ(StatusOf(folder).st_mode & 07777, 0700u) << folder;
            }
        } else {
            EXPECT_EQ(probe.notice, NOT_KEPT + "there is no trash folder of the user's own.\n");
            EXPECT_EQ(ReadFileBytes(disks / ".displaced"), OLD) << "left where it was";
        }
        EXPECT_EQ(ListingOf(others), (std::vector<std::string>{".local/", "share/"}));
        EXPECT_EQ(ListingOf(others / ".local"), std::vector<std::string>{"share/"});
        EXPECT_TRUE(ListingOf(others / "share").empty());
        EXPECT_TRUE(ListingOf(roots).empty());
        EXPECT_EQ(ListingOf(shared), std::vector<std::string>{"x/"});
        EXPECT_TRUE(ListingOf(shared / "x").empty());
        fs::remove(disks / ".displaced");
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
// file without its record. A copy says it failed (the file is then not to be
// written); a displaced file stays where it was.
TEST_F(TrashOperations, AFailedStepLeavesNothingInTheTrash) {
    const std::string NO_ROOM = "the trash has no room for a copy";
    const std::string NOT_WRITTEN = "the trash can't be written";
    const struct {
        const char* what;
        bool copy;
        std::vector<std::string> settings;
        long sizeLimit;
        std::string why;
    } cases[] = {
        {"the copy fails", true, {"FAIL_CALL=copy_file_range"}, -1, NOT_WRITTEN},
        {"the copy finds no room", true, {"FAIL_CALL=copy_file_range", "FAIL_ERRNO=28"}, -1, NO_ROOM},
        {"the copy passes the quota", true, {"FAIL_CALL=copy_file_range", "FAIL_ERRNO=122"}, -1, NO_ROOM},
        {"the copy passes the file-size limit", true, {"FAIL_CALL=none"}, 65536,
         "a copy would pass the file-size limit"},
        {"the copy's sync fails", true, {"FAIL_CALL=fsync", "FAIL_MATCHING=/files/#"}, -1, NOT_WRITTEN},
        {"the copy can't be named", true, {"FAIL_CALL=linkat"}, -1, NOT_WRITTEN},
        {"the files folder's sync fails", true, {"FAIL_CALL=fsync", "FAIL_MATCHING=/files", "FAIL_NTH=2"}, -1,
         NOT_WRITTEN},
        {"the record finds no room", true, {"FAIL_CALL=write", "FAIL_ERRNO=28", "FAIL_MATCHING=/info/"}, -1, NO_ROOM},
        {"the record can't be named", true, {"FAIL_CALL=linkat", "FAIL_NTH=2"}, -1, NOT_WRITTEN},
        {"the info folder's sync fails", true, {"FAIL_CALL=fsync", "FAIL_MATCHING=/info", "FAIL_NTH=2"}, -1,
         NOT_WRITTEN},
        {"no sync succeeds", false, {"FAIL_CALL=fsync"}, -1, NOT_WRITTEN},
        {"no record can be written", false, {"FAIL_CALL=write", "FAIL_MATCHING=/info/"}, -1, NOT_WRITTEN},
        {"no file can be named", false, {"FAIL_CALL=linkat"}, -1, NOT_WRITTEN},
        {"no rename, then no copy", false, {"FAIL_CALL=renameat2", "FAIL_ERRNO=18"}, 65536,
         "a copy would pass the file-size limit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(home / ".local");
        fs::remove(logs / "calls");
        MakeFile(disks / (c.copy ? "GAME.D88" : ".displaced"), OLD);
        Probe probe = c.copy ? Copy("GAME.D88", c.settings, c.sizeLimit) : RunProbe({"displaced", disks.string(),
                                                                                      ".displaced", "GAME.D88"},
                                                                                     c.settings, c.sizeLimit);
        EXPECT_EQ(probe.kept, 0);
        EXPECT_EQ(probe.notice, NOT_KEPT + c.why + ".\n");
        EXPECT_EQ(ReadFileBytes(disks / (c.copy ? "GAME.D88" : ".displaced")), OLD);
        EXPECT_EQ(ListingOf(disks), std::vector<std::string>{c.copy ? "GAME.D88" : ".displaced"});
        EXPECT_TRUE(ListingOf(Files()).empty());
        EXPECT_TRUE(ListingOf(Info()).empty());
        fs::remove(disks / (c.copy ? "GAME.D88" : ".displaced"));
    }
}

// Killed at any step, a run leaves no record without its file and nothing
// half made in the trash; the old file is whole, where it stood or in the
// trash. A record left there by something else (without its file) never
// gets the file: killed before its own record, the file is under a name of
// its own.
TEST_F(TrashOperations, AKillAtAnyStepLeavesNoRecordWithoutItsFile) {
    const struct {
        bool copy;
        const char* call;
        int nth;
        bool staleRecord = false;
    } cases[] = {
        {false, "renameat2", 1}, {false, "fsync", 1}, {false, "write", 1},  {false, "fsync", 2},
        {false, "linkat", 1},    {false, "fsync", 3}, {true, "copy_file_range", 1},
        {true, "fsync", 1},      {true, "linkat", 1}, {true, "fsync", 2},   {true, "write", 1},
        {true, "fsync", 3},      {true, "linkat", 2}, {true, "fsync", 4},   {false, "linkat", 1, true},
        {true, "linkat", 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.copy ? "copy, " : "displaced, ") + c.call + " " + std::to_string(c.nth) +
                     (c.staleRecord ? ", a stale record" : ""));
        fs::remove_all(home / ".local");
        const std::string name = c.copy ? "GAME.D88" : ".displaced";
        MakeFile(disks / name, OLD);
        if (c.staleRecord) {
            MakeFolder(Info(), USER, 0700);
            MakeFolder(Files(), USER, 0700);
            SetMode(HomeTrash(), 0700);
            MakeFile(Info() / "GAME.D88.trashinfo", {});
        }
        std::vector<std::string> settings = {std::string("FAIL_CALL=") + c.call, "FAIL_NTH=" + std::to_string(c.nth),
                                             "FAIL_BY_SIGNAL=9"};
        if (std::string(c.call) == "write") {
            settings.push_back("FAIL_MATCHING=/info/");  // the record, not the probe's own output
        }
        Probe probe = c.copy ? Copy("GAME.D88", settings) : Displace("GAME.D88", settings);
        EXPECT_EQ(probe.signal, 9) << "killed at the step";
        std::vector<std::string> files = ListingOf(Files());
        std::vector<std::string> records = ListingOf(Info());
        if (c.staleRecord) {
            EXPECT_EQ(files, std::vector<std::string>{"GAME 2.D88"});
            EXPECT_EQ(records, std::vector<std::string>{"GAME.D88.trashinfo"});
            EXPECT_EQ(ReadFileBytes(Files() / "GAME 2.D88"), OLD);
            fs::remove(disks / name);
            continue;
        }
        EXPECT_TRUE(files.empty() || files == std::vector<std::string>{"GAME.D88"}) << testing::PrintToString(files);
        EXPECT_TRUE(records.empty() || records == std::vector<std::string>{"GAME.D88.trashinfo"})
            << testing::PrintToString(records);
        if (!records.empty()) {
            EXPECT_EQ(files, std::vector<std::string>{"GAME.D88"}) << "a record without its file";
        }
        if (!files.empty()) {
            EXPECT_EQ(ReadFileBytes(Files() / "GAME.D88"), OLD);
        }
        if (c.copy || files.empty()) {
            EXPECT_EQ(ReadFileBytes(disks / name), OLD) << "the old file is lost";
        }
        fs::remove(disks / name);
    }
}

}  // namespace
