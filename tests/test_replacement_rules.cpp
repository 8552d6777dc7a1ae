// The rules of the output replacement, as tables: which links are followed,
// which way a name is replaced, and who may read the image.
#include <gtest/gtest.h>

#include "replacement_rules.h"

namespace {

// User ids for the tables: ROOT is 0, and the rows show it is no exception for links (its link in
// a shared folder is still refused) but may replace another's file in a sticky folder; the other
// three are plain distinct ids.
constexpr uint32_t ROOT = 0;
constexpr uint32_t USER = 1000;
constexpr uint32_t OTHER = 1001;
constexpr uint32_t FOLDER_OWNER = 1002;

// Facts of one existing file in which only its kind and owner vary: the rest is zero-initialized,
// with one link and mode 0644, so no row of any table differs from another in link count or mode
// bits.
FileFacts Owned(FileKind kind, uint32_t owner) {
    FileFacts facts = {};
    facts.kind = kind;
    facts.owner = owner;
    facts.links = 1;
    facts.mode = 0644;
    return facts;
}

TEST(LinkRules, ALinkInASharedFolderIsFollowedOnlyWhenTheUserOrTheFolderOwnsIt) {
    // Each row gives the folder's sticky bit, whether others may write it, the link's owner, and
    // whether USER follows it; the folder always belongs to FOLDER_OWNER. Read as a table, a link
    // is refused only in a folder that is both sticky and writable by others, and there only when
    // neither USER nor FOLDER_OWNER owns it, ROOT included.
    const struct {
        bool sticky;
        bool othersWrite;
        uint32_t linkOwner;
        bool followed;
    } cases[] = {
        {true, true, USER, true},          {true, true, FOLDER_OWNER, true},
        {true, true, OTHER, false},        {true, true, ROOT, false},
        {false, true, OTHER, true},  // not sticky: whoever may write could rename anything
        {true, false, OTHER, true},  // sticky, but only its owner writes it
    };
    for (const auto& c : cases) {
        FolderFacts folder = {c.sticky, c.othersWrite, FOLDER_OWNER};
        // The failure message prints the two flags as 0 or 1, then the owner id, so a failing row
        // reads like "11 1001".
        EXPECT_EQ(MayFollowLink(folder, Owned(FILE_LINK, c.linkOwner), USER), c.followed)
            << c.sticky << c.othersWrite << " " << c.linkOwner;
    }
}

TEST(LinkRules, AnotherUsersLinkLeadsOnlyToWhatThatUserOwns) {
    // Each row gives the link's owner, the owner of what it points at, and whether USER may go
    // there. A link of USER's own or of ROOT leads anywhere; anyone else's link leads only to
    // files of that same owner, so OTHER's link to a file of USER or ROOT is refused.
    const struct {
        uint32_t linkOwner;
        uint32_t destinationOwner;
        bool followed;
    } cases[] = {
        {USER, OTHER, true}, {USER, ROOT, true},   {ROOT, OTHER, true},
        {OTHER, OTHER, true}, {OTHER, USER, false}, {OTHER, ROOT, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MayLeadTo(Owned(FILE_LINK, c.linkOwner), c.destinationOwner, USER), c.followed)
            << c.linkOwner << " -> " << c.destinationOwner;
    }
}

TEST(WayRules, EachNameIsReplacedOneWayOrRefused) {
    // The three folders: plain belongs to USER and is neither sticky nor writable by others;
    // shared is sticky and writable by others; sticky is sticky, but only its owner writes it.
    // Both of the last two belong to FOLDER_OWNER.
    const FolderFacts plain = {false, false, USER};
    const FolderFacts shared = {true, true, FOLDER_OWNER};
    const FolderFacts sticky = {true, false, FOLDER_OWNER};
    // When takesNewFile is set, an absent name or a writable regular file is replaced by rename,
    // even another's in a plain folder and whatever withinReaders says. When it is clear, only the
    // user's own writable file with withinReaders set is written in place, and every other regular
    // file is refused. Fifos and devices owned by USER or ROOT go in place regardless of
    // withinReaders, while OTHER's are refused as another user's. A folder is refused as
    // FAILURE_FOLDER, and a link or any FILE_OTHER as FAILURE_NOT_A_FILE.
    const struct {
        const char* what;
        FileFacts existing;
        FolderFacts folder;
        uint32_t user;
        bool isTheInput, takesNewFile, writable, withinReaders;
        ReplacementWay way;
        FailureKind why;  // what a refusal tells; FAILURE_UNKNOWN: the system's answer to the folder
    } cases[] = {
        {"nothing there", Owned(FILE_ABSENT, 0), plain, USER, false, true, false, false, WAY_RENAME, FAILURE_UNKNOWN},
        {"nothing, folder shut", Owned(FILE_ABSENT, 0), plain, USER, false, false, false, false,
         WAY_REFUSED, FAILURE_UNKNOWN},
        {"own file", Owned(FILE_REGULAR, USER), plain, USER, false, true, true, true, WAY_RENAME, FAILURE_UNKNOWN},
        {"another's file, plain folder", Owned(FILE_REGULAR, OTHER), plain, USER, false, true, true, false,
         WAY_RENAME, FAILURE_UNKNOWN},
        {"read-only file", Owned(FILE_REGULAR, USER), plain, USER, false, true, false, true,
         WAY_REFUSED, FAILURE_NOT_PERMITTED},
        {"the input itself", Owned(FILE_REGULAR, USER), plain, USER, true, true, true, true,
         WAY_REFUSED, FAILURE_IS_THE_INPUT},
        {"another's file, shared folder", Owned(FILE_REGULAR, OTHER), shared, USER, false, true, true, true,
         WAY_REFUSED, FAILURE_ANOTHER_USERS},
        {"folder owner's file, shared folder", Owned(FILE_REGULAR, FOLDER_OWNER), shared, USER, false, true, true,
         true, WAY_REFUSED, FAILURE_ANOTHER_USERS},
        {"another's file, sticky folder", Owned(FILE_REGULAR, OTHER), sticky, USER, false, true, true, true,
         WAY_REFUSED, FAILURE_ANOTHER_USERS},
        {"another's file, sticky folder, root", Owned(FILE_REGULAR, OTHER), sticky, ROOT, false, true, true, true,
         WAY_RENAME, FAILURE_UNKNOWN},
        {"own file, shared folder", Owned(FILE_REGULAR, USER), shared, USER, false, true, true, true,
         WAY_RENAME, FAILURE_UNKNOWN},
        {"own file, folder shut", Owned(FILE_REGULAR, USER), plain, USER, false, false, true, true,
         WAY_IN_PLACE, FAILURE_UNKNOWN},
        {"own file, folder shut, wider readers", Owned(FILE_REGULAR, USER), plain, USER, false, false, true, false,
         WAY_REFUSED, FAILURE_UNKNOWN},
        {"own file, folder shut, read-only", Owned(FILE_REGULAR, USER), plain, USER, false, false, false, true,
         WAY_REFUSED, FAILURE_NOT_PERMITTED},
        {"another's file, folder shut", Owned(FILE_REGULAR, OTHER), plain, USER, false, false, true, true,
         WAY_REFUSED, FAILURE_UNKNOWN},
        {"own fifo", Owned(FILE_FIFO, USER), plain, USER, false, true, true, false, WAY_IN_PLACE, FAILURE_UNKNOWN},
        {"root's device", Owned(FILE_DEVICE, ROOT), plain, USER, false, true, true, false,
         WAY_IN_PLACE, FAILURE_UNKNOWN},
        {"another's fifo", Owned(FILE_FIFO, OTHER), plain, USER, false, true, true, true,
         WAY_REFUSED, FAILURE_ANOTHER_USERS},
        {"another's device", Owned(FILE_DEVICE, OTHER), plain, USER, false, true, true, true,
         WAY_REFUSED, FAILURE_ANOTHER_USERS},
        {"own fifo not writable", Owned(FILE_FIFO, USER), plain, USER, false, true, false, true,
         WAY_REFUSED, FAILURE_UNKNOWN},
        {"folder", Owned(FILE_DIRECTORY, USER), plain, USER, false, true, true, true, WAY_REFUSED, FAILURE_FOLDER},
        {"link put there", Owned(FILE_LINK, USER), plain, USER, false, true, true, true,
         WAY_REFUSED, FAILURE_NOT_A_FILE},
        {"socket", Owned(FILE_OTHER, USER), plain, USER, false, true, true, true, WAY_REFUSED, FAILURE_NOT_A_FILE},
    };
    // In a shared or sticky folder, a regular file of anyone but USER is refused, even the folder
    // owner's. ROOT as the user is the exception that is renamed over. A read-only file is refused
    // as FAILURE_NOT_PERMITTED, but a read-only fifo gets FAILURE_UNKNOWN.
    for (const auto& c : cases) {
        NameFacts facts = {c.existing, c.folder, c.user, c.isTheInput, c.takesNewFile, c.writable, c.withinReaders};
        // why starts as NO_FAILURE_REASON, and every row that is not refused expects its kind to
        // stay FAILURE_UNKNOWN, so ChooseWay must leave the reason alone when it chooses a way.
        FailureReason why = NO_FAILURE_REASON;
        EXPECT_EQ(ChooseWay(facts, &why), c.way) << c.what;
        EXPECT_EQ(why.kind, c.why) << c.what;
    }
}

// Mode bits, plus whether the file (or, for a new file, the folder's default) has an ACL.
ReadersFacts Bits(uint32_t mode, bool acl = false) {
    return {mode, acl};
}

// Groups: the image has the input's group (I), the replaced file's (R),
// both, or neither.
enum GroupOfImage { NEITHERS, INPUTS, REPLACEDS, BOTHS };

TEST(RightsRules, TheImageIsReadByNoOneTheInputAndTheReplacedFileDidntBothLetRead) {
    // Each row gives whether the image is made in the input's folder, the input's bits, whether a
    // file is being replaced, and the other bits. Those are the replaced file's, or the folder's
    // default ACL when nothing is replaced. Then come whether the two ACLs compare alike, the
    // group the image gets, and the expected rights. Worked: input 0640 replacing 0666 with both
    // groups gives 0662. The replaced file's write bits 0222 stay, and the read bits are only
    // those both allow, 0440. Execute bits likewise come from the replaced file: 0644 over 0745
    // gives 0745.
    const struct {
        const char* what;
        bool besideInput;
        ReadersFacts input;
        bool replacing;
        ReadersFacts other;
        bool aclsAlike;
        GroupOfImage group;
        uint32_t mode;
        bool keepAcl, userAlone;
    } cases[] = {
        {"new file: the input's bits under the umask", true, Bits(0644), false, Bits(0), false, INPUTS, 0644, false,
         false},
        {"new file of a private input", true, Bits(0600), false, Bits(0), false, INPUTS, 0600, false, false},
        {"new file: the umask takes from a wide input", true, Bits(0666), false, Bits(0), false, INPUTS, 0644, false,
         false},
        {"new file, the group the folder gives, not the input's", true, Bits(0664), false, Bits(0), false, NEITHERS,
         0644, false, false},
        {"new file, not the input's group, which alone reads it", true, Bits(0640), false, Bits(0), false, NEITHERS,
         0600, false, false},
        // Members of the input's group may be the image's others.
        {"new file, not the input's group, which alone may not read it", true, Bits(0604), false, Bits(0), false,
         NEITHERS, 0600, false, false},
        {"replaced file narrower than the input", true, Bits(0644), true, Bits(0640), false, BOTHS, 0640, false,
         false},
        {"replaced file wider than the input: its writers stay, its readers narrow", true, Bits(0640), true,
         Bits(0666), false, BOTHS, 0662, false, false},
        {"execute bits: the replaced file's", true, Bits(0644), true, Bits(0745), false, BOTHS, 0745, false, false},
        {"a group-writable shared file, the input's group", true, Bits(0640), true, Bits(0660), false, BOTHS, 0660,
         false, false},
        {"a group-writable shared file, the input of another group", true, Bits(0644), true, Bits(0664), false,
         REPLACEDS, 0664, false, false},
        {"the input's group reads it, the replaced file's group may not", true, Bits(0640), true, Bits(0640), false,
         REPLACEDS, 0600, false, false},
        {"the replaced file's group, where others may not read the input", true, Bits(0640), true, Bits(0644), false,
         REPLACEDS, 0600, false, false},
        {"the replaced file's group, the input's own group may not read it", true, Bits(0604), true, Bits(0644),
         false, REPLACEDS, 0600, false, false},
        {"the replaced file's group not given, others may read it", true, Bits(0664), true, Bits(0664), false, INPUTS,
         0644, false, false},
        {"the replaced file's group not given, others may not read it", true, Bits(0660), true, Bits(0660), false,
         INPUTS, 0600, false, false},
        {"neither group", true, Bits(0664), true, Bits(0646), false, NEITHERS, 0644, false, false},
        {"another folder", false, Bits(0644), true, Bits(0644), false, BOTHS, 0600, false, true},
        {"input has an ACL, the replaced file none", true, Bits(0644, true), true, Bits(0644), false, BOTHS, 0600,
         false, true},
        {"the replaced file has an ACL, the input none", true, Bits(0644), true, Bits(0644, true), false, BOTHS,
         0600, false, true},
        {"different ACLs", true, Bits(0640, true), true, Bits(0640, true), false, BOTHS, 0600, false, true},
        {"the same ACL", true, Bits(0640, true), true, Bits(0640, true), true, BOTHS, 0640, true, false},
        {"the same ACL, not the input's group", true, Bits(0640, true), true, Bits(0640, true), true, REPLACEDS,
         0600, false, true},
        {"the same ACL, not the replaced file's group", true, Bits(0640, true), true, Bits(0640, true), true, INPUTS,
         0600, false, true},
        {"a folder's default ACL like the input's", true, Bits(0640, true), false, Bits(0, true), true, INPUTS, 0640,
         true, false},
        {"a folder's default ACL like the input's, another group", true, Bits(0640, true), false, Bits(0, true),
         true, NEITHERS, 0600, false, true},
        {"a folder's default ACL unlike the input's", true, Bits(0644), false, Bits(0640, true), false, INPUTS,
         0600, false, true},
        // A default ACL of the three base entries alone compares equal to a
        // plain input's, yet the input has no ACL to copy.
        {"a folder's default ACL that only repeats the input's bits", true, Bits(0644), false, Bits(0644, true), true,
         INPUTS, 0600, false, true},
    };
    for (const auto& c : cases) {
        // replaceds is forced false when nothing is replaced, so a new-file row can never claim a
        // replaced file's group. With only the replaced file's group, an input of 0640 gives 0600,
        // because that group's members may be others to the input, who may not read it.
        bool inputs = c.group == INPUTS || c.group == BOTHS;
        bool replaceds = c.replacing && (c.group == REPLACEDS || c.group == BOTHS);
        // The umask is fixed at 022 for every row and trims only a new file: a 0666 input comes
        // out 0644, a 0644 input unchanged.
        RightsFacts facts = {c.besideInput, c.input, c.replacing, c.other, c.aclsAlike, 022, inputs, replaceds};
        ImageRights rights = ImageRightsFor(facts);
        // std::oct prints a wrong mode in octal, as the table writes it.
        EXPECT_EQ(rights.mode, c.mode) << c.what << ": " << std::oct << rights.mode;
        EXPECT_EQ(rights.keepAcl, c.keepAcl) << c.what;
        EXPECT_EQ(rights.userAlone, c.userAlone) << c.what;
    }
}

TEST(RightsRules, AFileWrittenInPlaceMustNotLoseAReader) {
    // Each row gives the file's current bits, the rights an image would get, and whether writing
    // those rights into the file would take reading from someone. Only read bits count: 0620 to
    // 0600 drops just the group's write and does not narrow, while 0640 to 0600 does. A file with
    // an ACL narrows when the rights drop the ACL, even at equal bits (0600 to 0600 with
    // userAlone), and does not when keepAcl holds it at 0640.
    const struct {
        ReadersFacts file;
        ImageRights rights;
        bool narrows;
    } cases[] = {
        {Bits(0644), {0644, false, false}, false},
        {Bits(0600), {0644, false, false}, false},
        {Bits(0644), {0640, false, false}, true},
        {Bits(0640), {0600, false, false}, true},  // the group loses its reading
        {Bits(0620), {0600, false, false}, false},  // writing is no reading
        {Bits(0640, true), {0640, true, false}, false},
        {Bits(0600, true), {0600, false, true}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NarrowsReaders(c.file, c.rights), c.narrows) << std::oct << c.file.mode << " " << c.rights.mode;
    }
}

}  // namespace
