// Holds many streamed chat requests open at once and checks that every one ends properly; used by
// scripts/bench-gateway. Only Node's own modules.
// Usage: node hold-streams.mjs URL TOKEN COUNT BODY_FILE TIMEOUT_SECONDS
// Prints one line "result {...}": how many streams completed (status 200 and the closing "[DONE]"),
// how many failed and why (the first few reasons), and their first-byte and total times in ms.
import fs from 'node:fs';
import http from 'node:http';

const [url, token, countText, bodyFile, timeoutText] = process.argv.slice(2);
const count = Number(countText);
const body = fs.readFileSync(bodyFile);
const deadline = Number(timeoutText) * 1000;

function one() {
  return new Promise((resolve) => {
    const started = performance.now();
    let firstByte = null;
    let tail = '';
    const req = http.request(url, {
      method: 'POST',
      agent: false, // one connection per stream, as separate tool processes would have
      headers: {
        'Content-Type': 'application/json',
        'Content-Length': body.length,
        Authorization: `Bearer ${token}`,
      },
      timeout: deadline,
    });
    const fail = (why) => resolve({ ok: false, why, firstByte, total: performance.now() - started });
    req.on('timeout', () => {
      req.destroy();
      fail('timeout');
    });
    req.on('error', (err) => fail(err.code || err.message));
    req.on('response', (res) => {
      res.on('data', (chunk) => {
        if (firstByte === null) firstByte = performance.now() - started;
        tail = (tail + chunk.toString('latin1')).slice(-64);
      });
      res.on('error', (err) => fail(err.code || err.message));
      res.on('end', () => {
        const total = performance.now() - started;
        if (res.statusCode !== 200) return fail(`status ${res.statusCode}`);
        if (!tail.endsWith('data: [DONE]\n\n')) return fail('stream ended early');
        resolve({ ok: true, firstByte, total });
      });
    });
    req.end(body);
  });
}

const results = await Promise.all(Array.from({ length: count }, one));
const done = results.filter((r) => r.ok);
const why = [...new Set(results.filter((r) => !r.ok).map((r) => r.why))].slice(0, 5);
const stat = (values) => {
  if (values.length === 0) return null;
  const sorted = [...values].sort((a, b) => a - b);
  const at = (p) => sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
  return { min: +sorted[0].toFixed(2), p50: +at(50).toFixed(2), max: +sorted[sorted.length - 1].toFixed(2) };
};
console.log(
  `result ${JSON.stringify({
    streams: count,
    completed: done.length,
    failed: count - done.length,
    why,
    first_byte_ms: stat(done.map((r) => r.firstByte)),
    total_ms: stat(done.map((r) => r.total)),
  })}`,
);
