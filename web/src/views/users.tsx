// The accounts, and for administrators the form that makes one with either role.
import { useEffect, useState } from "preact/hooks";
import { useAction } from "../action";
import { api, type UserCredential, usersOf } from "../api";
import type { Session } from "../session";
import { ErrorNotice } from "./error_notice";
import { TextField } from "./field";

export function UsersView({ session }: { session: Session }) {
  const admin = session.role === "admin";
  const [users, setUsers] = useState<UserCredential[] | null>(null);
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [role, setRole] = useState("user");
  const [status, setStatus] = useState("");
  const loading = useAction();
  const creating = useAction();

  const reload = (): void =>
    loading.run(() => api.listUsers(session.token), (answer) => setUsers(usersOf(answer)));
  useEffect(reload, [session.token]);

  const submit = (event: Event): void => {
    event.preventDefault();
    setStatus("");
    creating.run(
      () => api.createUser(session.token, { username, password, role }),
      (account) => {
        setStatus(`Account “${account.username}” created with the role ${account.role}.`);
        setUsername("");
        setPassword("");
        reload();
      },
    );
  };

  return (
    <main id="main">
      <h1 tabIndex={-1}>Accounts</h1>
      {status !== "" && (
        <p class="notice info" role="status">
          {status}
        </p>
      )}
      {admin && (
        <form class="card" onSubmit={submit} aria-label="New account">
          <h2>New account</h2>
          <ErrorNotice doing="Creating the account" failure={creating.failure} />
          <TextField id="new-username" label="User name" value={username} onValue={setUsername} />
          <TextField
            id="new-password"
            label="Password"
            type="password"
            autoComplete="new-password"
            value={password}
            onValue={setPassword}
          />
          <label for="new-role">Role</label>
          <select id="new-role" value={role} onChange={(e) => setRole(e.currentTarget.value)}>
            <option value="user">user</option>
            <option value="admin">admin</option>
          </select>
          <div class="actions">
            <button type="submit" class="primary" disabled={creating.busy}>
              Create account
            </button>
          </div>
        </form>
      )}
      <ErrorNotice doing="Loading the accounts" failure={loading.failure} />
      {users === null ? (
        <p aria-busy="true">Loading…</p>
      ) : users.length === 0 ? (
        <p>No accounts.</p>
      ) : (
        <div class="table-wrap">
          <table>
            <caption class="visually-hidden">Every account</caption>
            <thead>
              <tr>
                <th scope="col">Id</th>
                <th scope="col">User name</th>
                <th scope="col">Role</th>
              </tr>
            </thead>
            <tbody>
              {users.map((user) => (
                <tr key={user.id}>
                  <td>{user.id}</td>
                  <td>{user.username}</td>
                  <td>{user.role}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </main>
  );
}
