// Every file system a hobbyist keeps images on, each as one row of a table:
// the kernel's own (tmpfs, ext4, xfs, btrfs), FAT and exFAT cards through
// Debian's FUSE drivers, mounted with the user's id as a desktop mounts them,
// and the kernel's FAT and exFAT drivers, which this machine lacks, modelled on
// tmpfs by the call recorder refusing the calls they refuse. Each row makes
// the four runs a user makes: a first conversion, a replacement, an identical
// rerun, and a run killed at each step followed by a rerun. Each must be
// true, lose no version and leave nothing beside the output.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include "own_file_system.h"
#include "program_runner.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t USER = 65533;

std::string Setting(const std::string& name) {
    return name + "=1";
}

// One file system, as the test mounts it.
struct Disk {
    const char* name;
    const char* type;                     // "tmpfs", "ext4", "xfs", "btrfs", "fusefat", "exfat-fuse"
    std::vector<std::string> refused;     // calls the recorder refuses, as the modelled driver does
    bool trashOnDisk;                     // the user's home (and trash) on the same disk
};

// The kernel's vfat: no hard links, no unnamed files; the exchange only from
// Linux 6.0 on. Its exFAT: no exchange either. FUSE: no no-replace rename.
const Disk DISKS[] = {
    {"tmpfs", "tmpfs", {}, true},
    {"tmpfs_trash_on_another_disk", "tmpfs", {}, false},
    {"ext4", "ext4", {}, true},
    {"xfs", "xfs", {}, true},
    {"btrfs", "btrfs", {}, true},
    {"kernel_vfat_before_6_0", "tmpfs", {"NO_LINK", "NO_TMPFILE", "NO_EXCHANGE"}, false},
    {"kernel_vfat_from_6_0", "tmpfs", {"NO_LINK", "NO_TMPFILE"}, false},
    {"kernel_exfat", "tmpfs", {"NO_LINK", "NO_TMPFILE", "NO_EXCHANGE"}, false},
    {"fuse_like_without_any", "tmpfs", {"NO_LINK", "NO_TMPFILE", "NO_EXCHANGE", "NO_NOREPLACE"}, false},
    {"fuse_fat", "fusefat", {}, false},
    {"fuse_exfat", "exfat-fuse", {}, false},
};

bool Run(const std::string& command) {
    return system((command + " >/dev/null 2>&1").c_str()) == 0;
}

bool HasProgram(const std::string& name) {
    return Run("command -v " + name);
}

// A disk image of the type, mounted for the test alone, its top the user's.
class MountedDisk {
public:
    explicit MountedDisk(const Disk& disk) {
        chmod(scratch_.path().c_str(), 0755);
        fs::create_directory(top());
        std::string image = (scratch_ / "disk.img").string();
        std::string user = std::to_string(USER);
        std::string type = disk.type;
        if (!MountsOfTheTestsOwn()) {
            why_ = "the test can't have mounts of its own";
            return;
        }
        if (type == "tmpfs") {
            mounted_ = mount("none", top().c_str(), "tmpfs", 0, ("size=64m,mode=0755,uid=" + user).c_str()) == 0;
        } else if (type == "fusefat" || type == "exfat-fuse") {
            if (access("/dev/fuse", R_OK | W_OK) != 0) {
                why_ = "/dev/fuse is missing: FUSE can't run here";
                return;
            }
            bool fat = type == "fusefat";
            std::string options = "uid=" + user + ",gid=" + user + ",allow_other";
            mounted_ = Run("truncate -s 64M " + image) &&
                       Run(std::string(fat ? "mkfs.vfat " : "mkfs.exfat ") + image) &&
                       (fat ? Run("fusefat -o rw+," + options + " " + image + " " + top().string())
                            : AttachLoop(image) && Run("mount.exfat-fuse -o " + options + " " + loop_ + " " +
                                                       top().string()));
        } else {
            if (!HasProgram("mkfs." + type)) {
                why_ = "mkfs." + type + " is not installed";
                return;
            }
            mounted_ = Run("truncate -s 320M " + image) && Run("mkfs." + type + " -q " + image) &&
                       Run("mount -o loop " + image + " " + top().string()) &&
                       chown(top().c_str(), USER, USER) == 0;
        }
        if (!mounted_ && why_.empty()) {
            why_ = std::string("a ") + disk.type + " disk could not be mounted";
        }
    }
    ~MountedDisk() {
        if (mounted_) {
            umount2(top().c_str(), MNT_DETACH);
        }
        if (!loop_.empty()) {
            Run("losetup -d " + loop_);
        }
    }
    const std::string& whyNot() const { return why_; }
    bool mounted() const { return mounted_; }
    fs::path top() const { return scratch_ / "disk"; }

private:
    // exFAT's FUSE driver, started as root, takes a block device.
    bool AttachLoop(const std::string& image) {
        FILE* attached = popen(("losetup -f --show " + image).c_str(), "r");
        char device[64] = "";
        if (attached == nullptr) {
            return false;
        }
        bool read = fgets(device, sizeof device, attached) != nullptr;
        pclose(attached);
        loop_ = read ? std::string(device, strcspn(device, "\n")) : "";
        return !loop_.empty();
    }

    ScratchFolder scratch_;
    std::string loop_;
    std::string why_;
    bool mounted_ = false;
};

class FileSystems : public ::testing::TestWithParam<Disk> {};

std::set<std::string> NamesIn(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// The trash's entries: each file's bytes, every record with its file and
// every file with its record, and no mark of an unfinished entry.
std::vector<Bytes> TrashedVersions(const fs::path& trash) {
    std::vector<Bytes> versions;
    std::set<std::string> records = NamesIn(trash / "info");
    for (const std::string& name : NamesIn(trash / "files")) {
        versions.push_back(ReadFileBytes(trash / "files" / name));
        EXPECT_EQ(records.erase(name + ".trashinfo"), 1u) << name << " has no record";
    }
    EXPECT_TRUE(records.empty()) << "a record without its file, or a mark left: " << *records.begin();
    return versions;
}

TEST_P(FileSystems, EachRunIsTrueLosesNothingAndLeavesNothing) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "mounting the disks needs root";
    }
    const Disk& disk = GetParam();
    MountedDisk mounted(disk);
    if (!mounted.mounted() && mounted.whyNot().find("/dev/fuse") != std::string::npos) {
        GTEST_SKIP() << mounted.whyNot();
    }
    ASSERT_TRUE(mounted.mounted()) << mounted.whyNot();
    ScratchFolder elsewhere;
    chmod(elsewhere.path().c_str(), 0755);
    fs::path home = disk.trashOnDisk ? mounted.top() / "home" : elsewhere / "home";
    fs::create_directory(home);
    ASSERT_EQ(chown(home.c_str(), USER, USER), 0);
    fs::path trash = home / "Trash";
    fs::path folder = mounted.top() / "images";
    fs::create_directory(folder);
    chown(folder.c_str(), USER, USER);
    fs::path input = folder / "GAME.P31";
    fs::path output = folder / "GAME.D88";

    std::vector<Bytes> replaced;  // every version the runs replaced
    uint32_t seed = 1;
    int signalNumber = 0;
    auto convert = [&](const std::vector<std::string>& more, bool newInput) {
        if (newInput) {
            WriteFileBytes(input, EvenTrackDataOnly(SeededBytes(655360, seed++)));
            chown(input.c_str(), USER, USER);
        }
        RunOptions options(folder, -1, USER);
        options.environment = {"LD_PRELOAD=" CALL_RECORDER_LIBRARY, "XDG_DATA_HOME=" + home.string(),
                               "ASAN_OPTIONS=verify_asan_link_order=0"};
        for (const std::string& call : disk.refused) {
            options.environment.push_back(Setting(call));
        }
        options.environment.insert(options.environment.end(), more.begin(), more.end());
        StartedProgram started = StartProgram(VELQUOR_PROGRAM, {"GAME.P31"}, options);
        signalNumber = 0;
        return FinishProgram(started, &signalNumber);
    };
    // A kill may leave one thing beside the output: the new image under
    // its hidden name, which the next run removes by that exact name.
    auto besideOutput = [&](bool afterKill) {
        for (const std::string& name : NamesIn(folder)) {
            if (name != "GAME.P31" && name != "GAME.D88") {
                EXPECT_TRUE(afterKill && name == ".GAME.D88.new") << "left beside the output: " << name;
            }
        }
    };

    // A first conversion.
    ProgramRun run = convert({}, true);
    EXPECT_EQ(OutcomeOf(run), V_CREATED);
    EXPECT_EQ(ReadFileBytes(output), ExpectedSingleSidedD88(ReadFileBytes(input)));
    besideOutput(false);
    EXPECT_TRUE(TrashedVersions(trash).empty());

    // A replacement: the old image goes to the trash, exchanged from its
    // entry there where the trash is on the disk and the disk can exchange.
    replaced.push_back(ReadFileBytes(output));
    ScratchFolder logFolder;
    chmod(logFolder.path().c_str(), 0777);
    fs::path log = logFolder / "calls";
    run = convert({"CALL_LOG=" + log.string()}, true);
    std::string calls = ReadText(log);
    bool exchanges = std::find(disk.refused.begin(), disk.refused.end(), "NO_EXCHANGE") == disk.refused.end();
    EXPECT_EQ(calls.find("exchange " + trash.string() + "/files/GAME.D88 ") != std::string::npos,
              disk.trashOnDisk && exchanges)
        << calls;
    EXPECT_EQ(calls.find("copy_file_range ") != std::string::npos, !disk.trashOnDisk) << calls;
    EXPECT_EQ(OutcomeOf(run), V_CREATED) << run.standardError;
    EXPECT_NE(run.standardError.find("The old file went to the trash: " + trash.string() + "/files/GAME.D88"),
              std::string::npos)
        << run.standardError;
    EXPECT_EQ(ReadFileBytes(output), ExpectedSingleSidedD88(ReadFileBytes(input)));
    EXPECT_EQ(TrashedVersions(trash), replaced);
    besideOutput(false);

    // An identical rerun: nothing changes, nothing goes to the trash.
    run = convert({}, false);
    EXPECT_EQ(run.standardOutput + run.standardError, V_CREATED);
    EXPECT_EQ(TrashedVersions(trash), replaced);
    besideOutput(false);

    // Killed at each step that writes, names or syncs, then run again.
    int kills = 0;
    for (const char* step : {"fsync", "linkat", "renameat2", "renameat", "write", "copy_file_range"}) {
        for (int nth = 1; nth <= 3; ++nth) {
            SCOPED_TRACE(std::string(step) + " #" + std::to_string(nth));
            Bytes before = ReadFileBytes(output);
            convert({std::string("FAIL_CALL=") + step, "FAIL_NTH=" + std::to_string(nth), "FAIL_BY_SIGNAL=9"}, true);
            kills += signalNumber == SIGKILL ? 1 : 0;
            besideOutput(true);
            Bytes afterKill = ReadFileBytes(output);
            run = convert({}, false);
            EXPECT_EQ(OutcomeOf(run), V_CREATED) << run.standardError;
            EXPECT_EQ(ReadFileBytes(output), ExpectedSingleSidedD88(ReadFileBytes(input)));
            besideOutput(false);
            // Every version replaced is in the trash; a copy made just before
            // the kill may be there twice, never lost.
            if (afterKill != before || ReadFileBytes(output) != before) {
                replaced.push_back(before);
            }
            std::vector<Bytes> trashed = TrashedVersions(trash);
            for (const Bytes& version : replaced) {
                EXPECT_NE(std::find(trashed.begin(), trashed.end(), version), trashed.end()) << "a version lost";
            }
            for (const Bytes& version : trashed) {
                EXPECT_NE(std::find(replaced.begin(), replaced.end(), version), replaced.end())
                    << "the trash holds what was never replaced";
            }
        }
    }
    EXPECT_GE(kills, 8) << "the runs were not killed where meant";
}

INSTANTIATE_TEST_SUITE_P(Disks, FileSystems, ::testing::ValuesIn(DISKS),
                         [](const ::testing::TestParamInfo<Disk>& row) { return std::string(row.param.name); });

}  // namespace
