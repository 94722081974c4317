// The bearer token lives in sessionStorage only: it survives a reload of the tab but not the
// tab itself, and no cookie carries it, so no other request of the browser sends it along.
const key = "tarnwick.token";

export interface Session {
  token: string;
  userId: string;
  role: string;
  expiresAt: number | null; // milliseconds since the epoch
}

function decodeSegment(segment: string): unknown {
  const base64 = segment.replace(/-/g, "+").replace(/_/g, "/");
  const padded = base64 + "=".repeat((4 - (base64.length % 4)) % 4);
  const bytes = Uint8Array.from(atob(padded), (c) => c.charCodeAt(0));
  return JSON.parse(new TextDecoder().decode(bytes));
}

/** Reads the claims the client shows (id and role); the server alone decides what they admit. */
export function sessionFromToken(token: string): Session | null {
  const payload = token.split(".")[1];
  if (payload === undefined) return null;
  try {
    const claims = decodeSegment(payload) as Record<string, unknown>;
    return {
      token,
      userId: typeof claims["UserId"] === "string" ? claims["UserId"] : "",
      role: typeof claims["Role"] === "string" ? claims["Role"] : "",
      expiresAt: typeof claims["exp"] === "number" ? claims["exp"] * 1000 : null,
    };
  } catch {
    return null;
  }
}

export function loadSession(): Session | null {
  const token = sessionStorage.getItem(key);
  return token === null ? null : sessionFromToken(token);
}

export function saveSession(session: Session): void {
  sessionStorage.setItem(key, session.token);
}

export function clearSession(): void {
  sessionStorage.removeItem(key);
}
