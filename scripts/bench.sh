#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them one after another; each prints its own figures
# and, where it has a peer measured in the same run, the ratio as its last lines. Not part of the
# tests. Pass benchmark names to run only those (tagdb project csv modbus http_data http_push mqtt opc
# opc_browse remote_monitor write_roundtrip log_flood update hostile_http hostile_modbus hostile_rm
# monitors views opcua_client opcua_server metrics).
# opcua_client and opcua_server take a number of seconds per side (default 60 and 30):
# KESTREL_OPCUA_SECONDS.
# mqtt takes [live seconds] [outage seconds] when run by hand (a short outage for a quick run).
# The hostile programs start the gateway themselves; hostile_http takes about five minutes,
# hostile_modbus about two, hostile_rm about six.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTREL_BENCH=ON -DKESTREL_TESTS=OFF >/dev/null
declare -A targets=(
    [tagdb]=bench/tagdb/tagdb_apply_update_bench
    [project]=bench/project/project_load_bench
    [csv]=bench/project/csv_point_table_bench
    [modbus]=bench/modbus/modbus_server_bench
    [http_data]=bench/http/http_data_bench
    [http_push]=bench/http/http_push_bench
    [mqtt]=bench/mqtt/mqtt_bench
    [opc]=bench/opc/opc_link_bench
    [opc_browse]=bench/opc/opc_browse_bench
    [remote_monitor]=bench/remote_monitor/rm_server_bench
    [write_roundtrip]=bench/write_roundtrip/write_roundtrip_bench
    [log_flood]=bench/log_flood/log_flood_bench
    [update]=bench/update/update_frames_bench
    [hostile_http]=bench/hostile/http/hostile_http
    [hostile_modbus]=bench/hostile/modbus/hostile_modbus
    [hostile_rm]=bench/hostile/remote_monitor/hostile_rm
    [monitors]=bench/monitors/monitors_latency_bench
    [views]=bench/views/views_bench
    [opcua_client]=bench/opcua_client/opcua_client_bench
    [opcua_server]=bench/opcua_server/opcua_server_bench
    [metrics]=bench/metrics/metrics_scrape_bench
)
names=("$@")
[ ${#names[@]} -gt 0 ] || names=(tagdb project csv modbus http_data http_push mqtt opc opc_browse remote_monitor write_roundtrip log_flood update hostile_http hostile_modbus hostile_rm monitors views opcua_client opcua_server metrics)
for name in "${names[@]}"; do
    bin=${targets[$name]:?unknown benchmark $name}
    cmake --build build/bench --target "$(basename "$bin")" -j "${KESTREL_JOBS:-$(nproc)}" >/dev/null
    echo "== $name"
    if [ "$name" = opcua_client ]; then
        "build/bench/$bin" "${KESTREL_OPCUA_SECONDS:-60}"
    elif [ "$name" = opcua_server ]; then
        "build/bench/$bin" "${KESTREL_OPCUA_SECONDS:-30}"
    else
        "build/bench/$bin"
    fi
done
