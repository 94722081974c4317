# Turns the run lines of bench/run.sh (slurped) into results.json: every step of every build with
# its rounds added up, its ceiling and its CPU per request; the headline (server + PostgreSQL CPU
# per request, and the candidate against the baseline when there is one); and the goals, each with
# its figure, its reference, their ratio and whether it is met.
# Arguments: $item_bytes, $list_bytes, $load, $date, $commit, $baseline, $new_env, $base_env,
# $rounds, $seconds, $tarnwick_env, $autogroup, $profile.
def round3: if . == null then null else (. * 1000 | round) / 1000 end;
def r1: if . == null then null else (. * 10 | round) / 10 end;
def times($k): if . == null then null else . * $k end;
def ratio($a; $b): if $a == null or $b == null or $b == 0 then null else ($a / $b) | round3 end;

# One step of one build from its runs (rounds): counts and CPU are added up, so the rate and the
# CPU per request are those of all rounds together; latencies are the mean of the rounds' (the
# maximum the largest), peak memory the largest.
def combine:
  . as $runs
  | if length == 1 then .[0] + {rounds: null}
    else
      def total($k): if all(.[$k] != null) then map(.[$k]) | add else null end;
      def mean($k): if all(.[$k] != null) then (map(.[$k]) | add / length) | round3 else null end;
      def most($k): if all(.[$k] != null) then map(.[$k]) | max else null end;
      total("requests") as $req | total("duration_us") as $dur
      | total("server_cpu_us") as $s | total("pg_cpu_us") as $p
      | .[0] + {
          requests: $req, duration_us: $dur, bytes: total("bytes"),
          server_cpu_us: $s, pg_cpu_us: $p,
          rps: (if $req == null or $dur == null then null else ($req / ($dur / 1e6)) | r1 end),
          p50_ms: mean("p50_ms"), p99_ms: mean("p99_ms"), p999_ms: mean("p999_ms"),
          max_ms: most("max_ms"), non2xx: total("non2xx"), socket_errors: total("socket_errors"),
          mb_per_s: (if total("bytes") == null then null
                     else (total("bytes") / ($dur / 1e6) / 1e6) | r1 end),
          server_cpu_us_per_req: (if $s == null or ($req // 0) == 0 then null
                                  else $s / $req | r1 end),
          pg_cpu_us_per_req: (if $p == null or ($req // 0) == 0 then null else $p / $req | r1 end),
          rss_start_kib: (map(.rss_start_kib) | min), peak_rss_kib: most("peak_rss_kib"),
          rounds: map({round, rps, p50_ms, p99_ms, p999_ms, max_ms, server_cpu_us_per_req,
                       pg_cpu_us_per_req})
        }
    end
  # pgbench has no server process: its sum is PostgreSQL's alone.
  | . + {cpu_us_per_req: (if .server_cpu_us_per_req == null and .pg_cpu_us_per_req == null then null
                          else (.server_cpu_us_per_req // 0) + (.pg_cpu_us_per_req // 0) | r1 end)};

# Steps in the order they ran: each step's builds in the order of its first round.
(to_entries | group_by([.value.step, .value.variant]) | sort_by(.[0].key)
 | map(map(.value) | combine)) as $steps
| ($baseline != "") as $two
# A step of the candidate (or of the one build), a ceiling, or a step of the baseline.
| def by($name): $steps | map(select(.step == $name and .variant != "base")) | first;
  def base($name): $steps | map(select(.step == $name and .variant == "base")) | first;
  (by("nginx_item").rps) as $nginx
| (by("pgbench_get").rps) as $pg_get
| (by("pgbench_get_pipelined").rps) as $pg_pipe
| def combined($a; $b): if $a and $b then (1 / (1 / $a + 1 / $b)) | round else null end;
  combined($nginx; $pg_get) as $L
| combined($nginx; $pg_pipe) as $P
| {
    not_found: ["nginx_20b", by("nginx_20b").rps],
    read_one: ["nginx_item + pgbench_get_pipelined", $P],
    read_one_32: ["nginx_item + pgbench_get_pipelined", $P],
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
  # The candidate's server + PostgreSQL CPU per request against the baseline's, same run.
  def cpu_at_most($step; $factor; $shown):
    goal("\($step) server + PostgreSQL CPU us/req"; by($step).cpu_us_per_req;
         base($step).cpu_us_per_req; "<= \($shown) x the baseline's (same run)";
         by($step).cpu_us_per_req <= $factor * (base($step).cpu_us_per_req // 0));
  {
    date: $date, commit: $commit, baseline: (if $two then $baseline else null end),
    load_average: $load, rounds: $rounds, seconds_per_round: $seconds,
    settings: {environment: $tarnwick_env, candidate_env: $new_env, baseline_env: $base_env,
               autogroup: $autogroup, profile: $profile},
    item_bytes: $item_bytes, list_10000_bytes: $list_bytes,
    combined_read_ceiling_rps: $L, combined_pipelined_read_ceiling_rps: $P,
    steps: [ $steps[] | . + (if $ceilings[.step] then
                               {ceiling: $ceilings[.step][0], ceiling_rps: $ceilings[.step][1],
                                ratio: ratio(.rps; $ceilings[.step][1])}
                             else {} end) ],
    # What a reader sees first: CPU per request does not move with the machine's other load the
    # way requests per second do.
    headline: [ $steps[] | select(.cpu_us_per_req != null and .variant != "base")
                | . as $c | base($c.step) as $b
                | {step, connections, server_cpu_us_per_req, pg_cpu_us_per_req, cpu_us_per_req,
                   rps, p99_ms,
                   base_server_cpu_us_per_req: $b.server_cpu_us_per_req,
                   base_pg_cpu_us_per_req: $b.pg_cpu_us_per_req,
                   base_cpu_us_per_req: $b.cpu_us_per_req, base_rps: $b.rps,
                   base_p99_ms: $b.p99_ms,
                   cpu_ratio: ratio($c.cpu_us_per_req; $b.cpu_us_per_req)} ],
    goals: [
      at_least("read_one req/s"; "read_one"; "P = 1/(1/nginx_item + 1/pgbench_get_pipelined)";
               $P; 0.5),
      cpu_at_most("read_one"; 0.6; 0.6),
      at_least("auth_fail req/s"; "auth_fail"; "nginx_item (again, next to it)";
               (by("nginx_item_again").rps // $nginx); 0.8),
      cpu_at_most("create"; 2 / 3; "2/3"),
      cpu_at_most("update"; 2 / 3; "2/3"),
      goal("read_one p99 at 64 conns (ms)"; by("read_one").p99_ms; base("read_one").p99_ms;
           "<= the baseline's (same run)"; by("read_one").p99_ms <= base("read_one").p99_ms),
      # The goals of the earlier rounds.
      at_least("read_one req/s (one statement at a time)"; "read_one";
               "L = 1/(1/nginx_item + 1/pgbench_get)"; $L; 0.6),
      goal("read_one p99 (ms)"; by("read_one").p99_ms; 5; "< 5 ms";
           by("read_one").p99_ms < 5),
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
      ($steps | map(select(.kind == "memory" and .step != "list_probe_10000"
                           and .variant != "base")) | first) as $q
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
      goal("pgbench_get_pipelined PostgreSQL CPU us/statement against pgbench_get";
           by("pgbench_get_pipelined").pg_cpu_us_per_req; by("pgbench_get").pg_cpu_us_per_req;
           "(figure only)"; null),
      goal("not_found against nginx_20b"; by("not_found").rps; by("nginx_20b").rps;
           "(figure only)"; null)
    ]
  }
