// Preloaded into a program under test (LD_PRELOAD): the moment the program
// first looks at a folder of the given name without following links, that
// folder and NAME.swap beside it trade places, in one step. The program has
// seen a folder; whatever it opens next under the name is what NAME.swap was.
//
//   SWAP_ON_LOOKUP=NAME
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool swapped = false;

void SwapAfterLookup(int folder, const char* name, mode_t mode, int result, int flags) {
    const char* wanted = getenv("SWAP_ON_LOOKUP");
    if (swapped || wanted == nullptr || result != 0 || (flags & AT_SYMLINK_NOFOLLOW) == 0 ||
        strcmp(name, wanted) != 0 || !S_ISDIR(mode)) {
        return;
    }
    swapped = true;
    char other[4096];
    snprintf(other, sizeof other, "%s.swap", name);
    syscall(SYS_renameat2, folder, name, folder, other, RENAME_EXCHANGE);
}

}  // namespace

// The programs are built with 64-bit file offsets, as this library is: the
// name below is the system's fstatat64.
extern "C" int fstatat(int folder, const char* name, struct stat* status, int flags) {
    using Function = int (*)(int, const char*, struct stat*, int);
    int result = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "fstatat64"))(folder, name, status, flags);
    SwapAfterLookup(folder, name, result == 0 ? status->st_mode : 0, result, flags);
    return result;
}
