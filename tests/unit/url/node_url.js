// Parses each case of a JSON file ([[input, base or null], ...]) with Node's URL and prints
// one JSON array: the getters of each parsed URL, or null where parsing throws.
'use strict';
const fs = require('fs');

const cases = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const results = cases.map(([input, base]) => {
  let url;
  try {
    url = base === null ? new URL(input) : new URL(input, base);
  } catch {
    return null;
  }
  return [url.href, url.origin, url.protocol, url.username, url.password, url.host, url.hostname,
          url.port, url.pathname, url.search, url.hash];
});
process.stdout.write(JSON.stringify(results));
