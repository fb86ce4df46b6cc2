// Cutting a PostgreSQL script into its statements, the way psql does before
// it sends each one: a semicolon ends a statement only outside quoted
// strings and identifiers (with E'' strings taking backslash escapes),
// dollar-quoted bodies, line and nested block comments, parentheses, and the
// BEGIN ... END body of a CREATE FUNCTION or CREATE PROCEDURE written in SQL
// (BEGIN ATOMIC). A block that runs outside a transaction is sent this way,
// so that statements the server refuses to run inside one (CREATE INDEX
// CONCURRENTLY) work there, several in one block.
//
// Pure text processing over bytes; the result refers to the input by offset.
#pragma once

#include <string_view>
#include <vector>

#include "pkg/tarnix/driver.h"

namespace tarnix::postgres {

// The statements of `script`, in order. Each span runs from the end of the
// previous one through its terminating semicolon, so the comments and white
// space before a statement belong to it; the last span ends at the end of the
// script (an unterminated statement, or only the comments and white space
// after the last semicolon). The spans are never empty and together cover
// the script exactly; an empty script gives none. An unterminated quote or
// comment runs to the end of the script, where the server reports it.
std::vector<StatementSpan> SplitStatements(std::string_view script);

}  // namespace tarnix::postgres
