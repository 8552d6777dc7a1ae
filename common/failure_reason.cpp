/*
 * Turns a FailureReason into one sentence appended to a caller's buffer: the line the front end
 * shows after a failure's message. Each kind maps to one fixed English text, which goes through
 * the localized append helpers. Only the unsupported, too-short, system-error and not-trashed
 * kinds fill in values, taken from the reason's operation or number field.
 */
#include "failure_reason.h"

#include "image_layouts.h"
#include "language.h"
#include "report_text.h"

// The switch has no default. FAILURE_UNKNOWN, and any value that matches no case, returns with
// text untouched, so the caller's line stays empty.
void AppendFailureReason(char* text, size_t capacity, const FailureReason& reason) {
    switch (reason.kind) {
        case FAILURE_UNKNOWN:
            return;
        case FAILURE_MISSING:
            AppendLocalized(text, capacity, "There is no such file or folder.");
            return;
        case FAILURE_FOLDER:
            AppendLocalized(text, capacity, "That is a folder, not a file.");
            return;
        case FAILURE_NOT_A_FILE:
            AppendLocalized(text, capacity, "That is not a regular file.");
            return;
        case FAILURE_NOT_PERMITTED:
            AppendLocalized(text, capacity, "The file or its folder is not yours to write, or is read-only.");
            return;
        case FAILURE_READ_ONLY_MEDIA:
            AppendLocalized(text, capacity, "The disk is read-only.");
            return;
        case FAILURE_DISK_FULL:
            AppendLocalized(text, capacity, "The disk is full.");
            return;
        case FAILURE_QUOTA:
            AppendLocalized(text, capacity, "Your disk quota is used up.");
            return;
        case FAILURE_DEVICE_ERROR:
            AppendLocalized(text, capacity, "The disk reported an error.");
            return;
        case FAILURE_NAME_TOO_LONG:
            AppendLocalized(text, capacity, "The name is too long.");
            return;
        case FAILURE_UNSUPPORTED:
            // The operation's name is the system's word for it, not translated.
            AppendLocalized1(text, capacity, "The file system refused an operation: %1$s.",
                             reason.operation != nullptr ? reason.operation : Localized("unknown"));
            return;
        case FAILURE_IN_USE:
            AppendLocalized(text, capacity, "Another program is using the file.");
            return;
        case FAILURE_TOO_SHORT:
            // Only a D88 file is refused for its length: a P31 file of any
            // length is converted.
            {
                char size[32] = "";
                char header[32] = "";
                // A 64-bit size has at most 20 digits, so each 32-byte buffer holds it with room
                // to spare. Only a size of exactly 1 takes the singular text: 0 gives "0 bytes",
                // and the header figure is always 688.
                AppendNumber(size, sizeof size, reason.number);
                AppendNumber(header, sizeof header, D88_HEADER_SIZE);
                AppendLocalized2(text, capacity,
                                 reason.number == 1 ? "The D88 file is %1$s byte, shorter than its %2$s-byte header."
                                                    : "The D88 file is %1$s bytes, shorter than its %2$s-byte header.",
                                 size, header);
            }
            return;
        case FAILURE_SYSTEM_ERROR:
            // Both count forms are the same sentence, because the number here names an error code,
            // not a quantity.
            AppendLocalizedCount(text, capacity, reason.number, "The system reported error %1$s.",
                                 "The system reported error %1$s.");
            return;
        case FAILURE_NOT_RECYCLED:
            AppendLocalized(text, capacity, "The Recycle Bin did not take the old file.");
            return;
        case FAILURE_TOO_LONG_TO_RECYCLE:
            AppendLocalized(text, capacity, "The old file's path is too long for the Recycle Bin.");
            return;
        case FAILURE_NOT_A_FOLDER:
            AppendLocalized(text, capacity, "That is a file, not a folder.");
            return;
        case FAILURE_NO_LONGER_READABLE:
            AppendLocalized(text, capacity, "The file can no longer be read: it was changed, moved or removed after it was given.");
            return;
        case FAILURE_OUT_OF_MEMORY:
            AppendLocalized(text, capacity, "There is not enough memory.");
            return;
        case FAILURE_NOT_READABLE:
            AppendLocalized(text, capacity, "The file or a folder on its way is not yours to read.");
            return;
        case FAILURE_NOTHING_CAME:
            AppendLocalized(text, capacity, "Nothing came from it in time.");
            return;
        case FAILURE_IS_THE_INPUT:
            AppendLocalized(text, capacity, "That is the file being converted.");
            return;
        case FAILURE_ANOTHER_USERS:
            AppendLocalized(text, capacity, "The file there is another user's.");
            return;
        case FAILURE_NOT_TRASHED:
            AppendLocalized1(text, capacity, "The old file can't be put in the trash: %1$s.",
                             Localized(reason.operation != nullptr ? reason.operation : "unknown"));
            return;
    }
}
