// The engines check that scripts/test.sh runs before `npm ci`: ranges as
// the registry's packages write them, and the one refusal it reports.
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { test } from "node:test";

const { satisfies, refusal } = createRequire(import.meta.url)("./check-node.cjs");

test("engines ranges", () => {
  const cases = [
    // range, version, expected
    [">=18.19", [18, 19, 0], true],
    [">=18.19", [18, 18, 9], false],
    [">=18", [20, 0, 0], true],
    [">= 18", [17, 9, 9], false],
    ["^18.19.0 || >= 20.6.0", [18, 20, 4], true],
    ["^18.19.0 || >= 20.6.0", [19, 0, 0], false],
    ["^18.19.0 || >= 20.6.0", [20, 5, 9], false],
    ["^20.19.0 || ^22.12.0 || >= 24.0.0", [22, 11, 0], false],
    ["^20.19.0 || ^22.12.0 || >= 24.0.0", [24, 1, 0], true],
    ["18 || 20 || >=22", [18, 20, 4], true],
    ["18 || 20 || >=22", [21, 7, 0], false],
    [">=16 || 14 >=14.17", [14, 17, 0], true],
    [">=16 || 14 >=14.17", [14, 16, 9], false],
    ["~14.17", [14, 18, 0], false],
    ["^0.10.2", [0, 11, 0], false],
    [">18", [18, 99, 0], false],
    ["<=20", [20, 9, 0], true],
    ["16 - 18", [18, 20, 4], true],
    ["*", [4, 0, 0], true],
    ["node >= 18", [20, 0, 0], undefined],  // not a range: never refuses
  ];
  for (const [range, version, expected] of cases)
    assert.equal(satisfies(version, range), expected, `${version.join(".")} in "${range}"`);
});

test("the first package whose engines refuse this node is named", () => {
  const lock = {
    name: "e2e",
    packages: {
      "": { engines: { node: ">=18.19" } },
      "node_modules/a": { version: "1.0.0", engines: { node: ">=4" } },
      "node_modules/a/node_modules/b": { version: "2.1.0", engines: { node: "^20.19 || >=22" } },
      "node_modules/c": { version: "3.0.0", optional: true, engines: { node: ">=99" } },
    },
  };
  assert.equal(refusal(lock, "v18.20.4"), "b 2.1.0 needs node ^20.19 || >=22");
  assert.equal(refusal(lock, "v18.18.2"), "e2e needs node >=18.19");
  assert.equal(refusal(lock, "v22.1.0"), "");
});
