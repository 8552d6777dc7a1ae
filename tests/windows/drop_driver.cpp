// Drives the real Windows programs the way the shell does: starts each with a
// file's path, waits for its message box, reads the box's caption and text,
// checks the files while the box is up, presses OK and checks the exit status
// and what is left on the disk. Runs under Wine in CI.
//
//   drop_driver VELQUOR.EXE ORVENEL.EXE FIXTURES WORK
//
// FIXTURES holds velquor\DISK.P31 with velquor\DISK.D88, and orvenel\DISK.D88
// and orvenel\SHORT.D88 with the .P31 files made of them: inputs, and what
// the Linux programs made of them.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Bounds of every wait, so that a stuck program fails instead of hanging.
constexpr DWORD BOX_WAIT_MS = 30000;
constexpr DWORD EXIT_WAIT_MS = 15000;
constexpr DWORD NO_BOX_WAIT_MS = 20000;

std::string velquor, orvenel, fixtures, work;
int passed = 0, failed = 0;

struct Box {
    HWND window = nullptr;
    std::string caption, text;
};

struct Finder {
    DWORD processId;
    HWND found;
};

BOOL CALLBACK FindDialog(HWND window, LPARAM parameter) {
    auto* finder = reinterpret_cast<Finder*>(parameter);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    char className[64] = {};
    GetClassNameA(window, className, sizeof className);
    if (owner == finder->processId && IsWindowVisible(window) && std::string(className) == "#32770") {
        finder->found = window;
        return FALSE;
    }
    return TRUE;
}

HWND DialogOf(DWORD processId) {
    Finder finder = {processId, nullptr};
    EnumWindows(FindDialog, reinterpret_cast<LPARAM>(&finder));
    return finder.found;
}

std::vector<char> ReadAll(const std::string& path) {
    std::vector<char> bytes;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file != nullptr) {
        char buffer[65536];
        size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
            bytes.insert(bytes.end(), buffer, buffer + got);
        }
        std::fclose(file);
    }
    return bytes;
}

bool Exists(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The size the system gives for a file, without opening it.
long long SizeOf(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) {
        return -1;
    }
    return (static_cast<long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// Whether another program could open the file as asked; the error otherwise.
DWORD OpenError(const std::string& path, DWORD access, DWORD share) {
    HANDLE handle = CreateFileA(path.c_str(), access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return GetLastError();
    }
    CloseHandle(handle);
    return ERROR_SUCCESS;
}

struct Case {
    std::string name;
    std::string folder;
    std::vector<std::string> problems;

    explicit Case(const std::string& caseName) : name(caseName), folder(work + "\\" + caseName) {
        CreateDirectoryA(folder.c_str(), nullptr);
    }
    std::string operator/(const std::string& file) const { return folder + "\\" + file; }
    void Check(bool condition, const std::string& problem) {
        if (!condition) {
            problems.push_back(problem);
        }
    }
    ~Case() {
        if (problems.empty()) {
            ++passed;
            std::printf("ok %s\n", name.c_str());
        } else {
            ++failed;
            for (const auto& problem : problems) {
                std::printf("not ok %s: %s\n", name.c_str(), problem.c_str());
            }
        }
        std::fflush(stdout);
    }
};

struct Run {
    bool started = false;
    bool boxShown = false;
    Box box;
    DWORD exitCode = 0xFFFFFFFF;
};

// Starts the program with the argument (none when empty), waits for its box
// or its end, lets whileShown look at the files while the box is up, and
// presses OK.
template <typename WhileShown>
Run RunProgram(const std::string& program, const std::string& argument, bool expectBox, WhileShown whileShown) {
    Run run;
    std::string commandLine = "\"" + program + "\"";
    if (!argument.empty()) {
        commandLine += " \"" + argument + "\"";
    }
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    std::vector<char> line(commandLine.begin(), commandLine.end());
    line.push_back('\0');
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
        return run;
    }
    run.started = true;
    DWORD waited = 0;
    DWORD limit = expectBox ? BOX_WAIT_MS : NO_BOX_WAIT_MS;
    while (waited < limit) {
        HWND dialog = DialogOf(process.dwProcessId);
        if (dialog != nullptr) {
            char text[512] = {};
            char caption[256] = {};
            Sleep(200);  // let the box finish drawing its text
            GetWindowTextA(dialog, caption, sizeof caption);
            GetDlgItemTextA(dialog, 0xFFFF, text, sizeof text);
            run.boxShown = true;
            run.box = {dialog, caption, text};
            whileShown();
            SendMessageA(GetDlgItem(dialog, IDOK), BM_CLICK, 0, 0);
            break;
        }
        if (WaitForSingleObject(process.hProcess, 50) == WAIT_OBJECT_0) {
            break;
        }
        waited += 50;
    }
    if (WaitForSingleObject(process.hProcess, EXIT_WAIT_MS) != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 0xDEAD);
        WaitForSingleObject(process.hProcess, EXIT_WAIT_MS);
    }
    GetExitCodeProcess(process.hProcess, &run.exitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return run;
}

void ExpectBox(Case& c, const Run& run, const std::string& caption, const std::string& text, DWORD exitCode) {
    c.Check(run.started, "the program did not start");
    c.Check(run.boxShown, "no message box");
    c.Check(run.box.caption == caption, "caption \"" + run.box.caption + "\", not \"" + caption + "\"");
    c.Check(run.box.text == text, "text \"" + run.box.text + "\", not \"" + text + "\"");
    c.Check(run.exitCode == exitCode, "exit status " + std::to_string(run.exitCode));
}

void Created(const std::string& name, const std::string& program, const std::string& caption,
             const std::string& text, const std::string& fixture, const std::string& input,
             const std::string& output, const std::string& expected) {
    Case c(name);
    CopyFileA(fixture.c_str(), (c / input).c_str(), FALSE);
    Run run = RunProgram(program, c / input, true, [&] {
        c.Check(Exists(c / output), "no output while the box is up");
        c.Check(SizeOf(c / output) == static_cast<long long>(ReadAll(expected).size()),
                "the output's data were not all written out when the box came up");
        c.Check(OpenError(c / output, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE) ==
                    ERROR_SHARING_VIOLATION,
                "another program could open the output while the box is up");
        c.Check(OpenError(c / input, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE) ==
                    ERROR_SHARING_VIOLATION,
                "another program could open the input for writing while the box is up");
        c.Check(OpenError(c / input, GENERIC_READ, FILE_SHARE_READ) == ERROR_SUCCESS,
                "another program could not read the input while the box is up");
    });
    ExpectBox(c, run, caption, text, 0);
    c.Check(ReadAll(c / output) == ReadAll(expected), "output differs from the Linux program's");
    c.Check(ReadAll(c / input) == ReadAll(fixture), "input changed");
}

void Refused(const std::string& name, const std::string& program, const std::string& caption,
             const std::string& text, const std::string& input, const std::string& fixture,
             const std::string& blockingFolder, const std::string& unwanted) {
    Case c(name);
    if (!fixture.empty()) {
        CopyFileA(fixture.c_str(), (c / input).c_str(), FALSE);
    }
    if (!blockingFolder.empty()) {
        CreateDirectoryA((c / blockingFolder).c_str(), nullptr);
    }
    Run run = RunProgram(program, c / input, true, [] {});
    ExpectBox(c, run, caption, text, 1);
    if (!unwanted.empty()) {
        c.Check(!Exists(c / unwanted) || !blockingFolder.empty(), unwanted + " was created");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: drop_driver VELQUOR.EXE ORVENEL.EXE FIXTURES WORK\n");
        return 2;
    }
    velquor = argv[1];
    orvenel = argv[2];
    fixtures = argv[3];
    work = argv[4];
    CreateDirectoryA(work.c_str(), nullptr);
    const std::string v = fixtures + "\\velquor\\", o = fixtures + "\\orvenel\\";

    Created("velquor created", velquor, "Mandrast", "the D88 image created.", v + "DISK.P31", "GAME.P31",
            "GAME.D88", v + "DISK.D88");
    Created("velquor small letters", velquor, "Mandrast", "the D88 image created.", v + "DISK.P31", "game.p31",
            "game.D88", v + "DISK.D88");
    Created("orvenel created", orvenel, "Orvenel", "the P31 image created.", o + "DISK.D88", "GAME.D88",
            "GAME.P31", o + "DISK.P31");
    Created("orvenel short image", orvenel, "Orvenel", "the P31 image created.", o + "SHORT.D88", "SHORT.D88",
            "SHORT.P31", o + "SHORT.P31");

    Refused("velquor wrong extension", velquor, "Mandrast", "Drop .P31 file.", "GAME.TXT", v + "DISK.P31", "",
            "GAME.D88");
    Refused("orvenel wrong extension", orvenel, "Orvenel", "Drop .D88 file.", "GAME.P31", v + "DISK.P31", "",
            "GAME.D88");
    Refused("velquor missing input", velquor, "Mandrast", "Can't open the P31 file.", "MISSING.P31", "", "",
            "MISSING.D88");
    Refused("orvenel missing input", orvenel, "Orvenel", "Can't open the D88 file.", "MISSING.D88", "", "",
            "MISSING.P31");
    Refused("velquor output can't be created", velquor, "Mandrast", "Can't create D88 file.", "GAME.P31",
            v + "DISK.P31", "GAME.D88", "GAME.D88");
    Refused("orvenel output can't be created", orvenel, "Orvenel", "Can't create P31 file.", "GAME.D88",
            o + "DISK.D88", "GAME.P31", "GAME.P31");

    for (const auto& [name, program] : {std::pair{"velquor no argument", velquor}, std::pair{"orvenel no argument", orvenel}}) {
        Case c(name);
        Run run = RunProgram(program, "", false, [] {});
        c.Check(run.started, "the program did not start");
        c.Check(!run.boxShown, "a window was shown");
        c.Check(run.exitCode == 0, "exit status " + std::to_string(run.exitCode));
    }

    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
