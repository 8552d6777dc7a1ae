// Any file at all, through the real reader and file streams: a file that
// holds a header converts to exactly 655,360 bytes and is described as
// --info describes it, one that does not is refused, and nothing crashes,
// leaks or hangs.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "d88_reader.h"
#include "d88_survey.h"
#include "d88_to_p31.h"
#include "memory_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const MemoryFile input = MakeMemoryFile("fuzz.D88");
    FillMemoryFile(input, data, size);
    FILE* output = RewoundOutput<P31_IMAGE_SIZE + 1>();

    D88Reset();
    int opened = D88Open(input.path.c_str());
    if (opened != (size >= D88_HEADER_SIZE - 4 ? 1 : 0)) {
        std::abort();  // acceptance goes by the file's length alone
    }
    if (opened) {
        if (ConvertD88ToP31(output) != CONVERSION_DONE || std::fflush(output) != 0 ||
            std::ftell(output) != static_cast<long>(P31_IMAGE_SIZE)) {
            std::abort();
        }
        D88LeftBehind leftBehind;
        TallyD88Conversion(&leftBehind);
        char notice[NOTICE_CAPACITY];
        DescribeD88LeftBehind(leftBehind, notice);
        if (leftBehind.keptSectors > P31_IMAGE_SIZE / P31_SLOT_SIZE ||
            PrintD88Description(RewoundOutput<1 << 16>()) != CONVERSION_DONE) {
            std::abort();
        }
    }
    D88Close();
    return 0;
}
