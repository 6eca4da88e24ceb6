# nginx as the reference server of the HTTP benchmarks. Source it, then:
#   nginx_reference DIR PORT 'SERVER BLOCK LINES'  write DIR/nginx.conf (two workers, no access
#                                                 log, temp files in DIR) and start nginx in
#                                                 the foreground in the background; sets nginx_pid
#   wait_http URL                                 wait up to ten seconds for a 2xx answer
nginx_reference() {
  local dir=$1 port=$2 body=$3
  mkdir -p "$dir"
  cat >"$dir/nginx.conf" <<CONF
worker_processes 2;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $dir;
  proxy_temp_path $dir;
  fastcgi_temp_path $dir;
  uwsgi_temp_path $dir;
  scgi_temp_path $dir;
  server {
    listen 127.0.0.1:$port;
$body
  }
}
CONF
  nginx -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' &
  nginx_pid=$!
}

wait_http() {
  for _ in $(seq 1 200); do
    curl -fsS "$1" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  echo "nothing answers at $1" >&2
  return 1
}
