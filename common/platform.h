// The operating-system layer. Everything above it sees only standard streams
// and these few operations; each system has its own implementation file.
#ifndef COMMON_PLATFORM_H
#define COMMON_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Bytes a path buffer holds, the terminating zero included: the longest path
// the system itself will open.
#if defined(_WIN32)
constexpr size_t PATH_CAPACITY = 260;
#else
constexpr size_t PATH_CAPACITY = 4096;
#endif

enum MessageKind { MESSAGE_SUCCESS, MESSAGE_FAILURE };

// Reports the outcome of a run to the user, once.
void ShowMessage(const char* caption, const char* text, MessageKind kind);

// The '.' that begins the extension of the last path component, or the
// terminating zero when that component has none.
const char* FindPathExtension(const char* path);

// Opens a file for binary reading; others may read it but not write it while
// it is open. Refuses anything that is not a file (a directory, say). One
// input stream is open at a time.
FILE* OpenInputStream(const char* path);

// Creates or truncates the output for binary writing, not shared with anyone.
// Refuses when the output name leads to the very file that inputPath names,
// so that the input is never written. One output stream is open at a time.
FILE* CreateOutputStream(const char* outputPath, const char* inputPath);

// Hands everything written so far to the system and checks that no write
// failed. Returns 1 when the output is complete. May close the stream (and
// set it to null) where holding it open protects nothing.
int SettleOutputStream(FILE** stream);

// Closes the stream if it is open and sets it to null.
void CloseStream(FILE** stream);

// Removes an output that could not be completed. Only a plain file of that
// name is removed; a link or a device is left where the user put it.
void RemoveIncompleteOutput(const char* path);

// Positions a stream anywhere in a file, beyond 2 GiB too. Returns 1 on success.
int SeekStream(FILE* stream, uint64_t offset);

// Length of the file behind a stream; the position is left unspecified.
// Returns 1 on success.
int StreamLength(FILE* stream, uint64_t* length);

#endif
