// The operating-system layer in a browser, where the program runs as
// WebAssembly in a Web Worker of the page. The only file there is the one the
// user dropped (a File of the page, read a slice at a time as the conversion
// asks for its bytes, never copied whole); the output is gathered in the
// module's memory and handed to the page as one download only once it is complete;
// messages go to the page, which shows them in the program's drop zone.
//
// The JavaScript half of each operation is beside it. The worker's start-up
// code puts the dropped file in Module.droppedInput ({file, name, isFolder})
// before it starts a run, with head, the file's first bytes as an
// ArrayBuffer when the worker could read them ahead of the run (null
// otherwise).
#include "platform.h"

#include "outcome_lines.h"
#include "output_replacement.h"
#include "slash_paths.h"

#include <emscripten/emscripten.h>
#include <errno.h>
#include <sys/types.h>

#include <cstring>

// A run holds at most one input and one output stream open at a time.
constexpr size_t STREAM_BUFFER_SIZE = 65536;
static char inputBuffer[STREAM_BUFFER_SIZE];
static char outputBuffer[STREAM_BUFFER_SIZE];

// Where the open input stands, and its length, both in bytes.
static uint64_t inputPosition;
static uint64_t inputLength;

// Each read of a File costs milliseconds, little more for a mebibyte than
// for a few KiB. So the first slice, read when the file is opened, is a
// mebibyte (most images are smaller, and are read in one go), and reads that
// go on forward, from where the last slice ended or a little beyond, are
// served from slices that double in size up to a mebibyte, held here with the
// last part of the slice before, for a reader that steps back a little. A
// read elsewhere in the file takes no more than was asked for, so that a file
// read only in places (a hostile track table, a sparse image) is not read in
// full.
constexpr size_t FIRST_SLICE = 1 << 20;
constexpr size_t LARGEST_SLICE = 1 << 20;
constexpr size_t KEPT_TAIL = 65536;
static char readAhead[KEPT_TAIL + LARGEST_SLICE];
static size_t lastSliceSize;
static uint64_t readAheadStart;
static size_t readAheadLength;

// clang-format off

// What one run cost the browser, for the page's performance entries: the
// bytes of the file read, the time spent reading them, and the time spent
// gathering the output and making it a Blob.
EM_JS(void, BeginRun, (), {
    Module["output"] = null;
    Module["run"] = {bytesRead: 0, readMilliseconds: 0, outputMilliseconds: 0, reportedAt: performance.now()};
});

// The length of the dropped file when the path names it; otherwise -1 (for
// another name), DROPPED_FOLDER or DROPPED_GONE. A file that is gone since it
// was dropped has the length 0 here, and only reading it whole tells it from
// an empty file.
constexpr double DROPPED_FOLDER = -2;
constexpr double DROPPED_GONE = -3;
EM_JS(double, FindDroppedFile, (const char* path), {
    var dropped = Module["droppedInput"];
    if (!dropped || UTF8ToString(path) !== dropped.name) {
        return -1;
    }
    if (dropped.isFolder) {
        return -2;
    }
    if (dropped.file.size === 0 && dropped.head === null) {
        try {
            new FileReaderSync().readAsArrayBuffer(dropped.file);
        } catch (error) {
            return -3;
        }
    }
    return dropped.file.size;
});

// Copies up to size bytes of the dropped file from offset on to destination,
// from the head read ahead where it holds them. Returns how many arrived, or
// -1 when the browser could not read them. Tells the page how far a long run
// has got, a few times a second.
EM_JS(int, ReadDroppedFile, (double offset, char* destination, size_t size), {
    var run = Module["run"];
    var dropped = Module["droppedInput"];
    var start = performance.now();
    var head = dropped.head;
    var bytes;
    try {
        if (head !== null && offset < head.byteLength &&
            (offset + size <= head.byteLength || head.byteLength === dropped.file.size)) {
            bytes = new Uint8Array(head, offset, Math.min(size, head.byteLength - offset));
        } else {
            // A read of the whole file takes the File itself: a slice of it
            // is one more Blob for the browser to make.
            var whole = offset === 0 && size >= dropped.file.size;
            bytes = new Uint8Array(new FileReaderSync().readAsArrayBuffer(
                whole ? dropped.file : dropped.file.slice(offset, offset + size)));
        }
    } catch (error) {
        return -1;
    }
    HEAPU8.set(bytes, destination);
    var now = performance.now();
    run.bytesRead += bytes.length;
    run.readMilliseconds += now - start;
    if (now - run.reportedAt >= 200) {
        run.reportedAt = now;
        postMessage({type: "progress", read: run.bytesRead});
    }
    return bytes.length;
});

// The output is gathered whole in the module's memory (outputImage) and
// given to the page as one Blob, with its CRC-32, which a zip of several
// outputs needs: a Blob made of many pieces costs Chromium several times one
// of the same bytes in one piece. The Blob takes its own copy of the bytes.
EM_JS(void, BeginOutput, (const char* path), {
    Module["output"] = {name: UTF8ToString(path)};
});

EM_JS(int, DeliverOutput, (const char* bytes, size_t size, uint32_t crc32), {
    var output = Module["output"];
    Module["output"] = null;
    var start = performance.now();
    try {
        var blob = new Blob([HEAPU8.subarray(bytes, bytes + size)], {type: "application/octet-stream"});
        Module["run"].outputMilliseconds += performance.now() - start;
        postMessage({type: "output", name: output.name, blob: blob, crc32: crc32 >>> 0});
        return 1;
    } catch (error) {
        return 0;
    }
});

EM_JS(void, DiscardOutput, (), {
    Module["output"] = null;
});

// One line of the outcome for the page: length bytes of text that need not
// end in a zero.
EM_JS(void, PostLineToPage, (const char* type, const char* caption, const char* text, size_t length), {
    postMessage({type: UTF8ToString(type), caption: UTF8ToString(caption), text: UTF8ToString(text, length)});
});

// clang-format on

void PrepareProcess() {
    inputPosition = 0;
    inputLength = 0;
    readAheadLength = 0;
    BeginRun();
}

// The outcome as one post, then one post for each line after it. A page
// converts its files one a run, each on a line of its own: no line needs to
// name its file.
int ShowOutcome(const char* caption, const char* message, MessageKind kind, const char* const* lines, size_t count,
                const char*) {
    return ShowOutcomeLineByLine(message, lines, count, [&](OutcomeLineRole role, const char* line, size_t length) {
        const char* type = role == OUTCOME_NOTICE   ? "notice"
                           : kind == MESSAGE_SUCCESS ? "success"
                           : kind == MESSAGE_WARNING ? "warning"
                                                     : "failure";
        PostLineToPage(type, caption, line, length);
        return true;
    });
}

const char* FindPathExtension(const char* path) {
    return FindSlashPathExtension(path);
}

static bool ReadAheadHolds(uint64_t position) {
    return position >= readAheadStart && position - readAheadStart < readAheadLength;
}

// Fills the read-ahead buffer so that it holds the file's bytes from
// inputPosition on, at least size of them where the file has that many.
// Returns 0 when the browser could not read them.
static int FillReadAhead(size_t size) {
    uint64_t lastEnd = readAheadStart + readAheadLength;
    uint64_t from = inputPosition;
    size_t sliceSize = size < LARGEST_SLICE ? size : LARGEST_SLICE;
    size_t kept = 0;
    if (readAheadLength > 0 && inputPosition >= lastEnd && inputPosition - lastEnd < lastSliceSize) {
        size_t doubled = lastSliceSize < LARGEST_SLICE / 2 ? 2 * lastSliceSize : LARGEST_SLICE;
        size_t needed = static_cast<size_t>(inputPosition - lastEnd) + sliceSize;
        if (needed <= LARGEST_SLICE) {
            kept = readAheadLength < KEPT_TAIL ? readAheadLength : KEPT_TAIL;
            memmove(readAhead, readAhead + readAheadLength - kept, kept);
            from = lastEnd;
            sliceSize = needed > doubled ? needed : doubled;
        }
    }
    if (inputLength - from < sliceSize) {
        sliceSize = static_cast<size_t>(inputLength - from);
    }
    int got = ReadDroppedFile(static_cast<double>(from), readAhead + kept, sliceSize);
    if (got < 0) {
        readAheadLength = 0;
        return 0;
    }
    readAheadStart = from - kept;
    readAheadLength = kept + static_cast<size_t>(got);
    lastSliceSize = sliceSize;
    return 1;
}

static ssize_t ReadInput(void*, char* bytes, size_t size) {
    if (inputPosition >= inputLength) {
        return 0;
    }
    if (!ReadAheadHolds(inputPosition)) {
        if (!FillReadAhead(size)) {
            errno = EIO;
            return -1;
        }
        if (!ReadAheadHolds(inputPosition)) {
            return 0;  // the file is shorter than it was when dropped
        }
    }
    size_t offset = static_cast<size_t>(inputPosition - readAheadStart);
    size_t available = readAheadLength - offset;
    size_t count = available < size ? available : size;
    memcpy(bytes, readAhead + offset, count);
    inputPosition += count;
    return static_cast<ssize_t>(count);
}

static int SeekInput(void*, off_t* offset, int whence) {
    if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) {
        errno = EINVAL;
        return -1;
    }
    // Lengths of browser files stay far below 2^63, so base fits.
    int64_t base = static_cast<int64_t>(whence == SEEK_SET ? 0 : whence == SEEK_CUR ? inputPosition : inputLength);
    if (*offset > INT64_MAX - base || base + *offset < 0) {
        errno = EINVAL;
        return -1;
    }
    inputPosition = static_cast<uint64_t>(base + *offset);
    *offset = static_cast<off_t>(inputPosition);
    return 0;
}

static int CloseInput(void*) {
    return 0;
}

// Why the dropped file can't be opened, where a caller asks.
static FILE* RefuseInput(InputFacts* facts, FailureKind kind) {
    if (facts != nullptr) {
        facts->failure = FailureReason{kind, nullptr, 0};
    }
    return nullptr;
}

// A dropped file tells nothing of its owner or rights: the facts stay as
// given, but for why an open failed.
FILE* OpenInputStream(const char* path, InputFacts* facts) {
    double length = FindDroppedFile(path);
    if (length == DROPPED_FOLDER) {
        return RefuseInput(facts, FAILURE_FOLDER);
    }
    if (length == DROPPED_GONE) {
        return RefuseInput(facts, FAILURE_NO_LONGER_READABLE);
    }
    if (length < 0) {
        return RefuseInput(facts, FAILURE_MISSING);
    }
    inputLength = static_cast<uint64_t>(length);
    inputPosition = 0;
    readAheadStart = 0;
    readAheadLength = 0;
    // The first slice is read now, so that a file the browser can't read is
    // refused before any output exists, as an open refuses it elsewhere.
    if (!FillReadAhead(FIRST_SLICE)) {
        return RefuseInput(facts, FAILURE_NO_LONGER_READABLE);
    }
    cookie_io_functions_t functions = {ReadInput, nullptr, SeekInput, CloseInput};
    FILE* stream = fopencookie(nullptr, "rb", functions);
    if (stream != nullptr) {
        setvbuf(stream, inputBuffer, _IOFBF, sizeof inputBuffer);
    }
    return stream;
}

// The CRC-32 of zip files (the reflected polynomial 0xEDB88320) of the output
// written so far, kept inverted as the algorithm runs it. Four bytes are taken
// a step, each table giving a byte's share from one more byte further on:
// a byte at a time took a tenth of a whole conversion.
static uint32_t crcTables[4][256];
static uint32_t outputCrc;

static void PrepareCrcTables() {
    if (crcTables[0][1] != 0) {
        return;
    }
    for (uint32_t index = 0; index < 256; ++index) {
        uint32_t value = index;
        for (int bit = 0; bit < 8; ++bit) {
            value = (value & 1) != 0 ? 0xEDB88320u ^ (value >> 1) : value >> 1;
        }
        crcTables[0][index] = value;
    }
    for (uint32_t index = 0; index < 256; ++index) {
        for (int table = 1; table < 4; ++table) {
            uint32_t previous = crcTables[table - 1][index];
            crcTables[table][index] = crcTables[0][previous & 0xFF] ^ (previous >> 8);
        }
    }
}

static void AddToCrc(const unsigned char* bytes, size_t size) {
    uint32_t crc = outputCrc;
    size_t index = 0;
    for (; index + 4 <= size; index += 4) {
        crc ^= static_cast<uint32_t>(bytes[index]) | static_cast<uint32_t>(bytes[index + 1]) << 8 |
               static_cast<uint32_t>(bytes[index + 2]) << 16 | static_cast<uint32_t>(bytes[index + 3]) << 24;
        crc = crcTables[3][crc & 0xFF] ^ crcTables[2][(crc >> 8) & 0xFF] ^ crcTables[1][(crc >> 16) & 0xFF] ^
              crcTables[0][crc >> 24];
    }
    for (; index < size; ++index) {
        crc = crcTables[0][(crc ^ bytes[index]) & 0xFF] ^ (crc >> 8);
    }
    outputCrc = crc;
}

// Both programs' images fit it whole, with room to spare; an output that
// would not fit fails as a write to a full disk does.
constexpr size_t OUTPUT_IMAGE_CAPACITY = 1 << 20;
static char outputImage[OUTPUT_IMAGE_CAPACITY];
static size_t outputImageLength;

static ssize_t WriteOutput(void*, const char* bytes, size_t size) {
    if (size > OUTPUT_IMAGE_CAPACITY - outputImageLength) {
        errno = ENOSPC;
        return -1;
    }
    memcpy(outputImage + outputImageLength, bytes, size);
    outputImageLength += size;
    AddToCrc(reinterpret_cast<const unsigned char*>(bytes), size);
    return static_cast<ssize_t>(size);
}

static int CloseOutput(void*) {
    return 0;
}

// A page replaces no file: the output is held in the worker and handed to the
// page as a download once it is complete. The replacement's life cycle is
// kept, on that.
FILE* BeginReplacement(OutputReplacement* replacement, const char* outputPath, const InputFacts&) {
    replacement->failure = NO_FAILURE_REASON;
    cookie_io_functions_t functions = {nullptr, WriteOutput, nullptr, CloseOutput};
    FILE* stream = fopencookie(nullptr, "wb", functions);
    if (stream == nullptr) {
        replacement->failure = FailureReason{FAILURE_OUT_OF_MEMORY, nullptr, 0};
        return nullptr;
    }
    setvbuf(stream, outputBuffer, _IOFBF, sizeof outputBuffer);
    PrepareCrcTables();
    outputCrc = 0xFFFFFFFFu;
    outputImageLength = 0;
    BeginOutput(outputPath);
    return stream;
}

// The only write that fails is one past the image's room in memory; no
// image is that large.
int CommitReplacement(OutputReplacement* replacement, FILE** stream) {
    bool complete = fflush(*stream) == 0 && ferror(*stream) == 0;
    complete = fclose(*stream) == 0 && complete;
    *stream = nullptr;
    if (!complete) {
        DiscardOutput();
        replacement->failure = FailureReason{FAILURE_OUT_OF_MEMORY, nullptr, 0};
        return 0;
    }
    // The browser refuses to make the download only when it lacks memory.
    if (!DeliverOutput(outputImage, outputImageLength, ~outputCrc)) {
        replacement->failure = FailureReason{FAILURE_OUT_OF_MEMORY, nullptr, 0};
        return 0;
    }
    return 1;
}

void AbandonReplacement(OutputReplacement*, FILE** stream) {
    CloseStream(stream);
    DiscardOutput();
}

void EndReplacement(OutputReplacement*, FILE** stream) {
    CloseStream(stream);
}

// No file is replaced, so nothing becomes of one.
const char* ReplacementNotice(const OutputReplacement*) {
    return nullptr;
}

// No signal ends a worker midway, and no temporary file is ever made.
void RemoveActiveTemporaryFile() {}

FailureReason ReplacementFailure(const OutputReplacement* replacement) {
    return replacement->failure;
}
