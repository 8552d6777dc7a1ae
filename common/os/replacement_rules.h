// The rules that decide how an output replaces what stands under its name:
// which links may be followed, which way the name is replaced, and who may
// read the image. Pure functions of the facts they are given, the same on
// every system, so that each can be checked as a table.
#ifndef COMMON_OS_REPLACEMENT_RULES_H
#define COMMON_OS_REPLACEMENT_RULES_H

#include <cstdint>

#include "failure_reason.h"

enum FileKind { FILE_ABSENT, FILE_REGULAR, FILE_DIRECTORY, FILE_LINK, FILE_FIFO, FILE_DEVICE, FILE_OTHER };

// What a name stands for, its last link not followed.
struct FileFacts {
    FileKind kind;
    uint64_t device;    // the file's identity: its device (volume) and its
    uint64_t identity;  // number there
    uint32_t links;     // hard links to it
    uint32_t owner;
    uint32_t group;
    uint32_t mode;      // permission bits
};

// What the rules for shared folders need to know of a folder. A sticky folder
// that others may write is one where anyone may put a name, but only take
// away their own (/tmp, say).
struct FolderFacts {
    bool sticky;
    bool othersWrite;  // its group or everyone may put names in it
    uint32_t owner;
};

// A link in a sticky folder that others may write is followed only when it
// belongs to the user or to the folder's owner: anyone else could have
// planted it to aim the run.
bool MayFollowLink(const FolderFacts& folder, const FileFacts& link, uint32_t user);

// A link that belongs to an ordinary user other than the user running the
// program is followed only to a file, device or folder of that same user.
bool MayLeadTo(const FileFacts& link, uint32_t destinationOwner, uint32_t user);

// Who may read a file, as far as the rights rule needs it.
struct ReadersFacts {
    uint32_t mode;         // permission bits (with an extended ACL, the mask is the group's)
    bool extendedAcl;      // an ACL naming users or groups beyond the bits
};

// What the image's rights are made of.
struct RightsFacts {
    bool besideInput;            // the image is made in the folder that holds its input's file
    ReadersFacts input;
    bool replacing;              // a file stands under the name (else: a new file)
    ReadersFacts other;          // the replaced file's; for a new file, what the folder gives it
    bool aclsAlike;              // the input's ACL and the other's are the same
    uint32_t umask;
    bool groupIsInputs;          // the image's group is the input's
    bool groupIsReplaced;        // the image's group is the replaced file's
};

struct ImageRights {
    uint32_t mode;               // permission bits to give the image
    bool keepAcl;                // the other side's ACL stands (it is the input's too)
    bool userAlone;              // readable by the user alone: nothing else would be sound
};

// The one rule for who may read the image: nobody whom the input and the file
// it replaces didn't both let read. Beside the input, a replaced file's bits,
// each class's reading kept only where the input lets that class read too; a
// new file, the input's bits narrowed by the umask. A class is matched to a
// file's class of the same name only where the image has that file's group:
// otherwise its members may be in the file's group or not, and it gets only
// what the file gives both its group and everyone else. An ACL only where it
// is the same on both sides and the group is both's; anywhere else, or where
// ACLs differ, the user alone.
ImageRights ImageRightsFor(const RightsFacts& facts);

// Whether the rights leave the file readable by anyone it was not readable by
// before they were applied (a file written in place can't be narrowed).
bool NarrowsReaders(const ReadersFacts& file, const ImageRights& rights);

enum ReplacementWay {
    WAY_REFUSED,   // "Can't create…"
    WAY_RENAME,    // a new file, whole, put under the name in one step
    WAY_IN_PLACE,  // the image written into the file that stands there
};

// What the choice of way needs to know of the name, its folder and the user.
struct NameFacts {
    FileFacts existing;          // FILE_ABSENT where nothing stands there
    FolderFacts folder;
    uint32_t user;
    bool isTheInput;             // the name leads to the open input
    bool folderTakesNewFile;     // a new file could be made in the folder
    bool existingWritable;       // the user may open what stands there for writing (a file
                                 // that may not be written is not replaced either)
    bool existingWithinInputsReaders;  // nobody may read it who can't read the input
};

// A refusal leaves in *why (where given) what the user is told of it;
// FAILURE_UNKNOWN where the folder took no new file and the system's answer
// to that says why.
ReplacementWay ChooseWay(const NameFacts& facts, FailureReason* why = nullptr);

#endif
