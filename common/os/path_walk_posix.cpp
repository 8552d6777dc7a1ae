#include "path_walk.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstring>

#include "platform.h"

// Links followed from a name before giving up, as the system does.
constexpr int LINK_HOPS = 40;

static FileKind KindOf(mode_t mode) {
    if (S_ISREG(mode)) return FILE_REGULAR;
    if (S_ISDIR(mode)) return FILE_DIRECTORY;
    if (S_ISLNK(mode)) return FILE_LINK;
    if (S_ISFIFO(mode)) return FILE_FIFO;
    if (S_ISCHR(mode) || S_ISBLK(mode)) return FILE_DEVICE;
    return FILE_OTHER;
}

void FactsOfStatus(const struct stat& status, FileFacts* facts) {
    facts->kind = KindOf(status.st_mode);
    facts->device = static_cast<uint64_t>(status.st_dev);
    facts->identity = static_cast<uint64_t>(status.st_ino);
    facts->links = static_cast<uint32_t>(status.st_nlink);
    facts->owner = static_cast<uint32_t>(status.st_uid);
    facts->group = static_cast<uint32_t>(status.st_gid);
    facts->mode = static_cast<uint32_t>(status.st_mode & 07777);
}

int ProbeName(int folder, const char* name, FileFacts* facts) {
    struct stat status;
    if (fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        *facts = FileFacts{};
        facts->kind = FILE_ABSENT;
        return errno == ENOENT ? 1 : 0;
    }
    FactsOfStatus(status, facts);
    return 1;
}

int ProbeFolder(int folder, FolderFacts* facts) {
    struct stat status;
    if (fstat(folder, &status) != 0) {
        return 0;
    }
    facts->sticky = (status.st_mode & S_ISVTX) != 0;
    facts->othersWrite = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    facts->owner = static_cast<uint32_t>(status.st_uid);
    return 1;
}

// Whether the folder is one of the system's views of its processes, where
// nobody else can plant a link and a link's text need not be a path.
static bool IsProcessFolder(int folder) {
    struct statfs facts;
    return fstatfs(folder, &facts) == 0 && facts.f_type == PROC_SUPER_MAGIC;
}

// Reads the text of folder/name, which must still be the link described.
static bool ReadLinkText(int folder, const char* name, const FileFacts& link, char* text, size_t capacity) {
    int held = openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (held < 0) {
        return false;
    }
    struct stat status;
    ssize_t length = -1;
    if (fstat(held, &status) == 0 && static_cast<uint64_t>(status.st_dev) == link.device &&
        static_cast<uint64_t>(status.st_ino) == link.identity) {
        length = readlinkat(held, "", text, capacity);
    }
    close(held);
    if (length <= 0 || static_cast<size_t>(length) >= capacity) {
        return false;
    }
    text[length] = '\0';
    return true;
}

// Reads the text of the link folder/name (described by link) where the rules
// let it be followed, counting it.
static bool LinkToFollow(int folder, const char* name, const FileFacts& link, char* text, size_t capacity,
                         int* linksLeft) {
    FolderFacts holder;
    return --*linksLeft >= 0 && ProbeFolder(folder, &holder) &&
           MayFollowLink(holder, link, static_cast<uint32_t>(geteuid())) &&
           ReadLinkText(folder, name, link, text, capacity);
}

// Opens the folder that path names, component by component. Where a name on
// the way is to be written (judgeDestinations), a link also leads only where
// MayLeadTo lets it.
static int OpenFolderPathJudged(int start, const char* path, int* linksLeft, bool judgeDestinations) {
    bool absolute = path[0] == '/';
    int folder = openat(absolute ? AT_FDCWD : start, absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    char component[PATH_CAPACITY];
    const char* cursor = path;
    while (folder >= 0) {
        cursor += strspn(cursor, "/");
        size_t length = strcspn(cursor, "/");
        if (length == 0) {
            return folder;
        }
        memcpy(component, cursor, length);
        component[length] = '\0';
        cursor += length;
        if (strcmp(component, ".") == 0) {
            continue;
        }
        struct stat status;
        int next = -1;
        if (fstatat(folder, component, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode)) {
            FileFacts link;
            FactsOfStatus(status, &link);
            char text[PATH_CAPACITY];
            // A relative link is read from the folder that holds it.
            if (LinkToFollow(folder, component, link, text, sizeof text, linksLeft)) {
                next = OpenFolderPathJudged(folder, text, linksLeft, judgeDestinations);
            }
            struct stat destination;
            if (next >= 0 && judgeDestinations && (fstat(next, &destination) != 0 ||
                              !MayLeadTo(link, static_cast<uint32_t>(destination.st_uid),
                                         static_cast<uint32_t>(geteuid())))) {
                close(next);
                next = -1;
            }
        } else {
            // Not a link when it was looked at, and never followed as one.
            next = openat(folder, component, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        close(folder);
        folder = next;
    }
    return -1;
}

static int OpenFolderOfPath(int start, const char* path, const char** name, int* linksLeft,
                            bool judgeDestinations) {
    const char* lastSlash = strrchr(path, '/');
    char folderPath[PATH_CAPACITY];
    size_t length = lastSlash == nullptr ? 0 : lastSlash == path ? 1 : static_cast<size_t>(lastSlash - path);
    if (length >= sizeof folderPath) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(folderPath, lastSlash == nullptr ? "." : path, lastSlash == nullptr ? 1 : length);
    folderPath[lastSlash == nullptr ? 1 : length] = '\0';
    *name = lastSlash == nullptr ? path : lastSlash + 1;
    // A name that is no file of its own ("", ".", "..") can't be replaced or read.
    if (strcmp(*name, "") == 0 || strcmp(*name, ".") == 0 || strcmp(*name, "..") == 0) {
        return -1;
    }
    return OpenFolderPathJudged(start, folderPath, linksLeft, judgeDestinations);
}

int OpenFolderPath(int start, const char* path, int* linksLeft) {
    return OpenFolderPathJudged(start, path, linksLeft, true);
}

int OpenFolderOf(int start, const char* path, const char** name, int* linksLeft) {
    return OpenFolderOfPath(start, path, name, linksLeft, true);
}

static bool CopyName(const char* from, char* into, size_t capacity) {
    size_t length = strlen(from);
    if (length >= capacity) {
        return false;
    }
    memcpy(into, from, length + 1);
    return true;
}

int OpenFinalFolderOf(int start, const char* path, char* name, size_t capacity, FileFacts* facts,
                      bool* systemLink, bool judgeDestinations) {
    *systemLink = false;
    int linksLeft = LINK_HOPS;
    const char* last = nullptr;
    int folder = OpenFolderOfPath(start, path, &last, &linksLeft, judgeDestinations);
    if (folder < 0 || !CopyName(last, name, capacity) || !ProbeName(folder, name, facts)) {
        if (folder >= 0) {
            close(folder);
        }
        return -1;
    }
    while (facts->kind == FILE_LINK) {
        if (IsProcessFolder(folder)) {
            *systemLink = true;
            return folder;
        }
        FileFacts link = *facts;
        char text[PATH_CAPACITY];
        int next = LinkToFollow(folder, name, link, text, sizeof text, &linksLeft)
                       ? OpenFolderOfPath(folder, text, &last, &linksLeft, judgeDestinations)
                       : -1;
        close(folder);
        folder = next;
        FolderFacts destination;
        // What the link leads to: the file there, or where there is none, the
        // folder that a new file would be made in.
        if (folder < 0 || !CopyName(last, name, capacity) || !ProbeName(folder, name, facts) ||
            !ProbeFolder(folder, &destination) ||
            (judgeDestinations && !MayLeadTo(link, facts->kind == FILE_ABSENT ? destination.owner : facts->owner,
                                             static_cast<uint32_t>(geteuid())))) {
            if (folder >= 0) {
                close(folder);
            }
            return -1;
        }
    }
    return folder;
}
