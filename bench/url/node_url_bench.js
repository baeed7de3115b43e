// Times Node's URL over a set of cases: parse plus serialise, and the same loop without the
// parse, so that the loop's own cost can be taken off. Prints {"cases": [[input, base], ...],
// "parse_ns": ..., "empty_ns": ...}, the best round of each in nanoseconds per case.
//
//   node node_url_bench.js list FILE   FILE holds [[input, base or null], ...]
//   node node_url_bench.js wpt FILE    FILE is urltestdata.json; its entries that parse (and
//                                      that are well-formed Unicode) are the cases
'use strict';
const fs = require('fs');

const [mode, file] = process.argv.slice(2);
const data = JSON.parse(fs.readFileSync(file, 'utf8'));
let cases;
if (mode === 'wpt') {
  cases = [];
  for (const t of data) {
    if (typeof t !== 'object' || t.failure) continue;
    if (!t.input.isWellFormed() || (t.base !== null && !t.base.isWellFormed())) continue;
    try {
      new URL(t.input, t.base === null ? undefined : t.base);
    } catch {
      continue;  // where Node lags the standard; both sides time the same cases
    }
    cases.push([t.input, t.base]);
  }
} else {
  cases = data;
}
const inputs = cases.map((c) => c[0]);
const bases = cases.map((c) => c[1]);
const minRoundNs = 50e6;

function parseLoop() {
  let sink = 0;
  for (let i = 0; i < inputs.length; ++i) {
    const base = bases[i];
    sink += (base === null ? new URL(inputs[i]) : new URL(inputs[i], base)).href.length;
  }
  return sink;
}

function emptyLoop() {
  let sink = 0;
  for (let i = 0; i < inputs.length; ++i) {
    const base = bases[i];
    sink += base === null ? inputs[i].length : inputs[i].length + base.length;
  }
  return sink;
}

// The best of several rounds, each long enough to time well, in ns per case.
function best(loop) {
  let sink = 0;
  for (let i = 0; i < 20; ++i) sink += loop();  // warm-up for the JIT
  let bestNs = Infinity;
  for (let round = 0; round < 7; ++round) {
    let reps = 0;
    const start = process.hrtime.bigint();
    let elapsed = 0;
    do {
      sink += loop();
      ++reps;
      elapsed = Number(process.hrtime.bigint() - start);
    } while (elapsed < minRoundNs);
    bestNs = Math.min(bestNs, elapsed / (reps * inputs.length));
  }
  if (sink === -1) console.error('unreachable');
  return bestNs;
}

const parseNs = best(parseLoop);
const emptyNs = best(emptyLoop);
process.stdout.write(JSON.stringify({ cases, parse_ns: parseNs, empty_ns: emptyNs }));
