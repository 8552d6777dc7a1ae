// Stream operations that every system offers in the same shape; only the name
// of the 64-bit seek differs.
#include "platform.h"

#include <cstdint>

#if defined(_WIN32)
#define SEEK_64 _fseeki64
#define TELL_64 _ftelli64
typedef __int64 Offset64;
#else
#define SEEK_64 fseeko
#define TELL_64 ftello
typedef off_t Offset64;
static_assert(sizeof(off_t) >= 8, "build with 64-bit file offsets");
#endif

void CloseStream(FILE** stream) {
    if (*stream != nullptr) {
        fclose(*stream);
        *stream = nullptr;
    }
}

int SeekStream(FILE* stream, uint64_t offset) {
    if (offset > static_cast<uint64_t>(INT64_MAX)) {
        return 0;
    }
    return SEEK_64(stream, static_cast<Offset64>(offset), SEEK_SET) == 0 ? 1 : 0;
}

int StreamLength(FILE* stream, uint64_t* length) {
    if (SEEK_64(stream, 0, SEEK_END) != 0) {
        return 0;
    }
    Offset64 end = TELL_64(stream);
    if (end < 0) {
        return 0;
    }
    *length = static_cast<uint64_t>(end);
    return 1;
}
