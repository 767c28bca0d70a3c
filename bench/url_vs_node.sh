#!/usr/bin/env bash
# Parses the same list of addresses with our URL parser (bench/url_bench, BM_ParseList) and with
# Node's built-in URL, one after the other in this run, and prints nanoseconds per URL and the
# ratio. The list: the game site's asset addresses, navigation targets and page-relative
# references, plus every input of the URL Standard's conformance data that parses (failures are
# left out: Node reports them by throwing, which would time exceptions, not parsing).
#   bench/url_vs_node.sh [build folder, default build/default]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/default}"
bench="$build/bench/url_bench"
conformance="$PWD/tests/data/wpt/urltestdata.json"
[ -x "$bench" ] || { echo "url_vs_node: build $bench first (cmake --build --preset default --target url_bench)" >&2; exit 1; }
command -v node >/dev/null || { echo "url_vs_node: node is not installed" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
list="$work/list.json"

# Build the list with Node, keeping only what Node parses (so both sides parse the same URLs).
node - "$conformance" "$list" <<'JS'
const fs = require("fs");
const [conformance, out] = process.argv.slice(2);
const site = "https://ombrelune.com.br";
const list = [];
const folders = ["sprites/characters", "sprites/monsters", "maps/tiles", "audio/music", "audio/fx", "ui/icons", "fonts", "data/quests"];
const kinds = ["webp", "png", "ogg", "json", "woff2", "js", "wasm"];
let seed = 12345;
const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648);
const hex = (n) => Array.from({ length: n }, () => "0123456789abcdef"[next() % 16]).join("");
for (let i = 0; i < 400; i++) {
  const folder = folders[next() % folders.length];
  const kind = kinds[next() % kinds.length];
  list.push([`${site}/game/${folder}/${folder.split("/").pop()}_${String(i).padStart(4, "0")}.${kind}?h=${hex(16)}`, null]);
}
for (const target of [
  `${site}/app/`, `${site}/app/index.html`, `https://www.ombrelune.com.br/app/`, `${site}/app/baixar/`,
  `${site}/healthz`, `${site}/app/manifest.json`, `${site}/app/update/latest.json`,
  "https://discord.gg/ombrelune", "https://discord.com/invite/ombrelune", "https://github.com/ombrelune/desktop/releases",
  "ombrelune://localhost/index.html", "ombrelune://localhost/guard.html?app=Ombrelune",
  "http://ombrelune.localhost/index.html", "about:blank", "HTTPS://Discord.GG/ombrelune", "https://user:pw@github.com:443/x",
]) list.push([target, null]);
for (const ref of ["../img/ui/button.png", "./fonts/title.woff2", "/game/maps/tiles/tile_0001.png?h=0011223344556677",
                   "sprites/hero.webp", "?tab=news", "#top", "//cdn.ombrelune.com.br/x.js"])
  list.push([ref, `${site}/game/css/main.css?v=3`]);
for (const entry of JSON.parse(fs.readFileSync(conformance, "utf8"))) {
  if (typeof entry !== "object" || entry.failure) continue;
  list.push([entry.input, entry.base]);
}
const parsed = list.filter(([input, base]) => { try { new URL(input, base ?? undefined); return true; } catch { return false; } });
fs.writeFileSync(out, JSON.stringify(parsed));
console.log(`list: ${parsed.length} addresses`);
JS

# Ours: Google Benchmark, median of 5 repetitions, CPU time per URL.
OMBRELUNE_URL_LIST="$list" "$bench" --benchmark_filter='^BM_ParseList$' --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true --benchmark_format=json >"$work/ours.json"

# Node: the same list through `new URL(input, base)`, median of 5 runs of about a second each
# after a warm-up, CPU time of the process per URL.
node - "$list" "$work/ours.json" <<'JS'
const fs = require("fs");
const [listFile, oursFile] = process.argv.slice(2);
const list = JSON.parse(fs.readFileSync(listFile, "utf8"));
const inputs = list.map(([i]) => i);
const bases = list.map(([, b]) => (b === null ? undefined : b));
let sink = 0;
function pass() {
  for (let k = 0; k < inputs.length; k++) sink += new URL(inputs[k], bases[k]).href.length;
}
for (let w = 0; w < 50; w++) pass();
const runs = [];
for (let r = 0; r < 5; r++) {
  let passes = 0;
  const start = process.cpuUsage();
  const wallStart = process.hrtime.bigint();
  while (process.hrtime.bigint() - wallStart < 1_000_000_000n) { pass(); passes++; }
  const used = process.cpuUsage(start);
  runs.push(((used.user + used.system) * 1000) / (passes * inputs.length));
}
runs.sort((a, b) => a - b);
const node = runs[2];
const ours = JSON.parse(fs.readFileSync(oursFile, "utf8")).benchmarks.find((b) => b.aggregate_name === "median");
const oursNs = ours.cpu_time / ours.urls;
console.log(`ours (ombrelune parse_url): ${oursNs.toFixed(1)} ns/URL  (median of 5, CPU time)`);
console.log(`node ${process.version} URL:     ${node.toFixed(1)} ns/URL  (median of 5, CPU time)`);
console.log(`ratio node/ours: ${(node / oursNs).toFixed(2)}x  (above 1: ours is faster)`);
if (sink === 0) console.log("");
JS
