// The Windows replacement driven as the front end drives it, with each of its
// system calls made to fail in turn through the layer's table of calls: what
// stood under the output's name stays as it was, nothing is left beside it,
// and the reason given is the one the system gave. The Recycle Bin is a
// folder of the test's own, so that what went there can be looked at.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "output_replacement.h"
#include "system_files.h"

namespace {

std::wstring scratch;  // the test's folder
std::wstring bin;      // where the fake Recycle Bin puts what it takes

std::string Utf8(const std::wstring& text) {
    int length = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, bytes.data(), length, nullptr, nullptr);
    bytes.resize(bytes.size() - 1);
    return bytes;
}

std::vector<std::wstring> Listing(const std::wstring& folder) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = found.cFileName;
            if (name != L"." && name != L"..") {
                names.push_back(name);
            }
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string ReadAll(const std::wstring& path) {
    std::string bytes;
    FILE* file = _wfopen(path.c_str(), L"rb");
    if (file != nullptr) {
        char buffer[4096];
        size_t got;
        while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) {
            bytes.append(buffer, got);
        }
        fclose(file);
    }
    return bytes;
}

void WriteAll(const std::wstring& path, const std::string& bytes) {
    FILE* file = _wfopen(path.c_str(), L"wb");
    ASSERT_NE(file, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), file);
    fclose(file);
}

void Empty(const std::wstring& folder) {
    for (const auto& name : Listing(folder)) {
        DeleteFileW((folder + L"\\" + name).c_str());
    }
}

// The fake Recycle Bin: the one name given moves into the test's bin folder.
int WINAPI RecycleIntoBin(LPSHFILEOPSTRUCTW operation) {
    std::wstring from = operation->pFrom;
    std::wstring name = from.substr(from.find_last_of(L'\\') + 1);
    return MoveFileExW(from.c_str(), (bin + L"\\" + name).c_str(), 0) ? 0 : 1;
}

constexpr int EVERY_CALL = -1;

// What the fake Recycle Bin holds.
HRESULT WINAPI CountBin(LPCWSTR, LPSHQUERYRBINFO bins) {
    bins->i64NumItems = static_cast<int64_t>(Listing(bin).size());
    return S_OK;
}

// Which call of a replaced function fails (counted from 1), and with which
// error: the rest are the system's own.
struct Fault {
    int failingCall;
    DWORD error;
    int calls;
    bool Fails() { return ++calls == failingCall || failingCall == EVERY_CALL; }
};
Fault fault;

BOOL Fail() {
    SetLastError(fault.error);
    return FALSE;
}

// The new file is the one made with CREATE_NEW.
HANDLE WINAPI CreateFailing(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                            DWORD disposition, DWORD flags, HANDLE model) {
    if (disposition == CREATE_NEW && fault.Fails()) {
        SetLastError(fault.error);
        return INVALID_HANDLE_VALUE;
    }
    return CreateFileW(name, access, share, security, disposition, flags, model);
}

// The new file made so that no write reaches it.
HANDLE WINAPI CreateUnwritable(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                               DWORD disposition, DWORD flags, HANDLE model) {
    if (disposition == CREATE_NEW) {
        fault.Fails();  // counted only
        access = GENERIC_READ;
    }
    return CreateFileW(name, access, share, security, disposition, flags, model);
}

// The output opened for writing (never the new file, nor a look at a name).
HANDLE WINAPI OpenForWritingFailing(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                    DWORD disposition, DWORD flags, HANDLE model) {
    if (disposition == OPEN_EXISTING && (access & GENERIC_WRITE) != 0 && fault.Fails()) {
        SetLastError(fault.error);
        return INVALID_HANDLE_VALUE;
    }
    return CreateFileW(name, access, share, security, disposition, flags, model);
}

BOOL WINAPI FlushFailing(HANDLE file) {
    return fault.Fails() ? Fail() : FlushFileBuffers(file);
}

BOOL WINAPI LinkFailing(LPCWSTR link, LPCWSTR target, LPSECURITY_ATTRIBUTES security) {
    return fault.Fails() ? Fail() : CreateHardLinkW(link, target, security);
}

BOOL WINAPI CopyFailing(LPCWSTR from, LPCWSTR to, BOOL failIfExists) {
    return fault.Fails() ? Fail() : CopyFileW(from, to, failIfExists);
}

int WINAPI RecycleFailing(LPSHFILEOPSTRUCTW operation) {
    return fault.Fails() ? ERROR_ACCESS_DENIED : RecycleIntoBin(operation);
}

// A Recycle Bin that is turned off: the shell deletes the file for good.
int WINAPI DeleteForGood(LPSHFILEOPSTRUCTW operation) {
    fault.Fails();  // counted only
    return DeleteFileW(operation->pFrom) ? 0 : 1;
}

BOOL WINAPI MoveFailing(LPCWSTR from, LPCWSTR to, DWORD flags) {
    return fault.Fails() ? Fail() : MoveFileExW(from, to, flags);
}

// A close that lets go of the handle but says it failed.
BOOL WINAPI CloseFailing(HANDLE handle) {
    CloseHandle(handle);
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}

template <typename Function>
void Put(const char* name, Function* function) {
    ASSERT_EQ(ReplaceSystemCall(name, reinterpret_cast<void (*)()>(function)), 1) << name;
}

constexpr const char* REPLACED_CALLS[] = {"CreateFileW",      "FlushFileBuffers",   "CreateHardLinkW",
                                          "CopyFileW",        "SHFileOperationW",   "SHQueryRecycleBinW",
                                          "MoveFileExW",      "CloseHandle"};

struct Outcome {
    bool created;
    FailureReason failure;
    std::string notice;
};

// Replaces the output as the front end does: the image written through the
// stream, committed, abandoned after any failure.
Outcome Replace(const std::wstring& output, const std::string& image) {
    OutputReplacement replacement;
    InputFacts input = {};
    FILE* stream = BeginReplacement(&replacement, Utf8(output).c_str(), input);
    if (stream == nullptr) {
        return {false, ReplacementFailure(&replacement), ""};
    }
    bool written = fwrite(image.data(), 1, image.size(), stream) == image.size();
    bool created = written && CommitReplacement(&replacement, &stream) == 1;
    const char* notice = ReplacementNotice(&replacement);
    Outcome outcome = {created, NO_FAILURE_REASON, notice != nullptr ? notice : ""};
    if (created) {
        EndReplacement(&replacement, &stream);
    } else {
        AbandonReplacement(&replacement, &stream);
        outcome.failure = ReplacementFailure(&replacement);
    }
    return outcome;
}

std::string ReasonText(const FailureReason& reason) {
    char text[256] = "";
    AppendFailureReason(text, sizeof text, reason);
    return text;
}

class ReplacementSteps : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t temporary[MAX_PATH];
        GetTempPathW(MAX_PATH, temporary);
        scratch = std::wstring(temporary) + L"replacement-steps-" + std::to_wstring(GetCurrentProcessId());
        bin = scratch + L"-bin";
        CreateDirectoryW(scratch.c_str(), nullptr);
        CreateDirectoryW(bin.c_str(), nullptr);
        Empty(scratch);
        Empty(bin);
        fault = {0, ERROR_SUCCESS, 0};
        Put("SHFileOperationW", &RecycleIntoBin);
        Put("SHQueryRecycleBinW", &CountBin);
    }
    void TearDown() override {
        for (const char* name : REPLACED_CALLS) {
            ReplaceSystemCall(name, nullptr);
        }
        Empty(scratch);
        Empty(bin);
        RemoveDirectoryW(scratch.c_str());
        RemoveDirectoryW(bin.c_str());
    }
    std::wstring Output() const { return scratch + L"\\GAME.D88"; }
};

const std::string OLD_IMAGE(3000, 'o');
const std::string NEW_IMAGE(70000, 'n');  // more than the stream's buffer holds

TEST_F(ReplacementSteps, ANewOutputIsCreatedAndNothingIsRecycled) {
    Outcome outcome = Replace(Output(), NEW_IMAGE);
    EXPECT_TRUE(outcome.created);
    EXPECT_EQ(ReadAll(Output()), NEW_IMAGE);
    EXPECT_EQ(Listing(scratch), std::vector<std::wstring>{L"GAME.D88"});
    EXPECT_TRUE(Listing(bin).empty());
    EXPECT_EQ(outcome.notice, "");
}

TEST_F(ReplacementSteps, TheOldFileGoesToTheRecycleBinWhole) {
    WriteAll(Output(), OLD_IMAGE);
    Outcome outcome = Replace(Output(), NEW_IMAGE);
    EXPECT_TRUE(outcome.created);
    EXPECT_EQ(ReadAll(Output()), NEW_IMAGE);
    EXPECT_EQ(Listing(scratch), std::vector<std::wstring>{L"GAME.D88"});
    EXPECT_EQ(ReadAll(bin + L"\\GAME.D88"), OLD_IMAGE);
    EXPECT_EQ(outcome.notice, "The old file went to the Recycle Bin.");
}

TEST_F(ReplacementSteps, AnOutputThatHoldsTheImageAlreadyIsKeptAsItIs) {
    WriteAll(Output(), NEW_IMAGE);
    Outcome outcome = Replace(Output(), NEW_IMAGE);
    EXPECT_TRUE(outcome.created);
    EXPECT_EQ(ReadAll(Output()), NEW_IMAGE);
    EXPECT_EQ(Listing(scratch), std::vector<std::wstring>{L"GAME.D88"});
    EXPECT_TRUE(Listing(bin).empty());
}

// The rule's way: a new file under the name; the file's other name keeps the
// old bytes, and they are in the Recycle Bin too.
TEST_F(ReplacementSteps, AHardLinkedOutputIsReplacedByANewFile) {
    WriteAll(Output(), OLD_IMAGE);
    ASSERT_TRUE(CreateHardLinkW((scratch + L"\\OTHER.D88").c_str(), Output().c_str(), nullptr));
    Outcome outcome = Replace(Output(), NEW_IMAGE);
    EXPECT_TRUE(outcome.created);
    EXPECT_EQ(ReadAll(Output()), NEW_IMAGE);
    EXPECT_EQ(ReadAll(scratch + L"\\OTHER.D88"), OLD_IMAGE);
    EXPECT_EQ(Listing(scratch), (std::vector<std::wstring>{L"GAME.D88", L"OTHER.D88"}));
    EXPECT_EQ(ReadAll(bin + L"\\GAME.D88"), OLD_IMAGE);
}

// A disk without hard links (FAT, exFAT) keeps the old file by a copy while
// it is recycled.
TEST_F(ReplacementSteps, WithoutHardLinksTheOldFileIsKeptByACopy) {
    WriteAll(Output(), OLD_IMAGE);
    fault = {1, ERROR_INVALID_FUNCTION, 0};
    Put("CreateHardLinkW", &LinkFailing);
    Outcome outcome = Replace(Output(), NEW_IMAGE);
    EXPECT_EQ(fault.calls, 1);
    EXPECT_TRUE(outcome.created);
    EXPECT_EQ(ReadAll(Output()), NEW_IMAGE);
    EXPECT_EQ(Listing(scratch), std::vector<std::wstring>{L"GAME.D88"});
    EXPECT_EQ(ReadAll(bin + L"\\GAME.D88"), OLD_IMAGE);
}

// A close the system says failed has lost nothing: the handle is gone all the
// same.
TEST_F(ReplacementSteps, AFailedCloseLosesNothing) {
    WriteAll(Output(), OLD_IMAGE);
    Put("CloseHandle", &CloseFailing);
    Outcome outcome = Replace(Output(), NEW_IMAGE);
    EXPECT_TRUE(outcome.created);
    EXPECT_EQ(ReadAll(Output()), NEW_IMAGE);
    EXPECT_EQ(Listing(scratch), std::vector<std::wstring>{L"GAME.D88"});
    EXPECT_EQ(ReadAll(bin + L"\\GAME.D88"), OLD_IMAGE);
}

template <typename Function>
void (*Any(Function* function))() {
    return reinterpret_cast<void (*)()>(function);
}

// The shell takes no path of 248 units or more: such an old file is not
// replaced, since the Recycle Bin could not keep it.
TEST_F(ReplacementSteps, AnOldFileThatTheRecycleBinCantTakeIsNotReplaced) {
    const std::wstring deep = L"\\\\?\\" + scratch + L"\\" + std::wstring(240, L'd');
    ASSERT_TRUE(CreateDirectoryW(deep.c_str(), nullptr));
    const std::wstring output = deep + L"\\GAME.D88";
    WriteAll(output, OLD_IMAGE);
    Outcome outcome = Replace(scratch + L"\\" + std::wstring(240, L'd') + L"\\GAME.D88", NEW_IMAGE);
    EXPECT_FALSE(outcome.created);
    EXPECT_EQ(outcome.failure.kind, FAILURE_TOO_LONG_TO_RECYCLE);
    EXPECT_EQ(ReadAll(output), OLD_IMAGE);
    EXPECT_EQ(Listing(deep), std::vector<std::wstring>{L"GAME.D88"});
    EXPECT_TRUE(Listing(bin).empty());
    Empty(deep);
    RemoveDirectoryW(deep.c_str());
}

struct FailingStep {
    const char* name;
    const char* calls[2];       // the system functions replaced (one or two)
    void (*functions[2])();
    int failingCall;
    DWORD error;
    bool oldFile;               // a file stands under the name
    FailureReason reason;       // what the run says
    bool recycled;              // the old file reached the Recycle Bin before the step failed
};

const FailingStep FAILING_STEPS[] = {
    {"create, folder not the user's", {"CreateFileW"}, {Any(&CreateFailing)}, 1, ERROR_ACCESS_DENIED, true,
     {FAILURE_NOT_PERMITTED, nullptr, 0}, false},
    {"create, disk read-only", {"CreateFileW"}, {Any(&CreateFailing)}, 1, ERROR_WRITE_PROTECT, false,
     {FAILURE_READ_ONLY_MEDIA, nullptr, 0}, false},
    {"create, disk full", {"CreateFileW"}, {Any(&CreateFailing)}, 1, ERROR_DISK_FULL, true,
     {FAILURE_DISK_FULL, nullptr, 0}, false},
    {"output held by another program", {"CreateFileW"}, {Any(&OpenForWritingFailing)}, 1, ERROR_SHARING_VIOLATION,
     true, {FAILURE_IN_USE, nullptr, 0}, false},
    {"write", {"CreateFileW"}, {Any(&CreateUnwritable)}, 0, ERROR_SUCCESS, true,
     {FAILURE_NOT_PERMITTED, nullptr, 0}, false},
    {"flush, device error", {"FlushFileBuffers"}, {Any(&FlushFailing)}, 1, ERROR_IO_DEVICE, true,
     {FAILURE_DEVICE_ERROR, nullptr, 0}, false},
    {"flush, unsupported", {"FlushFileBuffers"}, {Any(&FlushFailing)}, 1, ERROR_INVALID_FUNCTION, false,
     {FAILURE_UNSUPPORTED, "sync", 0}, false},
    {"second name, disk full", {"CreateHardLinkW", "CopyFileW"}, {Any(&LinkFailing), Any(&CopyFailing)},
     EVERY_CALL, ERROR_DISK_FULL, true, {FAILURE_DISK_FULL, nullptr, 0}, false},
    {"recycle", {"SHFileOperationW"}, {Any(&RecycleFailing)}, 1, ERROR_SUCCESS, true,
     {FAILURE_NOT_RECYCLED, nullptr, 0}, false},
    {"recycle, the Bin turned off", {"SHFileOperationW"}, {Any(&DeleteForGood)}, EVERY_CALL, ERROR_SUCCESS, true,
     {FAILURE_NOT_RECYCLED, nullptr, 0}, false},
    {"move, unsupported", {"MoveFileExW"}, {Any(&MoveFailing)}, 1, ERROR_NOT_SUPPORTED, true,
     {FAILURE_UNSUPPORTED, "rename", 0}, true},
    {"move, no old file", {"MoveFileExW"}, {Any(&MoveFailing)}, 1, ERROR_DISK_FULL, false,
     {FAILURE_DISK_FULL, nullptr, 0}, false},
};

TEST_F(ReplacementSteps, AFailingStepLeavesTheNameAsItWasAndSaysWhy) {
    for (const FailingStep& step : FAILING_STEPS) {
        SCOPED_TRACE(step.name);
        Empty(scratch);
        Empty(bin);
        if (step.oldFile) {
            WriteAll(Output(), OLD_IMAGE);
        }
        fault = {step.failingCall, step.error, 0};
        for (int k = 0; k < 2 && step.calls[k] != nullptr; ++k) {
            ASSERT_EQ(ReplaceSystemCall(step.calls[k], step.functions[k]), 1);
        }
        Outcome outcome = Replace(Output(), NEW_IMAGE);
        for (int k = 0; k < 2 && step.calls[k] != nullptr; ++k) {
            ReplaceSystemCall(step.calls[k], nullptr);
        }
        Put("SHFileOperationW", &RecycleIntoBin);

        EXPECT_GE(fault.calls, 1) << "the step was never taken";
        EXPECT_FALSE(outcome.created);
        EXPECT_EQ(outcome.failure.kind, step.reason.kind) << ReasonText(outcome.failure);
        EXPECT_EQ(ReasonText(outcome.failure), ReasonText(step.reason));
        if (step.oldFile) {
            EXPECT_EQ(ReadAll(Output()), OLD_IMAGE);
            EXPECT_EQ(Listing(scratch), std::vector<std::wstring>{L"GAME.D88"});
        } else {
            EXPECT_TRUE(Listing(scratch).empty());
        }
        if (step.recycled) {
            EXPECT_EQ(ReadAll(bin + L"\\GAME.D88"), OLD_IMAGE);
        } else {
            EXPECT_TRUE(Listing(bin).empty());
        }
    }
}

TEST(ReasonForError, TheSystemsErrorsInTheUsersWords) {
    const struct {
        DWORD error;
        const char* operation;
        FailureKind kind;
    } cases[] = {
        {ERROR_ACCESS_DENIED, "create", FAILURE_NOT_PERMITTED},
        {ERROR_DISK_FULL, "write", FAILURE_DISK_FULL},
        {ERROR_HANDLE_DISK_FULL, "write", FAILURE_DISK_FULL},
        {ERROR_FILE_NOT_FOUND, "open", FAILURE_MISSING},
        {ERROR_PATH_NOT_FOUND, "open", FAILURE_MISSING},
        {ERROR_SHARING_VIOLATION, "open", FAILURE_IN_USE},
        {ERROR_LOCK_VIOLATION, "write", FAILURE_IN_USE},
        {ERROR_WRITE_PROTECT, "create", FAILURE_READ_ONLY_MEDIA},
        {ERROR_NOT_SUPPORTED, "rename", FAILURE_UNSUPPORTED},
        {ERROR_INVALID_FUNCTION, "sync", FAILURE_UNSUPPORTED},
        {ERROR_CRC, "write", FAILURE_DEVICE_ERROR},
        {ERROR_FILENAME_EXCED_RANGE, "create", FAILURE_NAME_TOO_LONG},
        {ERROR_SUCCESS, "open", FAILURE_UNKNOWN},
        {ERROR_INVALID_PARAMETER, "rename", FAILURE_SYSTEM_ERROR},
    };
    for (const auto& c : cases) {
        FailureReason reason = ReasonForError(c.error, c.operation);
        EXPECT_EQ(reason.kind, c.kind) << c.error;
        if (c.kind == FAILURE_UNSUPPORTED) {
            EXPECT_STREQ(reason.operation, c.operation);
        }
        if (c.kind == FAILURE_SYSTEM_ERROR) {
            EXPECT_EQ(reason.number, c.error);
        }
    }
    EXPECT_EQ(ReasonText(ReasonForError(ERROR_NOT_SUPPORTED, "rename")),
              "The file system refused an operation: rename.");
}

// The input's open says why it failed.
TEST_F(ReplacementSteps, AnInputThatCantBeOpenedSaysWhy) {
    std::wstring input = scratch + L"\\GAME.P31";
    InputFacts facts = {};
    EXPECT_EQ(OpenInputStream(Utf8(input).c_str(), &facts), nullptr);
    EXPECT_EQ(facts.failure.kind, FAILURE_MISSING);

    CreateDirectoryW(input.c_str(), nullptr);
    EXPECT_EQ(OpenInputStream(Utf8(input).c_str(), &facts), nullptr);
    EXPECT_EQ(facts.failure.kind, FAILURE_FOLDER);
    RemoveDirectoryW(input.c_str());

    WriteAll(input, OLD_IMAGE);
    HANDLE writer = CreateFileW(input.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(OpenInputStream(Utf8(input).c_str(), &facts), nullptr);
    EXPECT_EQ(facts.failure.kind, FAILURE_IN_USE);
    CloseHandle(writer);

    FILE* stream = OpenInputStream(Utf8(input).c_str(), &facts);
    ASSERT_NE(stream, nullptr);
    EXPECT_TRUE(facts.known);
    EXPECT_EQ(facts.failure.kind, FAILURE_UNKNOWN);
    fclose(stream);
}

}  // namespace
