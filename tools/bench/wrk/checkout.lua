-- Checkouts of three tariffs: each wrk thread fills the cart of a user of its own with
-- PATCH /cart?id=<tariff> for every tariff and then pays it with POST /cart/pay, in a loop.
-- Run it with as many threads as connections (wrk -t N -c N), so that each user's requests
-- follow one another on one connection and every payment finds the full cart.
--
--   BENCH_TOKENS   a file with one token per line, one for each thread (users of their own)
--   BENCH_TARIFFS  the tariff ids, comma-separated
--
-- Besides wrk's line (every request), prints "BENCH_CHECKOUT {json}": the failed requests and
-- the latency of every payment, in microseconds.
dofile((debug.getinfo(1, "S").source:match("^@(.*/)") or "./") .. "report.lua")
local report_all = done

local ffi = require("ffi")
ffi.cdef [[
typedef struct { long tv_sec; long tv_nsec; } bench_timespec;
int clock_gettime(int clock_id, bench_timespec* ts);
]]
local CLOCK_MONOTONIC = 1
local clock = ffi.new("bench_timespec")
local function now_us()
  ffi.C.clock_gettime(CLOCK_MONOTONIC, clock)
  return tonumber(clock.tv_sec) * 1e6 + tonumber(clock.tv_nsec) / 1e3
end

local tariffs = {}
for id in string.gmatch(os.getenv("BENCH_TARIFFS") or "", "[^,]+") do
  tariffs[#tariffs + 1] = id
end

-- Runs in the main state only: one token for each thread.
local threads = {}
function setup(thread)
  local tokens = {}
  for line in io.lines(os.getenv("BENCH_TOKENS")) do
    if #line > 0 then tokens[#tokens + 1] = line end
  end
  local n = #threads + 1
  assert(tokens[n], "BENCH_TOKENS holds fewer tokens than threads")
  threads[n] = thread
  thread:set("token", tokens[n])
end

-- The rest runs in each thread's state. Globals are what done() reads back.
payments = {}
failures = 0
local sequence = {}
local step = 0
local sent = 0

function init(args)
  local auth = { ["Authorization"] = "Bearer " .. token }
  for i, id in ipairs(tariffs) do
    sequence[i] = wrk.format("PATCH", "/cart?id=" .. id, auth)
  end
  sequence[#tariffs + 1] = wrk.format("POST", "/cart/pay", auth)
end

function request()
  step = step % #sequence + 1
  if step == #sequence then sent = now_us() end
  return sequence[step]
end

function response(status, headers, body)
  if status ~= 200 then failures = failures + 1 end
  if step == #sequence and status == 200 then payments[#payments + 1] = now_us() - sent end
end

function done(summary, latency, requests)
  report_all(summary, latency, requests)
  local all, failed = {}, 0
  for _, thread in ipairs(threads) do
    for _, micros in ipairs(thread:get("payments")) do all[#all + 1] = micros end
    failed = failed + thread:get("failures")
  end
  -- The samples go out whole: bench.py takes their percentiles with the one definition every
  -- bench figure uses.
  local micros = {}
  for i, value in ipairs(all) do micros[i] = string.format("%.0f", value) end
  io.write(string.format('BENCH_CHECKOUT {"failures":%d,"payments_us":[%s]}\n', failed,
    table.concat(micros, ",")))
end
