-- migrate:up

-- OWASP A07 (Identification and Authentication Failures): failed logins by
-- e-mail address and IP address, for brute-force protection and rate
-- limiting. tenant_id has no reference, so the rows outlive their tenant.
CREATE TABLE IF NOT EXISTS failed_login_attempts (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid (),
    tenant_id UUID NOT NULL,
    email TEXT NOT NULL,
    ip_address TEXT NOT NULL,
    user_agent TEXT,
    attempt_count INTEGER DEFAULT 1,
    first_attempt_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    last_attempt_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    is_blocked BOOLEAN DEFAULT FALSE,
    blocked_until TIMESTAMP,
    blocked_reason TEXT
);

CREATE INDEX idx_failed_login_attempts_tenant_id ON failed_login_attempts (tenant_id);

CREATE INDEX idx_failed_login_attempts_email ON failed_login_attempts (email);

CREATE INDEX idx_failed_login_attempts_ip ON failed_login_attempts (ip_address);

CREATE INDEX idx_failed_login_attempts_last_attempt ON failed_login_attempts (last_attempt_at);

CREATE INDEX idx_failed_login_attempts_is_blocked ON failed_login_attempts (is_blocked);

-- OWASP A09 (Security Logging and Monitoring Failures): the audit trail of
-- actions in a tenant. An entry outlives its user (user_id becomes NULL).
CREATE TABLE IF NOT EXISTS audit_logs (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid (),
    tenant_id UUID NOT NULL,
    user_id UUID,

    -- What happened
    event_type TEXT NOT NULL,
    event_category TEXT NOT NULL,
    action TEXT NOT NULL,
    resource_type TEXT,
    resource_id UUID,
    details TEXT,

    -- Where it came from
    ip_address TEXT NOT NULL,
    user_agent TEXT,
    request_id TEXT,
    session_id UUID,

    -- Outcome
    status TEXT NOT NULL,
    failure_reason TEXT,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,

    FOREIGN KEY (tenant_id) REFERENCES tenants (id) ON DELETE CASCADE,
    FOREIGN KEY (user_id) REFERENCES users (id) ON DELETE SET NULL
);

CREATE INDEX idx_audit_logs_tenant_id ON audit_logs (tenant_id);

CREATE INDEX idx_audit_logs_user_id ON audit_logs (user_id);

CREATE INDEX idx_audit_logs_event_type ON audit_logs (event_type);

CREATE INDEX idx_audit_logs_event_category ON audit_logs (event_category);

CREATE INDEX idx_audit_logs_created_at ON audit_logs (created_at);

CREATE INDEX idx_audit_logs_ip_address ON audit_logs (ip_address);

CREATE INDEX idx_audit_logs_resource ON audit_logs (resource_type, resource_id);

-- OWASP A09 (Security Logging and Monitoring Failures): threats detected by
-- the service, with their severity and resolution.
CREATE TABLE IF NOT EXISTS security_events (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid (),
    tenant_id UUID NOT NULL,
    user_id UUID,
    event_type TEXT NOT NULL,
    severity TEXT NOT NULL,
    description TEXT NOT NULL,
    details TEXT,
    detection_rule TEXT,
    ip_address TEXT,
    user_agent TEXT,

    -- Resolution
    is_resolved BOOLEAN DEFAULT FALSE,
    resolved_at TIMESTAMP,
    resolved_by UUID,
    resolution_notes TEXT,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,

    FOREIGN KEY (tenant_id) REFERENCES tenants (id) ON DELETE CASCADE,
    FOREIGN KEY (user_id) REFERENCES users (id) ON DELETE SET NULL
);

CREATE INDEX idx_security_events_tenant_id ON security_events (tenant_id);

CREATE INDEX idx_security_events_user_id ON security_events (user_id);

CREATE INDEX idx_security_events_severity ON security_events (severity);

CREATE INDEX idx_security_events_event_type ON security_events (event_type);

CREATE INDEX idx_security_events_is_resolved ON security_events (is_resolved);

CREATE INDEX idx_security_events_created_at ON security_events (created_at);

-- OWASP A01 (Broken Access Control): row-level security isolates the tenants.
-- A connection under a role subject to it sets app.current_tenant_id to the
-- current tenant's id; the owner of the tables is not filtered.
ALTER TABLE users ENABLE ROW LEVEL SECURITY;

ALTER TABLE sessions ENABLE ROW LEVEL SECURITY;

ALTER TABLE audit_logs ENABLE ROW LEVEL SECURITY;

ALTER TABLE security_events ENABLE ROW LEVEL SECURITY;

CREATE POLICY users_tenant_isolation ON users
    USING (tenant_id = current_setting('app.current_tenant_id')::UUID);

CREATE POLICY sessions_tenant_isolation ON sessions
    USING (tenant_id = current_setting('app.current_tenant_id')::UUID);

CREATE POLICY audit_logs_tenant_isolation ON audit_logs
    USING (tenant_id = current_setting('app.current_tenant_id')::UUID);

CREATE POLICY security_events_tenant_isolation ON security_events
    USING (tenant_id = current_setting('app.current_tenant_id')::UUID);

-- migrate:down

DROP POLICY IF EXISTS security_events_tenant_isolation ON security_events;

DROP POLICY IF EXISTS audit_logs_tenant_isolation ON audit_logs;

DROP POLICY IF EXISTS sessions_tenant_isolation ON sessions;

DROP POLICY IF EXISTS users_tenant_isolation ON users;

ALTER TABLE security_events DISABLE ROW LEVEL SECURITY;

ALTER TABLE audit_logs DISABLE ROW LEVEL SECURITY;

ALTER TABLE sessions DISABLE ROW LEVEL SECURITY;

ALTER TABLE users DISABLE ROW LEVEL SECURITY;

DROP TABLE IF EXISTS security_events CASCADE;

DROP TABLE IF EXISTS audit_logs CASCADE;

DROP TABLE IF EXISTS failed_login_attempts CASCADE;
