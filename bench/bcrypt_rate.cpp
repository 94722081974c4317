// The bcrypt ceiling of this machine: hashes per second at a given cost with a number of threads,
// straight over libxcrypt, with nothing else around the hash. Logins can never beat this figure,
// since each one checks one password.
//
//   bcrypt_rate rate THREADS SECONDS [COST]   prints "hashes_per_second=N threads=T cost=C"
//   bcrypt_rate hash PASSWORD                 prints a "$2a$10$..." hash of PASSWORD
//
// Built by bench/run.sh with g++ directly (only libxcrypt is needed).
#include <crypt.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/random.h>

namespace {

constexpr std::string_view kAlphabet =
    "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// 22 salt characters; the last one only carries 4 bits, so it is picked from the characters
// whose low bits are zero, as every bcrypt implementation writes them.
std::string RandomSalt() {
  unsigned char bytes[22];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) std::abort();
  std::string salt;
  for (int i = 0; i < 21; ++i) salt.push_back(kAlphabet[bytes[i] % 64]);
  salt.push_back(kAlphabet[(bytes[21] % 4) * 16]);
  return salt;
}

std::string Setting(int cost) {
  char prefix[16];
  std::snprintf(prefix, sizeof prefix, "$2b$%02d$", cost);
  return prefix + RandomSalt();
}

int Rate(int threads, double seconds, int cost) {
  std::atomic<long long> hashes{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      auto scratch = std::make_unique<crypt_data>();
      const std::string setting = Setting(cost);
      long long done = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (crypt_rn("bench-password", setting.c_str(), scratch.get(),
                     static_cast<int>(sizeof(crypt_data))) == nullptr) {
          std::abort();
        }
        ++done;
      }
      hashes.fetch_add(done);
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (std::thread& worker : workers) worker.join();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("hashes_per_second=%.2f threads=%d cost=%d\n", static_cast<double>(hashes) / elapsed,
              threads, cost);
  return 0;
}

int Hash(const char* password) {
  auto scratch = std::make_unique<crypt_data>();
  const char* produced =
      crypt_rn(password, Setting(10).c_str(), scratch.get(), static_cast<int>(sizeof(crypt_data)));
  if (produced == nullptr) return 1;
  std::string hash(produced);
  hash[2] = 'a';  // the stored form the service writes
  std::printf("%s\n", hash.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "rate" && (argc == 4 || argc == 5)) {
    return Rate(std::atoi(argv[2]), std::atof(argv[3]), argc == 5 ? std::atoi(argv[4]) : 10);
  }
  if (mode == "hash" && argc == 3) return Hash(argv[2]);
  std::fprintf(stderr, "usage: bcrypt_rate rate THREADS SECONDS [COST] | hash PASSWORD\n");
  return 2;
}
