// The operating-system layer for Linux and macOS: messages are lines on the
// standard streams, files are plain POSIX files, and an output replaces what
// stood under its name only once it is complete and on the disk.
#include "platform.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "temporary_names.h"

static_assert(sizeof(off_t) >= 8, "build with 64-bit file offsets");

// Whole images move in a few large reads and writes instead of many small
// ones. A run holds at most one input and one output stream open at a time.
constexpr size_t STREAM_BUFFER_SIZE = 65536;
static char inputBuffer[STREAM_BUFFER_SIZE];
static char outputBuffer[STREAM_BUFFER_SIZE];

// Symbolic links followed from an output name before giving up, as the system does.
constexpr int LINK_HOPS = 40;

// A standard stream that was closed when the process started: the number is
// held by /dev/null so that no file of the run takes it, and a message meant
// for it counts as not delivered.
static bool standardStreamWasClosed[3];

// The file the open input stream reads, so that no output name leads to it.
static bool inputKnown;
static dev_t inputDevice;
static ino_t inputInode;

// The output being written.
static char finalPath[PATH_CAPACITY];      // the name it goes under: the output's, its links followed
static char temporaryPath[PATH_CAPACITY];  // where it is written unless it is written in place
static volatile sig_atomic_t temporaryExists;
static bool writtenInPlace;
static bool outputIsRegular;
static int outputDescriptor = -1;
static off_t outputWritten;  // bytes handed to the system so far

#if defined(__linux__) && defined(__GLIBC__)
// The output stream's writes: each buffer full is handed to the system, which
// is asked to start writing it to the disk at once, so that the disk works
// while the conversion goes on and the final sync has little left to wait for.
static ssize_t WriteAndStartWriteback(void*, const char* bytes, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t written = write(outputDescriptor, bytes + done, size - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        }
        done += static_cast<size_t>(written);
    }
    if (outputIsRegular) {
        sync_file_range(outputDescriptor, outputWritten, static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
    }
    outputWritten += static_cast<off_t>(size);
    return static_cast<ssize_t>(size);
}

static int CloseOutputDescriptor(void*) {
    int closed = close(outputDescriptor);
    outputDescriptor = -1;
    return closed;
}

static FILE* OutputStreamOn(int descriptor) {
    outputDescriptor = descriptor;
    outputWritten = 0;
    cookie_io_functions_t functions = {nullptr, WriteAndStartWriteback, nullptr, CloseOutputDescriptor};
    return fopencookie(nullptr, "wb", functions);
}
#else
static FILE* OutputStreamOn(int descriptor) {
    outputDescriptor = descriptor;
    return fdopen(descriptor, "wb");
}
#endif

static void RemoveTemporaryAndEnd(int signalNumber) {
    int savedErrno = errno;
    if (temporaryExists) {
        unlink(temporaryPath);
    }
    errno = savedErrno;
    // The handler was reset on entry: the signal now ends the process as it
    // would have without the handler.
    raise(signalNumber);
}

static const int CLEAN_UP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// Keeps the clean-up signals from arriving while the temporary file comes or
// goes, so that temporaryExists always says whether it is there.
static void HoldSignals(sigset_t* previous) {
    sigset_t held;
    sigemptyset(&held);
    for (int signalNumber : CLEAN_UP_SIGNALS) {
        sigaddset(&held, signalNumber);
    }
    sigprocmask(SIG_BLOCK, &held, previous);
}

static void ReleaseSignals(const sigset_t* previous) {
    sigprocmask(SIG_SETMASK, previous, nullptr);
}

void PrepareProcess() {
    for (int descriptor = 0; descriptor < 3; ++descriptor) {
        if (fcntl(descriptor, F_GETFD) == -1 && errno == EBADF) {
            standardStreamWasClosed[descriptor] = open("/dev/null", O_RDWR) == descriptor;
        }
    }
    // Failures to write become errors that the run reports, not a sudden end.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);

    struct sigaction cleanUp = {};
    cleanUp.sa_handler = RemoveTemporaryAndEnd;
    sigemptyset(&cleanUp.sa_mask);
    cleanUp.sa_flags = static_cast<int>(SA_RESETHAND);
    for (int signalNumber : CLEAN_UP_SIGNALS) {
        struct sigaction previous;
        // A signal that the caller ignores (nohup) stays ignored.
        if (sigaction(signalNumber, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN) {
            sigaction(signalNumber, &cleanUp, nullptr);
        }
    }
}

int ShowMessage(const char* caption, const char* text, MessageKind kind) {
    int descriptor = kind == MESSAGE_SUCCESS ? STDOUT_FILENO : STDERR_FILENO;
    FILE* channel = kind == MESSAGE_SUCCESS ? stdout : stderr;
    if (standardStreamWasClosed[descriptor]) {
        return 0;
    }
    bool written = fprintf(channel, "%s: %s\n", caption, text) >= 0;
    bool flushed = fflush(channel) == 0;
    return written && flushed && !ferror(channel) ? 1 : 0;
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
    inputKnown = false;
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
        return nullptr;
    }
    setvbuf(stream, inputBuffer, _IOFBF, sizeof inputBuffer);
    inputKnown = true;
    inputDevice = status.st_dev;
    inputInode = status.st_ino;
    return stream;
}

static bool IsTheInput(const struct stat& status) {
    return inputKnown && status.st_dev == inputDevice && status.st_ino == inputInode;
}

// Follows the symbolic links that start at path to the name of the file they
// lead to, which need not exist yet. 0 when the chain is too long or a name
// does not fit.
static int FollowLinks(const char* path, char (&target)[PATH_CAPACITY]) {
    size_t length = strlen(path);
    if (length >= PATH_CAPACITY) {
        return 0;
    }
    memcpy(target, path, length + 1);
    for (int hop = 0; hop < LINK_HOPS; ++hop) {
        struct stat status;
        if (lstat(target, &status) != 0 || !S_ISLNK(status.st_mode)) {
            return 1;
        }
        char link[PATH_CAPACITY];
        ssize_t linkLength = readlink(target, link, sizeof link);
        if (linkLength <= 0 || static_cast<size_t>(linkLength) >= sizeof link) {
            return 0;
        }
        // A relative link is read from the folder that holds it.
        const char* lastSlash = strrchr(target, '/');
        size_t folderLength = link[0] == '/' || lastSlash == nullptr ? 0 : static_cast<size_t>(lastSlash - target) + 1;
        if (folderLength + static_cast<size_t>(linkLength) >= PATH_CAPACITY) {
            return 0;
        }
        memcpy(target + folderLength, link, static_cast<size_t>(linkLength));
        target[folderLength + static_cast<size_t>(linkLength)] = '\0';
    }
    return 0;
}

static mode_t NewFileMode() {
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// Creates the temporary file beside finalPath with the given permission bits
// and owner. Returns its descriptor, or -1 with errno set.
static int CreateTemporary(mode_t mode, uid_t owner, gid_t group) {
    if (!TemporaryNameBeside(finalPath, "/", ".XXXXXX", temporaryPath, sizeof temporaryPath)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    sigset_t previous;
    HoldSignals(&previous);
    int descriptor = mkstemp(temporaryPath);
    temporaryExists = descriptor >= 0;
    ReleaseSignals(&previous);
    if (descriptor < 0) {
        return -1;
    }
    fcntl(descriptor, F_SETFD, FD_CLOEXEC);
    // A replaced output keeps its owner where the system allows it, and its
    // permission bits.
    if (owner != geteuid() || group != getegid()) {
        if (fchown(descriptor, owner, group) != 0) {
            mode &= 0777;
        }
    }
    fchmod(descriptor, mode);
    return descriptor;
}

FILE* CreateOutputStream(const char* outputPath) {
    writtenInPlace = false;
    outputIsRegular = true;
    temporaryExists = 0;
    if (!FollowLinks(outputPath, finalPath)) {
        return nullptr;
    }

    int descriptor = -1;
    struct stat existing;
    if (stat(finalPath, &existing) == 0) {
        if (S_ISDIR(existing.st_mode) || IsTheInput(existing)) {
            return nullptr;
        }
        // Opened to learn whether the output may be written at all; kept when
        // it is written in place. A FIFO that nobody reads refuses at once
        // instead of waiting for a reader.
        descriptor = open(finalPath, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (descriptor < 0 || fstat(descriptor, &existing) != 0 || S_ISDIR(existing.st_mode) ||
            IsTheInput(existing)) {
            if (descriptor >= 0) {
                close(descriptor);
            }
            return nullptr;
        }
        fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
        outputIsRegular = S_ISREG(existing.st_mode);
        // Renaming over a device or over one of several hard links would cut
        // the user's file off from its other names.
        writtenInPlace = !outputIsRegular || existing.st_nlink > 1;
    } else if (errno != ENOENT) {
        return nullptr;
    } else {
        existing.st_mode = NewFileMode();
        existing.st_uid = geteuid();
        existing.st_gid = getegid();
    }

    if (!writtenInPlace) {
        int temporary = CreateTemporary(existing.st_mode & 07777, existing.st_uid, existing.st_gid);
        if (temporary >= 0) {
            if (descriptor >= 0) {
                close(descriptor);
            }
            descriptor = temporary;
        } else if (descriptor >= 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
            writtenInPlace = true;  // the folder takes no new file, but the output may be written
        } else {
            if (descriptor >= 0) {
                close(descriptor);
            }
            return nullptr;
        }
    }
    if (writtenInPlace && outputIsRegular) {
        // Runs writing the same file in place take turns instead of mixing.
        if (flock(descriptor, LOCK_EX) != 0 || ftruncate(descriptor, 0) != 0) {
            close(descriptor);
            return nullptr;
        }
    }

    FILE* stream = OutputStreamOn(descriptor);
    if (stream == nullptr) {
        close(descriptor);
        AbandonOutputStream(&stream);
        return nullptr;
    }
    setvbuf(stream, outputBuffer, _IOFBF, sizeof outputBuffer);
    return stream;
}

// Waits until the file's data and size are on the disk itself.
static bool SyncToDisk(int descriptor) {
#if defined(F_FULLFSYNC)
    // macOS: fsync only hands the data to the drive, which may hold them back.
    if (fcntl(descriptor, F_FULLFSYNC) == 0) {
        return true;
    }
#endif
    return fsync(descriptor) == 0;
}

// Makes the new name in finalPath's folder durable. A file system that can't
// sync a folder has nothing to wait for.
static bool SyncFolderOfFinalPath() {
    char folder[PATH_CAPACITY];
    const char* lastSlash = strrchr(finalPath, '/');
    if (lastSlash == nullptr) {
        memcpy(folder, ".", 2);
    } else {
        size_t length = lastSlash == finalPath ? 1 : static_cast<size_t>(lastSlash - finalPath);
        memcpy(folder, finalPath, length);
        folder[length] = '\0';
    }
    int descriptor = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) {
        return true;  // a folder that can't be read can't be synced either; the rename stands
    }
    bool synced = fsync(descriptor) == 0 || errno == EINVAL || errno == ENOTSUP;
    close(descriptor);
    return synced;
}

int CommitOutputStream(FILE** stream) {
    bool complete = fflush(*stream) == 0 && ferror(*stream) == 0;
    if (complete && outputIsRegular) {
        complete = SyncToDisk(outputDescriptor);
    }
    // Closed now: there are no share modes to uphold here, and a close that
    // fails (on a network file system, say) must stop the success message too.
    complete = fclose(*stream) == 0 && complete;
    *stream = nullptr;
    if (!complete || writtenInPlace) {
        return complete ? 1 : 0;
    }
    sigset_t previous;
    HoldSignals(&previous);
    complete = rename(temporaryPath, finalPath) == 0;
    if (complete) {
        temporaryExists = 0;
    }
    ReleaseSignals(&previous);
    return complete && SyncFolderOfFinalPath() ? 1 : 0;
}

void AbandonOutputStream(FILE** stream) {
    CloseStream(stream);
    if (temporaryExists) {
        sigset_t previous;
        HoldSignals(&previous);
        unlink(temporaryPath);
        temporaryExists = 0;
        ReleaseSignals(&previous);
    }
}
