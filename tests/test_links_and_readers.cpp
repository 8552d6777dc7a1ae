// Where other users' links and folders can't aim a run, and who may read what
// a run makes: the real programs run as root and as users the tests make up,
// among files and folders given to those users.
#include <gtest/gtest.h>

#include <acl/libacl.h>
#include <dirent.h>
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "program_runner.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Why a run may not write where the other user's file or folder stands.
const std::string NOT_YOURS = "Mandrast: The file or its folder is not yours to write, or is read-only.\n";
const std::string ANOTHER_USERS = "Mandrast: The file there is another user's.\n";

const std::string VELQUOR = VELQUOR_PROGRAM;
const std::string RACE_MAKER = RACE_MAKER_LIBRARY;
const std::string CALL_RECORDER = CALL_RECORDER_LIBRARY;

const Bytes P31_IMAGE = EvenTrackDataOnly(SeededBytes(655360, 7));
const Bytes D88_IMAGE = ExpectedSingleSidedD88(P31_IMAGE);
const Bytes PREVIOUS = SeededBytes(3000, 99);

// Users and a group that need no entry in the user database: the one who
// runs the program, and someone else who plants names; both in the group.
constexpr uid_t ATTACKER = 65534;
constexpr uid_t USER = 65533;
constexpr uid_t MEMBER = 65532;  // a third user, who only ever reads
constexpr gid_t SHARED_GROUP = 65530;
constexpr long ROOT = -1;  // a run as root, as the tests themselves run

struct stat StatusOf(const fs::path& path) {
    struct stat status = {};
    lstat(path.c_str(), &status);
    return status;
}

void SetMode(const fs::path& path, mode_t mode) {
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

void GiveTo(const fs::path& path, uid_t owner, gid_t group) {
    ASSERT_EQ(lchown(path.c_str(), owner, group), 0) << path;
}

// A folder made with the given owner, group and mode.
fs::path MakeFolder(const fs::path& path, uid_t owner, gid_t group, mode_t mode) {
    fs::create_directory(path);
    GiveTo(path, owner, group);
    SetMode(path, mode);
    return path;
}

// A file made with the given bytes, owner, group and mode.
void MakeFile(const fs::path& path, const Bytes& bytes, uid_t owner, gid_t group, mode_t mode) {
    WriteFileBytes(path, bytes);
    GiveTo(path, owner, group);
    SetMode(path, mode);
}

void MakeLink(const std::string& text, const fs::path& path, uid_t owner) {
    fs::create_symlink(text, path);
    GiveTo(path, owner, owner);
}

// Whether the user, with the user's own group and the extra one (-1: none),
// may open the file for reading.
bool CanRead(uid_t user, long extraGroup, const fs::path& path) {
    pid_t child = fork();
    if (child == 0) {
        gid_t groups[2] = {static_cast<gid_t>(user), static_cast<gid_t>(extraGroup)};
        if (setgroups(extraGroup >= 0 ? 2 : 1, groups) != 0 || setgid(user) != 0 || setuid(user) != 0) {
            _exit(2);
        }
        _exit(open(path.c_str(), O_RDONLY) >= 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "could not become user " << user;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Gives the file an ACL in the short text form ("u::rw,u:65534:---,...").
void SetAcl(const fs::path& path, const char* text) {
    acl_t access = acl_from_text(text);
    ASSERT_NE(access, nullptr) << text;
    ASSERT_EQ(acl_set_file(path.c_str(), ACL_TYPE_ACCESS, access), 0) << path;
    acl_free(access);
}

// Someone who should, or should not, be able to open a new image.
struct Reader {
    const char* who;
    uid_t user;
    long extraGroup;  // -1: none
    bool reads;
};

uid_t UserOf(long runAs) {
    return runAs < 0 ? 0 : static_cast<uid_t>(runAs);
}

// Another process, as the user given (-1: as root) and a member of the
// shared group, holding an exclusive lock on the file for as long as this
// stands.
struct HeldLock {
    pid_t holder = -1;
    bool taken = false;

    explicit HeldLock(const fs::path& path, long user = -1) {
        int ready[2];
        if (pipe(ready) != 0) {
            return;
        }
        holder = fork();
        if (holder == 0) {
            gid_t groups[2] = {static_cast<gid_t>(user), SHARED_GROUP};
            if (user >= 0 && (setgroups(2, groups) != 0 || setgid(static_cast<gid_t>(user)) != 0 ||
                              setuid(static_cast<uid_t>(user)) != 0)) {
                _exit(1);
            }
            int file = open(path.c_str(), O_RDONLY);
            if (file < 0 || flock(file, LOCK_EX) != 0 || write(ready[1], "x", 1) != 1) {
                _exit(1);
            }
            pause();
            _exit(0);
        }
        char signal = 0;
        taken = holder > 0 && read(ready[0], &signal, 1) == 1;
        close(ready[0]);
        close(ready[1]);
    }

    ~HeldLock() {
        if (holder > 0) {
            kill(holder, SIGKILL);
            waitpid(holder, nullptr, 0);
        }
    }
};

// Programs run as root and as the users above, from a copy any user may run,
// in a scratch folder any user may enter.
class LinksAndReaders : public ::testing::Test {
protected:
    ScratchFolder folder;
    std::string velquor;
    std::string raceMaker;
    std::string callRecorder;

    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root, to give files to other users and run as them";
        }
        SetMode(folder.path(), 0755);
        // A run as another user takes copies of these that it can reach.
        velquor = VELQUOR;
        raceMaker = RACE_MAKER;
        callRecorder = CALL_RECORDER;
        if (RunProgram(velquor, {"--version"}, {{}, -1, static_cast<long>(ATTACKER)}).exitStatus != 0) {
            GTEST_SKIP() << "other users can't reach the temporary folder here";
        }
    }

    // A run as the user (ROOT: as root), a member of the shared group unless
    // told otherwise.
    ProgramRun RunAs(long user, const fs::path& workingFolder, const std::vector<std::string>& arguments,
                     std::vector<std::string> environment = {}, bool inSharedGroup = true) {
        RunOptions options{workingFolder, -1, user};
        options.extraGroup = user >= 0 && inSharedGroup ? static_cast<long>(SHARED_GROUP) : -1;
        bool dataHomeGiven = false;
        for (const std::string& setting : environment) {
            dataHomeGiven = dataHomeGiven || setting.rfind("XDG_DATA_HOME=", 0) == 0;
        }
        if (user >= 0 && !dataHomeGiven) {  // a trash of the user's own, to take what the run replaces
            fs::path dataHome = folder / ("data-" + std::to_string(user));
            fs::create_directory(dataHome);
            chown(dataHome.c_str(), static_cast<uid_t>(user), static_cast<gid_t>(-1));
            SetMode(dataHome, 0700);
            environment.push_back("XDG_DATA_HOME=" + dataHome.string());
        }
        options.environment = std::move(environment);
        return RunProgram(velquor, arguments, options);
    }
};

// The link under the output's name, in folders that others may write or
// own: followed where the user or root made it, or where its maker owns what
// it leads to and the folder is not a shared sticky one; refused otherwise,
// with nothing touched.
TEST_F(LinksAndReaders, AnOutputLinkIsFollowedOnlyWhereNoOtherUserCouldAimIt) {
    const struct {
        const char* name;
        mode_t placeMode;  // the folder holding the input and the link
        uid_t placeOwner;
        long runAs;
        uid_t linkOwner;
        long targetOwner;  // -1: the link dangles
        bool followed;
    } cases[] = {
        {"group-shared sticky folder, a member's link to the user's file", 01770, 0, USER, ATTACKER, USER, false},
        {"group-shared sticky folder, a member's link to the member's file", 01770, 0, USER, ATTACKER, ATTACKER,
         false},
        {"group-shared sticky folder, a member's dangling link", 01770, 0, USER, ATTACKER, -1, false},
        {"group-shared sticky folder, root's run, a member's link", 01770, 0, ROOT, ATTACKER, 0, false},
        {"group-shared sticky folder, the user's own link", 01770, 0, USER, USER, USER, true},
        {"group-shared sticky folder, the folder owner's link", 01770, 0, USER, 0, USER, true},
        {"a user's 1777 folder, the user's link to root's file", 01777, ATTACKER, ROOT, ATTACKER, 0, false},
        {"a user's 1777 folder, the user's link to the user's file", 01777, ATTACKER, ROOT, ATTACKER, ATTACKER, true},
        {"another user's folder, that user's link to root's file", 0755, ATTACKER, ROOT, ATTACKER, 0, false},
        {"another user's folder, that user's dangling link", 0755, ATTACKER, ROOT, ATTACKER, -1, false},
        {"another user's folder, that user's link to a third user's file", 0755, ATTACKER, USER, ATTACKER, USER,
         false},
        {"another user's folder, root's own link", 0755, ATTACKER, ROOT, 0, 0, true},
        {"another user's folder, that user's link to that user's file", 0755, ATTACKER, ROOT, ATTACKER, ATTACKER,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder caseFolder;
        SetMode(caseFolder.path(), 0755);
        uid_t runner = UserOf(c.runAs);
        fs::path place = MakeFolder(caseFolder / "place", c.placeOwner, SHARED_GROUP, c.placeMode);
        // The folder the link leads into: the runner's own, as a home is.
        fs::path home = MakeFolder(caseFolder / "home", runner, runner, 0755);
        fs::path target = home / "TARGET.D88";
        if (c.targetOwner >= 0) {
            MakeFile(target, PREVIOUS, static_cast<uid_t>(c.targetOwner), static_cast<gid_t>(c.targetOwner), 0666);
        }
        MakeFile(place / "GAME.P31", P31_IMAGE, runner, runner, 0644);
        MakeLink(target.string(), place / "GAME.D88", c.linkOwner);

        ProgramRun run = RunAs(c.runAs, place, {"GAME.P31"});
        if (c.followed) {
            EXPECT_EQ(OutcomeOf(run), V_CREATED);
            EXPECT_EQ(ReadFileBytes(target), D88_IMAGE);
        } else {
            EXPECT_EQ(OutcomeOf(run), V_CANT_CREATE);
            if (c.targetOwner >= 0) {
                EXPECT_EQ(ReadFileBytes(target), PREVIOUS);
            }
            EXPECT_EQ(ListingOf(home), c.targetOwner >= 0 ? std::vector<std::string>{"TARGET.D88"}
                                                          : std::vector<std::string>{});
        }
        EXPECT_TRUE(fs::is_symlink(place / "GAME.D88"));
        EXPECT_EQ(ListingOf(place), (std::vector<std::string>{"GAME.D88", "GAME.P31"}));
    }
}

// Another user's link to a device in that user's folder: root's run writes
// nothing to it. The device is the test's own node of the full device, which
// fails every write, so a write shows as "Can't write…".
TEST_F(LinksAndReaders, AnotherUsersLinkToADeviceIsNotFollowed) {
    fs::path place = MakeFolder(folder / "place", ATTACKER, ATTACKER, 0755);
    fs::path devices = MakeFolder(folder / "devices", 0, 0, 0755);
    ASSERT_EQ(mknod((devices / "full").c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);
    int probe = open((devices / "full").c_str(), O_WRONLY);
    if (probe < 0) {
        GTEST_SKIP() << "device nodes don't open in the temporary folder here";
    }
    close(probe);
    MakeFile(place / "GAME.P31", P31_IMAGE, ATTACKER, ATTACKER, 0644);
    MakeLink((devices / "full").string(), place / "GAME.D88", ATTACKER);
    ProgramRun run = RunAs(ROOT, place, {"GAME.P31"});
    EXPECT_EQ(OutcomeOf(run), V_CANT_CREATE);

    // Root's own link to it is followed, and the device takes the writes.
    fs::remove(place / "GAME.D88");
    MakeLink((devices / "full").string(), place / "GAME.D88", 0);
    run = RunAs(ROOT, place, {"GAME.P31"});
    EXPECT_EQ(OutcomeOf(run), V_CANT_WRITE + "Mandrast: The disk is full.\n");
}

// Folder links on the output's way follow the same rules: a member's link in
// a group-shared sticky folder, or another user's link to a folder of
// someone else, is not followed; the user's own link and one to the link
// owner's own folder are.
TEST_F(LinksAndReaders, FolderLinksOnTheOutputsWayFollowTheSameRules) {
    const struct {
        const char* name;
        mode_t placeMode;
        uid_t placeOwner;
        long runAs;
        uid_t linkOwner;
        uid_t destinationOwner;  // of the folder the folder link leads to
        bool followed;
    } cases[] = {
        {"group-shared sticky folder, a member's folder link to the user's folder", 01770, 0, USER, ATTACKER, USER,
         false},
        {"group-shared sticky folder, a member's folder link to the member's folder", 01770, 0, USER, ATTACKER,
         ATTACKER, false},
        {"group-shared sticky folder, the user's own folder link", 01770, 0, USER, USER, USER, true},
        {"another user's folder, that user's link to root's folder", 0755, ATTACKER, ROOT, ATTACKER, 0, false},
        {"another user's folder, that user's link to that user's folder", 0755, ATTACKER, ROOT, ATTACKER, ATTACKER,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder caseFolder;
        SetMode(caseFolder.path(), 0755);
        uid_t runner = UserOf(c.runAs);
        fs::path place = MakeFolder(caseFolder / "place", c.placeOwner, SHARED_GROUP, c.placeMode);
        fs::path destination = MakeFolder(caseFolder / "destination", c.destinationOwner, c.destinationOwner, 0777);
        MakeFile(destination / "GAME.D88", PREVIOUS, c.destinationOwner, c.destinationOwner, 0666);
        MakeLink(destination.string(), place / "out", c.linkOwner);
        // The user's own folder, with the user's own link whose way goes
        // through place/out.
        fs::path work = MakeFolder(caseFolder / "work", runner, runner, 0755);
        MakeFile(work / "GAME.P31", P31_IMAGE, runner, runner, 0644);
        MakeLink((place / "out" / "GAME.D88").string(), work / "GAME.D88", runner);

        ProgramRun run = RunAs(c.runAs, work, {"GAME.P31"});
        EXPECT_EQ(OutcomeOf(run), c.followed ? V_CREATED : V_CANT_CREATE);
        EXPECT_EQ(ReadFileBytes(destination / "GAME.D88"), c.followed ? D88_IMAGE : PREVIOUS);
        EXPECT_EQ(ListingOf(destination), std::vector<std::string>{"GAME.D88"});
    }
}

// Root converts a file in another user's folder, through that user's folder
// link: the input may be read through it, but the output is not made where
// it leads, in a folder of root's.
TEST_F(LinksAndReaders, AnInputReadThroughAnotherUsersFolderLinkGivesNoOutputThere) {
    fs::path place = MakeFolder(folder / "place", ATTACKER, ATTACKER, 0755);
    fs::path rootsOwn = MakeFolder(folder / "roots", 0, 0, 0755);
    MakeFile(rootsOwn / "GAME.P31", P31_IMAGE, 0, 0, 0644);
    MakeFile(rootsOwn / "GAME.D88", PREVIOUS, 0, 0, 0644);
    MakeLink(rootsOwn.string(), place / "disks", ATTACKER);
    ProgramRun run = RunAs(ROOT, place, {"disks/GAME.P31"});
    EXPECT_EQ(OutcomeOf(run), V_CANT_CREATE);
    EXPECT_EQ(ReadFileBytes(rootsOwn / "GAME.D88"), PREVIOUS);
    EXPECT_EQ(ListingOf(rootsOwn), (std::vector<std::string>{"GAME.D88", "GAME.P31"}));
}

// The input's way: in a group-shared sticky folder a member's link, under the
// input's name or as a folder on its way, is not followed ("Can't open…",
// nothing made); the user's own links are.
TEST_F(LinksAndReaders, TheInputsLinksInAGroupSharedStickyFolderAreJudgedToo) {
    const struct {
        const char* name;
        bool folderLink;
        uid_t linkOwner;
        bool followed;
    } cases[] = {
        {"a member's link under the input's name", false, ATTACKER, false},
        {"a member's folder link on the input's way", true, ATTACKER, false},
        {"the user's own link under the input's name", false, USER, true},
        {"the user's own folder link on the input's way", true, USER, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder caseFolder;
        SetMode(caseFolder.path(), 0755);
        fs::path place = MakeFolder(caseFolder / "place", 0, SHARED_GROUP, 01770);
        fs::path home = MakeFolder(caseFolder / "home", USER, USER, 0755);
        MakeFile(home / "GAME.P31", P31_IMAGE, USER, USER, 0644);
        std::string argument;
        fs::path output;
        if (c.folderLink) {
            MakeLink(home.string(), place / "in", c.linkOwner);
            argument = "in/GAME.P31";
            output = home / "GAME.D88";
        } else {
            MakeLink((home / "GAME.P31").string(), place / "GAME.P31", c.linkOwner);
            argument = "GAME.P31";
            output = place / "GAME.D88";
        }
        ProgramRun run = RunAs(USER, place, {argument});
        EXPECT_EQ(OutcomeOf(run), c.followed ? V_CREATED : V_CANT_OPEN);
        EXPECT_EQ(fs::exists(output), c.followed);
        EXPECT_EQ(ListingOf(home), c.followed && c.folderLink ? (std::vector<std::string>{"GAME.D88", "GAME.P31"})
                                                              : std::vector<std::string>{"GAME.P31"});
    }
}

// A folder of the output's way that becomes another user's link just after
// the program looked at it (swapped in by a preloaded library at that very
// moment) is not followed; without the swap the same run writes its output.
// The folder is a group-shared sticky one, where the kernel itself would
// follow the link.
TEST_F(LinksAndReaders, AFolderSwappedForALinkAfterItWasLookedAtIsNotFollowed) {
    fs::path shared = MakeFolder(folder / "shared", 0, SHARED_GROUP, 01770);
    fs::path protectedFolder = MakeFolder(folder / "protected", 0, 0, 0755);
    MakeFile(protectedFolder / "GAME.D88", PREVIOUS, 0, 0, 0644);
    fs::path disks = MakeFolder(shared / "disks", ATTACKER, ATTACKER, 0777);
    MakeLink(protectedFolder.string(), shared / "disks.swap", ATTACKER);
    fs::path work = MakeFolder(folder / "work", 0, 0, 0755);
    MakeFile(work / "GAME.P31", P31_IMAGE, 0, 0, 0644);
    MakeLink((disks / "GAME.D88").string(), work / "GAME.D88", 0);

    ProgramRun run = RunAs(ROOT, work, {"GAME.P31"}, {"LD_PRELOAD=" + raceMaker, "SWAP_ON_LOOKUP=disks",
                                                      "ASAN_OPTIONS=verify_asan_link_order=0"});
    EXPECT_TRUE(fs::is_symlink(shared / "disks")) << "the swap did not happen";
    EXPECT_EQ(OutcomeOf(run), V_CANT_CREATE);
    EXPECT_EQ(ReadFileBytes(protectedFolder / "GAME.D88"), PREVIOUS);

    fs::remove(shared / "disks");
    fs::rename(shared / "disks.swap", shared / "disks");
    run = RunAs(ROOT, work, {"GAME.P31"});
    EXPECT_EQ(OutcomeOf(run), V_CREATED);
    EXPECT_EQ(ReadFileBytes(disks / "GAME.D88"), D88_IMAGE);
}

// The user's own output in a shared folder that becomes another user's file
// just after the program looked at it (swapped in at that very moment) is
// judged as what was opened: that user's bait, which is left alone.
TEST_F(LinksAndReaders, AFileSwappedInAfterItWasLookedAtIsJudgedAsItIs) {
    fs::path shared = MakeFolder(folder / "shared", 0, 0, 01777);
    MakeFile(shared / "GAME.P31", P31_IMAGE, 0, 0, 0644);
    MakeFile(shared / "GAME.D88", PREVIOUS, 0, 0, 0644);
    const Bytes bait = SeededBytes(2000, 7);
    MakeFile(shared / "GAME.D88.swap", bait, ATTACKER, ATTACKER, 0666);

    ProgramRun run = RunAs(ROOT, shared, {"GAME.P31"}, {"LD_PRELOAD=" + raceMaker, "SWAP_FILE_ON_LOOKUP=GAME.D88",
                                                        "ASAN_OPTIONS=verify_asan_link_order=0"});
    ASSERT_EQ(ReadFileBytes(shared / "GAME.D88.swap"), PREVIOUS) << "the swap did not happen";
    EXPECT_EQ(OutcomeOf(run), V_CANT_CREATE + ANOTHER_USERS);
    EXPECT_EQ(ReadFileBytes(shared / "GAME.D88"), bait);
}

// A relative folder link on the output's way is read from the folder that
// holds it, not from the working folder, where a decoy waits.
TEST_F(LinksAndReaders, ARelativeFolderLinkIsReadFromItsOwnFolder) {
    fs::path work = folder / "work";
    fs::create_directories(work / "disks" / "store");
    fs::create_directories(work / "store");
    WriteFileBytes(work / "disks" / "store" / "GAME.P31", P31_IMAGE);
    WriteFileBytes(work / "disks" / "store" / "GAME.D88", PREVIOUS);
    WriteFileBytes(work / "store" / "GAME.P31", P31_IMAGE);  // the decoy
    WriteFileBytes(work / "store" / "GAME.D88", PREVIOUS);
    fs::create_directory_symlink("store", work / "disks" / "current");
    ProgramRun run = RunAs(ROOT, work, {"disks/current/GAME.P31"});
    EXPECT_EQ(OutcomeOf(run), V_CREATED);
    EXPECT_EQ(ReadFileBytes(work / "disks" / "store" / "GAME.D88"), D88_IMAGE);
    EXPECT_EQ(ReadFileBytes(work / "store" / "GAME.D88"), PREVIOUS);
}

// Another user's FIFO in a shared folder, with a reader waiting on it, gets
// nothing; root's own FIFO there gets the image.
TEST_F(LinksAndReaders, AnotherUsersFifoWithAReaderInASharedFolderGetsNothing) {
    for (uid_t owner : {ATTACKER, static_cast<uid_t>(0)}) {
        SCOPED_TRACE(owner);
        ScratchFolder caseFolder;
        SetMode(caseFolder.path(), 0755);
        fs::path shared = MakeFolder(caseFolder / "shared", 0, 0, 01777);
        MakeFile(shared / "GAME.P31", P31_IMAGE, 0, 0, 0644);
        ASSERT_EQ(mkfifo((shared / "GAME.D88").c_str(), 0666), 0);
        GiveTo(shared / "GAME.D88", owner, owner);
        int reader = open((shared / "GAME.D88").c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        Bytes received;
        std::atomic<bool> finished{false};
        std::thread drain([&] {
            char chunk[65536];
            for (;;) {
                bool last = finished;  // once the run is over, what is left is read to the end
                ssize_t got;
                while ((got = read(reader, chunk, sizeof chunk)) > 0) {
                    received.insert(received.end(), chunk, chunk + got);
                }
                if (last) {
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        ProgramRun run = RunAs(ROOT, shared, {"GAME.P31"});
        finished = true;
        drain.join();
        close(reader);
        EXPECT_EQ(OutcomeOf(run), owner == 0 ? V_CREATED : V_CANT_CREATE + ANOTHER_USERS);
        EXPECT_EQ(received, owner == 0 ? D88_IMAGE : Bytes{});
    }
}

// Root replaces another user's file in that user's 1755 folder: root may take
// the name away, so the file is renamed over and put in root's trash, not
// written in place.
TEST_F(LinksAndReaders, RootReplacesAFileInAnotherUsersStickyFolderByARename) {
    fs::path place = MakeFolder(folder / "place", ATTACKER, ATTACKER, 01755);
    MakeFile(place / "GAME.P31", P31_IMAGE, ATTACKER, ATTACKER, 0644);
    MakeFile(place / "GAME.D88", PREVIOUS, ATTACKER, ATTACKER, 0644);
    fs::path data = MakeFolder(folder / "data", 0, 0, 0700);
    ino_t before = StatusOf(place / "GAME.D88").st_ino;
    ProgramRun run = RunAs(ROOT, place, {"GAME.P31"}, {"XDG_DATA_HOME=" + data.string()});
    EXPECT_EQ(OutcomeOf(run), V_CREATED);
    EXPECT_EQ(ReadFileBytes(place / "GAME.D88"), D88_IMAGE);
    EXPECT_NE(StatusOf(place / "GAME.D88").st_ino, before);
    std::vector<std::string> trashed = ListingOf(data / "Trash" / "files");
    ASSERT_EQ(trashed.size(), 1u);
    EXPECT_EQ(ReadFileBytes(data / "Trash" / "files" / trashed[0]), PREVIOUS);
    EXPECT_EQ(StatusOf(place / "GAME.D88").st_uid, ATTACKER);
}

// A file that comes under the name after the run looked at it (there was
// none) is judged by the same rules as one that stood there from the start:
// where they refuse it, it stays under the name and nothing goes to the
// trash, even where the system would let the run exchange it (root; the
// sticky folder's owner).
TEST_F(LinksAndReaders, AFileThatComesUnderTheNameAfterTheLookIsJudgedTheSame) {
    const struct {
        const char* name;
        mode_t placeMode;
        uid_t placeOwner;
        long runAs;
        uid_t newcomerOwner;
        bool link;  // the newcomer is a link to a file of its owner's
        const Bytes& bytes;  // the newcomer's (the image's: it would be kept as it is)
        bool replaced;
        const char* comesAt;  // the call before which it comes
    } cases[] = {
        {"root's 1777 folder, root's run, another user's file", 01777, 0, ROOT, ATTACKER, false, PREVIOUS, false,
         "linkat"},
        {"root's 1777 folder, root's run, another user's file holding the image", 01777, 0, ROOT, ATTACKER, false,
         D88_IMAGE, false, "linkat"},
        {"root's 1777 folder, root's run, another user's file holding the image, before the image is synced", 01777,
         0, ROOT, ATTACKER, false, D88_IMAGE, false, "fsync"},
        {"root's 1777 folder, root's run, another user's link", 01777, 0, ROOT, ATTACKER, true, PREVIOUS, false,
         "linkat"},
        {"the user's own 1777 folder, another user's file", 01777, USER, USER, ATTACKER, false, PREVIOUS, false,
         "linkat"},
        {"group-shared sticky folder, the user's own file", 01770, 0, USER, USER, false, PREVIOUS, true, "linkat"},
        {"the user's own folder, the user's own file", 0755, USER, USER, USER, false, PREVIOUS, true, "linkat"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder caseFolder;
        SetMode(caseFolder.path(), 0755);
        uid_t runner = UserOf(c.runAs);
        fs::path place = MakeFolder(caseFolder / "place", c.placeOwner, SHARED_GROUP, c.placeMode);
        fs::path data = MakeFolder(caseFolder / "data", runner, runner, 0700);
        MakeFile(place / "GAME.P31", P31_IMAGE, runner, runner, 0644);
        fs::path newcomer = place / "NEWCOMER";
        if (c.link) {
            fs::path target = MakeFolder(caseFolder / "theirs", c.newcomerOwner, c.newcomerOwner, 0755) / "T.D88";
            MakeFile(target, PREVIOUS, c.newcomerOwner, c.newcomerOwner, 0666);
            MakeLink(target.string(), newcomer, c.newcomerOwner);
        } else {
            MakeFile(newcomer, c.bytes, c.newcomerOwner, c.newcomerOwner, 0666);
        }
        ino_t newcomerIdentity = StatusOf(newcomer).st_ino;

        // The newcomer is renamed under the name just before the run names
        // its image, or syncs it: the name stood empty when the run looked.
        ProgramRun run = RunAs(c.runAs, place, {"GAME.P31"},
                               {"XDG_DATA_HOME=" + data.string(), "LD_PRELOAD=" + callRecorder,
                                "ASAN_OPTIONS=verify_asan_link_order=0", "SWAP_CALL=" + std::string(c.comesAt), "SWAP_FROM=" + newcomer.string(),
                                "SWAP_TO=" + (place / "GAME.D88").string()});
        EXPECT_FALSE(fs::exists(fs::symlink_status(newcomer))) << "the newcomer never came";
        EXPECT_EQ(ListingOf(place), (std::vector<std::string>{"GAME.D88", "GAME.P31"}));
        std::vector<std::string> trashed =
            fs::exists(data / "Trash" / "files") ? ListingOf(data / "Trash" / "files") : std::vector<std::string>{};
        if (c.replaced) {
            EXPECT_EQ(OutcomeOf(run), V_CREATED);
            EXPECT_EQ(ReadFileBytes(place / "GAME.D88"), D88_IMAGE);
            ASSERT_EQ(trashed.size(), 1u);
            EXPECT_EQ(ReadFileBytes(data / "Trash" / "files" / trashed[0]), PREVIOUS);
        } else {
            EXPECT_EQ(OutcomeOf(run),
                      V_CANT_WRITE + (c.link ? "Mandrast: That is not a regular file.\n" : ANOTHER_USERS));
            EXPECT_EQ(StatusOf(place / "GAME.D88").st_ino, newcomerIdentity);
            EXPECT_EQ(StatusOf(place / "GAME.D88").st_uid, c.newcomerOwner);
            EXPECT_EQ(trashed, std::vector<std::string>{});
        }
    }
}

// Nobody gains a reader: the new image is readable by nobody who could not
// read both the input and the file it replaces, whatever the folder, the
// planted file, the ACLs or the run's user; those who could read both still
// can. Who could write the replaced file still may.
TEST_F(LinksAndReaders, NobodyGainsAReader) {
    const Reader attacker = {"the other user", ATTACKER, -1, false};
    const Reader attackerInGroup = {"the other user, in the shared group", ATTACKER, SHARED_GROUP, false};
    const Reader user = {"the user", USER, -1, true};
    // Where the ACLs of the input and of the file it replaces are not alike,
    // the image is the running user's (root's) alone.
    const Reader shutOut = {"the user, where ACLs differ", USER, -1, false};
    const struct {
        const char* name;
        mode_t folderMode;
        uid_t folderOwner;
        gid_t folderGroup;
        uid_t inputOwner;
        gid_t inputGroup;
        mode_t inputMode;
        const char* inputAcl;  // null: plain permission bits
        bool old;              // a file stands under the output's name
        uid_t oldOwner;
        gid_t oldGroup;
        mode_t oldMode;
        const char* oldAcl;
        long runAs;
        bool inSharedGroup;
        std::vector<Reader> readers;
        int modeAfter;  // -1: not looked at
    } cases[] = {
        {"set-group folder, a member's planted 0664 file, the user's 0600 input", 02775, 0, SHARED_GROUP, USER,
         SHARED_GROUP, 0600, nullptr, true, ATTACKER, SHARED_GROUP, 0664, nullptr, USER, true,
         {attackerInGroup, user}, 0620},
        {"set-group folder, a member's planted 0664 file, the user's 0644 input", 02775, 0, SHARED_GROUP, USER,
         SHARED_GROUP, 0644, nullptr, true, ATTACKER, SHARED_GROUP, 0664, nullptr, USER, true,
         {{"the other user, in the shared group", ATTACKER, SHARED_GROUP, true}, user}, 0664},
        {"the old output's ACL shuts a user out", 0755, 0, 0, 0, 0, 0644, nullptr, true, 0, 0, 0644,
         "u::rw,u:65534:---,g::r,m::r,o::r", ROOT, true, {attacker, {"the user", USER, -1, false}}, 0600},
        {"the old output's mask withholds a named group's rights", 0755, 0, 0, 0, 0, 0644, nullptr, true, 0, 0, 0600,
         "u::rw,g::r,g:65530:r,m::-,o::-", ROOT, true, {{"a member of the named group", USER, SHARED_GROUP, false}},
         -1},
        {"the old output's ACL lets a user read whom the input does not", 0755, 0, 0, 0, 0, 0600, nullptr, true, 0, 0,
         0600, "u::rw,u:65533:r,g::-,m::r,o::-", ROOT, true, {{"the named user", USER, -1, false}}, -1},
        {"the input's ACL shuts a user out, a new output", 0755, 0, 0, 0, 0, 0644,
         "u::rw,u:65534:---,g::r,m::r,o::r", false, 0, 0, 0, nullptr, ROOT, true, {attacker, shutOut}, 0600},
        {"the input's ACL shuts a user out, a plain old output", 0755, 0, 0, 0, 0, 0644,
         "u::rw,u:65534:---,g::r,m::r,o::r", true, 0, 0, 0644, nullptr, ROOT, true, {attacker, shutOut}, 0600},
        {"the input's ACL shuts a group out", 0755, 0, 0, 0, 0, 0644, "u::rw,g::r,g:65530:---,m::r,o::r", false, 0,
         0, 0, nullptr, ROOT, true, {{"a member of the group", USER, SHARED_GROUP, false}, shutOut}, 0600},
        // A new file has the group the folder gives it, which reads nothing
        // that everyone may not.
        {"a set-group folder of another group, an input only its own group reads", 02775, 0, ATTACKER, 0,
         SHARED_GROUP, 0640, nullptr, false, 0, 0, 0, nullptr, ROOT, true,
         {attacker, {"the user, in the input's group", USER, SHARED_GROUP, false}}, 0600},
        // Under an empty mask the kernel does not look at the ACL: a user or
        // group named without rights would read as one of the others.
        {"the input's ACL shuts a user out, an old output only the others read", 0755, 0, 0, 0, 0, 0644,
         "u::rw,u:65534:---,g::r,m::r,o::r", true, 0, 0, 0604, nullptr, ROOT, true, {attacker}, -1},
        {"the input's own group may not read it, which the others may", 0777, 0, 0, USER, SHARED_GROUP, 0604, nullptr,
         false, 0, 0, 0, nullptr, USER, true, {attackerInGroup, user}, -1},
        // The old file's group is not the user's to give: the image has the
        // input's, whose members could read the input, and the old file as
        // anyone else.
        {"the old file's group is not the input's", 0777, 0, 0, USER, USER, 0644, nullptr, true, ATTACKER,
         SHARED_GROUP, 0666, nullptr, USER, false, {{"a member of the user's own group", ATTACKER, USER, true}},
         0666},
        {"the old file's group is not the input's, which alone reads it", 0777, 0, 0, USER, USER, 0640, nullptr,
         true, ATTACKER, SHARED_GROUP, 0606, nullptr, USER, false,
         {{"a member of the old file's group", ATTACKER, SHARED_GROUP, false}}, 0600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder caseFolder;
        SetMode(caseFolder.path(), 0755);
        fs::path place = MakeFolder(caseFolder / "place", c.folderOwner, c.folderGroup, c.folderMode);
        MakeFile(place / "GAME.P31", P31_IMAGE, c.inputOwner, c.inputGroup, c.inputMode);
        if (c.inputAcl != nullptr) {
            SetAcl(place / "GAME.P31", c.inputAcl);
        }
        if (c.old) {
            MakeFile(place / "GAME.D88", PREVIOUS, c.oldOwner, c.oldGroup, c.oldMode);
            if (c.oldAcl != nullptr) {
                SetAcl(place / "GAME.D88", c.oldAcl);
            }
        }
        ProgramRun run = RunAs(c.runAs, place, {"GAME.P31"}, {}, c.inSharedGroup);
        ASSERT_EQ(run.standardOutput, V_CREATED) << run.standardError;
        ASSERT_EQ(ReadFileBytes(place / "GAME.D88"), D88_IMAGE);
        for (const Reader& reader : c.readers) {
            EXPECT_EQ(CanRead(reader.user, reader.extraGroup, place / "GAME.D88"), reader.reads) << reader.who;
        }
        if (c.modeAfter >= 0) {
            EXPECT_EQ(StatusOf(place / "GAME.D88").st_mode & 07777, static_cast<mode_t>(c.modeAfter));
        }
    }
}

// Root converts an input that another user's link leads to, a file of root's
// that only root may read, beside that user's own output: the image is not
// given to that user, and no one else may read it. The same user's own input
// gives that user's output back to them.
TEST_F(LinksAndReaders, AnImageOfAFileAUserCouldNotReadIsNotGivenToThem) {
    for (bool ownInput : {false, true}) {
        SCOPED_TRACE(ownInput ? "the user's own input" : "root's private input");
        ScratchFolder caseFolder;
        SetMode(caseFolder.path(), 0755);
        fs::path place = MakeFolder(caseFolder / "place", ATTACKER, ATTACKER, 0755);
        fs::path rootsOwn = MakeFolder(caseFolder / "roots", 0, 0, 0700);
        if (ownInput) {
            MakeFile(place / "GAME.P31", P31_IMAGE, ATTACKER, ATTACKER, 0644);
        } else {
            MakeFile(rootsOwn / "SECRET.P31", P31_IMAGE, 0, 0, 0600);
            MakeLink((rootsOwn / "SECRET.P31").string(), place / "GAME.P31", ATTACKER);
        }
        MakeFile(place / "GAME.D88", PREVIOUS, ATTACKER, ATTACKER, 0644);
        ProgramRun run = RunAs(ROOT, place, {"GAME.P31"});
        ASSERT_EQ(run.standardOutput, V_CREATED) << run.standardError;
        EXPECT_EQ(CanRead(ATTACKER, -1, place / "GAME.D88"), ownInput);
        EXPECT_EQ(CanRead(USER, -1, place / "GAME.D88"), ownInput);
        EXPECT_EQ(StatusOf(place / "GAME.D88").st_uid, ownInput ? ATTACKER : 0u);
    }
}

// Drains a FIFO from the moment it is made, so that a run may open it for
// writing, and keeps what it received.
class FifoDrain {
public:
    explicit FifoDrain(const fs::path& fifo) : reader_(open(fifo.c_str(), O_RDONLY | O_NONBLOCK)) {
        thread_ = std::thread([this] {
            char chunk[65536];
            for (;;) {
                bool last = finished_;  // once the run is over, what is left is read to the end
                ssize_t got;
                while ((got = read(reader_, chunk, sizeof chunk)) > 0) {
                    received_.insert(received_.end(), chunk, chunk + got);
                }
                if (last) {
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    ~FifoDrain() { Finish(); }
    bool Open() const { return reader_ >= 0; }
    const Bytes& Finish() {
        if (thread_.joinable()) {
            finished_ = true;
            thread_.join();
            close(reader_);
        }
        return received_;
    }

private:
    int reader_;
    std::atomic<bool> finished_{false};
    Bytes received_;
    std::thread thread_;
};

// An output written in place (a FIFO, a device, the user's own file in a
// folder that takes no new file) takes the image only where that gives it no
// reader who could not read the input: another user's file, FIFO or device is
// never written in place, and the user's own file only where no one else may
// read it who may not read the input. Otherwise "Can't create…", with nothing
// touched. The user's own FIFO and root's null device take the image as ever.
TEST_F(LinksAndReaders, AnOutputWrittenInPlaceGivesNoOneANewReader) {
    enum OutputKind { SECOND_NAME, SINGLE_NAME, FIFO, NULL_DEVICE };
    const struct {
        const char* name;
        mode_t placeMode;
        uid_t placeOwner;
        gid_t placeGroup;
        bool inputThroughLink;  // the other user's link to a file only root may read
        uid_t inputOwner;
        gid_t inputGroup;
        mode_t inputMode;
        const char* inputAcl;
        OutputKind output;
        uid_t outputOwner;
        gid_t outputGroup;
        mode_t outputMode;
        long runAs;
        bool written;
        std::vector<Reader> readers;  // of a regular file written in place
        int modeAfter;                // -1: not looked at
    } cases[] = {
        {"root's run, another user's FIFO, the input read through that user's link", 0755, ATTACKER, ATTACKER, true,
         0, 0, 0600, nullptr, FIFO, ATTACKER, ATTACKER, 0600, ROOT, false, {}, -1},
        {"root's run, another user's FIFO that user may read the input for, others too", 0755, ATTACKER, ATTACKER,
         false, 0, 0, 0600, "u::rw,u:65534:r,g::-,m::r,o::-", FIFO, ATTACKER, ATTACKER, 0644, ROOT, false, {}, -1},
        {"root's run, another user's FIFO that user may read the input for, no one else", 0755, ATTACKER, ATTACKER,
         false, 0, 0, 0600, "u::rw,u:65534:r,g::-,m::r,o::-", FIFO, ATTACKER, ATTACKER, 0600, ROOT, false, {}, -1},
        {"set-group folder, a member's FIFO, the user's 0600 input", 02775, 0, SHARED_GROUP, false, USER,
         SHARED_GROUP, 0600, nullptr, FIFO, ATTACKER, SHARED_GROUP, 0666, USER, false, {}, -1},
        {"set-group folder, the user's own FIFO, the user's 0600 input", 02775, 0, SHARED_GROUP, false, USER,
         SHARED_GROUP, 0600, nullptr, FIFO, USER, SHARED_GROUP, 0666, USER, true, {}, -1},
        {"another user's 1777 folder, that user's 0666 file, the user's 0644 input", 01777, ATTACKER, ATTACKER, false,
         USER, USER, 0644, nullptr, SINGLE_NAME, ATTACKER, ATTACKER, 0666, USER, false, {}, -1},
        {"a folder shut to the user, another user's 0666 file, the user's 0644 input", 0755, ATTACKER, ATTACKER,
         false, USER, USER, 0644, nullptr, SINGLE_NAME, ATTACKER, ATTACKER, 0666, USER, false, {}, -1},
        {"a folder shut to the user, the user's 0644 file, the user's 0600 input", 0755, ATTACKER, ATTACKER, false,
         USER, USER, 0600, nullptr, SINGLE_NAME, USER, USER, 0644, USER, false, {}, -1},
        {"a folder shut to the user, the user's 0644 file, the user's 0644 input", 0755, ATTACKER, ATTACKER, false,
         USER, USER, 0644, nullptr, SINGLE_NAME, USER, USER, 0644, USER, true,
         {{"the other user", ATTACKER, -1, true}}, 0644},
        {"a folder shut to the user, the user's 0600 file with a second name, the user's 0600 input", 0755, ATTACKER,
         ATTACKER, false, USER, USER, 0600, nullptr, SECOND_NAME, USER, USER, 0600, USER, true,
         {{"the other user", ATTACKER, -1, false}}, 0600},
        {"root's null device, the user's 0600 input", 0755, USER, USER, false, USER, USER, 0600, nullptr, NULL_DEVICE,
         0, 0, 0666, USER, true, {}, -1},
        {"another user's null device, the input read through that user's link", 0755, ATTACKER, ATTACKER, true, 0, 0,
         0600, nullptr, NULL_DEVICE, ATTACKER, ATTACKER, 0600, ROOT, false, {}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder caseFolder;
        SetMode(caseFolder.path(), 0755);
        fs::path place = MakeFolder(caseFolder / "place", c.placeOwner, c.placeGroup, c.placeMode);
        fs::path input = place / "GAME.P31";
        if (c.inputThroughLink) {
            fs::path rootsOwn = MakeFolder(caseFolder / "roots", 0, 0, 0700);
            input = rootsOwn / "SECRET.P31";
            MakeLink(input.string(), place / "GAME.P31", ATTACKER);
        }
        MakeFile(input, P31_IMAGE, c.inputOwner, c.inputGroup, c.inputMode);
        if (c.inputAcl != nullptr) {
            SetAcl(input, c.inputAcl);
        }
        fs::path output = place / "GAME.D88";
        fs::path secondName = MakeFolder(caseFolder / "keep", c.outputOwner, c.outputGroup, 0755) / "copy";
        if (c.output == FIFO) {
            ASSERT_EQ(mkfifo(output.c_str(), 0600), 0);
        } else if (c.output == NULL_DEVICE) {
            fs::path node = MakeFolder(caseFolder / "devices", 0, 0, 0755) / "null";
            ASSERT_EQ(mknod(node.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
            int probe = open(node.c_str(), O_WRONLY);
            if (probe < 0) {
                continue;  // device nodes don't open in the temporary folder here
            }
            close(probe);
            GiveTo(node, c.outputOwner, c.outputGroup);
            SetMode(node, c.outputMode);
            MakeLink(node.string(), output, c.placeOwner);
        } else {
            WriteFileBytes(output, PREVIOUS);
            if (c.output == SECOND_NAME) {
                fs::create_hard_link(output, secondName);
            }
        }
        if (c.output != NULL_DEVICE) {
            GiveTo(output, c.outputOwner, c.outputGroup);
            SetMode(output, c.outputMode);
        }
        struct stat before = StatusOf(output);
        std::unique_ptr<FifoDrain> drain;
        if (c.output == FIFO) {
            drain = std::make_unique<FifoDrain>(output);
            ASSERT_TRUE(drain->Open());
        }

        // A trash of the runner's own, for the copy of a file's old bytes.
        uid_t runner = c.runAs < 0 ? 0 : static_cast<uid_t>(c.runAs);
        fs::path data = MakeFolder(caseFolder / "data", runner, runner, 0700);
        ProgramRun run = RunAs(c.runAs, place, {"GAME.P31"}, {"XDG_DATA_HOME=" + data.string()});
        // A file kept from its new reader in a folder shut to the user: the
        // folder takes no new file from the user.
        bool shutFolder = c.output == SINGLE_NAME && c.placeMode == 0755;
        EXPECT_EQ(OutcomeOf(run), c.written    ? V_CREATED
                                  : shutFolder ? V_CANT_CREATE + NOT_YOURS
                                               : V_CANT_CREATE + ANOTHER_USERS);
        if (c.output == FIFO) {
            EXPECT_EQ(drain->Finish(), c.written ? D88_IMAGE : Bytes{});
        } else if (c.output != NULL_DEVICE) {
            EXPECT_EQ(ReadFileBytes(output), c.written ? D88_IMAGE : PREVIOUS);
            EXPECT_EQ(StatusOf(output).st_ino, before.st_ino) << "written in place";
            if (c.output == SECOND_NAME) {
                EXPECT_EQ(ReadFileBytes(secondName), c.written ? D88_IMAGE : PREVIOUS);
            }
            for (const Reader& reader : c.readers) {
                EXPECT_EQ(CanRead(reader.user, reader.extraGroup, output), reader.reads) << reader.who;
            }
            int modeAfter = c.written ? c.modeAfter : static_cast<int>(before.st_mode & 07777);
            if (modeAfter >= 0) {
                EXPECT_EQ(StatusOf(output).st_mode & 07777, static_cast<mode_t>(modeAfter));
            }
        }
        EXPECT_EQ(ListingOf(place), (std::vector<std::string>{"GAME.D88", "GAME.P31"}));
    }
}

// An input's own bits don't say who may read it: a folder on its way may shut
// others out. Read through another user's link into a folder of theirs, the
// image of a file that user could not reach goes neither into their file nor
// into a new file they may read; one they could reach still does.
TEST_F(LinksAndReaders, AnInputOutOfTheOtherUsersReachStaysOutOfIt) {
    const struct {
        const char* name;
        mode_t inputFolderMode;
        bool outputStands;  // the other user's 0666 file, written in place
        std::string outcome;
        bool otherReads;
    } cases[] = {
        {"a private folder, the other user's file", 0700, true, V_CANT_CREATE + NOT_YOURS, false},
        {"a private folder, a new file", 0700, false, V_CREATED, false},
        // Away from its input's folder an image is the user's alone, whatever
        // the folders' modes: the other user's file is not written in place.
        {"an open folder, the other user's file", 0755, true, V_CANT_CREATE + NOT_YOURS, false},
        {"an open folder, a new file", 0755, false, V_CREATED, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder caseFolder;
        SetMode(caseFolder.path(), 0755);
        fs::path own = MakeFolder(caseFolder / "own", USER, USER, c.inputFolderMode);
        MakeFile(own / "SECRET.P31", P31_IMAGE, USER, USER, 0644);
        fs::path theirs = MakeFolder(caseFolder / "theirs", ATTACKER, ATTACKER, c.outputStands ? 0755 : 0777);
        MakeLink((own / "SECRET.P31").string(), theirs / "GAME.P31", ATTACKER);
        if (c.outputStands) {
            MakeFile(theirs / "GAME.D88", PREVIOUS, ATTACKER, ATTACKER, 0666);
        }
        ProgramRun run = RunAs(USER, theirs, {"GAME.P31"});
        EXPECT_EQ(OutcomeOf(run), c.outcome);
        bool written = c.outcome == V_CREATED;
        EXPECT_EQ(ReadFileBytes(theirs / "GAME.D88"), written ? D88_IMAGE : PREVIOUS);
        EXPECT_EQ(CanRead(ATTACKER, -1, theirs / "GAME.D88"), written ? c.otherReads : true);
    }
}

// The replaced file's extended attributes stay with the new image, as a copy
// that keeps everything keeps them.
TEST_F(LinksAndReaders, TheReplacedFilesExtendedAttributesAreKept) {
    MakeFile(folder / "GAME.P31", P31_IMAGE, 0, 0, 0644);
    MakeFile(folder / "GAME.D88", PREVIOUS, 0, 0, 0644);
    const std::string note = "from the first disk";
    if (setxattr((folder / "GAME.D88").c_str(), "user.note", note.data(), note.size(), 0) != 0) {
        GTEST_SKIP() << "the temporary folder takes no extended attributes here";
    }
    ASSERT_EQ(RunAs(ROOT, folder.path(), {"GAME.P31"}).standardOutput, V_CREATED);
    char kept[64] = {};
    EXPECT_EQ(getxattr((folder / "GAME.D88").c_str(), "user.note", kept, sizeof kept),
              static_cast<ssize_t>(note.size()));
    EXPECT_EQ(std::string(kept), note);
    EXPECT_EQ(ReadFileBytes(folder / "GAME.D88"), D88_IMAGE);
}

// A process that holds the input's lock and never lets go, as anyone who may
// read the file can: the run reads the file at once, D88 and P31 alike, and
// without waiting for the lock of a user other than the one who runs it,
// even on a file that no one else may open (root's run on another user's
// private file). A lock that the run finds taken leaves a mark.
TEST_F(LinksAndReaders, ALockHeldByAReaderCantShutARunOut) {
    const std::string orvenel = ORVENEL_PROGRAM;
    // The P31 image that orvenel makes of the D88 image, unlocked.
    WriteFileBytes(folder / "REFERENCE.D88", D88_IMAGE);
    ASSERT_EQ(RunProgram(orvenel, {"REFERENCE.D88"}, {folder.path()}).standardOutput, O_CREATED);
    const Bytes p31FromD88 = ReadFileBytes(folder / "REFERENCE.P31");
    fs::path marks = MakeFolder(folder / "marks", 0, 0, 0777);
    const struct {
        const std::string& program;
        const char* input;
        const Bytes& inputBytes;
        const char* output;
        const Bytes& expected;
        const std::string& created;
        long runAs;
        uid_t inputOwner;
        gid_t inputGroup;
        mode_t inputMode;
    } cases[] = {
        {velquor, "GAME.P31", P31_IMAGE, "GAME.D88", D88_IMAGE, V_CREATED, USER, USER, USER, 0644},
        {orvenel, "DISK.D88", D88_IMAGE, "DISK.P31", p31FromD88, O_CREATED, USER, USER, USER, 0644},
        {velquor, "GAME.P31", P31_IMAGE, "GAME.D88", D88_IMAGE, V_CREATED, ROOT, ATTACKER, ATTACKER, 0600},
        // The user's own file that only a group, the locker's, may read.
        {velquor, "GAME.P31", P31_IMAGE, "GAME.D88", D88_IMAGE, V_CREATED, USER, USER, SHARED_GROUP, 0640},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.input << " of user " << c.inputOwner << ", mode " << std::oct
                                          << c.inputMode);
        fs::path place = MakeFolder(folder / "place", USER, USER, 0755);
        MakeFile(place / c.input, c.inputBytes, c.inputOwner, c.inputGroup, c.inputMode);
        fs::path mark = marks / "lock refused";
        ProgramRun run;
        {
            HeldLock lock(place / c.input, static_cast<long>(ATTACKER));
            ASSERT_TRUE(lock.taken) << "the lock was not taken";
            RunOptions options{place, -1, c.runAs};
            options.environment = {"LD_PRELOAD=" + callRecorder, "ASAN_OPTIONS=verify_asan_link_order=0",
                                   "MARK_FILE=" + mark.string()};
            run = RunProgram(c.program, {c.input}, options);
        }
        EXPECT_EQ(run.standardOutput, c.created) << run.standardError;
        EXPECT_EQ(ReadFileBytes(place / c.output), c.expected);
        EXPECT_FALSE(fs::exists(mark)) << "the run waited for another user's lock";
        fs::remove_all(place);
        fs::remove(mark);
    }
}

// The image keeps the group of the file it replaces where the user may give
// it (a member replacing a shared file keeps it the group's), and each class
// reads it only where it could read both files; a new file has the group the
// folder gives it, its bits narrowed by the umask; an input that is no file
// (a FIFO, a device) gives the image to the user alone; and a folder's
// default ACL unlike the input's leaves no entry behind a mask.
TEST_F(LinksAndReaders, TheImageKeepsTheReplacedFilesGroupAndNoClassReadsWhatBothFilesDidntLetIt) {
    enum InputKind { PLAIN, FIFO_INPUT, ZERO_DEVICE };
    const struct {
        const char* name;
        mode_t folderMode;
        gid_t folderGroup;
        const char* folderDefaultAcl;
        InputKind inputKind;
        gid_t inputGroup;
        mode_t inputMode;
        bool old;
        uid_t oldOwner;
        gid_t oldGroup;
        mode_t oldMode;
        mode_t umask;
        bool inSharedGroup;
        gid_t groupAfter;
        mode_t modeAfter;
        std::vector<Reader> readers;
    } cases[] = {
        {"a member replaces another user's group-writable shared file", 0777, 0, nullptr, PLAIN, USER, 0644, true,
         ATTACKER, SHARED_GROUP, 0664, 022, true, SHARED_GROUP, 0664, {{"a member", MEMBER, SHARED_GROUP, true}}},
        {"a member of the input's group who could not read the replaced file", 0777, 0, nullptr, PLAIN, SHARED_GROUP,
         0640, true, ATTACKER, ATTACKER, 0642, 022, true, USER, 0600,
         {{"a member of the input's group", MEMBER, SHARED_GROUP, false}}},
        {"the replaced file's group is not the user's to give", 0777, 0, nullptr, PLAIN, USER, 0660, true, ATTACKER,
         SHARED_GROUP, 0662, 022, false, USER, 0622, {{"a member of the user's group", MEMBER, USER, false}}},
        {"a new file under the umask 022", 0777, 0, nullptr, PLAIN, USER, 0666, false, 0, 0, 0, 022, false, USER,
         0644, {{"anyone", MEMBER, -1, true}}},
        {"a new file under the umask 027", 0777, 0, nullptr, PLAIN, USER, 0666, false, 0, 0, 0, 027, false, USER,
         0640, {{"anyone", MEMBER, -1, false}, {"a member of the user's group", MEMBER, USER, true}}},
        {"a new file in a set-group folder of another group", 02777, SHARED_GROUP, nullptr, PLAIN, USER, 0640, false,
         0, 0, 0, 022, false, SHARED_GROUP, 0600, {{"a member of the folder's group", MEMBER, SHARED_GROUP, false}}},
        {"a FIFO everyone may read", 0777, 0, nullptr, FIFO_INPUT, USER, 0666, false, 0, 0, 0, 022, false, USER, 0600,
         {{"anyone", MEMBER, -1, false}}},
        {"a device everyone may read", 0777, 0, nullptr, ZERO_DEVICE, 0, 0666, false, 0, 0, 0, 022, false, USER,
         0600, {{"anyone", MEMBER, -1, false}}},
        {"a folder's default ACL that names another user", 0777, 0, "u::rwx,u:65532:rwx,g::rwx,m::rwx,o::---", PLAIN,
         USER, 0644, false, 0, 0, 0, 022, false, USER, 0600, {{"the named user", MEMBER, -1, false}}},
    };
    signal(SIGPIPE, SIG_IGN);  // a FIFO's writer whose run gave up
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder caseFolder;
        SetMode(caseFolder.path(), 0755);
        fs::path place = MakeFolder(caseFolder / "place", 0, c.folderGroup, c.folderMode);
        if (c.folderDefaultAcl != nullptr) {
            acl_t inherited = acl_from_text(c.folderDefaultAcl);
            ASSERT_NE(inherited, nullptr);
            ASSERT_EQ(acl_set_file(place.c_str(), ACL_TYPE_DEFAULT, inherited), 0);
            acl_free(inherited);
        }
        fs::path data = MakeFolder(caseFolder / "data", USER, USER, 0700);
        fs::path input = place / "GAME.P31";
        Bytes expected = D88_IMAGE;
        std::thread writer;
        if (c.inputKind == PLAIN) {
            MakeFile(input, P31_IMAGE, USER, c.inputGroup, c.inputMode);
        } else if (c.inputKind == FIFO_INPUT) {
            ASSERT_EQ(mkfifo(input.c_str(), 0600), 0);
            GiveTo(input, USER, c.inputGroup);
            SetMode(input, c.inputMode);
            writer = std::thread([input] {
                int fifo = -1;
                for (int tries = 0; tries < 2000 && fifo < 0; ++tries) {  // until the run opens it
                    fifo = open(input.c_str(), O_WRONLY | O_NONBLOCK);
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                if (fifo >= 0 && fcntl(fifo, F_SETFL, 0) == 0) {
                    for (size_t sent = 0; sent < P31_IMAGE.size();) {
                        ssize_t put = write(fifo, P31_IMAGE.data() + sent, P31_IMAGE.size() - sent);
                        if (put <= 0) {
                            break;
                        }
                        sent += static_cast<size_t>(put);
                    }
                }
                close(fifo);
            });
        } else {
            ASSERT_EQ(mknod(input.c_str(), S_IFCHR | 0666, makedev(1, 5)), 0);
            int probe = open(input.c_str(), O_RDONLY);
            if (probe < 0) {
                continue;  // device nodes don't open in the temporary folder here
            }
            close(probe);
            SetMode(input, c.inputMode);
            expected = ExpectedSingleSidedD88(Bytes(655360, 0));
        }
        if (c.old) {
            MakeFile(place / "GAME.D88", PREVIOUS, c.oldOwner, c.oldGroup, c.oldMode);
        }
        mode_t previousUmask = umask(c.umask);
        ProgramRun run = RunAs(USER, place, {"GAME.P31"}, {"XDG_DATA_HOME=" + data.string()}, c.inSharedGroup);
        umask(previousUmask);
        if (writer.joinable()) {
            writer.join();
        }
        // A blank disk (the device's zeros) is told of on a line after.
        ASSERT_EQ(OutcomeOf(run).rfind(V_CREATED, 0), 0u) << run.standardOutput << run.standardError;
        EXPECT_EQ(ReadFileBytes(place / "GAME.D88"), expected);
        struct stat after = StatusOf(place / "GAME.D88");
        EXPECT_EQ(after.st_gid, c.groupAfter);
        EXPECT_EQ(after.st_mode & 07777, c.modeAfter) << std::oct << (after.st_mode & 07777);
        EXPECT_EQ(acl_extended_file((place / "GAME.D88").c_str()), 0) << "an ACL beyond the bits";
        for (const Reader& reader : c.readers) {
            EXPECT_EQ(CanRead(reader.user, reader.extraGroup, place / "GAME.D88"), reader.reads) << reader.who;
        }
    }
}

// A run of the user's own that writes the input in place holds its lock
// until the whole image is there. A reading run waits for it, as the file is
// no one else's to open, and reads the whole new version, not the half
// written; a lock held past the wait (3 s) fails the open, saying why. The
// run marks the moment it finds the lock taken.
TEST_F(LinksAndReaders, AReadingRunWaitsABoundedTimeForTheUsersOwnWriterInPlace) {
    const Bytes newer = EvenTrackDataOnly(SeededBytes(655360, 8));
    Bytes half = newer;
    std::copy(P31_IMAGE.begin() + 327680, P31_IMAGE.end(), half.begin() + 327680);
    fs::path place = MakeFolder(folder / "place", USER, USER, 0700);
    fs::path marks = MakeFolder(folder / "marks", 0, 0, 0777);
    const fs::path mark = marks / "lock refused";
    for (bool letsGo : {true, false}) {
        SCOPED_TRACE(letsGo ? "the writer finishes" : "the writer holds on");
        fs::remove(mark);
        fs::remove(place / "GAME.D88");
        MakeFile(place / "GAME.P31", half, USER, USER, 0600);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t writer = fork();
        if (writer == 0) {
            // Half the new version is written under the lock; once the run
            // has found the lock taken, the rest, and the lock goes with the
            // process.
            int file = setgid(USER) == 0 && setuid(USER) == 0 ? open((place / "GAME.P31").c_str(), O_RDWR) : -1;
            if (file < 0 || flock(file, LOCK_EX) != 0 || write(ready[1], "x", 1) != 1) {
                _exit(1);
            }
            if (!letsGo) {
                pause();
            }
            for (int step = 0; step < 2000 && access(mark.c_str(), F_OK) != 0; ++step) {
                usleep(10000);
            }
            usleep(300000);
            _exit(pwrite(file, newer.data(), newer.size(), 0) == static_cast<ssize_t>(newer.size()) ? 0 : 1);
        }
        char taken = 0;
        ASSERT_EQ(read(ready[0], &taken, 1), 1) << "the lock was not taken";
        close(ready[0]);
        close(ready[1]);
        RunOptions options{place, -1, static_cast<long>(USER)};
        options.environment = {"LD_PRELOAD=" + callRecorder, "ASAN_OPTIONS=verify_asan_link_order=0",
                               "MARK_FILE=" + mark.string()};
        ProgramRun run = RunProgram(velquor, {"GAME.P31"}, options);
        if (!letsGo) {
            kill(writer, SIGKILL);
        }
        int ending = 0;
        waitpid(writer, &ending, 0);
        EXPECT_TRUE(fs::exists(mark)) << "the run never found the lock taken";
        if (letsGo) {
            EXPECT_TRUE(WIFEXITED(ending) && WEXITSTATUS(ending) == 0);
            EXPECT_EQ(OutcomeOf(run), V_CREATED);
            EXPECT_EQ(ReadFileBytes(place / "GAME.D88"), ExpectedSingleSidedD88(newer));
        } else {
            EXPECT_EQ(OutcomeOf(run), V_CANT_OPEN + "Mandrast: Another program is using the file.\n");
            EXPECT_FALSE(fs::exists(place / "GAME.D88"));
        }
    }
}

// The holder of a lease lets it go when the system tells it (SIGIO).
int leased = -1;
void LetTheLeaseGo(int) {
    fcntl(leased, F_SETLEASE, F_UNLCK);
}

// Another user's write lease on his own input: the system asks him to let
// go as the run opens it. One who does lets the run go on; one who holds on
// fails the run after a moment, saying why, instead of holding it until the
// system takes the lease away (45 s here).
TEST_F(LinksAndReaders, AnotherUsersLeaseOnTheInputHoldsARunOnlyAMoment) {
    for (bool letsGo : {true, false}) {
        SCOPED_TRACE(letsGo ? "the holder lets go" : "the holder holds on");
        ScratchFolder caseFolder;
        SetMode(caseFolder.path(), 0755);
        fs::path place = MakeFolder(caseFolder / "place", ATTACKER, ATTACKER, 0777);
        MakeFile(place / "GAME.P31", P31_IMAGE, ATTACKER, ATTACKER, 0644);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t holder = fork();
        if (holder == 0) {
            signal(SIGIO, letsGo ? LetTheLeaseGo : SIG_IGN);
            leased = setgid(ATTACKER) == 0 && setuid(ATTACKER) == 0 ? open((place / "GAME.P31").c_str(), O_RDONLY)
                                                                     : -1;
            bool held = leased >= 0 && fcntl(leased, F_SETLEASE, F_WRLCK) == 0;
            if (write(ready[1], held ? "y" : "n", 1) != 1 || !held) {
                _exit(1);
            }
            for (;;) {
                pause();
            }
        }
        char answer = 0;
        ASSERT_EQ(read(ready[0], &answer, 1), 1);
        close(ready[0]);
        close(ready[1]);
        if (answer != 'y') {
            kill(holder, SIGKILL);
            waitpid(holder, nullptr, 0);
            GTEST_SKIP() << "the temporary folder takes no leases here";
        }
        ProgramRun run = RunAs(USER, place, {"GAME.P31"});
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
        if (letsGo) {
            EXPECT_EQ(OutcomeOf(run), V_CREATED);
            EXPECT_EQ(ReadFileBytes(place / "GAME.D88"), D88_IMAGE);
        } else {
            EXPECT_EQ(OutcomeOf(run), V_CANT_OPEN + "Mandrast: Another program is using the file.\n");
            EXPECT_EQ(ListingOf(place), std::vector<std::string>{"GAME.P31"});
        }
    }
}

// Why the input could not be opened, on the line after the message, as the
// system said it; a FIFO that no program writes into fails after a moment
// instead of holding the run. Nothing is made.
TEST_F(LinksAndReaders, AnInputThatCantBeOpenedSaysWhy) {
    fs::path place = MakeFolder(folder / "place", ATTACKER, ATTACKER, 0755);
    MakeFolder(place / "FOLDER.P31", ATTACKER, ATTACKER, 0755);
    MakeFile(place / "SECRET.P31", P31_IMAGE, ATTACKER, ATTACKER, 0600);
    MakeFile(place / "FILE", PREVIOUS, ATTACKER, ATTACKER, 0644);
    fs::path shut = MakeFolder(place / "shut", ATTACKER, ATTACKER, 0700);
    MakeFile(shut / "GAME.P31", P31_IMAGE, ATTACKER, ATTACKER, 0644);
    ASSERT_EQ(mkfifo((place / "PIPE.P31").c_str(), 0644), 0);
    GiveTo(place / "PIPE.P31", ATTACKER, ATTACKER);
    int listening = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::string socketPath = (place / "SOCKET.P31").string();
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::vector<std::string> before = ListingOf(place);
    const struct {
        const char* argument;
        const char* reason;
    } cases[] = {
        {"MISSING.P31", "There is no such file or folder."},
        {"gone/GAME.P31", "There is no such file or folder."},
        {"FILE/GAME.P31", "There is no such file or folder."},
        {"FOLDER.P31", "That is a folder, not a file."},
        {"SECRET.P31", "The file or a folder on its way is not yours to read."},
        {"shut/GAME.P31", "The file or a folder on its way is not yours to read."},
        {"SOCKET.P31", "That is not a regular file."},
        {"PIPE.P31", "Nothing came from it in time."},
    };
    for (const auto& c : cases) {
        ProgramRun run = RunAs(USER, place, {c.argument});
        EXPECT_EQ(OutcomeOf(run), V_CANT_OPEN + "Mandrast: " + c.reason + "\n") << c.argument;
        EXPECT_EQ(ListingOf(place), before) << c.argument;
    }
    close(listening);
}

// Folders made one inside the other under top, by descriptor, so that the
// path to the deepest, relative to top and with a slash after each, is
// length bytes long: a descriptor of the deepest, and its path.
int MakeDeepFolders(const fs::path& top, size_t length, std::string* relative) {
    relative->clear();
    int deepest = open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    while (deepest >= 0 && relative->size() < length) {
        size_t left = length - relative->size();  // a name and its '/'
        size_t size = left - 1 <= 200 ? left - 1 : left - 201 == 1 ? 199 : 200;
        std::string component(size, 'd');
        int next = mkdirat(deepest, component.c_str(), 0755) == 0
                       ? openat(deepest, component.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)
                       : -1;
        close(deepest);
        deepest = next;
        *relative += component + "/";
    }
    return deepest;
}

void WriteInputIn(int folder, const std::string& name) {
    int input = openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(input, 0);
    ASSERT_EQ(write(input, P31_IMAGE.data(), P31_IMAGE.size()), static_cast<ssize_t>(P31_IMAGE.size()));
    close(input);
}

// The longest input path the programs take whole is PATH_CAPACITY - 1
// (4,095) bytes, in folders deeper than the system opens in one go: it is
// converted, the output's path as long. One byte more and the output's name
// does not fit ("Can't create…", the name too long), and nothing is made.
TEST(PathLengths, AnInputPathAtTheBoundIsConvertedAndOneByteMoreIsRefused) {
    const std::string name = "GAME.P31";
    for (size_t length : {size_t{4095}, size_t{4096}}) {
        SCOPED_TRACE(length);
        ScratchFolder folder;
        std::string relative;
        int deepest = MakeDeepFolders(folder.path(), length - name.size(), &relative);
        ASSERT_GE(deepest, 0);
        ASSERT_EQ(relative.size() + name.size(), length);
        WriteInputIn(deepest, name);

        ProgramRun run = RunProgram(VELQUOR, {relative + name}, {folder.path()});
        std::vector<std::string> made;
        int listing = openat(deepest, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* entries = fdopendir(listing);
        ASSERT_NE(entries, nullptr);
        while (struct dirent* entry = readdir(entries)) {
            if (entry->d_name[0] != '.') {
                made.push_back(entry->d_name);
            }
        }
        closedir(entries);
        std::sort(made.begin(), made.end());
        if (length < 4096) {
            EXPECT_EQ(OutcomeOf(run), V_CREATED);
            ASSERT_EQ(made, (std::vector<std::string>{"GAME.D88", "GAME.P31"}));
            int output = openat(deepest, "GAME.D88", O_RDONLY | O_CLOEXEC);
            Bytes written(D88_IMAGE.size() + 1);
            EXPECT_EQ(read(output, written.data(), written.size()), static_cast<ssize_t>(D88_IMAGE.size()));
            written.resize(D88_IMAGE.size());
            EXPECT_EQ(written, D88_IMAGE);
            close(output);
        } else {
            EXPECT_EQ(OutcomeOf(run), V_CANT_CREATE + "Mandrast: The name is too long.\n");
            EXPECT_EQ(made, std::vector<std::string>{"GAME.P31"});
        }
        close(deepest);
    }
}

// The input's folder is walked from a path of at most PATH_CAPACITY - 1
// (4,095) bytes, whatever the whole path's length: with its output in a
// folder of its own, an input in such a folder is converted; one byte more
// and the input is not opened, and nothing is made.
TEST(PathLengths, AnInputFolderPathAtTheBoundIsWalkedAndOneByteMoreIsRefused) {
    for (size_t length : {size_t{4095}, size_t{4096}}) {
        SCOPED_TRACE(length);
        ScratchFolder folder;
        fs::create_directory(folder / "out");
        std::string relative;
        int deepest = MakeDeepFolders(folder.path(), length + 1, &relative);
        ASSERT_GE(deepest, 0);
        ASSERT_EQ(relative.size(), length + 1);  // the folder part and the slash after it
        WriteInputIn(deepest, "GAME.P31");
        close(deepest);

        ProgramRun run = RunProgram(VELQUOR, {"-o", "out", relative + "GAME.P31"}, {folder.path()});
        if (length < 4096) {
            EXPECT_EQ(OutcomeOf(run), V_CREATED);
            EXPECT_EQ(ReadFileBytes(folder / "out" / "GAME.D88"), D88_IMAGE);
        } else {
            EXPECT_EQ(run.exitStatus, 1);
            EXPECT_EQ(OutcomeOf(run), V_CANT_OPEN + "Mandrast: The name is too long.\n");
            EXPECT_EQ(ListingOf(folder / "out"), std::vector<std::string>{});
        }
    }
}

}  // namespace
