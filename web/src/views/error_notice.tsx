// One failed call: what was being done, the endpoint's own text, and for a 503 a retry that
// waits as long as the server's Retry-After asks.
import { useEffect, useState } from "preact/hooks";
import type { Failure } from "../action";

function secondsLeft(failure: Failure | null): number {
  return failure === null ? 0 : Math.max(0, Math.ceil((failure.retryAt - Date.now()) / 1000));
}

export function ErrorNotice({ doing, failure }: { doing: string; failure: Failure | null }) {
  // The wait is worked out from the clock at every render, so the button is never enabled early;
  // the timer only makes the count go down.
  const [, tick] = useState(0);
  useEffect(() => {
    if (secondsLeft(failure) === 0) return undefined;
    const timer = setInterval(() => {
      tick((n) => n + 1);
      if (secondsLeft(failure) === 0) clearInterval(timer);
    }, 250);
    return () => clearInterval(timer);
  }, [failure]);

  if (failure === null) return null;
  const { error } = failure;
  const wait = secondsLeft(failure);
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
