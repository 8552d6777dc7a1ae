#include "failure_reason.h"

#include "image_layouts.h"
#include "report_text.h"

void AppendFailureReason(char* text, size_t capacity, const FailureReason& reason) {
    switch (reason.kind) {
        case FAILURE_UNKNOWN:
            return;
        case FAILURE_MISSING:
            AppendText(text, capacity, "There is no such file or folder.");
            return;
        case FAILURE_FOLDER:
            AppendText(text, capacity, "That is a folder, not a file.");
            return;
        case FAILURE_NOT_A_FILE:
            AppendText(text, capacity, "That is not a regular file.");
            return;
        case FAILURE_NOT_PERMITTED:
            AppendText(text, capacity, "The file or its folder is not yours to write, or is read-only.");
            return;
        case FAILURE_READ_ONLY_MEDIA:
            AppendText(text, capacity, "The disk is read-only.");
            return;
        case FAILURE_DISK_FULL:
            AppendText(text, capacity, "The disk is full.");
            return;
        case FAILURE_QUOTA:
            AppendText(text, capacity, "Your disk quota is used up.");
            return;
        case FAILURE_DEVICE_ERROR:
            AppendText(text, capacity, "The disk reported an error.");
            return;
        case FAILURE_NAME_TOO_LONG:
            AppendText(text, capacity, "The name is too long.");
            return;
        case FAILURE_UNSUPPORTED:
            AppendText(text, capacity, "The file system refused an operation: ");
            AppendText(text, capacity, reason.operation != nullptr ? reason.operation : "unknown");
            AppendText(text, capacity, ".");
            return;
        case FAILURE_IN_USE:
            AppendText(text, capacity, "Another program is using the file.");
            return;
        case FAILURE_TOO_SHORT:
            // Only a D88 file is refused for its length: a P31 file of any
            // length is converted.
            AppendText(text, capacity, "The D88 file is ");
            AppendCount(text, capacity, reason.number, "byte", "bytes");
            AppendText(text, capacity, ", shorter than its ");
            AppendNumber(text, capacity, D88_HEADER_SIZE);
            AppendText(text, capacity, "-byte header.");
            return;
        case FAILURE_SYSTEM_ERROR:
            AppendText(text, capacity, "The system reported error ");
            AppendNumber(text, capacity, reason.number);
            AppendText(text, capacity, ".");
            return;
        case FAILURE_NOT_RECYCLED:
            AppendText(text, capacity, "The Recycle Bin did not take the old file.");
            return;
        case FAILURE_TOO_LONG_TO_RECYCLE:
            AppendText(text, capacity, "The old file's path is too long for the Recycle Bin.");
            return;
        case FAILURE_NOT_READABLE:
            AppendText(text, capacity, "The file or a folder on its way is not yours to read.");
            return;
        case FAILURE_NOTHING_CAME:
            AppendText(text, capacity, "Nothing came from it in time.");
            return;
    }
}
