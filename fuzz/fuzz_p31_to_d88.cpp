// Any input, opened and read through the real file streams, converts to the
// whole single-sided D88 image, 174,768 bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "image_layouts.h"
#include "memory_file.h"
#include "p31_to_d88.h"
#include "platform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const MemoryFile inputFile = MakeMemoryFile("fuzz.P31");
    FillMemoryFile(inputFile, data, size);
    FILE* output = RewoundOutput<SINGLE_SIDED_IMAGE_SIZE + 1>();

    FILE* input = OpenInputStream(inputFile.path.c_str());
    if (input == nullptr) {
        std::abort();
    }
    ConversionResult result = ConvertP31ToD88(input, output);
    CloseStream(&input);
    if (result != CONVERSION_DONE || std::fflush(output) != 0 ||
        std::ftell(output) != static_cast<long>(SINGLE_SIDED_IMAGE_SIZE)) {
        std::abort();
    }
    return 0;
}
