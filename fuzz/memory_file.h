// Inputs that live in memory (a Linux memfd) but are opened and read through
// the real file streams, and outputs that live in a buffer, so that a fuzz
// run costs no disk I/O and few system calls.
#ifndef FUZZ_MEMORY_FILE_H
#define FUZZ_MEMORY_FILE_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

struct MemoryFile {
    int descriptor;
    std::string path;  // opens the same file again, as any path does
};

inline MemoryFile MakeMemoryFile(const char* name) {
    int descriptor = memfd_create(name, 0);
    if (descriptor < 0) {
        std::abort();
    }
    return {descriptor, "/proc/self/fd/" + std::to_string(descriptor)};
}

// Makes the file hold exactly these bytes. Written over what it held and
// then cut to length, so that pages it keeps are not given up and taken anew.
inline void FillMemoryFile(const MemoryFile& file, const uint8_t* data, size_t size) {
    if ((size != 0 && pwrite(file.descriptor, data, size, 0) != static_cast<ssize_t>(size)) ||
        ftruncate(file.descriptor, static_cast<off_t>(size)) != 0) {
        std::abort();
    }
}

// An output stream over a buffer of capacity bytes, at its start for each
// run: nothing the conversion writes reaches the system. A write beyond the
// buffer fails, so an output longer than capacity - 1 shows.
template <size_t capacity>
FILE* RewoundOutput() {
    static char buffer[capacity];
    static FILE* stream = fmemopen(buffer, capacity, "wb");
    if (stream == nullptr) {
        std::abort();
    }
    std::rewind(stream);
    return stream;
}

#endif
