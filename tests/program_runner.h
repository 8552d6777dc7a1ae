// Runs one of the real programs in a child process and captures what it says.
#ifndef TESTS_PROGRAM_RUNNER_H
#define TESTS_PROGRAM_RUNNER_H

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_support.h"

struct ProgramRun {
    int exitStatus = -1;  // -1 when the program did not exit normally
    std::string standardOutput;
    std::string standardError;
};

struct RunOptions {
    std::filesystem::path workingFolder;
    long fileSizeLimit = -1;  // bytes a written file may reach; -1 for no limit
};

inline std::string ReadText(const std::filesystem::path& path) {
    Bytes bytes = ReadFileBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

inline ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                             const RunOptions& options = {}) {
    ScratchFolder capture;
    std::string outPath = (capture / "stdout").string();
    std::string errPath = (capture / "stderr").string();
    std::vector<char*> argv;
    std::vector<std::string> owned = arguments;
    owned.insert(owned.begin(), program);
    for (auto& argument : owned) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    pid_t child = fork();
    if (child == 0) {
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
            _exit(127);
        }
        if (!options.workingFolder.empty() && chdir(options.workingFolder.c_str()) != 0) {
            _exit(127);
        }
        if (options.fileSizeLimit >= 0) {
            // Writes past the limit then fail with an error, as on a full disk.
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit = {static_cast<rlim_t>(options.fileSizeLimit),
                                   static_cast<rlim_t>(options.fileSizeLimit)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    ProgramRun run;
    int status = 0;
    if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) {
        run.exitStatus = WEXITSTATUS(status);
    }
    run.standardOutput = ReadText(outPath);
    run.standardError = ReadText(errPath);
    return run;
}

#endif
