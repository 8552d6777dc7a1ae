// Any input converts to the whole single-sided D88 image, 174,768 bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "image_layouts.h"
#include "p31_to_d88.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FILE* output = std::tmpfile();
    std::FILE* input = std::tmpfile();
    if (output == nullptr || input == nullptr || (size != 0 && std::fwrite(data, 1, size, input) != size)) {
        std::abort();
    }
    std::rewind(input);
    std::rewind(output);
    ConversionResult result = ConvertP31ToD88(input, output);
    std::fclose(input);
    if (result != CONVERSION_DONE || std::fflush(output) != 0 ||
        std::ftell(output) != static_cast<long>(SINGLE_SIDED_IMAGE_SIZE)) {
        std::abort();
    }
    return 0;
}
