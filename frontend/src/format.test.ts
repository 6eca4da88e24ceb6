import { describe, expect, it } from "vitest";
import { parseLines } from "./format";

describe("parseLines", () => {
  const cases: [string, string, string[]][] = [
    ["empty text", "", []],
    ["blank lines dropped", "\n  \nhttps://a.test/cb\n\n", ["https://a.test/cb"]],
    [
      "CRLF and surrounding blanks",
      " https://a.test/1 \r\nhttp://b.test/2\r\n",
      ["https://a.test/1", "http://b.test/2"],
    ],
    ["order and duplicates kept", "x\ny\nx", ["x", "y", "x"]],
  ];
  for (const [name, text, want] of cases) {
    it(name, () => expect(parseLines(text)).toEqual(want));
  }
});
