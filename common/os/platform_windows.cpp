// The operating-system layer for Windows: one message box per run, and files
// opened with share modes that keep others from writing the input or
// touching the output. Paths arrive as UTF-8 and reach the system as UTF-16
// through the wide functions only, so that no code page ever puts a
// look-alike name in place of the one given. An output replaces what stood
// under its name only once it is complete and on the disk.
#include "platform.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <shellapi.h>
#include <shlwapi.h>

#include <cstring>
#include <cwchar>

#include "device_names.h"
#include "extended_paths.h"
#include "outcome_lines.h"
#include "system_files.h"
#include "temporary_names.h"
#include "trash.h"
#include "utf8_utf16.h"

// Whole images move in a few large reads and writes instead of many small
// ones. A run holds at most one input and one output stream open at a time.
constexpr size_t STREAM_BUFFER_SIZE = 65536;
static char inputBuffer[STREAM_BUFFER_SIZE];
static char outputBuffer[STREAM_BUFFER_SIZE];

// UTF-16 units of the longest path the system takes, its terminator included.
constexpr size_t WIDE_PATH_CAPACITY = 32768;
static_assert(PATH_CAPACITY >= 3 * (WIDE_PATH_CAPACITY - 1) + 1, "every wide path fits as UTF-8");

static wchar_t inputName[WIDE_PATH_CAPACITY];
static wchar_t fullName[WIDE_PATH_CAPACITY];

// The path as the wide functions take it, in name: UTF-16, and from
// CLASSIC_PATH_LIMIT units on the full path in extended-length form. Returns
// null when the bytes are no name or the path is too long for the system.
static const wchar_t* SystemName(const char* path, wchar_t (&name)[WIDE_PATH_CAPACITY]) {
    if (!Utf8ToUtf16(path, name, WIDE_PATH_CAPACITY)) {
        return nullptr;
    }
    if (wcslen(name) < CLASSIC_PATH_LIMIT || wcsncmp(name, L"\\\\?\\", 4) == 0) {
        return name;
    }
    DWORD length = GetFullPathNameW(name, WIDE_PATH_CAPACITY, fullName, nullptr);
    if (length == 0 || length >= WIDE_PATH_CAPACITY || !ExtendIfLong(fullName, WIDE_PATH_CAPACITY)) {
        return nullptr;
    }
    wmemcpy(name, fullName, wcslen(fullName) + 1);
    return name;
}

void PrepareProcess() {
    // No system box of its own (a drive without a disk, say) besides the one
    // that reports the run.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

// UTF-16 units a box's text may take, its terminator included: the message
// and a few lines more, long paths among them. Lines past it are left off
// whole.
constexpr size_t BOX_TEXT_CAPACITY = 4096;

// One box a run: the message, and below it, after a blank line, the lines
// that tell more. A success whose notice warns carries the warning icon.
// A drop target converts one file a run: no line needs to name it.
int ShowOutcome(const char* caption, const char* message, MessageKind kind, const char* const* lines, size_t count,
                const char*) {
    // Without an outcome (no file given) a run shows nothing.
    if (message == nullptr) {
        return 1;
    }
    static wchar_t wideCaption[256];
    static wchar_t text[BOX_TEXT_CAPACITY];
    if (!Utf8ToUtf16(caption, wideCaption, 256) ||
        !ComposeBoxText(message, lines, count, text, BOX_TEXT_CAPACITY)) {
        return 0;
    }
    UINT type = MB_OK | (kind == MESSAGE_WARNING ? MB_ICONWARNING : 0);
    return MessageBoxW(nullptr, text, wideCaption, type) != 0 ? 1 : 0;
}

const char* FindPathExtension(const char* path) {
    // The shell's own rule, applied to the name as the system holds it; the
    // extension's place in the UTF-8 bytes follows from its place there.
    static wchar_t name[WIDE_PATH_CAPACITY];
    if (!Utf8ToUtf16(path, name, WIDE_PATH_CAPACITY)) {
        return path + strlen(path);
    }
    const wchar_t* extension = PathFindExtensionW(name);
    return path + Utf8LengthOf(name, static_cast<size_t>(extension - name));
}

static HANDLE HandleOf(FILE* stream) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
}

static HANDLE AsHandle(SystemFile file) {
    return reinterpret_cast<HANDLE>(file);
}

static SystemFile AsSystemFile(HANDLE handle) {
    return handle == INVALID_HANDLE_VALUE ? NO_SYSTEM_FILE : reinterpret_cast<SystemFile>(handle);
}

static bool SameFile(const BY_HANDLE_FILE_INFORMATION& file, const FileFacts& facts) {
    return file.dwVolumeSerialNumber == facts.device &&
           ((static_cast<uint64_t>(file.nFileIndexHigh) << 32) | file.nFileIndexLow) == facts.identity;
}

FILE* OpenInputStream(const char* path, InputFacts* facts) {
    if (facts != nullptr) {
        *facts = InputFacts{};
    }
    const wchar_t* name = SystemName(path, inputName);
    // Only files on a disk are read: a device (NUL, COM1) never ends, or
    // reads nothing.
    if (name == nullptr || IsDeviceName(path)) {
        return nullptr;
    }
    DWORD attributes = GetFileAttributesW(name);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return nullptr;
    }
    // Opened denying writers: no other program changes the file while it is
    // read.
    FILE* stream = _wfsopen(name, L"rb", _SH_DENYWR);
    if (stream == nullptr) {
        return nullptr;
    }
    BY_HANDLE_FILE_INFORMATION information;
    if (GetFileType(HandleOf(stream)) != FILE_TYPE_DISK || !GetFileInformationByHandle(HandleOf(stream), &information)) {
        fclose(stream);
        return nullptr;
    }
    setvbuf(stream, inputBuffer, _IOFBF, sizeof inputBuffer);
    if (facts != nullptr) {
        facts->known = true;
        facts->device = information.dwVolumeSerialNumber;
        facts->identity = (static_cast<uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
        facts->file = reinterpret_cast<intptr_t>(HandleOf(stream));
    }
    return stream;
}

bool IsTheInput(const FileFacts& facts, const InputFacts& input) {
    return input.known && facts.device == input.device && facts.identity == input.identity;
}

// A folder held open for the output, with the full name it was opened by: the
// names in it are that name and their own. A run holds at most two at once
// (one while the link that leads to the next is followed).
struct HeldFolder {
    HANDLE handle;
    wchar_t name[WIDE_PATH_CAPACITY];
};
static HeldFolder heldFolders[2];

static HeldFolder* HeldFolderOf(SystemFile file) {
    for (HeldFolder& folder : heldFolders) {
        if (file == reinterpret_cast<SystemFile>(&folder)) {
            return &folder;
        }
    }
    return nullptr;
}

// folder\name as the wide functions take it.
static const wchar_t* NameIn(SystemFile folder, const char* name, wchar_t (&wide)[WIDE_PATH_CAPACITY]) {
    HeldFolder* held = HeldFolderOf(folder);
    if (held == nullptr) {
        return SystemName(name, wide);
    }
    size_t length = wcslen(held->name);
    if (length + 2 >= WIDE_PATH_CAPACITY) {
        return nullptr;
    }
    wmemcpy(wide, held->name, length);
    if (length > 0 && wide[length - 1] != L'\\') {
        wide[length++] = L'\\';
    }
    return Utf8ToUtf16(name, wide + length, WIDE_PATH_CAPACITY - length) && ExtendIfLong(wide, WIDE_PATH_CAPACITY) ? wide : nullptr;
}

static bool IsRelative(const char* path) {
    bool rooted = path[0] == '\\' || path[0] == '/';
    bool drive = path[0] != '\0' && path[1] == ':';
    return !rooted && !drive;
}

// Windows resolves the links in a path itself; a link's text is already the
// full name of the folder it leads to.
SystemFile OpenFolderOf(SystemFile folder, const char* path, const char** name, int*) {
    static char folderPath[PATH_CAPACITY];
    static wchar_t wide[WIDE_PATH_CAPACITY];
    HeldFolder* held = nullptr;
    for (HeldFolder& candidate : heldFolders) {
        if (candidate.handle == nullptr) {
            held = &candidate;
            break;
        }
    }
    size_t length = strlen(path);
    size_t nameStart = 0;
    for (size_t i = 0; i < length; ++i) {
        if (path[i] == '\\' || path[i] == '/' || (i == 1 && path[i] == ':')) {
            nameStart = i + 1;
        }
    }
    *name = path + nameStart;
    if (held == nullptr || strcmp(*name, "") == 0 || strcmp(*name, ".") == 0 || strcmp(*name, "..") == 0 ||
        IsDeviceName(*name)) {
        return NO_SYSTEM_FILE;
    }
    // The folder part keeps its last separator where it is the root ("\",
    // "C:\") and takes a "." where a drive alone would name the drive itself.
    size_t folderLength = nameStart;
    if (folderLength > 1 && (path[folderLength - 1] == '\\' || path[folderLength - 1] == '/') &&
        !(folderLength == 3 && path[1] == ':')) {
        --folderLength;
    }
    if (folderLength + 2 > sizeof folderPath) {
        return NO_SYSTEM_FILE;
    }
    memcpy(folderPath, path, folderLength);
    if (folderLength == 0 || path[folderLength - 1] == ':') {
        folderPath[folderLength++] = '.';
    }
    folderPath[folderLength] = '\0';
    const wchar_t* given = IsRelative(folderPath) && folder != NO_SYSTEM_FILE ? NameIn(folder, folderPath, wide)
                                                                              : SystemName(folderPath, wide);
    if (given == nullptr) {
        return NO_SYSTEM_FILE;
    }
    DWORD fullLength = GetFullPathNameW(given, WIDE_PATH_CAPACITY, held->name, nullptr);
    if (fullLength == 0 || fullLength >= WIDE_PATH_CAPACITY || !ExtendIfLong(held->name, WIDE_PATH_CAPACITY)) {
        return NO_SYSTEM_FILE;
    }
    // Held without sharing deletion, so that the folder can't be renamed or
    // removed under the run.
    HANDLE handle = CreateFileW(held->name, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    BY_HANDLE_FILE_INFORMATION facts;
    if (handle == INVALID_HANDLE_VALUE) {
        return NO_SYSTEM_FILE;
    }
    if (!GetFileInformationByHandle(handle, &facts) || (facts.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        CloseHandle(handle);
        return NO_SYSTEM_FILE;
    }
    held->handle = handle;
    return reinterpret_cast<SystemFile>(held);
}

// Opens a name only to look at what it is, sharing everything: the link
// itself, or, with followLink, what it leads to.
static HANDLE OpenToLookAt(const wchar_t* name, bool followLink) {
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (followLink ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    return CreateFileW(name, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, flags, nullptr);
}

int ProbeName(SystemFile folder, const char* name, FileFacts* facts) {
    static wchar_t wide[WIDE_PATH_CAPACITY];
    *facts = FileFacts{};
    if (NameIn(folder, name, wide) == nullptr) {
        return 0;
    }
    HANDLE handle = OpenToLookAt(wide, false);
    if (handle == INVALID_HANDLE_VALUE) {
        facts->kind = FILE_ABSENT;
        return GetLastError() == ERROR_FILE_NOT_FOUND ? 1 : 0;
    }
    BY_HANDLE_FILE_INFORMATION file;
    // Only files on a disk are written: a device is refused here.
    bool known = GetFileType(handle) == FILE_TYPE_DISK && GetFileInformationByHandle(handle, &file);
    CloseHandle(handle);
    if (!known) {
        return 0;
    }
    if ((file.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        facts->kind = FILE_DIRECTORY;
    } else if ((file.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        facts->kind = FILE_LINK;
    } else {
        facts->kind = FILE_REGULAR;
    }
    facts->device = file.dwVolumeSerialNumber;
    facts->identity = (static_cast<uint64_t>(file.nFileIndexHigh) << 32) | file.nFileIndexLow;
    facts->links = file.nNumberOfLinks;
    return 1;
}

// Windows has no sticky folders and no owners in this sense: its folders'
// permissions decide alone.
int ProbeFolder(SystemFile, FolderFacts* facts) {
    *facts = FolderFacts{};
    return 1;
}

uint32_t RunningUser() {
    return 0;
}

// A link's text is taken as the full name of the file it leads to, as the
// system resolves it.
int ReadLinkText(SystemFile folder, const char* name, const FileFacts& link, char* text, size_t capacity) {
    static wchar_t wide[WIDE_PATH_CAPACITY];
    if (NameIn(folder, name, wide) == nullptr) {
        return 0;
    }
    HANDLE self = OpenToLookAt(wide, false);
    BY_HANDLE_FILE_INFORMATION file;
    bool same = self != INVALID_HANDLE_VALUE && GetFileInformationByHandle(self, &file) && SameFile(file, link);
    HANDLE target = same ? OpenToLookAt(wide, true) : INVALID_HANDLE_VALUE;
    if (self != INVALID_HANDLE_VALUE) {
        CloseHandle(self);
    }
    if (target == INVALID_HANDLE_VALUE) {
        return 0;
    }
    DWORD length = GetFinalPathNameByHandleW(target, wide, WIDE_PATH_CAPACITY, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    CloseHandle(target);
    return length > 0 && length < WIDE_PATH_CAPACITY && Utf16ToUtf8(wide, text, capacity) ? 1 : 0;
}

SystemFile OpenExistingForWriting(SystemFile folder, const char* name, const FileFacts& expected) {
    static wchar_t wide[WIDE_PATH_CAPACITY];
    if (NameIn(folder, name, wide) == nullptr) {
        return NO_SYSTEM_FILE;
    }
    // Shared with no one: a file that another program holds open fails here,
    // before anything is changed.
    HANDLE handle = CreateFileW(wide, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return NO_SYSTEM_FILE;
    }
    // A read-only file is refused by its attribute too: a system may let a
    // privileged user's open above through.
    BY_HANDLE_FILE_INFORMATION file;
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &file) ||
        !SameFile(file, expected) || (file.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
        CloseHandle(handle);
        return NO_SYSTEM_FILE;
    }
    return AsSystemFile(handle);
}

SystemFile CreateBeside(SystemFile folder, const char* name, char* temporaryName, size_t capacity, bool* refused) {
    static wchar_t wide[WIDE_PATH_CAPACITY];
    static unsigned attempt = 0;
    *refused = false;
    for (int tries = 0; tries < 100; ++tries) {
        char suffix[48];
        snprintf(suffix, sizeof suffix, ".%lx-%lx-%x", GetCurrentProcessId(), GetTickCount(), ++attempt);
        if (!TemporaryNameBeside(name, "\\/", suffix, temporaryName, capacity) ||
            NameIn(folder, temporaryName, wide) == nullptr) {
            return NO_SYSTEM_FILE;
        }
        // Others may not read or write it, but it may be renamed while open.
        HANDLE handle = CreateFileW(wide, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            return AsSystemFile(handle);
        }
        DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS) {
            *refused = error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT;
            return NO_SYSTEM_FILE;
        }
    }
    return NO_SYSTEM_FILE;
}

static FILE* StreamOnHandle(HANDLE handle, int flags, const char* mode) {
    int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY);
    if (descriptor < 0) {
        return nullptr;
    }
    FILE* stream = _fdopen(descriptor, mode);
    if (stream != nullptr) {
        setvbuf(stream, outputBuffer, _IOFBF, sizeof outputBuffer);
    }
    return stream;
}

FILE* StreamOnNewFile(SystemFile file) {
    return StreamOnHandle(AsHandle(file), _O_WRONLY, "wb");
}

FILE* StreamForHeldImage() {
    static wchar_t wide[WIDE_PATH_CAPACITY];
    static unsigned attempt = 0;
    DWORD length = GetTempPathW(WIDE_PATH_CAPACITY - 64, wide);
    if (length == 0 || length >= WIDE_PATH_CAPACITY - 64) {
        return nullptr;
    }
    for (int tries = 0; tries < 100; ++tries) {
        swprintf(wide + length, 64, L"velquor-orvenel-%lx-%x.tmp", GetCurrentProcessId(), ++attempt);
        // Gone with the run, however the run ends.
        HANDLE handle = CreateFileW(wide, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            FILE* stream = StreamOnHandle(handle, _O_RDWR, "w+b");
            if (stream == nullptr) {
                CloseHandle(handle);
            }
            return stream;
        }
        if (GetLastError() != ERROR_FILE_EXISTS) {
            return nullptr;
        }
    }
    return nullptr;
}

// A file on a disk has no size limit of its own, and the room past its end
// is taken before its start is overwritten.
int ReserveLength(SystemFile, uint64_t) {
    return 1;
}

int LengthOf(SystemFile file, uint64_t* length) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(AsHandle(file), &size)) {
        return 0;
    }
    *length = static_cast<uint64_t>(size.QuadPart);
    return 1;
}

int WriteAt(SystemFile file, uint64_t offset, const void* bytes, size_t size, size_t* written) {
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    bool whole = SetFilePointerEx(AsHandle(file), at, nullptr, FILE_BEGIN) && WriteAll(file, bytes, size);
    // How far a failed write got is not told here: some of it may have.
    *written = whole ? size : 1;
    return whole ? 1 : 0;
}

int RewindFile(SystemFile file) {
    LARGE_INTEGER start = {};
    return SetFilePointerEx(AsHandle(file), start, nullptr, FILE_BEGIN) ? 1 : 0;
}

int WriteAll(SystemFile file, const void* bytes, size_t size) {
    const char* next = static_cast<const char*>(bytes);
    while (size > 0) {
        DWORD piece = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(AsHandle(file), next, piece, &written, nullptr) || written == 0) {
            return 0;
        }
        next += written;
        size -= written;
    }
    return 1;
}

int CutToLength(SystemFile file, uint64_t length) {
    LARGE_INTEGER end;
    end.QuadPart = static_cast<LONGLONG>(length);
    return SetFilePointerEx(AsHandle(file), end, nullptr, FILE_BEGIN) && SetEndOfFile(AsHandle(file)) ? 1 : 0;
}

int SyncFile(SystemFile file) {
    return FlushFileBuffers(AsHandle(file)) ? 1 : 0;
}

// Reads size bytes at the offset, whatever the handle's position.
static bool ReadAt(HANDLE file, char* bytes, DWORD size, uint64_t offset) {
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    return ReadFile(file, bytes, size, &got, &at) && got == size;
}

int SameContents(SystemFile newFile, SystemFile folder, const char* name) {
    static wchar_t wide[WIDE_PATH_CAPACITY];
    if (NameIn(folder, name, wide) == nullptr) {
        return 0;
    }
    HANDLE existing = CreateFileW(wide, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (existing == INVALID_HANDLE_VALUE) {
        return 0;
    }
    LARGE_INTEGER newSize, existingSize;
    bool same = GetFileSizeEx(AsHandle(newFile), &newSize) && GetFileSizeEx(existing, &existingSize) &&
                newSize.QuadPart == existingSize.QuadPart;
    static char newBytes[65536], existingBytes[65536];
    for (uint64_t offset = 0; same && offset < static_cast<uint64_t>(newSize.QuadPart); offset += sizeof newBytes) {
        uint64_t left = static_cast<uint64_t>(newSize.QuadPart) - offset;
        DWORD size = left < sizeof newBytes ? static_cast<DWORD>(left) : static_cast<DWORD>(sizeof newBytes);
        same = ReadAt(AsHandle(newFile), newBytes, size, offset) && ReadAt(existing, existingBytes, size, offset) &&
               memcmp(newBytes, existingBytes, size) == 0;
    }
    CloseHandle(existing);
    return same ? 1 : 0;
}

// What is told of an old file that could not go to the Recycle Bin, and
// was replaced all the same.
constexpr const char* NOT_KEPT_NAME = "The old file could not be kept: its name leaves no room for a second one.";
constexpr const char* NOT_KEPT_LONG_PATH = "The old file could not be kept: the Recycle Bin takes no path this long.";
constexpr const char* NOT_KEPT_NO_SECOND_NAME = "The old file could not be kept: its disk can't give it a second name.";
constexpr const char* NOT_KEPT_REFUSED = "The old file could not be kept: the Recycle Bin did not take it.";

// The Recycle Bin. The shell recycles the file, which leaves its name empty
// until the new image takes it; a second name beside it keeps it meanwhile,
// so that a move that fails puts it back.
int TrashReplacedFile(SystemFile folder, const char* name, const FileFacts&, TrashEntry* entry) {
    static wchar_t wide[WIDE_PATH_CAPACITY];
    static wchar_t kept[WIDE_PATH_CAPACITY];
    char suffix[48];
    snprintf(suffix, sizeof suffix, ".kept-%lx-%lx", GetCurrentProcessId(), GetTickCount());
    if (strlen(name) >= sizeof entry->ownName ||
        !TemporaryNameBeside(name, "\\/", suffix, entry->name, sizeof entry->name) ||
        NameIn(folder, name, wide) == nullptr || NameIn(folder, entry->name, kept) == nullptr) {
        entry->notice = NOT_KEPT_NAME;
        return 0;
    }
    // The shell takes classic paths only: a longer one is replaced as it is.
    if (wcsncmp(wide, L"\\\\?\\", 4) == 0 || wcslen(wide) + 1 >= WIDE_PATH_CAPACITY) {
        entry->notice = NOT_KEPT_LONG_PATH;
        return 0;
    }
    if (!CreateHardLinkW(kept, wide, nullptr)) {
        entry->notice = NOT_KEPT_NO_SECOND_NAME;
        return 0;
    }
    // A list of names that ends in two zeros.
    wide[wcslen(wide) + 1] = L'\0';
    SHFILEOPSTRUCTW operation = {};
    operation.wFunc = FO_DELETE;
    operation.pFrom = wide;
    operation.fFlags = FOF_ALLOWUNDO | FOF_NO_UI;
    if (SHFileOperationW(&operation) != 0 || operation.fAnyOperationsAborted ||
        GetFileAttributesW(wide) != INVALID_FILE_ATTRIBUTES) {
        DeleteFileW(kept);
        entry->notice = NOT_KEPT_REFUSED;
        return 0;
    }
    entry->folder = folder;
    memcpy(entry->ownName, name, strlen(name) + 1);
    entry->notice = "The old file went to the Recycle Bin.";
    return 1;
}

void KeepTrashEntry(TrashEntry* entry) {
    static wchar_t kept[WIDE_PATH_CAPACITY];
    if (NameIn(entry->folder, entry->name, kept) != nullptr) {
        DeleteFileW(kept);
    }
}

void UndoTrashEntry(TrashEntry* entry) {
    static wchar_t kept[WIDE_PATH_CAPACITY];
    static wchar_t own[WIDE_PATH_CAPACITY];
    if (NameIn(entry->folder, entry->name, kept) != nullptr && NameIn(entry->folder, entry->ownName, own) != nullptr) {
        MoveFileExW(kept, own, MOVEFILE_WRITE_THROUGH);
    }
}

// Virus scanners and indexers open a new file for a moment: a move that meets
// one of them is tried again for this long.
constexpr DWORD MOVE_RETRY_MS = 2000;
constexpr DWORD MOVE_RETRY_PAUSE_MS = 50;

// The move itself reaches the disk before it returns.
constexpr DWORD FINAL_MOVE_FLAGS = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;

int RenameOver(SystemFile folder, const char* from, const char* to) {
    static wchar_t wideFrom[WIDE_PATH_CAPACITY];
    static wchar_t wideTo[WIDE_PATH_CAPACITY];
    if (NameIn(folder, from, wideFrom) == nullptr || NameIn(folder, to, wideTo) == nullptr) {
        return 0;
    }
    DWORD started = GetTickCount();
    for (;;) {
        if (MoveFileExW(wideFrom, wideTo, FINAL_MOVE_FLAGS)) {
            return 1;
        }
        DWORD error = GetLastError();
        if ((error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) ||
            GetTickCount() - started >= MOVE_RETRY_MS) {
            return 0;
        }
        Sleep(MOVE_RETRY_PAUSE_MS);
    }
}

// The move was made with write-through: the folder has nothing left to sync.
int SyncFolder(SystemFile) {
    return 1;
}

int RemoveName(SystemFile folder, const char* name) {
    static wchar_t wide[WIDE_PATH_CAPACITY];
    return NameIn(folder, name, wide) != nullptr && DeleteFileW(wide) ? 1 : 0;
}

void CloseSystemFile(SystemFile file) {
    HeldFolder* held = HeldFolderOf(file);
    if (held != nullptr) {
        CloseHandle(held->handle);
        held->handle = nullptr;
    } else {
        CloseHandle(AsHandle(file));
    }
}
