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
#include <shellapi.h>
#include <shlwapi.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "device_names.h"
#include "extended_paths.h"
#include "outcome_lines.h"
#include "system_files.h"
#include "temporary_names.h"
#include "utf8_utf16.h"

// Whole images move in a few large reads and writes instead of many small
// ones. A run holds at most one input and one output stream open at a time.
constexpr size_t STREAM_BUFFER_SIZE = 65536;
static char inputBuffer[STREAM_BUFFER_SIZE];
static char outputBuffer[STREAM_BUFFER_SIZE];

// Every system call this layer makes on files goes through this table, so
// that a test can put a function of its own in the place of one (to make a
// step fail, say) with ReplaceSystemCall. An entry holds null while the
// system's own function is called: the table is constant, with no address
// that only the loader knows.
#define FILE_SYSTEM_CALLS(CALL)                                                                              \
    CALL(CreateFileW) CALL(CloseHandle) CALL(GetFileType) CALL(GetFileInformationByHandle)                   \
    CALL(GetFileAttributesW) CALL(GetFullPathNameW) CALL(GetFinalPathNameByHandleW) CALL(GetFileSizeEx)      \
    CALL(ReadFile) CALL(FlushFileBuffers) CALL(CreateHardLinkW) CALL(CopyFileW) CALL(SHFileOperationW)       \
    CALL(GetVolumePathNameW) CALL(SHQueryRecycleBinW) CALL(MoveFileExW) CALL(DeleteFileW)

enum SystemCallIndex {
#define CALL_INDEX(function) CALL_##function,
    FILE_SYSTEM_CALLS(CALL_INDEX)
#undef CALL_INDEX
    SYSTEM_CALL_COUNT
};

struct SystemCall {
    const char* name;
    void (*replacement)();
};

static SystemCall systemCalls[SYSTEM_CALL_COUNT] = {
#define CALL_ENTRY(function) {#function, nullptr},
    FILE_SYSTEM_CALLS(CALL_ENTRY)
#undef CALL_ENTRY
};

// The function this layer calls for the system's function: a test's where it
// put one in its place.
#define SYSTEM(function)                                                                                       \
    (systemCalls[CALL_##function].replacement != nullptr                                                     \
         ? reinterpret_cast<decltype(&function)>(systemCalls[CALL_##function].replacement)                   \
         : &function)

int ReplaceSystemCall(const char* name, void (*function)()) {
    for (SystemCall& call : systemCalls) {
        if (strcmp(call.name, name) == 0) {
            call.replacement = function;
            return 1;
        }
    }
    return 0;
}

FailureReason ReasonForError(unsigned long error, const char* operation) {
    switch (error) {
        case ERROR_SUCCESS:
            return NO_FAILURE_REASON;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return {FAILURE_MISSING, nullptr, 0};
        case ERROR_ACCESS_DENIED:
            return {FAILURE_NOT_PERMITTED, nullptr, 0};
        case ERROR_WRITE_PROTECT:
            return {FAILURE_READ_ONLY_MEDIA, nullptr, 0};
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return {FAILURE_DISK_FULL, nullptr, 0};
        case ERROR_NOT_READY:
        case ERROR_CRC:
        case ERROR_SECTOR_NOT_FOUND:
        case ERROR_WRITE_FAULT:
        case ERROR_READ_FAULT:
        case ERROR_GEN_FAILURE:
        case ERROR_IO_DEVICE:
            return {FAILURE_DEVICE_ERROR, nullptr, 0};
        case ERROR_FILENAME_EXCED_RANGE:
            return {FAILURE_NAME_TOO_LONG, nullptr, 0};
        case ERROR_NOT_SUPPORTED:
        case ERROR_INVALID_FUNCTION:
            return {FAILURE_UNSUPPORTED, operation, 0};
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return {FAILURE_IN_USE, nullptr, 0};
        default:
            return {FAILURE_SYSTEM_ERROR, nullptr, error};
    }
}

// Says in *failure why the system call just made failed. Returns 0, to be
// returned by the failing operation.
static int Failed(FailureReason* failure, const char* operation) {
    *failure = ReasonForError(GetLastError(), operation);
    return 0;
}

static int FailedFor(FailureReason* failure, FailureKind kind) {
    *failure = {kind, nullptr, 0};
    return 0;
}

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
    DWORD length = SYSTEM(GetFullPathNameW)(name, WIDE_PATH_CAPACITY, fullName, nullptr);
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
int ShowOutcome(const char* caption, const char* message, MessageKind kind, const char* const* lines, size_t count) {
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

// A stream on a handle, which it owns from then on, with the buffer.
static FILE* StreamOnHandle(HANDLE handle, int flags, const char* mode, char* buffer) {
    int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY);
    if (descriptor < 0) {
        return nullptr;
    }
    FILE* stream = _fdopen(descriptor, mode);
    if (stream != nullptr) {
        setvbuf(stream, buffer, _IOFBF, STREAM_BUFFER_SIZE);
    }
    return stream;
}

static FILE* OpenInput(const char* path, InputFacts* facts) {
    const wchar_t* name = SystemName(path, inputName);
    if (name == nullptr) {
        FailedFor(&facts->failure, FAILURE_NAME_TOO_LONG);
        return nullptr;
    }
    // Only files on a disk are read: a device (NUL, COM1) never ends, or
    // reads nothing.
    if (IsDeviceName(path)) {
        FailedFor(&facts->failure, FAILURE_NOT_A_FILE);
        return nullptr;
    }
    DWORD attributes = SYSTEM(GetFileAttributesW)(name);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        FailedFor(&facts->failure, FAILURE_FOLDER);
        return nullptr;
    }
    // Opened denying writers: no other program changes the file while it is
    // read.
    HANDLE handle = SYSTEM(CreateFileW)(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        Failed(&facts->failure, "open");
        return nullptr;
    }
    BY_HANDLE_FILE_INFORMATION information;
    FILE* stream = nullptr;
    if (SYSTEM(GetFileType)(handle) != FILE_TYPE_DISK) {
        FailedFor(&facts->failure, FAILURE_NOT_A_FILE);
    } else if (!SYSTEM(GetFileInformationByHandle)(handle, &information)) {
        Failed(&facts->failure, "open");
    } else {
        stream = StreamOnHandle(handle, _O_RDONLY, "rb", inputBuffer);
    }
    if (stream == nullptr) {
        SYSTEM(CloseHandle)(handle);
        return nullptr;
    }
    facts->known = true;
    facts->device = information.dwVolumeSerialNumber;
    facts->identity = (static_cast<uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
    facts->file = reinterpret_cast<intptr_t>(handle);
    return stream;
}

FILE* OpenInputStream(const char* path, InputFacts* facts) {
    InputFacts learnt = {};
    FILE* stream = OpenInput(path, &learnt);
    if (facts != nullptr) {
        *facts = learnt;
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

SystemFile OpenFolderOf(SystemFile folder, const char* path, const char** name, FailureReason* failure) {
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
    if (held == nullptr || strcmp(*name, "") == 0 || strcmp(*name, ".") == 0 || strcmp(*name, "..") == 0) {
        FailedFor(failure, FAILURE_UNKNOWN);
        return NO_SYSTEM_FILE;
    }
    if (IsDeviceName(*name)) {
        FailedFor(failure, FAILURE_NOT_A_FILE);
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
        FailedFor(failure, FAILURE_NAME_TOO_LONG);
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
        FailedFor(failure, FAILURE_NAME_TOO_LONG);
        return NO_SYSTEM_FILE;
    }
    DWORD fullLength = SYSTEM(GetFullPathNameW)(given, WIDE_PATH_CAPACITY, held->name, nullptr);
    if (fullLength == 0 || fullLength >= WIDE_PATH_CAPACITY || !ExtendIfLong(held->name, WIDE_PATH_CAPACITY)) {
        FailedFor(failure, FAILURE_NAME_TOO_LONG);
        return NO_SYSTEM_FILE;
    }
    // Held without sharing deletion, so that the folder can't be renamed or
    // removed under the run.
    HANDLE handle = SYSTEM(CreateFileW)(held->name, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        Failed(failure, "open");
        return NO_SYSTEM_FILE;
    }
    BY_HANDLE_FILE_INFORMATION facts;
    if (!SYSTEM(GetFileInformationByHandle)(handle, &facts) ||
        (facts.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        Failed(failure, "open");
        SYSTEM(CloseHandle)(handle);
        return NO_SYSTEM_FILE;
    }
    held->handle = handle;
    return reinterpret_cast<SystemFile>(held);
}

// Opens a name only to look at what it is, sharing everything: the link
// itself, or, with followLink, what it leads to.
static HANDLE OpenToLookAt(const wchar_t* name, bool followLink) {
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (followLink ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    return SYSTEM(CreateFileW)(name, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, flags, nullptr);
}

int ProbeName(SystemFile folder, const char* name, FileFacts* facts, FailureReason* failure) {
    static wchar_t wide[WIDE_PATH_CAPACITY];
    *facts = FileFacts{};
    if (NameIn(folder, name, wide) == nullptr) {
        return FailedFor(failure, FAILURE_NAME_TOO_LONG);
    }
    HANDLE handle = OpenToLookAt(wide, false);
    if (handle == INVALID_HANDLE_VALUE) {
        facts->kind = FILE_ABSENT;
        return GetLastError() == ERROR_FILE_NOT_FOUND ? 1 : Failed(failure, "open");
    }
    BY_HANDLE_FILE_INFORMATION file;
    // Only files on a disk are written: a device is refused here.
    int known = SYSTEM(GetFileType)(handle) != FILE_TYPE_DISK ? FailedFor(failure, FAILURE_NOT_A_FILE)
                : SYSTEM(GetFileInformationByHandle)(handle, &file) ? 1
                                                                     : Failed(failure, "open");
    SYSTEM(CloseHandle)(handle);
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

int ReadLinkText(SystemFile folder, const char* name, const FileFacts& link, char* text, size_t capacity,
                 FailureReason* failure) {
    static wchar_t wide[WIDE_PATH_CAPACITY];
    if (NameIn(folder, name, wide) == nullptr) {
        return FailedFor(failure, FAILURE_NAME_TOO_LONG);
    }
    HANDLE self = OpenToLookAt(wide, false);
    BY_HANDLE_FILE_INFORMATION file;
    bool same = self != INVALID_HANDLE_VALUE && SYSTEM(GetFileInformationByHandle)(self, &file) && SameFile(file, link);
    HANDLE target = same ? OpenToLookAt(wide, true) : INVALID_HANDLE_VALUE;
    if (target == INVALID_HANDLE_VALUE && same) {
        Failed(failure, "open");
    } else if (target == INVALID_HANDLE_VALUE) {
        FailedFor(failure, FAILURE_UNKNOWN);  // another file came under the name meanwhile
    }
    if (self != INVALID_HANDLE_VALUE) {
        SYSTEM(CloseHandle)(self);
    }
    if (target == INVALID_HANDLE_VALUE) {
        return 0;
    }
    DWORD length = SYSTEM(GetFinalPathNameByHandleW)(target, wide, WIDE_PATH_CAPACITY,
                                                     FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    int read = length > 0 && length < WIDE_PATH_CAPACITY && Utf16ToUtf8(wide, text, capacity)
                   ? 1
                   : FailedFor(failure, FAILURE_NAME_TOO_LONG);
    SYSTEM(CloseHandle)(target);
    return read;
}

SystemFile OpenExistingForWriting(SystemFile folder, const char* name, const FileFacts& expected,
                                  FailureReason* failure) {
    static wchar_t wide[WIDE_PATH_CAPACITY];
    if (NameIn(folder, name, wide) == nullptr) {
        FailedFor(failure, FAILURE_NAME_TOO_LONG);
        return NO_SYSTEM_FILE;
    }
    // Shared with no one: a file that another program holds open fails here,
    // before anything is changed.
    HANDLE handle = SYSTEM(CreateFileW)(wide, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        Failed(failure, "open");
        return NO_SYSTEM_FILE;
    }
    // A read-only file is refused by its attribute too: a system may let a
    // privileged user's open above through.
    BY_HANDLE_FILE_INFORMATION file;
    bool writable = false;
    if (SYSTEM(GetFileType)(handle) != FILE_TYPE_DISK) {
        FailedFor(failure, FAILURE_NOT_A_FILE);
    } else if (!SYSTEM(GetFileInformationByHandle)(handle, &file)) {
        Failed(failure, "open");
    } else if (!SameFile(file, expected)) {
        FailedFor(failure, FAILURE_UNKNOWN);  // another file came under the name meanwhile
    } else if ((file.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
        FailedFor(failure, FAILURE_NOT_PERMITTED);
    } else {
        writable = true;
    }
    if (!writable) {
        SYSTEM(CloseHandle)(handle);
        return NO_SYSTEM_FILE;
    }
    return AsSystemFile(handle);
}

SystemFile CreateBeside(SystemFile folder, const char* name, char* temporaryName, size_t capacity,
                        FailureReason* failure) {
    static wchar_t wide[WIDE_PATH_CAPACITY];
    static unsigned attempt = 0;
    for (int tries = 0; tries < 100; ++tries) {
        char suffix[48];
        snprintf(suffix, sizeof suffix, ".%lx-%lx-%x", GetCurrentProcessId(), GetTickCount(), ++attempt);
        if (!TemporaryNameBeside(name, "\\/", suffix, temporaryName, capacity) ||
            NameIn(folder, temporaryName, wide) == nullptr) {
            FailedFor(failure, FAILURE_NAME_TOO_LONG);
            return NO_SYSTEM_FILE;
        }
        // Others may not read or write it, but it may be renamed while open.
        HANDLE handle = SYSTEM(CreateFileW)(wide, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE, nullptr,
                                            CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            return AsSystemFile(handle);
        }
        if (GetLastError() != ERROR_FILE_EXISTS) {
            break;
        }
    }
    Failed(failure, "create");
    return NO_SYSTEM_FILE;
}

FILE* StreamOnNewFile(SystemFile file) {
    FILE* stream = StreamOnHandle(AsHandle(file), _O_WRONLY, "wb", outputBuffer);
    // A failed write leaves the system's error here.
    _doserrno = 0;
    errno = 0;
    return stream;
}

FailureReason StreamFailure() {
    if (_doserrno != 0) {
        return ReasonForError(_doserrno, "write");
    }
    return errno == ENOSPC ? FailureReason{FAILURE_DISK_FULL, nullptr, 0} : NO_FAILURE_REASON;
}

int SyncFile(SystemFile file, FailureReason* failure) {
    return SYSTEM(FlushFileBuffers)(AsHandle(file)) ? 1 : Failed(failure, "sync");
}

// Reads size bytes at the offset, whatever the handle's position.
static bool ReadAt(HANDLE file, char* bytes, DWORD size, uint64_t offset) {
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    return SYSTEM(ReadFile)(file, bytes, size, &got, &at) && got == size;
}

int SameContents(SystemFile newFile, SystemFile folder, const char* name) {
    static wchar_t wide[WIDE_PATH_CAPACITY];
    if (NameIn(folder, name, wide) == nullptr) {
        return 0;
    }
    HANDLE existing = SYSTEM(CreateFileW)(wide, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                          FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (existing == INVALID_HANDLE_VALUE) {
        return 0;
    }
    LARGE_INTEGER newSize, existingSize;
    bool same = SYSTEM(GetFileSizeEx)(AsHandle(newFile), &newSize) && SYSTEM(GetFileSizeEx)(existing, &existingSize) &&
                newSize.QuadPart == existingSize.QuadPart;
    static char newBytes[65536], existingBytes[65536];
    for (uint64_t offset = 0; same && offset < static_cast<uint64_t>(newSize.QuadPart); offset += sizeof newBytes) {
        uint64_t left = static_cast<uint64_t>(newSize.QuadPart) - offset;
        DWORD size = left < sizeof newBytes ? static_cast<DWORD>(left) : static_cast<DWORD>(sizeof newBytes);
        same = ReadAt(AsHandle(newFile), newBytes, size, offset) && ReadAt(existing, existingBytes, size, offset) &&
               memcmp(newBytes, existingBytes, size) == 0;
    }
    SYSTEM(CloseHandle)(existing);
    return same ? 1 : 0;
}

int KeepUnderSecondName(SystemFile folder, const char* name, char* keptName, size_t capacity,
                        FailureReason* failure) {
    static wchar_t wide[WIDE_PATH_CAPACITY];
    static wchar_t kept[WIDE_PATH_CAPACITY];
    char suffix[48];
    snprintf(suffix, sizeof suffix, ".kept-%lx-%lx", GetCurrentProcessId(), GetTickCount());
    if (!TemporaryNameBeside(name, "\\/", suffix, keptName, capacity) || NameIn(folder, name, wide) == nullptr ||
        NameIn(folder, keptName, kept) == nullptr) {
        return FailedFor(failure, FAILURE_NAME_TOO_LONG);
    }
    // A disk without hard links (FAT, exFAT) keeps a copy instead.
    if (SYSTEM(CreateHardLinkW)(kept, wide, nullptr) || SYSTEM(CopyFileW)(wide, kept, TRUE)) {
        return 1;
    }
    return Failed(failure, "copy");
}

// How many items the Recycle Bin of the drive whose root is given holds, or
// -1 where the system can't tell.
static int64_t RecycledItems(const wchar_t* root) {
    SHQUERYRBINFO bin = {};
    bin.cbSize = sizeof bin;
    return SUCCEEDED(SYSTEM(SHQueryRecycleBinW)(root, &bin)) ? bin.i64NumItems : -1;
}

int Recycle(SystemFile folder, const char* name, FailureReason* failure) {
    static wchar_t wide[WIDE_PATH_CAPACITY];
    if (NameIn(folder, name, wide) == nullptr) {
        return FailedFor(failure, FAILURE_NAME_TOO_LONG);
    }
    // The shell takes classic paths only.
    if (wcsncmp(wide, L"\\\\?\\", 4) == 0 || wcslen(wide) + 1 >= WIDE_PATH_CAPACITY) {
        return FailedFor(failure, FAILURE_TOO_LONG_TO_RECYCLE);
    }
    // A list of names that ends in two zeros.
    wide[wcslen(wide) + 1] = L'\0';
    SHFILEOPSTRUCTW operation = {};
    operation.wFunc = FO_DELETE;
    operation.pFrom = wide;
    operation.fFlags = FOF_ALLOWUNDO | FOF_NO_UI;
    // Where the Recycle Bin is turned off, or the file is too large for it,
    // the same call deletes it for good: only a Bin that holds one item more
    // has taken it. (The run's second name keeps it meanwhile.)
    static wchar_t root[MAX_PATH];
    int64_t itemsBefore = SYSTEM(GetVolumePathNameW)(wide, root, MAX_PATH) ? RecycledItems(root) : -1;
    if (itemsBefore < 0 || SYSTEM(SHFileOperationW)(&operation) != 0 || operation.fAnyOperationsAborted ||
        SYSTEM(GetFileAttributesW)(wide) != INVALID_FILE_ATTRIBUTES || RecycledItems(root) <= itemsBefore) {
        return FailedFor(failure, FAILURE_NOT_RECYCLED);
    }
    return 1;
}

// Virus scanners and indexers open a new file for a moment: a move that meets
// one of them is tried again for this long.
constexpr DWORD MOVE_RETRY_MS = 2000;
constexpr DWORD MOVE_RETRY_PAUSE_MS = 50;

int MoveUnder(SystemFile folder, const char* from, const char* to, FailureReason* failure) {
    static wchar_t wideFrom[WIDE_PATH_CAPACITY];
    static wchar_t wideTo[WIDE_PATH_CAPACITY];
    if (NameIn(folder, from, wideFrom) == nullptr || NameIn(folder, to, wideTo) == nullptr) {
        return FailedFor(failure, FAILURE_NAME_TOO_LONG);
    }
    DWORD started = GetTickCount();
    for (;;) {
        // Without MOVEFILE_REPLACE_EXISTING: whatever came under the name
        // meanwhile stays.
        if (SYSTEM(MoveFileExW)(wideFrom, wideTo, MOVEFILE_WRITE_THROUGH)) {
            return 1;
        }
        DWORD error = GetLastError();
        if ((error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) ||
            GetTickCount() - started >= MOVE_RETRY_MS) {
            return Failed(failure, "rename");
        }
        Sleep(MOVE_RETRY_PAUSE_MS);
    }
}

int RemoveName(SystemFile folder, const char* name) {
    static wchar_t wide[WIDE_PATH_CAPACITY];
    return NameIn(folder, name, wide) != nullptr && SYSTEM(DeleteFileW)(wide) ? 1 : 0;
}

void CloseSystemFile(SystemFile file) {
    HeldFolder* held = HeldFolderOf(file);
    if (held != nullptr) {
        SYSTEM(CloseHandle)(held->handle);
        held->handle = nullptr;
    } else {
        SYSTEM(CloseHandle)(AsHandle(file));
    }
}
