// Any file at all, through the real reader and file streams: a file that
// holds a header converts to exactly 655,360 bytes, one that does not is
// refused, and nothing crashes, leaks or hangs.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "d88_reader.h"
#include "d88_to_p31.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path =
        (std::filesystem::temp_directory_path() / ("fuzz-d88-" + std::to_string(getpid()) + ".D88")).string();
    static FILE* output = std::tmpfile();

    FILE* input = std::fopen(path.c_str(), "wb");
    if (input == nullptr || output == nullptr || (size != 0 && std::fwrite(data, 1, size, input) != size) || std::fclose(input) != 0) {
        std::abort();
    }
    std::rewind(output);
    D88Reset();
    int opened = D88Open(path.c_str());
    if (opened != (size >= D88_HEADER_SIZE - 4 ? 1 : 0)) {
        std::abort();  // acceptance goes by the file's length alone
    }
    if (opened) {
        if (ConvertD88ToP31(output) != CONVERSION_DONE || std::fflush(output) != 0 ||
            std::ftell(output) != static_cast<long>(P31_IMAGE_SIZE)) {
            std::abort();
        }
    }
    D88Close();
    return 0;
}
