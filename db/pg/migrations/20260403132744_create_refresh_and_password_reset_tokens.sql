-- migrate:up

-- OWASP A07 (Identification and Authentication Failures): refresh tokens that
-- renew access tokens, with rotation and binding to a device.
-- OWASP A02 (Cryptographic Failures): only hashes of the tokens are stored.
CREATE TABLE IF NOT EXISTS refresh_tokens (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid (),
    tenant_id UUID NOT NULL,
    user_id UUID NOT NULL,
    token_hash TEXT NOT NULL UNIQUE,

    -- Rotation: the hash of the token that this one replaced
    previous_token_hash TEXT,

    -- Binding to the client
    device_id TEXT,
    user_agent TEXT,
    ip_address TEXT NOT NULL,

    -- Lifetime, use and revocation
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    expires_at TIMESTAMP NOT NULL,
    used_at TIMESTAMP,
    revoked_at TIMESTAMP,
    is_revoked BOOLEAN DEFAULT FALSE,
    revoke_reason TEXT,

    FOREIGN KEY (tenant_id) REFERENCES tenants (id) ON DELETE CASCADE,
    FOREIGN KEY (user_id) REFERENCES users (id) ON DELETE CASCADE
);

CREATE INDEX idx_refresh_tokens_tenant_id ON refresh_tokens (tenant_id);

CREATE INDEX idx_refresh_tokens_user_id ON refresh_tokens (user_id);

CREATE INDEX idx_refresh_tokens_hash ON refresh_tokens (token_hash);

CREATE INDEX idx_refresh_tokens_expires_at ON refresh_tokens (expires_at);

CREATE INDEX idx_refresh_tokens_device_id ON refresh_tokens (device_id);

-- OWASP A07 (Identification and Authentication Failures): password resets,
-- each token marked once used or revoked.
-- OWASP A02 (Cryptographic Failures): only hashes of the tokens are stored.
CREATE TABLE IF NOT EXISTS password_reset_tokens (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid (),
    tenant_id UUID NOT NULL,
    user_id UUID NOT NULL,
    token_hash TEXT NOT NULL UNIQUE,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    expires_at TIMESTAMP NOT NULL,
    used_at TIMESTAMP,
    is_used BOOLEAN DEFAULT FALSE,
    is_revoked BOOLEAN DEFAULT FALSE,

    -- OWASP A09 (Security Logging and Monitoring Failures): origin of the request
    ip_address TEXT,
    user_agent TEXT,

    FOREIGN KEY (tenant_id) REFERENCES tenants (id) ON DELETE CASCADE,
    FOREIGN KEY (user_id) REFERENCES users (id) ON DELETE CASCADE
);

CREATE INDEX idx_password_reset_tokens_tenant_id ON password_reset_tokens (tenant_id);

CREATE INDEX idx_password_reset_tokens_user_id ON password_reset_tokens (user_id);

CREATE INDEX idx_password_reset_tokens_hash ON password_reset_tokens (token_hash);

CREATE INDEX idx_password_reset_tokens_expires_at ON password_reset_tokens (expires_at);

-- migrate:down

DROP TABLE IF EXISTS password_reset_tokens CASCADE;

DROP TABLE IF EXISTS refresh_tokens CASCADE;
