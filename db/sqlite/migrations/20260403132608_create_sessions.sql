-- migrate:up

-- OWASP A07 (Identification and Authentication Failures): login sessions
-- with their device, place, lifetime and revocation.
CREATE TABLE IF NOT EXISTS sessions (
    id TEXT PRIMARY KEY,
    tenant_id TEXT NOT NULL,
    user_id TEXT NOT NULL,
    session_token TEXT NOT NULL UNIQUE,

    -- Device from which the session was opened
    device_type TEXT,
    device_name TEXT,
    device_id TEXT,
    user_agent TEXT,

    -- OWASP A09 (Security Logging and Monitoring Failures): where the client was
    ip_address TEXT NOT NULL,
    location_city TEXT,
    location_country TEXT,

    -- Lifetime and revocation
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    expires_at TIMESTAMP NOT NULL,
    last_accessed_at TIMESTAMP,
    is_revoked BOOLEAN DEFAULT FALSE,
    revoked_at TIMESTAMP,
    revoked_reason TEXT,
    logout_at TIMESTAMP,

    FOREIGN KEY (tenant_id) REFERENCES tenants (id) ON DELETE CASCADE,
    FOREIGN KEY (user_id) REFERENCES users (id) ON DELETE CASCADE
);

CREATE INDEX IF NOT EXISTS idx_sessions_tenant_id ON sessions (tenant_id);

CREATE INDEX IF NOT EXISTS idx_sessions_user_id ON sessions (user_id);

CREATE INDEX IF NOT EXISTS idx_sessions_token ON sessions (session_token);

CREATE INDEX IF NOT EXISTS idx_sessions_device_id ON sessions (device_id);

CREATE INDEX IF NOT EXISTS idx_sessions_expires_at ON sessions (expires_at);

CREATE INDEX IF NOT EXISTS idx_sessions_is_revoked ON sessions (is_revoked);

-- migrate:down

DROP INDEX IF EXISTS idx_sessions_is_revoked;

DROP INDEX IF EXISTS idx_sessions_expires_at;

DROP INDEX IF EXISTS idx_sessions_device_id;

DROP INDEX IF EXISTS idx_sessions_token;

DROP INDEX IF EXISTS idx_sessions_user_id;

DROP INDEX IF EXISTS idx_sessions_tenant_id;

DROP TABLE IF EXISTS sessions;
