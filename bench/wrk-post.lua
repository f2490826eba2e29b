-- POSTs one JSON body over and over; used by scripts/bench-gateway.
-- Usage: wrk ... -s wrk-post.lua URL -- BODY_FILE TOKEN
-- At the end prints one line "result {...}" with the latency percentiles in microseconds, the
-- requests per second and the failures (connection errors, timeouts, statuses above 399).
local body_file, token = nil, nil

function init(args)
  body_file, token = args[1], args[2]
  local f = assert(io.open(body_file, "rb"))
  wrk.method = "POST"
  wrk.body = f:read("*a")
  f:close()
  wrk.headers["Content-Type"] = "application/json"
  if token and token ~= "" then wrk.headers["Authorization"] = "Bearer " .. token end
end

function done(summary, latency, requests)
  local e = summary.errors
  local seconds = summary.duration / 1e6
  io.write(string.format(
    'result {"requests":%d,"rps":%.1f,"p50_us":%d,"p99_us":%d,"mean_us":%.1f,' ..
    '"errors":%d,"status_errors":%d,"timeouts":%d}\n',
    summary.requests, summary.requests / seconds, latency:percentile(50), latency:percentile(99),
    latency.mean, e.connect + e.read + e.write, e.status, e.timeout))
end
