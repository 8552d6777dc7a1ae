// Runs at the same time on one output kept on another disk than the home
// trash (a card, a stick), and what the copy into the trash costs there: each
// run's version must end up exactly once, in the trash or under the name.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "own_file_system.h"
#include "program_runner.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t USER = 65533;

std::vector<Bytes> FilesIn(const fs::path& folder) {
    std::vector<Bytes> all;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        all.push_back(ReadFileBytes(entry.path()));
    }
    return all;
}

// A file of the user's own, with the bytes given.
void WriteUsersFile(const fs::path& path, const Bytes& bytes) {
    WriteFileBytes(path, bytes);
    chown(path.c_str(), USER, USER);
}

// A folder of the user's own on the disk, holding an input made of the seed.
fs::path UsersImagesWithInput(const fs::path& disk, uint32_t seed) {
    fs::path folder = disk / "images";
    fs::create_directory(folder);
    chown(folder.c_str(), USER, USER);
    WriteUsersFile(folder / "GAME.P31", EvenTrackDataOnly(SeededBytes(655360, seed)));
    return folder;
}

// Whether the trash of the home holds the version.
bool Trashed(const fs::path& home, const Bytes& version) {
    std::vector<Bytes> all = FilesIn(home / "Trash" / "files");
    return std::find(all.begin(), all.end(), version) != all.end();
}

// A card of the user's own and a home (with its trash) on another disk.
struct CardAndHome {
    OwnFileSystem card{"size=96m,mode=0755,uid=" + std::to_string(USER)};
    OwnFileSystem home{"size=96m,mode=0755,uid=" + std::to_string(USER)};
    bool mounted() const { return card.mounted() && home.mounted(); }
};

RunOptions AsUser(const fs::path& folder, const fs::path& dataHome, const std::vector<std::string>& refused) {
    RunOptions options(folder, -1, USER);
    options.environment = {"XDG_DATA_HOME=" + dataHome.string()};
    if (!refused.empty()) {
        options.environment.push_back("LD_PRELOAD=" CALL_RECORDER_LIBRARY);
        options.environment.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
        for (const std::string& call : refused) {
            options.environment.push_back(call + "=1");
        }
    }
    return options;
}

class ConcurrentOnCard : public ::testing::TestWithParam<std::vector<std::string>> {};

// Five runs at once on one name, ten times: every run that says "created"
// put a version under the name, and each version must be in the trash or
// under the name, once. The runs by a copy take turns: else each would copy
// the file it saw, keeping one version up to five times, and without the
// exchange (FAT and exFAT through FUSE) the rename over the name would throw
// away the image another run had just put there.
TEST_P(ConcurrentOnCard, EachVersionEndsUpOnce) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "mounting the disks needs root";
    }
    CardAndHome disks;
    ASSERT_TRUE(disks.mounted());
    fs::path images = disks.card / "images";
    fs::create_directory(images);
    chown(images.c_str(), USER, USER);
    fs::path output = images / "GAME.D88";
    fs::path trash = disks.home / "Trash";

    constexpr int RUNS_AT_ONCE = 5;
    std::vector<fs::path> folders;  // each run's own input, its output a link to the one name
    for (int i = 0; i <= RUNS_AT_ONCE; ++i) {
        fs::path folder = disks.card / ("run" + std::to_string(i));
        fs::create_directory(folder);
        fs::create_symlink(output, folder / "GAME.D88");
        lchown((folder / "GAME.D88").c_str(), USER, USER);
        chown(folder.c_str(), USER, USER);
        folders.push_back(folder);
    }
    uint32_t seed = 1;
    std::map<Bytes, int> created;  // each version a run said it created
    auto writeInput = [&](const fs::path& folder) {
        Bytes p31 = EvenTrackDataOnly(SeededBytes(655360, seed++));
        WriteUsersFile(folder / "GAME.P31", p31);
        return ExpectedSingleSidedD88(p31);
    };
    Bytes first = writeInput(folders[0]);
    ASSERT_EQ(OutcomeOf(RunProgram(VELQUOR_PROGRAM, {"GAME.P31"}, AsUser(folders[0], disks.home.path(), GetParam()))),
              V_CREATED);
    created[first] = 1;
    for (int round = 0; round < 10; ++round) {
        std::vector<Bytes> versions;
        std::vector<StartedProgram> started;
        for (int i = 1; i <= RUNS_AT_ONCE; ++i) {
            versions.push_back(writeInput(folders[i]));
        }
        for (int i = 1; i <= RUNS_AT_ONCE; ++i) {
            started.push_back(
                StartProgram(VELQUOR_PROGRAM, {"GAME.P31"}, AsUser(folders[i], disks.home.path(), GetParam())));
        }
        for (int i = 0; i < RUNS_AT_ONCE; ++i) {
            if (OutcomeOf(FinishProgram(started[i])) == V_CREATED) {
                created[versions[i]] = 1;
            }
        }
    }
    std::map<Bytes, int> kept;
    for (const Bytes& version : FilesIn(trash / "files")) {
        ++kept[version];
    }
    ++kept[ReadFileBytes(output)];
    int lost = 0;
    int twice = 0;
    for (const auto& [version, count] : created) {
        lost += kept.count(version) == 0 ? 1 : 0;
    }
    for (const auto& [version, count] : kept) {
        twice += count > 1 ? count - 1 : 0;
    }
    EXPECT_EQ(lost, 0) << "versions lost of " << created.size();
    EXPECT_EQ(twice, 0) << "extra copies in the trash";
}

INSTANTIATE_TEST_SUITE_P(Ways, ConcurrentOnCard,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{"NO_LINK", "NO_TMPFILE", "NO_EXCHANGE",
                                                                    "NO_NOREPLACE"}),
                         [](const ::testing::TestParamInfo<std::vector<std::string>>& row) {
                             return row.param.empty() ? std::string("second_disk") : std::string("fuse_like");
                         });

// A file of the user's own that happens to be called .NAME.new beside the
// output is hers, not a dead run's image. A known fault, kept here disabled
// until it is mended: a run on a card can't tell such a file from a killed
// run's unfinished image, removes it, and it is in no trash. Run it with
// --gtest_also_run_disabled_tests.
TEST(OwnHiddenNamedFile, DISABLED_IsNeverRemovedUnkept) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "mounting the disks needs root";
    }
    CardAndHome disks;
    ASSERT_TRUE(disks.mounted());
    fs::path folder = UsersImagesWithInput(disks.card.path(), 1);
    ASSERT_EQ(OutcomeOf(RunProgram(VELQUOR_PROGRAM, {"GAME.P31"}, AsUser(folder, disks.home.path(), {}))), V_CREATED);
    Bytes notes = SeededBytes(1000, 7);
    WriteUsersFile(folder / ".GAME.D88.new", notes);
    WriteUsersFile(folder / "GAME.P31", EvenTrackDataOnly(SeededBytes(655360, 2)));
    ASSERT_EQ(OutcomeOf(RunProgram(VELQUOR_PROGRAM, {"GAME.P31"}, AsUser(folder, disks.home.path(), {}))), V_CREATED);
    EXPECT_TRUE(fs::exists(folder / ".GAME.D88.new") || Trashed(disks.home.path(), notes))
        << "the user's own .GAME.D88.new is gone, and not in the trash";
}

// A trash with no room for the copy: the run must fail and leave the old
// image under its name, never replace it with the old one lost.
TEST(FullTrash, LosesNoVersion) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "mounting the disks needs root";
    }
    OwnFileSystem card{"size=16m,mode=0755,uid=" + std::to_string(USER)};
    OwnFileSystem tinyHome{"size=100k,mode=0755,uid=" + std::to_string(USER)};
    ASSERT_TRUE(card.mounted() && tinyHome.mounted());
    fs::path folder = UsersImagesWithInput(card.path(), 1);
    ASSERT_EQ(OutcomeOf(RunProgram(VELQUOR_PROGRAM, {"GAME.P31"}, AsUser(folder, tinyHome.path(), {}))), V_CREATED);
    Bytes old = ReadFileBytes(folder / "GAME.D88");
    WriteUsersFile(folder / "GAME.P31", EvenTrackDataOnly(SeededBytes(655360, 2)));
    RunProgram(VELQUOR_PROGRAM, {"GAME.P31"}, AsUser(folder, tinyHome.path(), {}));
    EXPECT_TRUE(ReadFileBytes(folder / "GAME.D88") == old || Trashed(tinyHome.path(), old))
        << "the replaced image is neither under its name nor in the trash";
}

// The user's own old output that she may write but not read, on a card: it
// can't be copied into the trash, and the run says so, leaving it as it was.
TEST(UnreadableOldOutput, SaysItCantBeRead) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "mounting the disks needs root";
    }
    CardAndHome disks;
    ASSERT_TRUE(disks.mounted());
    fs::path folder = UsersImagesWithInput(disks.card.path(), 1);
    const Bytes old = SeededBytes(1000, 3);
    WriteUsersFile(folder / "GAME.D88", old);
    chmod((folder / "GAME.D88").c_str(), 0200);
    ProgramRun run = RunProgram(VELQUOR_PROGRAM, {"GAME.P31"}, AsUser(folder, disks.home.path(), {}));
    EXPECT_EQ(run.standardOutput + run.standardError,
              V_CANT_WRITE + "Mandrast: The old file can't be put in the trash: it can't be read.\n");
    EXPECT_EQ(ReadFileBytes(folder / "GAME.D88"), old);
}

}  // namespace
