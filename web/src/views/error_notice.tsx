// One failed call: what was being done, the endpoint's own text, and for a 503 a retry that
// waits as long as the server's Retry-After asks.
import { useEffect, useState } from "preact/hooks";
import type { Failure } from "../action";

export function ErrorNotice({ doing, failure }: { doing: string; failure: Failure | null }) {
  const [wait, setWait] = useState(0);
  useEffect(() => {
    const seconds = failure?.error.retryAfterSeconds ?? 0;
    setWait(seconds);
    if (seconds <= 0) return undefined;
    const until = Date.now() + seconds * 1000;
    const timer = setInterval(() => {
      const left = Math.max(0, Math.ceil((until - Date.now()) / 1000));
      setWait(left);
      if (left === 0) clearInterval(timer);
    }, 250);
    return () => clearInterval(timer);
  }, [failure]);

  if (failure === null) return null;
  const { error } = failure;
  const retryable = error.status === 503 || error.status === 0;
  return (
    <div class="notice error" role="alert">
      <p>
        <strong>
          {doing} failed{error.status > 0 ? ` (${error.status})` : ""}:
        </strong>{" "}
        <span class="api-text">{error.message}</span>
      </p>
      {retryable && (
        <p>
          <button type="button" onClick={failure.retry} disabled={wait > 0}>
            {wait > 0 ? `Retry in ${wait} s` : "Retry now"}
          </button>
        </p>
      )}
    </div>
  );
}
