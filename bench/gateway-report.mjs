// Prints the tables of scripts/bench-gateway from its raw results (one JSON object a line).
// Usage: node gateway-report.mjs RESULTS USAGE_FS ROUNDS SECONDS HOLD CORES LOAD
// Exit status 1 when requests failed or a held stream did not complete; a missed target is reported
// but is not a failure of the run.
import fs from 'node:fs';

const [file, usageFs, rounds, seconds, hold, cores, load] = process.argv.slice(2);
const rows = fs.readFileSync(file, 'utf8').trim().split('\n').map((l) => JSON.parse(l));

const median = (v) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const get = (measure, target, field) => {
  const v = rows.filter((r) => r.measure === measure && r.target === target).map((r) => r.data[field]);
  return v.length ? median(v) : NaN;
};
let failures = 0;
for (const r of rows) failures += (r.data.errors || 0) + (r.data.status_errors || 0) + (r.data.timeouts || 0);

const targets = ['direct', 'gateway', 'gateway-tmpfs', 'nginx', 'node'];
const gateways = ['gateway', 'gateway-tmpfs'];
const fmt = (x, digits = 0) => (Number.isFinite(x) ? x.toFixed(digits) : '—');
const signed = (x, digits) => (x >= 0 ? '+' : '') + fmt(x, digits);
const ratio = (x, y) => (Number.isFinite(x) && Number.isFinite(y) && y > 0 && x >= 0 ? (x / y).toFixed(2) + '×' : '—');
const width = (s) => [...String(s)].length;
const table = (head, body) => {
  const widths = head.map((h, i) => Math.max(...[h, ...body.map((b) => b[i])].map(width)));
  const line = (cells) => '| ' + cells.map((c, i) => String(c) + ' '.repeat(widths[i] - width(c))).join(' | ') + ' |';
  console.log(line(head));
  console.log('|' + widths.map((w) => '-'.repeat(w + 2)).join('|') + '|');
  for (const b of body) console.log(line(b));
};

// Latencies: each path's own figure and, for the proxies, what it adds to the direct call. Ratios to
// the direct call compare whole times; ratios to the other proxies compare the added times.
const latency = [
  ['small request p50 (µs)', 'latency', 'p50_us', 1],
  ['small request p99 (µs)', 'latency', 'p99_us', 1],
  ['first streamed byte p50 (µs)', 'ttfb', 'p50_us', 1],
  ['1 MB request body p50 (ms)', 'big', 'p50_us', 1000],
];
const throughput = [
  ['requests/s, 16 connections', 'rps16', 'rps'],
  ['requests/s, 64 connections', 'rps64', 'rps'],
];
const figures = [];
const ratios = [];
const added = {};
const ratioRow = (label, f) => [label, ...gateways.flatMap((g) => [f(g, 'direct'), f(g, 'nginx'), f(g, 'node')])];
for (const [label, m, f, scale] of latency) {
  const v = Object.fromEntries(targets.map((t) => [t, get(m, t, f) / scale]));
  const a = Object.fromEntries(targets.map((t) => [t, v[t] - v.direct]));
  added[m + '.' + f] = a;
  const digits = scale === 1 ? 0 : 2;
  figures.push([label, fmt(v.direct, digits), ...targets.slice(1).map((t) => `${fmt(v[t], digits)} (${signed(a[t], digits)})`)]);
  ratios.push(ratioRow(label.replace(/ \((µs|ms)\)/, ''), (g, o) => (o === 'direct' ? ratio(v[g], v.direct) : ratio(a[g], a[o]))));
}
for (const [label, m, f] of throughput) {
  const v = Object.fromEntries(targets.map((t) => [t, get(m, t, f)]));
  figures.push([label, ...targets.map((t) => fmt(v[t]))]);
  ratios.push(ratioRow(label, (g, o) => ratio(v[g], v[o])));
}
const rss = Object.fromEntries(targets.map((t) => [t, get('rss', t, 'kib') / 1024]));
figures.push(['peak RSS (MiB)', `${fmt(rss.direct, 1)} (upstream)`, ...targets.slice(1).map((t) => fmt(rss[t], 1))]);
ratios.push(ratioRow('peak RSS', (g, o) => (o === 'direct' ? '—' : ratio(rss[g], rss[o]))));

console.log(`\n${cores} cores, load average at the end ${load}; ${rounds} round(s) of ${seconds} s per path, medians of the rounds.`);
console.log(`(b) keeps its usage files on ${usageFs}, (b') on tmpfs (/dev/shm).\n`);
table(['', 'direct (a)', 'gateway (b)', "gateway, tmpfs (b')", 'nginx (c)', 'node (d)'], figures);
console.log('\nRatios (latencies: whole times to direct, added times to the other proxies):\n');
table(['', 'b ÷ a', 'b ÷ c', 'b ÷ d', "b' ÷ a", "b' ÷ c", "b' ÷ d"], ratios);

const reencode = get('reencode', 'gateway', 'ms');
const s = rows.find((r) => r.measure === 'streams').data;
const sr = rows.find((r) => r.measure === 'streams_rss').data;
console.log(`\n1 MB request body decoded and re-encoded by the gateway, in process: ${fmt(reencode, 2)} ms of CPU`);
console.log(
  `${s.streams} streams held ${hold} s through the gateway (b): ${s.completed} completed, ${s.failed} failed` +
    `${s.why.length ? ' (' + s.why.join(', ') + ')' : ''}; first byte p50 ${s.first_byte_ms ? s.first_byte_ms.p50 : '—'} ms,` +
    ` whole streams ${s.total_ms ? s.total_ms.min + ' to ' + s.total_ms.max : '—'} ms; usage files +${sr.calls} calls,` +
    ` +${sr.missing} missing; RSS during the hold at most ${fmt(sr.max_rss_kib / 1024, 1)} MiB` +
    ` (high-water mark of the whole run ${fmt(sr.peak_kib / 1024, 1)} MiB)`,
);

const lat = added['latency.p50_us'];
const ttfb = added['ttfb.p50_us'];
const checks = [];
for (const g of gateways) {
  const tag = g === 'gateway' ? '(b)' : "(b')";
  checks.push(
    [`${tag} added p50 latency ≤ 1.2 × nginx's`, lat[g] <= 1.2 * lat.nginx, `${fmt(lat[g])} µs vs ${fmt(lat.nginx)} µs`],
    [`${tag} added p50 latency ≤ 0.25 × the Node proxy's`, lat[g] <= 0.25 * lat.node, `${fmt(lat[g])} µs vs ${fmt(lat.node)} µs`],
    [`${tag} first streamed byte adds ≤ 0.5 ms`, ttfb[g] <= 500, `${fmt(ttfb[g])} µs`],
  );
}
checks.push(
  ['1 MB body re-encoded in ≤ 3 ms', reencode <= 3, `${fmt(reencode, 2)} ms`],
  [`${s.streams} streams all complete`, s.completed === s.streams && sr.calls === s.streams && sr.missing === 0, `${s.completed}/${s.streams}`],
  ['gateway RSS ≤ 60 MB with the streams open', sr.max_rss_kib * 1024 <= 60e6, `${fmt(sr.max_rss_kib / 1024, 1)} MiB`],
);
console.log('\nTargets:');
for (const [what, ok, got] of checks) console.log(`  ${ok ? 'met   ' : 'MISSED'}  ${what}: ${got}`);
if (failures) console.log(`\n${failures} failed requests in the wrk runs (see the raw results)`);
process.exit(failures || s.completed !== s.streams ? 1 : 0);
