-- migrate:up

-- OWASP A07 (Identification and Authentication Failures): tokens that confirm
-- a user's e-mail address, also after a change of address.
-- OWASP A02 (Cryptographic Failures): only hashes of the tokens are stored.
CREATE TABLE IF NOT EXISTS email_verification_tokens (
    id TEXT PRIMARY KEY,
    tenant_id TEXT NOT NULL,
    user_id TEXT NOT NULL,
    email TEXT NOT NULL,
    token_hash TEXT NOT NULL UNIQUE,
    previous_email TEXT,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    expires_at TIMESTAMP NOT NULL,
    verified_at TIMESTAMP,
    is_used BOOLEAN DEFAULT FALSE,

    -- OWASP A09 (Security Logging and Monitoring Failures): origin of the request
    ip_address TEXT,
    user_agent TEXT,

    FOREIGN KEY (tenant_id) REFERENCES tenants (id) ON DELETE CASCADE,
    FOREIGN KEY (user_id) REFERENCES users (id) ON DELETE CASCADE
);

CREATE INDEX IF NOT EXISTS idx_email_verification_tokens_tenant_id ON email_verification_tokens (tenant_id);

CREATE INDEX IF NOT EXISTS idx_email_verification_tokens_user_id ON email_verification_tokens (user_id);

CREATE INDEX IF NOT EXISTS idx_email_verification_tokens_hash ON email_verification_tokens (token_hash);

CREATE INDEX IF NOT EXISTS idx_email_verification_tokens_expires_at ON email_verification_tokens (expires_at);

-- OWASP A07 (Identification and Authentication Failures): each user's TOTP
-- setting, at most one per user.
CREATE TABLE IF NOT EXISTS two_factor_auth (
    id TEXT PRIMARY KEY,
    tenant_id TEXT NOT NULL,
    user_id TEXT NOT NULL UNIQUE,

    -- OWASP A02 (Cryptographic Failures): the shared secret, and the backup
    -- codes as a JSON array of encrypted codes
    secret_key TEXT NOT NULL,
    backup_codes TEXT,

    is_enabled BOOLEAN DEFAULT FALSE,
    verified_at TIMESTAMP,
    recovery_codes_used INTEGER DEFAULT 0,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    last_used_at TIMESTAMP,

    FOREIGN KEY (tenant_id) REFERENCES tenants (id) ON DELETE CASCADE,
    FOREIGN KEY (user_id) REFERENCES users (id) ON DELETE CASCADE
);

CREATE INDEX IF NOT EXISTS idx_two_factor_auth_tenant_id ON two_factor_auth (tenant_id);

CREATE INDEX IF NOT EXISTS idx_two_factor_auth_user_id ON two_factor_auth (user_id);

-- OWASP A07 (Identification and Authentication Failures): one row per backup
-- code, marked when used.
-- OWASP A02 (Cryptographic Failures): only hashes of the codes are stored.
CREATE TABLE IF NOT EXISTS two_factor_backup_codes (
    id TEXT PRIMARY KEY,
    tenant_id TEXT NOT NULL,
    user_id TEXT NOT NULL,
    code_hash TEXT NOT NULL,
    is_used BOOLEAN DEFAULT FALSE,
    used_at TIMESTAMP,
    used_ip_address TEXT,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,

    FOREIGN KEY (tenant_id) REFERENCES tenants (id) ON DELETE CASCADE,
    FOREIGN KEY (user_id) REFERENCES users (id) ON DELETE CASCADE
);

CREATE INDEX IF NOT EXISTS idx_two_factor_backup_codes_tenant_id ON two_factor_backup_codes (tenant_id);

CREATE INDEX IF NOT EXISTS idx_two_factor_backup_codes_user_id ON two_factor_backup_codes (user_id);

CREATE INDEX IF NOT EXISTS idx_two_factor_backup_codes_code_hash ON two_factor_backup_codes (code_hash);

-- migrate:down

DROP INDEX IF EXISTS idx_two_factor_backup_codes_code_hash;

DROP INDEX IF EXISTS idx_two_factor_backup_codes_user_id;

DROP INDEX IF EXISTS idx_two_factor_backup_codes_tenant_id;

DROP TABLE IF EXISTS two_factor_backup_codes;

DROP INDEX IF EXISTS idx_two_factor_auth_user_id;

DROP INDEX IF EXISTS idx_two_factor_auth_tenant_id;

DROP TABLE IF EXISTS two_factor_auth;

DROP INDEX IF EXISTS idx_email_verification_tokens_expires_at;

DROP INDEX IF EXISTS idx_email_verification_tokens_hash;

DROP INDEX IF EXISTS idx_email_verification_tokens_user_id;

DROP INDEX IF EXISTS idx_email_verification_tokens_tenant_id;

DROP TABLE IF EXISTS email_verification_tokens;
