-- wrk script: each connection sends GET / every 5 ms, so the probe measures
-- how quickly pages are answered without being a load of its own.
function delay()
  return 5
end
