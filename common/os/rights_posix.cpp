// Rights on Linux: who may read a file (its bits and ACL), and the rights
// the one rule (ImageRightsFor) gives an image.
#include <acl/libacl.h>
#include <attr/libattr.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "posix_files.h"

ReadersFacts ReadersOf(int file) {
    struct stat status;
    ReadersFacts readers = {0, false};
    if (fstat(file, &status) == 0) {
        readers.mode = static_cast<uint32_t>(status.st_mode & 0777);
    }
    readers.extendedAcl = acl_extended_fd(file) == 1;
    return readers;
}

// The default ACL of a folder held only by name (O_PATH), which the system
// reads through its link to the open folder.
static acl_t DefaultAclOf(int folder) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", folder);
    acl_t found = acl_get_file(path, ACL_TYPE_DEFAULT);
    if (found != nullptr && acl_entries(found) <= 0) {
        acl_free(found);
        found = nullptr;
    }
    return found;
}

static bool SameAcl(int file, acl_t other) {
    acl_t own = acl_get_fd(file);
    bool same = own != nullptr && other != nullptr && acl_cmp(own, other) == 0;
    acl_free(own);
    return same;
}

static bool BesideTheInput(int folder, const InputFacts& input) {
    struct stat where;
    return input.folderKnown && fstat(folder, &where) == 0 &&
           static_cast<uint64_t>(where.st_dev) == input.folderDevice &&
           static_cast<uint64_t>(where.st_ino) == input.folderIdentity;
}

static uint32_t CurrentUmask() {
    mode_t mask = umask(0);
    umask(mask);
    return static_cast<uint32_t>(mask);
}

static uint32_t GroupOf(int file) {
    struct stat status;
    return fstat(file, &status) == 0 ? static_cast<uint32_t>(status.st_gid) : UINT32_MAX;
}

// The facts the rule needs for an image made in folder over replacedFile (-1:
// a new file), whose group is group.
static RightsFacts FactsFor(int folder, int replacedFile, uint32_t group, const InputFacts& input) {
    RightsFacts facts = {};
    facts.besideInput = BesideTheInput(folder, input);
    facts.input = {input.mode & 0777, input.file >= 0 && acl_extended_fd(static_cast<int>(input.file)) == 1};
    facts.replacing = replacedFile >= 0;
    facts.umask = CurrentUmask();
    facts.groupIsInputs = group == input.group;
    if (facts.replacing) {
        facts.groupIsReplaced = group == GroupOf(replacedFile);
        facts.other = ReadersOf(replacedFile);
        acl_t other = acl_get_fd(replacedFile);
        facts.aclsAlike = input.file >= 0 && SameAcl(static_cast<int>(input.file), other);
        acl_free(other);
    } else {
        acl_t inherited = DefaultAclOf(folder);
        facts.other = {0, inherited != nullptr};
        facts.aclsAlike = input.file >= 0 && SameAcl(static_cast<int>(input.file), inherited);
        acl_free(inherited);
    }
    return facts;
}

// Bits alone, and no ACL beyond them (a new file may have inherited one).
static bool GiveBits(int file, uint32_t mode) {
    acl_t plain = acl_from_mode(static_cast<mode_t>(mode));
    // A file system without ACLs has none to take away.
    bool aclGone = plain != nullptr && (acl_set_fd(file, plain) == 0 || acl_extended_fd(file) != 1);
    acl_free(plain);
    return fchmod(file, static_cast<mode_t>(mode)) == 0 && aclGone;
}

bool GiveImageRights(int image, int folder, int replacedFile, const InputFacts& input, bool* narrowed) {
    *narrowed = false;
    // The replaced file's group where the system lets the user give it; a
    // new file keeps the group the system gave it in the folder.
    if (replacedFile >= 0) {
        uint32_t kept = GroupOf(replacedFile);
        if (GroupOf(image) != kept && fchown(image, static_cast<uid_t>(-1), static_cast<gid_t>(kept)) != 0) {
            // Not the user's to give: the rule below reads the group the file has.
        }
        // The replaced file's other extended attributes, as a copy that
        // keeps all would carry them (its ACL is the rule's).
        attr_copy_fd(nullptr, replacedFile, nullptr, image, nullptr, nullptr);
        // Root's run gives the file back to its owner where that is the input's.
        struct stat replaced;
        if (geteuid() == 0 && fstat(replacedFile, &replaced) == 0 && replaced.st_uid == input.owner &&
            fchown(image, static_cast<uid_t>(input.owner), static_cast<gid_t>(-1)) != 0) {
            // Where that fails, the image stays root's: never wider.
        }
    }
    RightsFacts facts = FactsFor(folder, replacedFile, GroupOf(image), input);
    ImageRights rights = ImageRightsFor(facts);
    bool given = rights.keepAcl ? perm_copy_fd(nullptr, static_cast<int>(input.file), nullptr, image, nullptr) == 0
                                : GiveBits(image, rights.mode);
    if (!given) {
        GiveBits(image, 0600);
        rights.userAlone = true;
    }
    *narrowed = rights.userAlone && facts.replacing && (facts.other.extendedAcl || (facts.other.mode & 044) != 0);
    return given;
}

bool WithinTheInputsReaders(int file, int folder, const InputFacts& input) {
    RightsFacts facts = FactsFor(folder, file, GroupOf(file), input);
    return !NarrowsReaders(facts.other, ImageRightsFor(facts));
}
