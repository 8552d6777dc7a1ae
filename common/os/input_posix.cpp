// Reading the input on Linux: its name followed by the one path walk, the
// file opened without letting the system follow a link by itself, and what
// the open learnt handed back as a value.
#include <errno.h>
#include <fcntl.h>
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

// Longest wait for a run of the user's own that writes the input in place.
constexpr int INPUT_LOCK_WAIT_STEPS = 150;  // of 20 ms: 3 seconds

// A run that writes the file in place holds its lock until the whole image
// is there; one of the user's own is waited for, a bounded time, so that what
// is read is one whole version. Only a file of the user's own that no one
// else may open can be locked by no other user: any other (another user's
// private file, read by root) is read at once, whatever lock is held on it.
static void WaitForWriterInPlace(int file, const struct stat& status) {
    ReadersFacts readers = ReadersOf(file);
    if (!S_ISREG(status.st_mode) || status.st_uid != geteuid() || readers.extendedAcl ||
        (status.st_mode & 066) != 0) {
        return;
    }
    for (int step = 0; step < INPUT_LOCK_WAIT_STEPS; ++step) {
        if (flock(file, LOCK_SH | LOCK_NB) == 0 || errno != EWOULDBLOCK) {
            return;
        }
        struct timespec pause = {0, 20 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

FILE* OpenInputStream(const char* path, InputFacts* facts) {
    InputFacts learnt = {};
    learnt.file = -1;
    if (facts != nullptr) {
        *facts = learnt;
    }
    char name[PATH_CAPACITY];
    FileFacts standing;
    bool systemLink = false;
    int folder = OpenFinalFolderOf(AT_FDCWD, path, name, sizeof name, &standing, &systemLink, false);
    if (folder < 0) {
        return nullptr;
    }
    // The system's own links to open files (/proc/self/fd/N) name no path
    // that could be read and followed: the system follows them.
    int file = openat(folder, name, O_RDONLY | O_NOCTTY | O_CLOEXEC | (systemLink ? 0 : O_NOFOLLOW));
    struct stat status;
    struct stat where;
    bool opened = file >= 0 && fstat(file, &status) == 0 && !S_ISDIR(status.st_mode) && fstat(folder, &where) == 0;
    close(folder);
    FILE* stream = opened ? fdopen(file, "rb") : nullptr;
    if (stream == nullptr) {
        if (file >= 0) {
            close(file);
        }
        return nullptr;
    }
    WaitForWriterInPlace(file, status);
    setvbuf(stream, inputBuffer, _IOFBF, sizeof inputBuffer);
    learnt.known = true;
    learnt.device = static_cast<uint64_t>(status.st_dev);
    learnt.identity = static_cast<uint64_t>(status.st_ino);
    // A device's or a FIFO's readers are not its bits' to tell, and a file
    // reached through the system's links lies in no folder of its own.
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
