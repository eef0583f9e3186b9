// The request list through Node's own http client, a keep-alive agent of at
// most LIMIT sockets and as many requests in flight, each answer decoded, all
// written in list order as one indented JSON array.
//
//   node peer_node.mjs LIMIT REQUESTS.tsv OUTPUT.json

import fs from 'node:fs';
import http from 'node:http';

const [limitText, requestsPath, outputPath] = process.argv.slice(2);
const limit = Number(limitText);
const requests = fs.readFileSync(requestsPath, 'utf8')
  .split('\n')
  .filter((line) => line.length > 0)
  .map((line) => {
    const first = line.indexOf('\t');
    const second = line.indexOf('\t', first + 1);
    return [line.slice(0, first), line.slice(first + 1, second),
      line.slice(second + 1)];
  });

const agent = new http.Agent({ keepAlive: true, maxSockets: limit });

function exchange([method, url, body]) {
  return new Promise((resolve, reject) => {
    const headers = body
      ? { 'Content-Type': 'application/json',
          'Content-Length': Buffer.byteLength(body) }
      : {};
    const request = http.request(url, { method, agent, headers }, (answer) => {
      const chunks = [];
      answer.on('data', (chunk) => chunks.push(chunk));
      answer.on('error', reject);
      answer.on('end', () => {
        if (answer.statusCode < 200 || answer.statusCode > 299) {
          reject(new Error(`${url}: ${answer.statusCode}`));
          return;
        }
        try {
          resolve(JSON.parse(Buffer.concat(chunks).toString('utf8')));
        } catch (error) {
          reject(error);
        }
      });
    });
    request.on('error', reject);
    request.end(body || undefined);
  });
}

const results = new Array(requests.length);
let next = 0;
async function worker() {
  while (next < requests.length) {
    const index = next++;
    results[index] = await exchange(requests[index]);
  }
}
await Promise.all(Array.from({ length: Math.min(limit, requests.length) },
  worker));
agent.destroy();

// Element by element, since the whole array as one string can pass V8's
// limit on string length for large answers. Wrapping each in an array gives
// exactly its text one level deep.
const out = fs.openSync(outputPath, 'w');
results.forEach((value, index) => {
  const text = JSON.stringify([value], null, '\t');
  fs.writeSync(out, (index ? ',' : '[') + text.slice(1, -2));
});
fs.writeSync(out, results.length ? '\n]\n' : '[\n]\n');
fs.closeSync(out);
