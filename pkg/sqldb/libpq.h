// libpq, loaded the first time a PostgreSQL URL is read.
//
// The binary does not link libpq: libpq brings some thirty shared libraries
// with it (OpenSSL, Kerberos, LDAP, GnuTLS, SASL), and mapping them costs a
// run more than a small SQLite migration does in all. The PostgreSQL handle
// (postgres.cpp) calls libpq only through the table below, which LoadLibpq
// fills once per process with the functions of libpq's shared library.
#pragma once

#include <libpq-fe.h>

#include "pkg/base/error.h"

namespace tarnix::sqldb {

// X(name) for every libpq function the PostgreSQL handle calls.
#define TARNIX_LIBPQ_FUNCTIONS(X)                                                          \
  X(PQbackendPID) X(PQclear) X(PQcmdStatus) X(PQcmdTuples) X(PQconndefaults) X(PQconninfoFree)             \
  X(PQconnectPoll) X(PQconnectStartParams) X(PQconsumeInput) X(PQerrorMessage) X(PQexec)   \
  X(PQexecParams) X(PQfinish) X(PQfname) X(PQgetResult) X(PQgetisnull) X(PQgetlength)      \
  X(PQgetvalue) X(PQhost) X(PQisBusy) X(PQnfields) X(PQntuples) X(PQport) X(PQresultErrorField)        \
  X(PQresultErrorMessage) X(PQresultStatus) X(PQsendQuery) X(PQserverVersion) X(PQsetErrorVerbosity)          \
  X(PQsetNoticeProcessor) X(PQsocket) X(PQstatus) X(PQtransactionStatus)

struct Libpq {
#define TARNIX_LIBPQ_MEMBER(name) decltype(&::name) name = nullptr;
  TARNIX_LIBPQ_FUNCTIONS(TARNIX_LIBPQ_MEMBER)
#undef TARNIX_LIBPQ_MEMBER
};

// Loads libpq once per process (later calls give the first outcome). The
// error names the library, why the loader refused it, and the package that
// holds it.
base::Status LoadLibpq();

// The loaded functions. Only after LoadLibpq succeeded: every way into the
// PostgreSQL handle checks that first.
const Libpq& Pq();

}  // namespace tarnix::sqldb
