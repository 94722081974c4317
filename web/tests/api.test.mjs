// How the client reads the API's answers, on the bundled source without a browser: the error
// texts of each shape, Retry-After in both its forms, and which 401s end the session.
import assert from "node:assert/strict";
import { test } from "node:test";
import * as esbuild from "esbuild";

const bundled = await esbuild.build({
  entryPoints: [new URL("../src/api.ts", import.meta.url).pathname],
  bundle: true,
  format: "esm",
  write: false,
  platform: "neutral",
});
const { ApiError, errorText, parseRetryAfter } = await import(
  `data:text/javascript;base64,${Buffer.from(bundled.outputFiles[0].text).toString("base64")}`
);

test("the endpoint's own text is taken from each shape of answer", () => {
  const cases = [
    [500, '{"err":"todo with id 42 not found"}', "todo with id 42 not found"],
    [401, '{"error":"invalid password"}', "invalid password"],
    [503, '{"err":"too many password hashes are waiting; try again later"}', "too many password hashes are waiting; try again later"],
    [404, "404 page not found", "404 page not found"],
    [500, "", "the server answered 500 without a message"],
    [502, "<html>Bad Gateway</html>", "<html>Bad Gateway</html>"],
    [500, '{"other":1}', '{"other":1}'],
  ];
  for (const [status, body, text] of cases) assert.equal(errorText(status, body), text, body);
});

test("Retry-After is read as seconds or as a date, and nothing else", () => {
  const now = Date.parse("2027-01-03T04:00:00Z");
  const cases = [
    ["1", 1],
    [" 30 ", 30],
    ["Sun, 03 Jan 2027 04:00:05 GMT", 5],
    ["Sun, 03 Jan 2027 03:59:00 GMT", 0],
    ["soon", null],
    ["-1", null],
    ["", null],
    [null, null],
  ];
  for (const [header, seconds] of cases) assert.equal(parseRetryAfter(header, now), seconds, String(header));
});

test("only a refused token ends the session, not a refused role or a failed login", () => {
  const cases = [
    [401, "token has invalid claims: token is expired", true, true],
    [401, "token signature is invalid: signature is invalid", true, true],
    [401, "invalid token format", true, true],
    [401, "Unauthorized", true, false],
    [401, "invalid password", false, false],
    [500, "Failed to create user", true, false],
  ];
  for (const [status, text, guarded, ends] of cases) {
    assert.equal(new ApiError(status, text, null, guarded).tokenRefused, ends, text);
  }
});
