// Runs one call to the API for a view and keeps what a failure needs to be shown and retried.
// A refused token is not shown where it happened: it ends the session (the login page says why).
import { useCallback, useContext, useState } from "preact/hooks";
import { createContext } from "preact";
import { ApiError } from "./api";

export interface Failure {
  error: ApiError;
  retry: () => void;
  /** When a retry may go out (milliseconds since the epoch), from the answer's Retry-After. */
  retryAt: number;
}

/** What every view may ask of the application shell. */
export interface Shell {
  expire(error: ApiError): void;
}

export const ShellContext = createContext<Shell>({ expire: () => undefined });

export function useAction(): {
  busy: boolean;
  failure: Failure | null;
  run: <T>(work: () => Promise<T>, onDone?: (value: T) => void) => void;
  dismiss: () => void;
} {
  const shell = useContext(ShellContext);
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<Failure | null>(null);

  const run = useCallback(
    <T,>(work: () => Promise<T>, onDone?: (value: T) => void) => {
      const attempt = (): void => {
        setBusy(true);
        setFailure(null);
        work().then(
          (value) => {
            setBusy(false);
            onDone?.(value);
          },
          (reason: unknown) => {
            setBusy(false);
            const error =
              reason instanceof ApiError ? reason : new ApiError(0, String(reason ?? "failed"));
            if (error.tokenRefused) shell.expire(error);
            else setFailure({ error, retry: attempt, retryAt: Date.now() + (error.retryAfterSeconds ?? 0) * 1000 });
          },
        );
      };
      attempt();
    },
    [shell],
  );
  return { busy, failure, run, dismiss: () => setFailure(null) };
}
