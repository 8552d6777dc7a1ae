// Runs one of the real programs in a child process and captures what it says.
#ifndef TESTS_PROGRAM_RUNNER_H
#define TESTS_PROGRAM_RUNNER_H

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "test_support.h"

struct ProgramRun {
    int exitStatus = -1;  // -1 when the program did not exit normally
    std::string standardOutput;
    std::string standardError;
};

struct RunOptions {
    RunOptions(std::filesystem::path folder = {}, long sizeLimit = -1, long user = -1)
        : workingFolder(std::move(folder)), fileSizeLimit(sizeLimit), runAsUser(user) {}

    std::filesystem::path workingFolder;
    long fileSizeLimit = -1;  // bytes a written file may reach; -1 for no limit
    long runAsUser = -1;      // a user (and group) id to run as, dropping root's rights; -1 as is
    long extraGroup = -1;     // a further group of that user; -1 for none
    std::vector<std::string> environment;  // NAME=VALUE settings added for the program
    bool hangUpIgnored = false;            // started as nohup starts a program
};

inline std::string ReadText(const std::filesystem::path& path) {
    Bytes bytes = ReadFileBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

// The lines of a text, without their ends.
inline std::vector<std::string> LinesOf(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

// The names in a folder, sorted, folders marked with a trailing '/'; none for a
// folder that isn't there. A temporary file left behind shows here too.
inline std::vector<std::string> ListingOf(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    if (std::filesystem::exists(folder)) {
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            std::error_code unresolved;  // a chain of links too long to follow is no folder
            names.push_back(entry.path().filename().string() + (entry.is_directory(unresolved) ? "/" : ""));
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A home and a data folder of the test process's own, for every program that
// a test starts however it starts it (a shell, a fork of its own): no run,
// of a faulty build least of all, reaches the trash of the user running the
// tests.
struct ScratchHome {
    ScratchFolder folder;
    ScratchHome() {
        std::filesystem::create_directory(folder / "home");
        std::filesystem::create_directory(folder / "data");
        setenv("HOME", (folder / "home").c_str(), 1);
        setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
    }
};
inline ScratchHome scratchHome;

// What the programs say, a line each, as a run prints it.
inline const std::string V_CREATED = "Mandrast: the D88 image created.\n";
inline const std::string V_WRONG = "Mandrast: Drop .P31 file.\n";
inline const std::string V_CANT_OPEN = "Mandrast: Can't open the P31 file.\n";
inline const std::string V_CANT_CREATE = "Mandrast: Can't create D88 file.\n";
inline const std::string V_CANT_READ = "Mandrast: Can't read the P31 file.\n";
inline const std::string V_CANT_WRITE = "Mandrast: Can't write D88 file.\n";
inline const std::string O_CREATED = "Orvenel: the P31 image created.\n";
inline const std::string O_WRONG = "Orvenel: Drop .D88 file.\n";
inline const std::string O_CANT_OPEN = "Orvenel: Can't open the D88 file.\n";
inline const std::string O_CANT_CREATE = "Orvenel: Can't create P31 file.\n";
inline const std::string O_CANT_WRITE = "Orvenel: Can't write P31 file.\n";

// What a run said of its outcome: its standard output and error, without the
// line that tells where the file it replaced went.
inline std::string OutcomeOf(const ProgramRun& run) {
    // What became of the old file, and who may read the new one, are told
    // after the outcome.
    std::string said = run.standardOutput;
    for (const std::string& line : LinesOf(run.standardError)) {
        if (line.find(": The old file went to the trash: ") == std::string::npos &&
            line.find(": The old file could not be kept: ") == std::string::npos &&
            line.find(": The new image is readable by you alone; ") == std::string::npos) {
            said += line + "\n";
        }
    }
    return said;
}

// Whether the process holds open a file of the folder that has no name (a
// new image, unnamed until it is whole).
inline bool HoldsUnnamedFileIn(pid_t process, const std::filesystem::path& folder) {
    std::error_code error;
    std::string prefix = std::filesystem::canonical(folder, error).string() + "/";
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(process) + "/fd", error)) {
        std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (target.rfind(prefix, 0) == 0 && target.find(" (deleted)") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// A copy of a program or of a library it preloads in a folder every user can
// enter, made once a file: the build may sit where only root can reach it (a
// packager's private scratch folder), and a run as another user must still
// start this build and load its libraries, never fail or load nothing
// unseen. A file that can't be copied is given as it is.
inline std::string ReachableByAnyUser(const std::string& file) {
    static std::mutex guard;
    static ScratchFolder copies;
    static std::map<std::string, std::string> made;
    std::lock_guard<std::mutex> held(guard);
    auto found = made.find(file);
    if (found != made.end()) {
        return found->second;
    }
    std::filesystem::path folder = copies / std::to_string(made.size());
    std::filesystem::path copy = folder / std::filesystem::path(file).filename();
    std::error_code error;
    std::filesystem::create_directory(folder, error);
    if (error || chmod(copies.path().c_str(), 0755) != 0 || chmod(folder.c_str(), 0755) != 0 ||
        !std::filesystem::copy_file(file, copy, error) || chmod(copy.c_str(), 0755) != 0) {
        return file;
    }
    return made[file] = copy.string();
}

// The settings with each preloaded library replaced by its reachable copy.
inline std::vector<std::string> WithReachableLibraries(std::vector<std::string> settings) {
    const std::string preload = "LD_PRELOAD=";
    for (std::string& setting : settings) {
        if (setting.rfind(preload, 0) == 0) {
            std::string libraries = preload;
            size_t start = preload.size();
            for (size_t end; start <= setting.size(); start = end + 1) {
                end = std::min(setting.find(':', start), setting.size());
                libraries += (start > preload.size() ? ":" : "") +
                             ReachableByAnyUser(setting.substr(start, end - start));
            }
            setting = libraries;
        }
    }
    return settings;
}

// A program started and not yet waited for.
struct StartedProgram {
    pid_t process = -1;
    std::unique_ptr<ScratchFolder> capture;  // its standard output and error
};

// Longest a program may run in a test before it is ended.
constexpr unsigned PROGRAM_TIME_LIMIT_SECONDS = 60;

inline StartedProgram StartProgram(const std::string& program, const std::vector<std::string>& arguments,
                                   const RunOptions& options = {}) {
    StartedProgram started;
    bool asOtherUser = options.runAsUser >= 0;
    std::string programToStart = asOtherUser ? ReachableByAnyUser(program) : program;
    std::vector<std::string> environment =
        asOtherUser ? WithReachableLibraries(options.environment) : options.environment;
    started.capture = std::make_unique<ScratchFolder>();
    std::string outPath = (*started.capture / "stdout").string();
    std::string errPath = (*started.capture / "stderr").string();
    std::string dataPath = (*started.capture / "data").string();
    std::string homePath = (*started.capture / "home").string();
    std::filesystem::create_directory(homePath);
    std::vector<char*> argv;
    std::vector<std::string> owned = arguments;
    owned.insert(owned.begin(), program);
    for (auto& argument : owned) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    started.process = fork();
    if (started.process == 0) {
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
            _exit(127);
        }
        if (!options.workingFolder.empty() && chdir(options.workingFolder.c_str()) != 0) {
            _exit(127);
        }
        // As a program started from a terminal has them, whatever the test
        // runner was started with.
        for (int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGXFSZ, SIGPIPE}) {
            signal(signalNumber, SIG_DFL);
        }
        // A home and a trash of the run's own, never the user's running the tests.
        setenv("HOME", homePath.c_str(), 1);
        setenv("XDG_DATA_HOME", dataPath.c_str(), 1);
        if (options.hangUpIgnored) {
            signal(SIGHUP, SIG_IGN);
        }
        for (const std::string& setting : environment) {
            putenv(const_cast<char*>(setting.c_str()));
        }
        // A signal that ends a run with a core dump leaves none in the test's folders.
        struct rlimit noCore = {0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        if (options.fileSizeLimit >= 0) {
            // Writes past the limit fail, as on a full disk, once the program
            // has stopped SIGXFSZ from ending it.
            struct rlimit limit = {static_cast<rlim_t>(options.fileSizeLimit),
                                   static_cast<rlim_t>(options.fileSizeLimit)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (options.runAsUser >= 0) {
            gid_t groups[2] = {static_cast<gid_t>(options.runAsUser), static_cast<gid_t>(options.extraGroup)};
            if (setgroups(options.extraGroup >= 0 ? 2 : 1, groups) != 0 || setgid(groups[0]) != 0 ||
                setuid(static_cast<uid_t>(options.runAsUser)) != 0) {
                _exit(127);
            }
        }
        alarm(PROGRAM_TIME_LIMIT_SECONDS);  // a program that hangs ends instead of the test
        execv(programToStart.c_str(), argv.data());
        _exit(127);
    }
    return started;
}

// Waits for the program; exitStatus stays -1 when a signal ended it, and
// signalNumber then says which.
inline ProgramRun FinishProgram(StartedProgram& started, int* signalNumber = nullptr) {
    ProgramRun run;
    int status = 0;
    if (started.process > 0 && waitpid(started.process, &status, 0) == started.process) {
        if (WIFEXITED(status)) {
            run.exitStatus = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status) && signalNumber != nullptr) {
            *signalNumber = WTERMSIG(status);
        }
    }
    run.standardOutput = ReadText(*started.capture / "stdout");
    run.standardError = ReadText(*started.capture / "stderr");
    return run;
}

inline ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                             const RunOptions& options = {}) {
    StartedProgram started = StartProgram(program, arguments, options);
    return FinishProgram(started);
}

#endif
