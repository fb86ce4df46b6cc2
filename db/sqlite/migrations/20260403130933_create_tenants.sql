-- migrate:up

-- Tenants: one row per customer organisation. Every tenant-scoped table
-- refers to tenants (id).
-- OWASP A01 (Broken Access Control): the tenant is the unit of isolation.
CREATE TABLE IF NOT EXISTS tenants (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,

    -- Plan and quotas
    plan_type TEXT NOT NULL DEFAULT 'basic',
    is_active BOOLEAN DEFAULT TRUE,
    max_users INTEGER DEFAULT 10,
    max_storage_mb INTEGER DEFAULT 1024,
    subscription_expires_at TIMESTAMP,

    -- Domains and branding for white-label front ends
    custom_domain TEXT,
    subdomain TEXT UNIQUE,
    logo_url TEXT,
    primary_color TEXT DEFAULT '#3b82f6',

    -- OWASP A09 (Security Logging and Monitoring Failures): lifecycle times
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    deleted_at TIMESTAMP,

    -- Owner of the tenant
    owner_user_id TEXT,
    owner_email TEXT,
    owner_name TEXT
);

CREATE INDEX IF NOT EXISTS idx_tenants_is_active ON tenants (is_active);

CREATE INDEX IF NOT EXISTS idx_tenants_custom_domain ON tenants (custom_domain);

CREATE INDEX IF NOT EXISTS idx_tenants_subdomain ON tenants (subdomain);

-- migrate:down

DROP INDEX IF EXISTS idx_tenants_subdomain;

DROP INDEX IF EXISTS idx_tenants_custom_domain;

DROP INDEX IF EXISTS idx_tenants_is_active;

DROP TABLE IF EXISTS tenants;
