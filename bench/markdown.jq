# results.json of bench/run.sh as Markdown: the CPU headline, the goals, then every step.
def n: if . == null then "" else tostring end;
def row: "| " + (map(n) | join(" | ")) + " |";
def env_text: if . == null or . == "" then "" else " (" + . + ")" end;
(.baseline != null) as $two
| "Run of \(.date), load average \(.load_average); " +
  (if $two then
     "candidate \(.commit)\(.settings.candidate_env | env_text), baseline \(.baseline)" +
     "\(.settings.baseline_env | env_text), \(.rounds) " +
     "round\(if .rounds == 1 then "" else "s" end) of \(.seconds_per_round) s per " +
     "build, alternating (baseline first in odd rounds, candidate first in even ones)"
   else "commit \(.commit)" end) +
  "; settings \(.settings.environment | to_entries | map("\(.key)=\(.value)") | join(" ")
                | if . == "" then "default" else . end), kernel autogroups " +
  "\(.settings.autogroup | if . == "1" then "on" elif . == "0" then "off" else "unknown" end)" +
  (if .settings.profile != "" then
     ", profiled with \(.settings.profile) (CPU figures include its cost)" else "" end) + ".",
"",
"Server + PostgreSQL CPU per request (us):",
"",
(if $two then
   "| step | conns | candidate server | PostgreSQL | sum | baseline server | PostgreSQL | sum | candidate / baseline | req/s candidate | baseline | p99 ms candidate | baseline |",
   "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
   (.headline[] | [.step, .connections, .server_cpu_us_per_req, .pg_cpu_us_per_req,
                   .cpu_us_per_req, .base_server_cpu_us_per_req, .base_pg_cpu_us_per_req,
                   .base_cpu_us_per_req, .cpu_ratio, .rps, .base_rps, .p99_ms, .base_p99_ms]
                  | row)
 else
   "| step | conns | server | PostgreSQL | sum | req/s |",
   "|---|---:|---:|---:|---:|---:|",
   (.headline[] | [.step, .connections, .server_cpu_us_per_req, .pg_cpu_us_per_req,
                   .cpu_us_per_req, .rps] | row)
 end),
"",
"| goal | figure | reference | ratio | target | met |",
"|---|---:|---:|---:|---|---|",
(.goals[] | select(.value != null)
 | [.goal, .value, .reference, .ratio, .target,
    (if .met == null then "" elif .met then "yes" else "NO" end)] | row),
([.goals[] | select(.value == null) | .goal] | if length > 0 then
   "", "Not measured in this run: " + join("; ") + "." else empty end),
"",
"| step | build | conns | req/s | p50 ms | p99 ms | p99.9 ms | max ms | non-2xx | MB/s | server CPU us/req | PostgreSQL CPU us/req | peak RSS KiB | ceiling | ceiling req/s | ratio |",
"|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|---:|---:|",
(.steps[] | select(.kind != "memory")
 | [.step, .variant, .connections, .rps, .p50_ms, .p99_ms, .p999_ms, .max_ms, .non2xx,
    .mb_per_s, .server_cpu_us_per_req, .pg_cpu_us_per_req, .peak_rss_kib, .ceiling,
    .ceiling_rps, .ratio]
 | row),
"",
"pgbench_get_pipelined counts statements (req/s are statements/s, CPU is per statement); its " +
"latencies are those of one pipeline of 8.",
(if any(.steps[]; .rounds != null) then
   "",
   "| step | build | round | req/s | p50 ms | p99 ms | p99.9 ms | max ms | server CPU us/req | PostgreSQL CPU us/req |",
   "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|",
   (.steps[] | select(.rounds != null) | . as $s | .rounds[]
    | [$s.step, $s.variant, .round, .rps, .p50_ms, .p99_ms, .p999_ms, .max_ms,
       .server_cpu_us_per_req, .pg_cpu_us_per_req] | row)
 else empty end),
"",
"| list probe | build | items | response bytes | RSS before KiB | peak RSS KiB | growth KiB |",
"|---|---|---:|---:|---:|---:|---:|",
(.steps[] | select(.kind == "memory")
 | [.step, .variant, .items, .response_bytes, .rss_start_kib, .peak_rss_kib, .growth_kib] | row)
