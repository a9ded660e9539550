// Replay driver for fuzz targets when libFuzzer is not available (g++ builds,
// CTest). Runs every file of the seed folder given on the command line, then
// a fixed number of deterministic mutations of each seed, so a regression in
// a parser shows up in every test run (and under the sanitizers in CI).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<uint8_t> readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void mutate(std::vector<uint8_t>& d, std::mt19937& rng) {
  std::uniform_int_distribution<int> op(0, 5);
  auto pos = [&](size_t n) { return n ? std::uniform_int_distribution<size_t>(0, n - 1)(rng) : 0; };
  switch (op(rng)) {
    case 0:
      if (!d.empty()) d[pos(d.size())] ^= static_cast<uint8_t>(1u << (rng() % 8));
      break;
    case 1:
      if (!d.empty()) d[pos(d.size())] = static_cast<uint8_t>(rng());
      break;
    case 2:
      d.insert(d.begin() + static_cast<long>(pos(d.size() + 1)), static_cast<uint8_t>(rng()));
      break;
    case 3:
      if (!d.empty()) d.erase(d.begin() + static_cast<long>(pos(d.size())));
      break;
    case 4:
      if (!d.empty()) d.resize(pos(d.size()));
      break;
    default: {
      if (d.size() < 2) break;
      size_t a = pos(d.size()), b = pos(d.size());
      if (a > b) std::swap(a, b);
      d.insert(d.begin() + static_cast<long>(b), d.begin() + static_cast<long>(a),
               d.begin() + static_cast<long>(b));
      if (d.size() > 1 << 16) d.resize(1 << 16);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::vector<uint8_t>> seeds;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path p(argv[i]);
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) {
      for (const auto& e : std::filesystem::directory_iterator(p))
        if (e.is_regular_file()) seeds.push_back(readFile(e.path()));
    } else if (std::filesystem::is_regular_file(p, ec)) {
      seeds.push_back(readFile(p));
    }
  }
  seeds.push_back({});
  const char* iterEnv = std::getenv("QUARVO_FUZZ_ITERATIONS");
  const int iterations = iterEnv ? std::atoi(iterEnv) : 3000;
  std::mt19937 rng(12345);
  size_t runs = 0;
  for (const auto& seed : seeds) {
    LLVMFuzzerTestOneInput(seed.data(), seed.size());
    ++runs;
    std::vector<uint8_t> cur = seed;
    for (int i = 0; i < iterations; ++i) {
      mutate(cur, rng);
      LLVMFuzzerTestOneInput(cur.data(), cur.size());
      ++runs;
      if (i % 64 == 63) cur = seed;
    }
  }
  std::printf("replayed %zu inputs from %zu seeds\n", runs, seeds.size());
  return 0;
}
