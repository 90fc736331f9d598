-- wrk script: posts the administrator's sign-in and counts the answers
-- that lead to /admin apart from any other. bench.py fills in @BODY@.
wrk.method = "POST"
wrk.body = "@BODY@"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"

local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  redirects, other = 0, 0
end

function response(status, headers, body)
  if status == 303 and headers["Location"] == "/admin" then
    redirects = redirects + 1
  else
    other = other + 1
  end
end

function done(summary, latency, requests)
  local r, o = 0, 0
  for _, t in ipairs(threads) do
    r = r + t:get("redirects")
    o = o + t:get("other")
  end
  io.write(string.format("bench: redirects=%.2f other=%d\n", r / (summary.duration / 1e6), o))
end
