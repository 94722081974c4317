-- User names of at most 256 bytes. Without a bound, an account name of any size could be stored,
-- and every list of users would carry it to each reader.
--
-- NOT VALID: the constraint holds for every row inserted or updated from now on, and existing
-- rows are neither rewritten nor scanned, so the statement takes a brief lock only, however large
-- the table. An insert of a longer name fails with PostgreSQL's own message ("new row for
-- relation "mst_user" violates check constraint "mst_user_username_bound""), like any other
-- failed insert. `ALTER TABLE mst_user VALIDATE CONSTRAINT mst_user_username_bound` checks the
-- older rows later, when wanted, without blocking writes.
ALTER TABLE mst_user
    ADD CONSTRAINT mst_user_username_bound CHECK (octet_length(username) <= 256) NOT VALID;
