#include "front_end.h"

#include <cstring>

#include "language.h"
#include "output_replacement.h"
#include "report_text.h"
#include "platform.h"

char* UpperCaseInPlace(char* text) {
    for (char* cursor = text; *cursor != '\0'; ++cursor) {
        if (*cursor >= 'a' && *cursor <= 'z') {
            *cursor = static_cast<char>(*cursor - 'a' + 'A');
        }
    }
    return text;
}

// Longest extension a profile may name, with its terminator.
constexpr size_t EXTENSION_CAPACITY = 16;

// True when the extension is the profile's, blind to the case of a to z only.
static bool HasInputExtension(const char* extension, const char* inputExtension) {
    size_t length = strlen(extension);
    if (length != strlen(inputExtension) || length >= EXTENSION_CAPACITY) {
        return false;
    }
    char upperCased[EXTENSION_CAPACITY];
    memcpy(upperCased, extension, length + 1);
    return strcmp(UpperCaseInPlace(upperCased), inputExtension) == 0;
}

// The dropped path with its extension replaced; 0 when it does not fit.
static int NameOutput(const char* path, const char* extension, const char* outputExtension,
                      char (&outputPath)[PATH_CAPACITY]) {
    size_t stemLength = static_cast<size_t>(extension - path);
    size_t extensionLength = strlen(outputExtension);
    if (stemLength + extensionLength >= PATH_CAPACITY) {
        return 0;
    }
    memcpy(outputPath, path, stemLength);
    memcpy(outputPath + stemLength, outputExtension, extensionLength + 1);
    return 1;
}

// The line that says how many files named after the first were left alone,
// and that one file is converted (or described) a run; empty when there
// were none.
static void DescribeFurtherFiles(int furtherFiles, bool converting, char (&line)[NOTICE_CAPACITY]) {
    line[0] = '\0';
    if (furtherFiles > 0) {
        char files[64] = "";
        AppendLocalizedCount(files, sizeof files, static_cast<uint64_t>(furtherFiles), "%1$s more file",
                             "%1$s more files");
        AppendLocalized1(line, sizeof line,
                         converting ? "Left alone: %1$s given after the first; one file is converted a run."
                                    : "Left alone: %1$s given after the first; one file is described a run.",
                         files);
    }
}

// What a run tells besides its outcome, in the order told: why it failed,
// what the conversion could not carry over, what became of the file the output
// replaced, and the files left alone. Null where there is nothing.
struct RunLines {
    const char* reason;
    const char* conversion;
    const char* replacement;
    const char* furtherFiles;
};

// Shows the outcome and its lines together; returns 1 when the message was
// delivered.
static int Report(const DropTargetProfile& profile, const char* message, MessageKind kind, const RunLines& lines) {
    // A replacement's notice that names no file is one of a few fixed texts,
    // looked up whole; one that names a file stays as the platform made it.
    const char* texts[] = {lines.reason, lines.conversion, Localized(lines.replacement), lines.furtherFiles};
    return ShowOutcome(profile.caption, Localized(message), kind, texts, sizeof texts / sizeof texts[0]);
}

// Shows the failure's message with, on the line after it, why it failed.
static int Fail(const DropTargetProfile& profile, const char* text, RunLines lines,
                const FailureReason& reason = NO_FAILURE_REASON) {
    char reasonLine[NOTICE_CAPACITY] = "";
    AppendFailureReason(reasonLine, sizeof reasonLine, reason);
    lines.reason = reasonLine;
    Report(profile, text, MESSAGE_FAILURE, lines);
    return EXIT_STATUS_FAILED;
}

// What every run does first with the dropped path: nothing when there is
// none, then the extension test (the extension is left in *extension), then
// the input opened. Returns INPUT_OPENED, or the run's exit status once its
// message has been shown.
constexpr int INPUT_OPENED = -1;

static int OpenDroppedInput(const char* path, const DropTargetProfile& profile, const RunLines& lines,
                            const char** extension, InputFacts* input) {
    if (path == nullptr || path[0] == '\0') {
        // No outcome to show, but the files left alone are still told of.
        Report(profile, nullptr, MESSAGE_SUCCESS, lines);
        return EXIT_STATUS_DONE;
    }
    *extension = FindPathExtension(path);
    if (!HasInputExtension(*extension, profile.inputExtension)) {
        return Fail(profile, profile.wrongExtensionText, lines);
    }
    // The input is opened under the name as given, so that game.p31 is found
    // on a file system that tells case apart.
    if (!profile.openInput(path, input)) {
        profile.closeInput();
        return Fail(profile, profile.openFailedText, lines, input->failure);
    }
    return INPUT_OPENED;
}

int ConvertDroppedFile(const char* path, const DropTargetProfile& profile, int furtherFiles) {
    char furtherFilesLine[NOTICE_CAPACITY];
    DescribeFurtherFiles(furtherFiles, true, furtherFilesLine);
    RunLines lines = {nullptr, nullptr, nullptr, furtherFilesLine};
    const char* extension = nullptr;
    InputFacts input = {};
    int opened = OpenDroppedInput(path, profile, lines, &extension, &input);
    if (opened != INPUT_OPENED) {
        return opened;
    }
    char outputPath[PATH_CAPACITY];
    OutputReplacement replacement;
    FILE* output = nullptr;
    FailureReason createFailure = {FAILURE_NAME_TOO_LONG, nullptr, 0};
    if (NameOutput(path, extension, profile.outputExtension, outputPath)) {
        output = BeginReplacement(&replacement, outputPath, input);
        createFailure = ReplacementFailure(&replacement);
    }
    if (output == nullptr) {
        profile.closeInput();
        return Fail(profile, profile.createFailedText, lines, createFailure);
    }

    ConversionNotice notice = {};
    ConversionResult result = profile.convert(output, &notice);
    if (result == CONVERSION_DONE && !CommitReplacement(&replacement, &output)) {
        result = CONVERSION_WRITE_FAILED;
    }
    // An output written in place that failed midway: where its old bytes are.
    // An output that replaced another: where that went.
    lines.replacement = ReplacementNotice(&replacement);
    if (result != CONVERSION_DONE) {
        // Whatever stood under the output's name before stays as it was.
        AbandonReplacement(&replacement, &output);
        profile.closeInput();
        return Fail(profile, result == CONVERSION_READ_FAILED ? profile.readFailedText : profile.writeFailedText,
                    lines, result == CONVERSION_WRITE_FAILED ? ReplacementFailure(&replacement) : NO_FAILURE_REASON);
    }
    // Shown once the output stands complete under its name, while the files
    // may still be held, as the user expects of a drop target; closed once
    // the message has been dismissed.
    lines.conversion = notice.text;
    int delivered = Report(profile, profile.createdText, notice.warning ? MESSAGE_WARNING : MESSAGE_SUCCESS, lines);
    EndReplacement(&replacement, &output);
    profile.closeInput();
    return delivered ? EXIT_STATUS_DONE : EXIT_STATUS_FAILED;
}

int DescribeDroppedFile(const char* path, const DropTargetProfile& profile, FILE* description, int furtherFiles) {
    char furtherFilesLine[NOTICE_CAPACITY];
    DescribeFurtherFiles(furtherFiles, false, furtherFilesLine);
    RunLines lines = {nullptr, nullptr, nullptr, furtherFilesLine};
    const char* extension = nullptr;
    InputFacts input = {};
    int opened = OpenDroppedInput(path, profile, lines, &extension, &input);
    if (opened != INPUT_OPENED) {
        return opened;
    }
    ConversionResult result = profile.describeInput(description);
    profile.closeInput();
    if (result == CONVERSION_READ_FAILED) {
        return Fail(profile, profile.readFailedText, lines);
    }
    // A description that did not get through (a closed or full standard
    // output) is a failure with nothing more to say.
    bool delivered = result == CONVERSION_DONE && fflush(description) == 0 && !ferror(description);
    Report(profile, nullptr, MESSAGE_SUCCESS, lines);
    return delivered ? EXIT_STATUS_DONE : EXIT_STATUS_FAILED;
}
