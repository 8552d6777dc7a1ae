// The operating-system layer for Windows: one message box per run, the
// shell's path functions, and the runtime's file streams opened with share
// modes that keep others from writing the input or touching the output.
#include "platform.h"

#include <windows.h>
#include <share.h>
#include <shlwapi.h>

#include <cstring>

// Whole images move in a few large reads and writes instead of many small
// ones. A run holds at most one input and one output stream open at a time.
constexpr size_t STREAM_BUFFER_SIZE = 65536;
static char inputBuffer[STREAM_BUFFER_SIZE];
static char outputBuffer[STREAM_BUFFER_SIZE];

void ShowMessage(const char* caption, const char* text, MessageKind) {
    MessageBoxA(nullptr, text, caption, MB_OK);
}

const char* FindPathExtension(const char* path) {
    // The shell's own rule, which also knows the double-byte code pages.
    return PathFindExtensionA(path);
}

static bool IsFolder(const char* path) {
    DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

FILE* OpenInputStream(const char* path) {
    if (IsFolder(path)) {
        return nullptr;
    }
    FILE* stream = _fsopen(path, "rb", _SH_DENYWR);
    if (stream != nullptr) {
        setvbuf(stream, inputBuffer, _IOFBF, sizeof inputBuffer);
    }
    return stream;
}

FILE* CreateOutputStream(const char* outputPath, const char*) {
    // The input is held open denying writers, so an output name that leads
    // to the input itself fails here with a sharing violation, before any
    // truncation.
    FILE* stream = _fsopen(outputPath, "wb", _SH_DENYRW);
    if (stream != nullptr) {
        setvbuf(stream, outputBuffer, _IOFBF, sizeof outputBuffer);
    }
    return stream;
}

int SettleOutputStream(FILE** stream) {
    // The stream stays open, unshared, while the message is on the screen;
    // its data are handed to the system before that.
    return fflush(*stream) == 0 && ferror(*stream) == 0 ? 1 : 0;
}

void CloseStream(FILE** stream) {
    if (*stream != nullptr) {
        fclose(*stream);
        *stream = nullptr;
    }
}

void RemoveIncompleteOutput(const char* path) {
    DWORD attributes = GetFileAttributesA(path);
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0) {
        DeleteFileA(path);
    }
}

int SeekStream(FILE* stream, uint64_t offset) {
    if (offset > static_cast<uint64_t>(INT64_MAX)) {
        return 0;
    }
    return _fseeki64(stream, static_cast<__int64>(offset), SEEK_SET) == 0 ? 1 : 0;
}

int StreamLength(FILE* stream, uint64_t* length) {
    if (_fseeki64(stream, 0, SEEK_END) != 0) {
        return 0;
    }
    __int64 end = _ftelli64(stream);
    if (end < 0) {
        return 0;
    }
    *length = static_cast<uint64_t>(end);
    return 1;
}
