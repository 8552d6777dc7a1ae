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

// True when the extension is one of the profile's, blind to the case of a
// to z only.
static bool HasInputExtension(const char* extension, const DropTargetProfile& profile) {
    size_t length = strlen(extension);
    if (length >= EXTENSION_CAPACITY) {
        return false;
    }
    char upperCased[EXTENSION_CAPACITY];
    memcpy(upperCased, extension, length + 1);
    UpperCaseInPlace(upperCased);
    const char* taken[] = {profile.inputExtension, profile.otherInputExtension};
    for (const char* inputExtension : taken) {
        if (inputExtension != nullptr && strcmp(upperCased, inputExtension) == 0) {
            return true;
        }
    }
    return false;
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

// An output's name: the dropped path up to its extension (or, given a
// folder, its last component's, in that folder), the mark, and the output's
// extension; 0 when it does not fit.
static int ComposeOutputName(const char* path, const char* extension, const char* mark, const char* outputExtension,
                             const char* outputFolder, char (&outputPath)[PATH_CAPACITY]) {
    const char* stem = outputFolder != nullptr ? LastComponent(path) : path;
    size_t folderLength = outputFolder != nullptr ? strlen(outputFolder) : 0;
    // A slash between the folder and the name, where the folder lacks one.
    size_t slashLength = folderLength > 0 && outputFolder[folderLength - 1] != '/' ? 1 : 0;
    size_t stemLength = static_cast<size_t>(extension - stem);
    size_t markLength = strlen(mark);
    size_t extensionLength = strlen(outputExtension);
    if (folderLength + slashLength + stemLength + markLength + extensionLength >= PATH_CAPACITY) {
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
    cursor += stemLength;
    memcpy(cursor, mark, markLength);
    memcpy(cursor + markLength, outputExtension, extensionLength + 1);
    return 1;
}

// The dropped path with its extension replaced, or, given a folder, its last
// component so named in that folder; 0 when it does not fit.
static int NameOutput(const char* path, const char* extension, const char* outputExtension,
                      const char* outputFolder, char (&outputPath)[PATH_CAPACITY]) {
    return ComposeOutputName(path, extension, "", outputExtension, outputFolder, outputPath);
}

// The output of the image numbered number, in the output folder where one
// is given.
static int NameImageOutputIn(const char* path, const char* extension, size_t number, const char* outputExtension,
                             const char* outputFolder, char (&outputPath)[PATH_CAPACITY]) {
    char mark[32];
    snprintf(mark, sizeof mark, "[%zu]", number);
    return ComposeOutputName(path, extension, mark, outputExtension, outputFolder, outputPath);
}

int NameImageOutput(const char* path, const char* extension, size_t number, const char* outputExtension,
                    char (&outputPath)[PATH_CAPACITY]) {
    return NameImageOutputIn(path, extension, number, outputExtension, nullptr, outputPath);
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
// replaced, the input's further images, and the files left alone. Null where
// there is nothing. Each line begins with fileLabel where it is not null.
struct RunLines {
    const char* fileLabel;
    const char* reason;
    const char* conversion;
    const char* replacement;
    const char* furtherImages;
    const char* furtherFiles;
};

// Shows the outcome and its lines together; returns 1 when the message was
// delivered.
static int Report(const DropTargetProfile& profile, const char* message, MessageKind kind, const RunLines& lines) {
    // A replacement's notice that names no file is one of a few fixed texts,
    // looked up whole; one that names a file stays as the platform made it.
    const char* texts[] = {lines.reason, lines.conversion, Localized(lines.replacement), lines.furtherImages,
                           lines.furtherFiles};
    return ShowOutcome(profile.caption, Localized(message), kind, texts, sizeof texts / sizeof texts[0],
                       lines.fileLabel);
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
    if (!HasInputExtension(*extension, profile)) {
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

// Appends the text, if any, as lines of its own.
static void AppendLines(char* lines, size_t capacity, const char* text) {
    if (text != nullptr && text[0] != '\0') {
        AppendText(lines, capacity, text);
        AppendText(lines, capacity, "\n");
    }
}

// Bytes of the lines that tell of an input's further images: for each, the
// line that names it and its output, its notice, and what became of the file
// that the output replaced.
constexpr size_t IMAGE_LINES_CAPACITY = 256 * 1024;

// How writing one further image went.
enum ImageOutcome { IMAGE_WRITTEN, IMAGE_NOT_CREATED, IMAGE_NOT_READ, IMAGE_NOT_WRITTEN };

// Writes the input's image at index (1 on) beside the first, by the same
// replacement as the first, and adds what there is to tell of it to lines.
// Its output is let go at once: only the first stays held while the outcome
// is shown.
static ImageOutcome WriteFurtherImage(const char* path, const char* extension, const DropTargetProfile& profile,
                                      const InputFacts& input, const char* outputFolder, size_t index, char* lines,
                                      bool* warning, FailureReason* reason) {
    static char outputPath[PATH_CAPACITY];
    static OutputReplacement replacement;
    char label[NOTICE_CAPACITY] = "";
    profile.nameImage(index, label, sizeof label);
    *reason = NO_FAILURE_REASON;
    ImageOutcome outcome = IMAGE_WRITTEN;
    FILE* output = nullptr;
    if (!NameImageOutputIn(path, extension, index + 1, profile.outputExtension, outputFolder, outputPath)) {
        *reason = {FAILURE_NAME_TOO_LONG, nullptr, 0};
        AppendLocalized1(lines, IMAGE_LINES_CAPACITY, "%1$s: not written.", label);
        AppendText(lines, IMAGE_LINES_CAPACITY, "\n");
        return IMAGE_NOT_CREATED;
    }
    if (!profile.selectImage(index)) {
        outcome = IMAGE_NOT_READ;
    } else if ((output = BeginReplacement(&replacement, outputPath, input)) == nullptr) {
        outcome = IMAGE_NOT_CREATED;
        *reason = ReplacementFailure(&replacement);
    }
    bool begun = outcome == IMAGE_WRITTEN;
    ConversionNotice notice = {};
    if (begun) {
        ConversionResult result = profile.convert(output, &notice);
        if (result == CONVERSION_DONE && !CommitReplacement(&replacement, &output)) {
            result = CONVERSION_WRITE_FAILED;
        }
        if (result != CONVERSION_DONE) {
            // Let go first: that is where a failed write of the conversion's
            // gets its reason.
            AbandonReplacement(&replacement, &output);
            outcome = result == CONVERSION_READ_FAILED ? IMAGE_NOT_READ : IMAGE_NOT_WRITTEN;
            *reason = result == CONVERSION_WRITE_FAILED ? ReplacementFailure(&replacement) : NO_FAILURE_REASON;
        }
    }
    if (outcome == IMAGE_WRITTEN) {
        EndReplacement(&replacement, &output);
    }
    AppendLocalized2(lines, IMAGE_LINES_CAPACITY,
                     outcome == IMAGE_WRITTEN ? "%1$s: written to %2$s." : "%1$s: not written to %2$s.", label,
                     outputPath);
    AppendText(lines, IMAGE_LINES_CAPACITY, "\n");
    if (outcome == IMAGE_WRITTEN) {
        AppendLines(lines, IMAGE_LINES_CAPACITY, notice.text);
        *warning = *warning || notice.warning;
    }
    if (begun) {
        AppendLines(lines, IMAGE_LINES_CAPACITY, ReplacementNotice(&replacement));
    }
    return outcome;
}

int ConvertDroppedFile(const char* path, const DropTargetProfile& profile, int furtherFiles,
                       const RunSettings& settings) {
    char furtherFilesLine[NOTICE_CAPACITY];
    DescribeFurtherFiles(furtherFiles, true, furtherFilesLine);
    RunLines lines = {settings.fileLabel, nullptr, nullptr, nullptr, nullptr, furtherFilesLine};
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
        // Whatever stood under the output's name before stays as it was. A
        // failed write of the conversion's gets its reason here.
        AbandonReplacement(&replacement, &output);
        profile.closeInput();
        return Fail(profile, result == CONVERSION_READ_FAILED ? profile.readFailedText : profile.writeFailedText,
                    lines, result == CONVERSION_WRITE_FAILED ? ReplacementFailure(&replacement) : NO_FAILURE_REASON);
    }
    // The input's further images, each beside the first under a name of
    // its own. What the first's replacement told is kept: a later one may
    // tell of its own where the first's was.
    static char firstReplacement[REPLACEMENT_NOTICE_CAPACITY];
    firstReplacement[0] = '\0';
    AppendText(firstReplacement, sizeof firstReplacement, lines.replacement != nullptr ? lines.replacement : "");
    lines.replacement = firstReplacement;
    static char imageLines[IMAGE_LINES_CAPACITY];
    imageLines[0] = '\0';
    lines.furtherImages = imageLines;
    bool warning = notice.warning;
    size_t images = profile.imageCount != nullptr ? profile.imageCount() : 1;
    for (size_t index = 1; index < images; ++index) {
        FailureReason reason = NO_FAILURE_REASON;
        ImageOutcome outcome =
            WriteFurtherImage(path, extension, profile, input, settings.outputFolder, index, imageLines, &warning, &reason);
        if (outcome == IMAGE_WRITTEN) {
            continue;
        }
        // What was written stands: the lines say which images, and which not.
        static char firstLines[PATH_CAPACITY + 2 * NOTICE_CAPACITY];
        firstLines[0] = '\0';
        char label[NOTICE_CAPACITY] = "";
        profile.nameImage(0, label, sizeof label);
        AppendLocalized2(firstLines, sizeof firstLines, "%1$s: written to %2$s.", label, outputPath);
        AppendText(firstLines, sizeof firstLines, "\n");
        AppendLines(firstLines, sizeof firstLines, notice.text);
        lines.conversion = firstLines;
        EndReplacement(&replacement, &output);
        profile.closeInput();
        const char* message = outcome == IMAGE_NOT_CREATED ? profile.createFailedText
                              : outcome == IMAGE_NOT_READ  ? profile.readFailedText
                                                           : profile.writeFailedText;
        return Fail(profile, message, lines, reason);
    }
    // Shown once the outputs stand complete under their names, while the
    // first may still be held, as the user expects of a drop target; closed
    // once the message has been dismissed.
    lines.conversion = notice.text;
    int delivered = Report(profile, profile.createdText, warning ? MESSAGE_WARNING : MESSAGE_SUCCESS, lines);
    EndReplacement(&replacement, &output);
    profile.closeInput();
    return delivered ? EXIT_STATUS_DONE : EXIT_STATUS_FAILED;
}

int DescribeDroppedFile(const char* path, const DropTargetProfile& profile, FILE* description, int furtherFiles,
                        const RunSettings& settings) {
    char furtherFilesLine[NOTICE_CAPACITY];
    DescribeFurtherFiles(furtherFiles, false, furtherFilesLine);
    RunLines lines = {settings.fileLabel, nullptr, nullptr, nullptr, nullptr, furtherFilesLine};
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
