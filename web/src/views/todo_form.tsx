// The form that creates an item or edits one. Editing keeps the owner: the server changes an
// item only together with the owner it was stored with.
import { useState } from "preact/hooks";
import type { Todo, UserCredential } from "../api";
import { TextField } from "./field";

export interface TodoDraft {
  title: string;
  description: string;
  completed: boolean;
  user_id: string;
}

export function TodoForm(props: {
  heading: string;
  initial: TodoDraft;
  editing: boolean;
  users: UserCredential[];
  busy: boolean;
  onSave: (draft: TodoDraft) => void;
  onCancel: () => void;
  ownerName: (id: string) => string;
}) {
  const [draft, setDraft] = useState<TodoDraft>(props.initial);
  // From the latest draft, not the one this render saw: keys typed faster than the page renders
  // would otherwise overwrite each other.
  const set = (change: Partial<TodoDraft>): void => setDraft((latest) => ({ ...latest, ...change }));
  const idPrefix = props.editing ? "edit" : "new";
  const submit = (event: Event): void => {
    event.preventDefault();
    props.onSave(draft);
  };
  return (
    <form class="card todo-form" onSubmit={submit} aria-label={props.heading}>
      <h2>{props.heading}</h2>
      <TextField
        id={`${idPrefix}-title`}
        label="Title"
        required={!props.editing}
        value={draft.title}
        onValue={(title) => set({ title })}
      />
      <label for={`${idPrefix}-description`}>Description</label>
      <textarea
        id={`${idPrefix}-description`}
        rows={3}
        value={draft.description}
        onInput={(e) => set({ description: e.currentTarget.value })}
      />
      {props.editing ? (
        <>
          <p>
            Owner: <span>{props.ownerName(draft.user_id)}</span>
          </p>
          <label class="check">
            <input
              type="checkbox"
              checked={draft.completed}
              onChange={(e) => set({ completed: e.currentTarget.checked })}
            />
            Done
          </label>
        </>
      ) : (
        <>
          <label for="new-owner">Owner</label>
          <select
            id="new-owner"
            value={draft.user_id}
            onChange={(e) => set({ user_id: e.currentTarget.value })}
          >
            {props.users.length === 0 && <option value={draft.user_id}>#{draft.user_id}</option>}
            {props.users.map((user) => (
              <option key={user.id} value={user.id}>
                {user.username}
              </option>
            ))}
          </select>
        </>
      )}
      <div class="actions">
        <button type="submit" class="primary" disabled={props.busy}>
          Save
        </button>
        <button type="button" onClick={props.onCancel}>
          Cancel
        </button>
      </div>
    </form>
  );
}

export function draftOf(todo: Todo): TodoDraft {
  return {
    title: todo.title,
    description: todo.description,
    completed: todo.completed,
    user_id: todo.user_id,
  };
}
