-- Keys of creates that a client may safely retry (the Idempotency-Key header of
-- POST /api/v1/todos). A row is written in the same statement as the item it names, so a key is
-- stored exactly when its item is; a retry with the key finds it and gets the first answer again.
-- The item's id and times are kept here rather than referenced, so that the first answer can be
-- repeated even after the item was changed or deleted.
CREATE TABLE mst_todo_idempotency (
    key         text        PRIMARY KEY CHECK (octet_length(key) BETWEEN 1 AND 255),
    body_sha256 text        NOT NULL,  -- hex digest of the request body as received
    todo_id     integer     NOT NULL,
    created_at  timestamptz NOT NULL,
    updated_at  timestamptz NOT NULL,
    stored_at   timestamptz NOT NULL DEFAULT now()
);

-- Expired keys are found by age.
CREATE INDEX mst_todo_idempotency_stored_at ON mst_todo_idempotency (stored_at);
