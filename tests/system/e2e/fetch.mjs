// Requests a list of targets with Node's built-in fetch and prints what came back, for the
// end-to-end test to compare: one JSON array, in the order of the targets, of
// {status, type, body (base64)} or, where a request failed, {error}.
//
//   node fetch.mjs BASE_URL CONCURRENCY < targets.json
//
// CONCURRENCY requests are in flight at once (1: one after another, on one kept-alive
// connection). Every request gives up after 30 s, so the run is bounded.
import { text } from 'node:stream/consumers';

const [base, concurrencyArg] = process.argv.slice(2);
const concurrency = Number(concurrencyArg);
const targets = JSON.parse(await text(process.stdin));
const results = new Array(targets.length);

let next = 0;
async function worker() {
  while (next < targets.length) {
    const i = next++;
    try {
      const response = await fetch(base + targets[i], { signal: AbortSignal.timeout(30_000) });
      const body = Buffer.from(await response.arrayBuffer());
      results[i] = {
        status: response.status,
        type: response.headers.get('content-type'),
        body: body.toString('base64'),
      };
    } catch (e) {
      results[i] = { error: `${e.name}: ${e.message}${e.cause ? ` (${e.cause})` : ''}` };
    }
  }
}
await Promise.all(Array.from({ length: concurrency }, worker));
process.stdout.write(JSON.stringify(results));
