#include "front_end.h"

#include <cstring>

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

// Where the last component of a path begins. Only a command line names an
// output folder, and only on systems whose paths '/' alone separates.
static const char* LastComponent(const char* path) {
    const char* component = path;
    for (const char* cursor = path; *cursor != '\0'; ++cursor) {
        if (*cursor == '/') {
            component = cursor + 1;
        }
    }
    return component;
}

// The dropped path with its extension replaced, or, given a folder, its last
// component so named in that folder; 0 when it does not fit.
static int NameOutput(const char* path, const char* extension, const char* outputExtension,
                      const char* outputFolder, char (&outputPath)[PATH_CAPACITY]) {
    const char* stem = outputFolder != nullptr ? LastComponent(path) : path;
    size_t folderLength = outputFolder != nullptr ? strlen(outputFolder) : 0;
    // A slash between the folder and the name, where the folder lacks one.
    size_t slashLength = folderLength > 0 && outputFolder[folderLength - 1] != '/' ? 1 : 0;
    size_t stemLength = static_cast<size_t>(extension - stem);
    size_t extensionLength = strlen(outputExtension);
    if (folderLength + slashLength + stemLength + extensionLength >= PATH_CAPACITY) {
        return 0;
    }
    char* cursor = outputPath;
    if (outputFolder != nullptr) {
        memcpy(cursor, outputFolder, folderLength);
        cursor += folderLength;
        memcpy(cursor, "/", slashLength);
        cursor += slashLength;
    }
    memcpy(cursor, stem, stemLength);
    memcpy(cursor + stemLength, outputExtension, extensionLength + 1);
    return 1;
}

// The line that says how many files named after the first were left alone,
// and that one file is doneText ("converted", "described") a run; empty when
// there were none.
static void DescribeFurtherFiles(int furtherFiles, const char* doneText, char (&line)[NOTICE_CAPACITY]) {
    line[0] = '\0';
    if (furtherFiles > 0) {
        AppendText(line, sizeof line, "Left alone: ");
        AppendCount(line, sizeof line, static_cast<uint64_t>(furtherFiles), "more file", "more files");
        AppendText(line, sizeof line, " given after the first; one file is ");
        AppendText(line, sizeof line, doneText);
        AppendText(line, sizeof line, " a run.");
    }
}

// What a run tells besides its outcome, in the order told: why it failed,
// what the conversion could not carry over, what became of the file the output
// replaced, and the files left alone. Null where there is nothing. Each line
// begins with fileLabel where it is not null.
struct RunLines {
    const char* fileLabel;
    const char* reason;
    const char* conversion;
    const char* replacement;
    const char* furtherFiles;
};

// Shows the outcome and its lines together; returns 1 when the message was
// delivered.
static int Report(const DropTargetProfile& profile, const char* message, MessageKind kind, const RunLines& lines) {
    const char* texts[] = {lines.reason, lines.conversion, lines.replacement, lines.furtherFiles};
    return ShowOutcome(profile.caption, message, kind, texts, sizeof texts / sizeof texts[0], lines.fileLabel);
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

int ConvertDroppedFile(const char* path, const DropTargetProfile& profile, int furtherFiles,
                       const RunSettings& settings) {
    char furtherFilesLine[NOTICE_CAPACITY];
    DescribeFurtherFiles(furtherFiles, "converted", furtherFilesLine);
    RunLines lines = {settings.fileLabel, nullptr, nullptr, nullptr, furtherFilesLine};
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
    if (NameOutput(path, extension, profile.outputExtension, settings.outputFolder, outputPath)) {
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

int DescribeDroppedFile(const char* path, const DropTargetProfile& profile, FILE* description, int furtherFiles,
                        const RunSettings& settings) {
    char furtherFilesLine[NOTICE_CAPACITY];
    DescribeFurtherFiles(furtherFiles, "described", furtherFilesLine);
    RunLines lines = {settings.fileLabel, nullptr, nullptr, nullptr, furtherFilesLine};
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
