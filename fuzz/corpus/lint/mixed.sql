-- migrate:up transaction:false lock_timeout:5s
CREATE INDEX CONCURRENTLY users_x ON users (email);
-- tarnix:allow drop-column gone since 2.3
ALTER TABLE users DROP COLUMN email, ADD COLUMN t uuid DEFAULT gen_random_uuid(), ALTER COLUMN id TYPE bigint;
-- migrate:down
BEGIN;
VACUUM FULL users;
COMMIT;
