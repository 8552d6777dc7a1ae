// A file system that a test mounts for itself (a tmpfs, as root), so that
// whatever a run writes -- a trash at the top of a mount included, and even
// a faulty build's -- lands on the test's own disk, never the machine's.
#ifndef TESTS_OWN_FILE_SYSTEM_H
#define TESTS_OWN_FILE_SYSTEM_H

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>

#include "test_support.h"

// The test process's mounts are its own from the first one on: none is left
// behind when a test stops midway, and none is seen by the rest of the machine.
inline bool MountsOfTheTestsOwn() {
    static const bool own = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return own;
}

class OwnFileSystem {
public:
    explicit OwnFileSystem(const std::string& options = "size=32m,mode=0755") {
        mounted_ = geteuid() == 0 && MountsOfTheTestsOwn() &&
                   mount("none", folder_.path().c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~OwnFileSystem() {
        if (mounted_) {
            umount2(folder_.path().c_str(), MNT_DETACH);
        }
    }
    OwnFileSystem(const OwnFileSystem&) = delete;
    OwnFileSystem& operator=(const OwnFileSystem&) = delete;

    bool mounted() const { return mounted_; }
    const std::filesystem::path& path() const { return folder_.path(); }
    std::filesystem::path operator/(const std::string& name) const { return folder_.path() / name; }

private:
    ScratchFolder folder_;
    bool mounted_ = false;
};

// A folder on a file system of the test's own, used as a ScratchFolder is.
class FolderOn {
public:
    FolderOn(const OwnFileSystem& disk, const std::string& name) : path_(disk / name) {
        std::filesystem::create_directory(path_);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

#endif
