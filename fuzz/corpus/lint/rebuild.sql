-- migrate:up
ALTER TABLE users RENAME TO old_users;
CREATE TABLE users (id integer PRIMARY KEY, email text NOT NULL);
INSERT INTO users SELECT id, coalesce(email, '') FROM old_users;
DROP TABLE old_users;
ALTER TABLE users ADD CONSTRAINT c CHECK (id > 0) NOT VALID;
ALTER TABLE users VALIDATE CONSTRAINT c;
-- migrate:down
