// What a run keeps, whoever else is at work on the same files at the same
// time: every version that stood under an output's name is kept exactly once,
// no other user gains a reader of the user's images or replaced files, a kill
// or a failed copy leaves nothing half made, no lock of anyone's refuses a
// run, and no file name can forge a line of what a run says.
//
// The real programs run as a made-up user on a file system that each test
// mounts for itself, with the users' homes and trashes on it: no run, of a
// faulty build least of all, writes anywhere else.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "program_runner.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

const std::string VELQUOR = VELQUOR_PROGRAM;
const std::string CALL_RECORDER = CALL_RECORDER_LIBRARY;

// Ids that need no entry in the user database: the one who runs the
// programs, and another user on the same machine.
constexpr uid_t USER = 65533;
constexpr uid_t OUTSIDER = 65534;

const std::string KEPT = "Mandrast: The old file went to the trash: ";
const Bytes OLD = SeededBytes(3000, 301);

// A P31 input of its own for each seed, holding only what a D88 image
// carries (no line about what was left behind), and the image a run makes
// of it.
Bytes InputOf(uint32_t seed) {
    return EvenTrackDataOnly(SeededBytes(655360, 1000 + seed));
}

Bytes ImageOf(uint32_t seed) {
    return ExpectedSingleSidedD88(InputOf(seed));
}

bool BecomeUser(uid_t user) {
    gid_t group = user;
    return setgroups(1, &group) == 0 && setgid(user) == 0 && setuid(user) == 0;
}

// Runs what is given in a child process as the user; its result is the
// child's exit status (255 when it could not become the user).
int AsUser(uid_t user, const std::function<int()>& what) {
    pid_t child = fork();
    if (child == 0) {
        _exit(BecomeUser(user) ? what() : 255);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 254;
}

bool CanRead(uid_t user, const fs::path& path) {
    int result = AsUser(user, [&] { return open(path.c_str(), O_RDONLY) >= 0 ? 0 : 1; });
    EXPECT_NE(result, 255) << "could not become user " << user;
    return result == 0;
}

// Every name under the folders by which the user can open a file that holds
// one of the byte strings, links and folders taken as they come.
std::vector<std::string> NamesReadableBy(uid_t user, const std::vector<fs::path>& folders,
                                         const std::vector<Bytes>& secrets) {
    int found[2];
    if (pipe(found) != 0) {
        return {"(no pipe)"};
    }
    int result = AsUser(user, [&] {
        close(found[0]);
        for (const fs::path& folder : folders) {
            std::error_code error;
            const auto options = fs::directory_options::skip_permission_denied;
            for (fs::recursive_directory_iterator walk(folder, options, error), end; !error && walk != end;
                 walk.increment(error)) {
                std::error_code unreadable;
                if (!fs::is_regular_file(walk->path(), unreadable) || access(walk->path().c_str(), R_OK) != 0) {
                    continue;
                }
                Bytes bytes = ReadFileBytes(walk->path());
                if (std::find(secrets.begin(), secrets.end(), bytes) != secrets.end()) {
                    std::string line = walk->path().string() + "\n";
                    if (write(found[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
                        return 1;
                    }
                }
            }
        }
        return 0;
    });
    close(found[1]);
    std::string names;
    char chunk[4096];
    for (ssize_t got; (got = read(found[0], chunk, sizeof chunk)) > 0;) {
        names.append(chunk, static_cast<size_t>(got));
    }
    close(found[0]);
    EXPECT_EQ(result, 0) << "the walk as user " << user << " did not finish";
    return LinesOf(names);
}

// Another process that takes what it is told to take (its locks) and then
// holds on until this ends.
struct Holder {
    pid_t process = -1;
    bool holding = false;

    explicit Holder(const std::function<bool()>& take) {
        int ready[2];
        if (pipe(ready) != 0) {
            return;
        }
        process = fork();
        if (process == 0) {
            if (!take() || write(ready[1], "x", 1) != 1) {
                _exit(1);
            }
            for (;;) {
                pause();
            }
        }
        close(ready[1]);
        char signal = 0;
        holding = process > 0 && read(ready[0], &signal, 1) == 1;
        close(ready[0]);
    }
    ~Holder() {
        if (process > 0) {
            kill(process, SIGKILL);
            waitpid(process, nullptr, 0);
        }
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
};

// A shared lock by record on the whole file, held by the open file itself.
bool ReadLockWholeFile(int file) {
    struct flock lock = {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    return fcntl(file, F_OFD_SETLK, &lock) == 0;
}

// Whether someone else holds a lock of flock's on the file or folder that
// keeps this process from taking the kind asked for.
bool LockedAgainst(const fs::path& path, int kind) {
    int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    bool locked = file >= 0 && flock(file, kind | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (file >= 0) {
        close(file);
    }
    return locked;
}

std::vector<std::string> StderrLinesBeginning(const ProgramRun& run, const std::string& start) {
    std::vector<std::string> found;
    for (const std::string& line : LinesOf(run.standardError)) {
        if (line.rfind(start, 0) == 0) {
            found.push_back(line);
        }
    }
    return found;
}

bool Says(const ProgramRun& run, const std::string& message) {
    return (run.standardOutput + run.standardError).find(message) != std::string::npos;
}

struct stat StatusOf(const fs::path& path) {
    struct stat status = {};
    lstat(path.c_str(), &status);
    return status;
}

// The programs, the homes and every fixture on a file system of the test's
// own; runs as USER, with a home and a trash of that user's there. Its
// helpers are open to the cases' own lay-out functions.
class Promises : public ::testing::Test {
public:
    ScratchFolder scratch;
    fs::path top;
    bool mounted = false;
    std::string velquor;
    std::string recorder;
    int serial = 0;

    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root, to mount a file system and run as other users";
        }
        ASSERT_EQ(chmod(scratch.path().c_str(), 0755), 0);
        top = scratch / "mounted";
        fs::create_directory(top);
        // Room for the images of a test and the copies of a faulty build, no more.
        if (mount("none", top.c_str(), "tmpfs", 0, "size=64m,mode=0755") != 0) {
            GTEST_SKIP() << "file systems can't be mounted here";
        }
        mounted = true;
        // A run as another user takes copies of these that it can reach.
        velquor = VELQUOR;
        recorder = CALL_RECORDER;
        for (uid_t user : {static_cast<uid_t>(0), USER}) {
            Folder(Home(user), user, 0700);
            Folder(Home(user) / "data", user, 0700);
        }
    }

    void TearDown() override {
        if (mounted) {
            umount2(top.c_str(), MNT_DETACH);
        }
    }

    fs::path Home(uid_t user) { return top / ("home-" + std::to_string(user)); }
    fs::path Trash(uid_t user) { return Home(user) / "data" / "Trash"; }

    // A folder on the test's file system (a relative path is taken from its top).
    fs::path Folder(const fs::path& path, uid_t owner, mode_t mode) {
        fs::path made = path.is_absolute() ? path : top / path;
        fs::create_directories(made);
        EXPECT_EQ(lchown(made.c_str(), owner, owner), 0) << made;
        EXPECT_EQ(chmod(made.c_str(), mode), 0) << made;
        return made;
    }

    // A new folder of the user's for one case.
    fs::path CaseFolder(uid_t owner = USER, mode_t mode = 0755) {
        return Folder("case-" + std::to_string(++serial), owner, mode);
    }

    void File(const fs::path& path, const Bytes& bytes, uid_t owner, mode_t mode) {
        WriteFileBytes(path, bytes);
        EXPECT_EQ(lchown(path.c_str(), owner, owner), 0) << path;
        EXPECT_EQ(chmod(path.c_str(), mode), 0) << path;
    }

    void Link(const std::string& text, const fs::path& path, uid_t owner) {
        fs::create_symlink(text, path);
        EXPECT_EQ(lchown(path.c_str(), owner, owner), 0) << path;
    }

    RunOptions OptionsFor(uid_t user, const fs::path& at, std::vector<std::string> settings) {
        RunOptions options{at, -1, user == 0 ? -1 : static_cast<long>(user)};
        settings.insert(settings.begin(), {"HOME=" + Home(user).string(),
                                           "XDG_DATA_HOME=" + (Home(user) / "data").string(),
                                           "ASAN_OPTIONS=verify_asan_link_order=0"});
        options.environment = std::move(settings);
        return options;
    }

    StartedProgram Start(uid_t user, const fs::path& at, const std::string& input,
                         std::vector<std::string> settings = {}) {
        return StartProgram(velquor, {input}, OptionsFor(user, at, std::move(settings)));
    }

    ProgramRun Run(uid_t user, const fs::path& at, const std::string& input, std::vector<std::string> settings = {}) {
        StartedProgram started = Start(user, at, input, std::move(settings));
        return FinishProgram(started);
    }

    // A run with the call recorder preloaded; what it logged, a call a line.
    ProgramRun Recorded(uid_t user, const fs::path& at, const std::string& input, std::vector<std::string>* calls,
                        std::vector<std::string> settings = {}) {
        fs::path log = Folder("logs", user, 0700) / ("calls-" + std::to_string(++serial));
        settings.push_back("LD_PRELOAD=" + recorder);
        settings.push_back("CALL_LOG=" + log.string());
        settings.push_back("CALL_LOG_EVERY_STEP=1");
        ProgramRun run = Run(user, at, input, std::move(settings));
        *calls = LinesOf(ReadText(log));
        return run;
    }

    // The contents of each file in the user's trash, by name.
    std::map<std::string, Bytes> Trashed(uid_t user) {
        std::map<std::string, Bytes> trashed;
        for (const std::string& name : ListingOf(Trash(user) / "files")) {
            trashed[name] = ReadFileBytes(Trash(user) / "files" / name);
        }
        return trashed;
    }

    // What the user's trash holds that is not a whole entry: a record
    // without its file, a file without its record, anything else beside
    // the two folders.
    std::vector<std::string> StrayInTrash(uid_t user) {
        std::vector<std::string> stray;
        fs::path trash = Trash(user);
        for (const std::string& name : ListingOf(trash)) {
            if (name != "files/" && name != "info/" && name != "directorysizes") {
                stray.push_back(name);
            }
        }
        const std::string suffix = ".trashinfo";
        for (const std::string& record : ListingOf(trash / "info")) {
            bool isRecord = record.size() > suffix.size() &&
                            record.compare(record.size() - suffix.size(), suffix.size(), suffix) == 0;
            fs::path file = trash / "files" / record.substr(0, record.size() - suffix.size());
            if (!isRecord || !fs::exists(fs::symlink_status(file))) {
                stray.push_back("info/" + record);
            }
        }
        for (const std::string& name : ListingOf(trash / "files")) {
            std::string bare = name.back() == '/' ? name.substr(0, name.size() - 1) : name;
            if (!fs::exists(trash / "info" / (bare + suffix))) {
                stray.push_back("files/" + name);
            }
        }
        return stray;
    }
};

// Runs at once on one output name, round after round, while another user
// holds flock's locks on the output's folder and on the file under the name,
// and a shared lock by record on that file: no run waits or is refused, each
// version that stood under the name is, afterwards, exactly once under it or
// in the trash, and every line that says where the old file went names a
// file holding what that run's own step took from under the name.
TEST_F(Promises, RunsAtOnceOnOneNameKeepEveryVersionOnceAndTellTheTruth) {
    fs::path shared = CaseFolder();
    const fs::path output = shared / "OUT.D88";
    File(output, OLD, USER, 0600);
    // Runs at once in each round, and whether the disk is slow (each sync
    // takes a while, which widens the moments between a run's steps).
    const struct {
        int runs;
        bool slowDisk;
    } rounds[] = {{4, false}, {6, true}, {10, false}, {10, true}, {6, true}};

    std::vector<Bytes> versions = {OLD};      // every version that stood under the name
    std::vector<Bytes> images;                // what each run was to make
    std::vector<std::string> lines;           // each run's line about the old file
    std::vector<size_t> placedBy;             // for each line, the version its run put in place
    uint32_t seed = 0;
    for (int round = 0; round < static_cast<int>(std::size(rounds)); ++round) {
        SCOPED_TRACE("round " + std::to_string(round + 1));
        // The other user's process opens the file with root's rights (a
        // replaced image may be the user's alone), then holds the folder's
        // lock as that user.
        Holder locks([&] {
            int file = open(output.c_str(), O_RDONLY);
            int again = open(output.c_str(), O_RDONLY);
            if (file < 0 || again < 0 || flock(file, LOCK_EX) != 0 || !ReadLockWholeFile(again) ||
                !BecomeUser(OUTSIDER)) {
                return false;
            }
            int folder = open(shared.c_str(), O_RDONLY | O_DIRECTORY);
            return folder >= 0 && flock(folder, LOCK_EX) == 0;
        });
        ASSERT_TRUE(locks.holding);
        ASSERT_TRUE(LockedAgainst(shared, LOCK_SH)) << "the folder's lock is held";
        ASSERT_TRUE(LockedAgainst(output, LOCK_SH)) << "the file's lock is held";

        // Every run's folder first, so that the runs start as close together as can be.
        std::vector<fs::path> folders;
        const size_t firstImage = images.size();
        for (int run = 0; run < rounds[round].runs; ++run) {
            fs::path own = CaseFolder(USER, 0700);
            File(own / "GAME.P31", InputOf(++seed), USER, 0600);
            Link("../" + shared.filename().string() + "/OUT.D88", own / "GAME.D88", USER);
            images.push_back(ImageOf(seed));
            folders.push_back(own);
        }
        std::vector<StartedProgram> started;
        std::vector<std::string> disk;
        if (rounds[round].slowDisk) {
            disk = {"LD_PRELOAD=" + recorder, "SLOW_SYNC_MS=20"};
        }
        for (const fs::path& own : folders) {
            started.push_back(Start(USER, own, "GAME.P31", disk));
        }
        for (size_t run = 0; run < started.size(); ++run) {
            ProgramRun finished = FinishProgram(started[run]);
            EXPECT_EQ(finished.exitStatus, 0) << finished.standardError;
            EXPECT_EQ(finished.standardOutput, V_CREATED) << finished.standardError;
            if (finished.standardOutput != V_CREATED) {
                continue;  // a run that made nothing put no version under the name
            }
            versions.push_back(images[firstImage + run]);
            std::vector<std::string> kept = StderrLinesBeginning(finished, KEPT);
            EXPECT_EQ(kept.size(), 1u) << finished.standardError;
            for (const std::string& line : kept) {
                lines.push_back(line.substr(KEPT.size()));
                placedBy.push_back(versions.size() - 1);
            }
        }
    }

    // Each version exactly once, under the name or in the trash.
    std::vector<Bytes> found = {ReadFileBytes(output)};
    for (const auto& [name, bytes] : Trashed(USER)) {
        found.push_back(bytes);
    }
    EXPECT_EQ(found.size(), versions.size()) << "as many versions kept as stood under the name";
    size_t lost = 0, twice = 0;
    for (const Bytes& version : versions) {
        auto count = std::count(found.begin(), found.end(), version);
        lost += count == 0;
        twice += count > 1;
    }
    EXPECT_EQ(lost, 0u) << "versions lost";
    EXPECT_EQ(twice, 0u) << "versions kept more than once";
    EXPECT_TRUE(StrayInTrash(USER).empty()) << testing::PrintToString(StrayInTrash(USER));

    // The lines tell one history: from the first version, each run took
    // what stood under the name, put its own image there, and said so.
    std::map<size_t, size_t> displacedBy;  // version -> the version that replaced it
    std::set<std::string> named;
    for (size_t line = 0; line < lines.size(); ++line) {
        Bytes held = ReadFileBytes(lines[line]);
        auto version = std::find(versions.begin(), versions.end(), held);
        EXPECT_NE(version, versions.end()) << lines[line] << " holds no version";
        EXPECT_TRUE(named.insert(lines[line]).second) << lines[line] << " named twice";
        if (version != versions.end()) {
            size_t index = static_cast<size_t>(version - versions.begin());
            EXPECT_NE(index, placedBy[line]) << lines[line] << " holds the run's own image";
            EXPECT_TRUE(displacedBy.emplace(index, placedBy[line]).second)
                << lines[line] << ": a version two runs both say they took";
        }
    }
    size_t current = 0, steps = 0;
    while (displacedBy.count(current) != 0 && steps <= versions.size()) {
        current = displacedBy[current];
        ++steps;
    }
    EXPECT_EQ(steps, versions.size() - 1) << "one history takes in every run";
    EXPECT_EQ(versions[current], ReadFileBytes(output)) << "the history ends with the image under the name";
}

// The outsider never reads the user's image, nor a file it replaced, by any
// name: not through a second name in a public folder of an input kept in a
// private one, not where an ACL on the input's folder shuts the outsider out
// and the image is made elsewhere, not in a trash that others may enter.
TEST_F(Promises, NoOutsiderReadsWhatTheInputsPlaceKeptFromThem) {
    const char* const shutOut = "u::rwx,u:65534:---,g::r-x,m::r-x,o::r-x";
    const struct {
        const char* name;
        // Lays out the case in its folder; returns where the run starts.
        std::function<fs::path(Promises&, const fs::path&)> prepare;
        bool oldIsSecret;  // the replaced file was out of the outsider's reach
    } cases[] = {
        {"a 0644 input in a 0700 folder, its output a second name of a file in a public folder",
         [](Promises& test, const fs::path& place) {
             fs::path hidden = test.Folder(place / "private", USER, 0700);
             fs::path open = test.Folder(place / "public", USER, 0755);
             test.File(hidden / "GAME.P31", InputOf(1), USER, 0644);
             test.File(open / "GAME.D88", OLD, USER, 0644);
             fs::create_hard_link(open / "GAME.D88", hidden / "GAME.D88");
             EXPECT_TRUE(CanRead(OUTSIDER, open / "GAME.D88")) << "the public name is a way in";
             EXPECT_FALSE(CanRead(OUTSIDER, hidden / "GAME.P31"));
             return hidden;
         },
         false},
        {"an input's folder shut to the outsider by an ACL, the output through the user's link elsewhere",
         [shutOut](Promises& test, const fs::path& place) {
             fs::path in = test.Folder(place / "in", USER, 0755);
             fs::path out = test.Folder(place / "out", USER, 0755);
             test.File(in / "GAME.P31", InputOf(1), USER, 0644);
             test.Link("../out/IMAGE.D88", in / "GAME.D88", USER);
             acl_t access = acl_from_text(shutOut);
             EXPECT_EQ(acl_set_file(in.c_str(), ACL_TYPE_ACCESS, access), 0) << "ACLs on this file system";
             acl_free(access);
             EXPECT_FALSE(CanRead(OUTSIDER, in / "GAME.P31")) << "the ACL shuts the outsider out";
             EXPECT_TRUE(CanRead(OUTSIDER, out)) << "the output's folder lets the outsider in";
             return in;
         },
         false},
        {"the same ACL, the replaced file going to a trash that others may enter",
         [shutOut](Promises& test, const fs::path& place) {
             fs::path in = test.Folder(place / "in", USER, 0755);
             test.File(in / "GAME.P31", InputOf(1), USER, 0644);
             test.File(in / "GAME.D88", OLD, USER, 0644);
             acl_t access = acl_from_text(shutOut);
             EXPECT_EQ(acl_set_file(in.c_str(), ACL_TYPE_ACCESS, access), 0) << "ACLs on this file system";
             acl_free(access);
             for (const fs::path& open : {test.Home(USER), test.Home(USER) / "data", test.Trash(USER),
                                          test.Trash(USER) / "files", test.Trash(USER) / "info"}) {
                 test.Folder(open, USER, 0755);
             }
             EXPECT_FALSE(CanRead(OUTSIDER, in / "GAME.D88")) << "the ACL shuts the outsider out";
             EXPECT_TRUE(CanRead(OUTSIDER, test.Trash(USER) / "files")) << "the trash lets the outsider in";
             return in;
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(Trash(USER));
        Folder(Home(USER), USER, 0700);
        Folder(Home(USER) / "data", USER, 0700);
        fs::path place = CaseFolder();
        fs::path at = c.prepare(*this, place);
        ProgramRun run = Run(USER, at, "GAME.P31");
        EXPECT_EQ(run.standardOutput, V_CREATED) << run.standardError;
        EXPECT_EQ(ReadFileBytes(at / "GAME.D88"), ImageOf(1));
        std::vector<Bytes> secrets = {ImageOf(1)};
        if (c.oldIsSecret) {
            secrets.push_back(OLD);
            EXPECT_EQ(Trashed(USER).size(), 1u) << "the replaced file is in the trash";
        }
        // The case's files and the user's home are all there is.
        EXPECT_EQ(NamesReadableBy(OUTSIDER, {place, Home(USER)}, secrets), std::vector<std::string>{});
    }
}

// Where an output stands and what a kill, or a failed step, may leave: a
// folder of the user's (a new image renamed over the name), or another
// user's folder that takes no new file, with the user's own file in it
// (written in place, its old bytes copied into the trash first).
struct Place {
    const char* name;
    bool inPlace;
};
const Place PLACES[] = {{"renamed over", false}, {"written in place", true}};

class KillsAndFailures : public Promises {
protected:
    fs::path at;

    fs::path Output() { return at / "GAME.D88"; }

    void Lay(const Place& place, const Bytes& old) {
        at = CaseFolder(place.inPlace ? 0 : USER, 0755);
        File(at / "GAME.P31", InputOf(0), USER, 0644);
        File(Output(), old, USER, 0644);
        fs::remove_all(Trash(USER));
    }

    // The place laid out again as it was, its trash empty.
    void Relay(const Bytes& old) {
        for (const std::string& name : ListingOf(at)) {
            fs::remove_all(at / name);
        }
        File(at / "GAME.P31", InputOf(0), USER, 0644);
        File(Output(), old, USER, 0644);
        fs::remove_all(Trash(USER));
    }

    void NextInput(uint32_t seed) { File(at / "GAME.P31", InputOf(seed), USER, 0644); }

    // Whether a run with the call recorder took the way the place is for:
    // written over in place, or renamed over.
    ::testing::AssertionResult TookTheWayOf(const Place& place, const std::vector<std::string>& calls) {
        bool written = false, renamed = false;
        for (const std::string& call : calls) {
            written = written || call == "pwrite " + Output().string() || call == "write " + Output().string();
            // Put under the name by a rename, or by an exchange with what stood there.
            renamed = renamed || ((call.rfind("rename ", 0) == 0 || call.rfind("exchange ", 0) == 0) &&
                                  call.compare(call.size() - Output().string().size(), std::string::npos,
                                               Output().string()) == 0);
        }
        if (written == place.inPlace && renamed != place.inPlace) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << place.name << ": written in place " << written << ", renamed "
                                             << renamed << "\n" << testing::PrintToString(calls);
    }

    // The versions of the list that are nowhere whole: not under the name,
    // not in the trash, not under another name beside it (which counts as
    // a leftover instead).
    size_t Lost(const std::vector<Bytes>& versions) {
        std::vector<Bytes> found;
        for (const std::string& name : ListingOf(at)) {
            found.push_back(ReadFileBytes(at / name));
        }
        for (const auto& [name, bytes] : Trashed(USER)) {
            found.push_back(bytes);
        }
        size_t lost = 0;
        for (const Bytes& version : versions) {
            lost += std::find(found.begin(), found.end(), version) == found.end();
        }
        return lost;
    }

    // What a run left beside the output or in the trash that is no whole
    // entry; a file in the trash without its record counts only where it
    // holds none of the versions given (a kill may come between a version's
    // file and its record: the version itself is kept).
    std::vector<std::string> Leftovers(const std::vector<Bytes>& versions = {}) {
        std::vector<std::string> left;
        for (const std::string& stray : StrayInTrash(USER)) {
            bool version = stray.rfind("files/", 0) == 0 &&
                           std::find(versions.begin(), versions.end(),
                                     ReadFileBytes(Trash(USER) / stray)) != versions.end();
            if (!version) {
                left.push_back(stray);
            }
        }
        for (const std::string& name : ListingOf(at)) {
            if (name != "GAME.D88" && name != "GAME.P31") {
                left.push_back(name);
            }
        }
        return left;
    }
};

// SIGKILL at random moments of runs, and just before each call that makes a
// file or a name durable: no version that stood under the name is lost, and
// once the next run has ended, no record without its file and no temporary
// file is left, beside the output or in the trash.
TEST_F(KillsAndFailures, AKillAtAnyMomentLosesNothingAndLeavesNothingBehind) {
    std::mt19937 random(2026);
    for (const Place& place : PLACES) {
        SCOPED_TRACE(place.name);
        Lay(place, OLD);
        std::vector<std::string> calls;
        const auto startedAt = std::chrono::steady_clock::now();
        ProgramRun whole = Recorded(USER, at, "GAME.P31", &calls);
        const auto runTime = std::chrono::steady_clock::now() - startedAt;
        ASSERT_EQ(whole.standardOutput, V_CREATED) << whole.standardError;
        ASSERT_TRUE(TookTheWayOf(place, calls));

        // Each step of a whole run, as the call recorder saw it: kind and
        // how many of that kind came before.
        std::vector<std::pair<std::string, int>> steps;
        std::map<std::string, int> seen;
        for (const std::string& call : calls) {
            std::string kind = call.substr(0, call.find(' '));
            // A rename is logged alike whether it is a plain one or an
            // exchange: both are tried.
            const std::multimap<std::string, std::string> shimNames = {
                {"pwrite", "pwrite"},   {"write", "write"},       {"fsync", "fsync"},
                {"fdatasync", "fdatasync"}, {"link", "linkat"},   {"rename", "renameat"},
                {"rename", "renameat2"}, {"ftruncate", "ftruncate"}, {"copy_file_range", "copy_file_range"}};
            int nth = ++seen[kind];
            for (auto [shimName, end] = shimNames.equal_range(kind); shimName != end; ++shimName) {
                steps.emplace_back(shimName->second, nth);
            }
        }
        const int randomKills = 30;
        size_t lost = 0, leftRightAfter = 0;
        std::vector<std::string> leftAfterNextRun;
        uint32_t seed = 10;
        for (size_t trial = 0; trial < steps.size() + randomKills; ++trial) {
            Bytes standing = ReadFileBytes(Output());
            fs::remove_all(Trash(USER));
            NextInput(++seed);
            if (trial < steps.size()) {
                Run(USER, at, "GAME.P31",
                    {"LD_PRELOAD=" + recorder, "FAIL_CALL=" + steps[trial].first,
                     "FAIL_NTH=" + std::to_string(steps[trial].second), "FAIL_BY_SIGNAL=9"});
            } else {
                StartedProgram started = Start(USER, at, "GAME.P31");
                std::uniform_int_distribution<long> delay(
                    0, std::chrono::duration_cast<std::chrono::microseconds>(runTime).count());
                std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
                kill(started.process, SIGKILL);
                FinishProgram(started);
            }
            lost += Lost({standing});
            leftRightAfter += !Leftovers({standing}).empty();
            // The next run replaces whatever the kill left under the name.
            Bytes killedLeft = ReadFileBytes(Output());
            NextInput(++seed);
            ProgramRun next = Run(USER, at, "GAME.P31");
            EXPECT_EQ(next.standardOutput, V_CREATED) << "trial " << trial << ": " << next.standardError;
            lost += Lost({standing, killedLeft});
            for (const std::string& left : Leftovers({standing, killedLeft})) {
                leftAfterNextRun.push_back("trial " + std::to_string(trial) + ": " + left);
            }
            // Each trial counts only what it left itself.
            for (const std::string& name : ListingOf(at)) {
                if (name != "GAME.D88" && name != "GAME.P31") {
                    fs::remove_all(at / name);
                }
            }
        }
        EXPECT_EQ(lost, 0u) << "versions lost";
        EXPECT_EQ(leftAfterNextRun, std::vector<std::string>{});
        std::cout << "[ info     ] " << place.name << ": " << steps.size() << " steps and " << randomKills
                  << " random moments; leftovers right after " << leftRightAfter << " kills\n";
    }
}

// Each call of the in-place copy of the old bytes into the trash, made to
// fail in turn with an I/O error or a full disk: the run says it can't
// write, and the file is untouched, nothing lost and nothing left.
TEST_F(KillsAndFailures, AnyFailedStepOfTheCopyLeavesTheFileUntouched) {
    const Place& place = PLACES[1];
    Lay(place, OLD);
    std::vector<std::string> calls;
    ProgramRun whole = Recorded(USER, at, "GAME.P31", &calls);
    ASSERT_EQ(whole.standardOutput, V_CREATED) << whole.standardError;
    ASSERT_TRUE(TookTheWayOf(place, calls));

    // The calls before the first write over the file: reads of the old
    // bytes, and whatever is done in the trash.
    const std::string trashPart = "/home-" + std::to_string(USER) + "/data/Trash/";
    struct Step {
        std::string call, matching;
        int nth;
    };
    std::vector<Step> steps;
    std::map<std::string, int> seen;
    for (const std::string& call : calls) {
        std::string kind = call.substr(0, call.find(' '));
        std::string path = call.substr(call.find(' ') + 1);
        if ((kind == "pwrite" || kind == "write" || kind == "ftruncate") && path == Output().string()) {
            break;
        }
        if (kind == "link") {
            kind = "linkat";
            path = path.substr(0, path.find(' '));  // the shim matches a link's first path
        }
        // Reads of the old bytes; anything done in the trash, a file linked
        // there by its descriptor's name under /proc included.
        std::string matching = path == Output().string()                        ? Output().string()
                               : kind == "linkat" && path.rfind("/proc/", 0) == 0 ? "/proc/"
                                                                                  : trashPart;
        bool readsOld = (kind == "pread" || kind == "read") && matching == Output().string();
        if (path.find(matching) == std::string::npos || (matching == Output().string() && !readsOld)) {
            continue;
        }
        // A rename is logged alike whether it is a plain one or an exchange:
        // both are tried, and the one that never comes fails nothing.
        int nth = ++seen[kind + matching];
        for (const std::string& shimName : kind == "rename" ? std::vector<std::string>{"renameat", "renameat2"}
                                                            : std::vector<std::string>{kind}) {
            steps.push_back({shimName, matching, nth});
        }
    }
    ASSERT_GE(seen.size(), 3u) << "the copy reads, writes and syncs\n" << testing::PrintToString(calls);

    std::map<std::string, int> injected;
    for (int failure : {EIO, ENOSPC}) {
        std::vector<std::vector<std::string>> settings;
        for (const Step& step : steps) {
            settings.push_back({"FAIL_CALL=" + step.call, "FAIL_MATCHING=" + step.matching,
                                "FAIL_NTH=" + std::to_string(step.nth), "FAIL_TIMES=1",
                                "FAIL_ERRNO=" + std::to_string(failure)});
        }
        if (failure == EIO) {
            settings.push_back({"FAIL_CLOSE_MATCHING=" + trashPart});  // every close in the trash fails so
        }
        for (std::vector<std::string>& setting : settings) {
            std::string name = setting[0] + " " + (setting.size() > 2 ? setting[2] : "") + " errno " +
                               std::to_string(failure);
            SCOPED_TRACE(name);
            Relay(OLD);  // in the same folder: the paths the steps were found on
            struct stat before = StatusOf(Output());
            std::vector<std::string> injectedCalls;
            ProgramRun run = Recorded(USER, at, "GAME.P31", &injectedCalls, setting);
            bool failed = setting.size() == 1;  // a close fails without a word in the log
            for (const std::string& call : injectedCalls) {
                failed = failed || call.rfind("failed ", 0) == 0;
            }
            if (!failed) {
                continue;  // a rename of the other kind
            }
            ++injected[setting[0] + (setting.size() > 1 ? " " + setting[1] : "")];
            EXPECT_EQ(run.exitStatus, 1);
            EXPECT_EQ(run.standardOutput, "");
            EXPECT_TRUE(Says(run, V_CANT_WRITE)) << run.standardError;
            EXPECT_EQ(StderrLinesBeginning(run, KEPT), std::vector<std::string>{});
            EXPECT_EQ(ReadFileBytes(Output()), OLD);
            EXPECT_EQ(StatusOf(Output()).st_ino, before.st_ino);
            EXPECT_EQ(Leftovers(), std::vector<std::string>{});
            for (const auto& [trashName, bytes] : Trashed(USER)) {
                EXPECT_EQ(bytes, OLD) << trashName << " is a part of a copy";
            }
        }
    }
    std::cout << "[ info     ] failures injected: " << testing::PrintToString(injected) << "\n";
}

// A name whose line about the old file would read as lines of their own
// (a newline, a carriage return, an escape sequence): the run prints the
// lines it prints for any name, the name shown escaped.
TEST_F(Promises, NoFileNameForgesALine) {
    const struct {
        const char* name;
        std::string base;
    } cases[] = {
        {"a newline", "G\nMandrast: The old file could not be kept: it can't be read."},
        {"a carriage return", "G\rMandrast: the D88 image created."},
        {"escape sequences", "G\x1b[1A\x1b[2KMandrast: Can't write D88 file."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path place = CaseFolder();
        File(place / (c.base + ".P31"), InputOf(2), USER, 0644);
        File(place / (c.base + ".D88"), OLD, USER, 0644);
        fs::remove_all(Trash(USER));
        ProgramRun run = Run(USER, place, c.base + ".P31");
        EXPECT_EQ(run.exitStatus, 0);
        EXPECT_EQ(run.standardOutput, V_CREATED);
        std::vector<std::string> lines = LinesOf(run.standardError);
        ASSERT_EQ(lines.size(), 1u) << run.standardError;
        EXPECT_EQ(lines[0].rfind(KEPT, 0), 0u) << lines[0];
        EXPECT_EQ(run.standardError.back(), '\n');
        for (char byte : run.standardOutput + run.standardError) {
            unsigned char code = static_cast<unsigned char>(byte);
            EXPECT_TRUE(byte == '\n' || code >= 0x20) << "a control byte " << int{code};
        }
        EXPECT_EQ(ReadFileBytes(place / (c.base + ".D88")), ImageOf(2));
        std::map<std::string, Bytes> trashed = Trashed(USER);
        ASSERT_EQ(trashed.size(), 1u);
        EXPECT_EQ(trashed.begin()->second, OLD);
    }
}

// An output name through the user's own link to a deleted file's name
// under /proc: refused, and no file is made under the name /proc shows
// for it ("NAME (deleted)").
TEST_F(Promises, AnOutputLeadingToADeletedFileIsRefused) {
    fs::path place = CaseFolder(0, 0755);
    File(place / "GAME.P31", InputOf(3), 0, 0644);
    int gone = open((place / "gone").c_str(), O_RDWR | O_CREAT, 0600);  // inherited by the run
    ASSERT_GE(gone, 0);
    ASSERT_EQ(write(gone, OLD.data(), OLD.size()), static_cast<ssize_t>(OLD.size()));
    ASSERT_EQ(unlink((place / "gone").c_str()), 0);
    const std::string byNumber = "/proc/self/fd/" + std::to_string(gone);
    Link(byNumber, place / "GAME.D88", 0);
    char shown[4096] = "";
    ssize_t length = readlink(byNumber.c_str(), shown, sizeof shown - 1);
    ASSERT_GT(length, 0);
    EXPECT_EQ(std::string(shown, static_cast<size_t>(length)), (place / "gone").string() + " (deleted)");

    ProgramRun run = Run(0, place, "GAME.P31");
    Bytes kept(OLD.size() + 1);
    ssize_t got = pread(gone, kept.data(), kept.size(), 0);
    close(gone);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.standardOutput, "");
    EXPECT_TRUE(Says(run, V_CANT_CREATE)) << run.standardError;
    // Names only: the link leads elsewhere from here.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(place)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"GAME.D88", "GAME.P31"}));
    ASSERT_EQ(got, static_cast<ssize_t>(OLD.size()));
    kept.resize(OLD.size());
    EXPECT_EQ(kept, OLD);
}

// Another user reading a file with a second name, holding shared locks on
// it: the run replaces the name all the same, neither waiting for the
// reader nor refused; the other name keeps the old file.
TEST_F(Promises, AReadersSharedLockNeitherRefusesNorHoldsUpARun) {
    fs::path place = CaseFolder();
    File(place / "GAME.P31", InputOf(4), USER, 0644);
    File(place / "GAME.D88", OLD, USER, 0644);
    fs::create_hard_link(place / "GAME.D88", place / "OTHER.D88");
    Holder reader([&] {
        if (!BecomeUser(OUTSIDER)) {
            return false;
        }
        int file = open((place / "GAME.D88").c_str(), O_RDONLY);
        int again = open((place / "GAME.D88").c_str(), O_RDONLY);
        return file >= 0 && again >= 0 && flock(file, LOCK_SH) == 0 && ReadLockWholeFile(again);
    });
    ASSERT_TRUE(reader.holding);
    ASSERT_TRUE(LockedAgainst(place / "GAME.D88", LOCK_EX)) << "the reader's lock is held";

    ProgramRun run = Run(USER, place, "GAME.P31");
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.standardOutput, V_CREATED) << run.standardError;
    EXPECT_EQ(ReadFileBytes(place / "GAME.D88"), ImageOf(4));
    EXPECT_EQ(ReadFileBytes(place / "OTHER.D88"), OLD);
    std::map<std::string, Bytes> trashed = Trashed(USER);
    ASSERT_EQ(trashed.size(), 1u);
    EXPECT_EQ(trashed.begin()->second, OLD);
}

// A huge sparse file of another user's, writable by everyone, under the
// output's name in a folder where the user can make no file: refused, and
// not one byte of it copied anywhere first.
TEST_F(Promises, AnotherUsersHugeFileIsRefusedWithoutACopy) {
    fs::path place = CaseFolder(0, 0755);
    File(place / "GAME.P31", InputOf(5), USER, 0644);
    File(place / "GAME.D88", {}, OUTSIDER, 0666);
    const uintmax_t huge = 3ull << 30;
    fs::resize_file(place / "GAME.D88", huge);
    struct stat before = StatusOf(place / "GAME.D88");
    ASSERT_EQ(before.st_blocks, 0) << "the file is sparse";
    ASSERT_NE(AsUser(USER, [&] { return open((place / "probe").c_str(), O_WRONLY | O_CREAT, 0600) >= 0 ? 0 : 1; }),
              0)
        << "the user can't make a file in the folder";

    std::vector<std::string> calls;
    ProgramRun run = Recorded(USER, place, "GAME.P31", &calls);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.standardOutput, "");
    EXPECT_TRUE(Says(run, V_CANT_CREATE)) << run.standardError;
    struct stat after = StatusOf(place / "GAME.D88");
    EXPECT_EQ(static_cast<uintmax_t>(after.st_size), huge);
    EXPECT_EQ(after.st_blocks, 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(Trashed(USER).size(), 0u);
    EXPECT_EQ(StrayInTrash(USER), std::vector<std::string>{});
    // Nothing was copied, even to be thrown away again.
    for (const std::string& call : calls) {
        std::string kind = call.substr(0, call.find(' '));
        bool intoTrash = (kind == "pwrite" || kind == "write" || kind == "copy_file_range") &&
                         call.find("/Trash/") != std::string::npos;
        EXPECT_FALSE(intoTrash || call == "pread " + (place / "GAME.D88").string()) << call;
    }
}

}  // namespace
