#include "replacement_rules.h"

static bool SharedFolder(const FolderFacts& folder) {
    return folder.sticky && folder.othersWrite;
}

bool MayFollowLink(const FolderFacts& folder, const FileFacts& link, uint32_t user) {
    return !SharedFolder(folder) || link.owner == user || link.owner == folder.owner;
}

// A step from another user's link to a file, device or folder of someone else
// (root's included) would let them aim the run at what they can't write.
bool MayLeadTo(const FileFacts& link, uint32_t destinationOwner, uint32_t user) {
    return link.owner == user || link.owner == 0 || link.owner == destinationOwner;
}

constexpr uint32_t OWNER_ONLY = 0600;
constexpr uint32_t READING = 0444;

// What a file's bits let the image's group and everyone else do: the file's
// own classes where the image has the file's group; else, as the members of
// either class may be in the file's group or not, what it lets both do.
static uint32_t GroupAndOthersAllow(uint32_t mode, bool sameGroup) {
    if (sameGroup) {
        return mode & 077;
    }
    uint32_t both = (mode >> 3) & mode & 07;
    return (both << 3) | both;
}

ImageRights ImageRightsFor(const RightsFacts& facts) {
    ImageRights alone = {OWNER_ONLY, false, true};
    if (!facts.besideInput) {
        return alone;
    }
    bool anyAcl = facts.input.extendedAcl || facts.other.extendedAcl;
    bool groupBoth = facts.groupIsInputs && (!facts.replacing || facts.groupIsReplaced);
    if (anyAcl && !(facts.input.extendedAcl && facts.other.extendedAcl && facts.aclsAlike && groupBoth)) {
        return alone;
    }
    uint32_t inputAllows = (facts.input.mode & 0700) | GroupAndOthersAllow(facts.input.mode, facts.groupIsInputs);
    uint32_t mode = 0;
    if (facts.replacing) {
        // The replaced file's rights stay, but reading shows the input's bytes.
        mode = (facts.other.mode & 0700) | GroupAndOthersAllow(facts.other.mode, facts.groupIsReplaced);
        mode &= ~(READING & ~inputAllows);
    } else {
        mode = inputAllows & ~facts.umask;
    }
    // The owner always keeps reading and writing the image that was made.
    mode |= OWNER_ONLY;
    return {mode, anyAcl, false};
}

bool NarrowsReaders(const ReadersFacts& file, const ImageRights& rights) {
    if (rights.keepAcl) {
        return false;
    }
    return file.extendedAcl || (file.mode & 044 & ~rights.mode) != 0;
}

// A refusal with the reason it gives the user.
static ReplacementWay Refused(FailureReason* why, FailureKind kind) {
    if (why != nullptr) {
        *why = {kind, nullptr, 0};
    }
    return WAY_REFUSED;
}

ReplacementWay ChooseWay(const NameFacts& facts, FailureReason* why) {
    const FileFacts& existing = facts.existing;
    bool own = existing.owner == facts.user;
    // Where the folder took no new file, the system's own answer says why;
    // where it did, the name was another user's to keep.
    FailureKind shutFolder = facts.folderTakesNewFile ? FAILURE_ANOTHER_USERS : FAILURE_UNKNOWN;
    switch (existing.kind) {
        case FILE_ABSENT:
            return facts.folderTakesNewFile ? WAY_RENAME : Refused(why, FAILURE_UNKNOWN);
        case FILE_FIFO:
        case FILE_DEVICE:
            // Their owner chose who reads them; they hold no bytes to keep.
            // One of the user's that would not open for writing (a FIFO
            // nobody reads, say) is told of by the system's answer.
            if (!own && existing.owner != 0) {
                return Refused(why, FAILURE_ANOTHER_USERS);
            }
            return facts.existingWritable ? WAY_IN_PLACE : Refused(why, FAILURE_UNKNOWN);
        case FILE_REGULAR:
            break;
        case FILE_DIRECTORY:
            return Refused(why, FAILURE_FOLDER);
        default:
            return Refused(why, FAILURE_NOT_A_FILE);
    }
    if (facts.isTheInput) {
        return Refused(why, FAILURE_IS_THE_INPUT);
    }
    // A file the user may not write is not replaced either.
    if (!facts.existingWritable) {
        return Refused(why, FAILURE_NOT_PERMITTED);
    }
    // In a shared folder another user's file may be bait.
    if (SharedFolder(facts.folder) && !own && existing.owner != facts.folder.owner) {
        return Refused(why, FAILURE_ANOTHER_USERS);
    }
    // A sticky folder lets only the file's owner, the folder's owner or root
    // take a name away.
    bool mayTakeName = !facts.folder.sticky || facts.user == 0 || own || facts.folder.owner == facts.user;
    if (facts.folderTakesNewFile && mayTakeName) {
        return WAY_RENAME;
    }
    if (!facts.folderTakesNewFile && own && facts.existingWithinInputsReaders) {
        return WAY_IN_PLACE;
    }
    return Refused(why, shutFolder);
}
