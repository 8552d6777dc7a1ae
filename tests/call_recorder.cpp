// Preloaded into a program under test (LD_PRELOAD): records the calls that
// make an output durable, in order, and makes chosen ones fail, so that tests
// can see what can't be seen on the disk afterwards.
//
//   CALL_LOG=FILE              appends "fsync PATH" and "rename FROM TO"
//   FAIL_FOLDER_SYNC=1         fsync of a folder fails with EIO (after syncing)
//   FAIL_CLOSE_MATCHING=TEXT   close of a file whose path holds TEXT fails with
//                              EIO (after closing)
//   FAIL_RENAME=1              renameat and renameat2 fail with EIO (and
//                              rename nothing)
//   NO_EXCHANGE=1              renameat2 with RENAME_EXCHANGE fails with EINVAL,
//                              as on file systems that can't exchange names
//   NO_TMPFILE=1               an open with O_TMPFILE fails with EOPNOTSUPP, as
//                              on file systems without unnamed files
//   TMPFILE_ERRNO=N            an open with O_TMPFILE fails with N instead, as
//                              older kernels say the same (EISDIR)
//   NO_LINK=1                  linkat fails with EPERM, as on FAT and exFAT,
//                              which have no hard links
//   NO_NOREPLACE=1             renameat2 with RENAME_NOREPLACE fails with
//                              EINVAL, as through FUSE
//   SLOW_SYNC_MS=N             each fsync and fdatasync first waits N
//                              milliseconds, as on a slow disk
//   NO_FALLOCATE=1             fallocate fails with EOPNOTSUPP, as on file
//                              systems that can't reserve room
//   FAIL_CALL=NAME             the chosen call (pwrite, ftruncate, fsync,
//                              linkat, renameat2, copy_file_range, fchmod,
//                              fallocate, write, pread, read, fdatasync,
//                              renameat or openat, matched by the name it
//                              opens)
//                              fails with EIO, or FAIL_ERRNO; from its
//   FAIL_NTH=N                 Nth time on (the first without it), counting
//   FAIL_MATCHING=TEXT         only calls on a path that holds TEXT
//   FAIL_ERRNO=N
//   FAIL_TIMES=N               at most N times (without it, every time)
//   FAIL_BY_SIGNAL=N           the chosen call instead sends the process signal
//                              N, then goes on as if nothing happened
//   PAUSE_CALL=NAME            the first linkat, renameat or renameat2 (NAME) waits,
//   PAUSE_UNTIL=FILE           before it is made, until FILE exists (half a
//                              minute at most); with PAUSE_CALL=flock, the
//   PAUSE_MATCHING=TEXT        first flock on a path that holds TEXT, which
//   PAUSED_FILE=FILE           first creates FILE
//   MARK_CALL=NAME             the first linkat, renameat or renameat2 (NAME), once made,
//   MARK_FILE=FILE             creates FILE; so does a flock refused because
//                              another process holds the lock (without
//                              MARK_CALL, or with MARK_CALL=flock)
//   SWAP_CALL=NAME             the first linkat, renameat, renameat2 or fsync (NAME) first
//   SWAP_FROM=PATH             renames SWAP_FROM over SWAP_TO, as another
//   SWAP_TO=PATH               program might at that moment
// With these, two runs can be made to meet at chosen steps, in an order that
// does not depend on timing.
// With CALL_LOG, pwrite, ftruncate, linkat and copy_file_range are logged too
// ("pwrite PATH"), and renameat2 as "rename FROM TO" or, exchanging,
// "exchange FROM TO", so that a test can see which way a run went.
//   CALL_LOG_EVERY_STEP=1      logs pread, read, write and fdatasync too, and
//                              each failure made ("failed NAME PATH"), so
//                              that a test can fail each step of a run in turn
#include <dlfcn.h>
#include <linux/fs.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

template <typename Function>
Function Next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// The path behind a descriptor, or "?".
void PathOf(int descriptor, char* path, size_t capacity) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
    ssize_t length = readlink(link, path, capacity - 1);
    if (length < 0) {
        snprintf(path, capacity, "?");
        return;
    }
    path[length] = '\0';
}

// folder/name, the folder given by its descriptor.
void PathIn(int folder, const char* name, char* path, size_t capacity) {
    if (name[0] == '/') {
        snprintf(path, capacity, "%s", name);
        return;
    }
    char base[2048];
    if (folder == AT_FDCWD) {
        if (getcwd(base, sizeof base) == nullptr) {
            snprintf(base, sizeof base, "?");
        }
    } else {
        PathOf(folder, base, sizeof base);
    }
    snprintf(path, capacity, "%s/%s", base, name);
}

void Record(const char* format, const char* first, const char* second = "") {
    const char* log = getenv("CALL_LOG");
    if (log == nullptr) {
        return;
    }
    int file = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (file >= 0) {
        char line[9000];
        int length = snprintf(line, sizeof line, format, first, second);
        if (length > 0 && Next<ssize_t (*)(int, const void*, size_t)>("write")(file, line, static_cast<size_t>(length)) < 0) {
            // nothing to do: the test sees the line missing
        }
        close(file);
    }
}

// A call that only a test failing each step in turn wants to see.
void RecordStep(const char* format, const char* first, const char* second = "") {
    if (getenv("CALL_LOG_EVERY_STEP") != nullptr) {
        Record(format, first, second);
    }
}

// Whether this call of function, on path, is one that FAIL_CALL chose to fail;
// errno is then set.
bool ChosenToFail(const char* function, const char* path) {
    const char* chosen = getenv("FAIL_CALL");
    const char* matching = getenv("FAIL_MATCHING");
    if (chosen == nullptr || strcmp(chosen, function) != 0 || (matching != nullptr && strstr(path, matching) == nullptr)) {
        return false;
    }
    static int calls, failed;
    const char* nth = getenv("FAIL_NTH");
    if (++calls < (nth != nullptr ? atoi(nth) : 1)) {
        return false;
    }
    const char* times = getenv("FAIL_TIMES");
    if (times != nullptr && failed >= atoi(times)) {
        return false;
    }
    ++failed;
    const char* signalNumber = getenv("FAIL_BY_SIGNAL");
    if (signalNumber != nullptr) {
        kill(getpid(), atoi(signalNumber));
        return false;
    }
    RecordStep("failed %s %s\n", function, path);  // the test sees that its failure came
    const char* number = getenv("FAIL_ERRNO");
    errno = number != nullptr ? atoi(number) : EIO;
    return true;
}

ssize_t WriteAtOffset(const char* name, int descriptor, const void* bytes, size_t size, off_t offset) {
    char path[4096];
    PathOf(descriptor, path, sizeof path);
    Record("pwrite %s\n", path);
    if (ChosenToFail("pwrite", path)) {
        return -1;
    }
    return Next<ssize_t (*)(int, const void*, size_t, off_t)>(name)(descriptor, bytes, size, offset);
}

int CutFile(const char* name, int descriptor, off_t length) {
    char path[4096];
    PathOf(descriptor, path, sizeof path);
    Record("ftruncate %s\n", path);
    if (ChosenToFail("ftruncate", path)) {
        return -1;
    }
    return Next<int (*)(int, off_t)>(name)(descriptor, length);
}

// Whether the setting names this call.
bool Names(const char* setting, const char* function) {
    const char* value = getenv(setting);
    return value != nullptr && strcmp(value, function) == 0;
}

void CreateMark() {
    const char* mark = getenv("MARK_FILE");
    if (mark != nullptr) {
        int saved = errno;
        int file = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (file >= 0) {
            close(file);
        }
        errno = saved;
    }
}

// What comes before the call itself: a pause, another program's rename.
void BeforeCall(const char* function) {
    static bool paused, swapped;
    const char* until = getenv("PAUSE_UNTIL");
    if (!paused && until != nullptr && Names("PAUSE_CALL", function)) {
        paused = true;
        for (int wait = 0; wait < 3000 && access(until, F_OK) != 0; ++wait) {
            struct timespec pause = {0, 10 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
    }
    const char* from = getenv("SWAP_FROM");
    const char* to = getenv("SWAP_TO");
    if (!swapped && from != nullptr && to != nullptr && Names("SWAP_CALL", function)) {
        swapped = true;
        Next<int (*)(int, const char*, int, const char*)>("renameat")(AT_FDCWD, from, AT_FDCWD, to);
    }
}

void AfterCall(const char* function) {
    static bool marked;
    if (!marked && Names("MARK_CALL", function)) {
        marked = true;
        CreateMark();
    }
}

}  // namespace

// Both names, whichever the program's file offsets make it call.
extern "C" ssize_t RecordedPwrite(int, const void*, size_t, off_t) __asm__("pwrite");
extern "C" ssize_t RecordedPwrite64(int, const void*, size_t, off_t) __asm__("pwrite64");
extern "C" int RecordedFtruncate(int, off_t) __asm__("ftruncate");
extern "C" int RecordedFtruncate64(int, off_t) __asm__("ftruncate64");

extern "C" ssize_t RecordedPwrite(int descriptor, const void* bytes, size_t size, off_t offset) {
    return WriteAtOffset("pwrite", descriptor, bytes, size, offset);
}

extern "C" ssize_t RecordedPwrite64(int descriptor, const void* bytes, size_t size, off_t offset) {
    return WriteAtOffset("pwrite64", descriptor, bytes, size, offset);
}

extern "C" int RecordedFtruncate(int descriptor, off_t length) {
    return CutFile("ftruncate", descriptor, length);
}

extern "C" int RecordedFtruncate64(int descriptor, off_t length) {
    return CutFile("ftruncate64", descriptor, length);
}

extern "C" int linkat(int fromFolder, const char* from, int toFolder, const char* to, int flags) {
    char fromPath[4096], toPath[4096];
    PathIn(fromFolder, from, fromPath, sizeof fromPath);
    PathIn(toFolder, to, toPath, sizeof toPath);
    Record("link %s %s\n", fromPath, toPath);
    BeforeCall("linkat");
    if (getenv("NO_LINK") != nullptr) {
        errno = EPERM;
        return -1;
    }
    if (ChosenToFail("linkat", fromPath)) {
        return -1;
    }
    int result = Next<int (*)(int, const char*, int, const char*, int)>("linkat")(fromFolder, from, toFolder, to, flags);
    AfterCall("linkat");
    return result;
}

// A slow disk: each sync takes a while, which widens the moments between a
// run's steps in which another run can come in.
static void WaitAsASlowDisk() {
    const char* milliseconds = getenv("SLOW_SYNC_MS");
    if (milliseconds != nullptr) {
        long wait = atol(milliseconds);
        struct timespec pause = {wait / 1000, (wait % 1000) * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

extern "C" int fsync(int descriptor) {
    WaitAsASlowDisk();
    BeforeCall("fsync");
    char path[4096];
    PathOf(descriptor, path, sizeof path);
    Record("fsync %s\n", path);
    if (ChosenToFail("fsync", path)) {
        return -1;
    }
    int result = Next<int (*)(int)>("fsync")(descriptor);
    struct stat status;
    if (result == 0 && getenv("FAIL_FOLDER_SYNC") != nullptr && fstat(descriptor, &status) == 0 &&
        S_ISDIR(status.st_mode)) {
        errno = EIO;
        return -1;
    }
    return result;
}

extern "C" int renameat(int fromFolder, const char* from, int toFolder, const char* to) {
    char fromPath[4096], toPath[4096];
    PathIn(fromFolder, from, fromPath, sizeof fromPath);
    PathIn(toFolder, to, toPath, sizeof toPath);
    Record("rename %s %s\n", fromPath, toPath);
    BeforeCall("renameat");
    if (getenv("FAIL_RENAME") != nullptr || ChosenToFail("renameat", fromPath)) {
        errno = EIO;
        return -1;
    }
    int result = Next<int (*)(int, const char*, int, const char*)>("renameat")(fromFolder, from, toFolder, to);
    AfterCall("renameat");
    return result;
}

extern "C" int flock(int descriptor, int operation) {
    static bool paused;
    const char* matching = getenv("PAUSE_MATCHING");
    if (!paused && matching != nullptr && Names("PAUSE_CALL", "flock")) {
        char path[4096] = "";
        PathOf(descriptor, path, sizeof path);
        if (strstr(path, matching) != nullptr) {
            paused = true;
            const char* pausedFile = getenv("PAUSED_FILE");
            if (pausedFile != nullptr) {
                int file = open(pausedFile, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                if (file >= 0) {
                    close(file);
                }
            }
            BeforeCall("flock");
        }
    }
    int result = Next<int (*)(int, int)>("flock")(descriptor, operation);
    const char* markCall = getenv("MARK_CALL");
    if (result != 0 && errno == EWOULDBLOCK && (markCall == nullptr || strcmp(markCall, "flock") == 0)) {
        CreateMark();
    }
    return result;
}

extern "C" int close(int descriptor) {
    const char* matching = getenv("FAIL_CLOSE_MATCHING");
    char path[4096] = "";
    if (matching != nullptr) {
        PathOf(descriptor, path, sizeof path);
    }
    int result = Next<int (*)(int)>("close")(descriptor);
    if (result == 0 && matching != nullptr && strstr(path, matching) != nullptr) {
        errno = EIO;
        return -1;
    }
    return result;
}

extern "C" int fallocate(int descriptor, int mode, off_t offset, off_t length) {
    if (getenv("NO_FALLOCATE") != nullptr) {
        errno = EOPNOTSUPP;
        return -1;
    }
    char path[4096];
    PathOf(descriptor, path, sizeof path);
    if (ChosenToFail("fallocate", path)) {
        return -1;
    }
    return Next<int (*)(int, int, off_t, off_t)>("fallocate")(descriptor, mode, offset, length);
}

extern "C" int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned int flags) {
    char fromPath[4096], toPath[4096];
    PathIn(fromFolder, from, fromPath, sizeof fromPath);
    PathIn(toFolder, to, toPath, sizeof toPath);
    bool exchange = (flags & RENAME_EXCHANGE) != 0;
    Record(exchange ? "exchange %s %s\n" : "rename %s %s\n", fromPath, toPath);
    BeforeCall("renameat2");
    if (getenv("FAIL_RENAME") != nullptr) {
        errno = EIO;
        return -1;
    }
    if ((exchange && getenv("NO_EXCHANGE") != nullptr) ||
        ((flags & RENAME_NOREPLACE) != 0 && getenv("NO_NOREPLACE") != nullptr)) {
        errno = EINVAL;
        return -1;
    }
    // Chosen by where it renames to: the file that an exchange brings back,
    // and that is then renamed on, has the run's temporary name.
    if (ChosenToFail("renameat2", toPath)) {
        return -1;
    }
    int result = Next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2")(fromFolder, from,
                                                                                              toFolder, to, flags);
    AfterCall("renameat2");
    return result;
}

extern "C" ssize_t copy_file_range(int from, off_t* fromOffset, int to, off_t* toOffset, size_t size,
                                   unsigned int flags) {
    char path[4096];
    PathOf(to, path, sizeof path);
    Record("copy_file_range %s\n", path);
    if (ChosenToFail("copy_file_range", path)) {
        return -1;
    }
    return Next<ssize_t (*)(int, off_t*, int, off_t*, size_t, unsigned int)>("copy_file_range")(from, fromOffset, to,
                                                                                              toOffset, size, flags);
}

extern "C" int fchmod(int descriptor, mode_t mode) {
    char path[4096];
    PathOf(descriptor, path, sizeof path);
    if (ChosenToFail("fchmod", path)) {
        return -1;
    }
    return Next<int (*)(int, mode_t)>("fchmod")(descriptor, mode);
}

extern "C" ssize_t write(int descriptor, const void* bytes, size_t size) {
    if (getenv("CALL_LOG_EVERY_STEP") != nullptr) {
        char path[4096];
        PathOf(descriptor, path, sizeof path);
        RecordStep("write %s\n", path);
    }
    if (getenv("FAIL_CALL") != nullptr && strcmp(getenv("FAIL_CALL"), "write") == 0) {
        char path[4096];
        PathOf(descriptor, path, sizeof path);
        if (ChosenToFail("write", path)) {
            return -1;
        }
    }
    return Next<ssize_t (*)(int, const void*, size_t)>("write")(descriptor, bytes, size);
}

// Reads: only the program's own calls come here, not its streams'.
static ssize_t ReadAtOffset(const char* name, int descriptor, void* bytes, size_t size, off_t offset) {
    char path[4096];
    PathOf(descriptor, path, sizeof path);
    RecordStep("pread %s\n", path);
    if (ChosenToFail("pread", path)) {
        return -1;
    }
    return Next<ssize_t (*)(int, void*, size_t, off_t)>(name)(descriptor, bytes, size, offset);
}

extern "C" ssize_t RecordedPread(int, void*, size_t, off_t) __asm__("pread");
extern "C" ssize_t RecordedPread64(int, void*, size_t, off_t) __asm__("pread64");

extern "C" ssize_t RecordedPread(int descriptor, void* bytes, size_t size, off_t offset) {
    return ReadAtOffset("pread", descriptor, bytes, size, offset);
}

extern "C" ssize_t RecordedPread64(int descriptor, void* bytes, size_t size, off_t offset) {
    return ReadAtOffset("pread64", descriptor, bytes, size, offset);
}

extern "C" ssize_t read(int descriptor, void* bytes, size_t size) {
    char path[4096];
    PathOf(descriptor, path, sizeof path);
    RecordStep("read %s\n", path);
    if (ChosenToFail("read", path)) {
        return -1;
    }
    return Next<ssize_t (*)(int, void*, size_t)>("read")(descriptor, bytes, size);
}

extern "C" int fdatasync(int descriptor) {
    WaitAsASlowDisk();
    char path[4096];
    PathOf(descriptor, path, sizeof path);
    RecordStep("fdatasync %s\n", path);
    if (ChosenToFail("fdatasync", path)) {
        return -1;
    }
    return Next<int (*)(int)>("fdatasync")(descriptor);
}

namespace {

int OpenIn(const char* name, int folder, const char* path, int flags, mode_t mode) {
    if ((flags & O_TMPFILE) == O_TMPFILE && getenv("NO_TMPFILE") != nullptr) {
        errno = EOPNOTSUPP;
        return -1;
    }
    const char* unnamedError = getenv("TMPFILE_ERRNO");
    if ((flags & O_TMPFILE) == O_TMPFILE && unnamedError != nullptr) {
        errno = atoi(unnamedError);
        return -1;
    }
    if (ChosenToFail("openat", path)) {
        return -1;
    }
    return Next<int (*)(int, const char*, int, ...)>(name)(folder, path, flags, mode);
}

}  // namespace

// Both names, whichever the program's file offsets make it call.
extern "C" int RecordedOpenat(int, const char*, int, ...) __asm__("openat");
extern "C" int RecordedOpenat64(int, const char*, int, ...) __asm__("openat64");

extern "C" int RecordedOpenat(int folder, const char* path, int flags, ...) {
    va_list more;
    va_start(more, flags);
    mode_t mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(more, mode_t) : 0;
    va_end(more);
    return OpenIn("openat", folder, path, flags, mode);
}

extern "C" int RecordedOpenat64(int folder, const char* path, int flags, ...) {
    va_list more;
    va_start(more, flags);
    mode_t mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(more, mode_t) : 0;
    va_end(more);
    return OpenIn("openat64", folder, path, flags, mode);
}
