// What formatting one log record costs for texts made to slow down its searches (runs of separators,
// quotes, escapes, encoded signs, keys and the starts of matches), against ordinary prose of the same
// size, in the same run. Each shape is formatted at 16 and 64 KiB, both within one record so all of
// it is searched:
//   - "x_prose": how many times the prose of the same size the shape costs;
//   - "growth_4x" (64 KiB only): the cost at 64 KiB over the cost at 16 KiB, 4 where the cost grows
//     with the text and 16 where a search starts over at every character.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "BenchScratch.h"
#include "BenchSmoke.h"
#include "log/LDLogMessage.h"
#include "log/TVKLogFileFormatter.h"
#include "quarra/Bundle.h"

namespace {

using namespace quarra;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kSmall = 16 * 1024;
constexpr std::size_t kLarge = 64 * 1024 - 256;

const std::string kProse = "The upload of report.pdf finished after 3 attempts in 1250 ms. ";

const std::vector<std::string>& shapes() {
    static const std::vector<std::string> all = {
        "-", "a-", "--", "1B4E28BA-2FA1-11D2-883F-0016D3CCA427-", "%40", "a%40b.", "@", "a@",
        "a@b", "a.", "@a.", "\\", "\\\"", "\\\\\"a", "\"", "'", "%22", "%27", "%2", "%3D", " ", ",",
        ":", "=", "a=", "a:", "_", "x, ", "password ", "password=", "password: a ", "password=\"\\",
        "Bearer ", "token ", "code=", "code: 1 ", "sessionId:", "(null) ", "A", "0x", "eyJ", "eyJa.",
        "name=\"password\"", "name=\"password\"\r\n", "<password ", "token:{{", "\"a\":\\\"\\\\"};
    return all;
}

std::string textOf(const std::string& shape, std::size_t size) {
    std::string text;
    while (text.size() < size)
        text += shape;
    text.resize(size);
    return text;
}

// Seconds per formatting, by text and size, as measured so far in this run.
std::map<std::pair<std::string, std::size_t>, double>& seconds() {
    static auto* measured = new std::map<std::pair<std::string, std::size_t>, double>;
    return *measured;
}

void format(benchmark::State& state, const std::string& shape, std::size_t size) {
    const LDLogMessage message(textOf(shape, size), LDLogLevelInfo, LDLogFlagInfo, 0, "A.cpp",
                               "fn", 1, nullptr, 0);
    TVKLogFileFormatter formatter;
    const auto start = Clock::now();
    for (auto _ : state) {
        auto line = formatter.formatLogMessage(message);
        if (!line) {
            state.SkipWithError("the record was not formatted");
            return;
        }
        benchmark::DoNotOptimize(line);
    }
    const double each =
        std::chrono::duration<double>(Clock::now() - start).count() / double(state.iterations());
    seconds()[{shape, size}] = each;
    state.counters["ms"] = each * 1000;
    if (auto prose = seconds().find({kProse, size}); prose != seconds().end() && shape != kProse)
        state.counters["x_prose"] = each / prose->second;
    if (auto small = seconds().find({shape, kSmall}); size == kLarge && small != seconds().end())
        state.counters["growth_4x"] = each / small->second;
}

}  // namespace

int main(int argc, char** argv) {
    setenv("HOME", bench::scratchFolder().c_str(), 1);
    setenv("XDG_DATA_HOME", bench::scratchFolder().c_str(), 1);
    Bundle::setMainBundle("com.example.benchhost");
    // The prose first: every shape is compared with it.
    std::vector<std::string> texts = {kProse};
    texts.insert(texts.end(), shapes().begin(), shapes().end());
    for (const std::string& shape : texts) {
        for (std::size_t size : {kSmall, kLarge}) {
            std::string name = "Format/" + std::string(shape == kProse ? "prose" : shape) +
                               (size == kSmall ? "/16KiB" : "/64KiB");
            benchmark::RegisterBenchmark(name.c_str(),
                                         [shape, size](benchmark::State& state) {
                                             format(state, shape, size);
                                         })
                ->Unit(benchmark::kMillisecond)
                ->MinTime(bench::minTimeOr(0.2));
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
