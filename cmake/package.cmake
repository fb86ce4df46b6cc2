# The Debian package of the tool, built with CPack from the install rules:
# /usr/bin/migrate, its manual page and its bash completion. The package's
# dependencies are not written here: dpkg-shlibdeps reads them off the shared
# libraries the binary links (sqlite3, Nettle and the C library; the C++
# runtime and RE2 are linked into it, see TARNIX_STATIC_CXX), so they follow
# the build. pg_dump is recommended, not required:
# without it the tool still runs and only skips PostgreSQL schema files.
#
#   cmake --build build --target package    # build/tarnix_<version>_<arch>.deb
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Tarnix maintainers <maintainers@tarnix.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "schema migrations of a multi-tenant authentication service")
set(CPACK_PACKAGE_DESCRIPTION
  "migrate creates and evolves the schema of a multi-tenant authentication
service (tenants, users, roles, sessions and tokens, verifications, audit
tables) in PostgreSQL or SQLite, from migrations built into the binary.")
set(CPACK_DEBIAN_PACKAGE_SECTION database)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libpq is loaded at run time, for PostgreSQL URLs only (pkg/sqldb/libpq.h),
# so dpkg-shlibdeps cannot see it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS libpq5)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS postgresql-client)
set(CPACK_STRIP_FILES ON)
include(CPack)
