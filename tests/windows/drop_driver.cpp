// Drives the real Windows programs the way the shell does: starts each with a
// file's path on a Unicode command line, waits for its message box, reads the
// box's caption and text, checks the files while the box is up, presses OK
// and checks the exit status and what is left on the disk. Runs under Wine in
// CI. Every name goes through the wide functions only, so that names no code
// page can hold reach the programs exactly.
//
//   drop_driver VELQUOR.EXE ORVENEL.EXE FIXTURES WORK [SMALL]
//
// SMALL, where given, is a folder on a drive of 900 KiB, nearly full once a
// case has laid out its files.
//
// FIXTURES holds velquor\DISK.P31 with velquor\DISK.D88, and orvenel\DISK.D88,
// orvenel\SHORT.D88, orvenel\MISSING.D88 and orvenel\NOT-D88.D88 with the
// .P31 files made of them: inputs, and what the Linux programs made of them.
// Beside each input, NAME.stderr holds what the Linux program wrote on
// standard error for it (velquor\SEVERAL.stderr: for DISK.P31 given with
// two more files), so that each box is held to the lines Linux shows.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Bounds of every wait, so that a stuck program fails instead of hanging.
constexpr DWORD BOX_WAIT_MS = 30000;
constexpr DWORD EXIT_WAIT_MS = 15000;
constexpr DWORD NO_BOX_WAIT_MS = 20000;

std::wstring velquor, orvenel, fixtures, work, small;
int passed = 0, failed = 0;

std::string Utf8(const std::wstring& text) {
    int length = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string bytes(length > 0 ? static_cast<size_t>(length) : 1, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, bytes.data(), length, nullptr, nullptr);
    bytes.resize(bytes.size() - 1);
    return bytes;
}

// The driver's own file operations take long paths in extended-length form.
std::wstring Long(const std::wstring& path) {
    return path.size() < MAX_PATH - 12 ? path : L"\\\\?\\" + path;
}

// What a box shows beside its text: no icon, the warning's, or another.
enum BoxIcon { NO_ICON, WARNING_ICON, OTHER_ICON };

struct Box {
    HWND window = nullptr;
    std::wstring caption, text;
    BoxIcon icon = NO_ICON;
};

// A UTF-8 text in UTF-16.
std::wstring Wide(const std::string& bytes) {
    int length = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    std::wstring text(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), text.data(), length);
    return text;
}

// A box's icon control that holds an icon, or null.
BOOL CALLBACK FindIconControl(HWND child, LPARAM parameter) {
    wchar_t className[64] = {};
    GetClassNameW(child, className, 64);
    if (_wcsicmp(className, L"Static") == 0 && (GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON &&
        SendMessageW(child, STM_GETICON, 0, 0) != 0) {
        *reinterpret_cast<HWND*>(parameter) = child;
        return FALSE;
    }
    return TRUE;
}

// The pixels of a rectangle of a device context, row by row.
std::vector<COLORREF> PixelsOf(HDC context, int left, int top, int width, int height) {
    std::vector<COLORREF> pixels;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            pixels.push_back(GetPixel(context, left + x, top + y));
        }
    }
    return pixels;
}

// Which icon a box shows. Its icon belongs to the box's process, which no
// other can read: the control's pixels on the screen are compared with the
// system's warning icon drawn here on the same background.
BoxIcon IconOf(HWND dialog) {
    HWND control = nullptr;
    EnumChildWindows(dialog, FindIconControl, reinterpret_cast<LPARAM>(&control));
    if (control == nullptr) {
        return NO_ICON;
    }
    RECT shown;
    GetWindowRect(control, &shown);
    int width = shown.right - shown.left, height = shown.bottom - shown.top;
    HDC screen = GetDC(nullptr);
    std::vector<COLORREF> onScreen = PixelsOf(screen, shown.left, shown.top, width, height);
    HDC drawing = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
    ReleaseDC(nullptr, screen);
    HGDIOBJ previous = SelectObject(drawing, bitmap);
    HBRUSH background = CreateSolidBrush(onScreen.empty() ? 0 : onScreen[0]);
    RECT all = {0, 0, width, height};
    FillRect(drawing, &all, background);
    DrawIconEx(drawing, 0, 0, LoadIconW(nullptr, MAKEINTRESOURCEW(32515) /* IDI_WARNING */), 0, 0, 0, nullptr,
               DI_NORMAL | DI_DEFAULTSIZE);
    bool warning = !onScreen.empty() && PixelsOf(drawing, 0, 0, width, height) == onScreen;
    SelectObject(drawing, previous);
    DeleteObject(background);
    DeleteObject(bitmap);
    DeleteDC(drawing);
    return warning ? WARNING_ICON : OTHER_ICON;
}

struct Finder {
    DWORD processId;
    HWND found;
};

BOOL CALLBACK FindDialog(HWND window, LPARAM parameter) {
    auto* finder = reinterpret_cast<Finder*>(parameter);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    wchar_t className[64] = {};
    GetClassNameW(window, className, 64);
    if (owner == finder->processId && IsWindowVisible(window) && std::wstring(className) == L"#32770") {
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

std::vector<char> ReadAll(const std::wstring& path) {
    std::vector<char> bytes;
    FILE* file = _wfopen(Long(path).c_str(), L"rb");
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

bool Copy(const std::wstring& from, const std::wstring& to) {
    return CopyFileW(Long(from).c_str(), Long(to).c_str(), FALSE) != 0;
}

bool Exists(const std::wstring& path) {
    return GetFileAttributesW(Long(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The names in a folder, sorted.
std::vector<std::wstring> Listing(const std::wstring& folder) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(Long(folder + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = found.cFileName;
            if (name != L"." && name != L"..") {
                names.push_back(name);
            }
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The size the system gives for a file, without opening it.
long long SizeOf(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(Long(path).c_str(), GetFileExInfoStandard, &data)) {
        return -1;
    }
    return (static_cast<long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// Whether another program could open the file as asked; the error otherwise.
DWORD OpenError(const std::wstring& path, DWORD access, DWORD share) {
    HANDLE handle =
        CreateFileW(Long(path).c_str(), access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return GetLastError();
    }
    CloseHandle(handle);
    return ERROR_SUCCESS;
}

struct Case {
    std::string name;
    std::wstring folder;
    std::vector<std::string> problems;

    explicit Case(const std::string& caseName, const std::wstring& subfolders = L"")
        : name(caseName), folder(work + L"\\" + std::wstring(caseName.begin(), caseName.end())) {
        CreateDirectoryW(Long(folder).c_str(), nullptr);
        size_t start = 0;
        while (start < subfolders.size()) {
            size_t end = subfolders.find(L'\\', start);
            end = end == std::wstring::npos ? subfolders.size() : end;
            folder += L"\\" + subfolders.substr(start, end - start);
            CreateDirectoryW(Long(folder).c_str(), nullptr);
            start = end + 1;
        }
    }
    std::wstring operator/(const std::wstring& file) const { return folder + L"\\" + file; }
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
Run RunProgram(const std::wstring& program, const std::vector<std::wstring>& arguments, bool expectBox,
               WhileShown whileShown) {
    Run run;
    std::wstring commandLine = L"\"" + program + L"\"";
    for (const auto& argument : arguments) {
        commandLine += L" \"" + argument + L"\"";
    }
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    std::vector<wchar_t> line(commandLine.begin(), commandLine.end());
    line.push_back(L'\0');
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
        return run;
    }
    run.started = true;
    DWORD waited = 0;
    DWORD limit = expectBox ? BOX_WAIT_MS : NO_BOX_WAIT_MS;
    while (waited < limit) {
        HWND dialog = DialogOf(process.dwProcessId);
        if (dialog != nullptr) {
            static wchar_t text[8192];
            wchar_t caption[256] = {};
            SetForegroundWindow(dialog);
            Sleep(200);  // let the box finish drawing its text
            GetWindowTextW(dialog, caption, 256);
            text[0] = L'\0';
            GetDlgItemTextW(dialog, 0xFFFF, text, 8192);
            run.boxShown = true;
            run.box = {dialog, caption, text, IconOf(dialog)};
            whileShown();
            SendMessageW(GetDlgItem(dialog, IDOK), BM_CLICK, 0, 0);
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

// One argument, or none where it is empty.
template <typename WhileShown>
Run RunProgram(const std::wstring& program, const std::wstring& argument, bool expectBox, WhileShown whileShown) {
    return RunProgram(program, argument.empty() ? std::vector<std::wstring>{} : std::vector<std::wstring>{argument},
                      expectBox, whileShown);
}

// What a box holds for a run whose Linux program wrote linuxStandardError:
// the message, then after a blank line each line of standard error without
// its caption, then the lines only Windows tells (the Recycle Bin's).
std::wstring BoxText(const std::wstring& message, const std::wstring& caption, const std::wstring& linuxStandardError,
                     const std::vector<std::wstring>& windowsLines = {}) {
    std::vector<char> bytes = ReadAll(linuxStandardError);
    std::wstring errors = Wide(std::string(bytes.begin(), bytes.end()));
    std::vector<std::wstring> lines;
    const std::wstring prefix = caption + L": ";
    for (size_t start = 0; start < errors.size();) {
        size_t end = errors.find(L'\n', start);
        end = end == std::wstring::npos ? errors.size() : end;
        std::wstring line = errors.substr(start, end - start);
        lines.push_back(line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : L"(no caption) " + line);
        start = end + 1;
    }
    lines.insert(lines.end(), windowsLines.begin(), windowsLines.end());
    std::wstring text = message;
    for (size_t k = 0; k < lines.size(); ++k) {
        text += (k == 0 ? L"\n\n" : L"\n") + lines[k];
    }
    return text;
}


void ExpectBox(Case& c, const Run& run, const std::wstring& caption, const std::wstring& text, DWORD exitCode,
               BoxIcon icon = NO_ICON) {
    c.Check(run.started, "the program did not start");
    c.Check(run.boxShown, "no message box");
    c.Check(run.box.caption == caption, "caption \"" + Utf8(run.box.caption) + "\", not \"" + Utf8(caption) + "\"");
    c.Check(run.box.text == text, "text \"" + Utf8(run.box.text) + "\", not \"" + Utf8(text) + "\"");
    c.Check(run.exitCode == exitCode, "exit status " + std::to_string(run.exitCode));
    const char* const ICON_NAMES[] = {"no icon", "the warning icon", "an icon other than the warning's"};
    c.Check(run.box.icon == icon,
            std::string("the box shows ") + ICON_NAMES[run.box.icon] + ", not " + ICON_NAMES[icon]);
}

// Drops input (a copy of fixture), with the further files given after it,
// and expects the created box and output equal to expected. Files already in
// the case's folder must stay as they are; afterwards the folder holds them,
// the input and the output only.
void ExpectCreated(Case& c, const std::wstring& program, const std::wstring& caption, const std::wstring& text,
                   const std::wstring& fixture, const std::wstring& input, const std::wstring& output,
                   const std::wstring& expected, BoxIcon icon = NO_ICON,
                   const std::vector<std::wstring>& furtherFiles = {}) {
    std::vector<std::wstring> before = Listing(c.folder);
    std::vector<std::vector<char>> contentsBefore;
    for (const auto& name : before) {
        contentsBefore.push_back(ReadAll(c / name));
    }
    c.Check(Copy(fixture, c / input), "the input could not be laid out");
    std::vector<std::wstring> arguments = {c / input};
    for (const auto& further : furtherFiles) {
        arguments.push_back(c / further);
    }
    Run run = RunProgram(program, arguments, true, [&] {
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
    ExpectBox(c, run, caption, text, 0, icon);
    c.Check(ReadAll(c / output) == ReadAll(expected), "output differs from the Linux program's");
    c.Check(ReadAll(c / input) == ReadAll(fixture), "input changed");
    for (size_t k = 0; k < before.size(); ++k) {
        if (before[k] != output) {
            c.Check(ReadAll(c / before[k]) == contentsBefore[k], Utf8(before[k]) + " changed");
        }
    }
    std::vector<std::wstring> after = before;
    after.push_back(input);
    after.push_back(output);
    std::sort(after.begin(), after.end());
    after.erase(std::unique(after.begin(), after.end()), after.end());
    c.Check(Listing(c.folder) == after, "files other than the output were written or left behind");
}

void Created(const std::string& name, const std::wstring& program, const std::wstring& caption,
             const std::wstring& text, const std::wstring& fixture, const std::wstring& input,
             const std::wstring& output, const std::wstring& expected, const std::wstring& subfolders = L"",
             BoxIcon icon = NO_ICON) {
    Case c(name, subfolders);
    ExpectCreated(c, program, caption, text, fixture, input, output, expected, icon);
}

// Drops input, already laid out in the case's folder (or missing), and
// expects the box and exit status 1, and the folder as it was.
void ExpectRefused(Case& c, const std::wstring& program, const std::wstring& caption, const std::wstring& text,
                   const std::wstring& input) {
    std::vector<std::wstring> before = Listing(c.folder);
    Run run = RunProgram(program, c / input, true, [] {});
    ExpectBox(c, run, caption, text, 1);
    c.Check(Listing(c.folder) == before, "a file was written or left behind");
}

// Drops input (a copy of fixture, or nothing) and expects the box and exit
// status 1; blockingFolder is made first where given; afterwards the folder
// holds what it held, and no unwanted file.
void Refused(const std::string& name, const std::wstring& program, const std::wstring& caption,
             const std::wstring& text, const std::wstring& input, const std::wstring& fixture,
             const std::wstring& blockingFolder, const std::wstring& unwanted) {
    Case c(name);
    if (!fixture.empty()) {
        Copy(fixture, c / input);
    }
    if (!blockingFolder.empty()) {
        CreateDirectoryW((c / blockingFolder).c_str(), nullptr);
    }
    ExpectRefused(c, program, caption, text, input);
    if (!unwanted.empty()) {
        c.Check(!Exists(c / unwanted) || !blockingFolder.empty(), Utf8(unwanted) + " was created");
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: drop_driver VELQUOR.EXE ORVENEL.EXE FIXTURES WORK [SMALL]\n");
        return 2;
    }
    velquor = argv[1];
    orvenel = argv[2];
    fixtures = argv[3];
    work = argv[4];
    small = argc == 6 ? argv[5] : L"";
    CreateDirectoryW(work.c_str(), nullptr);
    const std::wstring v = fixtures + L"\\velquor\\", o = fixtures + L"\\orvenel\\";
    const std::wstring mandrast = L"Mandrast", dCreated = L"the D88 image created.";
    const std::wstring orvenelCaption = L"Orvenel", pCreated = L"the P31 image created.";
    // DISK.P31 has odd tracks that a D88 image of one side leaves behind: its
    // box says so below the message. DISK.D88 converts cleanly: its box is
    // the message alone.
    const std::wstring diskD88Box = BoxText(dCreated, mandrast, v + L"DISK.P31.stderr");
    // What stood under the output's name went to the Recycle Bin.
    const std::wstring recycledBox =
        BoxText(dCreated, mandrast, v + L"DISK.P31.stderr", {L"The old file went to the Recycle Bin."});
    // A failure's message, and on the line after it, after a blank line, why.
    const auto withReason = [](const std::wstring& message, const std::wstring& reason) {
        return message + L"\n\n" + reason;
    };

    Created("velquor created", velquor, mandrast, diskD88Box, v + L"DISK.P31", L"GAME.P31", L"GAME.D88",
            v + L"DISK.D88");
    Created("velquor small letters", velquor, mandrast, diskD88Box, v + L"DISK.P31", L"game.p31", L"game.D88",
            v + L"DISK.D88");
    Created("orvenel short image", orvenel, orvenelCaption, BoxText(pCreated, orvenelCaption, o + L"SHORT.D88.stderr"),
            o + L"SHORT.D88", L"SHORT.D88", L"SHORT.P31", o + L"SHORT.P31", L"", WARNING_ICON);

    // The box tells what standard error tells on Linux: the message first,
    // then every line, the warning icon where a line tells of damage or of an
    // input that may not be what its name says.
    const struct {
        std::string name;
        std::wstring program, caption, text, fixture, input, output, expected;
        BoxIcon icon;
        std::vector<std::wstring> furtherFiles;
    } noticeCases[] = {
        {"orvenel P31 image named .D88", orvenel, orvenelCaption,
         BoxText(pCreated, orvenelCaption, o + L"NOT-D88.D88.stderr"), o + L"NOT-D88.D88", L"GAME.D88", L"GAME.P31",
         o + L"NOT-D88.P31", WARNING_ICON, {}},
        {"orvenel 2D image missing a track", orvenel, orvenelCaption,
         BoxText(pCreated, orvenelCaption, o + L"MISSING.D88.stderr"), o + L"MISSING.D88", L"GAME.D88", L"GAME.P31",
         o + L"MISSING.P31", WARNING_ICON, {}},
        {"velquor several files dropped", velquor, mandrast, BoxText(dCreated, mandrast, v + L"SEVERAL.stderr"),
         v + L"DISK.P31", L"GAME.P31", L"GAME.D88", v + L"DISK.D88", NO_ICON, {L"B.P31", L"C.P31"}},
        {"orvenel clean conversion", orvenel, orvenelCaption, pCreated, o + L"DISK.D88", L"GAME.D88", L"GAME.P31",
         o + L"DISK.P31", NO_ICON, {}},
    };
    for (const auto& n : noticeCases) {
        Case c(n.name);
        for (const auto& further : n.furtherFiles) {
            c.Check(Copy(n.fixture, c / further), "a further file could not be laid out");
        }
        ExpectCreated(c, n.program, n.caption, n.text, n.fixture, n.input, n.output, n.expected, n.icon,
                      n.furtherFiles);
    }

    {
        // A D88 file of two disks, the second named in Shift-JIS: each disk's
        // image beside the input, the second numbered, and the box names it.
        Case c("orvenel two disks");
        std::vector<char> disk = ReadAll(o + L"DISK.D88");
        std::vector<char> two = disk;
        two.insert(two.end(), disk.begin(), disk.end());
        const char japanese[] = "\x83\x66\x83\x42\x83\x58\x83\x4E";
        std::copy(japanese, japanese + 8, two.begin() + static_cast<long>(disk.size()));
        FILE* file = _wfopen((c / L"GAME.D88").c_str(), L"wb");
        c.Check(file != nullptr && std::fwrite(two.data(), 1, two.size(), file) == two.size(), "no input");
        if (file != nullptr) {
            std::fclose(file);
        }
        Run run = RunProgram(orvenel, c / L"GAME.D88", true, [] {});
        ExpectBox(c, run, orvenelCaption,
                  pCreated + L"\n\nDisk 2 (\"\u30c7\u30a3\u30b9\u30af\"): written to " + (c / L"GAME[2].P31") + L".", 0);
        c.Check(ReadAll(c / L"GAME.P31") == ReadAll(o + L"DISK.P31"), "disk 1's image differs from the Linux program's");
        c.Check(ReadAll(c / L"GAME[2].P31") == ReadAll(o + L"DISK.P31"), "disk 2's image differs from the Linux program's");
        c.Check(Listing(c.folder) == std::vector<std::wstring>{L"GAME.D88", L"GAME.P31", L"GAME[2].P31"},
                "other files than the two images were written");
    }
    Created("orvenel .D77", orvenel, orvenelCaption, pCreated, o + L"DISK.D88", L"GAME.d77", L"GAME.P31",
            o + L"DISK.P31");

    // Names that no Western code page holds reach the programs exactly.
    Created("velquor Japanese name", velquor, mandrast, diskD88Box, v + L"DISK.P31", L"\u30b2\u30fc\u30e0.P31",
            L"\u30b2\u30fc\u30e0.D88", v + L"DISK.D88");
    Created("orvenel Japanese name", orvenel, orvenelCaption, pCreated, o + L"DISK.D88",
            L"\u30c7\u30a3\u30b9\u30af.D88", L"\u30c7\u30a3\u30b9\u30af.P31", o + L"DISK.P31");
    Created("velquor name beyond the BMP", velquor, mandrast, diskD88Box, v + L"DISK.P31", L"\U0001F4BE disk.P31",
            L"\U0001F4BE disk.D88", v + L"DISK.D88");
    {
        // A-B.P31 and A-B.D88 (ASCII hyphen) beside the dropped A\u2212B.P31:
        // best fit would turn the dropped name into the neighbour's.
        Case c("velquor look-alike name");
        Copy(o + L"SHORT.P31", c / L"A-B.P31");
        Copy(o + L"SHORT.D88", c / L"A-B.D88");
        ExpectCreated(c, velquor, mandrast, diskD88Box, v + L"DISK.P31", L"A\u2212B.P31", L"A\u2212B.D88",
                      v + L"DISK.D88");
    }
    {
        Case c("orvenel look-alike name");
        Copy(v + L"DISK.P31", c / L"A-B.P31");
        Copy(o + L"SHORT.D88", c / L"A-B.D88");
        ExpectCreated(c, orvenel, orvenelCaption, pCreated, o + L"DISK.D88", L"A\u2212B.D88", L"A\u2212B.P31",
                      o + L"DISK.P31");
    }
    {
        // GAME.\uff3031 (a full-width P) is no .P31 file, though GAME.P31 stands beside it.
        Case c("velquor full-width extension");
        Copy(v + L"DISK.P31", c / L"GAME.P31");
        Copy(v + L"DISK.P31", c / L"GAME.\uff3031");
        ExpectRefused(c, velquor, mandrast, L"Drop .P31 file.", L"GAME.\uff3031");
    }
    // More than 300 characters: four folders of 70 and the file.
    const std::wstring deep = std::wstring(70, L'a') + L"\\" + std::wstring(70, L'b') + L"\\" +
                              std::wstring(70, L'c') + L"\\" + std::wstring(70, L'd');
    Created("velquor path beyond 300 characters", velquor, mandrast, diskD88Box, v + L"DISK.P31",
            L"GAME.P31", L"GAME.D88", v + L"DISK.D88", deep);
    Created("orvenel path beyond 300 characters", orvenel, orvenelCaption, pCreated, o + L"DISK.D88",
            L"GAME.D88", L"GAME.P31", o + L"DISK.P31", deep);

    {
        // The box says where the old file went.
        Case c("velquor replaces an existing output");
        Copy(o + L"SHORT.D88", c / L"GAME.D88");
        ExpectCreated(c, velquor, mandrast, recycledBox, v + L"DISK.P31", L"GAME.P31", L"GAME.D88", v + L"DISK.D88");
    }
    for (const bool heldOpen : {true, false}) {
        // An output that another program holds open, or that is read-only, is
        // left as it was, and nothing is left beside it.
        Case c(heldOpen ? "velquor output held open elsewhere" : "velquor read-only output");
        Copy(v + L"DISK.P31", c / L"GAME.P31");
        Copy(o + L"SHORT.D88", c / L"GAME.D88");
        HANDLE holder = INVALID_HANDLE_VALUE;
        if (heldOpen) {
            holder = CreateFileW((c / L"GAME.D88").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
            c.Check(holder != INVALID_HANDLE_VALUE, "the output could not be held open");
        } else {
            SetFileAttributesW((c / L"GAME.D88").c_str(), FILE_ATTRIBUTE_READONLY);
        }
        ExpectRefused(c, velquor, mandrast,
                      withReason(L"Can't create D88 file.",
                             heldOpen ? L"Another program is using the file."
                                      : L"The file or its folder is not yours to write, or is read-only."),
                      L"GAME.P31");
        if (holder != INVALID_HANDLE_VALUE) {
            CloseHandle(holder);
        }
        SetFileAttributesW((c / L"GAME.D88").c_str(), FILE_ATTRIBUTE_NORMAL);
        c.Check(ReadAll(c / L"GAME.D88") == ReadAll(o + L"SHORT.D88"), "the existing output changed");
    }

    Refused("velquor wrong extension", velquor, mandrast, L"Drop .P31 file.", L"GAME.TXT", v + L"DISK.P31", L"",
            L"GAME.D88");
    Refused("orvenel wrong extension", orvenel, orvenelCaption, L"Drop .D88 file.", L"GAME.P31", v + L"DISK.P31",
            L"", L"GAME.D88");
    Refused("velquor missing input", velquor, mandrast,
            withReason(L"Can't open the P31 file.", L"There is no such file or folder."), L"MISSING.P31", L"", L"",
            L"MISSING.D88");
    Refused("orvenel missing input", orvenel, orvenelCaption,
            withReason(L"Can't open the D88 file.", L"There is no such file or folder."), L"MISSING.D88", L"",
            L"", L"MISSING.P31");
    {
        // A name that is no valid UTF-16 (a lone surrogate, which this file
        // system can't hold) is never taken for another, such as the one with
        // the replacement character that a lossy conversion would give.
        Case c("velquor lone surrogate");
        Copy(v + L"DISK.P31", c / L"BAD\ufffd.P31");
        ExpectRefused(c, velquor, mandrast,
                      withReason(L"Can't open the P31 file.", L"There is no such file or folder."),
                      std::wstring(L"BAD") + wchar_t(0xD800) + L".P31");
    }
    Refused("velquor output can't be created", velquor, mandrast,
            withReason(L"Can't create D88 file.", L"That is a folder, not a file."), L"GAME.P31",
            v + L"DISK.P31", L"GAME.D88", L"GAME.D88");
    Refused("orvenel output can't be created", orvenel, orvenelCaption,
            withReason(L"Can't create P31 file.", L"That is a folder, not a file."), L"GAME.D88",
            o + L"DISK.D88", L"GAME.P31", L"GAME.P31");

    // Device names, with any extension, are refused at once: only files on a
    // disk are read or written.
    for (const wchar_t* device : {L"NUL.P31", L"AUX.P31", L"COM1.P31", L"lpt1.p31", L"CON .P31"}) {
        Case c("velquor device name " + Utf8(device));
        ExpectRefused(c, velquor, mandrast, withReason(L"Can't open the P31 file.", L"That is not a regular file."),
                      device);
    }
    {
        // An output with another hard link is replaced by a new file and
        // recycled: its other name keeps the old bytes.
        Case c("velquor hard-linked output");
        Copy(o + L"SHORT.D88", c / L"GAME.D88");
        c.Check(CreateHardLinkW((c / L"OTHER.D88").c_str(), (c / L"GAME.D88").c_str(), nullptr) != 0,
                "no hard link could be made");
        Copy(v + L"DISK.P31", c / L"GAME.P31");
        Run run = RunProgram(velquor, c / L"GAME.P31", true, [&] {
            c.Check(SizeOf(c / L"GAME.D88") == static_cast<long long>(ReadAll(v + L"DISK.D88").size()),
                    "the image was not complete when the box came up");
        });
        ExpectBox(c, run, mandrast, recycledBox, 0);
        c.Check(ReadAll(c / L"GAME.D88") == ReadAll(v + L"DISK.D88"), "the image differs from the Linux program's");
        c.Check(ReadAll(c / L"OTHER.D88") == ReadAll(o + L"SHORT.D88"), "the other name lost the old bytes");
        c.Check(Listing(c.folder) == std::vector<std::wstring>{L"GAME.D88", L"GAME.P31", L"OTHER.D88"},
                "files were written or left behind");
    }
    if (!small.empty()) {
        // A drive too full for the new image beside the old: the old stays
        // under each of its names, no temporary file is left, and the box
        // says why.
        for (const bool hardLinked : {false, true}) {
            Case c(hardLinked ? "velquor full drive, hard-linked output" : "velquor full drive");
            c.folder = small;
            std::vector<char> previous(200000, 'p');
            FILE* file = _wfopen((c / L"GAME.D88").c_str(), L"wb");
            c.Check(file != nullptr && std::fwrite(previous.data(), 1, previous.size(), file) == previous.size(),
                    "the old output could not be laid out");
            if (file != nullptr) {
                std::fclose(file);
            }
            if (hardLinked) {
                c.Check(CreateHardLinkW((c / L"OTHER.D88").c_str(), (c / L"GAME.D88").c_str(), nullptr) != 0,
                        "no hard link could be made");
            }
            c.Check(Copy(v + L"DISK.P31", c / L"GAME.P31"), "the input could not be laid out");
            std::vector<std::wstring> before = Listing(c.folder);
            Run run = RunProgram(velquor, c / L"GAME.P31", true, [] {});
            ExpectBox(c, run, mandrast, withReason(L"Can't write D88 file.", L"The disk is full."), 1);
            c.Check(ReadAll(c / L"GAME.D88") == previous, "the old output changed");
            if (hardLinked) {
                c.Check(ReadAll(c / L"OTHER.D88") == previous, "the old output's other name changed");
            }
            c.Check(Listing(c.folder) == before, "a file was written or left behind");
            for (const auto& name : Listing(c.folder)) {
                DeleteFileW((c / name).c_str());
            }
        }
    }

    for (const auto& [name, program] :
         {std::pair{"velquor no argument", velquor}, std::pair{"orvenel no argument", orvenel}}) {
        Case c(name);
        Run run = RunProgram(program, L"", false, [] {});
        c.Check(run.started, "the program did not start");
        c.Check(!run.boxShown, "a window was shown");
        c.Check(run.exitCode == 0, "exit status " + std::to_string(run.exitCode));
    }

    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
