// The list of every item with a filter of the browser's own; administrators also create, edit,
// complete and delete. Other roles see no write controls, and the server refuses their writes
// in any case: a form opened by its address shows that refusal in the server's words.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { useAction } from "../action";
import { api, type Todo, type UserCredential, usersOf } from "../api";
import type { Session } from "../session";
import { localTime } from "../time";
import { ErrorNotice } from "./error_notice";
import { draftOf, TodoForm, type TodoDraft } from "./todo_form";

type Shown = "all" | "open" | "done";

export function matches(todo: Todo, words: string, shown: Shown, owner: string): boolean {
  if (shown === "open" && todo.completed) return false;
  if (shown === "done" && !todo.completed) return false;
  const needle = words.trim().toLowerCase();
  if (needle === "") return true;
  return [todo.title, todo.description, owner].some((text) => text.toLowerCase().includes(needle));
}

export function TodosView({ session, creating }: { session: Session; creating: boolean }) {
  const admin = session.role === "admin";
  const [todos, setTodos] = useState<Todo[] | null>(null);
  const [users, setUsers] = useState<UserCredential[]>([]);
  const [words, setWords] = useState("");
  const [shown, setShown] = useState<Shown>("all");
  const [editing, setEditing] = useState<string | null>(null);
  const [confirming, setConfirming] = useState<string | null>(null);
  const [status, setStatus] = useState("");
  const loading = useAction();
  const accounts = useAction();
  const writing = useAction();

  const reload = (): void => loading.run(() => api.listTodos(session.token), (list) => setTodos(list ?? []));
  useEffect(() => {
    reload();
    accounts.run(() => api.listUsers(session.token), (answer) => setUsers(usersOf(answer)));
  }, [session.token]);

  const names = useMemo(() => new Map(users.map((u) => [u.id ?? "", u.username])), [users]);
  const ownerName = (id: string): string => names.get(id) ?? `#${id}`;
  const visible = (todos ?? []).filter((t) => matches(t, words, shown, ownerName(t.user_id)));

  const closeCreate = (): void => {
    if (location.hash === "#/todos/new") location.hash = "#/todos";
  };
  const written = (text: string) => (): void => {
    setStatus(text);
    setEditing(null);
    setConfirming(null);
    closeCreate();
    reload();
  };
  const create = (draft: TodoDraft): void =>
    writing.run(
      () =>
        api.createTodo(session.token, {
          title: draft.title,
          description: draft.description,
          user_id: draft.user_id,
        }),
      written(`Item “${draft.title}” created.`),
    );
  const update = (id: string, draft: TodoDraft, text: string): void =>
    writing.run(() => api.updateTodo(session.token, id, draft), written(text));
  const remove = (todo: Todo): void =>
    writing.run(() => api.deleteTodo(session.token, todo.id), written(`Item “${todo.title}” deleted.`));

  return (
    <main id="main">
      <div class="heading-row">
        <h1 tabIndex={-1}>To-do items</h1>
        {admin && !creating && (
          <a class="button primary" href="#/todos/new">
            New item
          </a>
        )}
      </div>
      {status !== "" && (
        <p class="notice info" role="status">
          {status}
        </p>
      )}
      <ErrorNotice doing="Saving" failure={writing.failure} />
      {creating && (
        <>
          {!admin && (
            <p class="notice info">Only administrators may save items; the server decides.</p>
          )}
          <TodoForm
            heading="New item"
            initial={{ title: "", description: "", completed: false, user_id: session.userId }}
            editing={false}
            users={users}
            busy={writing.busy}
            onSave={create}
            onCancel={closeCreate}
            ownerName={ownerName}
          />
        </>
      )}
      <div class="filters" role="search">
        <div>
          <label for="filter">Filter</label>
          <input
            id="filter"
            type="search"
            placeholder="Title, description or owner"
            value={words}
            onInput={(e) => setWords(e.currentTarget.value)}
          />
        </div>
        <div>
          <label for="shown">Show</label>
          <select id="shown" value={shown} onChange={(e) => setShown(e.currentTarget.value as Shown)}>
            <option value="all">All</option>
            <option value="open">Open</option>
            <option value="done">Done</option>
          </select>
        </div>
      </div>
      <ErrorNotice doing="Loading the items" failure={loading.failure} />
      <ErrorNotice doing="Loading the accounts" failure={accounts.failure} />
      {todos === null ? (
        <p aria-busy="true">Loading…</p>
      ) : (
        <>
          <p class="count" aria-live="polite">
            {visible.length} of {todos.length} items
          </p>
          <ul class="todos">
            {visible.map((todo) =>
              editing === todo.id ? (
                <li key={todo.id}>
                  <TodoForm
                    heading={`Edit “${todo.title}”`}
                    initial={draftOf(todo)}
                    editing
                    users={users}
                    busy={writing.busy}
                    onSave={(draft) => update(todo.id, draft, `Item “${draft.title || todo.title}” saved.`)}
                    onCancel={() => setEditing(null)}
                    ownerName={ownerName}
                  />
                </li>
              ) : (
                <TodoItem
                  key={todo.id}
                  todo={todo}
                  owner={ownerName(todo.user_id)}
                  admin={admin}
                  confirming={confirming === todo.id}
                  busy={writing.busy}
                  onEdit={() => setEditing(todo.id)}
                  onToggle={() =>
                    update(
                      todo.id,
                      { ...draftOf(todo), completed: !todo.completed },
                      `Item “${todo.title}” marked ${todo.completed ? "not done" : "done"}.`,
                    )
                  }
                  onAskDelete={() => setConfirming(todo.id)}
                  onDelete={() => remove(todo)}
                  onKeep={() => setConfirming(null)}
                />
              ),
            )}
          </ul>
        </>
      )}
    </main>
  );
}

function TodoItem(props: {
  todo: Todo;
  owner: string;
  admin: boolean;
  confirming: boolean;
  busy: boolean;
  onEdit: () => void;
  onToggle: () => void;
  onAskDelete: () => void;
  onDelete: () => void;
  onKeep: () => void;
}) {
  const { todo } = props;
  const keep = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (props.confirming) keep.current?.focus();
  }, [props.confirming]);
  const headingId = `todo-${todo.id}`;
  const toggle = todo.completed ? "Mark not done" : "Mark done";
  return (
    <li class={todo.completed ? "card todo done" : "card todo"} aria-labelledby={headingId}>
      <h2 id={headingId}>{todo.title}</h2>
      {todo.description !== "" && <p class="description">{todo.description}</p>}
      <dl>
        <dt>Done</dt>
        <dd>{todo.completed ? "Yes" : "No"}</dd>
        <dt>Owner</dt>
        <dd>{props.owner}</dd>
        <dt>Created</dt>
        <dd>
          <time dateTime={todo.created_at}>{localTime(todo.created_at)}</time>
        </dd>
        <dt>Updated</dt>
        <dd>
          <time dateTime={todo.updated_at}>{localTime(todo.updated_at)}</time>
        </dd>
      </dl>
      {props.admin &&
        (props.confirming ? (
          <div class="confirm" role="group" aria-label={`Confirm deleting “${todo.title}”`}>
            <p>Delete “{todo.title}”? This cannot be undone.</p>
            <div class="actions">
              <button type="button" class="danger" onClick={props.onDelete} disabled={props.busy}>
                Yes, delete
              </button>
              <button type="button" ref={keep} onClick={props.onKeep}>
                Keep it
              </button>
            </div>
          </div>
        ) : (
          <div class="actions">
            <button
              type="button"
              onClick={props.onToggle}
              disabled={props.busy}
              aria-label={`${toggle}: ${todo.title}`}
            >
              {toggle}
            </button>
            <button type="button" onClick={props.onEdit} aria-label={`Edit: ${todo.title}`}>
              Edit
            </button>
            <button
              type="button"
              class="danger"
              onClick={props.onAskDelete}
              aria-label={`Delete: ${todo.title}`}
            >
              Delete
            </button>
          </div>
        ))}
    </li>
  );
}
