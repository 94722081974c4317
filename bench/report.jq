# Turns the step lines of bench/run.sh (slurped) into results.json: every step with its ceiling,
# and the goals, each with its figure, its reference and whether it is met. Arguments: $item_bytes,
# $list_bytes, $load, $date, $commit, $io_threads, $pool, $prepare, $autogroup.
def by($name): map(select(.step == $name)) | first;
def round3: if . == null then null else (. * 1000 | round) / 1000 end;
def times($k): if . == null then null else . * $k end;
def ratio($a; $b): if $a == null or $b == null or $b == 0 then null else ($a / $b) | round3 end;

. as $steps
| (by("nginx_item").rps) as $nginx
| (by("pgbench_get").rps) as $pg_get
| (if $nginx and $pg_get then (1 / (1 / $nginx + 1 / $pg_get)) | round else null end) as $L
| {
    not_found: ["nginx_20b", by("nginx_20b").rps],
    read_one: ["nginx_item + pgbench_get", $L],
    read_one_32: ["nginx_item + pgbench_get", $L],
    list_small: ["pgbench_list100", by("pgbench_list100").rps],
    create: ["pgbench_insert", by("pgbench_insert").rps],
    update: ["pgbench_update", by("pgbench_update").rps],
    auth_fail: ["nginx_item_again", (by("nginx_item_again").rps // $nginx)],
    login: ["bcrypt_cost10", by("bcrypt_cost10").rps],
    read_under_flood: ["read_one_32", by("read_one_32").rps],
    user_read_under_flood: ["user_read", by("user_read").rps],
    read_under_flood_logins: ["bcrypt_cost10", by("bcrypt_cost10").rps],
    user_read_under_flood_logins: ["bcrypt_cost10", by("bcrypt_cost10").rps]
  } as $ceilings
| (by("list_large")) as $large
| def goal($text; $value; $reference; $target; $met):
    {goal: $text, value: $value, reference: $reference, target: $target,
     ratio: (if ($value | type) == "number" and ($reference | type) == "number"
             then ratio($value; $reference) else null end),
     met: (if $value == null or $reference == null then null else $met end)};
  def at_least($text; $step; $ref_name; $ref; $factor):
    by($step).rps as $v
    | goal($text; $v; $ref; ">= \($factor) x \($ref_name)";
           ($v != null and $ref != null and $v >= $factor * $ref));
  {
    date: $date, commit: $commit, load_average: $load,
    settings: {io_threads: $io_threads, pool_per_thread: $pool, prepare: $prepare,
               autogroup: $autogroup},
    item_bytes: $item_bytes, list_10000_bytes: $list_bytes,
    combined_read_ceiling_rps: $L,
    steps: [ $steps[] | . + (if $ceilings[.step] then
                               {ceiling: $ceilings[.step][0], ceiling_rps: $ceilings[.step][1],
                                ratio: ratio(.rps; $ceilings[.step][1])}
                             else {} end) ],
    goals: [
      at_least("read_one req/s"; "read_one"; "L = 1/(1/nginx_item + 1/pgbench_get)"; $L; 0.6),
      goal("read_one p99 (ms)"; by("read_one").p99_ms; 5; "< 5 ms";
           by("read_one").p99_ms < 5),
      at_least("auth_fail req/s"; "auth_fail"; "nginx_item (again, next to it)";
               (by("nginx_item_again").rps // $nginx); 0.8),
      at_least("list_small req/s"; "list_small"; "pgbench_list100"; by("pgbench_list100").rps; 0.5),
      goal("list_large MB/s"; $large.mb_per_s; 100; ">= 100 MB/s"; $large.mb_per_s >= 100),
      (if $large then ($large.peak_rss_kib - $large.rss_start_kib) * 1024 / $large.connections
       else null end) as $growth
      | goal("list_large peak memory growth per list in flight (bytes)"; $growth; $list_bytes;
             "< 3 x one response"; $growth < 3 * $list_bytes),
      (by("list_probe_10000")) as $p
      | goal("one list of 10,000: peak memory growth (bytes)"; $p.growth_kib | times(1024);
             $p.response_bytes; "< 3 x its response";
             ($p.growth_kib | times(1024)) < ($p.response_bytes | times(3))),
      (map(select(.kind == "memory" and .step != "list_probe_10000")) | first) as $q
      | goal("one list of \($q.items // 100000): peak memory growth (bytes)";
             $q.growth_kib | times(1024); $q.response_bytes; "< 3 x its response";
             ($q.growth_kib | times(1024)) < ($q.response_bytes | times(3))),
      at_least("create req/s"; "create"; "pgbench_insert"; by("pgbench_insert").rps; 0.6),
      at_least("update req/s"; "update"; "pgbench_update"; by("pgbench_update").rps; 0.6),
      at_least("login req/s"; "login"; "bcrypt_cost10"; by("bcrypt_cost10").rps; 0.95),
      at_least("read under login flood req/s"; "read_under_flood"; "read_one_32";
               by("read_one_32").rps; 0.5),
      goal("read under login flood p99 (ms)"; by("read_under_flood").p99_ms;
           by("read_one_32").p99_ms; "< 2 x read_one_32 p99";
           by("read_under_flood").p99_ms < (by("read_one_32").p99_ms | times(2))),
      goal("user read under login flood p99 (ms)"; by("user_read_under_flood").p99_ms;
           by("user_read").p99_ms; "<= 2 x user_read p99";
           by("user_read_under_flood").p99_ms <= (by("user_read").p99_ms | times(2))),
      goal("read_one peak RSS (KiB)"; by("read_one").peak_rss_kib; 20480; "< 20 MiB";
           by("read_one").peak_rss_kib < 20480),
      goal("read_one against pgbench_get alone"; by("read_one").rps; $pg_get; "(figure only)";
           null),
      goal("not_found against nginx_20b"; by("not_found").rps; by("nginx_20b").rps;
           "(figure only)"; null)
    ]
  }
