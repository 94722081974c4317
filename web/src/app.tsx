// The shell: who is logged in, which page is shown (from the address's fragment, so that the
// server serves one page), and the way back to the login when the server refuses the token.
import { useEffect, useLayoutEffect, useMemo, useState } from "preact/hooks";
import { ShellContext, type Shell } from "./action";
import type { ApiError } from "./api";
import { clearSession, loadSession, saveSession, type Session } from "./session";
import { LoginView } from "./views/login";
import { TodosView } from "./views/todos";
import { UsersView } from "./views/users";

type Page = "todos" | "new" | "users";

function pageOf(hash: string): Page {
  if (hash === "#/users") return "users";
  if (hash === "#/todos/new") return "new";
  return "todos";
}

export function App() {
  const [session, setSession] = useState<Session | null>(loadSession);
  const [note, setNote] = useState("");
  const [page, setPage] = useState<Page>(pageOf(location.hash));

  useEffect(() => {
    const follow = (): void => {
      if (location.hash.startsWith("#/")) setPage(pageOf(location.hash));
    };
    addEventListener("hashchange", follow);
    return () => removeEventListener("hashchange", follow);
  }, []);
  // Focus moves with the page: to the new item's first field, or else to the page's heading. Done
  // as the page is drawn, not after it has been painted, so that keys typed at once are not taken
  // away from the field they went to.
  useLayoutEffect(() => {
    document.title = session === null ? "Log in · Tarnwick" : "Tarnwick";
    const main = document.getElementById("main");
    const first = page === "new" && session !== null ? main?.querySelector<HTMLElement>("#new-title") : null;
    (first ?? main?.querySelector<HTMLElement>("h1"))?.focus();
  }, [session, page]);

  const shell = useMemo<Shell>(
    () => ({
      expire(error: ApiError) {
        clearSession();
        setSession(null);
        setNote(`Your session has ended (${error.message}). Please log in again.`);
      },
    }),
    [],
  );
  const login = (next: Session): void => {
    saveSession(next);
    setNote("");
    setSession(next);
  };
  const logout = (): void => {
    clearSession();
    setSession(null);
    setNote("You have logged out.");
  };

  return (
    <ShellContext.Provider value={shell}>
      <a class="skip" href="#main">
        Skip to content
      </a>
      <header class="bar">
        <span class="brand">Tarnwick</span>
        {session !== null && (
          <nav aria-label="Main">
            <a href="#/todos" aria-current={page !== "users" ? "page" : undefined}>
              Items
            </a>
            {session.role === "admin" && (
              <a href="#/users" aria-current={page === "users" ? "page" : undefined}>
                Accounts
              </a>
            )}
            <span class="who">
              {session.role} #{session.userId}
            </span>
            <button type="button" onClick={logout}>
              Log out
            </button>
          </nav>
        )}
      </header>
      {session === null ? (
        <LoginView key={note} note={note} onLogin={login} />
      ) : page === "users" ? (
        <UsersView session={session} />
      ) : (
        <TodosView session={session} creating={page === "new"} />
      )}
    </ShellContext.Provider>
  );
}
