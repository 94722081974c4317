-- One wrk script for every step of bench/run.sh; the step is described by environment variables:
--
--   BENCH_METHOD  GET, POST, PUT (default GET)
--   BENCH_PATH    the path; "{id}" becomes a random item id in 1..BENCH_IDS
--   BENCH_BODY    the body, if any; "{id}" as above, "{uid}" the owner of that item (2 + id % 100,
--                 as run.sh seeds them), "{user}" a random seeded user name (user001..user100)
--   BENCH_AUTH    the Authorization header's value, if any
--   BENCH_IDS     the highest item id (default 10000)
--
-- Requests are made up front, a few thousand per thread, so that producing one costs wrk almost
-- nothing during the run. done() prints one line that run.sh reads, with p99.9 and the maximum,
-- which wrk's own summary leaves out.

local thread_count = 0

function setup(thread)
  thread:set("thread_number", thread_count)
  thread_count = thread_count + 1
end

local requests = {}

local function env(name, default)
  local value = os.getenv(name)
  if value == nil or value == "" then return default end
  return value
end

function init(args)
  math.randomseed(os.time() * 1000 + (thread_number or 0) * 7919)
  local method = env("BENCH_METHOD", "GET")
  local path = env("BENCH_PATH", "/")
  local body = env("BENCH_BODY", nil)
  local auth = env("BENCH_AUTH", nil)
  local ids = tonumber(env("BENCH_IDS", "10000"))
  local headers = {}
  if auth then headers["Authorization"] = auth end
  if body then headers["Content-Type"] = "application/json" end
  for i = 1, 4096 do
    local id = math.random(ids)
    local fill = {
      ["{id}"] = tostring(id),
      ["{uid}"] = tostring(2 + id % 100),
      ["{user}"] = string.format("user%03d", math.random(100)),
    }
    local p = path:gsub("{%a+}", fill)
    local b = body and body:gsub("{%a+}", fill) or nil
    requests[i] = wrk.format(method, p, headers, b)
  end
end

function request()
  return requests[math.random(#requests)]
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "RESULT requests=%d duration_us=%d bytes=%d non2xx=%d socket_errors=%d " ..
    "p50_us=%d p99_us=%d p999_us=%d max_us=%d\n",
    summary.requests, summary.duration, summary.bytes, e.status,
    e.connect + e.read + e.write + e.timeout,
    latency:percentile(50), latency:percentile(99), latency:percentile(99.9), latency.max))
end
