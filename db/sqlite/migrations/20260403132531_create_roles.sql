-- migrate:up

-- OWASP A01 (Broken Access Control): role-based access control. Roles belong
-- to a tenant; permissions form one catalogue shared by all tenants.

-- Roles defined by each tenant
CREATE TABLE IF NOT EXISTS roles (
    id TEXT PRIMARY KEY,
    tenant_id TEXT NOT NULL,
    name TEXT NOT NULL,
    description TEXT,
    is_system_role BOOLEAN DEFAULT FALSE,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,

    FOREIGN KEY (tenant_id) REFERENCES tenants (id) ON DELETE CASCADE,
    UNIQUE (tenant_id, name)
);

CREATE INDEX IF NOT EXISTS idx_roles_tenant_id ON roles (tenant_id);

CREATE INDEX IF NOT EXISTS idx_roles_tenant_name ON roles (tenant_id, name);

-- Permissions: an action on a kind of resource
CREATE TABLE IF NOT EXISTS permissions (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    resource TEXT NOT NULL,
    action TEXT NOT NULL,
    description TEXT
);

CREATE INDEX IF NOT EXISTS idx_permissions_resource ON permissions (resource);

CREATE INDEX IF NOT EXISTS idx_permissions_action ON permissions (action);

-- Permissions granted to each role
CREATE TABLE IF NOT EXISTS role_permissions (
    id TEXT PRIMARY KEY,
    role_id TEXT NOT NULL,
    permission_id TEXT NOT NULL,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,

    FOREIGN KEY (role_id) REFERENCES roles (id) ON DELETE CASCADE,
    FOREIGN KEY (permission_id) REFERENCES permissions (id) ON DELETE CASCADE,
    UNIQUE (role_id, permission_id)
);

CREATE INDEX IF NOT EXISTS idx_role_permissions_role_id ON role_permissions (role_id);

CREATE INDEX IF NOT EXISTS idx_role_permissions_permission_id ON role_permissions (permission_id);

-- Roles assigned to each user within a tenant
CREATE TABLE IF NOT EXISTS user_roles (
    id TEXT PRIMARY KEY,
    tenant_id TEXT NOT NULL,
    user_id TEXT NOT NULL,
    role_id TEXT NOT NULL,

    -- OWASP A09 (Security Logging and Monitoring Failures): who assigned the
    -- role, when, and until when
    assigned_by TEXT,
    assigned_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    expired_at TIMESTAMP,

    FOREIGN KEY (tenant_id) REFERENCES tenants (id) ON DELETE CASCADE,
    FOREIGN KEY (user_id) REFERENCES users (id) ON DELETE CASCADE,
    FOREIGN KEY (role_id) REFERENCES roles (id) ON DELETE CASCADE,
    UNIQUE (tenant_id, user_id, role_id)
);

CREATE INDEX IF NOT EXISTS idx_user_roles_tenant_id ON user_roles (tenant_id);

CREATE INDEX IF NOT EXISTS idx_user_roles_user_id ON user_roles (user_id);

CREATE INDEX IF NOT EXISTS idx_user_roles_role_id ON user_roles (role_id);

-- migrate:down

DROP INDEX IF EXISTS idx_user_roles_role_id;

DROP INDEX IF EXISTS idx_user_roles_user_id;

DROP INDEX IF EXISTS idx_user_roles_tenant_id;

DROP TABLE IF EXISTS user_roles;

DROP INDEX IF EXISTS idx_role_permissions_permission_id;

DROP INDEX IF EXISTS idx_role_permissions_role_id;

DROP TABLE IF EXISTS role_permissions;

DROP INDEX IF EXISTS idx_permissions_action;

DROP INDEX IF EXISTS idx_permissions_resource;

DROP TABLE IF EXISTS permissions;

DROP INDEX IF EXISTS idx_roles_tenant_name;

DROP INDEX IF EXISTS idx_roles_tenant_id;

DROP TABLE IF EXISTS roles;
