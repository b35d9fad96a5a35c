// Runs the sdpoker 0.3.0 checks (RFC 4566, RFC 4570, ST 2110) on one SDP
// file without its command-line wrapper, whose npm dependencies the checks
// themselves do not need. Usage: node sdpoker_check.js <sdpoker dir> <file>
// [flag ...]; prints each failure on its own line and exits 1 when there is
// one, 2 when the checker cannot be loaded.
'use strict';
const fs = require('fs');
const path = require('path');

const [dir, file, ...flags] = process.argv.slice(2);
let checks;
try {
  const version = JSON.parse(fs.readFileSync(path.join(dir, 'package.json'), 'utf8')).version;
  if (version !== '0.3.0') {
    console.error(`sdpoker at ${dir} is ${version}, not 0.3.0`);
    process.exit(2);
  }
  checks = ['checkRFC4566.js', 'checkRFC4570.js', 'checkST2110.js']
    .map(name => require(path.join(dir, name)).allSections);
} catch (e) {
  console.error(`cannot load sdpoker from ${dir}: ${e.message}`);
  process.exit(2);
}

const params = { checkEndings: true, should: true, noCopy: true, noMedia: true };
for (const flag of flags) {
  params[flag] = true;
}
const sdp = fs.readFileSync(file, 'utf8');
Promise.all(checks.map(check => Promise.resolve(check(sdp, params))))
  .then(results => {
    const errors = [].concat(...results).filter(e => e);
    for (const e of errors) {
      console.log(e.message || String(e));
    }
    process.exit(errors.length > 0 ? 1 : 0);
  })
  .catch(e => {
    console.log(`checker failed: ${e.message}`);
    process.exit(1);
  });
