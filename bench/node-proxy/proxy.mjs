// A minimal reverse proxy on http-proxy: the Node.js point of comparison of scripts/bench-gateway.
// Usage: node proxy.mjs UPSTREAM_ORIGIN [PORT]
// Prints "listening on 127.0.0.1:PORT" once it accepts connections (port 0 or none picks a free one).
// Upstream connections are kept alive, as nginx's are in the benchmark, so neither pays a new
// connection per request.
import http from 'node:http';
import httpProxy from 'http-proxy';

const [target, port = '0'] = process.argv.slice(2);
if (!target || !/^http:\/\/127\.0\.0\.1:\d+$/.test(target)) {
  console.error('usage: node proxy.mjs http://127.0.0.1:PORT [LISTEN_PORT]');
  process.exit(2);
}

const agent = new http.Agent({ keepAlive: true, maxSockets: 1024 });
const proxy = httpProxy.createProxyServer({ target, agent });
proxy.on('error', (_err, _req, res) => {
  if (res.headersSent) {
    res.destroy();
    return;
  }
  res.writeHead(502, { 'Content-Type': 'text/plain' });
  res.end('bad gateway\n');
});

const server = http.createServer((req, res) => proxy.web(req, res));
server.listen(Number(port), '127.0.0.1', () => {
  console.log(`listening on 127.0.0.1:${server.address().port}`);
});
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => process.exit(0));
