/*
 * Turns server events (requests, closed connections, database statements, password hashing) into
 * counters, histograms and gauges held by one process-wide registry. The Count functions and the
 * two gauge classes do nothing until Enable() has set the flag, and the gauge classes look at it
 * only when constructed, so Enable() has to run before those objects are made. Series whose labels
 * are fixed are fetched once, when the shared Families object is built. Series labelled by route
 * or statement are fetched on first use and kept in maps of the recording thread, so later events
 * find them without sharing those maps between threads.
 */
#include "metrics/instruments.h"

#include <array>
#include <cctype>
#include <charconv>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarnwick::metrics {
namespace {

// From half a millisecond (a lookup by key on a warm connection) to ten seconds (the database's
// default time-out; a password hash waits in its queue for up to three).
const std::vector<double> kSecondsBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                            0.1,    0.25,  0.5,    1,     2.5,  5,     10};

// "other" must stay last: MethodIndex() leaves it out of its search and returns its index for a
// method it does not find.
constexpr std::array<std::string_view, 8> kMethods = {"GET",   "POST", "PUT",     "DELETE",
                                                      "PATCH", "HEAD", "OPTIONS", "other"};
// The entries of this table, and of the three below, are picked by casting an enumerator to an
// index, so their order must follow that of the matching enum. Swapping two names would file
// events under the wrong label without an error.
constexpr std::array<std::string_view, 4> kLimits = {"header", "body", "write", "idle"};
constexpr std::array<std::string_view, 2> kListeners = {"api", "operators"};
constexpr std::array<std::string_view, 4> kOutcomes = {"ok", "error", "timeout", "cancelled"};
constexpr std::array<std::string_view, 3> kConnectOutcomes = {"ok", "failed", "timeout"};
// Distinct statement texts one thread names; any further ones count as "other".
constexpr std::size_t kStatementTexts = 256;
// Label used in place of an empty route.
constexpr std::string_view kUnmatched = "unmatched";

// Member order matters here. The registry comes first because each family's initializer calls it,
// and the series come last because the constructor body fills them from families that must already
// be registered.
struct Families {
  Registry registry;
  Registry::Family& requests = registry.Counter(
      "tarnwick_http_requests_total",
      "Requests answered, by route pattern (\"unmatched\" for none), method and status.",
      {"route", "method", "status"});
  Registry::Family& request_seconds = registry.Histogram(
      "tarnwick_http_request_duration_seconds",
      "Time from a whole request read to its answer written, by route pattern and method.",
      {"route", "method"}, kSecondsBounds);
  Registry::Family& limit_closes = registry.Counter(
      "tarnwick_http_connections_closed_by_limit_total",
      "Connections closed because a phase outlived its time limit, by limit.", {"limit"});
  Registry::Family& answers_dropped = registry.Counter(
      "tarnwick_http_answers_dropped_total",
      "Answers given up, and their connections closed, to keep the answers waiting for their "
      "clients within the memory budget.",
      {});
  Registry::Family& room_closes = registry.Counter(
      "tarnwick_connections_closed_for_room_total",
      "Connections waiting for a request closed to make room for new ones, by listener.",
      {"listener"});
  Registry::Family& statements = registry.Counter(
      "tarnwick_db_statements_total", "Database statements finished, by statement and outcome.",
      {"statement", "outcome"});
  Registry::Family& statement_seconds = registry.Histogram(
      "tarnwick_db_statement_duration_seconds",
      "Time from a statement's call to its outcome, waiting for a connection included.",
      {"statement"}, kSecondsBounds);
  Registry::Family& connections =
      registry.Gauge("tarnwick_db_connections", "Pooled database connections by state.", {"state"});
  Registry::Family& waiting = registry.Gauge("tarnwick_db_waiting_statements",
                                             "Statements waiting for a pooled connection.", {});
  Registry::Family& replaced =
      registry.Counter("tarnwick_db_connections_replaced_total",
                       "Pooled connections dropped as broken, silent or ended by the server.", {});
  Registry::Family& read_only_closes =
      registry.Counter("tarnwick_db_read_only_closes_total",
                       "Pooled connections closed because their server no longer took writes.", {});
  Registry::Family& connect_attempts = registry.Counter(
      "tarnwick_db_connection_attempts_total",
      "Attempts to open a database connection, by outcome (ok, failed, timeout).", {"outcome"});
  Registry::Family& timeouts = registry.Counter(
      "tarnwick_db_timeouts_total",
      "Statements that failed with the database time-out, waiting or unanswered.", {});
  Registry::Family& hash_depth = registry.Gauge("tarnwick_hash_queue_depth",
                                                "Password hashing jobs waiting for a worker.", {});
  Registry::Family& hash_jobs =
      registry.Counter("tarnwick_hash_jobs_total", "Password hashing jobs finished.", {});
  Registry::Family& hash_refused = registry.Counter(
      "tarnwick_hash_refused_total", "Password hashing jobs refused: the queue was full.", {});
  Registry::Family& hash_dropped = registry.Counter(
      "tarnwick_hash_dropped_total",
      "Password hashing jobs taken out of the queue because their client left.", {});
  Registry::Family& hash_seconds = registry.Histogram(
      "tarnwick_hash_job_duration_seconds",
      "Time from a password hashing job queued to its end, waiting included.", {}, kSecondsBounds);
  Registry::Family& idempotent_replays = registry.Counter(
      "tarnwick_idempotent_replays_total",
      "Creates answered with the first answer of an earlier request with the same key.", {});

  // Series with a single label from a fixed table, at the same index as their label, so recording
  // needs an array access and no lookup by text.
  std::array<Registry::Series, kLimits.size()> limit_series{};
  std::array<Registry::Series, kConnectOutcomes.size()> connect_series{};
  std::array<Registry::Series, kListeners.size()> room_series{};
  Registry::Series dropped_series, replaced_series, read_only_series, timeout_series,
      hash_jobs_series, hash_refused_series, hash_dropped_series, hash_seconds_series,
      idempotent_replays_series;

  // Runs after all the families above are registered. Each one-label lookup passes a span of
  // length 1 over a local copy of the name.
  Families() {
    for (std::size_t i = 0; i < kLimits.size(); ++i) {
      const std::string_view value = kLimits[i];
      limit_series[i] = registry.Get(limit_closes, std::span(&value, 1));
    }
    for (std::size_t i = 0; i < kConnectOutcomes.size(); ++i) {
      const std::string_view value = kConnectOutcomes[i];
      connect_series[i] = registry.Get(connect_attempts, std::span(&value, 1));
    }
    for (std::size_t i = 0; i < kListeners.size(); ++i) {
      const std::string_view value = kListeners[i];
      room_series[i] = registry.Get(room_closes, std::span(&value, 1));
    }
    // Families without labels have a single series, fetched with an empty list of label values.
    dropped_series = registry.Get(answers_dropped, {});
    replaced_series = registry.Get(replaced, {});
    read_only_series = registry.Get(read_only_closes, {});
    timeout_series = registry.Get(timeouts, {});
    hash_jobs_series = registry.Get(hash_jobs, {});
    hash_refused_series = registry.Get(hash_refused, {});
    hash_dropped_series = registry.Get(hash_dropped, {});
    hash_seconds_series = registry.Get(hash_seconds, {});
    idempotent_replays_series = registry.Get(idempotent_replays, {});
  }
};

// The first call registers everything. Initialization of a function-local static is thread-safe,
// so threads that arrive together get the same object.
Families& All() {
  // Never destroyed: io threads and hashing workers may record until the very end of the process.
  static Families& families = *new Families();
  return families;
}

// With is_transparent here and std::equal_to<> in ByText, find() accepts a string_view directly,
// so a hit builds no temporary std::string. Stored keys and looked-up views both hash as
// string_view and therefore agree.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};
template <class T>
using ByText = std::unordered_map<std::string, T, StringHash, std::equal_to<>>;

// The comparison is exact, case included: "PATCH" gives 4, while "patch" or "TRACE" gives 7, the
// index of "other".
std::size_t MethodIndex(std::string_view method) {
  for (std::size_t i = 0; i + 1 < kMethods.size(); ++i) {
    if (kMethods[i] == method) return i;
  }
  return kMethods.size() - 1;
}

// What one thread keeps for a route and method. `ready` tells whether `duration` has been fetched;
// `statuses` is a plain list searched from the front, with one entry for each status code seen so
// far.
struct MethodSeries {
  bool ready = false;
  Registry::Series duration;
  std::vector<std::pair<int, Registry::Series>> statuses;
};
using RouteSeries = std::array<MethodSeries, kMethods.size()>;

// The series of one statement, with `outcomes` indexed by Outcome in the order of kOutcomes.
struct StatementSeries {
  std::array<Registry::Series, kOutcomes.size()> outcomes;
  Registry::Series duration;
};

// Fetches the series of all four outcomes at once, so CountStatement() can index by outcome
// without checking whether that one has been seen before.
StatementSeries MakeStatementSeries(std::string_view name) {
  Families& all = All();
  StatementSeries series;
  for (std::size_t i = 0; i < kOutcomes.size(); ++i) {
    const std::array<std::string_view, 2> values = {name, kOutcomes[i]};
    series.outcomes[i] = all.registry.Get(all.statements, values);
  }
  series.duration = all.registry.Get(all.statement_seconds, std::span(&name, 1));
  return series;
}

// Words of letters, digits and underscores, lower-cased.
std::vector<std::string> Words(std::string_view text) {
  // For example, "WHERE user_id=$1" becomes "where", "user_id", "1": the underscore stays inside a
  // word, while "=" and "$" only separate.
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    // std::isalnum and std::tolower are undefined for negative values other than EOF, which a
    // plain char above 0x7F can be.
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '_') {
      word.push_back(static_cast<char>(std::tolower(byte)));
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      // A moved-from string has unspecified content, so it is cleared before the next word is
      // collected.
      word.clear();
    }
  }
  // A word that runs to the end of the text has no separator after it to push it.
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

}  // namespace

Registry& Global() { return All().registry; }

// The families are built before the flag is set, so the first recorded event does not pay for
// registering them. Relaxed order is enough because the flag publishes no data: readers reach the
// families through All(), whose static initialization does the synchronizing.
void Enable() noexcept {
  (void)All();
  detail::enabled.store(true, std::memory_order_relaxed);
}

void CountRequest(std::string_view route, std::string_view method, int status, Duration took) {
  if (!Enabled()) return;
  // One map per thread, so it needs no lock. Entries are never removed, so `route` must be a
  // pattern from a limited set; a raw path would add an entry for each distinct URL.
  thread_local ByText<RouteSeries> routes;
  // Replaced before the lookup, so that the map key and the label values below agree.
  if (route.empty()) route = kUnmatched;
  auto found = routes.find(route);
  if (found == routes.end()) found = routes.emplace(std::string(route), RouteSeries{}).first;
  const std::size_t method_index = MethodIndex(method);
  MethodSeries& series = found->second[method_index];
  Families& all = All();
  if (!series.ready) {
    const std::array<std::string_view, 2> values = {route, kMethods[method_index]};
    series.duration = all.registry.Get(all.request_seconds, values);
    series.ready = true;
  }
  Registry::Series* counter = nullptr;
  // Codes in the list are unique, since one is added only after this search finds nothing; at most
  // one entry matches.
  for (auto& [code, known] : series.statuses) {
    if (code == status) counter = &known;
  }
  if (counter == nullptr) {
    // Twelve characters hold any 32-bit int, the longest being "-2147483648" with 11, so the
    // conversion cannot run out of room. Status 404 gives a view of 3 characters.
    char digits[12];
    const std::string_view code(digits, std::to_chars(digits, digits + sizeof digits, status).ptr);
    const std::array<std::string_view, 3> values = {route, kMethods[method_index], code};
    // Growing the vector can move its entries, so this pointer is good only until the next
    // insertion and is not kept beyond this call.
    counter = &series.statuses.emplace_back(status, all.registry.Get(all.requests, values)).second;
  }
  all.registry.Add(*counter);
  all.registry.Observe(series.duration, took);
}

void CountTimeLimitClose(TimeLimit limit) {
  if (!Enabled()) return;
  All().registry.Add(All().limit_series[static_cast<std::size_t>(limit)]);
}

void CountAnswerDropped() {
  if (Enabled()) All().registry.Add(All().dropped_series);
}

void CountClosedForRoom(Listener listener) {
  if (Enabled()) All().registry.Add(All().room_series[static_cast<std::size_t>(listener)]);
}

// The map is keyed by the full SQL text, so StatementName() runs only the first time a thread
// meets a text. Different texts may shorten to the same name and then report under the same label.
void CountStatement(std::string_view sql, Outcome outcome, Duration took) {
  if (!Enabled()) return;
  thread_local ByText<StatementSeries> statements;
  thread_local std::optional<StatementSeries> other;
  auto found = statements.find(sql);
  const StatementSeries* series = nullptr;
  if (found != statements.end()) {
    series = &found->second;
  } else if (statements.size() < kStatementTexts) {
    series = &statements.emplace(std::string(sql), MakeStatementSeries(StatementName(sql)))
                  .first->second;
  } else {
    // Made once per thread, at the first text that no longer fits, and reused for all later ones.
    if (!other) other = MakeStatementSeries("other");
    series = &*other;
  }
  Families& all = All();
  all.registry.Add(series->outcomes[static_cast<std::size_t>(outcome)]);
  all.registry.Observe(series->duration, took);
  // A timeout is counted twice on purpose of the two families: under its statement with outcome
  // "timeout", and in the total that has no labels.
  if (outcome == Outcome::kTimeout) all.registry.Add(all.timeout_series);
}

void CountIdempotentReplay() {
  if (Enabled()) All().registry.Add(All().idempotent_replays_series);
}

void CountConnectionReplaced() {
  if (Enabled()) All().registry.Add(All().replaced_series);
}

void CountReadOnlyClose() {
  if (Enabled()) All().registry.Add(All().read_only_series);
}

void CountConnectAttempt(ConnectOutcome outcome) {
  if (Enabled()) All().registry.Add(All().connect_series[static_cast<std::size_t>(outcome)]);
}

// The order of `states` is shared by kStates in the constructor and the fixed indices in Set();
// change all three together.
struct PoolGauges::Gauges {
  std::array<std::unique_ptr<Registry::LiveGauge>, 3> states;  // idle, busy, connecting
  std::unique_ptr<Registry::LiveGauge> waiting;
};

// When recording is off at this point, gauges_ stays empty and Set() does nothing for the whole
// life of the object, even if Enable() is called later.
PoolGauges::PoolGauges() {
  if (!Enabled()) return;
  Families& all = All();
  gauges_ = std::make_unique<Gauges>();
  constexpr std::array<std::string_view, 3> kStates = {"idle", "busy", "connecting"};
  for (std::size_t i = 0; i < kStates.size(); ++i) {
    gauges_->states[i] = std::make_unique<Registry::LiveGauge>(all.registry, all.connections,
                                                               std::span(&kStates[i], 1));
  }
  gauges_->waiting = std::make_unique<Registry::LiveGauge>(all.registry, all.waiting,
                                                           std::span<const std::string_view>());
}

// Defined here because Gauges is a complete type only in this file, and destroying it requires
// that.
PoolGauges::~PoolGauges() = default;

// Takes the current totals, not changes to them.
void PoolGauges::Set(int idle, int busy, int connecting, int waiting) noexcept {
  if (!gauges_) return;
  gauges_->states[0]->Set(idle);
  gauges_->states[1]->Set(busy);
  gauges_->states[2]->Set(connecting);
  gauges_->waiting->Set(waiting);
}

// `took` covers the wait in the queue as well as the hashing, as the histogram's help text says.
void CountHashJob(Duration took) {
  if (!Enabled()) return;
  Families& all = All();
  all.registry.Add(all.hash_jobs_series);
  all.registry.Observe(all.hash_seconds_series, took);
}

void CountHashRefused() {
  if (Enabled()) All().registry.Add(All().hash_refused_series);
}

void CountHashDropped() {
  if (Enabled()) All().registry.Add(All().hash_dropped_series);
}

// As with PoolGauges, the choice is made once: an object constructed while recording is off never
// reports.
QueueDepthGauge::QueueDepthGauge() {
  if (!Enabled()) return;
  gauge_ = std::make_unique<Registry::LiveGauge>(All().registry, All().hash_depth,
                                                 std::span<const std::string_view>());
}

QueueDepthGauge::~QueueDepthGauge() = default;

void QueueDepthGauge::Set(std::size_t depth) noexcept {
  if (gauge_) gauge_->Set(static_cast<std::int64_t>(depth));
}

std::string StatementName(std::string_view sql) {
  const std::vector<std::string> words = Words(sql);
  // Text without a single word, such as "" or ";", has no front() to read.
  if (words.empty()) return "empty";
  std::string name = words.front();
  auto after = [&words](std::string_view keyword) -> std::string {
    // Finds the first occurrence only. The bound leaves out the last word, so a keyword that ends
    // the text gives an empty string instead of a read past the end.
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
      if (words[i] == keyword) return words[i + 1];
    }
    return {};
  };
  std::string table;
  if (name == "select" || name == "delete") {
    table = after("from");
  } else if (name == "insert") {
    table = after("into");
  } else if (name == "update") {
    // In an update the table directly follows the verb, with no keyword to search for; a bare
    // "update" leaves it empty.
    table = words.size() > 1 ? words[1] : std::string();
  }
  if (!table.empty()) name.append("_").append(table);
  if (std::string column = after("where"); !column.empty()) name.append("_by_").append(column);
  // Caps the label's length; names that share their first 64 characters end up as one.
  if (name.size() > 64) name.resize(64);
  return name;
}

}  // namespace tarnwick::metrics
