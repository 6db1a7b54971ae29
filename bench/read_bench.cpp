// gmres-read-bench: the time ReadCsr takes to read Matrix Market files into CSR, best of several
// reads, with a checksum of the CSR read so that another reader's result can be compared with it
// (bench/read_speed.py runs it beside SciPy's reader on the same files).
//
//   gmres-read-bench [--reps N] [--threads 1|2] [--block-bytes B] FILE...
//
// One JSON object a line per file: its bytes, the sizes, the entries stored, each read's seconds,
// the best, the least CPU time a read took (all threads), MB/s (10^6 bytes of file a second at the
// best), the peak resident memory of this process so far, and the checksums of rowPtr, colInd and
// values.
#include <time.h>

#include <CLI/CLI.hpp>
#include <bit>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "io/matrix_io_tuned.h"
#include "io/json_text.h"
#include "io/matrix_io.h"

using namespace gpugmres;

namespace {

// Sum over k of (k + 1) * bits(x[k]) modulo 2^64: the same array gives the same number whatever
// reader produced it (numpy computes it in one line).
template <class T>
std::uint64_t Checksum(const std::vector<T>& x) {
  std::uint64_t sum = 0;
  for (std::size_t k = 0; k < x.size(); ++k) {
    std::uint64_t bits = 0;
    if constexpr (sizeof(T) == 8) {
      bits = std::bit_cast<std::uint64_t>(x[k]);
    } else {
      bits = static_cast<std::uint64_t>(static_cast<std::int64_t>(x[k]));
    }
    sum += (k + 1) * bits;
  }
  return sum;
}

// CPU time of the process, all its threads.
double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// VmHWM of /proc/self/status: the peak resident memory of this process image (getrusage's figure
// would include what the parent held when it forked us).
std::int64_t PeakResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("The time ReadCsr takes to read Matrix Market files into CSR.");
  std::vector<std::string> files;
  int reps = 3;
  int threads = 2;
  std::size_t blockBytes = io::CsrReadTuning{}.blockBytes;
  app.add_option("files", files, "Matrix Market or .npy files")->required()->check(CLI::ExistingFile);
  app.add_option("--reps", reps, "reads of each file; the best counts")->check(CLI::Range(1, 1000));
  app.add_option("--threads", threads, "threads that parse the text")->check(CLI::Range(1, 2));
  app.add_option("--block-bytes", blockBytes, "bytes of text each thread reads at a time")
      ->check(CLI::Range(1, 1 << 30));
  CLI11_PARSE(app, argc, argv);

  io::CsrReadTuning tuning;
  tuning.threads = threads;
  tuning.blockBytes = blockBytes;
  try {
    for (const std::string& path : files) {
      std::vector<double> seconds, cpuSeconds;
      io::CsrBlock a;
      for (int r = 0; r < reps; ++r) {
        a = io::CsrBlock();  // the previous result freed before the next read
        std::ifstream in(path, std::ios::binary);
        const double cpu = CpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        a = io::ReadCsrTuned(in, path, 0, -1, {}, {}, tuning);
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        cpuSeconds.push_back(CpuSeconds() - cpu);
      }
      double best = seconds[0], bestCpu = cpuSeconds[0];
      for (double s : seconds) best = std::min(best, s);
      for (double s : cpuSeconds) bestCpu = std::min(bestCpu, s);
      const auto bytes = static_cast<std::int64_t>(std::filesystem::file_size(path));
      std::cout << "{\"file\": " << io::JsonString(path) << ", \"bytes\": " << bytes << ", \"rows\": " << a.rows
                << ", \"cols\": " << a.cols << ", \"nnz\": " << a.nnz() << ", \"threads\": " << threads
                << ", \"seconds\": [";
      for (std::size_t k = 0; k < seconds.size(); ++k) std::cout << (k > 0 ? ", " : "") << seconds[k];
      std::cout << "], \"best_seconds\": " << best << ", \"best_cpu_seconds\": " << bestCpu
                << ", \"mb_per_s\": " << static_cast<double>(bytes) / best / 1e6
                << ", \"peak_rss_bytes\": " << PeakResidentBytes() << ", \"checksum_rowptr\": " << Checksum(a.rowPtr)
                << ", \"checksum_colind\": " << Checksum(a.colInd) << ", \"checksum_values\": " << Checksum(a.values)
                << "}" << std::endl;
    }
  } catch (const io::IoError& e) {
    std::cerr << "gmres-read-bench: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
