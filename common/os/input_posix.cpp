// Reading the input on Linux: its name followed by the one path walk, the
// file opened without letting the system follow a link by itself and without
// waiting on anyone, and what the open learnt (or why it failed) handed back
// as a value.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "path_walk.h"
#include "platform.h"
#include "posix_files.h"

// Whole images move in a few large reads instead of many small ones. A run
// holds at most one input stream open at a time.
static char inputBuffer[65536];

// The waits of an input's open, in steps of 20 ms: a moment for another
// program (a lease's holder letting the file go, a pipe's first bytes), and
// longer for a run of the user's own that writes the input in place.
constexpr int WAIT_STEP_MS = 20;
constexpr int MOMENT_STEPS = 50;            // 1 second
constexpr int INPUT_LOCK_WAIT_STEPS = 150;  // 3 seconds

static void PauseOneStep() {
    struct timespec pause = {0, WAIT_STEP_MS * 1000 * 1000};
    nanosleep(&pause, nullptr);
}

static FailureReason ReasonOf(int error) {
    switch (error) {
        case 0:
            return NO_FAILURE_REASON;
        case ENOENT:
        case ENOTDIR:
            return {FAILURE_MISSING, nullptr, 0};
        case EISDIR:
            return {FAILURE_FOLDER, nullptr, 0};
        case EACCES:
        case EPERM:
            return {FAILURE_NOT_READABLE, nullptr, 0};
        case ENAMETOOLONG:
            return {FAILURE_NAME_TOO_LONG, nullptr, 0};
        case EWOULDBLOCK:
            return {FAILURE_IN_USE, nullptr, 0};
        case EIO:
            return {FAILURE_DEVICE_ERROR, nullptr, 0};
        case ENXIO:  // a socket, or a device without its hardware
        case ENODEV:
            return {FAILURE_NOT_A_FILE, nullptr, 0};
        default:
            return {FAILURE_SYSTEM_ERROR, nullptr, static_cast<uint64_t>(error)};
    }
}

// Opens the name for reading without waiting: a FIFO opens whether or not it
// has a writer, and a file that another program holds a lease on fails at
// once (the system then asks that program to let it go), which is tried
// again for a moment.
static int OpenWithoutWaiting(int folder, const char* name, bool systemLink) {
    int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (systemLink ? 0 : O_NOFOLLOW);
    int file = openat(folder, name, flags);
    for (int step = 0; file < 0 && errno == EWOULDBLOCK && step < MOMENT_STEPS; ++step) {
        PauseOneStep();
        file = openat(folder, name, flags);
    }
    return file;
}

// A FIFO or a device is read once it gives its first bytes (or its end)
// within a moment, and from then on as it gives them.
static bool FirstBytesCame(int file) {
    struct pollfd waiting = {file, POLLIN, 0};
    int ready = poll(&waiting, 1, MOMENT_STEPS * WAIT_STEP_MS);
    return ready > 0;
}

// A run that writes the file in place holds its lock until the whole image
// is there; one of the user's own is waited for, a bounded time, so that what
// is read is one whole version, and one that outlasts the wait fails the
// open. Only a file of the user's own that no one else may open can be
// locked by no other user: any other (another user's private file, read by
// root) is read at once, whatever lock is held on it.
static bool WaitForWriterInPlace(int file, const struct stat& status) {
    ReadersFacts readers = ReadersOf(file);
    if (!S_ISREG(status.st_mode) || status.st_uid != geteuid() || readers.extendedAcl ||
        (status.st_mode & 066) != 0) {
        return true;
    }
    for (int step = 0; step < INPUT_LOCK_WAIT_STEPS; ++step) {
        if (flock(file, LOCK_SH | LOCK_NB) == 0 || errno != EWOULDBLOCK) {
            return true;
        }
        PauseOneStep();
    }
    return false;
}

// Whether the open input may be read as it stands; why not in *why.
static bool ReadableAsItIs(int file, const struct stat& status, FailureReason* why) {
    if (S_ISDIR(status.st_mode)) {
        *why = {FAILURE_FOLDER, nullptr, 0};
    } else if (!S_ISREG(status.st_mode) && !FirstBytesCame(file)) {
        *why = {FAILURE_NOTHING_CAME, nullptr, 0};
    } else if (!WaitForWriterInPlace(file, status)) {
        *why = {FAILURE_IN_USE, nullptr, 0};
    } else if (fcntl(file, F_SETFL, fcntl(file, F_GETFL) & ~O_NONBLOCK) != 0) {
        *why = ReasonOf(errno);
    } else {
        return true;
    }
    return false;
}

// Opens the file and learns what it is and where it lies; -1, with the
// reason, on failure.
static int OpenInput(const char* path, FailureReason* why, struct stat* status, struct stat* where,
                     bool* systemLink) {
    char name[PATH_CAPACITY];
    FileFacts standing;
    // The walk's own refusals (a link the rules don't follow) leave no error.
    errno = 0;
    int folder = OpenFinalFolderOf(AT_FDCWD, path, name, sizeof name, &standing, systemLink, false);
    if (folder < 0) {
        *why = ReasonOf(errno);
        return -1;
    }
    int file = OpenWithoutWaiting(folder, name, *systemLink);
    bool looked = file >= 0 && fstat(file, status) == 0 && fstat(folder, where) == 0;
    *why = ReasonOf(looked ? 0 : errno);
    close(folder);
    if (looked && ReadableAsItIs(file, *status, why)) {
        return file;
    }
    if (file >= 0) {
        close(file);
    }
    return -1;
}

FILE* OpenInputStream(const char* path, InputFacts* facts) {
    InputFacts learnt = {};
    learnt.file = -1;
    struct stat status;
    struct stat where;
    bool systemLink = false;
    int file = OpenInput(path, &learnt.failure, &status, &where, &systemLink);
    FILE* stream = file >= 0 ? fdopen(file, "rb") : nullptr;
    if (stream == nullptr) {
        if (file >= 0) {
            learnt.failure = ReasonOf(errno);
            close(file);
        }
        if (facts != nullptr) {
            *facts = learnt;
        }
        return nullptr;
    }
    setvbuf(stream, inputBuffer, _IOFBF, sizeof inputBuffer);
    learnt.known = true;
    learnt.device = static_cast<uint64_t>(status.st_dev);
    learnt.identity = static_cast<uint64_t>(status.st_ino);
    // A device's or a FIFO's readers are not its bits' to tell, and a file
    // reached through the system's links lies in no folder of its own: the
    // image of either is the user's alone.
    learnt.folderKnown = S_ISREG(status.st_mode) && !systemLink;
    learnt.folderDevice = static_cast<uint64_t>(where.st_dev);
    learnt.folderIdentity = static_cast<uint64_t>(where.st_ino);
    learnt.owner = static_cast<uint32_t>(status.st_uid);
    learnt.group = static_cast<uint32_t>(status.st_gid);
    learnt.mode = static_cast<uint32_t>(status.st_mode & 07777);
    learnt.file = file;
    if (facts != nullptr) {
        *facts = learnt;
    }
    return stream;
}
