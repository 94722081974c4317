// Time per decode of the JSON the service reads on every create, update and login, and of the
// claims and header of every token it checks. Each case is decoded ITERATIONS times per round;
// the line shows the fastest and the median round, in nanoseconds per decode. The fastest round
// is the figure to compare on a shared machine, the median shows how noisy it was.
//
//   json_decode_bench [ROUNDS [ITERATIONS [CASE]]]      defaults: 15 200000, every case
//
// With CASE, only that case runs (todo_create, todo_full, login, jwt_claims, jwt_header), so
// that bench/json_decode.sh --instructions can count the instructions of one case alone.
//
// Built and run by bench/json_decode.sh (Release).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "model/todo.h"
#include "model/user.h"
#include "utils/model_utils/jwt_model.h"

namespace {

// Bodies as clients send them and segments as the service writes them.
constexpr std::string_view kTodoCreate =
    R"({"title":"Buy milk and bread","description":"Two litres of semi-skimmed milk, one loaf)"
    R"( of rye bread","completed":false})";
constexpr std::string_view kTodoFull =
    R"({"id":"1842","title":"Buy milk and bread","description":"Two litres of semi-skimmed milk,)"
    R"( one loaf of rye bread","completed":true,"user_id":"42",)"
    R"("created_at":"2026-12-16T09:04:32.123456Z","updated_at":"2026-12-16T09:05:10Z"})";
constexpr std::string_view kLogin = R"({"username":"alice","password":"correct horse battery"})";
constexpr std::string_view kClaims =
    R"({"iss":"Tarnwick","exp":1781600000,"UserId":"42","Role":"user"})";
constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";

// Whatever a decode produced, folded into a sum the compiler must keep.
volatile std::size_t sink = 0;

const char* only = nullptr;  // the one case to run, or every case

template <class Decode>
void Measure(const char* name, int rounds, long iterations, Decode decode) {
  if (only != nullptr && std::string_view(only) != name) return;
  std::vector<double> per_decode;
  for (int round = 0; round < rounds; ++round) {
    std::size_t sum = 0;
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < iterations; ++i) sum += decode();
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    sink = sink + sum;
    per_decode.push_back(took.count() / static_cast<double>(iterations));
  }
  std::sort(per_decode.begin(), per_decode.end());
  std::printf("%-12s ns_per_decode min=%7.1f median=%7.1f\n", name, per_decode.front(),
              per_decode[per_decode.size() / 2]);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  const long iterations = argc > 2 ? std::atol(argv[2]) : 200000;
  if (argc > 3) only = argv[3];
  if (rounds < 1 || iterations < 1) {
    std::fprintf(stderr, "usage: json_decode_bench [ROUNDS [ITERATIONS [CASE]]]\n");
    return 2;
  }
  using tarnwick::Todo;
  using tarnwick::UserCredential;
  Measure("todo_create", rounds, iterations, [] {
    Todo todo;
    if (!tarnwick::ReadJson(kTodoCreate, todo)) std::abort();
    return todo.Title.size() + todo.Description.size();
  });
  Measure("todo_full", rounds, iterations, [] {
    Todo todo;
    if (!tarnwick::ReadJson(kTodoFull, todo)) std::abort();
    return todo.Title.size() + todo.UserID.size() + (todo.CreatedAt ? 1 : 0);
  });
  Measure("login", rounds, iterations, [] {
    UserCredential user;
    if (!tarnwick::ReadJson(kLogin, user)) std::abort();
    return user.Username.size() + user.Password.size();
  });
  Measure("jwt_claims", rounds, iterations, [] {
    const auto claims = tarnwick::DecodeClaims(kClaims);
    if (!claims) std::abort();
    return claims->UserId.size() + static_cast<std::size_t>(*claims->ExpiresAt & 1);
  });
  Measure("jwt_header", rounds, iterations, [] {
    const auto alg = tarnwick::DecodeHeaderAlg(kHeader);
    if (!alg || !*alg) std::abort();
    return (*alg)->size();
  });
  return 0;
}
