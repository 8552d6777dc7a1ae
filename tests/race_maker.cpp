// Preloaded into a program under test (LD_PRELOAD): makes another process's
// move happen at the very moment the program is most exposed to it, so that
// a race a test could only hope to hit is hit every time.
//
//   SWAP_ON_LOOKUP=NAME   the first time the program looks at a folder NAME
//                         without following links, that folder and NAME.swap
//                         beside it trade places, in one step: the program
//                         has seen a folder, and whatever it opens next under
//                         the name is what NAME.swap was.
//   SWAP_FILE_ON_LOOKUP=NAME the same, the first time it looks at a regular
//                         file NAME: it opens what NAME.swap was.
//   TOUCH_ON_READ=NAME    each positioned read of a file named NAME first
//                         changes the file's times, as a write would: the
//                         file changes while it is read.
//   GARBLE_FIRST_READ=NAME the first positioned read of a file named NAME
//                         gives other bytes than the file holds, its times
//                         untouched: a writer that maps the file into memory
//                         changes it without its times showing it.
//   TOUCH_ON_CLOCK=PATH   each time the program reads the clock, the file at
//                         PATH has just changed.
//   HOLD_MARK=FILE        when the program sets an image aside in memory, to
//   HOLD_UNTIL=FILE       be written in place once it is complete, it creates
//                         HOLD_MARK and waits until HOLD_UNTIL exists (half a
//                         minute at most): another process moves meanwhile.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

template <typename Function>
Function Next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

bool swapped = false;

void SwapAfterLookup(int folder, const char* name, mode_t mode, int result, int flags) {
    const char* wanted = getenv(S_ISDIR(mode) ? "SWAP_ON_LOOKUP" : "SWAP_FILE_ON_LOOKUP");
    if (swapped || wanted == nullptr || result != 0 || (flags & AT_SYMLINK_NOFOLLOW) == 0 ||
        strcmp(name, wanted) != 0 || !(S_ISDIR(mode) || S_ISREG(mode))) {
        return;
    }
    swapped = true;
    char other[4096];
    snprintf(other, sizeof other, "%s.swap", name);
    syscall(SYS_renameat2, folder, name, folder, other, RENAME_EXCHANGE);
}

// Whether the descriptor's file is named NAME.
bool IsNamed(int descriptor, const char* wanted) {
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
    ssize_t length = readlink(link, path, sizeof path - 1);
    if (length < 0) {
        return false;
    }
    path[length] = '\0';
    const char* slash = strrchr(path, '/');
    return slash != nullptr && strcmp(slash + 1, wanted) == 0;
}

}  // namespace

// The programs are built with 64-bit file offsets, as this library is: the
// names below are the system's fstatat64 and pread64.
extern "C" int fstatat(int folder, const char* name, struct stat* status, int flags) {
    int result = Next<int (*)(int, const char*, struct stat*, int)>("fstatat64")(folder, name, status, flags);
    SwapAfterLookup(folder, name, result == 0 ? status->st_mode : 0, result, flags);
    return result;
}

extern "C" ssize_t pread(int descriptor, void* bytes, size_t size, off_t offset) {
    const char* wanted = getenv("TOUCH_ON_READ");
    if (wanted != nullptr && IsNamed(descriptor, wanted)) {
        futimens(descriptor, nullptr);
    }
    ssize_t got = Next<ssize_t (*)(int, void*, size_t, off_t)>("pread64")(descriptor, bytes, size, offset);
    static bool garbled = false;
    const char* garble = getenv("GARBLE_FIRST_READ");
    if (!garbled && got > 0 && garble != nullptr && IsNamed(descriptor, garble)) {
        garbled = true;
        static_cast<unsigned char*>(bytes)[0] ^= 0xFF;
    }
    return got;
}

extern "C" int clock_gettime(clockid_t clock, struct timespec* time) {
    const char* path = getenv("TOUCH_ON_CLOCK");
    if (path != nullptr && clock == CLOCK_REALTIME) {
        utimensat(AT_FDCWD, path, nullptr, 0);
    }
    return Next<int (*)(clockid_t, struct timespec*)>("clock_gettime")(clock, time);
}

extern "C" FILE* fmemopen(void* buffer, size_t size, const char* mode) {
    const char* mark = getenv("HOLD_MARK");
    const char* until = getenv("HOLD_UNTIL");
    if (mark != nullptr && until != nullptr) {
        int file = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (file >= 0) {
            close(file);
        }
        for (int wait = 0; wait < 3000 && access(until, F_OK) != 0; ++wait) {
            struct timespec pause = {0, 10 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
    }
    return Next<FILE* (*)(void*, size_t, const char*)>("fmemopen")(buffer, size, mode);
}
