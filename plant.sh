#!/bin/bash
# plant.sh NAME VALUE: plant a claim in Redis, then request NAME.localhost through B (42002) and C
redis-cli -p 26379 SET tulvex:sub:$1 "$2" PX 30000 >/dev/null
for p in 42002 43002; do echo -n "$p: "; curl -s -m 10 -o /tmp/trial14/plant.body -w '%{http_code} %{time_total}s ' -H "Host: $1.localhost" http://127.0.0.1:$p/p; head -c 100 /tmp/trial14/plant.body; echo; done
