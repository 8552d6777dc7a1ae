// The operating-system layer for Linux and macOS: messages are lines on the
// standard streams, files are plain POSIX files.
#include "platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstring>

static_assert(sizeof(off_t) >= 8, "build with 64-bit file offsets");

// Whole images move in a few large reads and writes instead of many small
// ones. A run holds at most one input and one output stream open at a time.
constexpr size_t STREAM_BUFFER_SIZE = 65536;
static char inputBuffer[STREAM_BUFFER_SIZE];
static char outputBuffer[STREAM_BUFFER_SIZE];

void ShowMessage(const char* caption, const char* text, MessageKind kind) {
    FILE* channel = kind == MESSAGE_SUCCESS ? stdout : stderr;
    fprintf(channel, "%s: %s\n", caption, text);
    fflush(channel);
}

const char* FindPathExtension(const char* path) {
    const char* extension = nullptr;
    const char* cursor = path;
    for (; *cursor != '\0'; ++cursor) {
        if (*cursor == '/') {
            extension = nullptr;
        } else if (*cursor == '.') {
            extension = cursor;
        }
    }
    return extension != nullptr ? extension : cursor;
}

FILE* OpenInputStream(const char* path) {
    int descriptor = open(path, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        return nullptr;
    }
    struct stat status;
    if (fstat(descriptor, &status) != 0 || S_ISDIR(status.st_mode)) {
        close(descriptor);
        return nullptr;
    }
    FILE* stream = fdopen(descriptor, "rb");
    if (stream == nullptr) {
        close(descriptor);
    } else {
        setvbuf(stream, inputBuffer, _IOFBF, sizeof inputBuffer);
    }
    return stream;
}

FILE* CreateOutputStream(const char* outputPath, const char* inputPath) {
    // Opened without truncation first, so that nothing is lost when the name
    // turns out to lead to the input itself (a hard or symbolic link).
    int descriptor = open(outputPath, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (descriptor < 0) {
        return nullptr;
    }
    struct stat outputStatus;
    struct stat inputStatus;
    bool refused = fstat(descriptor, &outputStatus) != 0 || S_ISDIR(outputStatus.st_mode);
    if (!refused && stat(inputPath, &inputStatus) == 0) {
        refused = outputStatus.st_dev == inputStatus.st_dev && outputStatus.st_ino == inputStatus.st_ino;
    }
    if (!refused && S_ISREG(outputStatus.st_mode)) {
        refused = ftruncate(descriptor, 0) != 0;
    }
    FILE* stream = refused ? nullptr : fdopen(descriptor, "wb");
    if (stream == nullptr) {
        close(descriptor);
    } else {
        setvbuf(stream, outputBuffer, _IOFBF, sizeof outputBuffer);
    }
    return stream;
}

int SettleOutputStream(FILE** stream) {
    // There are no share modes to uphold here, so the stream is closed now:
    // a close that fails (on a network file system, say) must stop the
    // success message too.
    bool written = fflush(*stream) == 0 && ferror(*stream) == 0;
    bool closed = fclose(*stream) == 0;
    *stream = nullptr;
    return written && closed ? 1 : 0;
}

void CloseStream(FILE** stream) {
    if (*stream != nullptr) {
        fclose(*stream);
        *stream = nullptr;
    }
}

void RemoveIncompleteOutput(const char* path) {
    struct stat status;
    if (lstat(path, &status) == 0 && S_ISREG(status.st_mode)) {
        unlink(path);
    }
}

int SeekStream(FILE* stream, uint64_t offset) {
    if (offset > static_cast<uint64_t>(INT64_MAX)) {
        return 0;
    }
    return fseeko(stream, static_cast<off_t>(offset), SEEK_SET) == 0 ? 1 : 0;
}

int StreamLength(FILE* stream, uint64_t* length) {
    if (fseeko(stream, 0, SEEK_END) != 0) {
        return 0;
    }
    off_t end = ftello(stream);
    if (end < 0) {
        return 0;
    }
    *length = static_cast<uint64_t>(end);
    return 1;
}
