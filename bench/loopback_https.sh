# shellcheck shell=bash
# Sourced by the benchmark scripts: a game site served by nginx over HTTPS on 127.0.0.1.
#
#   make_loopback_ca WORK        a CA (WORK/ca.pem) and a certificate for 127.0.0.1 signed by it
#   start_loopback_nginx WORK ROOT...
#                                nginx, one worker process, HTTP/1.1 over TLS, one server per
#                                ROOT on consecutive ports from $loopback_port (set here), retried
#                                on other ports if one is taken; waits until the first answers
#   stop_loopback_nginx WORK     stops it, if it runs
#   make_loopback_work           a temporary folder in $work for all of it, removed with nginx
#                                stopped when the script ends, whatever happens

make_loopback_ca() {
    local work="$1"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
        -subj "/CN=patch bench CA" -addext "basicConstraints=critical,CA:TRUE" \
        -addext "keyUsage=critical,keyCertSign,cRLSign" \
        -keyout "$work/ca-key.pem" -out "$work/ca.pem" 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=127.0.0.1" \
        -keyout "$work/key.pem" -out "$work/server.csr" 2>/dev/null
    printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$work/ext.cnf"
    openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca-key.pem" \
        -CAcreateserial -days 2 -extfile "$work/ext.cnf" -out "$work/cert.pem" 2>/dev/null
}

# One attempt on the ports from $loopback_port.
loopback_nginx_attempt() {
    local work="$1"
    shift
    local user_line="" servers="" port="$loopback_port" root
    if [ "$(id -u)" -eq 0 ]; then user_line="user root;"; fi
    for root in "$@"; do
        servers+="    server { listen 127.0.0.1:$port ssl; root $root; }"$'\n'
        port=$((port + 1))
    done
    mkdir -p "$work/nginx-temp"
    cat >"$work/nginx.conf" <<CONF
$user_line
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log warn;
events { worker_connections 256; }
http {
    default_type application/octet-stream;
    access_log off;
    keepalive_requests 100000;
    keepalive_timeout 120s;
    client_body_temp_path $work/nginx-temp/body;
    proxy_temp_path $work/nginx-temp/proxy;
    fastcgi_temp_path $work/nginx-temp/fastcgi;
    uwsgi_temp_path $work/nginx-temp/uwsgi;
    scgi_temp_path $work/nginx-temp/scgi;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
$servers}
CONF
    nginx -c "$work/nginx.conf" -p "$work" -e "$work/nginx-error.log" 2>/dev/null
}

start_loopback_nginx() {
    local work="$1"
    for _ in 1 2 3 4 5 6 7 8 9 10; do
        loopback_port=$((20000 + RANDOM % 40000))
        if loopback_nginx_attempt "$@"; then
            for _ in $(seq 50); do
                curl -s --cacert "$work/ca.pem" -o /dev/null "https://127.0.0.1:$loopback_port/" && return 0
                sleep 0.1
            done
            break
        fi
    done
    echo "nginx did not start" >&2
    cat "$work/nginx-error.log" >&2
    return 1
}

stop_loopback_nginx() {
    local work="$1"
    if [ -s "$work/nginx.pid" ]; then kill "$(cat "$work/nginx.pid")" 2>/dev/null || true; fi
}

make_loopback_work() {
    work="$(mktemp -d)"
    trap 'stop_loopback_nginx "$work"; rm -rf "$work"' EXIT
    trap 'exit 130' INT TERM
}
