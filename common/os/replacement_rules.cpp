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

ImageRights ImageRightsFor(const RightsFacts& facts) {
    ImageRights alone = {OWNER_ONLY, false, true};
    if (!facts.besideInput) {
        return alone;
    }
    bool anyAcl = facts.input.extendedAcl || facts.other.extendedAcl;
    if (anyAcl && !(facts.input.extendedAcl && facts.other.extendedAcl && facts.aclsAlike && facts.groupGiven)) {
        return alone;
    }
    uint32_t mode = facts.input.mode & 0777;
    mode &= facts.replacing ? facts.other.mode : ~facts.umask;
    if (!facts.groupGiven) {
        // Another group gets no more than anyone but the input's owner may.
        uint32_t everyone = facts.input.mode & (facts.input.mode >> 3) & 07;
        mode &= ~070u | (everyone << 3);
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

ReplacementWay ChooseWay(const NameFacts& facts) {
    const FileFacts& existing = facts.existing;
    bool own = existing.owner == facts.user;
    switch (existing.kind) {
        case FILE_ABSENT:
            return facts.folderTakesNewFile ? WAY_RENAME : WAY_REFUSED;
        case FILE_FIFO:
        case FILE_DEVICE:
            // Their owner chose who reads them; they hold no bytes to keep.
            return facts.existingWritable && (own || existing.owner == 0) ? WAY_IN_PLACE : WAY_REFUSED;
        case FILE_REGULAR:
            break;
        default:
            return WAY_REFUSED;
    }
    // A file the user may not write is not replaced either.
    if (facts.isTheInput || !facts.existingWritable) {
        return WAY_REFUSED;
    }
    // In a shared folder another user's file may be bait.
    if (SharedFolder(facts.folder) && !own && existing.owner != facts.folder.owner) {
        return WAY_REFUSED;
    }
    // A sticky folder lets only the file's owner, the folder's owner or root
    // take a name away.
    bool mayTakeName = !facts.folder.sticky || facts.user == 0 || own || facts.folder.owner == facts.user;
    if (facts.folderTakesNewFile && mayTakeName) {
        return WAY_RENAME;
    }
    if (!facts.folderTakesNewFile && own && facts.existingWritable && facts.existingWithinInputsReaders) {
        return WAY_IN_PLACE;
    }
    return WAY_REFUSED;
}
