// How the real programs replace an output: what they refuse to reach through
// a name in a shared folder, what an output written in place keeps until the
// image is complete, the turns that runs take, and the order in which an
// output is made durable.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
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
const std::string ANOTHER_USERS = "Mandrast: The file there is another user's.\n";

// Only what a D88 image can carry: a conversion of it leaves nothing behind.
const Bytes P31_IMAGE = EvenTrackDataOnly(SeededBytes(655360, 7));
const Bytes D88_IMAGE = ExpectedSingleSidedD88(P31_IMAGE);
const Bytes PREVIOUS = SeededBytes(3000, 99);

// Users the tests run programs as, or give files to: nobody, and two ids that
// need no entry in the user database.
constexpr uid_t ATTACKER = 65534;
constexpr uid_t USER = 65533;
constexpr gid_t SHARED_GROUP = 65530;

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

// Programs run by root here, and, where a case needs it, as other users: a
// copy of each program where any user may run it, and a scratch folder that
// any user may enter.
class AsSeveralUsers : public ::testing::Test {
protected:
    ScratchFolder bin;
    ScratchFolder folder;
    std::string velquor;

    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root, to give files to other users and run as them";
        }
        SetMode(bin.path(), 0755);
        SetMode(folder.path(), 0755);
        fs::copy_file(VELQUOR, bin / "velquor");
        velquor = (bin / "velquor").string();
        if (RunProgram(velquor, {"--version"}, {{}, -1, static_cast<long>(ATTACKER)}).exitStatus != 0) {
            GTEST_SKIP() << "other users can't reach the temporary folder here";
        }
    }

    ProgramRun RunAs(long user, const fs::path& workingFolder, const std::vector<std::string>& arguments,
                     long extraGroup = -1) {
        RunOptions options{workingFolder, -1, user};
        options.extraGroup = extraGroup;
        if (user >= 0) {  // a trash of the user's own, to take what the run replaces
            fs::path dataHome = folder / ("data-" + std::to_string(user));
            fs::create_directory(dataHome);
            chown(dataHome.c_str(), static_cast<uid_t>(user), static_cast<gid_t>(-1));
            SetMode(dataHome, 0700);
            options.environment = {"XDG_DATA_HOME=" + dataHome.string()};
        }
        return RunProgram(velquor, arguments, options);
    }

    // A folder like /tmp: root's, sticky, and writable by everyone (or, with
    // groupOnly, by its group).
    fs::path SharedFolder(bool groupOnly = false) {
        fs::path shared = folder / "shared";
        fs::create_directory(shared);
        SetMode(shared, groupOnly ? 01770 : 01777);
        return shared;
    }
};

// A link planted in a shared folder by someone else is never followed, by
// root or by an ordinary user; a user's own links, and the folder owner's,
// are.
TEST_F(AsSeveralUsers, LinksInASharedFolderAreFollowedOnlyWhenTheUserOrTheFolderOwnsThem) {
    const struct {
        const char* name;
        long runAs;  // -1: root
        uid_t linkOwner;
        bool dangling;
        bool followed;
    } cases[] = {
        {"root, another user's link", -1, ATTACKER, false, false},
        {"root, another user's dangling link", -1, ATTACKER, true, false},
        {"a user, another user's link", USER, ATTACKER, false, false},
        {"a user, the user's own link", USER, USER, false, true},
        {"a user, the folder owner's link", USER, 0, false, true},
        {"root, root's own link", -1, 0, false, true},
    };
    for (const auto& c : cases) {
        ScratchFolder caseFolder;
        SetMode(caseFolder.path(), 0755);
        fs::path shared = caseFolder / "shared";
        fs::create_directory(shared);
        SetMode(shared, 01777);
        // The file the link leads to belongs to the user who runs the program,
        // in a folder of that user's own: the user's own file, sent to by a name
        // someone else chose.
        uid_t runner = c.runAs < 0 ? 0 : static_cast<uid_t>(c.runAs);
        fs::path own = caseFolder / "own";
        fs::create_directory(own);
        GiveTo(own, runner, runner);
        fs::path target = own / "TARGET";
        if (!c.dangling) {
            WriteFileBytes(target, PREVIOUS);
            GiveTo(target, runner, runner);
        }
        WriteFileBytes(shared / "GAME.P31", P31_IMAGE);
        GiveTo(shared / "GAME.P31", runner, runner);
        fs::create_symlink(target, shared / "GAME.D88");
        GiveTo(shared / "GAME.D88", c.linkOwner, c.linkOwner);

        ProgramRun run = RunAs(c.runAs, shared, {"GAME.P31"});
        if (c.followed) {
            EXPECT_EQ(OutcomeOf(run), V_CREATED) << c.name;
            EXPECT_EQ(ReadFileBytes(target), D88_IMAGE) << c.name;
            EXPECT_EQ(ListingOf(own), std::vector<std::string>{"TARGET"}) << c.name;
        } else {
            EXPECT_EQ(run.exitStatus, 1) << c.name;
            EXPECT_EQ(run.standardOutput + run.standardError, V_CANT_CREATE) << c.name;
            if (c.dangling) {
                EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << c.name << ": the link's target was created";
            } else {
                EXPECT_EQ(ReadFileBytes(target), PREVIOUS) << c.name;
            }
            EXPECT_EQ(ListingOf(own), c.dangling ? std::vector<std::string>{} : std::vector<std::string>{"TARGET"})
                << c.name;
        }
        EXPECT_TRUE(fs::is_symlink(shared / "GAME.D88")) << c.name;
        EXPECT_EQ(ListingOf(shared), (std::vector<std::string>{"GAME.D88", "GAME.P31"})) << c.name;
    }
}

// Another user's file or FIFO in a shared folder is neither written nor
// replaced, also where only the group may write the folder; the user's own
// is.
TEST_F(AsSeveralUsers, AnotherUsersFileInASharedFolderIsLeftAlone) {
    const struct {
        const char* name;
        bool groupOnly;
        bool fifo;
        uid_t owner;
        bool replaced;
    } cases[] = {
        {"another user's file, world-writable folder", false, false, ATTACKER, false},
        {"another user's file, group-writable folder", true, false, ATTACKER, false},
        {"another user's FIFO", false, true, ATTACKER, false},
        {"root's own file", false, false, 0, true},
    };
    for (const auto& c : cases) {
        fs::path shared = SharedFolder(c.groupOnly);
        WriteFileBytes(shared / "GAME.P31", P31_IMAGE);
        if (c.fifo) {
            ASSERT_EQ(mkfifo((shared / "GAME.D88").c_str(), 0666), 0);
        } else {
            WriteFileBytes(shared / "GAME.D88", PREVIOUS);
            SetMode(shared / "GAME.D88", 0666);
        }
        GiveTo(shared / "GAME.D88", c.owner, c.owner);
        struct stat before = StatusOf(shared / "GAME.D88");

        ProgramRun run = RunAs(-1, shared, {"GAME.P31"});
        EXPECT_EQ(OutcomeOf(run), c.replaced ? V_CREATED : V_CANT_CREATE + ANOTHER_USERS) << c.name;
        if (!c.replaced) {
            EXPECT_EQ(StatusOf(shared / "GAME.D88").st_ino, before.st_ino) << c.name;
            if (!c.fifo) {
                EXPECT_EQ(ReadFileBytes(shared / "GAME.D88"), PREVIOUS) << c.name;
            }
        } else {
            EXPECT_EQ(ReadFileBytes(shared / "GAME.D88"), D88_IMAGE) << c.name;
        }
        EXPECT_EQ(ListingOf(shared), (std::vector<std::string>{"GAME.D88", "GAME.P31"})) << c.name;
        fs::remove_all(shared);
    }
}

// A folder link on the way a link leads is judged like any other link: one
// that another user planted in a shared folder is never followed.
TEST_F(AsSeveralUsers, FolderLinksInsideALinksTextFollowTheSameRule) {
    fs::path shared = SharedFolder();
    fs::path protectedFolder = folder / "protected";
    fs::create_directory(protectedFolder);
    WriteFileBytes(protectedFolder / "GAME.D88", PREVIOUS);
    fs::create_directory(shared / "mine");
    // root's own link leads through shared/out, which another user made a
    // link to the protected folder.
    fs::create_symlink(protectedFolder, shared / "out");
    GiveTo(shared / "out", ATTACKER, ATTACKER);
    fs::path work = folder / "work";
    fs::create_directory(work);
    WriteFileBytes(work / "GAME.P31", P31_IMAGE);
    fs::create_symlink(shared / "out" / "GAME.D88", work / "GAME.D88");
    ProgramRun run = RunAs(-1, work, {"GAME.P31"});
    EXPECT_EQ(run.standardOutput + run.standardError, V_CANT_CREATE);
    EXPECT_EQ(ReadFileBytes(protectedFolder / "GAME.D88"), PREVIOUS);
    EXPECT_EQ(ListingOf(protectedFolder), std::vector<std::string>{"GAME.D88"});

    // The same link made by root itself is followed.
    fs::remove(shared / "out");
    fs::create_symlink(protectedFolder, shared / "out");
    EXPECT_EQ(RunAs(-1, work, {"GAME.P31"}).standardOutput, V_CREATED);
    EXPECT_EQ(ReadFileBytes(protectedFolder / "GAME.D88"), D88_IMAGE);
}

// In a sticky folder a user may write a file that another user owns, but not
// take its name away: another user's file is never written in place, so it
// is left as it is.
TEST_F(AsSeveralUsers, AnotherUsersFileTheUserMayNotRenameIsLeftAlone) {
    fs::path team = folder / "team";
    fs::create_directory(team);
    GiveTo(team, ATTACKER, SHARED_GROUP);
    SetMode(team, 01777);
    WriteFileBytes(team / "GAME.P31", P31_IMAGE);
    WriteFileBytes(team / "GAME.D88", PREVIOUS);
    GiveTo(team / "GAME.D88", ATTACKER, ATTACKER);  // the folder owner's
    SetMode(team / "GAME.D88", 0666);
    struct stat before = StatusOf(team / "GAME.D88");
    ProgramRun run = RunAs(USER, team, {"GAME.P31"});
    EXPECT_EQ(run.standardOutput + run.standardError, V_CANT_CREATE + ANOTHER_USERS);
    EXPECT_EQ(ReadFileBytes(team / "GAME.D88"), PREVIOUS);
    EXPECT_EQ(StatusOf(team / "GAME.D88").st_ino, before.st_ino);
    EXPECT_EQ(ListingOf(team), (std::vector<std::string>{"GAME.D88", "GAME.P31"}));
}

// A second name planted in a shared folder for a file elsewhere: the file is
// never written through it. Where the name may be renamed over, it is; where
// it may not, the run is refused.
TEST_F(AsSeveralUsers, AHardLinkInASharedFolderIsNeverWrittenThrough) {
    fs::path shared = SharedFolder();
    fs::path victim = folder / "VICTIM";
    WriteFileBytes(victim, PREVIOUS);
    fs::create_hard_link(victim, shared / "GAME.D88");
    WriteFileBytes(shared / "GAME.P31", P31_IMAGE);
    EXPECT_EQ(RunAs(-1, shared, {"GAME.P31"}).standardOutput, V_CREATED);
    EXPECT_EQ(ReadFileBytes(victim), PREVIOUS);
    EXPECT_EQ(ReadFileBytes(shared / "GAME.D88"), D88_IMAGE);
    EXPECT_EQ(StatusOf(shared / "GAME.D88").st_nlink, 1u);

    // The folder owner's file, with a second name: a user may write it, but
    // neither rename over it nor be made to write through it.
    fs::path team = folder / "team";
    fs::create_directory(team);
    GiveTo(team, ATTACKER, ATTACKER);
    SetMode(team, 01777);
    fs::path elsewhere = folder / "ELSEWHERE";
    WriteFileBytes(elsewhere, PREVIOUS);
    GiveTo(elsewhere, ATTACKER, ATTACKER);
    SetMode(elsewhere, 0666);
    fs::create_hard_link(elsewhere, team / "GAME.D88");
    WriteFileBytes(team / "GAME.P31", P31_IMAGE);
    ProgramRun run = RunAs(USER, team, {"GAME.P31"});
    EXPECT_EQ(run.standardOutput + run.standardError, V_CANT_CREATE + ANOTHER_USERS);
    EXPECT_EQ(ReadFileBytes(elsewhere), PREVIOUS);
    EXPECT_EQ(ListingOf(team), (std::vector<std::string>{"GAME.D88", "GAME.P31"}));
}

// A folder whose set-group bit gives new files its group, that of the file
// replaced too: the image keeps it, its members keep their writing, but read
// only where they could read the input (as everyone else: not at all).
TEST_F(AsSeveralUsers, TheImageKeepsTheReplacedFilesGroupInASetGroupFolder) {
    fs::path project = folder / "project";
    fs::create_directory(project);
    GiveTo(project, USER, SHARED_GROUP);
    SetMode(project, 02775);
    WriteFileBytes(project / "GAME.P31", P31_IMAGE);
    GiveTo(project / "GAME.P31", USER, USER);
    SetMode(project / "GAME.P31", 0640);
    WriteFileBytes(project / "GAME.D88", PREVIOUS);
    GiveTo(project / "GAME.D88", USER, SHARED_GROUP);
    SetMode(project / "GAME.D88", 0660);
    EXPECT_EQ(RunAs(USER, project, {"GAME.P31"}).standardOutput, V_CREATED);
    struct stat after = StatusOf(project / "GAME.D88");
    EXPECT_EQ(after.st_gid, SHARED_GROUP);
    EXPECT_EQ(after.st_mode & 07777, 0620u);
}

// Another user swaps the output's name between nothing and a link to root's
// file while root runs the program again and again: the file is never
// written, whichever the program meets.
TEST_F(AsSeveralUsers, ALinkSwappedInDuringRunsNeverLeadsAnywhere) {
    fs::path shared = SharedFolder();
    fs::path victim = folder / "VICTIM";
    WriteFileBytes(victim, PREVIOUS);
    WriteFileBytes(shared / "GAME.P31", P31_IMAGE);

    pid_t swapper = fork();
    if (swapper == 0) {
        if (setgid(ATTACKER) != 0 || setuid(ATTACKER) != 0) {
            _exit(1);
        }
        std::string link = (shared / "GAME.D88").string();
        for (int round = 0; round < 2000000; ++round) {  // ended by the test long before
            symlink(victim.c_str(), link.c_str());
            unlink(link.c_str());
        }
        _exit(0);
    }
    int created = 0;
    for (int run = 0; run < 40; ++run) {
        ProgramRun result = RunAs(-1, shared, {"GAME.P31"});
        // A link that comes between the look and the naming makes the naming
        // fail ("Can't write"; where the name kept changing, another program
        // is said to be using it; where the link came just before the old
        // file's copy, that it can't be read, as a link is never opened
        // there; where the rules met the link, that it is no regular file):
        // the run never follows it.
        const std::string said = result.standardOutput + result.standardError;
        bool known = said == V_CREATED;
        for (const std::string& message : {V_CANT_CREATE, V_CANT_WRITE}) {
            for (const char* reason : {"", "Mandrast: Another program is using the file.\n",
                                       "Mandrast: The old file can't be put in the trash: it can't be read.\n",
                                       "Mandrast: That is not a regular file.\n"}) {
                known = known || said == message + reason;
            }
        }
        ASSERT_TRUE(known) << said;
        created += result.exitStatus == 0;
        // The image took the name, or the attacker's link was refused: the
        // name is what the attacker left or what root wrote.
        fs::remove(shared / "GAME.D88");
    }
    kill(swapper, SIGKILL);
    waitpid(swapper, nullptr, 0);
    EXPECT_EQ(ReadFileBytes(victim), PREVIOUS);
    fs::remove(shared / "GAME.D88");
    EXPECT_EQ(ListingOf(shared), std::vector<std::string>{"GAME.P31"}) << "no temporary file left";
    std::printf("%d of 40 runs created the image\n", created);
}

// A replaced output: its own bits and group (where the user may give it),
// each class reading only where it could read the input (a class of another
// group than the input's, only what the input lets its group and everyone
// read), its owner back where root replaces a file of the input's owner, and
// never a set-user or set-group bit.
TEST_F(AsSeveralUsers, OwnerGroupAndModeOfAReplacedOutput) {
    const struct {
        const char* name;
        long runAs;
        uid_t inputOwner;
        gid_t inputGroup;
        mode_t inputMode;
        uid_t owner;
        gid_t group;
        mode_t mode;
        uid_t ownerAfter;
        gid_t groupAfter;
        mode_t modeAfter;
    } cases[] = {
        {"root replaces the input owner's output", -1, ATTACKER, ATTACKER, 0644, ATTACKER, ATTACKER, 0640,
         ATTACKER, ATTACKER, 0640},
        {"root replaces another user's output", -1, USER, USER, 0644, ATTACKER, ATTACKER, 0644, 0, ATTACKER, 0644},
        {"a group member replaces another user's output", USER, USER, SHARED_GROUP, 0664, ATTACKER, SHARED_GROUP,
         0664, USER, SHARED_GROUP, 0664},
        {"the input's own group may not read it", USER, 0, 0, 0604, USER, USER, 0664, USER, USER, 0620},
        {"set-user and set-group bits", -1, 0, 0, 0755, 0, 0, 06755, 0, 0, 0755},
    };
    for (const auto& c : cases) {
        fs::path open = folder / "open";
        fs::create_directory(open);
        SetMode(open, 0777);
        WriteFileBytes(open / "GAME.P31", P31_IMAGE);
        GiveTo(open / "GAME.P31", c.inputOwner, c.inputGroup);
        SetMode(open / "GAME.P31", c.inputMode);
        WriteFileBytes(open / "GAME.D88", PREVIOUS);
        GiveTo(open / "GAME.D88", c.owner, c.group);
        SetMode(open / "GAME.D88", c.mode);

        ProgramRun run = RunAs(c.runAs, open, {"GAME.P31"}, c.runAs >= 0 ? static_cast<long>(SHARED_GROUP) : -1);
        EXPECT_EQ(OutcomeOf(run), V_CREATED) << c.name;
        EXPECT_EQ(ReadFileBytes(open / "GAME.D88"), D88_IMAGE) << c.name;
        struct stat after = StatusOf(open / "GAME.D88");
        EXPECT_EQ(after.st_uid, c.ownerAfter) << c.name;
        EXPECT_EQ(after.st_gid, c.groupAfter) << c.name;
        EXPECT_EQ(after.st_mode & 07777, c.modeAfter) << c.name;
        fs::remove_all(open);
    }
}

// A folder that may be written but not read: the folder can't be synced, yet
// the output is replaced and the run says so.
TEST_F(AsSeveralUsers, WriteOnlyFolder) {
    fs::path writeOnly = folder / "drop";
    fs::create_directory(writeOnly);
    WriteFileBytes(writeOnly / "GAME.P31", P31_IMAGE);
    WriteFileBytes(writeOnly / "GAME.D88", PREVIOUS);
    GiveTo(writeOnly / "GAME.P31", USER, USER);
    GiveTo(writeOnly / "GAME.D88", USER, USER);
    GiveTo(writeOnly, USER, USER);
    SetMode(writeOnly, 0300);
    ProgramRun run = RunAs(USER, writeOnly, {"GAME.P31"});
    EXPECT_EQ(OutcomeOf(run), V_CREATED);
    SetMode(writeOnly, 0700);
    EXPECT_EQ(ReadFileBytes(writeOnly / "GAME.D88"), D88_IMAGE);
    EXPECT_EQ(ListingOf(writeOnly), (std::vector<std::string>{"GAME.D88", "GAME.P31"}));
}

// A new output is readable by no more than may read its input.
TEST(NewOutputs, TakeNoWiderReadingThanTheInput) {
    mode_t mask = umask(022);
    for (const auto& [inputMode, outputMode] : {std::pair{0600, 0600}, std::pair{0640, 0640}, std::pair{0644, 0644},
                                               std::pair{0444, 0644}}) {
        ScratchFolder folder;
        WriteFileBytes(folder / "GAME.P31", P31_IMAGE);
        chmod((folder / "GAME.P31").c_str(), static_cast<mode_t>(inputMode));
        EXPECT_EQ(RunProgram(VELQUOR, {"GAME.P31"}, {folder.path()}).standardOutput, V_CREATED);
        EXPECT_EQ(StatusOf(folder / "GAME.D88").st_mode & 0777, static_cast<mode_t>(outputMode)) << std::oct << inputMode;
    }
    umask(mask);
}

// An output in another folder than its input's is made readable by the user
// alone; a line says so where the file it replaced was readable by others.
TEST(NewOutputs, ALineSaysWhenTheImageIsNarrowerThanTheFileItReplaced) {
    const std::string line = "Mandrast: The new image is readable by you alone; the file it replaced was not.\n";
    for (const auto& [replacedMode, told] : {std::pair{0644, true}, std::pair{0640, true}, std::pair{0600, false}}) {
        ScratchFolder input, output;
        WriteFileBytes(input / "GAME.P31", P31_IMAGE);
        chmod((input / "GAME.P31").c_str(), 0644);
        WriteFileBytes(output / "GAME.D88", PREVIOUS);
        chmod((output / "GAME.D88").c_str(), static_cast<mode_t>(replacedMode));
        fs::create_symlink(output / "GAME.D88", input / "GAME.D88");
        ProgramRun run = RunProgram(VELQUOR, {"GAME.P31"}, {input.path()});
        EXPECT_EQ(run.standardOutput, V_CREATED);
        EXPECT_EQ(StatusOf(output / "GAME.D88").st_mode & 0777, 0600u) << std::oct << replacedMode;
        EXPECT_EQ(run.standardError.find(line) != std::string::npos, told) << std::oct << replacedMode << "\n"
                                                                            << run.standardError;
    }
}

// A hard-linked output is replaced like any other, once the image is
// complete: every failure before leaves both names on the old bytes.
TEST(HardLinkedOutput, FailuresLeaveEveryNameAsItWas) {
    const struct {
        const char* name;
        std::function<void(const fs::path&)> makeInput;
        long fileSizeLimit;
        const std::string& message;
    } cases[] = {
        {"a file-size limit", [](const fs::path& input) { WriteFileBytes(input, P31_IMAGE); }, 100000,
         V_CANT_WRITE + "Mandrast: The disk is full.\n"},
        {"a read error", [](const fs::path& input) { fs::create_symlink("/proc/self/mem", input); }, -1, V_CANT_READ},
    };
    for (const auto& c : cases) {
        ScratchFolder folder;
        WriteFileBytes(folder / "GAME.D88", PREVIOUS);
        fs::create_hard_link(folder / "GAME.D88", folder / "OTHER.D88");
        c.makeInput(folder / "GAME.P31");
        ProgramRun run = RunProgram(VELQUOR, {"GAME.P31"}, {folder.path(), c.fileSizeLimit});
        EXPECT_EQ(run.exitStatus, 1) << c.name;
        EXPECT_EQ(run.standardOutput + run.standardError, c.message) << c.name;
        EXPECT_EQ(ReadFileBytes(folder / "GAME.D88"), PREVIOUS) << c.name;
        EXPECT_EQ(ReadFileBytes(folder / "OTHER.D88"), PREVIOUS) << c.name;
        EXPECT_EQ(StatusOf(folder / "GAME.D88").st_nlink, 2u) << c.name;
    }
}

// A disk too full for the image, on a file system that can't reserve room:
// both names of the old file keep the old bytes, and nothing is left.
TEST(HardLinkedOutput, AFullDiskWithoutReservationsLeavesEveryNameAsItWas) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to mount a small file system";
    }
    ScratchFolder folder;
    fs::path small = folder / "small";
    fs::create_directory(small);
    if (mount("none", small.c_str(), "tmpfs", 0, "size=256k") != 0) {
        GTEST_SKIP() << "file systems can't be mounted here";
    }
    fs::path disks = small / "disks";
    fs::create_directory(disks);
    ScratchFolder elsewhere;
    WriteFileBytes(elsewhere / "GAME.P31", P31_IMAGE);
    fs::create_symlink(disks / "GAME.D88", elsewhere / "GAME.D88");
    WriteFileBytes(disks / "GAME.D88", PREVIOUS);
    fs::create_hard_link(disks / "GAME.D88", disks / "OTHER.D88");
    WriteFileBytes(small / "filler", Bytes(200 * 1024, 1));  // leaves less room than the image needs
    RunOptions options{elsewhere.path()};
    options.environment = {"LD_PRELOAD=" + CALL_RECORDER, "NO_FALLOCATE=1", "ASAN_OPTIONS=verify_asan_link_order=0",
                           "CALL_LOG=" + (elsewhere / "calls").string()};
    ProgramRun run = RunProgram(VELQUOR, {"GAME.P31"}, options);
    Bytes game = ReadFileBytes(disks / "GAME.D88");
    Bytes other = ReadFileBytes(disks / "OTHER.D88");
    std::vector<std::string> left = ListingOf(disks);
    umount(small.c_str());
    EXPECT_EQ(run.standardOutput + run.standardError, V_CANT_WRITE + "Mandrast: The disk is full.\n");
    EXPECT_EQ(game, PREVIOUS);
    EXPECT_EQ(other, PREVIOUS);
    EXPECT_EQ(left, (std::vector<std::string>{"GAME.D88", "OTHER.D88"}));
}

// A set's second disk that no longer fits on a card that can't reserve room:
// its image fails part-way and the line after the message says why.
TEST(FullCard, AFurtherImageThatFailsPartWaySaysWhy) {
    OwnFileSystem card{"size=1m"};  // room for one P31 image, not two
    if (!card.mounted()) {
        GTEST_SKIP() << "needs root, to mount a small file system";
    }
    ScratchFolder folder;
    WriteFileBytes(folder / "GAME.D88", D88Set({RegularDisk(1).Image(), RegularDisk(2).Image()}));
    RunOptions options{folder.path()};
    options.environment = {"LD_PRELOAD=" + CALL_RECORDER, "NO_FALLOCATE=1", "ASAN_OPTIONS=verify_asan_link_order=0"};
    ProgramRun run = RunProgram(ORVENEL, {"-o", card.path().string(), "GAME.D88"}, options);
    EXPECT_EQ(run.exitStatus, 1);
    std::vector<std::string> lines = LinesOf(run.standardError);
    ASSERT_GE(lines.size(), 2u) << run.standardError;
    EXPECT_EQ(lines[0] + "\n", O_CANT_WRITE);
    EXPECT_EQ(lines[1], "Orvenel: The disk is full.");
    EXPECT_EQ(lines.back(), "Orvenel: Disk 2 (no name): not written to " + (card / "GAME[2].P31").string() + ".");
    EXPECT_EQ(ListingOf(card.path()), std::vector<std::string>{"GAME.P31"});
}

// Whatever a FIFO's reader does, the run can be stopped.
TEST(InPlaceOutput, AReaderThatNeverReadsCantKeepTheRunFromEnding) {
    ScratchFolder folder;
    WriteFileBytes(folder / "GAME.P31", P31_IMAGE);
    ASSERT_EQ(mkfifo((folder / "GAME.D88").c_str(), 0600), 0);
    int reader = open((folder / "GAME.D88").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    StartedProgram started = StartProgram(VELQUOR, {"GAME.P31"}, {folder.path()});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the pipe is full by now
    auto sent = std::chrono::steady_clock::now();
    kill(started.process, SIGTERM);
    int ending = 0;
    FinishProgram(started, &ending);
    close(reader);
    EXPECT_EQ(ending, SIGTERM);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(PROGRAM_TIME_LIMIT_SECONDS / 2))
        << "ended only by the time limit";
}

TEST(HardLinkedOutput, ASignalMidRunLeavesEveryNameAsItWas) {
    ScratchFolder folder;
    WriteFileBytes(folder / "GAME.D88", PREVIOUS);
    fs::create_hard_link(folder / "GAME.D88", folder / "OTHER.D88");
    ASSERT_EQ(mkfifo((folder / "GAME.P31").c_str(), 0600), 0);
    StartedProgram started = StartProgram(VELQUOR, {"GAME.P31"}, {folder.path()});
    int feed = open((folder / "GAME.P31").c_str(), O_WRONLY);
    ASSERT_GE(feed, 0);
    // Half the image read, and converted as far as it goes.
    ASSERT_EQ(write(feed, P31_IMAGE.data(), 32768), 32768);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(started.process, SIGTERM);
    int ending = 0;
    FinishProgram(started, &ending);
    close(feed);
    EXPECT_EQ(ending, SIGTERM);
    EXPECT_EQ(ReadFileBytes(folder / "GAME.D88"), PREVIOUS);
    EXPECT_EQ(ReadFileBytes(folder / "OTHER.D88"), PREVIOUS);
}

// A process that holds a lock on the old output, as any reader may: the run
// neither waits for it nor gives up, and the reader keeps its version.
TEST(Locks, AReadersLockOnTheOutputStopsNoRun) {
    for (int lock : {LOCK_SH, LOCK_EX}) {
        ScratchFolder folder;
        WriteFileBytes(folder / "GAME.P31", P31_IMAGE);
        WriteFileBytes(folder / "GAME.D88", PREVIOUS);
        fs::create_hard_link(folder / "GAME.D88", folder / "OTHER.D88");
        int held = open((folder / "GAME.D88").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_EQ(flock(held, lock), 0);
        ProgramRun run = RunProgram(VELQUOR, {"GAME.P31"}, {folder.path()});
        Bytes seen(PREVIOUS.size());
        EXPECT_EQ(pread(held, seen.data(), seen.size(), 0), static_cast<ssize_t>(seen.size()));
        close(held);
        EXPECT_EQ(OutcomeOf(run), V_CREATED) << lock;
        EXPECT_EQ(ReadFileBytes(folder / "GAME.D88"), D88_IMAGE) << lock;
        EXPECT_EQ(ReadFileBytes(folder / "OTHER.D88"), PREVIOUS) << lock;
        EXPECT_EQ(seen, PREVIOUS) << lock;
    }
}

// Output names that are no regular file: a FIFO with a slow reader gets the
// whole image, and a device node takes it without being synced or cut.
TEST(SpecialOutputs, FifoWithASlowReaderGetsTheWholeImage) {
    ScratchFolder folder;
    WriteFileBytes(folder / "GAME.P31", P31_IMAGE);
    ASSERT_EQ(mkfifo((folder / "GAME.D88").c_str(), 0600), 0);
    Bytes received;
    std::thread reader([&] {
        int fifo = open((folder / "GAME.D88").c_str(), O_RDONLY);
        char chunk[8192];
        ssize_t got;
        while ((got = read(fifo, chunk, sizeof chunk)) > 0) {
            received.insert(received.end(), chunk, chunk + got);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        close(fifo);
    });
    // The reader opens first, as a reader of a FIFO output must.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ProgramRun run = RunProgram(VELQUOR, {"GAME.P31"}, {folder.path()});
    reader.join();
    EXPECT_EQ(run.standardOutput + run.standardError, V_CREATED);
    EXPECT_EQ(received, D88_IMAGE);
    EXPECT_TRUE(fs::is_fifo(folder / "GAME.D88"));
}

TEST(SpecialOutputs, DeviceNodesTakeTheImage) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to make device nodes";
    }
    // Nodes of the test's own, never the machine's own /dev: the null device
    // takes everything, the full device refuses every write.
    ScratchFolder folder;
    WriteFileBytes(folder / "GAME.P31", P31_IMAGE);
    ASSERT_EQ(mknod((folder / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    ASSERT_EQ(mknod((folder / "full").c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);
    int probe = open((folder / "null").c_str(), O_WRONLY);
    if (probe < 0) {
        GTEST_SKIP() << "device nodes don't open in the temporary folder here";
    }
    close(probe);
    fs::create_symlink("null", folder / "GAME.D88");
    EXPECT_EQ(RunProgram(VELQUOR, {"GAME.P31"}, {folder.path()}).standardOutput, V_CREATED);
    fs::remove(folder / "GAME.D88");
    fs::create_symlink("full", folder / "GAME.D88");
    ProgramRun run = RunProgram(VELQUOR, {"GAME.P31"}, {folder.path()});
    EXPECT_EQ(run.standardOutput + run.standardError, V_CANT_WRITE + "Mandrast: The disk is full.\n");
    EXPECT_TRUE(fs::is_symlink(folder / "GAME.D88")) << "a link is not ours to remove";
    EXPECT_EQ(ListingOf(folder.path()), (std::vector<std::string>{"GAME.D88", "GAME.P31", "full", "null"}));
}

// Names on the way to the output.
TEST(OutputNames, ARelativeLinkIsReadFromItsOwnFolder) {
    ScratchFolder folder;
    fs::create_directories(folder / "disks" / "links");
    fs::create_directories(folder / "disks" / "store");
    WriteFileBytes(folder / "disks" / "links" / "GAME.P31", P31_IMAGE);
    WriteFileBytes(folder / "disks" / "store" / "TARGET.D88", PREVIOUS);
    fs::create_symlink("../store/TARGET.D88", folder / "disks" / "links" / "GAME.D88");
    // A decoy where the link would lead if it were read from the working folder.
    fs::create_directories(folder / "store");
    WriteFileBytes(folder / "store" / "TARGET.D88", PREVIOUS);
    ProgramRun run = RunProgram(VELQUOR, {"disks/links/GAME.P31"}, {folder.path()});
    EXPECT_EQ(run.standardOutput, V_CREATED);
    EXPECT_EQ(ReadFileBytes(folder / "disks" / "store" / "TARGET.D88"), D88_IMAGE);
    EXPECT_EQ(ReadFileBytes(folder / "store" / "TARGET.D88"), PREVIOUS);
    EXPECT_TRUE(fs::is_symlink(folder / "disks" / "links" / "GAME.D88"));
}

TEST(OutputNames, AChainOfLinksEndsAtForty) {
    for (int links : {40, 41}) {
        ScratchFolder folder;
        WriteFileBytes(folder / "GAME.P31", P31_IMAGE);
        WriteFileBytes(folder / "TARGET.D88", PREVIOUS);
        // GAME.D88 -> L1 -> ... -> L(links - 1) -> TARGET.D88
        for (int k = links - 1; k >= 0; --k) {
            std::string name = k == 0 ? "GAME.D88" : "L" + std::to_string(k);
            std::string next = k == links - 1 ? "TARGET.D88" : "L" + std::to_string(k + 1);
            fs::create_symlink(next, folder / name);
        }
        ProgramRun run = RunProgram(VELQUOR, {"GAME.P31"}, {folder.path()});
        if (links <= 40) {
            EXPECT_EQ(run.standardOutput, V_CREATED) << links;
            EXPECT_EQ(ReadFileBytes(folder / "TARGET.D88"), D88_IMAGE) << links;
        } else {
            EXPECT_EQ(run.standardError, V_CANT_CREATE) << links;
            EXPECT_EQ(ReadFileBytes(folder / "TARGET.D88"), PREVIOUS) << links;
        }
        EXPECT_EQ(ListingOf(folder.path()).size(), static_cast<size_t>(links + 2)) << links << ": no file added";
    }
}

// The system's link to an open file names no folder where a new file could
// be made: an output name that leads there (to a deleted file, whose link
// reads "PATH (deleted)") is refused, and no file of that name is made.
TEST(OutputNames, ALinkToAnOpenFileOfTheSystemsIsRefused) {
    ScratchFolder folder;
    WriteFileBytes(folder / "GAME.P31", P31_IMAGE);
    WriteFileBytes(folder / "gone", PREVIOUS);
    int held = open((folder / "gone").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    fs::remove(folder / "gone");
    fs::path link = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(held);
    ASSERT_NE(fs::read_symlink(link).string().find(" (deleted)"), std::string::npos);
    fs::create_symlink(link, folder / "GAME.D88");
    ProgramRun run = RunProgram(VELQUOR, {"GAME.P31"}, {folder.path()});
    Bytes seen(PREVIOUS.size());
    EXPECT_EQ(pread(held, seen.data(), seen.size(), 0), static_cast<ssize_t>(seen.size()));
    close(held);
    EXPECT_EQ(run.standardOutput + run.standardError, V_CANT_CREATE);
    EXPECT_EQ(seen, PREVIOUS);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder.path())) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"GAME.D88", "GAME.P31"})) << "nothing named after the link's text";
}

// A folder link in the output's path repointed while runs go on: each run
// writes into one folder or fails, and leaves no temporary file anywhere.
TEST(OutputNames, AFolderLinkRepointedDuringRuns) {
    ScratchFolder folder;
    for (const char* side : {"a", "b"}) {
        fs::create_directory(folder / side);
        WriteFileBytes(folder / side / "GAME.P31", P31_IMAGE);
    }
    fs::create_directory_symlink("a", folder / "current");
    pid_t swapper = fork();
    if (swapper == 0) {
        std::string link = (folder / "current").string(), next = (folder / "next").string();
        for (int round = 0; round < 2000000; ++round) {  // ended by the test long before
            symlink(round % 2 == 0 ? "b" : "a", next.c_str());
            rename(next.c_str(), link.c_str());
        }
        _exit(0);
    }
    for (int run = 0; run < 40; ++run) {
        ProgramRun result = RunProgram(VELQUOR, {"current/GAME.P31"}, {folder.path()});
        ASSERT_TRUE(result.exitStatus == 0 || result.exitStatus == 1) << result.standardError;
    }
    kill(swapper, SIGKILL);
    waitpid(swapper, nullptr, 0);
    for (const char* side : {"a", "b"}) {
        for (const std::string& name : ListingOf(folder / side)) {
            EXPECT_TRUE(name == "GAME.P31" || name == "GAME.D88") << side << "/" << name << " left behind";
        }
    }
}

// The order of the calls that make an output durable, as the program makes
// them (recorded by a preloaded library), and the failures injected there.
class Durability : public ::testing::Test {
protected:
    // A file system of the test's own where it may mount one, so that no
    // trash a run reaches is the machine's.
    ScratchFolder disk;
    ScratchFolder logFolder;
    fs::path folder;
    fs::path data;  // the XDG data folder: its Trash is the user's
    bool mounted = false;

    void SetUp() override {
        mounted = geteuid() == 0 && mount("none", disk.path().c_str(), "tmpfs", 0, "size=16m") == 0;
        folder = disk / "work";
        data = disk / "data";
        fs::create_directory(folder);
        fs::create_directory(data);
    }
    void TearDown() override {
        if (mounted) {
            umount2(disk.path().c_str(), MNT_DETACH);
        }
    }

    ProgramRun RunRecorded(const std::string& input, std::vector<std::string> settings = {}) {
        settings.push_back("LD_PRELOAD=" + CALL_RECORDER);
        settings.push_back("CALL_LOG=" + (logFolder / "calls").string());
        settings.push_back("XDG_DATA_HOME=" + data.string());
        // A sanitized program accepts a library loaded before its runtime.
        settings.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
        RunOptions options{folder};
        options.environment = settings;
        return RunProgram(VELQUOR, {input}, options);
    }
    std::vector<std::string> Calls() { return LinesOf(ReadText(logFolder / "calls")); }
};

// A new output: the image is synced while it has no name, then linked under
// the name, then the folder synced.
TEST_F(Durability, TheImageIsSyncedBeforeItIsNamedAndTheFolderAfter) {
    WriteFileBytes(folder / "GAME.P31", P31_IMAGE);
    ASSERT_EQ(RunRecorded("GAME.P31").standardOutput, V_CREATED);
    std::vector<std::string> calls = Calls();
    ASSERT_EQ(calls.size(), 3u) << testing::PrintToString(calls);
    const std::string folderPath = fs::canonical(folder).string();
    // fsync FOLDER/#N (deleted); link /proc/self/fd/N FOLDER/GAME.D88; fsync FOLDER
    EXPECT_EQ(calls[0].rfind("fsync " + folderPath + "/", 0), 0u) << calls[0];
    EXPECT_NE(calls[0].find(" (deleted)"), std::string::npos) << calls[0] << ": the image had a name";
    EXPECT_EQ(calls[1].rfind("link /proc/self/fd/", 0), 0u) << calls[1];
    EXPECT_EQ(calls[1].substr(calls[1].size() - folderPath.size() - 9), folderPath + "/GAME.D88") << calls[1];
    EXPECT_EQ(calls[2], "fsync " + folderPath);
    EXPECT_EQ(ReadFileBytes(folder / "GAME.D88"), D88_IMAGE);
}

// An old output on the home trash's file system: the image, made unnamed in
// the trash and synced, is named under a new trash entry whose record is
// written first, and exchanged with the name in one step: the entry then
// holds the old file, and the trash's folder is synced. Nothing ever stands
// beside the output.
TEST_F(Durability, AnOldOutputIsExchangedForTheImageInOneStep) {
    WriteFileBytes(folder / "GAME.P31", P31_IMAGE);
    WriteFileBytes(folder / "GAME.D88", PREVIOUS);
    ProgramRun run = RunRecorded("GAME.P31");
    ASSERT_EQ(OutcomeOf(run), V_CREATED);
    const std::string folderPath = fs::canonical(folder).string();
    const std::string trash = fs::canonical(data).string() + "/Trash";
    std::vector<std::string> calls = Calls();
    ASSERT_GE(calls.size(), 4u) << testing::PrintToString(calls);
    EXPECT_EQ(calls[0].rfind("fsync " + trash + "/files/", 0), 0u) << calls[0];
    EXPECT_NE(calls[0].find(" (deleted)"), std::string::npos) << calls[0] << ": the image had a name";
    EXPECT_EQ(calls[1], "fsync " + trash + "/info/GAME.D88.trashinfo") << "the record first";
    EXPECT_EQ(calls[2].rfind("link /proc/self/fd/", 0), 0u) << calls[2];
    EXPECT_EQ(calls[2].substr(calls[2].find(' ', 5) + 1), trash + "/files/GAME.D88");
    EXPECT_EQ(calls[3], "exchange " + trash + "/files/GAME.D88 " + folderPath + "/GAME.D88");
    EXPECT_NE(std::find(calls.begin() + 4, calls.end(), "fsync " + trash + "/files"), calls.end())
        << "the trash's folder synced after the exchange: " << testing::PrintToString(calls);
    EXPECT_EQ(calls.back(), "fsync " + folderPath);
    EXPECT_EQ(ReadFileBytes(folder / "GAME.D88"), D88_IMAGE);
    EXPECT_EQ(ReadFileBytes(data / "Trash" / "files" / "GAME.D88"), PREVIOUS);
    EXPECT_EQ(ListingOf(data / "Trash" / "info"), std::vector<std::string>{"GAME.D88.trashinfo"});
    EXPECT_EQ(ListingOf(folder), (std::vector<std::string>{"GAME.D88", "GAME.P31"}));
}

// Where the file system has no unnamed files or no exchange, the old file's
// bytes are copied into the trash and the image renamed over it, from its
// hidden name: nothing is lost or left behind, and the image never stays
// under its hidden name (after success, and after an identical run).
TEST_F(Durability, WithoutUnnamedFilesOrAnExchangeNothingIsLost) {
    const struct {
        const char* name;
        std::vector<std::string> settings;
        bool unnamed;  // the image is synced before it has a name
    } cases[] = {
        {"no exchange", {"NO_EXCHANGE=1"}, true},
        {"no unnamed file", {"NO_TMPFILE=1"}, false},
        {"no unnamed file, as older kernels say it", {"TMPFILE_ERRNO=" + std::to_string(EISDIR)}, false},
        {"neither", {"NO_EXCHANGE=1", "NO_TMPFILE=1"}, false},
        {"nor the no-replace rename", {"NO_TMPFILE=1", "NO_NOREPLACE=1"}, false},
        {"nor links nor the no-replace rename", {"NO_EXCHANGE=1", "NO_TMPFILE=1", "NO_LINK=1", "NO_NOREPLACE=1"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data / "Trash");
        fs::remove(logFolder / "calls");
        for (int run : {0, 1, 2}) {  // new, replaced, identical
            if (run < 2) {
                fs::remove(folder / "GAME.D88");
                WriteFileBytes(folder / "GAME.P31", P31_IMAGE);
            }
            if (run == 1) {
                WriteFileBytes(folder / "GAME.D88", PREVIOUS);
            }
            ProgramRun done = RunRecorded("GAME.P31", c.settings);
            EXPECT_EQ(OutcomeOf(done), V_CREATED);
            EXPECT_EQ(ReadFileBytes(folder / "GAME.D88"), D88_IMAGE);
            EXPECT_EQ(ListingOf(folder), (std::vector<std::string>{"GAME.D88", "GAME.P31"}));
        }
        std::vector<std::string> trashed = ListingOf(data / "Trash" / "files");
        ASSERT_EQ(trashed.size(), 1u) << testing::PrintToString(trashed);
        EXPECT_EQ(ReadFileBytes(data / "Trash" / "files" / trashed[0]), PREVIOUS);
        std::vector<std::string> calls = Calls();
        EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [&](const std::string& call) {
            return call.rfind("copy_file_range " + fs::canonical(data).string() + "/Trash/files/", 0) == 0;
        })) << testing::PrintToString(calls);
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.front().find(" (deleted)") != std::string::npos, c.unnamed) << calls.front();
    }
}

// A file another program puts under the name just before the exchange is not
// replaced unseen: it goes to the trash, and every version the run saw is
// kept once (the old output's copy was made before; the exchange through the
// trash takes the intruder in its place, which the other program replaced).
// A file that comes under the name while it stands free is not replaced
// either.
TEST_F(Durability, AFileThatCameMeanwhileIsKeptToo) {
    const struct {
        const char* name;
        std::vector<std::string> settings;
        bool oldOutput;
        bool previousKept;
    } cases[] = {
        {"before the exchange from beside the output", {"NO_TMPFILE=1", "SWAP_CALL=renameat2"}, true, true},
        {"before the exchange through the trash", {"SWAP_CALL=renameat2"}, true, false},
        {"while the name stood free", {"SWAP_CALL=linkat"}, false, false},
        {"while the name stood free, without unnamed files", {"NO_TMPFILE=1", "SWAP_CALL=renameat2"}, false, false},
    };
    const Bytes intruder = SeededBytes(4000, 77);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data / "Trash");
        fs::remove(folder / "GAME.D88");
        WriteFileBytes(folder / "GAME.P31", P31_IMAGE);
        if (c.oldOutput) {
            WriteFileBytes(folder / "GAME.D88", PREVIOUS);
        }
        WriteFileBytes(folder / "INTRUDER", intruder);
        std::vector<std::string> settings = c.settings;
        settings.push_back("SWAP_FROM=" + (folder / "INTRUDER").string());
        settings.push_back("SWAP_TO=" + (folder / "GAME.D88").string());
        ProgramRun run = RunRecorded("GAME.P31", settings);
        EXPECT_EQ(OutcomeOf(run), V_CREATED);
        EXPECT_FALSE(fs::exists(folder / "INTRUDER")) << "the other program's file never came";
        EXPECT_EQ(ReadFileBytes(folder / "GAME.D88"), D88_IMAGE);
        std::vector<Bytes> kept;
        for (const std::string& name : ListingOf(data / "Trash" / "files")) {
            kept.push_back(ReadFileBytes(data / "Trash" / "files" / name));
        }
        EXPECT_EQ(kept.size(), c.previousKept ? 2u : 1u);
        EXPECT_EQ(std::count(kept.begin(), kept.end(), intruder), 1);
        EXPECT_EQ(std::count(kept.begin(), kept.end(), PREVIOUS), c.previousKept ? 1 : 0);
        EXPECT_EQ(ListingOf(folder), (std::vector<std::string>{"GAME.D88", "GAME.P31"}));
    }
}

// The old output vanishes just before the exchange: the run names its image
// where nothing stands now, and succeeds.
TEST_F(Durability, AnOldOutputThatVanishesBeforeTheExchangeIsNoFailure) {
    for (bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed files" : "no unnamed files");
        fs::remove_all(data / "Trash");
        WriteFileBytes(folder / "GAME.P31", P31_IMAGE);
        WriteFileBytes(folder / "GAME.D88", PREVIOUS);
        fs::create_directory(folder / "away");
        std::vector<std::string> settings = {"SWAP_CALL=renameat2", "SWAP_FROM=" + (folder / "GAME.D88").string(),
                                             "SWAP_TO=" + (folder / "away" / "GAME.D88").string()};
        if (!unnamed) {
            settings.push_back("NO_TMPFILE=1");
        }
        ProgramRun run = RunRecorded("GAME.P31", settings);
        EXPECT_EQ(OutcomeOf(run), V_CREATED) << run.standardError;
        EXPECT_EQ(ReadFileBytes(folder / "GAME.D88"), D88_IMAGE);
        EXPECT_EQ(ReadFileBytes(folder / "away" / "GAME.D88"), PREVIOUS);
        EXPECT_EQ(ListingOf(folder), (std::vector<std::string>{"GAME.D88", "GAME.P31", "away/"}));
        fs::remove_all(folder / "away");
    }
}

// Nothing a dead run or another user left beside the output is looked for,
// trashed or removed: names like the runs' own, however many, and many hard
// links of one file under them, are left as they are, the run takes no
// longer for them, and the trash gets the one version the run replaced.
TEST_F(Durability, NamesLeftBesideTheOutputAreNotCleanedUp) {
    WriteFileBytes(folder / "GAME.P31", P31_IMAGE);
    WriteFileBytes(folder / "GAME.D88", PREVIOUS);
    const Bytes leftover = SeededBytes(2000, 5);
    WriteFileBytes(folder / "linked", leftover);
    // The exact hidden name too, another user's: never removed, another taken.
    WriteFileBytes(folder / ".GAME.D88.new", leftover);
    ASSERT_EQ(lchown((folder / ".GAME.D88.new").c_str(), 65534, 65534), 0);
    size_t names = 1;
    for (int run = 1; run <= 32768; ++run) {
        std::string suffix = std::to_string(run) + "-1";
        WriteFileBytes(folder / (".GAME.D88.new" + suffix), {});
        ++names;
        if (run <= 1000) {
            fs::create_hard_link(folder / "linked", folder / (".GAME.D88.run" + suffix));
            ++names;
        }
    }
    for (const char* settings : {"UNNAMED_FILES=1", "NO_TMPFILE=1"}) {
        SCOPED_TRACE(settings);
        fs::remove_all(data / "Trash");
        WriteFileBytes(folder / "GAME.D88", PREVIOUS);
        ProgramRun run = RunRecorded("GAME.P31", {settings});
        EXPECT_EQ(OutcomeOf(run), V_CREATED);
        EXPECT_EQ(ReadFileBytes(folder / "GAME.D88"), D88_IMAGE);
        EXPECT_EQ(ListingOf(folder).size(), names + 3);
        EXPECT_EQ(ListingOf(data / "Trash" / "files").size(), 1u);
        EXPECT_EQ(ReadFileBytes(data / "Trash" / "files" / "GAME.D88"), PREVIOUS);
        EXPECT_EQ(ReadFileBytes(folder / "linked"), leftover);
        EXPECT_EQ(ReadFileBytes(folder / ".GAME.D88.new"), leftover);
    }
}

// Where the file system has no unnamed files, a run killed while it writes
// its image leaves half an image under its hidden name: the next run removes
// it by that exact name, and what it puts in the trash is the version that
// stood under the name.
TEST_F(Durability, AnImageKilledHalfWrittenIsNoVersionToKeep) {
    WriteFileBytes(folder / "GAME.P31", P31_IMAGE);
    WriteFileBytes(folder / "GAME.D88", PREVIOUS);
    ProgramRun killed = RunRecorded("GAME.P31", {"NO_TMPFILE=1", "FAIL_CALL=write", "FAIL_NTH=2",
                                                 "FAIL_BY_SIGNAL=9", "FAIL_MATCHING=.GAME.D88."});
    ASSERT_NE(killed.exitStatus, 0);
    std::vector<std::string> left = ListingOf(folder);
    ASSERT_EQ(left.size(), 3u) << "the kill left no half image: " << testing::PrintToString(left);
    ASSERT_LT(ReadFileBytes(folder / left[0]).size(), D88_IMAGE.size());
    ASSERT_EQ(OutcomeOf(RunRecorded("GAME.P31", {"NO_TMPFILE=1"})), V_CREATED);
    EXPECT_EQ(ReadFileBytes(folder / "GAME.D88"), D88_IMAGE);
    EXPECT_EQ(ListingOf(folder), (std::vector<std::string>{"GAME.D88", "GAME.P31"}));
    std::vector<Bytes> kept;
    for (const std::string& name : ListingOf(data / "Trash" / "files")) {
        kept.push_back(ReadFileBytes(data / "Trash" / "files" / name));
    }
    EXPECT_EQ(kept, std::vector<Bytes>{PREVIOUS});
}

TEST_F(Durability, AFolderThatCantBeSyncedAfterTheRenameIsNoFailure) {
    WriteFileBytes(folder / "GAME.P31", P31_IMAGE);
    WriteFileBytes(folder / "GAME.D88", PREVIOUS);
    ProgramRun run = RunRecorded("GAME.P31", {"FAIL_FOLDER_SYNC=1"});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(OutcomeOf(run), V_CREATED);
    EXPECT_EQ(ReadFileBytes(folder / "GAME.D88"), D88_IMAGE);
}

TEST_F(Durability, AFailingCloseIsAFailure) {
    WriteFileBytes(folder / "GAME.P31", P31_IMAGE);
    WriteFileBytes(folder / "GAME.D88", PREVIOUS);
    // The new image's close: it has no name yet.
    ProgramRun run = RunRecorded("GAME.P31", {"FAIL_CLOSE_MATCHING= (deleted)"});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.standardOutput + run.standardError, V_CANT_WRITE + "Mandrast: The disk reported an error.\n");
    EXPECT_EQ(ReadFileBytes(folder / "GAME.D88"), PREVIOUS);
    EXPECT_EQ(ListingOf(folder), (std::vector<std::string>{"GAME.D88", "GAME.P31"}));
}

// The run's own name beside the output is hidden and cut to fit beside the
// longest name a folder takes.
TEST_F(Durability, TheRunsOwnNameFitsBesideALongName) {
    const std::string stem(251, 'n');
    WriteFileBytes(folder / (stem + ".P31"), P31_IMAGE);
    WriteFileBytes(folder / (stem + ".D88"), PREVIOUS);
    ASSERT_EQ(OutcomeOf(RunRecorded(stem + ".P31", {"NO_TMPFILE=1"})), V_CREATED);
    std::vector<std::string> calls = Calls();
    auto exchange = std::find_if(calls.begin(), calls.end(), [](const std::string& call) {
        return call.rfind("exchange ", 0) == 0;
    });
    ASSERT_NE(exchange, calls.end()) << testing::PrintToString(calls);
    std::string runsName = fs::path(exchange->substr(9, exchange->find(' ', 9) - 9)).filename().string();
    EXPECT_EQ(runsName[0], '.');
    EXPECT_LE(runsName.size(), 255u);
    EXPECT_EQ(ReadFileBytes(folder / (stem + ".D88")), D88_IMAGE);
    EXPECT_EQ(ListingOf(folder), (std::vector<std::string>{stem + ".D88", stem + ".P31"}));
}

// The input and the output on two file systems where both have the same
// number: the output is not taken for the input.
TEST(OutputNames, TheSameFileGuardComparesTheDeviceToo) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to mount file systems";
    }
    ScratchFolder folder;
    fs::create_directory(folder / "one");
    fs::create_directory(folder / "two");
    if (mount("none", (folder / "one").c_str(), "tmpfs", 0, "size=4m") != 0) {
        GTEST_SKIP() << "file systems can't be mounted here";
    }
    ASSERT_EQ(mount("none", (folder / "two").c_str(), "tmpfs", 0, "size=4m"), 0);
    // Fresh file systems number their files alike: the first file of each
    // gets the same number.
    WriteFileBytes(folder / "one" / "GAME.P31", P31_IMAGE);
    WriteFileBytes(folder / "two" / "TARGET.D88", PREVIOUS);
    bool sameNumber = StatusOf(folder / "one" / "GAME.P31").st_ino == StatusOf(folder / "two" / "TARGET.D88").st_ino;
    fs::create_symlink(folder / "two" / "TARGET.D88", folder / "one" / "GAME.D88");
    ProgramRun run = RunProgram(VELQUOR, {"GAME.P31"}, {folder / "one"});
    Bytes written = ReadFileBytes(folder / "two" / "TARGET.D88");
    umount((folder / "one").c_str());
    umount((folder / "two").c_str());
    if (!sameNumber) {
        GTEST_SKIP() << "the file systems numbered their files differently";
    }
    EXPECT_EQ(run.standardOutput, V_CREATED);
    EXPECT_EQ(written, D88_IMAGE);
}

// Signals and pipes: a run started under nohup survives a hang-up, and a
// message that meets a closed pipe ends the run with status 1.
TEST(Signals, ARunUnderNohupSurvivesAHangUp) {
    ScratchFolder folder;
    ASSERT_EQ(mkfifo((folder / "GAME.P31").c_str(), 0600), 0);
    RunOptions options{folder.path()};
    options.hangUpIgnored = true;
    StartedProgram started = StartProgram(VELQUOR, {"GAME.P31"}, options);
    int feed = open((folder / "GAME.P31").c_str(), O_WRONLY);
    ASSERT_GE(feed, 0);
    ASSERT_EQ(write(feed, P31_IMAGE.data(), 65536), 65536);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(started.process, SIGHUP);
    ASSERT_EQ(write(feed, P31_IMAGE.data() + 65536, P31_IMAGE.size() - 65536),
              static_cast<ssize_t>(P31_IMAGE.size() - 65536));
    close(feed);
    ProgramRun run = FinishProgram(started);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.standardOutput, V_CREATED);
    EXPECT_EQ(ReadFileBytes(folder / "GAME.D88"), D88_IMAGE);
}

TEST(Signals, ABrokenPipeEndsTheRunWithStatusOne) {
    ScratchFolder folder;
    WriteFileBytes(folder / "GAME.P31", P31_IMAGE);
    for (const auto& [stream, arguments] : {std::pair{STDOUT_FILENO, std::vector<std::string>{"GAME.P31"}},
                                           std::pair{STDERR_FILENO, std::vector<std::string>{"MISSING.P31"}}}) {
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        close(ends[0]);  // nobody reads
        pid_t child = fork();
        if (child == 0) {
            if (chdir(folder.path().c_str()) != 0 || dup2(ends[1], stream) < 0) {
                _exit(127);
            }
            signal(SIGPIPE, SIG_DFL);
            std::vector<char*> argv = {const_cast<char*>(VELQUOR.c_str())};
            for (const std::string& argument : arguments) {
                argv.push_back(const_cast<char*>(argument.c_str()));
            }
            argv.push_back(nullptr);
            alarm(PROGRAM_TIME_LIMIT_SECONDS);
            execv(VELQUOR.c_str(), argv.data());
            _exit(127);
        }
        close(ends[1]);
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 1) << "standard stream " << stream;
    }
}

}  // namespace
