// Messages and signals on Linux: a message is a line on a standard stream,
// and a signal that ends a run first lets the run clean up after itself.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "desktop_report.h"
#include "outcome_lines.h"
#include "platform.h"
#include "posix_files.h"
#include "report_text.h"
#include "slash_paths.h"

// A standard stream that was closed when the process started: the number is
// held by /dev/null so that no file of the run takes it, and a message meant
// for it counts as not delivered.
static bool standardStreamWasClosed[3];

static void (*volatile cleanUpOnSignal)();

void CleanUpOnSignal(void (*cleanUp)()) {
    cleanUpOnSignal = cleanUp;
}

static void CleanUpAndEnd(int signalNumber) {
    int savedErrno = errno;
    void (*cleanUp)() = cleanUpOnSignal;
    if (cleanUp != nullptr) {
        cleanUp();
    }
    errno = savedErrno;
    // The handler was reset on entry: the signal now ends the process as it
    // would have without the handler.
    raise(signalNumber);
}

// The signals that end a run and are cleaned up after: every one that ends a
// process by default (the real-time ones included), but those that can't be
// handled (SIGKILL), those of a fault in the program itself, and those that
// the run turns into errors instead (SIGPIPE, SIGXFSZ).
static bool IsCleanUpSignal(int signalNumber) {
    switch (signalNumber) {
        case SIGKILL:
        case SIGSEGV:
        case SIGBUS:
        case SIGFPE:
        case SIGILL:
        case SIGTRAP:
        case SIGSYS:
        case SIGABRT:
        case SIGPIPE:
        case SIGXFSZ:
        // Those whose default is to be ignored, to stop or to continue.
        case SIGCHLD:
        case SIGCONT:
        case SIGSTOP:
        case SIGTSTP:
        case SIGTTIN:
        case SIGTTOU:
        case SIGURG:
        case SIGWINCH:
            return false;
        default:
            return true;
    }
}

void PrepareProcess() {
    for (int descriptor = 0; descriptor < 3; ++descriptor) {
        if (fcntl(descriptor, F_GETFD) == -1 && errno == EBADF) {
            standardStreamWasClosed[descriptor] = open("/dev/null", O_RDWR) == descriptor;
        }
    }
    // Failures to write become errors that the run reports, not a sudden end.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);

    struct sigaction cleanUp = {};
    cleanUp.sa_handler = CleanUpAndEnd;
    sigemptyset(&cleanUp.sa_mask);
    cleanUp.sa_flags = static_cast<int>(SA_RESETHAND);
    for (int signalNumber = 1; signalNumber <= SIGRTMAX; ++signalNumber) {
        struct sigaction previous;
        // A signal that the caller ignores (nohup) stays ignored; one that
        // the C library keeps for itself can't be had.
        if (IsCleanUpSignal(signalNumber) && sigaction(signalNumber, nullptr, &previous) == 0 &&
            previous.sa_handler != SIG_IGN) {
            sigaction(signalNumber, &cleanUp, nullptr);
        }
    }
}

void HoldSignals(sigset_t* previous) {
    sigset_t held;
    sigemptyset(&held);
    for (int signalNumber = 1; signalNumber <= SIGRTMAX; ++signalNumber) {
        if (IsCleanUpSignal(signalNumber)) {
            sigaddset(&held, signalNumber);
        }
    }
    sigprocmask(SIG_BLOCK, &held, previous);
}

void ReleaseSignals(const sigset_t* previous) {
    sigprocmask(SIG_SETMASK, previous, nullptr);
}

// One line: the file's name where one is given, the caption, then the text
// (length bytes), each with whatever could begin another line, or steer the
// terminal, shown escaped (a file name may hold anything).
static bool WriteLine(FILE* channel, const char* fileLabel, const char* caption, const char* text, size_t length) {
    static char line[2 * LABELLED_LINE_CAPACITY];
    line[0] = '\0';
    AppendLabelledLine(line, sizeof line, fileLabel, caption, text, length);
    bool written = fprintf(channel, "%s\n", line) >= 0;
    return fflush(channel) == 0 && written && !ferror(channel);
}

// The outcome: a success on standard output, a failure on standard error;
// every line after it on standard error. The image is complete and its
// outcome has been told before those lines, so one that can't be written
// changes nothing of the run. Each line goes to the desktop's report too,
// where the run makes one.
int ShowOutcome(const char* caption, const char* message, MessageKind kind, const char* const* lines, size_t count,
                const char* fileLabel) {
    return ShowOutcomeLineByLine(message, lines, count, [&](OutcomeLineRole role, const char* line, size_t length) {
        AddToDesktopReport(fileLabel, line, length, role == OUTCOME_MESSAGE ? kind : MESSAGE_SUCCESS);
        int descriptor = role == OUTCOME_MESSAGE && kind != MESSAGE_FAILURE ? STDOUT_FILENO : STDERR_FILENO;
        if (standardStreamWasClosed[descriptor]) {
            return false;
        }
        return WriteLine(descriptor == STDOUT_FILENO ? stdout : stderr, fileLabel, caption, line, length);
    });
}

const char* FindPathExtension(const char* path) {
    return FindSlashPathExtension(path);
}
