// Log in and registration. Registration makes a plain user; the new name is then filled in on
// the login form.
import { useState } from "preact/hooks";
import { useAction } from "../action";
import { api } from "../api";
import { type Session, sessionFromToken } from "../session";
import { ErrorNotice } from "./error_notice";
import { TextField } from "./field";

export function LoginView({ note, onLogin }: { note: string; onLogin: (s: Session) => void }) {
  const [mode, setMode] = useState<"login" | "register">("login");
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [info, setInfo] = useState(note);
  const { busy, failure, run, dismiss } = useAction();

  const submit = (event: Event): void => {
    event.preventDefault();
    setInfo("");
    if (mode === "login") {
      run(
        () => api.login({ username, password }),
        (answer) => {
          const session = sessionFromToken(answer.token);
          if (session !== null) onLogin(session);
        },
      );
    } else {
      run(
        () => api.register({ username, password }),
        (account) => {
          setMode("login");
          setPassword("");
          setInfo(`Account “${account.username}” created. Log in with its password.`);
        },
      );
    }
  };

  const switchTo = (next: "login" | "register"): void => {
    setMode(next);
    setInfo("");
    dismiss();
  };

  const title = mode === "login" ? "Log in" : "Register";
  return (
    <main id="main" class="narrow">
      <h1 tabIndex={-1}>{title}</h1>
      {info !== "" && (
        <p class="notice info" role="status">
          {info}
        </p>
      )}
      <ErrorNotice doing={title} failure={failure} />
      <form onSubmit={submit} aria-label={title}>
        <TextField
          id="username"
          label="User name"
          autoComplete="username"
          value={username}
          onValue={setUsername}
        />
        <TextField
          id="password"
          label="Password"
          type="password"
          autoComplete={mode === "login" ? "current-password" : "new-password"}
          value={password}
          onValue={setPassword}
        />
        <button type="submit" class="primary" disabled={busy}>
          {title}
        </button>
      </form>
      <p>
        {mode === "login" ? (
          <button type="button" class="link" onClick={() => switchTo("register")}>
            No account yet? Register
          </button>
        ) : (
          <button type="button" class="link" onClick={() => switchTo("login")}>
            Have an account? Log in
          </button>
        )}
      </p>
    </main>
  );
}
