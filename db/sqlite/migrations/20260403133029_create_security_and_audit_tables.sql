-- migrate:up

-- OWASP A07 (Identification and Authentication Failures): failed logins by
-- e-mail address and IP address, for brute-force protection and rate
-- limiting. tenant_id has no reference, so the rows outlive their tenant.
CREATE TABLE IF NOT EXISTS failed_login_attempts (
    id TEXT PRIMARY KEY,
    tenant_id TEXT NOT NULL,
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

CREATE INDEX IF NOT EXISTS idx_failed_login_attempts_tenant_id ON failed_login_attempts (tenant_id);

CREATE INDEX IF NOT EXISTS idx_failed_login_attempts_email ON failed_login_attempts (email);

CREATE INDEX IF NOT EXISTS idx_failed_login_attempts_ip ON failed_login_attempts (ip_address);

CREATE INDEX IF NOT EXISTS idx_failed_login_attempts_last_attempt ON failed_login_attempts (last_attempt_at);

CREATE INDEX IF NOT EXISTS idx_failed_login_attempts_is_blocked ON failed_login_attempts (is_blocked);

-- OWASP A09 (Security Logging and Monitoring Failures): the audit trail of
-- actions in a tenant. An entry outlives its user (user_id becomes NULL).
CREATE TABLE IF NOT EXISTS audit_logs (
    id TEXT PRIMARY KEY,
    tenant_id TEXT NOT NULL,
    user_id TEXT,

    -- What happened
    event_type TEXT NOT NULL,
    event_category TEXT NOT NULL,
    action TEXT NOT NULL,
    resource_type TEXT,
    resource_id TEXT,
    details TEXT,

    -- Where it came from
    ip_address TEXT NOT NULL,
    user_agent TEXT,
    request_id TEXT,
    session_id TEXT,

    -- Outcome
    status TEXT NOT NULL,
    failure_reason TEXT,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,

    FOREIGN KEY (tenant_id) REFERENCES tenants (id) ON DELETE CASCADE,
    FOREIGN KEY (user_id) REFERENCES users (id) ON DELETE SET NULL
);

CREATE INDEX IF NOT EXISTS idx_audit_logs_tenant_id ON audit_logs (tenant_id);

CREATE INDEX IF NOT EXISTS idx_audit_logs_user_id ON audit_logs (user_id);

CREATE INDEX IF NOT EXISTS idx_audit_logs_event_type ON audit_logs (event_type);

CREATE INDEX IF NOT EXISTS idx_audit_logs_event_category ON audit_logs (event_category);

CREATE INDEX IF NOT EXISTS idx_audit_logs_created_at ON audit_logs (created_at);

CREATE INDEX IF NOT EXISTS idx_audit_logs_ip_address ON audit_logs (ip_address);

CREATE INDEX IF NOT EXISTS idx_audit_logs_resource ON audit_logs (resource_type, resource_id);

-- OWASP A09 (Security Logging and Monitoring Failures): threats detected by
-- the service, with their severity and resolution.
CREATE TABLE IF NOT EXISTS security_events (
    id TEXT PRIMARY KEY,
    tenant_id TEXT NOT NULL,
    user_id TEXT,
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
    resolved_by TEXT,
    resolution_notes TEXT,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,

    FOREIGN KEY (tenant_id) REFERENCES tenants (id) ON DELETE CASCADE,
    FOREIGN KEY (user_id) REFERENCES users (id) ON DELETE SET NULL
);

CREATE INDEX IF NOT EXISTS idx_security_events_tenant_id ON security_events (tenant_id);

CREATE INDEX IF NOT EXISTS idx_security_events_user_id ON security_events (user_id);

CREATE INDEX IF NOT EXISTS idx_security_events_severity ON security_events (severity);

CREATE INDEX IF NOT EXISTS idx_security_events_event_type ON security_events (event_type);

CREATE INDEX IF NOT EXISTS idx_security_events_is_resolved ON security_events (is_resolved);

CREATE INDEX IF NOT EXISTS idx_security_events_created_at ON security_events (created_at);

-- migrate:down

DROP INDEX IF EXISTS idx_security_events_created_at;

DROP INDEX IF EXISTS idx_security_events_is_resolved;

DROP INDEX IF EXISTS idx_security_events_event_type;

DROP INDEX IF EXISTS idx_security_events_severity;

DROP INDEX IF EXISTS idx_security_events_user_id;

DROP INDEX IF EXISTS idx_security_events_tenant_id;

DROP TABLE IF EXISTS security_events;

DROP INDEX IF EXISTS idx_audit_logs_resource;

DROP INDEX IF EXISTS idx_audit_logs_ip_address;

DROP INDEX IF EXISTS idx_audit_logs_created_at;

DROP INDEX IF EXISTS idx_audit_logs_event_category;

DROP INDEX IF EXISTS idx_audit_logs_event_type;

DROP INDEX IF EXISTS idx_audit_logs_user_id;

DROP INDEX IF EXISTS idx_audit_logs_tenant_id;

DROP TABLE IF EXISTS audit_logs;

DROP INDEX IF EXISTS idx_failed_login_attempts_is_blocked;

DROP INDEX IF EXISTS idx_failed_login_attempts_last_attempt;

DROP INDEX IF EXISTS idx_failed_login_attempts_ip;

DROP INDEX IF EXISTS idx_failed_login_attempts_email;

DROP INDEX IF EXISTS idx_failed_login_attempts_tenant_id;

DROP TABLE IF EXISTS failed_login_attempts;
