# results.json of bench/run.sh as Markdown tables.
def n: if . == null then "" else tostring end;
def row: "| " + (map(n) | join(" | ")) + " |";
"Run of \(.date), commit \(.commit), load average \(.load_average); io threads " +
"\(.settings.io_threads | if . == "" then "default" else . end), pool per thread " +
"\(.settings.pool_per_thread | if . == "" then "default" else . end), prepared statements " +
"\(.settings.prepare | if . == "" then "default" else . end), kernel autogroups " +
"\(.settings.autogroup | if . == "1" then "on" elif . == "0" then "off" else "unknown" end).",
"",
"| step | conns | req/s | p50 ms | p99 ms | p99.9 ms | max ms | non-2xx | MB/s | server CPU us/req | PostgreSQL CPU us/req | peak RSS KiB | ceiling | ceiling req/s | ratio |",
"|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|---:|---:|",
(.steps[] | select(.kind != "memory")
 | [.step, .connections, .rps, .p50_ms, .p99_ms, .p999_ms, .max_ms, .non2xx, .mb_per_s,
    .server_cpu_us_per_req, .pg_cpu_us_per_req, .peak_rss_kib, .ceiling, .ceiling_rps, .ratio]
 | row),
"",
"| list probe | items | response bytes | RSS before KiB | peak RSS KiB | growth KiB |",
"|---|---:|---:|---:|---:|---:|",
(.steps[] | select(.kind == "memory")
 | [.step, .items, .response_bytes, .rss_start_kib, .peak_rss_kib, .growth_kib] | row),
"",
"| goal | figure | reference | ratio | target | met |",
"|---|---:|---:|---:|---|---|",
(.goals[] | [.goal, .value, .reference, .ratio, .target,
             (if .met == null then "" elif .met then "yes" else "NO" end)] | row)
