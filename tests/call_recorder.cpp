// Preloaded into a program under test (LD_PRELOAD): records the calls that
// make an output durable, in order, and makes chosen ones fail, so that tests
// can see what can't be seen on the disk afterwards.
//
//   CALL_LOG=FILE              appends "fsync PATH" and "rename FROM TO"
//   FAIL_FOLDER_SYNC=1         fsync of a folder fails with EIO (after syncing)
//   FAIL_CLOSE_MATCHING=TEXT   close of a file whose path holds TEXT fails with
//                              EIO (after closing)
//   FAIL_RENAME=1              renameat fails with EIO (and renames nothing)
//   NO_FALLOCATE=1             fallocate fails with EOPNOTSUPP, as on file
//                              systems that can't reserve room
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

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
        if (length > 0 && write(file, line, static_cast<size_t>(length)) < 0) {
            // nothing to do: the test sees the line missing
        }
        close(file);
    }
}

}  // namespace

extern "C" int fsync(int descriptor) {
    char path[4096];
    PathOf(descriptor, path, sizeof path);
    Record("fsync %s\n", path);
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
    if (getenv("FAIL_RENAME") != nullptr) {
        errno = EIO;
        return -1;
    }
    return Next<int (*)(int, const char*, int, const char*)>("renameat")(fromFolder, from, toFolder, to);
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
    return Next<int (*)(int, int, off_t, off_t)>("fallocate")(descriptor, mode, offset, length);
}
