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
#include <shlwapi.h>

#include <cstring>
#include <cwchar>

#include "temporary_names.h"
#include "utf8_utf16.h"

// Whole images move in a few large reads and writes instead of many small
// ones. A run holds at most one input and one output stream open at a time.
constexpr size_t STREAM_BUFFER_SIZE = 65536;
static char inputBuffer[STREAM_BUFFER_SIZE];
static char outputBuffer[STREAM_BUFFER_SIZE];

// UTF-16 units of the longest path the system takes, its terminator included.
constexpr size_t WIDE_PATH_CAPACITY = 32768;
static_assert(PATH_CAPACITY >= 3 * (WIDE_PATH_CAPACITY - 1) + 1, "every wide path fits as UTF-8");

// Paths from this many units on are handed over in extended-length form, which
// is not cut off at the classic 260 units (248 for a folder).
constexpr size_t CLASSIC_PATH_LIMIT = MAX_PATH - 12;

static wchar_t inputName[WIDE_PATH_CAPACITY];
static wchar_t finalName[WIDE_PATH_CAPACITY];      // the name the output goes under, its links followed
static wchar_t temporaryName[WIDE_PATH_CAPACITY];  // where it is written unless it is written in place
static wchar_t fullName[WIDE_PATH_CAPACITY];
static char finalPath[PATH_CAPACITY];
static char temporaryPath[PATH_CAPACITY];

// The file the open input stream reads, so that no output name leads to it.
static bool inputKnown;
static BY_HANDLE_FILE_INFORMATION inputFile;

// The output being written.
static HANDLE outputHandle = INVALID_HANDLE_VALUE;
static bool temporaryExists;
static bool writtenInPlace;
static bool outputOnDisk;

// The path as the wide functions take it, in name: UTF-16, and from
// CLASSIC_PATH_LIMIT units on the full path in extended-length form. Returns
// null when the bytes are no name or the path is too long for the system.
static const wchar_t* SystemName(const char* path, wchar_t (&name)[WIDE_PATH_CAPACITY]) {
    if (!Utf8ToUtf16(path, name, WIDE_PATH_CAPACITY)) {
        return nullptr;
    }
    bool alreadyExtended = wcsncmp(name, L"\\\\?\\", 4) == 0 || wcsncmp(name, L"\\\\.\\", 4) == 0;
    if (wcslen(name) < CLASSIC_PATH_LIMIT || alreadyExtended) {
        return name;
    }
    DWORD length = GetFullPathNameW(name, WIDE_PATH_CAPACITY, fullName, nullptr);
    if (length == 0 || length >= WIDE_PATH_CAPACITY) {
        return nullptr;
    }
    // \\server\share\... becomes \\?\UNC\server\share\...
    bool network = fullName[0] == L'\\' && fullName[1] == L'\\';
    const wchar_t* prefix = network ? L"\\\\?\\UNC\\" : L"\\\\?\\";
    const wchar_t* rest = network ? fullName + 2 : fullName;
    size_t prefixLength = wcslen(prefix);
    size_t restLength = wcslen(rest);
    if (prefixLength + restLength >= WIDE_PATH_CAPACITY) {
        return nullptr;
    }
    wmemcpy(name, prefix, prefixLength);
    wmemcpy(name + prefixLength, rest, restLength + 1);
    return name;
}

void PrepareProcess() {
    // No system box of its own (a drive without a disk, say) besides the one
    // that reports the run.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

int ShowMessage(const char* caption, const char* text, MessageKind) {
    wchar_t wideCaption[256];
    wchar_t wideText[1024];
    if (!Utf8ToUtf16(caption, wideCaption, 256) || !Utf8ToUtf16(text, wideText, 1024)) {
        return 0;
    }
    return MessageBoxW(nullptr, wideText, wideCaption, MB_OK) != 0 ? 1 : 0;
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

static bool IsTheInput(const BY_HANDLE_FILE_INFORMATION& file) {
    return inputKnown && file.dwVolumeSerialNumber == inputFile.dwVolumeSerialNumber &&
           file.nFileIndexHigh == inputFile.nFileIndexHigh && file.nFileIndexLow == inputFile.nFileIndexLow;
}

FILE* OpenInputStream(const char* path) {
    inputKnown = false;
    const wchar_t* name = SystemName(path, inputName);
    if (name == nullptr) {
        return nullptr;
    }
    DWORD attributes = GetFileAttributesW(name);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return nullptr;
    }
    FILE* stream = _wfsopen(name, L"rb", _SH_DENYWR);
    if (stream != nullptr) {
        setvbuf(stream, inputBuffer, _IOFBF, sizeof inputBuffer);
        inputKnown = GetFileInformationByHandle(HandleOf(stream), &inputFile) != 0;
    }
    return stream;
}

// Creates the temporary file beside finalName, readable and writable by no
// one else but renamable. Returns INVALID_HANDLE_VALUE with the last error set
// when none can be made.
static HANDLE CreateTemporary() {
    if (!Utf16ToUtf8(finalName, finalPath, sizeof finalPath)) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return INVALID_HANDLE_VALUE;
    }
    static unsigned attempt = 0;
    for (int tries = 0; tries < 100; ++tries) {
        char suffix[48];
        snprintf(suffix, sizeof suffix, ".%lx-%lx-%x", GetCurrentProcessId(), GetTickCount(), ++attempt);
        if (!TemporaryNameBeside(finalPath, "\\/", suffix, temporaryPath, sizeof temporaryPath) ||
            SystemName(temporaryPath, temporaryName) == nullptr) {
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
            return INVALID_HANDLE_VALUE;
        }
        HANDLE handle = CreateFileW(temporaryName, GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) {
            return handle;
        }
    }
    return INVALID_HANDLE_VALUE;
}

FILE* CreateOutputStream(const char* outputPath) {
    writtenInPlace = false;
    outputOnDisk = true;
    temporaryExists = false;
    if (SystemName(outputPath, finalName) == nullptr) {
        return nullptr;
    }

    // What stands under the name now, its links followed, opened as a writer
    // that shares nothing: a folder, a read-only file, a file that another
    // program holds open, and the input itself (held open denying writers)
    // all fail here, before anything is changed.
    HANDLE existing = CreateFileW(finalName, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (existing != INVALID_HANDLE_VALUE) {
        BY_HANDLE_FILE_INFORMATION file;
        outputOnDisk = GetFileType(existing) == FILE_TYPE_DISK;
        if (outputOnDisk) {
            // A read-only file is refused by its attribute too: a system may
            // let a privileged user's open above through.
            if (!GetFileInformationByHandle(existing, &file) || IsTheInput(file) ||
                (file.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
                CloseHandle(existing);
                return nullptr;
            }
            // Renaming over one of several hard links would cut the user's
            // file off from its other names.
            writtenInPlace = file.nNumberOfLinks > 1;
            DWORD attributes = GetFileAttributesW(finalName);
            if (!writtenInPlace && attributes != INVALID_FILE_ATTRIBUTES &&
                (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
                // A symbolic link stays a link: the file it leads to is replaced.
                DWORD length = GetFinalPathNameByHandleW(existing, fullName, WIDE_PATH_CAPACITY,
                                                         FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
                if (length == 0 || length >= WIDE_PATH_CAPACITY) {
                    CloseHandle(existing);
                    return nullptr;
                }
                wmemcpy(finalName, fullName, length + 1);
            }
        } else {
            writtenInPlace = true;  // a device
        }
    } else if (GetLastError() != ERROR_FILE_NOT_FOUND) {
        return nullptr;
    }

    if (!writtenInPlace) {
        outputHandle = CreateTemporary();
        if (outputHandle != INVALID_HANDLE_VALUE) {
            temporaryExists = true;
            if (existing != INVALID_HANDLE_VALUE) {
                CloseHandle(existing);  // held, it would keep the rename from replacing it
            }
        } else if (existing != INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
            writtenInPlace = true;  // the folder takes no new file, but the output may be written
        } else {
            if (existing != INVALID_HANDLE_VALUE) {
                CloseHandle(existing);
            }
            return nullptr;
        }
    }
    if (writtenInPlace) {
        outputHandle = existing;
        if (outputOnDisk && !SetEndOfFile(outputHandle)) {
            CloseHandle(outputHandle);
            outputHandle = INVALID_HANDLE_VALUE;
            return nullptr;
        }
    }

    FILE* stream = nullptr;
    int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(outputHandle), _O_WRONLY | _O_BINARY);
    if (descriptor >= 0) {
        stream = _fdopen(descriptor, "wb");
        if (stream == nullptr) {
            _close(descriptor);
        }
    } else {
        CloseHandle(outputHandle);
    }
    if (stream == nullptr) {
        outputHandle = INVALID_HANDLE_VALUE;
        AbandonOutputStream(&stream);
        return nullptr;
    }
    setvbuf(stream, outputBuffer, _IOFBF, sizeof outputBuffer);
    return stream;
}

int CommitOutputStream(FILE** stream) {
    bool complete = fflush(*stream) == 0 && ferror(*stream) == 0;
    if (complete && outputOnDisk) {
        complete = FlushFileBuffers(outputHandle) != 0;
    }
    if (complete && !writtenInPlace) {
        // The stream stays open, shared with no reader or writer, while the
        // message is on the screen; the rename goes through its share mode.
        complete = MoveFileExW(temporaryName, finalName, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
        temporaryExists = !complete;
    }
    return complete ? 1 : 0;
}

void AbandonOutputStream(FILE** stream) {
    CloseStream(stream);
    outputHandle = INVALID_HANDLE_VALUE;
    if (temporaryExists) {
        DeleteFileW(temporaryName);
        temporaryExists = false;
    }
}
