// Throughput of both conversion routines on regular images, and of the D88
// reader on hostile files of growing size (the complexity fit should say N
// or better).
#include <benchmark/benchmark.h>

#include "adversarial_d88.h"
#include "d88_reader.h"
#include "d88_to_p31.h"
#include "p31_to_d88.h"

namespace {

// Writes the image to a scratch file once, outside the timed loop. Each iteration then resets the
// reader, opens that file, converts it and closes it, so every pass pays for the open as well as
// the conversion. Rewinding the one temporary output lets each pass write over the last pass's
// bytes instead of growing the file.
void ConvertD88File(benchmark::State& state, const Bytes& image) {
    ScratchFolder folder;
    auto path = (folder / "IMAGE.D88").string();
    WriteFileBytes(path, image);
    FILE* output = std::tmpfile();
    for (auto _ : state) {
        std::rewind(output);
        D88Reset();
        if (!D88Open(path.c_str()) || ConvertD88ToP31(output) != CONVERSION_DONE) {
            state.SkipWithError("conversion failed");
        }
        D88Close();
    }
    std::fclose(output);
    // Both figures use the D88 input's size, not the output's: a 4 MiB image run 10 times counts
    // 41,943,040 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image.size()));
    state.SetComplexityN(static_cast<int64_t>(image.size()));
}

void BM_ConvertP31ToD88(benchmark::State& state) {
    // 655360 bytes is one whole P31 image (80 x 16 x 512). The same survey is passed to every
    // iteration.
    FILE* input = StreamWith(SeededBytes(655360, 1));
    FILE* output = std::tmpfile();
    P31Survey survey;
    for (auto _ : state) {
        std::rewind(input);
        std::rewind(output);
        if (ConvertP31ToD88(input, output, &survey) != CONVERSION_DONE) {
            state.SkipWithError("conversion failed");
        }
    }
    std::fclose(input);
    std::fclose(output);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 655360));
}
BENCHMARK(BM_ConvertP31ToD88)->Unit(benchmark::kMicrosecond);

void BM_ConvertD88ToP31Regular2D(benchmark::State& state) {
    ConvertD88File(state, RegularImage().Image());
}
BENCHMARK(BM_ConvertD88ToP31Regular2D)->Unit(benchmark::kMicrosecond);

void BM_ConvertD88ToP31Regular2DD(benchmark::State& state) {
    ConvertD88File(state, RegularImage(0x10, 160).Image());
}
BENCHMARK(BM_ConvertD88ToP31Regular2DD)->Unit(benchmark::kMicrosecond);

void BM_ConvertD88ToP31Adversarial(benchmark::State& state) {
    Adversary adversary = ADVERSARIES[state.range(0)];
    state.SetLabel(AdversaryName(adversary));
    // range(1) is in mebibytes: shifted left by 20, a value of 16 becomes 16,777,216 bytes.
    ConvertD88File(state, AdversarialD88(adversary, static_cast<size_t>(state.range(1)) << 20));
}

void AdversarialArguments(benchmark::internal::Benchmark* benchmark) {
    // Every adversary kind is paired with each of four sizes, giving four runs per kind.
    for (int64_t kind = 0; kind < static_cast<int64_t>(std::size(ADVERSARIES)); ++kind) {
        for (int64_t mebibytes : {1, 4, 16, 64}) {
            benchmark->Args({kind, mebibytes});
        }
    }
}
BENCHMARK(BM_ConvertD88ToP31Adversarial)->Apply(AdversarialArguments)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
