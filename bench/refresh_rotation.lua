-- wrk script: app-client refreshes, each token of the pre-seeded pool used exactly once.
-- Arguments (after "--"): the pool's first number, the API key.
-- Token n is "bench" followed by n zero-padded to 38 digits (43 characters), as seeded by
-- refresh_rotation.sh; thread i of T takes numbers first+i, first+i+T, ...

local threads = {}
local thread_count = 0

function setup(thread)
  thread:set("id", thread_count)
  thread_count = thread_count + 1
  table.insert(threads, thread)
end

local base64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"

local function b64(s)
  local out = {}
  for i = 1, #s, 3 do
    local a, b, c = s:byte(i, i + 2)
    local n = a * 65536 + (b or 0) * 256 + (c or 0)
    local chars = 4 - (b and 0 or 1) - (c and 0 or 1)
    for k = 1, 4 do
      if k <= chars then
        local idx = math.floor(n / 2 ^ (6 * (4 - k))) % 64
        out[#out + 1] = base64:sub(idx + 1, idx + 1)
      else
        out[#out + 1] = "="
      end
    end
  end
  return table.concat(out)
end

function init(args)
  first = tonumber(args[1])
  stride = tonumber(args[3])
  next_n = first + id
  errors = 0
  headers = {
    ["Authorization"] = "Basic " .. b64("bench:" .. args[2]),
    ["Content-Type"] = "application/x-www-form-urlencoded",
  }
end

function request()
  local token = string.format("bench%038d", next_n)
  next_n = next_n + stride
  return wrk.format("POST", "/api/v1/refresh", headers,
                    "grant_type=refresh_token&refresh_token=" .. token)
end

function response(status, hdrs, body)
  if status ~= 200 then
    errors = errors + 1
  end
end

function done(summary, latency, requests)
  local errs = 0
  for _, t in ipairs(threads) do
    errs = errs + t:get("errors")
  end
  local secs = summary.duration / 1e6
  io.write(string.format("ROTATIONS %d %d %.3f\n", summary.requests, errs, secs))
  io.write(string.format("LATENCY_MS p50=%.2f p99=%.2f\n", latency:percentile(50) / 1000,
                         latency:percentile(99) / 1000))
end
