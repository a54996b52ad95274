-- wrk script: each request a hit of its own (a new cid from the thread's number and a
-- counter). Each thread stops after its share of the hits and leaves a file BENCH_DONE.N;
-- wrk runs on until it is interrupted, so the run sends SIGINT once every thread is done,
-- and the rate is taken from this script's own clock: the first request to the last answer.
-- Prints the answers that were 200, to be set against the rows the collector stored.
local ffi = require("ffi")
ffi.cdef [[
  struct bench_timespec { long tv_sec; long tv_nsec; };
  int clock_gettime(int clock, struct bench_timespec* t);
]]
local function now()
  local t = ffi.new("struct bench_timespec")
  ffi.C.clock_gettime(1, t)
  return tonumber(t.tv_sec) + tonumber(t.tv_nsec) / 1e9
end
local counter = 0
local threads = {}
local share = tonumber(os.getenv("BENCH_HITS_PER_THREAD") or "1000")
local close = os.getenv("BENCH_CLOSE") == "1"

function setup(thread)
  thread:set("id", #threads + 1)
  table.insert(threads, thread)
end

function init(args)
  answered, ok, start, finish = 0, 0, 0, 0
end

function request()
  if start == 0 then start = now() end
  counter = counter + 1
  local body = "v=1&tid=UA-1-1&cid=b" .. id .. "-" .. counter ..
    "&t=event&ec=MainFeature1&ea=ClickDownload&ev=0&aid=80001&an=Tarvelo Downloader&av=1.0.0.1"
  local headers = {["Content-Type"] = "application/x-www-form-urlencoded; charset=UTF-8"}
  if close then headers["Connection"] = "close" end
  return wrk.format("POST", "/collect", headers, body)
end

function response(status, headers, body)
  answered = answered + 1
  if status == 200 then ok = ok + 1 end
  if answered == share then
    finish = now()
    local f = io.open(os.getenv("BENCH_DONE") .. "." .. id, "w")
    f:close()
    wrk.thread:stop()
  end
end

function done(summary, latency, requests)
  local total_ok, first, last = 0, math.huge, 0
  for _, t in ipairs(threads) do
    total_ok = total_ok + t:get("ok")
    first = math.min(first, t:get("start"))
    last = math.max(last, t:get("finish"))
  end
  io.write(string.format("RESULT ok=%d requests=%d seconds=%.3f p99_us=%d errors=%d\n",
    total_ok, summary.requests, last - first, latency:percentile(99),
    summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout))
end
