// Calls to the service's API, typed from the API document: src/generated/api.d.ts is made from
// docs/openapi.yaml at build time, and the build's type check fails when a call here no longer
// fits it. Every failure becomes an ApiError that carries the endpoint's own text.
import type { components, paths } from "./generated/api";

export type Todo = components["schemas"]["Todo"];
export type TodoInput = components["schemas"]["TodoInput"];
export type UserCredential = components["schemas"]["UserCredential"];
export type UserInput = components["schemas"]["UserInput"];

type Method = "get" | "post" | "put" | "delete";
type Operation<P extends keyof paths, M extends Method> = NonNullable<paths[P][M]>;
type JsonOf<R> = R extends { content: { "application/json": infer B } } ? B : never;
type Success<O> = O extends { responses: infer R }
  ? R extends { 200: infer A }
    ? JsonOf<A>
    : R extends { 201: infer A }
      ? JsonOf<A>
      : never
  : never;
type BodyOf<O> = O extends { requestBody: { content: { "application/json": infer B } } }
  ? B
  : never;

/** A failed call: the status, the endpoint's text and, for 503, the seconds to wait. */
export class ApiError extends Error {
  constructor(
    readonly status: number,
    message: string,
    readonly retryAfterSeconds: number | null = null,
    private readonly guarded = false,
  ) {
    super(message);
    this.name = "ApiError";
  }

  /** Access control refused the token itself (expired, bad signature, missing), not the role. */
  get tokenRefused(): boolean {
    return this.guarded && this.status === 401 && this.message !== "Unauthorized";
  }
}

// Retry-After is delta-seconds or an HTTP date; anything else is no advice.
export function parseRetryAfter(value: string | null, now = Date.now()): number | null {
  if (value === null || value.trim() === "") return null;
  const text = value.trim();
  if (/^\d+$/.test(text)) return Number(text);
  // An HTTP date begins with the day's name; Date.parse alone would take "-1" as a year.
  if (!/^[A-Za-z]{3},? /.test(text)) return null;
  const when = Date.parse(text);
  if (Number.isNaN(when)) return null;
  return Math.max(0, Math.ceil((when - now) / 1000));
}

// The API's error bodies hold one key: "err" on the to-do and user routes and from access
// control, "error" on login and registration. A 404 of the router is plain text, and a fault
// that escaped an endpoint is a 500 with an empty body.
export function errorText(status: number, body: string): string {
  const text = body.trim();
  if (text !== "") {
    try {
      const parsed: unknown = JSON.parse(text);
      if (parsed !== null && typeof parsed === "object") {
        const record = parsed as Record<string, unknown>;
        for (const key of ["err", "error", "message"]) {
          const value = record[key];
          if (typeof value === "string") return value;
        }
      }
    } catch {
      // Not JSON: the plain text is the endpoint's word.
    }
    return text;
  }
  return `the server answered ${status} without a message`;
}

function pathFor(path: string, id: string | undefined): string {
  return id === undefined ? path : path.replace("{id}", encodeURIComponent(id));
}

async function call<P extends keyof paths, M extends Method>(
  path: P,
  method: M,
  options: { id?: string; body?: BodyOf<Operation<P, M>>; token?: string | null } = {},
): Promise<Success<Operation<P, M>>> {
  const headers: Record<string, string> = { Accept: "application/json" };
  if (options.token) headers["Authorization"] = `Bearer ${options.token}`;
  const init: RequestInit = { method: method.toUpperCase(), headers, credentials: "omit" };
  if (options.body !== undefined) {
    headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(options.body);
  }
  let response: Response;
  try {
    response = await fetch(pathFor(path, options.id), init);
  } catch {
    throw new ApiError(0, "the server could not be reached");
  }
  const body = await response.text();
  if (!response.ok) {
    throw new ApiError(
      response.status,
      errorText(response.status, body),
      response.status === 503 ? parseRetryAfter(response.headers.get("Retry-After")) : null,
      options.token !== undefined,
    );
  }
  return JSON.parse(body) as Success<Operation<P, M>>;
}

export const api = {
  login: (body: UserInput) => call("/api/v1/login", "post", { body }),
  register: (body: UserInput) => call("/api/v1/register", "post", { body }),
  listTodos: (token: string) => call("/api/v1/todos", "get", { token }),
  createTodo: (token: string, body: TodoInput) => call("/api/v1/todos", "post", { token, body }),
  updateTodo: (token: string, id: string, body: TodoInput) =>
    call("/api/v1/todos/{id}", "put", { token, id, body }),
  deleteTodo: (token: string, id: string) => call("/api/v1/todos/{id}", "delete", { token, id }),
  listUsers: (token: string) => call("/api/v1/users", "get", { token }),
  createUser: (token: string, body: UserInput) => call("/api/v1/users", "post", { token, body }),
};

/** GET /users answers a notice instead of an empty array. */
export function usersOf(answer: Awaited<ReturnType<typeof api.listUsers>>): UserCredential[] {
  return Array.isArray(answer) ? answer : [];
}
