// Checks this node against every `engines.node` range in package-lock.json
// before `npm ci`, which would only warn (EBADENGINE) and leave the tests to
// fail later on a missing built-in. Prints one line and exits 1 when a
// package needs another node.
//   node check-node.cjs
// Written for old nodes too (no optional chaining or ES modules): the point
// is to run where the tests can't. The ranges are the subset of semver that
// engines fields use: ||, space-separated comparators, ^ ~ >= > <= < =,
// partial versions, x and *, and hyphen ranges.
"use strict";

// [major, minor, patch] of "18", "18.19", "v18.19.0" or "18.19.0-rc.1";
// missing or wildcard parts are null.
function parseVersion(text) {
  const m = /^v?(\d+|[xX*])?(?:\.(\d+|[xX*]))?(?:\.(\d+|[xX*]))?(?:[-+].*)?$/.exec(text);
  if (!m) return undefined;
  return [m[1], m[2], m[3]].map((p) => (p === undefined || /[xX*]/.test(p) ? null : Number(p)));
}

function compare(a, b) {
  for (let i = 0; i < 3; i++) if (a[i] !== b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

// Lowest version of a partial one ("18.19" -> 18.19.0).
const low = (p) => p.map((n) => n || 0);
// Version just past a partial one: 18 -> 19.0.0, 18.19 -> 18.20.0.
function pastPartial(p) {
  if (p[0] === null) return null;
  if (p[1] === null) return [p[0] + 1, 0, 0];
  if (p[2] === null) return [p[0], p[1] + 1, 0];
  return null;
}

// One comparator as [from, below]: from <= v < below, either end open (null).
function bounds(op, p) {
  const exact = p[2] !== null;
  switch (op) {
    case "":
    case "=":
      return exact ? [p, [p[0], p[1], p[2] + 1]] : [low(p), pastPartial(p)];
    case ">=":
      return [low(p), null];
    case ">":
      return [exact ? [p[0], p[1], p[2] + 1] : pastPartial(p) || [Infinity, 0, 0], null];
    case "<":
      return [null, p[0] === null ? [0, 0, 0] : low(p)];
    case "<=":
      return [null, exact ? [p[0], p[1], p[2] + 1] : pastPartial(p)];
    case "~":
      return [low(p), p[1] === null ? pastPartial(p) : [p[0], p[1] + 1, 0]];
    case "^": {
      const v = low(p);
      if (p[0] === null) return [null, null];
      if (v[0] > 0 || p[1] === null) return [v, [v[0] + 1, 0, 0]];
      if (v[1] > 0 || p[2] === null) return [v, [0, v[1] + 1, 0]];
      return [v, [0, 0, v[2] + 1]];
    }
  }
  return undefined;
}

// Whether version (a full [M, m, p]) is in range; undefined when the range
// is not one this understands, so that nothing is refused on a misreading.
function satisfies(version, range) {
  let understood = true;
  const ok = range.split("||").some((alternative) => {
    let text = alternative.trim().replace(/(>=|<=|>|<|=|\^|~)\s+/g, "$1");
    const hyphen = /^(\S+)\s+-\s+(\S+)$/.exec(text);
    if (hyphen) text = ">=" + hyphen[1] + " <=" + hyphen[2];
    return text.split(/\s+/).filter(Boolean).every((comparator) => {
      const m = /^(>=|<=|>|<|=|\^|~)?(.*)$/.exec(comparator);
      const p = parseVersion(m[2]);
      const b = p && bounds(m[1] || "", p);
      if (!b) { understood = false; return false; }
      return (b[0] === null || compare(version, b[0]) >= 0) && (b[1] === null || compare(version, b[1]) < 0);
    });
  });
  return understood || ok ? ok : undefined;
}

// The first package in the lock file whose engines refuse this node, as
// "name version needs node RANGE", or "" when all accept it.
function refusal(lock, nodeVersion) {
  const version = low(parseVersion(nodeVersion));
  for (const [where, entry] of Object.entries(lock.packages || {})) {
    const range = entry.engines && entry.engines.node;
    if (typeof range !== "string" || entry.optional) continue;
    if (satisfies(version, range) === false) {
      const name = where === "" ? lock.name : where.replace(/^.*node_modules\//, "");
      return `${name} ${entry.version || ""}`.trim() + ` needs node ${range}`;
    }
  }
  return "";
}

module.exports = { satisfies, refusal };

if (require.main === module) {
  const path = require("path");
  const lockPath = path.join(__dirname, "package-lock.json");
  const lock = JSON.parse(require("fs").readFileSync(lockPath, "utf8"));
  const why = refusal(lock, process.version);
  if (why) {
    const older = satisfies([999, 0, 0], why.replace(/^.* needs node /, "")) !== false;
    console.error(`node ${process.version} (${process.execPath}) is ${older ? "older than" : "not a version"} ` +
                  `tests/e2e/package-lock.json ${older ? "needs" : "allows"}: ${why}`);
    process.exit(1);
  }
}
