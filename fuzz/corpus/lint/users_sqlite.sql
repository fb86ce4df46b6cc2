-- migrate:up

-- Users: the accounts that log in to a tenant. An e-mail address identifies
-- at most one user within a tenant.
CREATE TABLE IF NOT EXISTS users (
    id TEXT PRIMARY KEY,
    -- OWASP A01 (Broken Access Control): every user belongs to one tenant
    tenant_id TEXT NOT NULL,
    email TEXT NOT NULL,

    -- OWASP A02 (Cryptographic Failures): only a hash of the password is kept
    password_hash TEXT NOT NULL,
    name TEXT NOT NULL,

    -- OWASP A07 (Identification and Authentication Failures): e-mail
    -- verification and the account state driven by failed logins
    email_verified BOOLEAN DEFAULT FALSE,
    email_verified_at TIMESTAMP,
    is_active BOOLEAN DEFAULT TRUE,
    is_locked BOOLEAN DEFAULT FALSE,
    failed_login_attempts INTEGER DEFAULT 0,
    locked_until TIMESTAMP,

    -- OWASP A09 (Security Logging and Monitoring Failures): login tracking
    last_login_at TIMESTAMP,
    last_login_ip TEXT,
    current_login_ip TEXT,
    last_login_user_agent TEXT,

    -- OWASP A01 (Broken Access Control): one role name for quick checks
    role TEXT DEFAULT 'user',

    -- Profile
    avatar_url TEXT,
    phone TEXT,
    timezone TEXT DEFAULT 'UTC',
    language TEXT DEFAULT 'en',

    -- OWASP A09 (Security Logging and Monitoring Failures): audit columns
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    deleted_at TIMESTAMP,
    created_by TEXT,
    updated_by TEXT,

    FOREIGN KEY (tenant_id) REFERENCES tenants (id) ON DELETE CASCADE
);

-- An e-mail address identifies at most one user within a tenant
CREATE UNIQUE INDEX IF NOT EXISTS idx_users_tenant_email ON users (tenant_id, email);

CREATE INDEX IF NOT EXISTS idx_users_tenant_id ON users (tenant_id);

CREATE INDEX IF NOT EXISTS idx_users_email ON users (email);

CREATE INDEX IF NOT EXISTS idx_users_email_verified ON users (email_verified);

CREATE INDEX IF NOT EXISTS idx_users_is_active ON users (is_active);

CREATE INDEX IF NOT EXISTS idx_users_is_locked ON users (is_locked);

-- migrate:down

DROP INDEX IF EXISTS idx_users_is_locked;

DROP INDEX IF EXISTS idx_users_is_active;

DROP INDEX IF EXISTS idx_users_email_verified;

DROP INDEX IF EXISTS idx_users_email;

DROP INDEX IF EXISTS idx_users_tenant_id;

DROP INDEX IF EXISTS idx_users_tenant_email;

DROP TABLE IF EXISTS users;
